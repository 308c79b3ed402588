"""What the client offers agents: its file system and terminals, confined to
roots you choose.

In ACP the client is the editor: an agent may ask it to read and write text
files (so that it sees unsaved buffers and the user sees its edits). Nothing
is offered unless it is enabled:

    from velnor_sdk import Client
    from velnor_sdk.services import FileAccess

    fs = FileAccess(roots=["/work/repo"], read=True, write=True)
    async with Client(["my-agent"], fs=fs) as client:
        ...

Terminals work the same way: ``Client(..., terminals=Terminals(...))``.

Safety model: every path an agent names is resolved (symbolic links included)
and must lie inside one of the roots (by default the working directory of the
agent's session); anything else is refused with an error the agent can read,
and logged on ``velnor_sdk.fs``. Writes are atomic (a temporary file in the
same directory, renamed over the target), keep the file's mode, may be vetoed
by ``before_write`` and are reported to ``after_write``. Reads and writes are
limited in size.

An application that serves files itself (unsaved buffers, staged edits for
review) passes any object with ``read_text_file`` and ``write_text_file``
methods (sync or async, see :class:`FileService`) instead; :class:`FileAccess`
is the built-in implementation of that interface.
"""

from __future__ import annotations

import asyncio
import inspect
import itertools
import logging
import os
import signal
import tempfile
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from typing import Protocol, Union, runtime_checkable

__all__ = [
    "FileAccess",
    "FileService",
    "FileWrite",
    "RequestError",
    "TerminalCommand",
    "TerminalOutput",
    "Terminals",
]

_log = logging.getLogger("velnor_sdk.fs")

#: JSON-RPC codes the agent reads in the answers to its requests.
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
RESOURCE_NOT_FOUND = -32002

_MiB = 1024 * 1024


class RequestError(Exception):
    """Refuses an agent's request with a JSON-RPC error: ``code`` and the
    message go to the agent."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


@dataclass(frozen=True, slots=True)
class FileWrite:
    """A write an agent asks for: the resolved path, the new content and the
    session it comes from."""

    path: str
    content: str
    session_id: str


@runtime_checkable
class FileService(Protocol):
    """Serves an agent's file requests. Each method may also be a coroutine
    function. ``roots`` are the directories the session may touch; raise
    :class:`RequestError` to refuse."""

    def read_text_file(
        self, path: str, line: int | None, limit: int | None, session_id: str, roots: Sequence[str]
    ) -> str | Awaitable[str]: ...

    def write_text_file(
        self, path: str, content: str, session_id: str, roots: Sequence[str]
    ) -> None | Awaitable[None]: ...


#: Called before a write: returning False (or raising) vetoes it.
BeforeWrite = Callable[[FileWrite], Union[bool, None, Awaitable[Union[bool, None]]]]
#: Called after a write succeeded.
AfterWrite = Callable[[FileWrite], Union[None, Awaitable[None]]]


async def maybe_await(fn: Callable[..., object], *args: object) -> object:
    result = fn(*args)
    if inspect.isawaitable(result):
        result = await result
    return result


class FileAccess:
    """Root-confined file access for agents.

    ``roots``: the directories agents may read and write below (None: the
    working directory of the session that asks). ``read``/``write`` enable the
    two methods; the capabilities the client advertises follow them.
    ``max_read_bytes``/``max_write_bytes`` bound what one request moves.
    ``before_write(FileWrite)`` may veto a write by returning False;
    ``after_write(FileWrite)`` is told of each completed write.
    """

    def __init__(
        self,
        roots: Sequence[str | os.PathLike[str]] | None = None,
        *,
        read: bool = True,
        write: bool = False,
        max_read_bytes: int = 10 * _MiB,
        max_write_bytes: int = 10 * _MiB,
        before_write: BeforeWrite | None = None,
        after_write: AfterWrite | None = None,
    ) -> None:
        self.roots = None if roots is None else tuple(os.fspath(r) for r in roots)
        self.read = read
        self.write = write
        self.max_read_bytes = max_read_bytes
        self.max_write_bytes = max_write_bytes
        self.before_write = before_write
        self.after_write = after_write

    # The FileService interface, run off the event loop: file I/O blocks.

    async def read_text_file(
        self, path: str, line: int | None, limit: int | None, session_id: str, roots: Sequence[str]
    ) -> str:
        if not self.read:
            raise RequestError(INVALID_PARAMS, "this client does not let agents read files")
        real = confine(path, roots, must_exist=True)
        return await asyncio.to_thread(self._read, real, line, limit)

    async def write_text_file(
        self, path: str, content: str, session_id: str, roots: Sequence[str]
    ) -> None:
        if not self.write:
            raise RequestError(INVALID_PARAMS, "this client does not let agents write files")
        size = len(content.encode("utf-8", "surrogatepass"))
        if size > self.max_write_bytes:
            raise RequestError(
                INVALID_PARAMS,
                f"content of {size} bytes is over the client's write limit of "
                f"{self.max_write_bytes} bytes",
            )
        real = confine(path, roots, must_exist=False)
        change = FileWrite(real, content, session_id)
        if self.before_write is not None:
            try:
                allowed = await maybe_await(self.before_write, change)
            except Exception:
                _log.exception("before_write raised; the write to %s is refused", real)
                allowed = False
            if allowed is False:
                _log.info("the write to %s was vetoed", real)
                raise RequestError(INVALID_PARAMS, f"the client refused the write to {path}")
        await asyncio.to_thread(_atomic_write, real, content)
        if self.after_write is not None:
            try:
                await maybe_await(self.after_write, change)
            except Exception:
                _log.exception("after_write raised for %s", real)

    def _read(self, real: str, line: int | None, limit: int | None) -> str:
        try:
            with open(real, encoding="utf-8", errors="replace", newline="") as f:
                if line is None and limit is None:
                    size = os.fstat(f.fileno()).st_size
                    if size > self.max_read_bytes:
                        raise RequestError(
                            INVALID_PARAMS,
                            f"{real} holds {size} bytes, over the client's read limit of "
                            f"{self.max_read_bytes}; read it in parts with line and limit",
                        )
                    return f.read()
                start = max((line or 1) - 1, 0)
                lines = itertools.islice(f, start, None if limit is None else start + limit)
                out: list[str] = []
                total = 0
                for text in lines:
                    total += len(text.encode("utf-8"))
                    if total > self.max_read_bytes:
                        raise RequestError(
                            INVALID_PARAMS,
                            f"the lines asked for are over the client's read limit of "
                            f"{self.max_read_bytes} bytes; ask for fewer",
                        )
                    out.append(text)
                return "".join(out)
        except IsADirectoryError:
            raise RequestError(INVALID_PARAMS, f"{real} is a directory") from None
        except FileNotFoundError:
            raise RequestError(RESOURCE_NOT_FOUND, f"{real} does not exist") from None
        except PermissionError:
            raise RequestError(INVALID_PARAMS, f"{real} is not readable") from None


def confine(path: str, roots: Sequence[str], *, must_exist: bool) -> str:
    """The resolved form of ``path`` when it lies inside one of ``roots``
    (resolved too); otherwise a refusal, logged."""
    if not isinstance(path, str) or not os.path.isabs(path):
        raise RequestError(INVALID_PARAMS, f"path must be absolute, got {path!r}")
    if "\x00" in path:
        raise RequestError(INVALID_PARAMS, "path must not contain NUL")
    real = os.path.realpath(path)
    for root in roots:
        real_root = os.path.realpath(root)
        if os.path.commonpath([real, real_root]) == real_root:
            break
    else:
        _log.warning("refused access to %s (resolved: %s): outside %s", path, real, list(roots))
        raise RequestError(
            INVALID_PARAMS,
            f"{path} is outside the directories this client lets agents use: "
            + ", ".join(roots),
        )
    if must_exist and not os.path.exists(real):
        raise RequestError(RESOURCE_NOT_FOUND, f"{path} does not exist")
    if not must_exist and os.path.isdir(real):
        raise RequestError(INVALID_PARAMS, f"{path} is a directory")
    if not must_exist and not os.path.isdir(os.path.dirname(real)):
        raise RequestError(RESOURCE_NOT_FOUND, f"the directory of {path} does not exist")
    return real


def _atomic_write(real: str, content: str) -> None:
    """Writes through a temporary file in the same directory, renamed over the
    target, so readers see the old or the new file, never a part."""
    directory = os.path.dirname(real)
    try:
        mode: int | None = os.stat(real).st_mode & 0o7777
    except FileNotFoundError:
        mode = None
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".velnor-", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(content)
            f.flush()
            os.fsync(f.fileno())
        if mode is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(tmp, mode)
        os.replace(tmp, real)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise


# ---------------------------------------------------------------- terminals


@dataclass(frozen=True, slots=True)
class TerminalCommand:
    """A command an agent asks to run: the program, its arguments (no shell is
    involved unless the program is one), the directory, the variables added to
    the client's environment, and the session it comes from."""

    command: str
    args: tuple[str, ...]
    cwd: str
    env: tuple[tuple[str, str], ...]
    session_id: str


