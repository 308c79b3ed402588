"""The asynchronous ACP client: a thin, friendly layer over the native ``RustClient``.

Quick start::

    import asyncio
    from velnor_sdk import Client

    async def main() -> None:
        async with Client(["my-agent", "--acp"]) as client:
            result = await client.prompt("Hello!")
            print(result.text, result.stop_reason)

    asyncio.run(main())

Streaming a turn as it happens, as typed objects (:mod:`velnor_sdk.acp`)::

    from velnor_sdk import acp

    async for update in client.stream("Explain this repository"):
        match update:
            case acp.AgentMessageChunk(content=acp.TextContent(text=text)):
                print(text, end="", flush=True)
            case acp.ToolCallUpdate(content=items) if items:
                for item in items:
                    if isinstance(item, acp.Diff):
                        print(f"\n--- {item.path}\n{item.new_text}")
            case acp.TurnEnd(stop_reason=reason):
                print(f"\n(turn ended: {reason})")

Answering the agent's permission requests::

    @client.on_permission
    async def decide(request: PermissionRequest) -> bool:
        return request.tool_kind == "read"

Without a callback every request is allowed once (``permission="allow"``);
``Client(..., permission="ask")`` denies unless a callback says yes, and
``permission="deny"`` denies everything. A callback that raises, times out or
answers something that is not a verdict denies, and says why on the
``velnor_sdk.permissions`` logger.

Every failure is an instance of :class:`velnor_sdk.exceptions.VelnorError`.
"""

from __future__ import annotations

import asyncio
import codecs
import collections
import inspect
import json
import logging
import math
import os
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeVar, Union, cast

from . import _json, acp, exceptions, services
from .record import Recording, RecordTarget, RedactHook
from ._velnor_sdk import _ItemStream, _set_log_level
from ._velnor_sdk import (
    Capabilities,
    ClientConfig,
    PermissionRequest,
    PermissionResponse,
    RustClient,
)

__all__ = [
    "Client",
    "ExtMethodHandler",
    "ElicitationCallback",
    "ExtNotificationHandler",
    "LoadedSession",
    "PermissionCallback",
    "PermissionPolicy",
    "PermissionVerdict",
    "TurnResult",
]

#: What a permission callback may return:
#:
#: - ``True`` (allow once: the agent's ``allow_once`` option, else ``allow_always``)
#:   or ``False`` (deny: ``reject_once``, else ``reject_always``);
#: - the ``option_id`` of one of ``request.options``, which is chosen exactly;
#: - an option kind, ``"allow_once"``, ``"allow_always"``, ``"reject_once"`` or
#:   ``"reject_always"`` (only this asks for a standing grant), or ``"allow"``/``"deny"``;
#: - a :class:`PermissionResponse`: it allows only when its decision is
#:   ``"allow"``, ``"allow_once"`` or ``"allow_always"`` and it gives no reason
#:   (a reason marks a denial and is passed on to the agent); any other
#:   decision (``"deny"``, ``"reject"``, ``"Deny"``, ``""`` ...) denies;
#: - ``"cancelled"``: the request is answered with the ``cancelled`` outcome.
#:
#: Anything else (``None`` included) denies the request.
PermissionVerdict = Union[bool, str, PermissionResponse]

#: A permission callback: called with the agent's request, returns (or
#: resolves to) a verdict.
PermissionCallback = Callable[
    [PermissionRequest], Union[PermissionVerdict, Awaitable[PermissionVerdict]]
]

#: What happens to a permission request no callback decides: ``"allow"`` allows
#: it once, ``"deny"`` denies it; ``"ask"`` asks the callback and denies while
#: none is set.
PermissionPolicy = Literal["allow", "ask", "deny"]

#: Answers an agent's extension request (its decoded params) with the result,
#: any JSON-serialisable value, or raises (an exception with an int ``code``
#: answers that JSON-RPC error).
ExtMethodHandler = Callable[[acp.Json], Union[acp.Json, Awaitable[acp.Json]]]
#: Receives an agent's extension notification (its decoded params).
ExtNotificationHandler = Callable[[acp.Json], Union[None, Awaitable[None]]]
#: Answers an agent's ``elicitation/create`` request (its decoded params) with
#: the response object, e.g. ``{"action": "accept", "content": {...}}``,
#: ``{"action": "decline"}`` or ``{"action": "cancel"}``.
ElicitationCallback = Callable[[acp.Json], Union[acp.Json, Awaitable[acp.Json]]]

_F = TypeVar("_F", bound=PermissionCallback)
_T = TypeVar("_T")
_H = TypeVar("_H", bound=Callable[..., Any])

_log = logging.getLogger("velnor_sdk.permissions")
_client_log = logging.getLogger("velnor_sdk.client")


_CHUNK_TYPES = (acp.AgentMessageChunk, acp.AgentThoughtChunk)
#: An agent's request read on the loop comes as a native callable that
#: serves it (its callback runs, and its answer goes out, on this loop).
_SERVED_REQUEST = type(len)
_NO_RUN = object()  # no run of chunks being routed

#: How long, by default, a cancelled turn may take to end before the client
#: stops waiting for it (seconds).
DEFAULT_CANCEL_GRACE = 10.0
#: How many of a running turn's updates the client holds, by default, while
#: a request waits for its answer and nobody reads the turn.
DEFAULT_MAX_BUFFERED_UPDATES = 100_000
#: How long, by default, a stopping agent may take to exit by itself once its
#: input is closed, and again after SIGTERM, before it is killed (seconds).
DEFAULT_STOP_GRACE = 2.0
# How far the reader reads ahead of a turn's consumer otherwise: beyond it
# the agent waits on its own output.
_READ_AHEAD = 1024


@dataclass(frozen=True, slots=True)
class TurnResult:
    """What one prompt turn produced.

    ``text`` is the agent's message (its message chunks only), ``thoughts`` its
    thought chunks, ``tool_calls`` every tool call of the turn in its final
    state, ``stop_reason`` why the turn ended (always set), ``usage`` the last
    usage the agent reported during the turn, and ``updates`` everything the
    agent sent, in order, where each run of consecutive text chunks (of one
    kind, session and message, with plain text content: no annotations, no
    ``_meta``) is held as one chunk carrying the run's text.
    """

    session_id: str
    text: str
    thoughts: str
    tool_calls: tuple[acp.ToolCall, ...]
    stop_reason: acp.StopReason | str
    usage: acp.UsageUpdate | None
    updates: tuple[acp.Update, ...]


@dataclass(frozen=True, slots=True)
class LoadedSession:
    """A session loaded with :meth:`Client.load_session`: the agent's
    description of it and the conversation it replayed."""

    session: acp.Session
    history: tuple[acp.Update, ...]

    @property
    def session_id(self) -> str:
        return self.session.session_id


class _MethodNotFound(Exception):
    code = -32601

    def __init__(self) -> None:
        super().__init__("Method not found")


# Every message the client writes is compact, strict JSON.
_wire = _json.dumps


def _wire_object(value: Any, where: str) -> Any:
    """A typed :mod:`velnor_sdk.acp` object, or a mapping, in wire form."""
    if isinstance(value, Mapping):
        return dict(value)
    try:
        return acp.encode(value)
    except ValueError as error:
        raise ValueError(f"{where}: {error}") from None
    except TypeError:
        raise TypeError(
            f"{where}: expected a velnor_sdk.acp object or a dict, not {type(value).__name__}"
        ) from None


