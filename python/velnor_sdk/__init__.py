"""velnor_sdk: drive coding agents over the Agent Client Protocol from Python."""

from __future__ import annotations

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
    "ClientConfig",
    "ContentBlock",
    "ContentType",
    "Message",
    "MessageRole",
    "PermissionRequest",
    "PermissionResponse",
    "ProxyConfig",
    "ResultMessage",
    "RustProxyChain",
    "SessionUpdate",
    "StreamEvent",
    "ToolDefinition",
    "UpdateKind",
    "VelnorError",
    "__version__",
    "exceptions",
]
