"""A conformance suite for ACP agents: ``velnor check -- AGENT ARGS...``.

It speaks raw JSON-RPC to the agent so that it can judge every byte the agent
writes, runs the agent in a fresh temporary directory, serves its file requests
inside that directory only and refuses terminals. Every wait is bounded.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import json
import os
import shutil
import signal
import sys
import tempfile
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, TextIO

PROTOCOL_VERSION = 1
STOP_REASONS = frozenset({"end_turn", "max_tokens", "max_turn_requests", "refusal", "cancelled"})
UPDATE_KINDS = frozenset({
    "user_message_chunk", "agent_message_chunk", "agent_thought_chunk", "tool_call",
    "tool_call_update", "plan", "available_commands_update", "current_mode_update",
    "config_option_update", "session_info_update", "usage_update",
})
OPTION_KINDS = frozenset({"allow_once", "allow_always", "reject_once", "reject_always"})
METHOD_NOT_FOUND = -32601
UNKNOWN_METHOD = "_velnor_check/no_such_method"
HELLO_PROMPT = "Say hello in one short sentence."
CANCEL_PROMPT = "Count slowly from one to one thousand, one number per line."
MAX_LINE = 64 * 1024 * 1024

PASS, FAIL, SKIP = "pass", "fail", "skip"


@dataclass
class Step:
    name: str
    status: str
    detail: str
    seconds: float

    def to_json(self) -> dict[str, Any]:
        return {"name": self.name, "status": self.status, "detail": self.detail,
                "seconds": round(self.seconds, 6)}


class StartError(Exception):
    """The agent program could not be started."""


class _Failed(Exception):
    """A step's verdict: the agent broke a rule."""


class _Skipped(Exception):
    """A step that does not apply to this agent."""


def _strict_constant(name: str) -> Any:
    raise ValueError(f"{name} is not valid JSON")


