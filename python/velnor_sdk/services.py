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
and logged on ``velnor_sdk.fs``. The file is then opened beneath a descriptor
of its root without following any link, so a link or directory swapped in
between cannot lead outside; a link that changed makes the request fail. Only
regular files are served: FIFOs, devices and sockets are refused before they
are opened for reading or writing. Writes are atomic (a temporary file in the
same directory, renamed over the target, both relative to that directory's
descriptor), keep the file's permissions but not its setuid, setgid or sticky
bits, may be vetoed by ``before_write`` and are reported to ``after_write``.
A read takes at most ``max_read_bytes + 1`` bytes from the file whatever the
agent asks for; writes are limited by ``max_write_bytes``. File work runs on a
few daemon threads of the package's own, never on the event loop's default
executor.

Terminals are no sandbox: a command the agent runs can read and write anything
the client's user can. ``before_run`` decides what runs, and it must look at
the whole command line and environment, not just the program: an allowed
program given the right arguments or variables (``git -c core.pager=...``,
``LD_PRELOAD``, ``PATH``) runs anything. A NUL in any text, or an environment
name that is empty or holds "=", is refused before ``before_run`` is asked.

An application that serves files itself (unsaved buffers, staged edits for
review) passes any object with ``read_text_file`` and ``write_text_file``
methods (sync or async, see :class:`FileService`) instead; :class:`FileAccess`
is the built-in implementation of that interface.
"""

from __future__ import annotations

import asyncio
import codecs
import concurrent.futures
import errno
import inspect
import logging
import os
import queue
import re
import signal
import stat
import threading
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol, TypeVar, Union, runtime_checkable

from . import exceptions

if TYPE_CHECKING:
    from ._velnor_sdk import RustClient

__all__ = [
    "FileAccess",
    "FileService",
    "FileWrite",
    "RequestError",
    "ServiceHost",
    "TerminalCommand",
    "TerminalOutput",
    "Terminals",
]

_log = logging.getLogger("velnor_sdk.fs")
_client_log = logging.getLogger("velnor_sdk.client")

#: JSON-RPC codes the agent reads in the answers to its requests.
METHOD_NOT_FOUND = -32601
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
    ``max_read_bytes``/``max_write_bytes`` bound what one request moves: a read
    never takes more than ``max_read_bytes + 1`` bytes from the file, whatever
    ``line`` and ``limit`` ask for, so lines past that point cannot be read.
    ``before_write(FileWrite)`` may veto a write by returning False;
    ``after_write(FileWrite)`` is told of each completed write.

    Only regular files are served. Symbolic links are resolved when a request
    arrives and the path must then lie inside a root; the file is opened
    beneath the root's descriptor without following any link, so a link
    swapped in meanwhile makes the request fail instead of leading elsewhere.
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

    # The FileService interface. File I/O blocks, so it runs on the package's
    # own threads: a file that stalls must not hold up the application's.

    async def read_text_file(
        self, path: str, line: int | None, limit: int | None, session_id: str, roots: Sequence[str]
    ) -> str:
        if not self.read:
            raise RequestError(INVALID_PARAMS, "this client does not let agents read files")
        _check_path(path)
        budget = max(self.max_read_bytes, 0)
        return await _blocking(lambda: _read_text(path, roots, line, limit, budget))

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
        try:
            data = content.encode("utf-8")
        except UnicodeEncodeError:
            raise RequestError(
                INVALID_PARAMS, "content is not valid Unicode text (it holds a lone surrogate)"
            ) from None
        _check_path(path)
        plan = await _blocking(lambda: _plan_write(path, roots))
        change = FileWrite(plan.place.real, content, session_id)
        if self.before_write is not None:
            try:
                allowed = await maybe_await(self.before_write, change)
            except Exception:
                _log.exception("before_write raised; the write to %s is refused", plan.place.real)
                allowed = False
            if allowed is not None and not isinstance(allowed, bool):
                _log.error("before_write answered %r, not True, False or None; the write "
                           "to %s is refused", allowed, plan.place.real)
                allowed = False
            if allowed is False:
                _log.info("the write to %s was vetoed", plan.place.real)
                raise RequestError(INVALID_PARAMS, f"the client refused the write to {path}")
        await _blocking(lambda: _write(path, plan, data))
        if self.after_write is not None:
            try:
                await maybe_await(self.after_write, change)
            except Exception:
                _log.exception("after_write raised for %s", plan.place.real)


def confine(path: str, roots: Sequence[str], *, must_exist: bool) -> str:
    """The resolved form of ``path`` when it lies inside one of ``roots``
    (resolved too); otherwise a refusal, logged. A check on names only: what
    is opened afterwards must be opened beneath the root (see ``_open_beneath``)."""
    _check_path(path)
    real = _locate(path, roots).real
    if must_exist and not os.path.exists(real):
        raise RequestError(RESOURCE_NOT_FOUND, f"{path} does not exist")
    if not must_exist and os.path.isdir(real):
        raise RequestError(INVALID_PARAMS, f"{path} is a directory")
    if not must_exist and not os.path.isdir(os.path.dirname(real)):
        raise RequestError(RESOURCE_NOT_FOUND, f"the directory of {path} does not exist")
    return real


def _check_path(path: object) -> None:
    if not isinstance(path, str) or not os.path.isabs(path):
        raise RequestError(INVALID_PARAMS, f"path must be absolute, got {path!r}")
    if "\x00" in path:
        raise RequestError(INVALID_PARAMS, "path must not contain NUL")


@dataclass(frozen=True, slots=True)
class _Place:
    """Where a path leads: its resolved form, the resolved root it lies in,
    and the way from that root (no links, no ``..``; ``.`` for the root)."""

    real: str
    root: str
    rel: str


def _locate(path: str, roots: Sequence[str]) -> _Place:
    # Names only: this picks the root and the way from it. The links it
    # follows may change before the file is opened; the opening itself holds.
    real = os.path.realpath(path)
    for root in roots:
        real_root = os.path.realpath(root)
        if os.path.commonpath([real, real_root]) == real_root:
            return _Place(real, real_root, os.path.relpath(real, real_root))
    _log.warning("refused access to %s (resolved: %s): outside %s", path, real, list(roots))
    raise RequestError(
        INVALID_PARAMS,
        f"{path} is outside the directories this client lets agents use: " + ", ".join(roots),
    )


# -- opening beneath a root

_O_PATH: int = getattr(os, "O_PATH", os.O_RDONLY)
_O_NOFOLLOW: int = getattr(os, "O_NOFOLLOW", 0)
_O_CLOEXEC: int = getattr(os, "O_CLOEXEC", 0)
_O_NOCTTY: int = getattr(os, "O_NOCTTY", 0)
_O_NONBLOCK: int = getattr(os, "O_NONBLOCK", 0)
_O_DIRECTORY: int = getattr(os, "O_DIRECTORY", 0)

_SYS_OPENAT2 = 437
_RESOLVE_NO_MAGICLINKS = 0x02
_RESOLVE_NO_SYMLINKS = 0x04
_RESOLVE_BENEATH = 0x08


#: Whether the kernel's openat2 can be used: None until first tried. Without
#: it (an old kernel, a seccomp filter) the walk in ``_walk_beneath`` is used.
_openat2_usable: bool | None = None
# The system call, its argument record and ctypes itself, set up on first
# use: a client that serves no files never loads ctypes.
_syscall: Any = None
_open_how: Any = None
_ctypes: Any = None


def _openat2(dir_fd: int, rel: str, flags: int) -> int:
    ctypes = _ctypes
    how = _open_how(flags, 0, _RESOLVE_BENEATH | _RESOLVE_NO_SYMLINKS | _RESOLVE_NO_MAGICLINKS)
    fd = int(_syscall(_SYS_OPENAT2, dir_fd, os.fsencode(rel), ctypes.byref(how),
                      ctypes.sizeof(how)))
    if fd < 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), rel)
    return fd


def _have_openat2() -> bool:
    global _openat2_usable, _syscall, _open_how, _ctypes
    if _openat2_usable is None:
        usable = False
        try:
            import ctypes

            class OpenHow(ctypes.Structure):
                _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64),
                            ("resolve", ctypes.c_uint64)]

            syscall = ctypes.CDLL(None, use_errno=True).syscall
            syscall.restype = ctypes.c_long
            syscall.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_char_p,
                                ctypes.c_void_p, ctypes.c_size_t]
            _ctypes, _open_how, _syscall = ctypes, OpenHow, syscall
            probe = os.open("/", _O_PATH | _O_DIRECTORY | _O_CLOEXEC)
            try:
                os.close(_openat2(probe, ".", _O_PATH | _O_CLOEXEC))
                usable = True
            finally:
                os.close(probe)
        except (OSError, AttributeError, TypeError, ImportError):
            pass
        _openat2_usable = usable
    return _openat2_usable


def _walk_beneath(dir_fd: int, rel: str, flags: int) -> int:
    # One component at a time, each relative to the directory opened before
    # and never through a link: what openat2 does where it is missing.
    parts = [] if rel == "." else rel.split("/")
    if any(part in ("", ".", "..") for part in parts):
        raise OSError(errno.EXDEV, "the path leaves its root", rel)
    if not parts:
        return os.open(".", flags, dir_fd=dir_fd)
    held: list[int] = []
    try:
        here = dir_fd
        for part in parts[:-1]:
            try:
                here = os.open(part, _O_PATH | _O_DIRECTORY | _O_NOFOLLOW | _O_CLOEXEC,
                               dir_fd=here)
            except NotADirectoryError:
                if stat.S_ISLNK(os.stat(part, dir_fd=here, follow_symlinks=False).st_mode):
                    raise OSError(errno.ELOOP, "a symbolic link is in the way", rel) from None
                raise
            held.append(here)
        fd = os.open(parts[-1], flags | _O_NOFOLLOW, dir_fd=here)
        if flags & _O_PATH and stat.S_ISLNK(os.fstat(fd).st_mode):
            # O_PATH with O_NOFOLLOW opens the link itself rather than failing.
            os.close(fd)
            raise OSError(errno.ELOOP, "a symbolic link is in the way", rel)
        return fd
    finally:
        for directory in held:
            os.close(directory)


def _open_beneath(place: _Place, rel: str, flags: int) -> int:
    """Opens ``rel`` (a way from ``place.root`` with no links) beneath a
    descriptor of the root: no ``..`` out of it, no link followed, so nothing
    renamed or linked meanwhile can lead outside."""
    root_fd = os.open(place.root, _O_PATH | _O_DIRECTORY | _O_CLOEXEC)
    try:
        if _have_openat2():
            return _openat2(root_fd, rel, flags | _O_CLOEXEC)
        return _walk_beneath(root_fd, rel, flags | _O_CLOEXEC)
    finally:
        os.close(root_fd)


def _refusal(error: OSError, path: str, doing: str) -> RequestError:
    code = error.errno
    if code in (errno.ENOENT, errno.ENOTDIR):
        return RequestError(RESOURCE_NOT_FOUND, f"{path} does not exist")
    if code in (errno.ELOOP, errno.EXDEV):
        _log.warning("refused access to %s: a symbolic link is in the way (%s)", path, error)
        return RequestError(
            INVALID_PARAMS,
            f"{path} could not be {doing}: a symbolic link on the way changed or loops",
        )
    if code in (errno.EACCES, errno.EPERM):
        return RequestError(INVALID_PARAMS, f"{path} could not be {doing}: permission denied")
    if code == errno.EISDIR:
        return RequestError(INVALID_PARAMS, f"{path} is a directory")
    if code == errno.ENXIO:
        return RequestError(INVALID_PARAMS, f"{path} is not a regular file")
    return RequestError(INVALID_PARAMS, f"{path} could not be {doing}: {error.strerror}")


def _require_regular(st: os.stat_result, path: str) -> None:
    if stat.S_ISDIR(st.st_mode):
        raise RequestError(INVALID_PARAMS, f"{path} is a directory")
    if not stat.S_ISREG(st.st_mode):
        _log.warning("refused access to %s: not a regular file", path)
        raise RequestError(INVALID_PARAMS, f"{path} is not a regular file")


def _changed(path: str) -> RequestError:
    _log.warning("refused access to %s: it changed while the client opened it", path)
    return RequestError(INVALID_PARAMS, f"{path} changed while the client opened it; try again")


# -- reading

# A line ends at \r\n, \r or \n, as in Python's universal newlines.
_LINE_END = re.compile(rb"\r\n?|\n")


def _read_text(path: str, roots: Sequence[str], line: int | None, limit: int | None,
               budget: int) -> str:
    place = _locate(path, roots)
    # First a descriptor that only names the file: its type is decided before
    # anything is opened for reading (opening a FIFO or a device can block or
    # act). The file opened for reading must then be that same file.
    try:
        probe = _open_beneath(place, place.rel, _O_PATH)
    except OSError as error:
        raise _refusal(error, path, "opened") from None
    try:
        named = os.fstat(probe)
    finally:
        os.close(probe)
    _require_regular(named, path)
    if limit == 0:
        return ""
    try:
        fd = _open_beneath(place, place.rel, os.O_RDONLY | _O_NONBLOCK | _O_NOCTTY)
    except OSError as error:
        raise _refusal(error, path, "read") from None
    try:
        opened = os.fstat(fd)
        if (opened.st_dev, opened.st_ino) != (named.st_dev, named.st_ino):
            raise _changed(path)
        _require_regular(opened, path)
        whole = line is None and limit is None
        if whole and opened.st_size > budget:
            raise _over_budget(path, f"holds {opened.st_size} bytes", budget)
        start = max((line or 1) - 1, 0)
        data = bytearray()
        step = 64 * 1024
        begin: int | None = None
        end: int | None = None
        complete = False
        try:
            # On until the lines asked for are in, the file ends or the
            # budget is spent: never more than budget + 1 bytes in all.
            while True:
                want = budget + 1 if whole else min(budget + 1, len(data) + step)
                ended = _read_into(fd, data, want)
                complete = ended and len(data) <= budget
                if whole:
                    break
                begin, end = _lines(data, complete, budget, start, limit)
                if end is not None or complete or len(data) > budget:
                    break
                step *= 4
        except OSError as error:
            raise _refusal(error, path, "read") from None
    finally:
        os.close(fd)
    if whole:
        if not complete:
            raise _over_budget(path, f"holds more than {budget} bytes", budget)
        return data.decode("utf-8", "replace")
    if begin is None:
        raise RequestError(
            INVALID_PARAMS,
            f"line {start + 1} of {path} starts past its first {budget} bytes, "
            "the most the client reads of a file",
        )
    if end is None:
        raise RequestError(
            INVALID_PARAMS,
            f"the lines asked for are over the client's read limit of {budget} bytes; "
            "ask for fewer",
        )
    return data[begin:end].decode("utf-8", "replace")


def _over_budget(path: str, holds: str, budget: int) -> RequestError:
    return RequestError(
        INVALID_PARAMS,
        f"{path} {holds}, over the client's read limit of {budget}; "
        "read it in parts with line and limit",
    )


def _read_into(fd: int, data: bytearray, size: int) -> bool:
    """Reads on from ``fd`` until ``data`` holds ``size`` bytes; True when
    the file ended first."""
    while len(data) < size:
        chunk = os.read(fd, min(size - len(data), _MiB))
        if not chunk:
            return True
        data += chunk
    return False


def _lines(data: bytearray, complete: bool, budget: int, start: int,
           limit: int | None) -> tuple[int | None, int | None]:
    """Where lines ``start`` to ``start + limit`` (0-based) of a file begin
    and end in ``data``, its first bytes (all of them when ``complete``).
    None for a point not in what was read, or past the first ``budget``
    bytes, as far as the client reads. A line end in the last byte read does
    not count until the file is read to its end: a \r there may be followed
    by \n."""
    seen = len(data) if complete else min(len(data) - 1, budget)
    begin: int | None = 0 if start == 0 else None
    stop = None if limit is None else start + limit
    count = 0
    for match in _LINE_END.finditer(data):
        if match.end() > seen:
            break
        count += 1
        if count == start:
            begin = match.end()
        if count == stop:
            return begin, match.end()
        if stop is None and begin is not None:
            break  # to the end: no need to count the rest
    if not complete:
        return begin, None
    if begin is None:
        return len(data), len(data)  # past the last line: nothing
    return begin, len(data)


# -- writing


@dataclass(frozen=True, slots=True)
class _WritePlan:
    place: _Place
    directory: str  # the way from the root to the file's directory
    name: str
    identity: tuple[int, int]  # device and inode of that directory


def _plan_write(path: str, roots: Sequence[str]) -> _WritePlan:
    place = _locate(path, roots)
    if place.rel == ".":
        raise RequestError(INVALID_PARAMS, f"{path} is a directory")
    directory, name = os.path.split(place.rel)
    directory = directory or "."
    fd = _open_directory(place, directory, path)
    try:
        st = os.fstat(fd)
        _mode_of(fd, name, path)
    finally:
        os.close(fd)
    return _WritePlan(place, directory, name, (st.st_dev, st.st_ino))


def _open_directory(place: _Place, directory: str, path: str) -> int:
    try:
        return _open_beneath(place, directory, _O_PATH | _O_DIRECTORY)
    except OSError as error:
        if error.errno in (errno.ENOENT, errno.ENOTDIR):
            raise RequestError(
                RESOURCE_NOT_FOUND, f"the directory of {path} does not exist"
            ) from None
        raise _refusal(error, path, "written") from None


def _mode_of(dir_fd: int, name: str, path: str) -> int | None:
    """The mode a write keeps (None for a new file): the file's permissions
    without setuid, setgid and sticky bits, which new content must not inherit."""
    try:
        st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
    except FileNotFoundError:
        return None
    _require_regular(st, path)
    return stat.S_IMODE(st.st_mode) & 0o777


def _write(path: str, plan: _WritePlan, data: bytes) -> None:
    """Writes through a temporary file in the target's directory, renamed over
    the target, so readers see the old or the new file, never a part. Every
    step is taken relative to the directory's descriptor, the directory that
    was checked (and the veto was asked about)."""
    dir_fd = _open_directory(plan.place, plan.directory, path)
    try:
        st = os.fstat(dir_fd)
        if (st.st_dev, st.st_ino) != plan.identity:
            raise _changed(path)
        mode = _mode_of(dir_fd, plan.name, path)
        fd, tmp = _temporary(dir_fd, path, 0o666 if mode is None else 0o600)
        try:
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                os.fsync(fd)
                if mode is not None:
                    os.fchmod(fd, mode)
            finally:
                os.close(fd)
            os.rename(tmp, plan.name, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
        except BaseException:
            try:
                os.unlink(tmp, dir_fd=dir_fd)
            except OSError:
                pass
            raise
    except OSError as error:
        raise _refusal(error, path, "written") from None
    finally:
        os.close(dir_fd)


def _temporary(dir_fd: int, path: str, mode: int) -> tuple[int, str]:
    # A new file's mode comes from the umask, applied by the kernel; an
    # existing file's is set once the content is in.
    for _ in range(16):
        name = f".velnor-{os.urandom(8).hex()}.tmp"
        try:
            flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | _O_NOFOLLOW | _O_CLOEXEC
            return os.open(name, flags, mode, dir_fd=dir_fd), name
        except FileExistsError:
            continue
    raise RequestError(INTERNAL_ERROR, f"no temporary file could be made beside {path}")


# -- the package's own threads for file work

_T = TypeVar("_T")


class _DaemonPool:
    """A few daemon threads for blocking file work. A call stuck in the kernel
    (a hung network file system) holds up neither the application's default
    executor nor the interpreter's exit, which joins the threads of a
    ThreadPoolExecutor."""

    def __init__(self, size: int, name: str) -> None:
        self._size = size
        self._name = name
        self._reset()
        os.register_at_fork(after_in_child=self._reset)

    def _reset(self) -> None:
        self._lock = threading.Lock()
        self._jobs: queue.SimpleQueue[tuple[concurrent.futures.Future[Any], Callable[[], Any]]]
        self._jobs = queue.SimpleQueue()
        self._idle = threading.Semaphore(0)
        self._threads = 0

    @property
    def threads(self) -> int:
        """How many threads have been started (never more than the size)."""
        return self._threads

    def submit(self, fn: Callable[[], _T]) -> concurrent.futures.Future[_T]:
        future: concurrent.futures.Future[_T] = concurrent.futures.Future()
        self._jobs.put((future, fn))
        if self._idle.acquire(blocking=False):
            return future
        with self._lock:
            if self._threads < self._size:
                self._threads += 1
                worker = threading.Thread(
                    target=self._work, args=(self._jobs, self._idle),
                    name=f"{self._name}-{self._threads}", daemon=True,
                )
                try:
                    worker.start()
                except BaseException:
                    self._threads -= 1
                    raise
        return future

    @staticmethod
    def _work(jobs: queue.SimpleQueue[tuple[concurrent.futures.Future[Any], Callable[[], Any]]],
              idle: threading.Semaphore) -> None:
        while True:
            future, fn = jobs.get()
            if future.set_running_or_notify_cancel():
                try:
                    result = fn()
                except BaseException as error:
                    future.set_exception(error)
                else:
                    future.set_result(result)
            del future, fn
            idle.release()


_pool = _DaemonPool(4, "velnor-fs")


async def _blocking(fn: Callable[[], _T]) -> _T:
    return await asyncio.wrap_future(_pool.submit(fn))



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

    ``before_run`` must judge the whole :class:`TerminalCommand`: the program
    name alone does not constrain what runs, since arguments and environment
    variables (``git -c core.pager=...``, ``LD_PRELOAD``, ``PATH``) can make
    an allowed program run anything. Commands holding a NUL, or environment
    names that are empty or hold "=", are refused before it is asked.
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


def _check_command(command: TerminalCommand) -> None:
    """Refuses what a process cannot be given as it stands: a NUL in any text
    (the spawn would cut there, running something else than was checked), an
    environment name that is empty or holds "=" or NUL, a name given twice."""
    texts = [("the command", command.command), ("the working directory", command.cwd)]
    texts += [(f"argument {i + 1}", arg) for i, arg in enumerate(command.args)]
    for what, text in texts:
        if not isinstance(text, str):
            raise RequestError(INVALID_PARAMS, f"{what} must be text")
        if "\x00" in text:
            raise RequestError(INVALID_PARAMS, f"{what} must not contain NUL")
    names: set[str] = set()
    for pair in command.env:
        name, value = pair
        if not isinstance(name, str) or not isinstance(value, str):
            raise RequestError(INVALID_PARAMS, "environment names and values must be text")
        if not name or "=" in name or "\x00" in name:
            raise RequestError(
                INVALID_PARAMS,
                f"environment variable name {name!r} is not usable: it must be non-empty "
                "and hold neither '=' nor NUL",
            )
        if "\x00" in value:
            raise RequestError(
                INVALID_PARAMS, f"the value of environment variable {name} must not contain NUL"
            )
        if name in names:
            raise RequestError(INVALID_PARAMS, f"environment variable {name} is given twice")
        names.add(name)


# ---------------------------------------------------------------- serving


class ServiceHost:
    """Answers one client's file and terminal requests from its agent, and
    owns the terminals it runs for it."""

    def __init__(
        self,
        native: RustClient,
        fs: FileService | None,
        terminals: Terminals | None,
        cwd_of: Callable[[str], str | None],
    ) -> None:
        self._native = native
        self._fs = fs
        self._terminals = terminals
        self._cwd_of = cwd_of
        self._running: dict[str, _Terminal] = {}
        self._terminal_counter = 0

    def capabilities(self) -> dict[str, Any]:
        """The ``fs`` and ``terminal`` members of the client's capabilities:
        exactly what is enabled."""
        fs = self._fs
        return {
            "fs": {
                "readTextFile": fs is not None and bool(getattr(fs, "read", True)),
                "writeTextFile": fs is not None and bool(getattr(fs, "write", True)),
            },
            "terminal": self._terminals is not None,
        }

    def serves(self, method: str) -> bool:
        """Whether ``method`` is one of the services enabled here."""
        if method in ("fs/read_text_file", "fs/write_text_file"):
            return self._fs is not None
        return method.startswith("terminal/") and self._terminals is not None

    async def serve(self, method: str, params: Any) -> dict[str, Any]:
        """The result of a request :meth:`serves`; raises RequestError to refuse it."""
        if method.startswith("fs/"):
            return await self._serve_file(method, params)
        return await self._serve_terminal(method, params)

    async def _serve_file(self, method: str, params: Any) -> dict[str, Any]:
        assert self._fs is not None
        if not isinstance(params, dict) or not isinstance(params.get("path"), str):
            raise RequestError(INVALID_PARAMS, "a path is required")
        session_id = str(params.get("sessionId", ""))
        roots = self._roots_of(session_id)
        path = params["path"]
        if method == "fs/read_text_file":
            line, limit = params.get("line"), params.get("limit")
            for name, value in (("line", line), ("limit", limit)):
                if value is not None and (
                    not isinstance(value, int) or isinstance(value, bool) or value < 0
                ):
                    raise RequestError(INVALID_PARAMS, f"{name} must be a whole number")
            text = await maybe_await(self._fs.read_text_file, path, line, limit, session_id, roots)
            if not isinstance(text, str):
                raise RequestError(INTERNAL_ERROR, "the client read no text")
            return {"content": text}
        content = params.get("content")
        if not isinstance(content, str):
            raise RequestError(INVALID_PARAMS, "content must be text")
        await maybe_await(self._fs.write_text_file, path, content, session_id, roots)
        return {}

    async def _serve_terminal(self, method: str, params: Any) -> dict[str, Any]:
        if not isinstance(params, dict):
            raise RequestError(INVALID_PARAMS, "params must be an object")
        if method == "terminal/create":
            return await self._create_terminal(params)
        terminal = self._running.get(str(params.get("terminalId")))
        if terminal is None or terminal.session_id != params.get("sessionId"):
            raise RequestError(RESOURCE_NOT_FOUND, f"no terminal {params.get('terminalId')!r}")
        if method == "terminal/output":
            return terminal.output()
        if method == "terminal/wait_for_exit":
            return await terminal.wait()
        if method == "terminal/kill":
            terminal.kill()
            return {}
        if method == "terminal/release":
            self._release_terminal(terminal)
            return {}
        raise RequestError(METHOD_NOT_FOUND, "Method not found")

    async def _create_terminal(self, params: dict[str, Any]) -> dict[str, Any]:
        config = self._terminals
        assert config is not None
        session_id = str(params.get("sessionId", ""))
        program, args = params.get("command"), params.get("args") or []
        if not isinstance(program, str) or not program:
            raise RequestError(INVALID_PARAMS, "command must be a program name")
        if not isinstance(args, list) or not all(isinstance(a, str) for a in args):
            raise RequestError(INVALID_PARAMS, "args must be a list of text")
        env: list[tuple[str, str]] = []
        items = params.get("env") or []
        if not isinstance(items, list):
            raise RequestError(INVALID_PARAMS, "env must be a list of {name, value} objects")
        for item in items:
            if not (isinstance(item, dict) and isinstance(item.get("name"), str)
                    and isinstance(item.get("value"), str)):
                raise RequestError(
                    INVALID_PARAMS, "each env entry must be an object with text name and value"
                )
            env.append((item["name"], item["value"]))
        cwd = params.get("cwd")
        if cwd is not None and not isinstance(cwd, str):
            raise RequestError(INVALID_PARAMS, "cwd must be a path")
        roots = self._roots_of(session_id, config.roots)
        cwd = cwd or self._cwd_of(session_id) or roots[0]
        command = TerminalCommand(program, tuple(args), cwd, tuple(env), session_id)
        # Before before_run sees it: what it checks must be what runs, and
        # the spawn would cut a text at a NUL or split a name at an "=".
        _check_command(command)
        if config.before_run is not None:
            try:
                verdict = await maybe_await(config.before_run, command)
            except Exception:
                _client_log.exception("before_run raised; the command is refused")
                verdict = False
            if verdict is not None and not isinstance(verdict, (bool, TerminalCommand)):
                _client_log.error("before_run answered %r, not True, False, None or a "
                                  "TerminalCommand; the command is refused", verdict)
                verdict = False
            if verdict is False:
                raise RequestError(INVALID_PARAMS, f"the client refused to run {program}")
            if isinstance(verdict, TerminalCommand):
                _check_command(verdict)
                command = verdict
        real_cwd = confine(command.cwd, roots, must_exist=True)
        if len(self._running) >= config.max_terminals:
            raise RequestError(
                INVALID_PARAMS,
                f"this client runs at most {config.max_terminals} terminals at once; "
                "release one first",
            )
        limit = params.get("outputByteLimit")
        if not isinstance(limit, int) or isinstance(limit, bool) or limit < 0:
            limit = config.max_output_bytes
        try:
            handle = self._native.spawn_process(
                [command.command, *command.args], real_cwd, dict(command.env)
            )
        except exceptions.VelnorError as error:
            raise RequestError(
                INVALID_PARAMS, f"{command.command} could not be started: {error}"
            ) from None
        self._terminal_counter += 1
        terminal_id = f"term-{self._terminal_counter}"
        terminal = _Terminal(
            self._native, handle, terminal_id, session_id, min(limit, config.max_output_bytes),
            config.on_output,
        )
        self._running[terminal_id] = terminal
        return {"terminalId": terminal_id}

    def _release_terminal(self, terminal: _Terminal) -> None:
        self._running.pop(terminal.terminal_id, None)
        terminal.release()

    def release_terminals(self, session_id: str | None = None) -> None:
        """Kills and releases the terminals of ``session_id`` (None: all)."""
        for terminal in list(self._running.values()):
            if session_id is None or terminal.session_id == session_id:
                self._release_terminal(terminal)

    def _roots_of(self, session_id: str, configured: Sequence[str] | None = None) -> tuple[str, ...]:
        if configured is None:
            configured = getattr(self._fs, "roots", None)
        if configured is not None:
            return tuple(configured)
        cwd = self._cwd_of(session_id)
        if cwd is None:
            raise RequestError(
                INVALID_PARAMS, f"unknown session {session_id!r}: no directory to use"
            )
        return (cwd,)


class _Terminal:
    """One command run for the agent: its output (bounded) and exit status."""

    def __init__(
        self,
        native: RustClient,
        handle: int,
        terminal_id: str,
        session_id: str,
        limit: int,
        on_output: OnOutput | None,
    ) -> None:
        self.native = native
        self.handle = handle
        self.terminal_id = terminal_id
        self.session_id = session_id
        self.limit = limit
        self.on_output = on_output
        self.buffer = bytearray()
        self.truncated = False
        self.status: int | None = None
        self.released = False
        self.reader = asyncio.ensure_future(self._read())
        self.waiter = asyncio.ensure_future(self._wait())

    async def _read(self) -> None:
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while (chunk := await self.native.read_process(self.handle)) is not None:
            self.buffer += chunk
            if truncate_output(self.buffer, self.limit):
                self.truncated = True
            if self.on_output is not None:
                try:
                    await maybe_await(
                        self.on_output,
                        TerminalOutput(
                            self.terminal_id, self.session_id, decoder.decode(chunk)
                        ),
                    )
                except Exception:
                    _client_log.exception("on_output raised")

    async def _wait(self) -> None:
        self.status = await self.native.wait_process(self.handle)

    def _exit_status(self) -> dict[str, object] | None:
        return None if self.status is None else exit_status_of(self.status)

    def output(self) -> dict[str, Any]:
        return {
            "output": self.buffer.decode("utf-8", "replace"),
            "truncated": self.truncated,
            "exitStatus": self._exit_status(),
        }

    async def wait(self) -> dict[str, Any]:
        await asyncio.shield(self.waiter)
        # The rest of the output, unless something the command started holds
        # the pipe open.
        await asyncio.wait({self.reader}, timeout=1.0)
        status = self._exit_status()
        assert status is not None
        return status

    def kill(self) -> None:
        self.native.kill_process(self.handle)

    def release(self) -> None:
        if self.released:
            return
        self.released = True
        self.reader.cancel()
        self.waiter.cancel()
        self.native.release_process(self.handle)