class Client:
    """An ACP client driving one agent subprocess.

    ``command`` is the agent's command line (program first) or a complete
    :class:`ClientConfig`. ``cwd`` is the agent's working directory, ``env``
    extra environment variables for it, ``timeout_secs`` the time allowed for
    starting the agent and its ``initialize`` handshake. ``max_line_length``
    (bytes, 64 MiB by default) bounds one message from the agent: a longer
    line ends the connection with an error saying so. ``cwd`` is also the
    default working directory of the sessions the client creates, and so the
    default root of its file and terminal services.

    Turns of different sessions run side by side (from several tasks), each
    seeing only its own session's updates; a second prompt to a session whose
    turn is running waits for that turn to end. A cancelled turn the agent
    does not end within ``cancel_grace`` seconds (10 by default) is ended by
    the client (stop reason ``cancelled``, with a warning logged). While a
    request waits for its answer and a running turn is not being read, the
    client holds up to ``max_buffered_updates`` of the turn's updates (100,000
    by default); past that the request fails instead of waiting.

    Permissions: the agent asks before it runs a tool. ``permission_callback``
    (or :meth:`on_permission`) decides; see :data:`PermissionVerdict` for what
    it may answer. **Without a callback every request is allowed** (once, never
    as a standing grant) unless ``permission`` says otherwise: ``"ask"`` denies
    every request no callback allows, ``"deny"`` denies everything without
    asking. A callback that raises, takes longer than ``permission_timeout``
    seconds, or answers something that is not a verdict denies the request, and
    the reason is logged on the ``velnor_sdk.permissions`` logger.

    Use it as an async context manager: the agent is started on entry and
    stopped on exit, also when the block raises. Stopping closes the agent's
    input and gives it ``stop_grace`` seconds (2 by default) to exit by itself,
    so that it can save its sessions; then it gets SIGTERM and ``stop_grace``
    seconds more; then its process group is killed. ``stop_grace=0`` kills it
    at once. :meth:`restart` starts the agent anew and reattaches the client's
    sessions; with ``auto_restart=True`` the client does so by itself on the
    next call after the agent died.

    ``record`` keeps a transcript of every connection (see
    :mod:`velnor_sdk.record`): a path (created or truncated), a file object,
    or a callable given each record as a dict. ``redact`` may rewrite a
    record or drop it (returning ``None``) before it is written; a hook that
    raises drops the record. ``velnor replay`` plays a transcript back as an
    agent.
    """

    # An idle connection costs less without a dict per client; __dict__ stays
    # for attributes set from outside, and is only made when one is.
    __slots__ = (
        "_agent", "_agent_info", "_answers", "_auth_methods", "_auto_restart", "_buffered",
        "_cancel_grace", "_capabilities", "_config", "_connected", "_creating", "_elicitation",
        "_ext_methods", "_ext_notifications", "_max_buffered", "_native", "_overflow",
        "_permission", "_reader", "_requests_waiting", "_restart_done", "_restarter", "_room",
        "_services", "_session_cwds", "_session_id", "_stderr", "_stderr_tail", "_stderr_task",
        "_stop_grace", "_timeout", "_turns", "_recording", "_loop_reading",
        "_loop_watch", "__dict__", "__weakref__",
    )

    def __init__(
        self,
        command: Sequence[str] | ClientConfig,
        *,
        cwd: str | None = None,
        env: Mapping[str, str] | None = None,
        timeout_secs: float | None = None,
        permission_callback: PermissionCallback | None = None,
        permission: PermissionPolicy = "allow",
        permission_timeout: float | None = None,
        client_info: acp.Implementation | None = None,
        fs: services.FileService | None = None,
        terminals: services.Terminals | None = None,
        elicitation: ElicitationCallback | None = None,
        stderr: Literal["inherit", "log"] | Callable[[str], object] = "inherit",
        max_line_length: int | None = None,
        cancel_grace: float = DEFAULT_CANCEL_GRACE,
        max_buffered_updates: int = DEFAULT_MAX_BUFFERED_UPDATES,
        stop_grace: float = DEFAULT_STOP_GRACE,
        auto_restart: bool = False,
        record: RecordTarget | None = None,
        redact: RedactHook | None = None,
    ) -> None:
        self._timeout: float | None
        if isinstance(command, ClientConfig):
            if cwd is not None or env is not None or timeout_secs is not None:
                raise TypeError("pass cwd, env and timeout_secs inside the ClientConfig")
            config = command
            self._timeout = float(config.timeout_secs)
        else:
            if isinstance(command, str):
                raise TypeError("command must be a sequence of str (program first), not a str")
            if timeout_secs is not None and not timeout_secs > 0:
                raise ValueError("timeout_secs must be positive")
            self._timeout = 30.0 if timeout_secs is None else float(timeout_secs)
            config = ClientConfig(
                list(command), cwd, dict(env or {}), math.ceil(self._timeout)
            )
        if not config.command:
            raise ValueError("the agent command must not be empty")
        self._config = config
        self._native = RustClient(config)
        self._native.set_full_updates(True)
        if client_info is not None:
            self._native.set_client_info(client_info.name, client_info.version, client_info.title)
        self._native.set_request_handler(self._answer_request)
        # The connection's end is reported through logging and the errors.
        self._native.set_error_line(False)
        # Text chunks are built natively as typed chunks of their own session.
        self._native.set_chunk_types(acp.AgentMessageChunk, acp.AgentThoughtChunk, acp.TextContent)
        self._services = services.ServiceHost(
            self._native, fs, terminals, lambda sid: self._session_cwds.get(sid)
        )
        self._elicitation = elicitation
        if stderr != "inherit" and stderr != "log" and not callable(stderr):
            raise ValueError("stderr must be 'inherit', 'log' or a callable taking each line")
        self._stderr = stderr
        self._stderr_task: asyncio.Future[None] | None = None
        self._native.set_capture_stderr(stderr != "inherit")
        if max_line_length is not None:
            if max_line_length <= 0:
                raise ValueError("max_line_length must be positive")
            self._native.set_max_line_length(max_line_length)
        self._session_cwds: dict[str, str] = {}
        self._native.set_client_capabilities(json.dumps(self._client_capabilities()))
        self._ext_methods: dict[str, ExtMethodHandler] = {}
        # The tasks answering the agent's requests (files, terminals,
        # extension methods, elicitation) that are still at work.
        self._answering: set[asyncio.Task[Any]] = set()
        self._ext_notifications: dict[str, ExtNotificationHandler] = {}
        self._agent: acp.InitializeResult | None = None
        self._capabilities: Capabilities | None = None
        self._agent_info: dict[str, Any] | None = None
        self._auth_methods: list[dict[str, Any]] | None = None
        self._session_id: str | None = None
        self._connected = False
        if not cancel_grace > 0:
            raise ValueError("cancel_grace must be positive")
        if max_buffered_updates < _READ_AHEAD:
            raise ValueError(f"max_buffered_updates must be at least {_READ_AHEAD}")
        self._cancel_grace = float(cancel_grace)
        if not (isinstance(stop_grace, (int, float)) and math.isfinite(stop_grace)
                and stop_grace >= 0):
            raise ValueError("stop_grace must be a finite number of seconds, zero or more")
        self._stop_grace = float(stop_grace)
        self._auto_restart = bool(auto_restart)
        # The restart under way (awaited by callers in other tasks) and the
        # task running it (whose own calls must not wait for it).
        self._restart_done: asyncio.Future[None] | None = None
        self._restarter: asyncio.Task[Any] | None = None
        self._max_buffered = max_buffered_updates
        # The reader of everything the agent streams, and where it goes: the
        # running turn (or load) of each session, by session and by the
        # number its answer carries.
        self._reader: asyncio.Task[None] | None = None
        # The agent's output is read on the event loop's own thread, by a
        # reader callback on its descriptor: one wake-up per arrival, where
        # the update is consumed.
        self._loop_reading = True
        self._loop_watch: _LoopWatch | None = None
        self._turns: dict[str, _Turn] = {}
        self._answers: dict[int, _Turn] = {}
        self._buffered = 0  # updates routed to turns and not yet taken
        self._room: asyncio.Future[None] | None = None  # the reader waits for room
        self._requests_waiting = 0  # requests awaited while a turn runs
        self._overflow: asyncio.Future[None] | None = None
        # The agent's last lines on stderr, kept only while the client reads them.
        self._stderr_tail: collections.deque[str] | tuple[()] = ()
        if redact is not None and record is None:
            raise ValueError("redact needs record: it rewrites what is recorded")
        self._recording = Recording(record, redact) if record is not None else None
        self._creating: asyncio.Future[None] | None = None  # the implicit session
        if permission not in ("allow", "ask", "deny"):
            raise ValueError(f"permission must be 'allow', 'ask' or 'deny', not {permission!r}")
        if permission_timeout is not None and permission_timeout <= 0:
            raise ValueError("permission_timeout must be positive")
        self._permission = _PermissionAdapter(permission, permission_timeout)
        self.set_permission_callback(permission_callback)

    @classmethod
    def from_config(cls, config: ClientConfig) -> Client:
        """A client for an existing :class:`ClientConfig`."""
        return cls(config)

    # ------------------------------------------------------------------ lifecycle

    async def __aenter__(self) -> Client:
        await self.connect()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.disconnect()

    async def connect(self) -> Capabilities:
        """Start the agent and perform the ``initialize`` handshake.

        Raises :class:`velnor_sdk.exceptions.TimeoutError` when the agent has
        not answered within the configuration's ``timeout_secs``.
        """
        timeout = self._timeout
        _set_log_level(_native_log_level())
        if self._recording is not None:
            self._recording.attach(self._native)
        self._native.set_loop_reading(self._loop_reading)
        try:
            caps = await asyncio.wait_for(self._native.connect(), timeout or None)
        except asyncio.TimeoutError:
            command = " ".join(self._config.command)
            raise exceptions.TimeoutError(
                f"timeout: agent `{command}` did not complete the initialize handshake "
                f"within {timeout} s"
            ) from None
        except exceptions.ConnectionError as error:
            raise self._explained(error) from None
        # A crash reports this agent's last words only.
        self._stderr_tail = () if self._stderr == "inherit" else collections.deque(maxlen=20)
        if self._stderr != "inherit":
            self._stderr_task = asyncio.ensure_future(self._read_stderr())
        self._capabilities = caps
        info = await self._native.agent_info()
        self._agent_info = json.loads(info) if info is not None else None
        methods = await self._native.auth_methods()
        self._auth_methods = json.loads(methods) if methods is not None else None
        result = await self._native.initialize_result()
        self._agent = _decoded(acp.decode_initialize, json.loads(result or "{}"))
        self._session_id = None
        self._connected = True
        self._reader = asyncio.ensure_future(self._read_all())
        return caps

    def _explained(self, error: exceptions.ConnectionError) -> exceptions.ConnectionError:
        """The native error with what a user needs to act on it: the program and
        directory that could not be started, or how the agent ended."""
        text = str(error)
        if error.reason == "spawn_failed":
            cwd = self._config.cwd or os.getcwd()
            explained = exceptions.ConnectionError(
                f"{text} (program {self._config.command[0]!r}, working directory {cwd!r})"
            )
            explained.reason = error.reason
            return explained
        status = self._native.failed_agent_status()
        if status is not None:
            if os.WIFSIGNALED(status):
                how = f"was killed by signal {os.WTERMSIG(status)}"
            else:
                how = f"exited with status {os.WEXITSTATUS(status)}"
            return exceptions.ConnectionError(f"{text} (the agent {how} during the handshake)")
        return error

    async def _read_stderr(self) -> None:
        """Passes the agent's stderr on line by line, to the callback or the
        ``velnor_sdk.agent`` logger."""
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        pending = ""
        agent_log = logging.getLogger("velnor_sdk.agent")
        tail = self._stderr_tail  # this agent's: a restart gives the next one its own
        assert isinstance(tail, collections.deque)
        while True:
            chunk = await self._native.read_stderr()
            pending += decoder.decode(chunk or b"", final=chunk is None)
            *lines, pending = pending.split("\n")
            if chunk is None and pending:
                lines.append(pending)
            for line in lines:
                tail.append(line)
                if callable(self._stderr):
                    try:
                        self._stderr(line)
                    except Exception:
                        _client_log.exception("the stderr callback raised")
                else:
                    agent_log.info("%s", line)
            if chunk is None:
                return

    async def disconnect(self) -> None:
        """Stop the agent: its input is closed and it gets ``stop_grace``
        seconds to exit by itself, then SIGTERM and ``stop_grace`` seconds
        more, then its process group is killed; it is reaped, and every
        command it ran in a client terminal is killed. Safe to call more than
        once.

        A permission callback or request handler still at work for the agent
        is cancelled once the agent is stopped: nobody is left to take its
        answer."""
        self._connected = False
        self._services.release_terminals()
        try:
            if self._stop_grace > 0:
                # A caller that stops waiting does not leave the agent half-stopped.
                await asyncio.shield(self._native.disconnect_gracefully(self._stop_grace))
            else:
                await self._native.disconnect()
            if self._reader is not None:
                # The reader ends with the connection; turns still running end
                # with a connection error.
                reader, self._reader = self._reader, None
                await asyncio.wait({reader}, timeout=1.0)
                reader.cancel()
            if self._loop_watch is not None:
                self._loop_watch.close()
            if self._stderr_task is not None:
                # What the agent wrote before it stopped is still passed on.
                await asyncio.wait({self._stderr_task}, timeout=1.0)
                self._stderr_task = None
            if self._recording is not None:
                # Everything recorded so far has reached the record target.
                await self._recording.settle(self._native)
        finally:
            # Last: a callback that stops the client itself is one of them,
            # and is cancelled only once the stop is complete.
            self._stop_answering()

    def _stop_answering(self) -> None:
        self._permission.stop()
        answering, self._answering = self._answering, set()
        for task in answering:
            task.cancel()

    async def restart(self) -> dict[str, acp.Session | LoadedSession]:
        """Start the agent anew and reattach the client's sessions.

        A running agent is stopped first, as by :meth:`disconnect`. Each
        session the client created, loaded or resumed is resumed where the
        agent offers ``session/resume``, else loaded (its replay is in the
        :class:`LoadedSession` returned, not in a later turn). Returns the
        sessions reattached, by id; those that could not be are logged on the
        ``velnor_sdk.client`` logger and forgotten. The current session stays
        current when it was reattached. A turn the agent's end cut short has
        raised ``ConnectionError``.
        """
        while (pending := self._restart_done) is not None:
            await asyncio.shield(pending)
        done = self._restart_done = asyncio.get_running_loop().create_future()
        self._restarter = asyncio.current_task()
        try:
            return await self._restart()
        finally:
            self._restart_done = self._restarter = None
            done.set_result(None)

    async def _restart(self) -> dict[str, acp.Session | LoadedSession]:
        sessions = dict(self._session_cwds)
        current = self._session_id
        await self.disconnect()
        await self.connect()
        self._session_cwds.clear()  # those reattached are entered again
        caps = self._agent.agent_capabilities if self._agent is not None else None
        resume = caps is not None and caps.session.resume is True
        load = caps is not None and caps.load_session is True
        reattached: dict[str, acp.Session | LoadedSession] = {}
        for sid, cwd in sessions.items():
            try:
                if resume:
                    reattached[sid] = await self.resume_session(sid, cwd)
                elif load:
                    reattached[sid] = await self.load_session(sid, cwd)
                else:
                    _client_log.warning(
                        "session %s was not reattached after the restart: the agent offers "
                        "neither session/resume nor session/load", sid)
            except exceptions.VelnorError as error:
                _client_log.warning(
                    "session %s was not reattached after the restart: %s", sid, error)
        self._session_id = current if current in reattached else None
        return reattached

    def _agent_gone(self) -> bool:
        """Whether the connection this client opened has ended by itself."""
        reader = self._reader
        return self._connected and (
            (reader is not None and reader.done())
            or self._native.agent_exit_status() is not None
        )

    async def _revive(self) -> None:
        """With ``auto_restart``: restarts the agent when it has died."""
        if not self._auto_restart:
            return
        pending = self._restart_done
        if pending is not None:
            if asyncio.current_task() is not self._restarter:
                await asyncio.shield(pending)
            return
        if self._agent_gone():
            _client_log.warning("the agent has ended; restarting it")
            await self.restart()

    @property
    def connected(self) -> bool:
        """Whether :meth:`connect` succeeded and :meth:`disconnect` has not run since."""
        return self._connected

    @property
    def config(self) -> ClientConfig:
        """The configuration this client was built from."""
        return self._config

    @property
    def native(self) -> RustClient:
        """The underlying native client, for what this class does not wrap."""
        return self._native

    @property
    def capabilities(self) -> Capabilities | None:
        """The agent's capabilities from the handshake (None before connecting)."""
        return self._capabilities

    @property
    def agent(self) -> acp.InitializeResult | None:
        """The agent's whole ``initialize`` answer, typed (None before connecting):
        protocol version, agent info, capabilities (prompt, MCP, session) and
        authentication methods."""
        return self._agent

    @property
    def agent_info(self) -> dict[str, Any] | None:
        """The agent's name, title and version, when it stated them."""
        return self._agent_info

    @property
    def auth_methods(self) -> list[dict[str, Any]] | None:
        """The authentication methods the agent advertised, when it did."""
        return self._auth_methods

    @property
    def session_id(self) -> str | None:
        """The session prompts go to when no ``session_id`` is given."""
        return self._session_id

    async def authenticate(self, method_id: str) -> None:
        """Log in with one of the agent's :attr:`auth_methods` (by its ``id``)."""
        await self._native.authenticate(method_id)

    # ------------------------------------------------------------------ permissions

    def set_permission_callback(self, callback: PermissionCallback | None) -> None:
        """Decide the agent's permission requests with ``callback`` (None: the policy decides).

        The callback receives a :class:`PermissionRequest`: ``tool_name``,
        ``tool_input`` (JSON text), ``tool_use_id``, ``session_id``, and the
        agent's whole request decoded: ``options`` (dicts with ``option_id``,
        ``name``, ``kind``), ``tool_kind``, ``tool_status``, ``raw_input``,
        ``content`` and ``locations``. It returns, or resolves to, a
        :data:`PermissionVerdict`. It may be a plain function or a coroutine
        function; it runs on the event loop that connected the client. A
        callback that raises, times out or answers junk denies the request.
        """
        if callback is not None and not callable(callback):
            raise TypeError("the permission callback must be callable")
        self._permission.callback = callback
        if callback is None and self._permission.policy == "allow":
            self._native.set_permission_callback(None)  # allowed once, natively
        else:
            self._native.set_permission_callback(self._permission, with_request=True)

    def on_permission(self, callback: _F) -> _F:
        """Decorator form of :meth:`set_permission_callback`."""
        self.set_permission_callback(callback)
        return callback

    # ------------------------------------------------------------------ sessions

    async def new_session(
        self,
        cwd: str | None = None,
        *,
        mcp_servers: Sequence[acp.McpServer | Mapping[str, Any]] | None = None,
        meta: Mapping[str, Any] | None = None,
    ) -> acp.Session:
        """Create a session (in ``cwd``, default the client's ``cwd``, else the
        current directory) and make it current.

        ``mcp_servers`` are :class:`acp.McpServerStdio`, :class:`acp.McpServerHttp`
        or :class:`acp.McpServerSse` objects (or their wire form as dicts).
        Returns the session as the agent describes it: its id, modes and
        configuration options.
        """
        servers = [_wire_object(m, "mcp_servers") for m in mcp_servers or ()]
        for server in servers:
            kind = server.get("type") if isinstance(server, dict) else None
            if kind in ("http", "sse"):
                self._require(f"mcp.{kind}", f"{kind.upper()} MCP servers",
                              f"mcpCapabilities.{kind}")
        params: dict[str, Any] = {"cwd": self._cwd(cwd), "mcpServers": servers}
        if meta is not None:
            params["_meta"] = dict(meta)
        session = _decoded(acp.decode_session, None, await self._request("session/new", params))
        self._session_id = session.session_id
        self._session_cwds[session.session_id] = params["cwd"]
        return session

    async def load_session(self, session_id: str, cwd: str | None = None) -> LoadedSession:
        """Reopen an earlier session and make it current.

        Returns the session with the conversation the agent replays while
        loading it (``history``, the updates :meth:`stream` would yield); none
        of it reaches a later turn.
        """
        await self._revive()
        self._require("load_session", "session/load", "loadSession")
        params: dict[str, Any] = {
            "sessionId": session_id, "cwd": self._cwd(cwd), "mcpServers": [],
        }
        turn = await self._begin(session_id, "session/load", params, prompt=False)
        history: list[acp.Update] = []
        try:
            while True:
                while not turn.items:
                    await self._arrival(turn)
                for item in self._taken(turn):
                    if item.__class__ is tuple:
                        answer = await self._answer_of(turn, item)
                        if answer is None:
                            raise exceptions.SessionError(
                                f"session error: the agent did not finish loading {session_id}"
                            )
                        session = _decoded(acp.decode_session, session_id, json.loads(answer))
                        self._session_id = session_id
                        self._session_cwds[session_id] = params["cwd"]
                        return LoadedSession(session, tuple(history))
                    history.append(item)
        finally:
            self._leave(turn)

    async def resume_session(self, session_id: str, cwd: str | None = None) -> acp.Session:
        """Resume an agent-side session (without a replay) and make it current."""
        self._require("session.resume", "session/resume", "sessionCapabilities.resume")
        params = {"sessionId": session_id, "cwd": self._cwd(cwd)}
        answer = await self._request("session/resume", params)
        session = _decoded(acp.decode_session, session_id, answer)
        self._session_id = session_id
        self._session_cwds[session_id] = params["cwd"]
        return session

    async def fork_session(self, session_id: str | None = None, cwd: str | None = None) -> acp.Session:
        """Fork a session (default: the current one); returns the new session."""
        self._require("session.fork", "session/fork", "sessionCapabilities.fork")
        params = {"sessionId": self._session_or_raise(session_id), "cwd": self._cwd(cwd)}
        session = _decoded(acp.decode_session, None, await self._request("session/fork", params))
        self._session_cwds[session.session_id] = params["cwd"]
        return session

    async def close_session(self, session_id: str | None = None) -> None:
        """Close a session (default: the current one), where the agent supports it."""
        self._require("session.close", "session/close", "sessionCapabilities.close")
        sid = self._session_or_raise(session_id)
        await self._request("session/close", {"sessionId": sid})
        self._services.release_terminals(sid)
        if sid == self._session_id:
            self._session_id = None

    async def list_sessions(self, cwd: str | None = None) -> list[acp.SessionInfo]:
        """The agent's sessions (in ``cwd`` when given), every page of them."""
        self._require("session.list", "session/list", "sessionCapabilities.list")
        sessions: list[acp.SessionInfo] = []
        cursor: str | None = None
        seen: set[str] = set()
        while True:
            params: dict[str, Any] = {}
            if cwd is not None:
                params["cwd"] = cwd
            if cursor is not None:
                params["cursor"] = cursor
            page = _decoded(acp.decode_session_list, await self._request("session/list", params))
            sessions.extend(page.sessions)
            cursor = page.next_cursor
            # An agent that hands out the same cursor again would loop forever.
            if cursor is None or cursor in seen:
                return sessions
            seen.add(cursor)

    def _cwd(self, cwd: str | None) -> str:
        """A session's working directory: the one asked for, else the client's."""
        if cwd is not None:
            return cwd
        return self._config.cwd if self._config.cwd is not None else os.getcwd()

    def _require(self, field: str, what: str, capability: str) -> None:
        """Refuses, before anything is sent, what the agent did not advertise
        (``field``: where :class:`acp.AgentCapabilities` says it)."""
        agent = self._agent
        if agent is None:
            return  # not connected: the call itself says so
        offered: object = agent.agent_capabilities
        for name in field.split("."):
            offered = getattr(offered, name, False)
        if offered is not True:
            raise exceptions.ProtocolError(
                f"protocol error: the agent does not support {what} "
                f"(it did not advertise {capability} in initialize)"
            )

    async def set_mode(self, mode_id: str, session_id: str | None = None) -> None:
        """Switch a session (default: the current one) to another mode."""
        params = {"sessionId": self._session_or_raise(session_id), "modeId": mode_id}
        await self._request("session/set_mode", params)

    async def set_config_option(
        self, config_id: str, value: str | bool, session_id: str | None = None
    ) -> tuple[acp.ConfigOption, ...]:
        """Set a configuration option of a session: a select option by its value
        id (``str``), a boolean option by ``True``/``False``. Returns the
        session's configuration options as the agent now states them."""
        sid = self._session_or_raise(session_id)
        # The protocol's members, each with its snake_case twin: written as
        # RustClient.set_config_option writes them, for agents reading either.
        params: dict[str, Any] = {
            "configId": config_id, "config_id": config_id, "sessionId": sid, "session_id": sid,
        }
        if isinstance(value, bool):
            params.update(type="boolean", value=value)
        elif isinstance(value, str):
            params["value"] = value
        else:
            raise TypeError(f"a config option value is a str or a bool, not {type(value).__name__}")
        answer = await self._request("session/set_config_option", params)
        options = answer.get("configOptions") if isinstance(answer, dict) else None
        return acp.decode_config_options(options or [])

    async def cancel(self, session_id: str | None = None) -> None:
        """Interrupt the running turn of a session (default: the current one).

        The agent is told at once, and every permission request of the session
        still being decided is answered ``cancelled`` (its callback is
        cancelled). The turn ends when the agent says so, with stop reason
        ``cancelled``, or after ``cancel_grace`` seconds when it does not.
        """
        sid = self._session_or_raise(session_id)
        turn = self._turns.get(sid)
        if turn is not None and turn.prompt:
            self._cancel_turn(turn)
        else:
            self._send_cancel(sid)

    # ------------------------------------------------------------------ extensions

    async def ext_method(self, method: str, params: acp.Json = None) -> acp.Json:
        """Call an extension method of the agent (``method`` as it goes on the
        wire, e.g. ``"_acme/status"``); returns its decoded result."""
        return await self._request(method, {} if params is None else params)

    def ext_notification(self, method: str, params: acp.Json = None) -> None:
        """Send the agent an extension notification; never waits."""
        self._native.notify(method, _wire({} if params is None else params, "params"))

    def on_ext_method(self, method: str) -> Callable[[_H], _H]:
        """Decorator: answer the agent's extension request ``method`` with the
        decorated function (sync or async), called with the decoded params."""

        def register(handler: _H) -> _H:
            self._ext_methods[method] = handler
            return handler

        return register

    def on_ext_notification(self, method: str) -> Callable[[_H], _H]:
        """Decorator: call the decorated function (sync or async) with the
        params of each extension notification ``method`` the agent sends
        during a turn. It still appears in the turn's updates."""

        def register(handler: _H) -> _H:
            self._ext_notifications[method] = handler
            return handler

        return register

    def _client_capabilities(self) -> dict[str, Any]:
        """What this client offers agents, exactly what is enabled."""
        caps = self._services.capabilities()
        if self._elicitation is not None:
            caps["elicitation"] = {"form": {}, "url": {}}
        return caps

    async def _answer_request(self, method: str, params_json: str) -> str:
        # Held while at work, so that the client's stop can cancel it.
        task = asyncio.current_task()
        answering = self._answering
        if task is not None:
            answering.add(task)
        try:
            params = json.loads(params_json)
            if self._services.serves(method):
                return _wire(await self._services.serve(method, params), "result")
            if method == "elicitation/create":
                if self._elicitation is None:
                    return _wire({"action": "decline"}, "result")
                answer = self._elicitation(params)
                if inspect.isawaitable(answer):
                    answer = await answer
                return _wire(answer, f"the answer to {method}")
            handler = self._ext_methods.get(method)
            if handler is None:
                raise _MethodNotFound()
            result = handler(params)
            if inspect.isawaitable(result):
                result = await result
            return _wire(result, f"the answer to {method}")
        finally:
            if task is not None:
                answering.discard(task)

    async def _request(self, method: str, params: acp.Json) -> acp.Json:
        await self._revive()
        answer = asyncio.ensure_future(self._native.request(method, _wire(params, "params")))
        if not self._turns:
            watch = self._loop_watch
            if watch is not None and not answer.done() and watch.wait_awake(answer):
                # The loop has not run since the request was made: it runs
                # once, as it would have had the request slept.
                await asyncio.sleep(0)
            try:
                return json.loads(await answer)
            except exceptions.ConnectionError as error:
                raise await self._ended(error) from None
        # A turn runs: the reader keeps reading for it while this waits, so
        # that the answer never waits behind updates nobody reads; up to a
        # bound, past which this request fails instead.
        self._requests_waiting += 1
        self._wake_reader()
        overflow = self._overflow
        if overflow is None:
            overflow = self._overflow = asyncio.get_running_loop().create_future()
        waits: set[asyncio.Future[Any]] = {answer, overflow}
        try:
            done, _ = await asyncio.wait(waits, return_when=asyncio.FIRST_COMPLETED)
            if answer in done:
                result: acp.Json = json.loads(answer.result())
                return result
            answer.cancel()
            raise exceptions.SessionError(
                f"session error: {method} could not be answered: the running turn has "
                f"{self._buffered} updates nobody has read (the most the client holds is "
                f"max_buffered_updates={self._max_buffered}); read the turn's updates "
                "while awaiting requests"
            )
        except exceptions.ConnectionError as error:
            raise await self._ended(error) from None
        finally:
            self._requests_waiting -= 1
            if not answer.done():
                answer.cancel()

    def _session_or_raise(self, session_id: str | None) -> str:
        sid = session_id if session_id is not None else self._session_id
        if sid is None:
            raise exceptions.SessionError("session error: no session: create one first")
        return sid

    # ------------------------------------------------------------------ prompts

    async def prompt(
        self,
        prompt: str | Sequence[acp.ContentBlock | Mapping[str, Any]],
        *,
        session_id: str | None = None,
    ) -> TurnResult:
        """Run one prompt turn and return what it produced (see :class:`TurnResult`).

        ``prompt`` is a text, or a list of content blocks: :mod:`velnor_sdk.acp`
        objects (:class:`acp.TextContent`, :class:`acp.ImageContent`, ...) or
        their wire form as dicts. Without ``session_id`` the current session is
        used, created first if needed. Cancelling the call cancels the turn at
        the agent.

        The result's ``updates`` hold each run of consecutive text chunks as
        one chunk with the run's whole text, so that a long turn costs about
        its text; :meth:`stream` yields every chunk as it came.
        """
        summary = _TurnSummary()
        add = summary.add
        # The turn's items are taken here without a stream between: an
        # update costs no generator step.
        turn, session_id = await self._start_turn(prompt, session_id)
        try:
            while True:
                while not turn.items:
                    await self._arrival(turn)
                for item in self._taken(turn):
                    if item.__class__ is tuple:
                        add(await self._turn_end(turn, item, session_id))
                        return summary.result(acp.StopReason.END_TURN)
                    add(item)
        finally:
            self._leave(turn)

    def stream(
        self,
        prompt: str | Sequence[acp.ContentBlock | Mapping[str, Any]],
        *,
        session_id: str | None = None,
    ) -> AsyncIterator[acp.Update]:
        """Run one prompt turn, yielding the agent's updates as typed objects
        (:mod:`velnor_sdk.acp`) as they arrive.

        The last one is an :class:`acp.TurnEnd` carrying the agent's answer:
        the stop reason (an unknown one as text), its usage and ``_meta``. A
        turn the agent rejects raises its ``ProtocolError``; an agent that goes
        away mid-turn raises ``ConnectionError`` saying how it ended. However
        the loop is left early (``break``, an exception, a cancelled task,
        ``aclose()``, the iterator being collected), the agent is told to
        cancel the turn at once, its pending permission requests are answered
        ``cancelled``, and the rest of the turn is discarded: the next turn's
        output is only its own. Only the session's own updates are part of the
        turn; turns of other sessions may run at the same time.
        """
        return _TurnStream(self, prompt, session_id)

    async def _start_turn(
        self,
        prompt: str | Sequence[acp.ContentBlock | Mapping[str, Any]],
        session_id: str | None,
    ) -> tuple[_Turn, str]:
        """Sends a prompt (to the current session without ``session_id``);
        its turn and session."""
        await self._revive()
        blocks = self._prompt_blocks(prompt)
        if session_id is None:
            session_id = await self._current_session()
        turn = await self._begin(
            session_id, "session/prompt", {"sessionId": session_id, "prompt": blocks}, prompt=True
        )
        return turn, session_id

    async def _turn_end(self, turn: _Turn, item: tuple[int, Any], session_id: str) -> acp.TurnEnd:
        """The end of a prompt turn from the agent's answer ``item``."""
        answer = await self._answer_of(turn, item)
        if answer is None:
            return acp.TurnEnd(acp.StopReason.CANCELLED, session_id=session_id)
        try:
            return acp.decode_prompt_response(json.loads(answer), session_id)
        except (ValueError, acp.AcpDecodeError) as error:
            raise exceptions.ProtocolError(
                f"protocol error: unreadable answer to session/prompt: {error}"
            ) from None

    async def _current_session(self) -> str:
        """The current session, created first when there is none; prompts
        that ask at the same time share the one created."""
        while self._session_id is None:
            creating = self._creating
            if creating is not None:
                await asyncio.shield(creating)
                continue
            creating = self._creating = asyncio.get_running_loop().create_future()
            try:
                await self.new_session()
            finally:
                self._creating = None
                creating.set_result(None)
        return self._session_id

    # ------------------------------------------------------------------ turns

    async def _begin(
        self, session_id: str, method: str, params: dict[str, Any], *, prompt: bool
    ) -> _Turn:
        """Starts a turn (or a load) of a session once the session has none
        running; from then on the reader hands the session's updates to it."""
        while (running := self._turns.get(session_id)) is not None:
            await asyncio.shield(running.over)
        params_json = _wire(params, "prompt" if prompt else "params")
        turn = _Turn(session_id, prompt)
        self._turns[session_id] = turn
        try:
            turn.number = self._native.start_in_order(method, params_json)
        except BaseException:
            self._release(turn)
            raise
        self._answers[turn.number] = turn
        return turn

    def _arrival(self, turn: _Turn) -> asyncio.Future[None]:
        """What the turn's reader awaits until the reader routes something to
        it (a future rather than a coroutine: this runs each time the agent's
        output wakes the turn's reader)."""
        waiter: asyncio.Future[None] = asyncio.Future()
        turn.waiter = waiter
        return waiter

    def _taken(self, turn: _Turn) -> collections.deque[Any]:
        """What the reader routed to ``turn`` since last asked."""
        items = turn.items
        turn.items = collections.deque()
        self._buffered -= len(items)
        if self._room is not None and self._buffered < _READ_AHEAD // 2:
            self._wake_reader()
        return items

    async def _answer_of(self, turn: _Turn, item: tuple[int, Any]) -> str | None:
        """The agent's answer that ended ``turn`` (None: the client gave up
        waiting for a cancelled turn); raises its error."""
        turn.finished = True
        value = item[1]
        if value is _GAVE_UP:
            return None
        if isinstance(value, exceptions.ConnectionError):
            raise await self._ended(value) from None
        if isinstance(value, BaseException):
            raise value
        assert isinstance(value, str)
        return value

    def _leave(self, turn: _Turn) -> None:
        """Ends a turn however its reader left it. One left before the agent
        answered is cancelled (a prompt) and given up: the reader discards the
        rest of it. Never waits, so that it can run wherever a stream is left,
        garbage collection included."""
        if turn.finished:
            self._release(turn)
            return
        turn.finished = turn.abandoned = True
        self._buffered -= len(turn.items)
        turn.items.clear()
        if self._room is not None:
            self._wake_reader()
        if turn.prompt:
            self._cancel_turn(turn)
        else:
            self._give_up_later(turn)

    def _cancel_turn(self, turn: _Turn) -> None:
        self._send_cancel(turn.session_id)
        self._give_up_later(turn)

    def _send_cancel(self, session_id: str) -> None:
        self._permission.cancel(session_id)
        try:
            self._native.notify("session/cancel", _wire({"sessionId": session_id}, "params"))
        except Exception:  # noqa: BLE001 - a connection already gone has nothing to cancel
            pass

    def _give_up_later(self, turn: _Turn) -> None:
        if turn.grace is None and not turn.over.done():
            try:
                loop = asyncio.get_running_loop()
            except RuntimeError:
                loop = turn.over.get_loop()
            turn.grace = loop.call_later(self._cancel_grace, self._give_up, turn)

    def _give_up(self, turn: _Turn) -> None:
        """The agent did not end a cancelled turn in time: the client stops
        waiting for it, and drops whatever of it still comes."""
        turn.grace = None
        if turn.over.done():
            return
        _client_log.warning(
            "the agent did not end the cancelled turn of session %s within %s s; "
            "the client ended it, and drops what still comes of it",
            turn.session_id, self._cancel_grace,
        )
        if not turn.abandoned:
            self._deliver(turn, (turn.number, _GAVE_UP))
        self._release(turn)

    def _release(self, turn: _Turn) -> None:
        """The session is free for its next turn."""
        if self._turns.get(turn.session_id) is turn:
            del self._turns[turn.session_id]
        if self._answers.get(turn.number) is turn:
            del self._answers[turn.number]
        if turn.grace is not None:
            turn.grace.cancel()
            turn.grace = None
        if not turn.over.done():
            turn.over.set_result(None)

    def _deliver(self, turn: _Turn, item: object) -> None:
        turn.items.append(item)
        self._buffered += 1
        waiter = turn.waiter
        if waiter is not None:
            turn.waiter = None
            if not waiter.done():
                waiter.set_result(None)

    def _wake_reader(self) -> None:
        room = self._room
        if room is not None:
            self._room = None
            if not room.done():
                room.set_result(None)

    def _room_left(self) -> bool:
        """Whether the reader may take more of what the agent streams: the
        turns hold fewer than ``_READ_AHEAD`` unread updates, or up to
        ``max_buffered_updates`` while a request awaits its answer (past
        which that request fails)."""
        if self._buffered < _READ_AHEAD:
            return True
        if self._requests_waiting:
            if self._buffered < self._max_buffered:
                return True
            overflow, self._overflow = self._overflow, None
            if overflow is not None and not overflow.done():
                overflow.set_result(None)
        return False

    async def _read_all(self) -> None:
        """The connection's one reader: takes everything the agent streams and
        hands each update to the running turn of its session (others are
        logged and dropped), and each answer to the turn it ends."""
        native = self._native
        fd = native.take_over_reading() if self._loop_reading else -1
        try:
            if fd >= 0:
                await self._read_on_loop(fd)
                return
            while True:
                while not self._room_left():
                    room = self._room = asyncio.get_running_loop().create_future()
                    await room
                batch = await native.recv_routed(256)
                if batch is None:
                    return
                self._route(batch)
        except exceptions.VelnorError as error:
            _client_log.debug("the reader stopped: %s", error)
        finally:
            gone = exceptions.ConnectionError(
                "connection error: the agent connection ended before the turn finished"
            )
            for turn in list(self._answers.values()):
                if not turn.finished:
                    self._deliver(turn, (turn.number, gone))
                self._release(turn)
            if self._connected:
                # The agent is gone without a stop: what its requests wait
                # for can reach nobody. (A stop does this as it ends.)
                self._stop_answering()

    async def _read_on_loop(self, fd: int) -> None:
        """The reader when the loop's thread reads the agent's output: a reader
        callback on the descriptor routes what each arrival holds; this task
        waits for what the connection produces itself (answers read while it
        had other lines in hand, agent requests' effects, the end)."""
        native = self._native
        watch = self._loop_watch = _LoopWatch(self, fd)
        try:
            watch.watch()
            while True:
                while not self._room_left():
                    watch.unwatch()
                    room = self._room
                    if room is None:
                        room = self._room = asyncio.get_running_loop().create_future()
                    await room
                watch.watch()
                if not await native.wait_routed():
                    return
                if not self._room_left():
                    continue
                items = native.read_available()
                if items is None:
                    watch.over = True
                    watch.unwatch()
                elif items:
                    self._route(items)
        finally:
            watch.close()

    def _route(self, batch: list[Any]) -> None:
        turns = self._turns
        # A run of chunks carrying the same session id object (the native
        # reader hands out one per session) goes to the turn found for the
        # run's first: nothing but chunks was routed in between, so the turn
        # cannot have changed. Its reader is woken once, and the count of
        # buffered updates is brought up to date before anything else runs.
        run_sid: Any = _NO_RUN
        run_turn: _Turn | None = None
        routed = 0
        woke = False  # a turn's reader was woken by this batch
        try:
            for item in batch:
                cls = item.__class__
                if cls in _CHUNK_TYPES:
                    sid = item.session_id
                    if sid is run_sid:
                        if run_turn is not None:
                            run_turn.items.append(item)
                            routed += 1
                        else:
                            _client_log.debug(
                                "an update of session %s outside any turn; dropped", sid
                            )
                        continue
                else:
                    run_sid = _NO_RUN
                    if routed:
                        self._buffered += routed
                        routed = 0
                    if cls is int:
                        # The request went out here: the session's updates
                        # from now on are its turn's.
                        turn = self._answers.get(item)
                        if turn is not None:
                            turn.begun = True
                        continue
                    elif cls is tuple:
                        turn = self._answers.pop(item[0], None)
                        if turn is None:
                            _client_log.debug("the answer to a turn nobody waits for; dropped")
                        elif turn.abandoned:
                            self._release(turn)
                        else:
                            self._deliver(turn, item)
                            woke = True
                        continue
                    elif cls is _SERVED_REQUEST:
                        # After what this batch woke: the updates before the
                        # request reach their turns first. Else at once,
                        # without another turn of the loop.
                        if woke:
                            asyncio.get_running_loop().call_soon(item)
                        else:
                            item()
                        continue
                    elif cls is str:
                        try:
                            item = acp.decode_notification(json.loads(item))
                        except (ValueError, acp.AcpDecodeError) as error:
                            _client_log.warning("dropped an update that cannot be read: %s", error)
                            continue
                        if isinstance(item, acp.ExtNotification):
                            self._dispatch_ext_notification(item)
                            sid = self._session_of_notification(item)
                        else:
                            sid = item.session_id
                    else:
                        continue
                turn = turns.get(sid) if sid is not None else None
                if turn is None or turn.finished or not turn.begun:
                    turn = None
                    _client_log.debug("an update of session %s outside any turn; dropped", sid)
                else:
                    turn.items.append(item)
                    routed += 1
                    waiter = turn.waiter
                    if waiter is not None:
                        turn.waiter = None
                        if not waiter.done():
                            waiter.set_result(None)
                            woke = True
                if cls is not str:
                    run_sid, run_turn = sid, turn
        finally:
            self._buffered += routed

    def _session_of_notification(self, note: acp.ExtNotification) -> str | None:
        """The turn an extension notification belongs to: the session its
        params name, else the one turn running."""
        params = note.params
        if isinstance(params, dict):
            named = params.get("sessionId")
            if isinstance(named, str):
                return named
        if len(self._turns) == 1:
            return next(iter(self._turns))
        return None

    def _dispatch_ext_notification(self, note: acp.ExtNotification) -> None:
        handler = self._ext_notifications.get(note.method)
        if handler is None:
            return
        try:
            result = handler(note.params)
            if inspect.isawaitable(result):
                task = asyncio.ensure_future(result)
                task.add_done_callback(_log_handler_failure)
        except Exception:
            _client_log.exception("the handler of %s raised", note.method)

    async def _ended(self, error: exceptions.ConnectionError) -> exceptions.ConnectionError:
        """A connection error with what a user needs to understand it: why the
        connection ended, how the agent exited and the last lines it wrote on
        stderr (when the client captures it). The exception also carries them
        as ``exit_status``, ``signal`` and ``stderr_tail``."""
        status = self._native.agent_exit_status()
        # The exit is seen shortly after the connection's end.
        for _ in range(50):
            if status is not None:
                break
            await asyncio.sleep(0.01)
            status = self._native.agent_exit_status()
        if self._stderr_task is not None:
            await asyncio.wait({self._stderr_task}, timeout=0.5)
        text = str(error)
        reason = self._native.connection_error()
        if reason is not None and reason not in text:
            text += f" (the agent connection ended: {reason})"
        code: int | None = None
        signal: int | None = None
        if status is not None:
            if os.WIFSIGNALED(status):
                signal = os.WTERMSIG(status)
                text += f"; the agent was killed by signal {signal}"
            elif os.WIFEXITED(status):
                code = os.WEXITSTATUS(status)
                text += f"; the agent exited with status {code}"
        tail = tuple(self._stderr_tail)
        if tail:
            text += "; its last lines on stderr:\n" + "\n".join(tail)
        explained = exceptions.ConnectionError(text)
        explained.exit_status = code  # type: ignore[attr-defined]
        explained.signal = signal  # type: ignore[attr-defined]
        explained.stderr_tail = tail  # type: ignore[attr-defined]
        return explained

    def _prompt_blocks(
        self, prompt: str | Sequence[acp.ContentBlock | Mapping[str, Any]]
    ) -> list[Any]:
        """The prompt's content blocks in wire form, refusing content the agent
        did not say it accepts."""
        if isinstance(prompt, str):
            return [{"type": "text", "text": prompt}]
        blocks = [_wire_object(block, "prompt") for block in prompt]
        needs = {"image": "image", "audio": "audio", "resource": "embeddedContext"}
        for block in blocks:
            kind = block.get("type") if isinstance(block, dict) else None
            if kind in needs:
                name = needs[kind]
                attr = "embedded_context" if kind == "resource" else kind
                self._require(f"prompt.{attr}", f"{kind} content in prompts",
                              f"promptCapabilities.{name}")
        return blocks

    def __repr__(self) -> str:
        state = "connected" if self._connected else "not connected"
        return f"<Client {self._config.command!r} {state}>"


