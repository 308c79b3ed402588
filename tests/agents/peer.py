"""A minimal ACP client peer on plain asyncio, for driving agent programs in
tests without the native module.  It keeps every raw line the agent wrote so
tests can check framing as well as content."""

from __future__ import annotations

import asyncio
import itertools
import json
from typing import Any, Awaitable, Callable

RequestHandler = Callable[[dict], "dict | None | Awaitable[dict | None]"]
LINE_LIMIT = 1 << 30


class RpcError(Exception):
    def __init__(self, error: dict) -> None:
        super().__init__(f"{error.get('code')}: {error.get('message')}")
        self.error = error
        self.code = error.get("code")


def select_first_allow(message: dict) -> dict:
    """Answer a permission request the way an approving user would."""
    for opt in (message.get("params") or {}).get("options") or []:
        if opt.get("kind") in ("allow_once", "allow_always"):
            return {"result": {"outcome": {"outcome": "selected", "optionId": opt["optionId"]}}}
    return {"result": {"outcome": {"outcome": "cancelled"}}}


def method_not_found(message: dict) -> dict:
    return {"error": {"code": -32601, "message": "Method not found"}}


class AcpPeer:
    def __init__(self, process: asyncio.subprocess.Process) -> None:
        self.process = process
        self.raw_lines: list[bytes] = []
        self.notifications: asyncio.Queue[dict] = asyncio.Queue()
        self.agent_requests: list[dict] = []
        self.on_request: dict[str, RequestHandler] = {"session/request_permission": select_first_allow}
        self._pending: dict[str, asyncio.Future] = {}
        self._ids = itertools.count(1)
        self._reader = asyncio.ensure_future(self._read_loop())

    @classmethod
    async def start(cls, argv: list[str], **kwargs: Any) -> "AcpPeer":
        process = await asyncio.create_subprocess_exec(
            *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            limit=LINE_LIMIT, **kwargs,
        )
        return cls(process)

    # ---- writing ---------------------------------------------------------------

    async def write_line(self, data: bytes) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(data)
        await self.process.stdin.drain()

    async def send(self, message: dict) -> None:
        await self.write_line(json.dumps(message, separators=(",", ":")).encode() + b"\n")

    async def request(self, method: str, params: Any = None, *, timeout: float = 10) -> dict:
        """Send a request and return the whole response message."""
        request_id = next(self._ids)
        future = asyncio.get_running_loop().create_future()
        self._pending[json.dumps(request_id)] = future
        message: dict[str, Any] = {"jsonrpc": "2.0", "id": request_id, "method": method}
        if params is not None:
            message["params"] = params
        await self.send(message)
        return await asyncio.wait_for(future, timeout)

    async def call(self, method: str, params: Any = None, *, timeout: float = 10) -> Any:
        """Send a request and return its result, raising RpcError on an error response."""
        response = await self.request(method, params, timeout=timeout)
        if "error" in response:
            raise RpcError(response["error"])
        return response.get("result")

    async def notify(self, method: str, params: Any = None) -> None:
        message: dict[str, Any] = {"jsonrpc": "2.0", "method": method}
        if params is not None:
            message["params"] = params
        await self.send(message)

    # ---- ACP conveniences --------------------------------------------------------

    async def initialize(self, **kwargs: Any) -> dict:
        return await self.call("initialize", {
            "protocolVersion": 1,
            "clientCapabilities": {"fs": {"readTextFile": False, "writeTextFile": False},
                                   "terminal": False},
            "clientInfo": {"name": "test-peer", "version": "0.0.0"},
        }, **kwargs)

    async def new_session(self, cwd: str = "/tmp") -> str:
        result = await self.call("session/new", {"cwd": cwd, "mcpServers": []})
        return result["sessionId"]

    async def prompt(self, session_id: str, text: str, *, timeout: float = 30
                     ) -> tuple[dict, list[dict]]:
        """Run one turn; returns (response message, session/update params of the turn)."""
        self.drain_notifications()
        response = await self.request(
            "session/prompt",
            {"sessionId": session_id, "prompt": [{"type": "text", "text": text}]},
            timeout=timeout,
        )
        return response, [n["params"] for n in self.drain_notifications()
                          if n.get("method") == "session/update"]

    def drain_notifications(self) -> list[dict]:
        items = []
        while not self.notifications.empty():
            items.append(self.notifications.get_nowait())
        return items

    async def next_notification(self, timeout: float = 10) -> dict:
        return await asyncio.wait_for(self.notifications.get(), timeout)

    # ---- lifecycle -----------------------------------------------------------------

    async def close(self, timeout: float = 10) -> int:
        """Close the agent's stdin and wait for it to exit; kill it if it does not."""
        if self.process.stdin is not None and not self.process.stdin.is_closing():
            self.process.stdin.close()
        try:
            code = await asyncio.wait_for(self.process.wait(), timeout)
        except asyncio.TimeoutError:
            self.process.kill()
            code = await self.process.wait()
        await asyncio.wait_for(self._reader, timeout)
        return code

    async def wait_exit(self, timeout: float = 10) -> int:
        code = await asyncio.wait_for(self.process.wait(), timeout)
        await asyncio.wait_for(self._reader, timeout)
        return code

    async def __aenter__(self) -> "AcpPeer":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        if self.process.returncode is None:
            self.process.kill()
        await self.process.wait()
        self._reader.cancel()

    # ---- reading ---------------------------------------------------------------------

    async def _read_loop(self) -> None:
        assert self.process.stdout is not None
        try:
            while True:
                line = await self.process.stdout.readline()
                if not line:
                    break
                self.raw_lines.append(line)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if isinstance(message, dict):
                    await self._dispatch(message)
        finally:
            for future in self._pending.values():
                if not future.done():
                    future.set_exception(EOFError("agent closed its output"))

    async def _dispatch(self, message: dict) -> None:
        method = message.get("method")
        if method is None:
            future = self._pending.pop(json.dumps(message.get("id")), None)
            if future is not None and not future.done():
                future.set_result(message)
            return
        if message.get("id") is None:
            self.notifications.put_nowait(message)
            return
        self.agent_requests.append(message)
        handler = self.on_request.get(method, method_not_found)
        answer = handler(message)
        if asyncio.iscoroutine(answer) or isinstance(answer, asyncio.Future):
            answer = await answer
        if answer is not None:
            await self.send({"jsonrpc": "2.0", **answer, "id": message["id"]})
