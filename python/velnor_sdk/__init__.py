"""velnor_sdk: drive coding agents over the Agent Client Protocol from Python.

Start with :class:`Client`; every failure is a :class:`VelnorError` from
:mod:`velnor_sdk.exceptions`.
"""

from __future__ import annotations

import logging

from . import exceptions
from ._velnor_sdk import (
    Capabilities,
    ClientConfig,
    ContentBlock,
    ContentType,
    Message,
    MessageRole,
    PermissionRequest,
    PermissionResponse,
    ProxyConfig,
    ResultMessage,
    RustClient,
    RustProxyChain,
    SessionUpdate,
    StreamEvent,
    ToolDefinition,
    UpdateKind,
    __version__,
    set_wait_awake,
    wait_awake_enabled,
)
from .exceptions import VelnorError

# Importing typing costs more than the rest of this module: the checkers
# take any name TYPE_CHECKING as true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from . import acp
    from .client import (
        Client,
        ExtMethodHandler,
        ExtNotificationHandler,
        LoadedSession,
        PermissionCallback,
        PermissionPolicy,
        PermissionVerdict,
        TurnResult,
    )

# Silent unless the application configures logging: logging.getLogger("velnor_sdk").
# Set here, before anything (the native module included) can log.
logging.getLogger("velnor_sdk").addHandler(logging.NullHandler())

# The typed client and the protocol's types (and asyncio with them) load on
# first use, so that importing the package stays cheap.
_LAZY_NAMES = {
    name: "client"
    for name in (
        "Client",
        "ExtMethodHandler",
        "ExtNotificationHandler",
        "LoadedSession",
        "PermissionCallback",
        "PermissionPolicy",
        "PermissionVerdict",
        "TurnResult",
    )
}
_LAZY_MODULES = frozenset({"acp", "client", "services", "fleet"})


def __getattr__(name: str) -> Any:
    import importlib

    if name in _LAZY_MODULES:
        return importlib.import_module(f"{__name__}.{name}")
    module = _LAZY_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__) | _LAZY_MODULES)


__all__ = [
    "Capabilities",
    "Client",
    "ClientConfig",
    "ContentBlock",
    "ContentType",
    "ExtMethodHandler",
    "ExtNotificationHandler",
    "LoadedSession",
    "Message",
    "MessageRole",
    "PermissionRequest",
    "PermissionCallback",
    "PermissionPolicy",
    "PermissionResponse",
    "PermissionVerdict",
    "ProxyConfig",
    "ResultMessage",
    "RustClient",
    "RustProxyChain",
    "SessionUpdate",
    "StreamEvent",
    "ToolDefinition",
    "TurnResult",
    "UpdateKind",
    "VelnorError",
    "__version__",
    "acp",
    "exceptions",
    "set_wait_awake",
    "wait_awake_enabled",
]