def _native_log_level() -> int:
    """The lowest level the ``velnor_sdk`` logger passes on (0: none), so that
    the native side builds no event nobody will see."""
    logger = logging.getLogger("velnor_sdk")
    for level in (5, logging.DEBUG, logging.INFO, logging.WARNING, logging.ERROR):
        if logger.isEnabledFor(level):
            return level
    return 0


def _log_handler_failure(task: asyncio.Future[Any]) -> None:
    if not task.cancelled() and task.exception() is not None:
        _client_log.error("an extension notification handler failed", exc_info=task.exception())


def _decoded(decode: Callable[..., _T], *args: Any) -> _T:
    """Decodes an agent's answer; one the client cannot read is a ProtocolError."""
    try:
        return decode(*args)
    except acp.AcpDecodeError as error:
        raise exceptions.ProtocolError(f"protocol error: unreadable answer: {error}") from None


def turn_result(
    updates: Sequence[acp.Update],
    stop: acp.StopReason | str = acp.StopReason.END_TURN,
    session_id: str | None = None,
) -> TurnResult:
    """What a turn's ``updates`` add up to, as :meth:`Client.prompt` returns
    it (each run of consecutive plain text chunks is one chunk in its
    ``updates``); ``stop`` and ``session_id`` stand where no
    :class:`acp.TurnEnd` says."""
    summary = _TurnSummary()
    for update in updates:
        summary.add(update)
    return summary.result(stop, session_id)


