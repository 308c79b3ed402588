"""velnor_sdk: drive coding agents over the Agent Client Protocol from Python.

Start with :class:`Client`; every failure is a :class:`VelnorError` from
:mod:`velnor_sdk.exceptions`.
"""

from __future__ import annotations

import logging

from . import acp, exceptions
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

# Silent unless the application configures logging: logging.getLogger("velnor_sdk").
logging.getLogger("velnor_sdk").addHandler(logging.NullHandler())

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
