"""Transcripts of a client's traffic with its agent, and reading them back.

A transcript is JSON Lines, one record per line. Every record has ``seq``
(its number, in the order the records were made), ``time`` (seconds since the
recording started, monotonic) and ``type``:

- ``start``: a connection begins (``version``, ``command``, ``cwd``);
- ``message``: one line, ``direction`` ``"send"`` (client to agent) or
  ``"receive"`` (agent to client), ``line`` its exact text;
- ``stderr``: one line of the agent's standard error, when captured;
- ``exit``: the agent ended (``status`` or ``signal``).

The native core writes the records; this module only routes them when Python
has to see them (a callable target or a redaction hook).
"""

from __future__ import annotations

import asyncio
import io
import json
import logging
import os
import threading
import time
from collections.abc import Callable
from typing import IO, Any, Protocol, Union

__all__ = ["Record", "RecordTarget", "RedactHook", "read_transcript", "Recording"]

Record = dict[str, Any]
RedactHook = Callable[[Record], Union[Record, None]]
RecordTarget = Union[str, "os.PathLike[str]", IO[Any], Callable[[Record], object]]

_log = logging.getLogger("velnor_sdk.client")


class _NativeRecorder(Protocol):
    def record_to(self, fd: int) -> None: ...
    def recorded(self) -> int: ...


def read_transcript(path: str | os.PathLike[str]) -> list[Record]:
    """The records of the transcript at ``path``, in file order.

    Blank lines are skipped, and so is a last line cut short (a recording
    that was still being written). Any other line that is not a JSON object
    raises ``ValueError`` naming its line number."""
    with open(path, "rb") as f:
        data = f.read()
    lines = data.split(b"\n")
    records: list[Record] = []
    for number, raw in enumerate(lines, 1):
        if not raw.strip():
            continue
        try:
            record = json.loads(raw)
        except ValueError as error:
            if number == len(lines):  # no line feed after it: still being written
                break
            raise ValueError(f"{os.fspath(path)}:{number}: not a JSON record: {error}") from None
        if not isinstance(record, dict):
            raise ValueError(f"{os.fspath(path)}:{number}: a record must be a JSON object")
        records.append(record)
    return records


def _real_fileno(target: object) -> int | None:
    fileno = getattr(target, "fileno", None)
    if fileno is None:
        return None
    try:
        fd = fileno()
    except (OSError, ValueError, io.UnsupportedOperation):
        return None
    return fd if isinstance(fd, int) and fd >= 0 else None


def _compact(record: Record) -> str:
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


class Recording:
    """Where one client's transcript goes.

    ``target`` is a path (created or truncated), a file object (written
    through its descriptor when it has one) or a callable given each record
    as a dict. ``redact`` may rewrite a record (a ``line`` that is not text
    is written as compact JSON) or drop it by returning ``None``; a hook that
    raises or returns anything else drops the record, and that is logged.
    Callables run in a thread of the recording's own."""

    def __init__(self, target: RecordTarget, redact: RedactHook | None = None) -> None:
        if isinstance(target, (str, os.PathLike)):
            pass
        elif not callable(target) and not callable(getattr(target, "write", None)):
            raise TypeError("record must be a path, a file object or a callable taking each record")
        if redact is not None and not callable(redact):
            raise TypeError("redact must be a callable taking a record and returning it or None")
        self._target = target
        self._redact = redact
        self._attached = False
        self._thread: threading.Thread | None = None
        self._seen = 0  # records read back from the native recorder
        self._out: IO[Any] | None = None  # what this recording opened and writes itself
        self._lock = threading.Lock()

    def attach(self, native: _NativeRecorder) -> None:
        """Hands the native client its descriptor (once; later calls do nothing)."""
        if self._attached:
            return
        target = self._target
        routed = self._redact is not None or callable(target)
        if isinstance(target, (str, os.PathLike)):
            if not routed:
                with open(target, "wb") as f:
                    native.record_to(f.fileno())
                self._attached = True
                return
            self._out = open(target, "w", encoding="utf-8")
        elif not callable(target) and not routed:
            fd = _real_fileno(target)
            if fd is not None:
                flush = getattr(target, "flush", None)
                if callable(flush):
                    flush()  # what the file holds comes first
                native.record_to(fd)
                self._attached = True
                return
        read_end, write_end = os.pipe()
        try:
            native.record_to(write_end)
        finally:
            os.close(write_end)
        self._attached = True
        self._thread = threading.Thread(
            target=self._route, args=(read_end,), name="velnor-record", daemon=True
        )
        self._thread.start()

    async def settle(self, native: _NativeRecorder, timeout: float = 2.0) -> None:
        """Waits (at most ``timeout`` seconds) until every record the native
        recorder has written out has been passed on."""
        if self._thread is None:
            return
        deadline = time.monotonic() + timeout
        target = native.recorded()
        while time.monotonic() < deadline and self._thread.is_alive():
            with self._lock:
                if self._seen >= target:
                    break
            await asyncio.sleep(0.005)

    def _route(self, fd: int) -> None:
        pending = b""
        try:
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    break
                *lines, pending = (pending + chunk).split(b"\n")
                for line in lines:
                    self._pass_on(line)
                    with self._lock:
                        self._seen += 1
        except Exception:  # noqa: BLE001 - the recording ends, the client goes on
            _log.exception("recording stopped: reading the transcript failed")
        finally:
            os.close(fd)
            if self._out is not None:
                self._out.close()

    def _pass_on(self, raw: bytes) -> None:
        record: Any = json.loads(raw)
        if self._redact is not None:
            seq = record.get("seq")
            try:
                record = self._redact(record)
            except Exception:  # noqa: BLE001 - fail closed: nothing unredacted is written
                _log.exception("the redact hook raised; record %s dropped", seq)
                return
            if record is None:
                return
            if not isinstance(record, dict):
                _log.error("the redact hook returned %s, not a dict or None; record %s dropped",
                           type(record).__name__, seq)
                return
            line = record.get("line")
            if line is not None and not isinstance(line, str):
                try:
                    record = {**record, "line": _compact(line)}
                except (TypeError, ValueError) as error:
                    _log.error("the redact hook's line cannot be written as JSON (%s); "
                               "record %s dropped", error, seq)
                    return
        target = self._target
        if self._out is None and callable(target):
            try:
                target(record)
            except Exception:  # noqa: BLE001
                _log.exception("the record callback raised")
            return
        try:
            text = _compact(record) + "\n"
        except (TypeError, ValueError) as error:
            _log.error("record %s cannot be written as JSON (%s); dropped", record.get("seq"), error)
            return
        out = self._out if self._out is not None else target
        if isinstance(out, io.TextIOBase):
            out.write(text)
        else:
            out.write(text.encode("utf-8"))  # type: ignore[union-attr]
        out.flush()  # type: ignore[union-attr]