# Text parts a run holds before they are joined into its text.
_RUN_BLOCK = 1024
_MESSAGE = acp.AgentMessageChunk
_THOUGHT = acp.AgentThoughtChunk
_TEXT = acp.TextContent


class _TurnSummary:
    """A turn's result, built one update at a time.

    A run of consecutive text chunks of one kind (message or thought) of
    the same session and message, with plain text content (no annotations,
    no ``_meta``), is kept as one chunk carrying the run's whole text: a
    long turn then costs about its text, not an object per chunk. Anything
    else ends the run and is kept as it came.
    """

    __slots__ = (
        "updates", "text", "thoughts", "calls", "usage", "stop", "sid",
        "first", "parts", "joined", "more",
    )

    def __init__(self) -> None:
        self.updates: list[acp.Update] = []
        self.text: list[str] = []
        self.thoughts: list[str] = []
        self.calls: dict[str, acp.ToolCall] = {}
        self.usage: acp.UsageUpdate | None = None
        self.stop: acp.StopReason | str | None = None
        self.sid: str | None = None
        # The current run: its first chunk, whether more followed, its text
        # joined so far and the parts after that not yet joined.
        self.first: Any = None  # an AgentMessageChunk or AgentThoughtChunk
        self.more = False
        self.parts: list[str] = []
        self.joined = ""

    def add(self, update: acp.Update) -> None:
        u: Any = update  # tested by class below: the checker cannot follow
        cls = u.__class__
        if cls is _MESSAGE or cls is _THOUGHT:
            content = u.content
            if (content.__class__ is _TEXT and u.meta is None
                    and content.annotations is None and content.meta is None):
                first = self.first
                if (first is not None and first.__class__ is cls
                        and first.session_id == u.session_id
                        and first.message_id == u.message_id):
                    parts = self.parts
                    if not self.more:
                        self.more = True
                        parts.append(cast(acp.TextContent, first.content).text)
                    parts.append(content.text)
                    if len(parts) >= _RUN_BLOCK:
                        self._join_parts()
                    return
                self._end_run()
                self.first = u
                return
            self._end_run()
            self.updates.append(u)
            if isinstance(content, acp.TextContent):
                (self.text if cls is _MESSAGE else self.thoughts).append(content.text)
            return
        self._end_run()
        self.updates.append(u)
        if isinstance(u, acp.ToolCall):
            self.calls[u.tool_call_id] = u
        elif isinstance(u, acp.ToolCallUpdate):
            self.calls[u.tool_call_id] = _apply(self.calls.get(u.tool_call_id), u)
        elif isinstance(u, acp.UsageUpdate):
            self.usage = u
        elif isinstance(u, acp.TurnEnd):
            self.stop = u.stop_reason
            self.sid = u.session_id or ""

    def _join_parts(self) -> None:
        block = "".join(self.parts)
        self.parts.clear()
        # Only this frame holds the text while it grows, so that the
        # interpreter can extend it in place instead of copying it.
        joined = self.joined
        self.joined = ""
        joined += block
        del block
        self.joined = joined

    def _end_run(self) -> None:
        first = self.first
        if first is None:
            return
        self.first = None
        chunk = first
        if self.more:
            self.more = False
            self._join_parts()
            text, self.joined = self.joined, ""
            chunk = first.__class__(acp.TextContent(text), first.message_id, None, first.session_id)
        self.updates.append(chunk)
        (self.text if chunk.__class__ is _MESSAGE else self.thoughts).append(chunk.content.text)

    def result(
        self, stop: acp.StopReason | str = acp.StopReason.END_TURN, session_id: str | None = None
    ) -> TurnResult:
        self._end_run()
        updates = tuple(self.updates)
        self.updates.clear()
        text, self.text = self.text, []
        thoughts, self.thoughts = self.thoughts, []
        return TurnResult(
            self.sid if self.sid is not None else session_id or "",
            "".join(text), "".join(thoughts), tuple(self.calls.values()),
            self.stop if self.stop is not None else stop, self.usage, updates,
        )


