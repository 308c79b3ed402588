"""The asynchronous ACP client: a thin, friendly layer over the native ``RustClient``.

Quick start::

    import asyncio
    from velnor_sdk import Client

    async def main() -> None:
        async with Client(["my-agent", "--acp"]) as client:
            reply = await client.prompt("Hello!")
            print(reply.text() if reply else "(no text)")

    asyncio.run(main())

Streaming a turn as it happens::

    async for update in client.stream("Explain this repository"):
        if update.kind == UpdateKind.TextDelta:
            print(update.text, end="", flush=True)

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
import inspect
import json
import logging
from collections.abc import AsyncIterator, Awaitable, Callable, Mapping, Sequence
from typing import Any, Literal, TypeVar, Union

from . import exceptions
from ._velnor_sdk import (
    Capabilities,
    ClientConfig,
    Message,
    PermissionRequest,
    PermissionResponse,
    RustClient,
    SessionUpdate,
    UpdateKind,
)

__all__ = ["Client", "PermissionCallback", "PermissionPolicy", "PermissionVerdict"]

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

_F = TypeVar("_F", bound=PermissionCallback)

_log = logging.getLogger("velnor_sdk.permissions")


def _dumps(value: Any) -> str | None:
    return None if value is None else json.dumps(value, separators=(",", ":"))


class Client:
    """An ACP client driving one agent subprocess.

    ``command`` is the agent's command line (program first) or a complete
    :class:`ClientConfig`. ``cwd`` is the agent's working directory, ``env``
    extra environment variables for it, ``timeout_secs`` the time allowed for
    starting the agent and its ``initialize`` handshake.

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
        timeout_secs: int | None = None,
        permission_callback: PermissionCallback | None = None,
        permission: PermissionPolicy = "allow",
        permission_timeout: float | None = None,
    ) -> None:
        if isinstance(command, ClientConfig):
            if cwd is not None or env is not None or timeout_secs is not None:
                raise TypeError("pass cwd, env and timeout_secs inside the ClientConfig")
            config = command
        else:
            if isinstance(command, str):
                raise TypeError("command must be a sequence of str (program first), not a str")
            config = ClientConfig(
                list(command), cwd, dict(env or {}), 30 if timeout_secs is None else timeout_secs
            )
        if not config.command:
            raise ValueError("the agent command must not be empty")
        self._config = config
        self._native = RustClient(config)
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
        timeout = self._config.timeout_secs
        try:
            caps = await asyncio.wait_for(self._native.connect(), timeout or None)
        except asyncio.TimeoutError:
            command = " ".join(self._config.command)
            raise exceptions.TimeoutError(
                f"timeout: agent `{command}` did not complete the initialize handshake "
                f"within {timeout} s"
            ) from None
        self._capabilities = caps
        info = await self._native.agent_info()
        self._agent_info = json.loads(info) if info is not None else None
        methods = await self._native.auth_methods()
        self._auth_methods = json.loads(methods) if methods is not None else None
        self._session_id = None
        self._connected = True
        return caps

    async def disconnect(self) -> None:
        """Stop the agent (it is killed and reaped). Safe to call more than once."""
        self._connected = False
        await self._native.disconnect()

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
    ) -> str:
        """Create a session (in ``cwd``, default the current directory) and make it current."""
        session_id = await self._native.new_session(
            cwd, _dumps(meta), _dumps(list(mcp_servers) if mcp_servers is not None else None)
        )
        self._session_id = session_id
        return session_id

    async def load_session(self, session_id: str, cwd: str | None = None) -> list[SessionUpdate]:
        """Reopen an earlier session and make it current.

        Returns the conversation the agent replays while loading it, as the
        updates :meth:`stream` would yield; none of it reaches a later turn.
        """
        self._settle_previous_turn()
        history = await self._native.load_session_history(session_id, cwd)
        self._session_id = session_id
        return history

    async def resume_session(self, session_id: str, cwd: str | None = None) -> str:
        """Resume an agent-side session and make it current."""
        self._session_id = await self._native.resume_session(session_id, cwd)
        return self._session_id

    async def fork_session(self, session_id: str | None = None, cwd: str | None = None) -> str:
        """Fork a session (default: the current one); returns the new session's id."""
        return await self._native.fork_session(self._session_or_raise(session_id), cwd)

    async def list_sessions(self, cwd: str | None = None) -> Any:
        """The agent's sessions, decoded from its JSON answer."""
        return json.loads(await self._native.list_sessions(cwd))

    async def set_mode(self, mode_id: str, session_id: str | None = None) -> None:
        """Switch a session (default: the current one) to another mode."""
        await self._native.set_session_mode(self._session_or_raise(session_id), mode_id)

    async def set_config_option(
        self, config_id: str, value: str, session_id: str | None = None
    ) -> Any:
        """Set a configuration option of a session; returns the decoded answer."""
        answer = await self._native.set_config_option(
            self._session_or_raise(session_id), config_id, value
        )
        return json.loads(answer)

    async def cancel(self, session_id: str | None = None) -> None:
        """Interrupt the running turn of a session (default: the current one)."""
        await self._native.cancel_session(self._session_or_raise(session_id))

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
    ) -> Message | None:
        """Run one prompt turn and return the assistant's message (None when it had no text).

        ``prompt`` is a text, or a list of ACP content blocks (dicts). Without
        ``session_id`` the current session is used, created first if needed.
        """
        text, content_json = self._prompt_args(prompt)
        self._settle_previous_turn()
        # Cancelling this call cancels the turn at the agent, and whatever it
        # still sends of it is discarded.
        messages = await self._native.prompt(text, session_id, content_json)
        if messages:
            if session_id is None and messages[0].session_id is not None:
                self._session_id = messages[0].session_id
            return messages[0]
        return None

    async def stream(
        self,
        prompt: str | Sequence[Mapping[str, Any]],
        *,
        session_id: str | None = None,
    ) -> AsyncIterator[SessionUpdate]:
        """Run one prompt turn, yielding the agent's updates as they arrive.

        The last update yielded is of kind ``UpdateKind.Done`` carrying the
        stop reason. A turn the agent rejects raises its ``ProtocolError``; an
        agent that goes away mid-turn raises ``ConnectionError``. However the
        loop is left early (``break``, an exception, a cancelled task,
        ``aclose()``, the iterator being collected), the agent is told to
        cancel the turn at once and the rest of it is discarded: the next
        turn's output is only its own.
        """
        text, content_json = self._prompt_args(prompt)
        self._settle_previous_turn()
        if session_id is None and self._session_id is None:
            await self.new_session()
        turn = _Turn()
        # Registered before the prompt goes out, so a cancellation while it
        # is being sent still abandons it.
        self._turn = turn
        try:
            await self._native.send_prompt(text, session_id, content_json)
            while True:
                update = await self._native.recv_update()
                if update is None:
                    turn.finished = True
                    raise exceptions.ConnectionError(
                        "connection error: the agent connection ended before the turn finished"
                    )
                if update.kind == UpdateKind.Done:
                    turn.finished = True
                    yield update
                    return
                yield update
        except (exceptions.ProtocolError, exceptions.ConnectionError):
            turn.finished = True  # the turn ended with this error: nothing to cancel
            raise
        finally:
            self._abandon(turn)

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
