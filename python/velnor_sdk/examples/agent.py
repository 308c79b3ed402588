"""A small, friendly ACP agent written with nothing but the standard library.

Run it with ``python -m velnor_sdk.examples.agent`` (or give this file's
path to Python) and point an ACP client at its stdin and stdout.  It is meant
to be read: every message it sends is a plain dict in the exact shape the
Agent Client Protocol defines.

The protocol in one paragraph: the client and the agent exchange JSON-RPC 2.0
messages, one compact JSON object per line.  The client calls ``initialize``
once, creates a conversation with ``session/new`` (or reopens one with
``session/load``), then sends ``session/prompt`` requests.  While a prompt
runs, the agent streams ``session/update`` notifications (text, thoughts,
plans, tool calls) and may ask the client for permission with a
``session/request_permission`` request.  The turn ends when the agent answers
the prompt with a ``stopReason``.  The client can interrupt a turn at any time
with the ``session/cancel`` notification; the agent then ends the turn with
the stop reason ``"cancelled"``.

What a turn of this agent looks like:
  1. a thought ("agent_thought_chunk"),
  2. a plan of three steps ("plan"),
  3. a tool call that lists the session's working directory ("tool_call"),
     announced as pending,
  4. a permission request for that tool call,
  5. the tool call running and finishing ("tool_call_update"), or failing
     when the user declined,
  6. when the client offers its file system ("fs" in the client capabilities
     of ``initialize``): a note written into the working directory through
     ``fs/write_text_file`` (a tool call of kind "edit" with a diff) and read
     back with ``fs/read_text_file``; when it offers terminals: a short command
     run in a client terminal (``terminal/create``, ``terminal/wait_for_exit``,
     ``terminal/output``, ``terminal/release``),
  7. the answer, streamed a few words at a time ("agent_message_chunk").

Options: ``--fast`` removes every delay (tests use it); ``--delay SECONDS``
sets the pause between streamed pieces (default 0.03, also read from the
environment variable VELNOR_EXAMPLE_AGENT_DELAY).
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
from dataclasses import dataclass, field
from typing import Any

# A JSON object as the json module reads it.
JsonObject = dict[str, Any]

AGENT_NAME = "velnor-example-agent"
AGENT_VERSION = "0.1.0"
PROTOCOL_VERSION = 1

MODES = [
    {"id": "ask", "name": "Ask", "description": "Answer questions, look but do not touch"},
    {"id": "code", "name": "Code", "description": "Work on the files of the workspace"},
]

# JSON-RPC error codes the agent uses.
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
RESOURCE_NOT_FOUND = -32002


class RpcError(Exception):
    """Raised by a handler to answer its request with a JSON-RPC error."""

    def __init__(self, code: int, message: str, data: Any = None) -> None:
        super().__init__(message)
        self.code, self.message, self.data = code, message, data

    def to_json(self) -> JsonObject:
        error = {"code": self.code, "message": self.message}
        if self.data is not None:
            error["data"] = self.data
        return error


class TurnCancelled(Exception):
    """The client sent session/cancel for the running turn."""


@dataclass
class Session:
    session_id: str
    cwd: str
    mode_id: str = "ask"
    # (role, text) pairs, replayed to the client by session/load.
    history: list[tuple[str, str]] = field(default_factory=list)
    cancel: asyncio.Event | None = None


class Connection:
    """JSON-RPC over stdin/stdout: one line per message, flushed at once."""

    def __init__(self) -> None:
        self._next_id = 0
        self._waiting: dict[Any, asyncio.Future[Any]] = {}

    def send(self, message: JsonObject) -> None:
        line = json.dumps({"jsonrpc": "2.0", **message}, separators=(",", ":"), ensure_ascii=False)
        try:
            sys.stdout.buffer.write(line.encode("utf-8") + b"\n")
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            os._exit(0)  # the client is gone; there is nobody left to answer

    def notify(self, method: str, params: JsonObject) -> None:
        self.send({"method": method, "params": params})

    async def request(self, method: str, params: JsonObject) -> Any:
        """Send a request to the client and wait for its result."""
        self._next_id += 1
        request_id = self._next_id
        future = asyncio.get_running_loop().create_future()
        self._waiting[request_id] = future
        self.send({"id": request_id, "method": method, "params": params})
        try:
            return await future
        finally:
            self._waiting.pop(request_id, None)

    def deliver(self, message: JsonObject) -> None:
        """Hand a response from the client to the request waiting for it."""
        future = self._waiting.get(message.get("id"))
        if future is None or future.done():
            return
        if "error" in message and "result" not in message:
            error = message["error"] or {}
            future.set_exception(RpcError(error.get("code", INTERNAL_ERROR), error.get("message", "")))
        else:
            future.set_result(message.get("result"))

    def close_pending(self) -> None:
        for future in self._waiting.values():
            if not future.done():
                future.set_exception(ConnectionError("client went away"))


class ExampleAgent:
    def __init__(self, connection: Connection, delay: float) -> None:
        self.conn = connection
        self.delay = delay
        self.sessions: dict[str, Session] = {}
        self._session_counter = 0
        self.client_capabilities: JsonObject = {}

    # ---- dispatch -----------------------------------------------------------

    async def handle_request(self, message: JsonObject) -> None:
        """Answer one request from the client, with a result or an error."""
        handlers = {
            "initialize": self.initialize,
            "session/new": self.new_session,
            "session/load": self.load_session,
            "session/set_mode": self.set_mode,
            "session/prompt": self.prompt,
        }
        handler = handlers.get(message["method"])
        try:
            if handler is None:
                raise RpcError(METHOD_NOT_FOUND, "Method not found")
            params = message.get("params")
            result = await handler(params if isinstance(params, dict) else {})
            self.conn.send({"id": message["id"], "result": result})
        except RpcError as error:
            self.conn.send({"id": message["id"], "error": error.to_json()})
        except Exception as error:  # a bug here must not take the agent down
            self.conn.send({"id": message["id"],
                            "error": {"code": INTERNAL_ERROR, "message": "Internal error",
                                      "data": str(error)}})

    def handle_notification(self, message: JsonObject) -> None:
        if message["method"] == "session/cancel":
            params = message.get("params") or {}
            session = self.sessions.get(str(params.get("sessionId")))
            if session is not None and session.cancel is not None:
                session.cancel.set()
        # Other notifications (including "_"-prefixed extensions) are ignored.

    # ---- handshake and sessions -----------------------------------------------

    async def initialize(self, params: JsonObject) -> JsonObject:
        caps = params.get("clientCapabilities")
        self.client_capabilities = caps if isinstance(caps, dict) else {}
        # Answer with the client's version when we speak it, else with ours.
        return {
            "protocolVersion": PROTOCOL_VERSION,
            "agentCapabilities": {
                "loadSession": True,
                "promptCapabilities": {"image": False, "audio": False, "embeddedContext": False},
            },
            "agentInfo": {"name": AGENT_NAME, "title": "Velnor example agent",
                          "version": AGENT_VERSION},
            "authMethods": [],
        }

    def _modes(self, session: Session) -> JsonObject:
        return {"currentModeId": session.mode_id, "availableModes": MODES}

    async def new_session(self, params: JsonObject) -> JsonObject:
        self._session_counter += 1
        session_id = f"example-{os.getpid()}-{self._session_counter}"
        session = Session(session_id, str(params.get("cwd") or os.getcwd()))
        self.sessions[session_id] = session
        return {"sessionId": session_id, "modes": self._modes(session)}

    async def load_session(self, params: JsonObject) -> JsonObject:
        session = self._session(params)
        if params.get("cwd"):
            session.cwd = str(params["cwd"])
        # Loading replays the conversation so the client can show it again.
        for role, text in session.history:
            kind = "user_message_chunk" if role == "user" else "agent_message_chunk"
            self._update(session, {"sessionUpdate": kind, "content": {"type": "text", "text": text}})
        return {"modes": self._modes(session)}

    async def set_mode(self, params: JsonObject) -> JsonObject:
        session = self._session(params)
        mode_id = params.get("modeId")
        if mode_id not in {m["id"] for m in MODES}:
            raise RpcError(INVALID_PARAMS, "Invalid params", f"unknown mode: {mode_id}")
        session.mode_id = mode_id
        return {}

    def _session(self, params: JsonObject) -> Session:
        session = self.sessions.get(str(params.get("sessionId")))
        if session is None:
            raise RpcError(RESOURCE_NOT_FOUND, "Resource not found",
                           f"unknown session: {params.get('sessionId')}")
        return session

    # ---- a prompt turn ------------------------------------------------------------

    async def prompt(self, params: JsonObject) -> JsonObject:
        session = self._session(params)
        if session.cancel is not None:
            raise RpcError(INVALID_PARAMS, "Invalid params", "a prompt is already running")
        text = " ".join(
            block.get("text", "") for block in params.get("prompt") or []
            if isinstance(block, dict) and block.get("type") == "text"
        ).strip()
        session.history.append(("user", text))
        session.cancel = asyncio.Event()
        try:
            reply = await self._run_turn(session, text)
            session.history.append(("agent", reply))
            return {"stopReason": "end_turn"}
        except TurnCancelled:
            return {"stopReason": "cancelled"}
        finally:
            session.cancel = None

    async def _run_turn(self, session: Session, text: str) -> str:
        await self._stream(session, "agent_thought_chunk",
                           f"The user said {text!r}. I'll look at the workspace before answering.")

        steps = ["Read the request", "Look at the workspace", "Write the answer"]
        await self._plan(session, steps, done=1)

        # Announce the tool call first, then ask before running it.
        call_id = "list-files"
        self._update(session, {
            "sessionUpdate": "tool_call",
            "toolCallId": call_id,
            "title": "List the files of the working directory",
            "kind": "read",
            "status": "pending",
            "rawInput": {"path": session.cwd},
            "locations": [{"path": session.cwd}],
        })
        allowed = await self._ask_permission(session, call_id)
        if allowed:
            self._update(session, {"sessionUpdate": "tool_call_update", "toolCallId": call_id,
                                   "status": "in_progress"})
            await self._pause(session)
            summary = list_directory(session.cwd)
            self._update(session, {
                "sessionUpdate": "tool_call_update",
                "toolCallId": call_id,
                "status": "completed",
                "content": [{"type": "content", "content": {"type": "text", "text": summary}}],
                "rawOutput": {"summary": summary},
            })
            finding = f"With your permission I looked around: {summary}"
        else:
            self._update(session, {
                "sessionUpdate": "tool_call_update",
                "toolCallId": call_id,
                "status": "failed",
                "content": [{"type": "content",
                             "content": {"type": "text", "text": "Permission denied by the user"}}],
            })
            finding = "You declined the tool call, so I did not look at the workspace."
        finding += await self._use_client_services(session)
        await self._plan(session, steps, done=2)

        said = f'"{text}"' if text else "nothing at all"
        reply = (f"Hello! I'm the Velnor example agent, working in {session.mode_id} mode. "
                 f"You said {said}. {finding} Have a nice day!")
        await self._stream(session, "agent_message_chunk", reply)
        await self._plan(session, steps, done=3)
        return reply

    async def _use_client_services(self, session: Session) -> str:
        """Writes and reads a note through the client's file system and runs a
        command in a client terminal, for what the client offers."""
        found = ""
        fs = self.client_capabilities.get("fs") or {}
        if fs.get("writeTextFile") and fs.get("readTextFile"):
            path = os.path.join(session.cwd, "velnor-notes.md")
            note = f"# Notes\n\nVisited by {AGENT_NAME} in session {session.session_id}.\n"
            self._update(session, {
                "sessionUpdate": "tool_call", "toolCallId": "write-notes",
                "title": "Write velnor-notes.md", "kind": "edit", "status": "in_progress",
                "locations": [{"path": path}],
            })
            try:
                await self.conn.request("fs/write_text_file", {
                    "sessionId": session.session_id, "path": path, "content": note})
                back = await self.conn.request("fs/read_text_file", {
                    "sessionId": session.session_id, "path": path, "line": 1, "limit": 1})
                self._update(session, {
                    "sessionUpdate": "tool_call_update", "toolCallId": "write-notes",
                    "status": "completed",
                    "content": [{"type": "diff", "path": path, "oldText": None, "newText": note}],
                })
                first = str((back or {}).get("content", "")).strip()
                found += f" I wrote {path} through your editor; its first line reads {first!r}."
            except RpcError as error:
                self._update(session, {"sessionUpdate": "tool_call_update",
                                       "toolCallId": "write-notes", "status": "failed"})
                found += f" Your editor refused my note: {error.message}."
        if self.client_capabilities.get("terminal"):
            found += await self._run_in_terminal(session)
        return found

    async def _run_in_terminal(self, session: Session) -> str:
        command = [sys.executable, "-c", "print('hello from a client terminal')"]
        self._update(session, {
            "sessionUpdate": "tool_call", "toolCallId": "terminal", "title": "Say hello",
            "kind": "execute", "status": "in_progress", "rawInput": {"command": command},
        })
        try:
            created = await self.conn.request("terminal/create", {
                "sessionId": session.session_id, "command": command[0], "args": command[1:],
                "cwd": session.cwd, "outputByteLimit": 4096})
            terminal_id = created["terminalId"]
            ids = {"sessionId": session.session_id, "terminalId": terminal_id}
            self._update(session, {
                "sessionUpdate": "tool_call_update", "toolCallId": "terminal",
                "content": [{"type": "terminal", "terminalId": terminal_id}],
            })
            status = await self.conn.request("terminal/wait_for_exit", ids)
            output = await self.conn.request("terminal/output", ids)
            await self.conn.request("terminal/release", ids)
            self._update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "terminal",
                                   "status": "completed"})
            return (f" In your terminal the command said {output['output'].strip()!r} and "
                    f"exited with {status.get('exitCode')}.")
        except (RpcError, KeyError, TypeError) as error:
            self._update(session, {"sessionUpdate": "tool_call_update", "toolCallId": "terminal",
                                   "status": "failed"})
            return f" Your terminal refused my command: {error}."

    async def _ask_permission(self, session: Session, call_id: str) -> bool:
        """Ask the client; True when the user picked an allow option."""
        options = [
            {"optionId": "allow", "name": "Allow once", "kind": "allow_once"},
            {"optionId": "reject", "name": "Reject", "kind": "reject_once"},
        ]
        answer = asyncio.ensure_future(self.conn.request("session/request_permission", {
            "sessionId": session.session_id,
            "toolCall": {"toolCallId": call_id, "title": "List the files of the working directory",
                         "kind": "read", "status": "pending", "rawInput": {"path": session.cwd}},
            "options": options,
        }))
        # A client that cancels the turn should answer the pending request
        # with the "cancelled" outcome, but the turn ends either way.
        assert session.cancel is not None
        cancelled = asyncio.ensure_future(session.cancel.wait())
        await asyncio.wait({answer, cancelled}, return_when=asyncio.FIRST_COMPLETED)
        cancelled.cancel()
        if not answer.done():
            answer.cancel()
        self._check_cancel(session)
        try:
            result = answer.result()
        except RpcError:
            return False
        outcome = (result or {}).get("outcome") or {}
        if outcome.get("outcome") != "selected":
            return False
        kinds = {o["optionId"]: o["kind"] for o in options}
        return str(kinds.get(str(outcome.get("optionId")), "")).startswith("allow")

    # ---- helpers ---------------------------------------------------------------------

    def _update(self, session: Session, update: JsonObject) -> None:
        self.conn.notify("session/update", {"sessionId": session.session_id, "update": update})

    async def _plan(self, session: Session, steps: list[str], done: int) -> None:
        entries = [{"content": step, "priority": "medium",
                    "status": "completed" if i < done else "in_progress" if i == done else "pending"}
                   for i, step in enumerate(steps)]
        self._update(session, {"sessionUpdate": "plan", "entries": entries})
        await self._pause(session)

    async def _stream(self, session: Session, kind: str, text: str) -> None:
        """Send ``text`` a few words at a time, like a model producing tokens."""
        words = text.split(" ")
        for start in range(0, len(words), 3):
            piece = " ".join(words[start:start + 3])
            if start + 3 < len(words):
                piece += " "
            self._update(session, {"sessionUpdate": kind, "content": {"type": "text", "text": piece}})
            await self._pause(session)

    async def _pause(self, session: Session) -> None:
        """Wait between steps; a cancel ends the turn right here."""
        self._check_cancel(session)
        if self.delay > 0:
            assert session.cancel is not None
            try:
                await asyncio.wait_for(session.cancel.wait(), self.delay)
            except asyncio.TimeoutError:
                pass
        else:
            await asyncio.sleep(0)  # still give session/cancel a chance to arrive
        self._check_cancel(session)

    def _check_cancel(self, session: Session) -> None:
        if session.cancel is not None and session.cancel.is_set():
            raise TurnCancelled


def list_directory(path: str) -> str:
    try:
        names = sorted(os.listdir(path))
    except OSError as error:
        return f"I could not read {path} ({error.strerror})."
    if not names:
        return f"{path} is empty."
    shown = ", ".join(names[:5]) + (", ..." if len(names) > 5 else "")
    return f"{path} holds {len(names)} entries ({shown})."


async def serve(delay: float) -> None:
    connection = Connection()
    agent = ExampleAgent(connection, delay)
    loop = asyncio.get_running_loop()
    tasks: set[asyncio.Task[None]] = set()
    stdin = sys.stdin.buffer
    while True:
        # Reading in a worker thread works for pipes, files and terminals alike.
        line = await loop.run_in_executor(None, stdin.readline)
        if not line:
            break
        try:
            message = json.loads(line)
        except ValueError:
            connection.send({"error": {"code": -32700, "message": "Parse error"}, "id": None})
            continue
        if not isinstance(message, dict):
            connection.send({"error": {"code": -32600, "message": "Invalid request"}, "id": None})
            continue
        if "method" not in message:
            connection.deliver(message)  # a response to one of our requests
        elif message.get("id") is None:
            agent.handle_notification(message)
        else:
            # Each request runs as its own task, so the agent keeps reading
            # (cancel notifications, permission answers) while a turn runs.
            task = asyncio.create_task(agent.handle_request(message))
            tasks.add(task)
            task.add_done_callback(tasks.discard)
    # The client closed our input: nobody will answer permission requests now.
    connection.close_pending()
    for session in agent.sessions.values():
        if session.cancel is not None:
            session.cancel.set()
    if tasks:
        await asyncio.wait(tasks, timeout=5)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="A small example ACP agent on stdin/stdout.")
    parser.add_argument("--fast", action="store_true", help="no delays between streamed pieces")
    parser.add_argument("--delay", type=float,
                        default=float(os.environ.get("VELNOR_EXAMPLE_AGENT_DELAY", "0.03")),
                        help="seconds between streamed pieces (default 0.03)")
    args = parser.parse_args(argv)
    try:
        asyncio.run(serve(0.0 if args.fast else max(0.0, args.delay)))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