def _apply(call: acp.ToolCall | None, update: acp.ToolCallUpdate) -> acp.ToolCall:
    """A tool call's state after an update (what the update leaves out stays)."""
    if call is None:
        call = acp.ToolCall(update.tool_call_id, update.title or "", session_id=update.session_id)
    return acp.ToolCall(
        call.tool_call_id,
        update.title if update.title is not None else call.title,
        update.kind if update.kind is not None else call.kind,
        update.status if update.status is not None else call.status,
        update.content if update.content is not None else call.content,
        update.locations if update.locations is not None else call.locations,
        update.raw_input if update.raw_input is not None else call.raw_input,
        update.raw_output if update.raw_output is not None else call.raw_output,
        update.name if update.name is not None else call.name,
        update.meta if update.meta is not None else call.meta,
        call.session_id,
    )


class _LoopWatch:
    """The reader callback on one connection's output descriptor, while the
    event loop's thread reads it."""

    __slots__ = ("client", "fd", "loop", "watching", "over", "closed", "misses", "skip")

    # How many connections each loop reads (a loop left without closing
    # its clients is not kept alive for it).
    on_loop: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, int] = (
        weakref.WeakKeyDictionary()
    )

    def __init__(self, client: Client, fd: int) -> None:
        self.client = client
        self.fd = fd
        self.loop = loop = asyncio.get_running_loop()
        on_loop = _LoopWatch.on_loop
        on_loop[loop] = on_loop.get(loop, 0) + 1
        self.watching = False
        self.over = False  # the output has ended: nothing more to watch
        self.closed = False
        self.misses = 0  # answers in a row that the last wait awake missed
        self.skip = 0  # requests left that wait asleep after such a miss

    def watch(self) -> None:
        if not (self.watching or self.over or self.closed):
            self.loop.add_reader(self.fd, self.readable)
            self.watching = True

    def unwatch(self) -> None:
        if self.watching:
            self.watching = False
            self.loop.remove_reader(self.fd)

    def wait_awake(self, answer: asyncio.Future[Any]) -> bool:
        """For a request just sent, with no turn running: reads on awake for
        its answer a short while, rather than let the loop's thread sleep, on
        a virtual machine an idle CPU's wake-up costs about as much as the
        rest of a round trip. True when the answer came.

        Only where the loop has nothing else to do: it reads no other
        connection and no callback is ready. The native side bounds the wait
        and skips it when waiting awake is off or the CPUs are busy. After an
        answer that took longer, the next requests sleep at once, twice as
        many each time in a row, so that a slow agent costs little time awake."""
        if self.skip:
            self.skip -= 1
            return False
        loop = self.loop
        # `_ready` is the queue of callbacks asyncio's own loops run next; a
        # loop without one is taken to have none ready.
        if not self.watching or _LoopWatch.on_loop.get(loop, 0) > 1 or getattr(loop, "_ready", None):
            return False
        items = self.client._native.read_awake()
        came = answer.done()
        if came:
            self.misses = 0
        elif not items:
            self.misses = min(self.misses + 1, 6)
            self.skip = (1 << self.misses) - 1
        self.took(items)
        return came

    def readable(self) -> None:
        self.took(self.client._native.read_available())

    def took(self, items: list[Any] | None) -> None:
        client = self.client
        if items is None:
            self.over = True
            self.unwatch()
            return
        if items:
            client._route(items)
        if not client._room_left():
            # The pipe fills and the agent waits until the turns' readers
            # have taken enough.
            self.unwatch()
            room = client._room
            if room is None:
                room = client._room = self.loop.create_future()
            room.add_done_callback(self._room_made)

    def _room_made(self, _: object) -> None:
        if self.watching or self.over or self.closed:
            return
        client = self.client
        if client._room_left():
            self.watch()
            return
        room = client._room
        if room is None:
            room = client._room = self.loop.create_future()
        room.add_done_callback(self._room_made)

    def close(self) -> None:
        """Stops watching before the descriptor may close; only the watch of
        the client's current connection lets the native side close it."""
        if self.closed:
            return
        self.unwatch()
        self.closed = True
        on_loop = _LoopWatch.on_loop
        left = on_loop.pop(self.loop, 1) - 1
        if left:
            on_loop[self.loop] = left
        client = self.client
        if client._loop_watch is self:
            client._loop_watch = None
            client._native.end_loop_reading()


