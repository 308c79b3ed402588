"""Exception classes raised by velnor_sdk and its native module.

Every failure reported by the SDK is an instance of :class:`VelnorError`.
Where a class shares its name with a Python built-in exception
(``ConnectionError``, ``TimeoutError``, ``PermissionError``) it also derives
from that built-in, so ``except TimeoutError:`` catches it.
:class:`CancelledError` is deliberately *not* an ``asyncio.CancelledError``:
an operation cancelled by the agent is a failure to report, not a
cancellation of the awaiting task.
"""

from __future__ import annotations

import builtins

__all__ = [
    "VelnorError",
    "ConnectionError",
    "SessionError",
    "TransportError",
    "ProtocolError",
    "AuthenticationRequiredError",
    "ToolError",
    "HookError",
    "ProxyError",
    "TimeoutError",
    "PermissionError",
    "CancelledError",
]


class VelnorError(Exception):
    """Base class of every velnor_sdk error; built from one message text."""

    #: Why, where it matters to a caller, as a value: "spawn_failed",
    #: "not_connected", "connection_closed", "reply_lost", "timed_out";
    #: None when the error does not say.
    reason: str | None = None

    def __init__(self, message: str = "") -> None:
        super().__init__(message)

    @property
    def message(self) -> str:
        """The error's text, as the native side formatted it."""
        return str(self.args[0]) if self.args else ""


class ConnectionError(VelnorError, builtins.ConnectionError):
    """The agent could not be started or reached, or the client is not connected."""


class SessionError(VelnorError):
    """A session could not be created, loaded or used."""


class TransportError(VelnorError):
    """The agent process or its pipes failed."""


class ProtocolError(VelnorError):
    """The agent answered with an error or broke the protocol.

    When the agent answered with a JSON-RPC error, ``code`` is its code and
    ``data`` its data (decoded JSON, or None); otherwise both are None.
    """

    code: int | None = None
    data: object = None


class AuthenticationRequiredError(ProtocolError):
    """The agent refuses until the client authenticates (JSON-RPC code -32000).

    Call ``authenticate`` with one of the agent's advertised methods, then retry.
    """


class ToolError(VelnorError):
    """A registered tool could not be found or failed."""


class HookError(VelnorError):
    """A hook failed."""


class ProxyError(VelnorError):
    """The proxy chain is invalid."""


class TimeoutError(VelnorError, builtins.TimeoutError):
    """An operation did not complete in time."""


class PermissionError(VelnorError, builtins.PermissionError):
    """A permission was denied."""


class CancelledError(VelnorError):
    """An operation was cancelled by the other side."""
