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
import inspect
import json
import logging
import math
import os
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeVar, Union

from . import acp, exceptions, services
from ._velnor_sdk import _set_log_level
from ._velnor_sdk import (
    Capabilities,
    ClientConfig,
    PermissionRequest,
    PermissionResponse,
    RustClient,
    SessionUpdate,
    UpdateKind,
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
#: - a :class:`PermissionResponse`: ``"deny"`` (its reason is passed on to the
#:   agent) or ``"allow"``.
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


def _slot_setter(cls: type, name: str) -> Callable[[Any, Any], None]:
    """The ``__set__`` of a slot of ``cls``, which writes even a frozen one."""
    setter: Callable[[Any, Any], None] = getattr(cls, name).__set__
    return setter


def _chunk_maker(
    chunk: type[acp.AgentMessageChunk] | type[acp.AgentThoughtChunk],
) -> tuple[Callable[[str, str | None], acp.Update], bool]:
    """``lambda text, sid: chunk(acp.TextContent(text), session_id=sid)``, made
    without the dataclasses' generated ``__init__``: a streamed turn builds
    one per text chunk, and setting the frozen classes' slots directly costs a
    fraction of it. The result is the same object; should the classes ever
    stop being plain frozen slot classes, the constructors are used."""

    def plain(text: str, session_id: str | None) -> acp.Update:
        return chunk(acp.TextContent(text), session_id=session_id)

    try:
        new = object.__new__
        content_type = acp.TextContent
        set_text = _slot_setter(content_type, "text")
        set_annotations = _slot_setter(content_type, "annotations")
        set_content_meta = _slot_setter(content_type, "meta")
        set_content = _slot_setter(chunk, "content")
        set_message_id = _slot_setter(chunk, "message_id")
        set_meta = _slot_setter(chunk, "meta")
        set_session = _slot_setter(chunk, "session_id")
    except AttributeError:
        return plain, False

    def fast(text: str, session_id: str | None) -> acp.Update:
        content: Any = new(content_type)
        set_text(content, text)
        set_annotations(content, None)
        set_content_meta(content, None)
        update: acp.Update = new(chunk)
        set_content(update, content)
        set_message_id(update, None)
        set_meta(update, None)
        set_session(update, session_id)
        return update

    try:
        sample = fast("x", "s")
        same = sample == plain("x", "s") and repr(sample) == repr(plain("x", "s"))
    except Exception:  # noqa: BLE001 - any surprise means the plain way
        same = False
    return (fast, True) if same else (plain, False)


_message_chunk, _message_slots = _chunk_maker(acp.AgentMessageChunk)
_thought_chunk, _thought_slots = _chunk_maker(acp.AgentThoughtChunk)
# Where writing the slots directly makes the same chunks, the native client
# builds them as it hands a batch over (RustClient.set_chunk_types).
_NATIVE_CHUNKS = _message_slots and _thought_slots
_CHUNK_TYPES = (acp.AgentMessageChunk, acp.AgentThoughtChunk)
_TEXT_DELTA = UpdateKind.TextDelta
_THOUGHT_DELTA = UpdateKind.ThoughtDelta


@dataclass(frozen=True, slots=True)
class TurnResult:
    """What one prompt turn produced.

    ``text`` is the agent's message (its message chunks only), ``thoughts`` its
    thought chunks, ``tool_calls`` every tool call of the turn in its final
    state, ``stop_reason`` why the turn ended (always set), ``usage`` the last
    usage the agent reported during the turn, and ``updates`` everything the
    agent sent, in order.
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


def _dumps(value: Any) -> str | None:
    return None if value is None else json.dumps(value, separators=(",", ":"))


class Client:
    """An ACP client driving one agent subprocess.

    ``command`` is the agent's command line (program first) or a complete
    :class:`ClientConfig`. ``cwd`` is the agent's working directory, ``env``
    extra environment variables for it, ``timeout_secs`` the time allowed for
    starting the agent and its ``initialize`` handshake. ``max_line_length``
    (bytes, 64 MiB by default) bounds one message from the agent: a longer
    line ends the connection with an error saying so.

    Permissions: the agent asks before it runs a tool. ``permission_callback``
    (or :meth:`on_permission`) decides; see :data:`PermissionVerdict` for what
    it may answer. **Without a callback every request is allowed** (once, never
    as a standing grant) unless ``permission`` says otherwise: ``"ask"`` denies
    every request no callback allows, ``"deny"`` denies everything without
    asking. A callback that raises, takes longer than ``permission_timeout``
    seconds, or answers something that is not a verdict denies the request, and
    the reason is logged on the ``velnor_sdk.permissions`` logger.

    Use it as an async context manager: the agent is started on entry and
    stopped on exit, also when the block raises.
    """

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
        if _NATIVE_CHUNKS:
            self._native.set_chunk_types(
                acp.AgentMessageChunk, acp.AgentThoughtChunk, acp.TextContent)
        self._fs = fs
        self._terminals = terminals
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
        self._ext_notifications: dict[str, ExtNotificationHandler] = {}
        self._agent: acp.InitializeResult | None = None
        self._capabilities: Capabilities | None = None
        self._agent_info: dict[str, Any] | None = None
        self._auth_methods: list[dict[str, Any]] | None = None
        self._session_id: str | None = None
        self._turn: _Turn | None = None
        self._connected = False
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
        return caps

    def _explained(self, error: exceptions.ConnectionError) -> exceptions.ConnectionError:
        """The native error with what a user needs to act on it: the program and
        directory that could not be started, or how the agent ended."""
        text = str(error)
        if "failed to spawn agent" in text:
            cwd = self._config.cwd or os.getcwd()
            return exceptions.ConnectionError(
                f"{text} (program {self._config.command[0]!r}, working directory {cwd!r})"
            )
        status = self._native.failed_agent_status()
        if status is not None:
            if os.WIFSIGNALED(status):
                how = f"was killed by signal {os.WTERMSIG(status)}"
            else:
                how = f"exited with status {os.WEXITSTATUS(status)}"
            return exceptions.ConnectionError(f"{text} (the agent {how} during the handshake)")
        return error

    def _with_end_reason(self, error: exceptions.ConnectionError) -> exceptions.ConnectionError:
        """The error with why the connection ended, when it ended with an error
        of its own (an unreadable stream, a line over ``max_line_length``)."""
        reason = self._native.connection_error()
        if reason is None or reason in str(error):
            return error
        return exceptions.ConnectionError(f"{error} (the agent connection ended: {reason})")

    async def _read_stderr(self) -> None:
        """Passes the agent's stderr on line by line, to the callback or the
        ``velnor_sdk.agent`` logger."""
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        pending = ""
        agent_log = logging.getLogger("velnor_sdk.agent")
        while True:
            chunk = await self._native.read_stderr()
            pending += decoder.decode(chunk or b"", final=chunk is None)
            *lines, pending = pending.split("\n")
            if chunk is None and pending:
                lines.append(pending)
            for line in lines:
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
        """Stop the agent (it is killed and reaped, as is every command it ran
        in a client terminal). Safe to call more than once."""
        self._connected = False
        self._services.release_terminals()
        await self._native.disconnect()
        if self._stderr_task is not None:
            # What the agent wrote before it stopped is still passed on.
            await asyncio.wait({self._stderr_task}, timeout=1.0)
            self._stderr_task = None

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
        mcp_servers: Sequence[Mapping[str, Any]] | None = None,
        meta: Mapping[str, Any] | None = None,
    ) -> acp.Session:
        """Create a session (in ``cwd``, default the current directory) and make it current.

        Returns the session as the agent describes it: its id, modes and
        configuration options.
        """
        params: dict[str, Any] = {
            "cwd": cwd if cwd is not None else os.getcwd(),
            "mcpServers": [dict(m) for m in mcp_servers or ()],
        }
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
        self._settle_previous_turn()
        answer, events = await self._native.load_session_history(session_id, cwd)
        session = _decoded(acp.decode_session, session_id, json.loads(answer))
        history = tuple(u for e in events if (u := self._typed(e, session_id)) is not None)
        self._session_id = session_id
        self._session_cwds[session_id] = cwd if cwd is not None else os.getcwd()
        return LoadedSession(session, history)

    async def resume_session(self, session_id: str, cwd: str | None = None) -> acp.Session:
        """Resume an agent-side session (without a replay) and make it current."""
        params = {"sessionId": session_id, "cwd": cwd if cwd is not None else os.getcwd()}
        answer = await self._request("session/resume", params)
        session = _decoded(acp.decode_session, session_id, answer)
        self._session_id = session_id
        self._session_cwds[session_id] = params["cwd"]
        return session

    async def fork_session(self, session_id: str | None = None, cwd: str | None = None) -> acp.Session:
        """Fork a session (default: the current one); returns the new session."""
        params = {
            "sessionId": self._session_or_raise(session_id),
            "cwd": cwd if cwd is not None else os.getcwd(),
        }
        session = _decoded(acp.decode_session, None, await self._request("session/fork", params))
        self._session_cwds[session.session_id] = params["cwd"]
        return session

    async def close_session(self, session_id: str | None = None) -> None:
        """Close a session (default: the current one), where the agent supports it."""
        sid = self._session_or_raise(session_id)
        await self._request("session/close", {"sessionId": sid})
        self._services.release_terminals(sid)
        if sid == self._session_id:
            self._session_id = None

    async def list_sessions(self, cwd: str | None = None) -> list[acp.SessionInfo]:
        """The agent's sessions (in ``cwd`` when given), every page of them."""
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
        params: dict[str, Any] = {
            "sessionId": self._session_or_raise(session_id),
            "configId": config_id,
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
        """Interrupt the running turn of a session (default: the current one)."""
        await self._native.cancel_session(self._session_or_raise(session_id))

    # ------------------------------------------------------------------ extensions

    async def ext_method(self, method: str, params: acp.Json = None) -> acp.Json:
        """Call an extension method of the agent (``method`` as it goes on the
        wire, e.g. ``"_acme/status"``); returns its decoded result."""
        return await self._request(method, {} if params is None else params)

    def ext_notification(self, method: str, params: acp.Json = None) -> None:
        """Send the agent an extension notification; never waits."""
        self._native.notify(method, json.dumps({} if params is None else params))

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
        fs = self._fs
        caps: dict[str, Any] = {
            "fs": {
                "readTextFile": fs is not None and bool(getattr(fs, "read", True)),
                "writeTextFile": fs is not None and bool(getattr(fs, "write", True)),
            },
            "terminal": self._terminals is not None,
        }
        if self._elicitation is not None:
            caps["elicitation"] = {"form": {}, "url": {}}
        return caps

    async def _answer_request(self, method: str, params_json: str) -> str:
        params = json.loads(params_json)
        if self._services.serves(method):
            return json.dumps(await self._services.serve(method, params))
        if method == "elicitation/create":
            if self._elicitation is None:
                return json.dumps({"action": "decline"})
            answer = self._elicitation(params)
            if inspect.isawaitable(answer):
                answer = await answer
            return json.dumps(answer)
        handler = self._ext_methods.get(method)
        if handler is None:
            raise _MethodNotFound()
        result = handler(params)
        if inspect.isawaitable(result):
            result = await result
        return json.dumps(result)

    async def _request(self, method: str, params: acp.Json) -> acp.Json:
        return json.loads(await self._native.request(method, json.dumps(params)))

    def _session_or_raise(self, session_id: str | None) -> str:
        sid = session_id if session_id is not None else self._session_id
        if sid is None:
            raise exceptions.SessionError("session error: no session: create one first")
        return sid

    # ------------------------------------------------------------------ prompts

    async def prompt(
        self,
        prompt: str | Sequence[Mapping[str, Any]],
        *,
        session_id: str | None = None,
    ) -> TurnResult:
        """Run one prompt turn and return what it produced (see :class:`TurnResult`).

        ``prompt`` is a text, or a list of ACP content blocks (dicts). Without
        ``session_id`` the current session is used, created first if needed.
        Cancelling the call cancels the turn at the agent.
        """
        text: list[str] = []
        thoughts: list[str] = []
        calls: dict[str, acp.ToolCall] = {}
        usage: acp.UsageUpdate | None = None
        updates: list[acp.Update] = []
        stop: acp.StopReason | str = acp.StopReason.END_TURN
        sid = ""
        async for update in self.stream(prompt, session_id=session_id):
            updates.append(update)
            if isinstance(update, acp.AgentMessageChunk):
                if isinstance(update.content, acp.TextContent):
                    text.append(update.content.text)
            elif isinstance(update, acp.AgentThoughtChunk):
                if isinstance(update.content, acp.TextContent):
                    thoughts.append(update.content.text)
            elif isinstance(update, acp.ToolCall):
                calls[update.tool_call_id] = update
            elif isinstance(update, acp.ToolCallUpdate):
                calls[update.tool_call_id] = _apply(calls.get(update.tool_call_id), update)
            elif isinstance(update, acp.UsageUpdate):
                usage = update
            elif isinstance(update, acp.TurnEnd):
                stop = update.stop_reason
                sid = update.session_id or ""
        return TurnResult(
            sid, "".join(text), "".join(thoughts), tuple(calls.values()), stop, usage,
            tuple(updates),
        )

    async def stream(
        self,
        prompt: str | Sequence[Mapping[str, Any]],
        *,
        session_id: str | None = None,
    ) -> AsyncIterator[acp.Update]:
        """Run one prompt turn, yielding the agent's updates as typed objects
        (:mod:`velnor_sdk.acp`) as they arrive.

        The last one is an :class:`acp.TurnEnd` carrying the stop reason. A
        turn the agent rejects raises its ``ProtocolError``; an agent that goes
        away mid-turn raises ``ConnectionError``. However the loop is left
        early (``break``, an exception, a cancelled task, ``aclose()``, the
        iterator being collected), the agent is told to cancel the turn at once
        and the rest of it is discarded: the next turn's output is only its own.
        Updates of other sessions are not part of the turn: they are logged on
        ``velnor_sdk.client`` and dropped.
        """
        text, content_json = self._prompt_args(prompt)
        self._settle_previous_turn()
        if session_id is None:
            if self._session_id is None:
                await self.new_session()
            session_id = self._session_id
        assert session_id is not None
        turn = _Turn()
        # Registered before the prompt goes out, so a cancellation while it
        # is being sent still abandons it.
        self._turn = turn
        try:
            await self._native.send_prompt(text, session_id, content_json)
            typed_session = session_id if _NATIVE_CHUNKS else None
            while True:
                events: list[Any] | None = await self._native.recv_events(
                    typed_session=typed_session)
                if events is None:
                    turn.finished = True
                    raise self._with_end_reason(exceptions.ConnectionError(
                        "connection error: the agent connection ended before the turn finished"
                    ))
                for event in events:
                    if event.__class__ in _CHUNK_TYPES:  # built natively
                        yield event
                        continue
                    update = self._typed(event, session_id)
                    if update is None:
                        continue
                    if isinstance(update, acp.TurnEnd):
                        turn.finished = True
                        yield update
                        return
                    yield update
        except exceptions.ConnectionError as error:
            turn.finished = True  # the turn ended with this error: nothing to cancel
            explained = self._with_end_reason(error)
            if explained is error:
                raise
            raise explained from error
        except exceptions.ProtocolError:
            turn.finished = True
            raise
        finally:
            self._abandon(turn)

    def _typed(self, event: SessionUpdate | str, session_id: str | None = None) -> acp.Update | None:
        """The typed form of what the native client hands out; None for what
        belongs to another session."""
        if not isinstance(event, str):
            kind = event.kind
            if kind == _TEXT_DELTA:
                return _message_chunk(event.text or "", session_id)
            if kind == _THOUGHT_DELTA:
                return _thought_chunk(event.text or "", session_id)
            if kind == UpdateKind.Done:
                return acp.TurnEnd(
                    acp.decode_stop_reason(event.stop_reason or "end_turn"), session_id=session_id
                )
            return None  # the native client hands out nothing else in full mode
        try:
            update = acp.decode_notification(json.loads(event))
        except (ValueError, acp.AcpDecodeError) as error:
            _client_log.warning("dropped an update that cannot be read: %s", error)
            return None
        if isinstance(update, acp.ExtNotification):
            self._dispatch_ext_notification(update)
            return update
        other = getattr(update, "session_id", None)
        if session_id is not None and other is not None and other != session_id:
            _client_log.info("an update of session %s arrived during a turn of %s; dropped",
                             other, session_id)
            return None
        return update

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

    def _abandon(self, turn: _Turn) -> None:
        """Gives up a streamed turn that has not ended. Never waits, so that it
        can run wherever a stream is left, garbage collection included."""
        if self._turn is turn:
            self._turn = None
        if turn.finished:
            return
        turn.finished = True
        try:
            self._native.abandon_turn()
        except Exception:  # noqa: BLE001 - a client already gone has nothing to cancel
            pass

    def _settle_previous_turn(self) -> None:
        """Gives up a stream that was left without being closed (a ``break``
        whose iterator is not collected yet). Its leftovers are discarded by
        the native client before the next turn's updates are read."""
        if self._turn is not None:
            self._abandon(self._turn)

    @staticmethod
    def _prompt_args(prompt: str | Sequence[Mapping[str, Any]]) -> tuple[str, str | None]:
        if isinstance(prompt, str):
            return prompt, None
        blocks = [dict(block) for block in prompt]
        text = "".join(str(b.get("text", "")) for b in blocks if b.get("type") == "text")
        return text, json.dumps(blocks, separators=(",", ":"))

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


class _Turn:
    """A streamed turn, so that one left early is given up exactly once."""

    __slots__ = ("finished",)

    def __init__(self) -> None:
        self.finished = False


class _PermissionAdapter:
    """The native permission callback of a :class:`Client`: applies the
    client's policy and timeout around the user's callback. The native side
    turns what it returns into the answer, and denies on anything that is not
    a verdict."""

    __slots__ = ("callback", "policy", "timeout")

    def __init__(self, policy: PermissionPolicy, timeout: float | None) -> None:
        self.callback: PermissionCallback | None = None
        self.policy = policy
        self.timeout = timeout

    async def __call__(self, request: PermissionRequest) -> object:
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
        verdict: object = callback(request)
        if inspect.isawaitable(verdict):
            try:
                verdict = await asyncio.wait_for(_awaited(verdict), self.timeout)
            except asyncio.TimeoutError:
                _log.error(
                    "the permission callback did not decide %r within %s s; "
                    "the request is denied",
                    request.tool_name,
                    self.timeout,
                )
                return False
        if isinstance(verdict, PermissionResponse) and verdict.decision == "allow":
            return True  # an allowing response may still say why
        return verdict


async def _awaited(awaitable: Awaitable[object]) -> object:
    return await awaitable