class _Turn:
    """A prompt turn or a session load in flight: what the reader routed to
    it and not yet taken, its end, and whether it was given up."""

    __slots__ = (
        "session_id", "prompt", "number", "items", "waiter", "finished", "abandoned", "over",
        "grace", "begun",
    )

    def __init__(self, session_id: str, prompt: bool) -> None:
        self.session_id = session_id
        self.prompt = prompt
        self.number = 0
        self.items: collections.deque[Any] = collections.deque()
        # Awaited by the turn's reader until items come; taken by what wakes it.
        self.waiter: asyncio.Future[None] | None = None
        self.finished = False  # its answer was taken, or it was given up
        self.abandoned = False  # left before its answer: the rest is discarded
        # Done once the session is free for its next turn.
        self.over: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self.grace: asyncio.TimerHandle | None = None
        self.begun = False  # its request went out: the session's updates are its own


# The end of a cancelled turn the client stopped waiting for.
_GAVE_UP = object()


class _TurnStream(_ItemStream):
    """The updates of one prompt turn, as :meth:`Client.stream` hands them
    out. Those the reader has already routed to the turn are handed out by
    the native base at once; ``_next`` runs only to start the turn, to wait
    for more and to end it."""

    __slots__ = ("_client", "_prompt", "_session_id", "_turn", "_end", "_reading", "_over")

    def __init__(
        self,
        client: Client,
        prompt: str | Sequence[acp.ContentBlock | Mapping[str, Any]],
        session_id: str | None,
    ) -> None:
        self._client = client
        self._prompt = prompt
        self._session_id = session_id
        self._turn: _Turn | None = None
        self._end: tuple[int, Any] | None = None  # the agent's answer, once routed
        self._reading = False  # a _next is running
        self._over = False

    async def _next(self) -> acp.Update:
        if self._over:
            raise StopAsyncIteration
        item = self._pop()
        if item is not None:
            return cast(acp.Update, item)
        if self._reading:
            raise RuntimeError("the turn's updates are already being awaited")
        self._reading = True
        client = self._client
        try:
            turn = self._turn
            if turn is None:
                turn, self._session_id = await client._start_turn(self._prompt, self._session_id)
                self._turn = turn
            while (end := self._end) is None:
                while not turn.items:
                    await client._arrival(turn)
                self._end = self._feed(client._taken(turn))
                item = self._pop()
                if item is not None:
                    return cast(acp.Update, item)
            self._end = None
            assert self._session_id is not None
            update = await client._turn_end(turn, end, self._session_id)
            self._close()
            return update
        except BaseException:
            self._close()
            raise
        finally:
            self._reading = False

    async def aclose(self) -> None:
        """Leaves the turn (see :meth:`Client.stream`)."""
        self._close()

    def _close(self) -> None:
        if self._over:
            return
        self._over = True
        self._discard()
        if self._turn is not None:
            self._client._leave(self._turn)

    def __del__(self) -> None:
        turn = self._turn
        if self._over or turn is None:
            return
        # Left on the loop the turn runs on; once that is closed, nothing of
        # the client runs any more.
        loop = turn.over.get_loop()
        if asyncio._get_running_loop() is loop:
            self._close()
            return
        try:
            loop.call_soon_threadsafe(self._close)
        except RuntimeError:  # the loop is closed
            self._over = True


