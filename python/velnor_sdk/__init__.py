"""velnor_sdk: drive coding agents over the Agent Client Protocol from Python."""

from __future__ import annotations

from . import exceptions
from ._velnor_sdk import ProxyConfig, RustProxyChain, __version__
from .exceptions import VelnorError

__all__ = ["ProxyConfig", "RustProxyChain", "VelnorError", "__version__", "exceptions"]