@dataclass(frozen=True, slots=True)
class TerminalOutput:
    """A piece of a terminal's output as it arrives (decoded as UTF-8)."""

    terminal_id: str
    session_id: str
    text: str


#: Called before a command runs: False vetoes it, a TerminalCommand replaces it.
BeforeRun = Callable[
    [TerminalCommand],
    Union[bool, None, TerminalCommand, Awaitable[Union[bool, None, TerminalCommand]]],
]
#: Told of every piece of output.
OnOutput = Callable[[TerminalOutput], Union[None, Awaitable[None]]]


class Terminals:
    """Terminals for agents: commands the agent runs in processes the client
    owns, in a directory inside ``roots`` (None: the session's working
    directory).

    At most ``max_terminals`` run at once per client. Each keeps the last
    ``outputByteLimit`` bytes of its output the agent asked for (at most
    ``max_output_bytes``), cut at a character boundary. ``before_run`` may veto
    or rewrite a command; ``on_output`` sees the output as it arrives. Each
    command runs in a process group of its own; the whole group is killed and
    reaped when the agent releases its terminal, when its session is closed
    and when the client disconnects.
    """

    def __init__(
        self,
        roots: Sequence[str | os.PathLike[str]] | None = None,
        *,
        max_terminals: int = 16,
        max_output_bytes: int = 1 * _MiB,
        before_run: BeforeRun | None = None,
        on_output: OnOutput | None = None,
    ) -> None:
        self.roots = None if roots is None else tuple(os.fspath(r) for r in roots)
        self.max_terminals = max_terminals
        self.max_output_bytes = max_output_bytes
        self.before_run = before_run
        self.on_output = on_output


def truncate_output(buffer: bytearray, limit: int) -> bool:
    """Drops bytes from the start of ``buffer`` until it holds at most
    ``limit``, never leaving part of a UTF-8 character; True when it dropped."""
    if len(buffer) <= limit:
        return False
    cut = len(buffer) - limit
    while cut < len(buffer) and buffer[cut] & 0xC0 == 0x80:
        cut += 1
    del buffer[:cut]
    return True


def exit_status_of(status: int) -> dict[str, object]:
    """The ACP form of a wait status: the exit code, or the signal's name."""
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = str(number)
        return {"exitCode": None, "signal": name}
    return {"exitCode": os.WEXITSTATUS(status), "signal": None}
