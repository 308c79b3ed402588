"""Plays the agent's side of a recorded transcript, as an ACP agent.

    velnor replay TRANSCRIPT [--ignore FIELD]... [--pace recorded|fast] [--session N]

Run it as the agent command of a client. Each message the client sends is
matched against the one the transcript recorded (JSON-RPC ids are remapped,
members named with ``--ignore`` are left out of the comparison); the agent's
recorded messages are written back in their recorded order, either as fast as
possible or with their recorded pacing. A message that does not match is shown
on stderr as a diff of what the transcript expected and what came, a request
among them is answered with a JSON-RPC error, and the exit status is 1.
"""

from __future__ import annotations

import argparse
import difflib
import json
import sys
import time
from collections.abc import Sequence
from typing import IO, Any

from .record import Record, read_transcript

__all__ = ["main", "Replayer", "DIVERGED"]

# The error code a request that diverged is answered with.
DIVERGED = -32600


def _connection(records: list[Record], index: int) -> list[Record]:
    """The records of the connection numbered ``index`` (0: the first)."""
    starts = [i for i, r in enumerate(records) if r.get("type") == "start"]
    if not starts:
        if index != 0:
            raise ValueError("the transcript holds one connection only (it has no start record)")
        return records
    if not 0 <= index < len(starts):
        raise ValueError(f"the transcript holds {len(starts)} connection(s); "
                         f"--session must be from 0 to {len(starts) - 1}")
    end = starts[index + 1] if index + 1 < len(starts) else len(records)
    return records[starts[index] + 1:end]


def _drop_path(value: Any, path: Sequence[str]) -> None:
    if not isinstance(value, dict) or not path:
        return
    if len(path) == 1:
        value.pop(path[0], None)
    else:
        _drop_path(value.get(path[0]), path[1:])


def _drop_everywhere(value: Any, name: str) -> None:
    if isinstance(value, dict):
        value.pop(name, None)
        for item in value.values():
            _drop_everywhere(item, name)
    elif isinstance(value, list):
        for item in value:
            _drop_everywhere(item, name)


def _key(request_id: Any) -> str:
    return json.dumps(request_id, sort_keys=True)


