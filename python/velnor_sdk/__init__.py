"""velnor_sdk: drive coding agents over the Agent Client Protocol from Python.

Start with :class:`Client`; every failure is a :class:`VelnorError` from
:mod:`velnor_sdk.exceptions`.
"""

from __future__ import annotations

from . import exceptions
from .client import Client, PermissionCallback, PermissionPolicy, PermissionVerdict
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
)
from .exceptions import VelnorError

__all__ = [
    "Capabilities",
    "Client",
    "ClientConfig",
    "ContentBlock",
    "ContentType",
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
    "UpdateKind",
    "VelnorError",
    "__version__",
    "exceptions",
]