class _PermissionAdapter:
    """The native permission callback of a :class:`Client`: applies the
    client's policy and timeout around the user's callback, and answers
    ``cancelled`` for a session whose turn is cancelled while it decides. The
    native side turns what it returns into the answer, and denies on anything
    that is not a verdict."""

    __slots__ = ("callback", "policy", "timeout", "deciding")

    def __init__(self, policy: PermissionPolicy, timeout: float | None) -> None:
        self.callback: PermissionCallback | None = None
        self.policy = policy
        self.timeout = timeout
        # The requests being decided, by session: set when its turn is
        # cancelled (to False) or the client stops (to True).
        self.deciding: dict[str, set[asyncio.Future[bool]]] = {}

    def cancel(self, session_id: str) -> None:
        """Every request of the session still being decided is answered
        ``cancelled``, and its callback cancelled."""
        for cancelled in self.deciding.pop(session_id, ()):
            if not cancelled.done():
                cancelled.set_result(False)

    def stop(self) -> None:
        """The same for every session: the client stops."""
        deciding, self.deciding = self.deciding, {}
        for waits in deciding.values():
            for cancelled in waits:
                if not cancelled.done():
                    cancelled.set_result(True)

    def __call__(self, request: PermissionRequest) -> object:
        """The verdict, or an awaitable of it. Called on the loop's thread, a
        callback that decides at once is answered at once, with no task;
        called from a runtime thread, the callback is left to the awaitable,
        which runs on the loop."""
        if self.policy == "deny":
            return False
        callback = self.callback
        if callback is None:
            if self.policy == "ask":
                _log.warning(
                    "no permission callback is set to decide %r; the request is denied",
                    request.tool_name,
                )
                return False
            return True
        if asyncio._get_running_loop() is None:
            return self._on_loop(request)
        verdict: object = callback(request)
        if verdict.__class__ is str or not inspect.isawaitable(verdict):
            return verdict
        return self._decide(request, verdict)

    async def _on_loop(self, request: PermissionRequest) -> object:
        """The verdict, decided on the loop's thread."""
        verdict = self(request)
        if inspect.isawaitable(verdict):
            verdict = await verdict
        return verdict

    async def _decide(self, request: PermissionRequest, verdict: Awaitable[Any]) -> object:
        deciding = asyncio.ensure_future(verdict)
        cancelled: asyncio.Future[bool] = asyncio.get_running_loop().create_future()
        session_id = request.session_id or ""
        waits = self.deciding.setdefault(session_id, set())
        waits.add(cancelled)
        try:
            done, _ = await asyncio.wait(
                {deciding, cancelled}, timeout=self.timeout, return_when=asyncio.FIRST_COMPLETED
            )
        finally:
            waits.discard(cancelled)
            if not waits and self.deciding.get(session_id) is waits:
                del self.deciding[session_id]
            if not deciding.done():
                deciding.cancel()
        if deciding in done:
            return deciding.result()
        if cancelled in done:
            if cancelled.result():
                _log.info("the client stopped while the permission callback decided %r; "
                          "the request is answered cancelled", request.tool_name)
            else:
                _log.info("the turn of session %s was cancelled while the permission callback "
                          "decided %r; the request is answered cancelled",
                          request.session_id, request.tool_name)
            return "cancelled"
        _log.error(
            "the permission callback did not decide %r within %s s; the request is denied",
            request.tool_name,
            self.timeout,
        )
        return False