class Replayer:
    """The agent side of one recorded connection, over a pair of byte streams."""

    def __init__(self, records: list[Record], *, ignore: Sequence[str] = (), pace: str = "fast",
                 stdin: IO[bytes], stdout: IO[bytes], stderr: IO[str]) -> None:
        self._script = [r for r in records
                        if r.get("type") in ("message", "stderr")
                        and (r.get("type") == "stderr"
                             or r.get("direction") in ("send", "receive"))]
        self._ignore = list(ignore)
        self._pace = pace
        self._in = stdin
        self._out = stdout
        self._err = stderr
        self._ids: dict[str, Any] = {}  # recorded client request id -> the live one
        self.divergences = 0

    # ----------------------------------------------------------- comparing

    def _normalized(self, message: Any) -> Any:
        message = json.loads(json.dumps(message))  # a copy of our own to trim
        if isinstance(message, dict):
            message.pop("id", None)  # remapped, never compared
        for name in self._ignore:
            if "." in name:
                _drop_path(message, name.split("."))
            else:
                _drop_everywhere(message, name)
        return message

    def _matches(self, expected: Any, received: Any) -> bool:
        if isinstance(expected, dict) and isinstance(received, dict):
            if ("id" in expected) != ("id" in received):
                return False  # a request is no notification
        return bool(self._normalized(expected) == self._normalized(received))

    def _pretty(self, message: Any) -> list[str]:
        text = json.dumps(self._normalized(message), indent=2, sort_keys=True, ensure_ascii=False)
        return text.splitlines(keepends=True)

    def _report(self, expected: Record | None, received: Any, raw: bytes) -> None:
        self.divergences += 1
        if expected is None:
            head = "velnor replay: the transcript has ended, but the client sent another message"
            want: list[str] = []
        else:
            head = ("velnor replay: the client's message diverged from the transcript "
                    f"(record seq {expected.get('seq')})")
            want = self._pretty(json.loads(expected["line"]))
        got = (self._pretty(received) if received is not None
               else [raw.decode("utf-8", "replace").rstrip("\r\n") + "\n"])
        diff = difflib.unified_diff(want, got, "expected (transcript)", "received (client)")
        text = "".join(line if line.endswith("\n") else line + "\n" for line in diff)
        self._err.write(f"{head}\n{text}")
        self._err.flush()
        if isinstance(received, dict) and "method" in received and "id" in received:
            where = (f"record seq {expected.get('seq')} expected "
                     f"{json.loads(expected['line']).get('method', 'a response')!r}"
                     if expected is not None else "the transcript has ended")
            self._write({"jsonrpc": "2.0", "id": received["id"], "error": {
                "code": DIVERGED,
                "message": f"replay: the message diverged from the transcript ({where})",
            }})

    # ----------------------------------------------------------- the wire

    def _write(self, message: Any) -> None:
        self._write_line(json.dumps(message, separators=(",", ":"), ensure_ascii=False))

    def _write_line(self, line: str) -> None:
        self._out.write(line.encode("utf-8") + b"\n")
        self._out.flush()

    def _emit(self, record: Record) -> None:
        line = record["line"]
        try:
            message = json.loads(line)
        except ValueError:
            self._write_line(line)  # recorded as the agent wrote it
            return
        if isinstance(message, dict) and "id" in message and "method" not in message:
            live = self._ids.get(_key(message["id"]))
            if live is not None and live != message["id"]:
                message["id"] = live
                self._write(message)
                return
        self._write_line(line)

    def _read(self) -> tuple[bytes, Any] | None:
        """The client's next message (raw and decoded; None when not JSON)."""
        while True:
            raw = self._in.readline()
            if not raw:
                return None
            if not raw.strip():
                continue
            try:
                return raw, json.loads(raw)
            except ValueError:
                return raw, None

    # ----------------------------------------------------------- the run

    @staticmethod
    def _answered(script: list[Record], matched: list[bool], start: int, end: int,
                  received: Any) -> int | None:
        """The recorded answer (among script[start:end]) to the agent request
        that the client's answer ``received`` names, if it is one."""
        if not isinstance(received, dict) or "method" in received or "id" not in received:
            return None
        for k in range(start, end):
            if matched[k] or script[k].get("type") != "message":
                continue
            expected = json.loads(script[k]["line"])
            if (isinstance(expected, dict) and "method" not in expected
                    and expected.get("id") == received["id"]):
                return k
        return None

    def run(self) -> int:
        script = self._script
        matched = [False] * len(script)
        wall, recorded = time.monotonic(), script[0].get("time", 0.0) if script else 0.0
        i = 0
        while i < len(script):
            record = script[i]
            if matched[i]:
                i += 1
                continue
            if record.get("type") == "stderr":
                self._err.write(str(record.get("line", "")) + "\n")
                self._err.flush()
                i += 1
                continue
            if record["direction"] == "receive":
                if self._pace == "recorded":
                    delay = (float(record.get("time", 0.0)) - recorded) - (time.monotonic() - wall)
                    if delay > 0:
                        time.sleep(delay)
                self._emit(record)
                i += 1
                continue
            got = self._read()
            if got is None:
                left = sum(1 for k in range(i, len(script)) if not matched[k]
                           and script[k].get("direction") == "send")
                self.divergences += 1
                self._err.write(f"velnor replay: the client closed its end with {left} recorded "
                                f"message(s) not sent (record seq {record.get('seq')} next)\n")
                self._err.flush()
                return 1
            raw, received = got
            # Messages sent together may come in another order: any of the
            # sends before the next recorded agent message may match.
            k = i
            hit = None
            while k < len(script) and (script[k].get("type") == "stderr"
                                       or script[k].get("direction") == "send"):
                if (not matched[k] and script[k].get("type") == "message"
                        and received is not None
                        and self._matches(json.loads(script[k]["line"]), received)):
                    hit = k
                    break
                k += 1
            if hit is None:
                answered = self._answered(script, matched, i, k, received)
                self._report(record if answered is None else script[answered], received, raw)
                if answered is not None:
                    # Nothing else will answer that request: the recorded
                    # agent goes on as it did.
                    matched[answered] = True
                continue
            matched[hit] = True
            expected = json.loads(script[hit]["line"])
            if isinstance(expected, dict) and "method" in expected and "id" in expected:
                self._ids[_key(expected["id"])] = received["id"]
            wall, recorded = time.monotonic(), float(script[hit].get("time", 0.0))
        # The transcript is done: the client may only close its end now.
        while (got := self._read()) is not None:
            self._report(None, got[1], got[0])
        return 1 if self.divergences else 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="velnor replay",
        description="Run as an ACP agent that plays the agent's side of a recorded transcript.")
    parser.add_argument("transcript", help="a transcript recorded with Client(record=...)")
    parser.add_argument("--ignore", action="append", default=[], metavar="FIELD",
                        help="a member left out when comparing the client's messages: a name "
                             "(at any depth, e.g. cwd) or a dotted path (e.g. params.cwd); "
                             "repeatable")
    parser.add_argument("--pace", choices=("recorded", "fast"), default="fast",
                        help="answer with the recorded pauses, or as fast as possible (default)")
    parser.add_argument("--session", type=int, default=0, metavar="N",
                        help="which connection of the transcript to play (0: the first)")
    args = parser.parse_args(argv)
    try:
        records = _connection(read_transcript(args.transcript), args.session)
    except (OSError, ValueError) as error:
        print(f"velnor replay: {error}", file=sys.stderr)
        return 2
    replayer = Replayer(records, ignore=args.ignore, pace=args.pace,
                        stdin=sys.stdin.buffer, stdout=sys.stdout.buffer, stderr=sys.stderr)
    try:
        return replayer.run()
    except BrokenPipeError:
        print("velnor replay: the client closed its input", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