def _unique_members(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    members: dict[str, Any] = {}
    for key, value in pairs:
        if key in members:
            raise ValueError(f"member {key!r} appears twice in one object")
        members[key] = value
    return members


def _is_id(value: Any) -> bool:
    return value is None or isinstance(value, str) or (
        isinstance(value, int) and not isinstance(value, bool))


@dataclass
class _Received:
    """One session/update, with the place it arrived in the agent's output."""
    index: int
    session_id: Any
    update: Any


@dataclass
class _Asked:
    """One session/request_permission the agent sent."""
    index: int
    params: Any
    answer: Any = None
    answered: asyncio.Event = field(default_factory=asyncio.Event)


class Peer:
    """The agent process and the raw JSON-RPC conversation with it."""

    def __init__(self, command: Sequence[str], workdir: str, timeout: float) -> None:
        self.command = list(command)
        # The agent runs in the temporary directory: a relative program path
        # means one relative to where the check was started.
        if self.command and os.sep in self.command[0] and not os.path.isabs(self.command[0]):
            self.command[0] = os.path.abspath(self.command[0])
        self.workdir = workdir
        self.timeout = timeout
        self.proc: asyncio.subprocess.Process | None = None
        self.violations: list[str] = []
        self.updates: list[_Received] = []
        self.asked: list[_Asked] = []
        self.hold_permissions = False
        self.responses: dict[str, tuple[int, dict[str, Any]]] = {}
        self.waiters: dict[str, asyncio.Future[tuple[int, dict[str, Any]]]] = {}
        self.arrivals = 0  # messages read so far: the order of what the agent wrote
        self.lines = 0
        self.new_update = asyncio.Event()
        self.new_request = asyncio.Event()
        self.stderr_tail: collections.deque[str] = collections.deque(maxlen=20)
        self.closed = asyncio.Event()
        self._next_id = 0
        self._tasks: list[asyncio.Task[None]] = []

    # ---- process ------------------------------------------------------------

    async def start(self) -> None:
        try:
            self.proc = await asyncio.create_subprocess_exec(
                *self.command, cwd=self.workdir, stdin=asyncio.subprocess.PIPE,
                stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE,
                start_new_session=True, limit=MAX_LINE)
        except (OSError, ValueError) as error:
            raise StartError(f"cannot start {self.command[0]!r}: {error}") from None
        self._tasks = [asyncio.create_task(self._read()), asyncio.create_task(self._drain())]

    async def stop(self, grace: float = 2.0) -> None:
        proc = self.proc
        if proc is None:
            return
        if proc.stdin is not None and not proc.stdin.is_closing():
            proc.stdin.close()
        for sig in (None, signal.SIGTERM, signal.SIGKILL):
            if sig is not None:
                try:
                    os.killpg(proc.pid, sig)
                except (ProcessLookupError, PermissionError):
                    pass
            try:
                await asyncio.wait_for(proc.wait(), grace)
                break
            except asyncio.TimeoutError:
                continue
        # Whatever the agent left in its group goes with it.
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        for task in self._tasks:
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)

    async def _drain(self) -> None:
        assert self.proc is not None and self.proc.stderr is not None
        while line := await self.proc.stderr.readline():
            self.stderr_tail.append(line.decode("utf-8", "replace").rstrip("\n"))

    # ---- reading ------------------------------------------------------------

    def _violation(self, text: str) -> None:
        if len(self.violations) < 100:
            self.violations.append(text)

    async def _read(self) -> None:
        assert self.proc is not None and self.proc.stdout is not None
        stdout = self.proc.stdout
        try:
            while True:
                try:
                    line = await stdout.readuntil(b"\n")
                except asyncio.IncompleteReadError as error:
                    if error.partial.strip():
                        self._violation(f"line {self.lines + 1}: output ends without a newline")
                        self._take(error.partial)
                    break
                except asyncio.LimitOverrunError:
                    self._violation(f"line {self.lines + 1}: longer than {MAX_LINE} bytes")
                    break
                self._take(line[:-1])
        finally:
            self.closed.set()
            for waiter in self.waiters.values():
                if not waiter.done():
                    waiter.set_exception(_Failed("the agent closed its output"))

    def _take(self, raw: bytes) -> None:
        self.lines += 1
        where = f"line {self.lines}"
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            self._violation(f"{where}: not UTF-8")
            return
        if not text.strip():
            self._violation(f"{where}: an empty line")
            return
        try:
            message = json.loads(text, parse_constant=_strict_constant,
                                 object_pairs_hook=_unique_members)
        except ValueError as error:
            self._violation(f"{where}: not one strict JSON value ({error})")
            return
        if not isinstance(message, dict):
            self._violation(f"{where}: not a JSON object")
            return
        if message.get("jsonrpc") != "2.0":
            self._violation(f'{where}: "jsonrpc" is not "2.0"')
        self.arrivals += 1
        index = self.arrivals
        method = message.get("method")
        if isinstance(method, str):
            if "id" in message:
                if not _is_id(message["id"]):
                    self._violation(f"{where}: request id of the wrong type")
                    return
                asyncio.get_running_loop().create_task(self._answer(index, message))
            elif method == "session/update":
                params = message.get("params")
                if not isinstance(params, dict) or not isinstance(params.get("sessionId"), str):
                    self._violation(f"{where}: session/update without a sessionId")
                    return
                update = params.get("update")
                kind = update.get("sessionUpdate") if isinstance(update, dict) else None
                if not isinstance(kind, str):
                    self._violation(f"{where}: session/update without an update kind")
                elif kind not in UPDATE_KINDS and not kind.startswith("_"):
                    self._violation(f"{where}: unknown update kind {kind!r}")
                self.updates.append(_Received(index, params["sessionId"], update))
                self.new_update.set()
            return
        if "id" not in message or ("result" in message) == ("error" in message):
            self._violation(f"{where}: neither a request, a notification nor a response")
            return
        if "error" in message:
            err = message["error"]
            if not (isinstance(err, dict) and isinstance(err.get("code"), int)
                    and isinstance(err.get("message"), str)):
                self._violation(f"{where}: an error without an integer code and a message")
        key = json.dumps(message["id"])
        waiter = self.waiters.pop(key, None)
        if waiter is None:
            self._violation(f"{where}: a response to no request of ours")
        elif not waiter.done():
            waiter.set_result((index, message))

    # ---- writing --------------------------------------------------------------

    def _write(self, message: dict[str, Any]) -> None:
        assert self.proc is not None and self.proc.stdin is not None
        if self.proc.stdin.is_closing():
            return
        data = json.dumps({"jsonrpc": "2.0", **message}, separators=(",", ":"),
                          ensure_ascii=False, allow_nan=False)
        try:
            self.proc.stdin.write(data.encode("utf-8") + b"\n")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def send_request(self, method: str, params: Any) -> asyncio.Future[tuple[int, dict[str, Any]]]:
        self._next_id += 1
        request_id = self._next_id
        future: asyncio.Future[tuple[int, dict[str, Any]]] = (
            asyncio.get_running_loop().create_future())
        if self.closed.is_set():
            future.set_exception(_Failed("the agent closed its output"))
            return future
        self.waiters[json.dumps(request_id)] = future
        self._write({"id": request_id, "method": method, "params": params})
        return future

    async def request(self, method: str, params: Any,
                      timeout: float | None = None) -> tuple[int, dict[str, Any]]:
        future = self.send_request(method, params)
        return await self.wait(future, method, timeout)

    async def wait(self, future: asyncio.Future[tuple[int, dict[str, Any]]], what: str,
                   timeout: float | None = None) -> tuple[int, dict[str, Any]]:
        bound = self.timeout if timeout is None else timeout
        try:
            return await asyncio.wait_for(asyncio.shield(future), bound)
        except asyncio.TimeoutError:
            raise _Failed(f"no answer to {what} within {bound:g} s") from None

    def notify(self, method: str, params: Any) -> None:
        self._write({"method": method, "params": params})

    # ---- the agent's requests ---------------------------------------------------

    async def _answer(self, index: int, message: dict[str, Any]) -> None:
        method, params, request_id = message["method"], message.get("params"), message["id"]
        try:
            if method == "session/request_permission":
                asked = _Asked(index, params)
                self.asked.append(asked)
                self.new_request.set()
                if self.hold_permissions:
                    await asked.answered.wait()
                else:
                    asked.answer = _allow_outcome(params)
                result: Any = asked.answer
            elif method == "fs/read_text_file":
                result = self._read_file(params)
            elif method == "fs/write_text_file":
                result = self._write_file(params)
            else:
                self._write({"id": request_id,
                             "error": {"code": METHOD_NOT_FOUND, "message": "Method not found"}})
                return
        except _Refused as refused:
            self._write({"id": request_id, "error": {"code": refused.code,
                                                     "message": refused.message}})
            return
        self._write({"id": request_id, "result": result})

    def answer_held(self, outcome: dict[str, Any]) -> None:
        for asked in self.asked:
            if not asked.answered.is_set():
                asked.answer = outcome
                asked.answered.set()

    def _confined(self, params: Any) -> str:
        path = params.get("path") if isinstance(params, dict) else None
        if not isinstance(path, str) or not os.path.isabs(path):
            raise _Refused(-32602, "Invalid params: path must be absolute")
        real = os.path.realpath(path)
        root = os.path.realpath(self.workdir)
        if os.path.commonpath([real, root]) != root:
            raise _Refused(-32602, "Invalid params: outside the check's working directory")
        return real

    def _read_file(self, params: Any) -> dict[str, Any]:
        path = self._confined(params)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines(keepends=True)
        except OSError as error:
            raise _Refused(-32002, f"Resource not found: {error.strerror}") from None
        line, limit = params.get("line"), params.get("limit")
        start = line - 1 if isinstance(line, int) and line > 0 else 0
        end = start + limit if isinstance(limit, int) and limit >= 0 else None
        return {"content": "".join(lines[start:end])}

    def _write_file(self, params: Any) -> dict[str, Any]:
        path = self._confined(params)
        content = params.get("content")
        if not isinstance(content, str):
            raise _Refused(-32602, "Invalid params: content must be a string")
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
        except OSError as error:
            raise _Refused(-32603, f"Internal error: {error.strerror}") from None
        return {}

    async def wait_for(self, event: asyncio.Event, predicate: Callable[[], bool],
                       timeout: float) -> bool:
        """Until ``predicate`` holds (re-checked whenever ``event`` fires), bounded."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not predicate():
            left = deadline - loop.time()
            if left <= 0 or self.closed.is_set():
                return predicate()
            event.clear()
            try:
                await asyncio.wait_for(event.wait(), min(left, 0.5))
            except asyncio.TimeoutError:
                pass
        return True


class _Refused(Exception):
    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code, self.message = code, message


def _allow_outcome(params: Any) -> dict[str, Any]:
    options = params.get("options") if isinstance(params, dict) else None
    for wanted in ("allow_once", "allow_always"):
        for option in options or ():
            if isinstance(option, dict) and option.get("kind") == wanted:
                return {"outcome": {"outcome": "selected", "optionId": option.get("optionId")}}
    return {"outcome": {"outcome": "cancelled"}}


def _result(answer: tuple[int, dict[str, Any]], method: str) -> Any:
    message = answer[1]
    if "error" in message:
        error = message["error"] if isinstance(message["error"], dict) else {}
        raise _Failed(f"{method} answered error {error.get('code')}: {error.get('message')}")
    return message.get("result")


def _permission_problem(params: Any, session_id: str) -> str | None:
    if not isinstance(params, dict):
        return "params are not an object"
    if params.get("sessionId") != session_id:
        return "sessionId is not the prompt's session"
    tool_call = params.get("toolCall")
    if not isinstance(tool_call, dict) or not isinstance(tool_call.get("toolCallId"), str):
        return "toolCall has no toolCallId"
    options = params.get("options")
    if not isinstance(options, list) or not options:
        return "no options"
    for option in options:
        if not (isinstance(option, dict) and isinstance(option.get("optionId"), str)
                and isinstance(option.get("name"), str) and option.get("kind") in OPTION_KINDS):
            return f"option {json.dumps(option)} lacks an optionId, a name or a known kind"
    return None


class Suite:
    """The checks, in order; each adds one :class:`Step`."""

    def __init__(self, peer: Peer, cancel_timeout: float, auth: str | None = None) -> None:
        self.peer = peer
        self.cancel_timeout = cancel_timeout
        self.auth = auth
        self.steps: list[Step] = []
        self.init: dict[str, Any] = {}
        self.session_id: str | None = None
        self.history: list[str] = []
        self.prompt_index: int | None = None
        self.prompt_done: int | None = None

    async def step(self, name: str, body: Callable[[], Any], needs: bool = True,
                   why: str = "") -> bool:
        started = time.perf_counter()
        if not needs:
            self.steps.append(Step(name, SKIP, why, 0.0))
            return False
        try:
            detail = await body()
            status = PASS
        except _Failed as failed:
            status, detail = FAIL, str(failed)
        except _Skipped as skipped:
            status, detail = SKIP, str(skipped)
        self.steps.append(Step(name, status, detail or "", time.perf_counter() - started))
        return status == PASS

    @property
    def capabilities(self) -> dict[str, Any]:
        caps = self.init.get("agentCapabilities")
        return caps if isinstance(caps, dict) else {}

    def session_capability(self, name: str) -> bool:
        caps = self.capabilities.get("sessionCapabilities")
        return isinstance(caps, dict) and caps.get(name) is not None

    async def run(self) -> None:
        up = await self.step("initialize", self.initialize)
        why = "initialize failed"
        await self.step("capabilities", self.check_capabilities, up, why)
        if self.auth is not None:
            up = await self.step("authenticate", self.authenticate, up, why)
            why = why if not up else "authenticate failed"
        session = await self.step("session/new", self.new_session, up, why)
        why = why if not up else "session/new failed"
        prompted = await self.step("prompt", self.prompt, session, why)
        await self.step("updates before response", self.updates_in_turn, prompted,
                        "the prompt failed")
        await self.step("permission round trip", self.permission, prompted, "the prompt failed")
        await self.step("cancel", self.cancel, session, why)
        await self.step("unknown method", self.unknown_method, up, why)
        await self.step("session/load", self.load, session and bool(
            self.capabilities.get("loadSession")), why if not session else "not advertised")
        await self.step("session/list", self.list_sessions, session and self.session_capability(
            "list"), why if not session else "not advertised")
        await self.step("session/resume", self.resume, session and self.session_capability(
            "resume"), why if not session else "not advertised")
        await self.step("session/close", self.close, session and self.session_capability(
            "close"), why if not session else "not advertised")
        await self.step("strict JSON-RPC lines", self.framing)

    async def initialize(self) -> str:
        answer = await self.peer.request("initialize", {
            "protocolVersion": PROTOCOL_VERSION,
            "clientCapabilities": {"fs": {"readTextFile": True, "writeTextFile": True},
                                   "terminal": False},
            "clientInfo": {"name": "velnor-check", "version": _version()},
        })
        result = _result(answer, "initialize")
        if not isinstance(result, dict):
            raise _Failed("the result is not an object")
        self.init = result
        version = result.get("protocolVersion")
        if not isinstance(version, int) or isinstance(version, bool):
            raise _Failed(f"protocolVersion is not an integer: {json.dumps(version)}")
        if version != PROTOCOL_VERSION:
            raise _Failed(f"protocol version {version}, this check speaks {PROTOCOL_VERSION}")
        info = result.get("agentInfo")
        who = ""
        if isinstance(info, dict):
            who = f", agent {info.get('name')} {info.get('version') or ''}".rstrip()
        return f"protocol version {version}{who}"

    async def check_capabilities(self) -> str:
        caps = self.init.get("agentCapabilities", {})
        if not isinstance(caps, dict):
            raise _Failed("agentCapabilities is not an object")
        if not isinstance(caps.get("loadSession", False), bool):
            raise _Failed("loadSession is not a boolean")
        for group in ("promptCapabilities", "mcpCapabilities"):
            value = caps.get(group, {})
            if not isinstance(value, dict):
                raise _Failed(f"{group} is not an object")
            for key, flag in value.items():
                if key != "_meta" and not isinstance(flag, bool):
                    raise _Failed(f"{group}.{key} is not a boolean")
        sessions = caps.get("sessionCapabilities", {})
        if sessions is not None and not isinstance(sessions, dict):
            raise _Failed("sessionCapabilities is not an object")
        for key, value in (sessions or {}).items():
            if key != "_meta" and value is not None and not isinstance(value, dict):
                raise _Failed(f"sessionCapabilities.{key} is neither an object nor null")
        methods = self.init.get("authMethods", [])
        if not isinstance(methods, list) or not all(
                isinstance(m, dict) and isinstance(m.get("id"), str) for m in methods):
            raise _Failed("authMethods is not a list of methods with ids")
        advertised = [name for name in ("loadSession",) if caps.get(name)]
        advertised += [f"session/{k}" for k, v in (sessions or {}).items()
                       if k != "_meta" and v is not None]
        prompt = caps.get("promptCapabilities") or {}
        advertised += [f"prompt {k}" for k, v in prompt.items() if v is True]
        return ", ".join(advertised) or "nothing optional"

    async def authenticate(self) -> str:
        ids = [m.get("id") for m in self.init.get("authMethods") or [] if isinstance(m, dict)]
        if self.auth not in ids:
            raise _Failed(f"the agent offers no auth method {self.auth!r} (it offers "
                          f"{', '.join(map(str, ids)) or 'none'})")
        answer = await self.peer.request("authenticate", {"methodId": self.auth})
        _result(answer, "authenticate")
        return f"with {self.auth}"

    async def new_session(self) -> str:
        answer = await self.peer.request(
            "session/new", {"cwd": self.peer.workdir, "mcpServers": []})
        message = answer[1]
        if "error" in message and isinstance(message["error"], dict) and \
                message["error"].get("code") == -32000:
            raise _Failed("the agent requires authentication first (--auth METHOD_ID)")
        result = _result(answer, "session/new")
        session_id = result.get("sessionId") if isinstance(result, dict) else None
        if not isinstance(session_id, str) or not session_id:
            raise _Failed("the result has no sessionId")
        self.session_id = session_id
        return f"session {session_id}"

    def _prompt_params(self, text: str) -> dict[str, Any]:
        self.history.append(text)
        return {"sessionId": self.session_id, "prompt": [{"type": "text", "text": text}]}

    async def prompt(self) -> str:
        self.prompt_index = self.peer.arrivals
        answer = await self.peer.request("session/prompt", self._prompt_params(HELLO_PROMPT))
        self.prompt_done = answer[0]
        result = _result(answer, "session/prompt")
        reason = result.get("stopReason") if isinstance(result, dict) else None
        if reason not in STOP_REASONS:
            raise _Failed(f"stop reason {json.dumps(reason)} is not one of the protocol's")
        if reason == "cancelled":
            raise _Failed("stop reason cancelled, but nothing was cancelled")
        return f"stop reason {reason}"

    def _turn_updates(self, after: int, until: int | None = None) -> list[_Received]:
        return [u for u in self.peer.updates if u.session_id == self.session_id
                and u.index > after and (until is None or u.index < until)]

    async def updates_in_turn(self) -> str:
        assert self.prompt_index is not None and self.prompt_done is not None
        during = self._turn_updates(self.prompt_index, self.prompt_done)
        if not during:
            raise _Failed("no session/update arrived before the prompt's response")
        # Let stragglers of the turn arrive before judging that none came late.
        await asyncio.sleep(0.2)
        late = self._turn_updates(self.prompt_done)
        if late:
            raise _Failed(f"{len(late)} update(s) of the turn after its response")
        kinds = collections.Counter(
            u.update.get("sessionUpdate") for u in during if isinstance(u.update, dict))
        return f"{len(during)} updates ({', '.join(f'{k} {n}' for k, n in kinds.items())})"

    async def permission(self) -> str:
        assert self.prompt_index is not None and self.prompt_done is not None
        asked = [a for a in self.peer.asked if self.prompt_index < a.index < self.prompt_done]
        if not asked:
            raise _Skipped("the agent did not ask for permission")
        for request in asked:
            problem = _permission_problem(request.params, self.session_id or "")
            if problem:
                raise _Failed(f"session/request_permission: {problem}")
        chosen = asked[-1].answer or {}
        return f"{len(asked)} request(s), answered {json.dumps(chosen.get('outcome'))}"

    async def cancel(self) -> str:
        peer = self.peer
        before = peer.arrivals
        peer.hold_permissions = True
        try:
            future = peer.send_request("session/prompt", self._prompt_params(CANCEL_PROMPT))
            started = await peer.wait_for(
                peer.new_update,
                lambda: future.done() or bool(self._turn_updates(before))
                or any(a.index > before for a in peer.asked),
                peer.timeout)
            if future.done():
                raise _Skipped("the turn ended before it could be cancelled")
            if not started:
                raise _Failed(f"the turn showed nothing within {peer.timeout:g} s to cancel")
            peer.notify("session/cancel", {"sessionId": self.session_id})
            sent = time.perf_counter()
            # A cancelled turn's pending permission requests are answered cancelled.
            peer.answer_held({"outcome": {"outcome": "cancelled"}})
            answer = await peer.wait(future, "session/prompt after session/cancel",
                                     self.cancel_timeout)
        finally:
            peer.hold_permissions = False
            peer.answer_held({"outcome": {"outcome": "cancelled"}})
        took = time.perf_counter() - sent
        result = _result(answer, "session/prompt")
        reason = result.get("stopReason") if isinstance(result, dict) else None
        if reason != "cancelled":
            raise _Failed(f"stop reason {json.dumps(reason)} after session/cancel, not cancelled")
        return f"ended cancelled {took * 1000:.0f} ms after session/cancel"

    async def unknown_method(self) -> str:
        answer = await self.peer.request(UNKNOWN_METHOD, {})
        error = answer[1].get("error")
        code = error.get("code") if isinstance(error, dict) else None
        if code != METHOD_NOT_FOUND:
            got = f"error {code}" if error is not None else "a result"
            raise _Failed(f"{UNKNOWN_METHOD} answered {got}, not {METHOD_NOT_FOUND}")
        return f"answered {METHOD_NOT_FOUND}"

    async def load(self) -> str:
        before = self.peer.arrivals
        answer = await self.peer.request("session/load", {
            "sessionId": self.session_id, "cwd": self.peer.workdir, "mcpServers": []})
        result = _result(answer, "session/load")
        if not isinstance(result, dict) and result is not None:
            raise _Failed("the result is not an object")
        replay = self._turn_updates(before, answer[0])
        if not replay:
            raise _Failed("no history replayed before the response")
        return f"{len(replay)} updates replayed"

    async def list_sessions(self) -> str:
        answer = await self.peer.request("session/list", {})
        result = _result(answer, "session/list")
        sessions = result.get("sessions") if isinstance(result, dict) else None
        if not isinstance(sessions, list):
            raise _Failed("the result has no sessions list")
        for info in sessions:
            if not (isinstance(info, dict) and isinstance(info.get("sessionId"), str)
                    and isinstance(info.get("cwd"), str)):
                raise _Failed(f"session {json.dumps(info)} lacks a sessionId or cwd")
        cursor = result.get("nextCursor")
        if cursor is not None and not isinstance(cursor, str):
            raise _Failed("nextCursor is not a string")
        return f"{len(sessions)} session(s)"

    async def resume(self) -> str:
        answer = await self.peer.request("session/resume", {
            "sessionId": self.session_id, "cwd": self.peer.workdir, "mcpServers": []})
        result = _result(answer, "session/resume")
        if not isinstance(result, dict):
            raise _Failed("the result is not an object")
        return "resumed"

    async def close(self) -> str:
        answer = await self.peer.request("session/close", {"sessionId": self.session_id})
        result = _result(answer, "session/close")
        if not isinstance(result, dict):
            raise _Failed("the result is not an object")
        return "closed"

    async def framing(self) -> str:
        if self.peer.violations:
            shown = "; ".join(self.peer.violations[:3])
            more = len(self.peer.violations) - 3
            raise _Failed(shown + (f" (and {more} more)" if more > 0 else ""))
        return f"{self.peer.lines} lines"


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("velnor_sdk")
    except Exception:
        return "0"


@dataclass
class Report:
    command: list[str]
    steps: list[Step]
    init: dict[str, Any]
    stderr_tail: list[str]

    @property
    def ok(self) -> bool:
        return all(step.status != FAIL for step in self.steps)

    def count(self, status: str) -> int:
        return sum(step.status == status for step in self.steps)

    def to_json(self) -> dict[str, Any]:
        return {
            "command": self.command,
            "ok": self.ok,
            "protocolVersion": self.init.get("protocolVersion"),
            "agentInfo": self.init.get("agentInfo"),
            "agentCapabilities": self.init.get("agentCapabilities"),
            "passed": self.count(PASS), "failed": self.count(FAIL),
            "skipped": self.count(SKIP),
            "steps": [step.to_json() for step in self.steps],
        }


async def check(command: Sequence[str], *, timeout: float = 10.0,
                cancel_timeout: float = 5.0, auth: str | None = None) -> Report:
    """Run the suite against ``command``; raises :class:`StartError` when it cannot start."""
    workdir = tempfile.mkdtemp(prefix="velnor-check-")
    try:
        peer = Peer(command, os.path.realpath(workdir), timeout)
        await peer.start()
        suite = Suite(peer, cancel_timeout, auth)
        try:
            await suite.run()
        finally:
            await peer.stop()
        return Report(list(command), suite.steps, suite.init, list(peer.stderr_tail))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def print_table(report: Report, out: TextIO, color: bool) -> None:
    marks = {PASS: ("pass", "32"), FAIL: ("FAIL", "31"), SKIP: ("skip", "33")}
    width = max(len(step.name) for step in report.steps)
    for step in report.steps:
        word, code = marks[step.status]
        mark = f"\033[{code}m{word}\033[0m" if color else word
        took = f"{step.seconds * 1000:7.0f} ms" if step.status != SKIP else " " * 10
        out.write(f"{step.name:<{width}}  {mark}  {took}  {step.detail}\n")
    out.write(f"\n{report.count(PASS)} passed, {report.count(FAIL)} failed, "
              f"{report.count(SKIP)} skipped\n")
    if not report.ok and report.stderr_tail:
        out.write("last lines of the agent's stderr:\n")
        for line in report.stderr_tail[-5:]:
            out.write(f"  {line}\n")
    out.flush()


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--json", action="store_true", help="print a JSON report instead")
    parser.add_argument("--timeout", type=float, default=10.0, metavar="SECONDS",
                        help="bound on each step's waits (default 10)")
    parser.add_argument("--cancel-timeout", type=float, default=5.0, metavar="SECONDS",
                        help="time a cancelled turn has to end (default 5)")
    parser.add_argument("--auth", metavar="METHOD_ID",
                        help="authenticate with this method before creating sessions")


def run_command(args: argparse.Namespace, command: list[str], out: TextIO = sys.stdout) -> int:
    """0: every step passed or was skipped; 1: some failed; 2: the agent did not start."""
    try:
        report = asyncio.run(check(command, timeout=args.timeout,
                                   cancel_timeout=args.cancel_timeout, auth=args.auth))
    except StartError as error:
        print(f"velnor check: {error}", file=sys.stderr)
        return 2
    if args.json:
        json.dump(report.to_json(), out, indent=2)
        out.write("\n")
        out.flush()
    else:
        print_table(report, out, out.isatty() and "NO_COLOR" not in os.environ)
    return 0 if report.ok else 1
