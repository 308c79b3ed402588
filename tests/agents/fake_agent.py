#!/usr/bin/env python3
r"""A scriptable ACP agent for the client's test suites.

Run it as the agent program of a client under test:

    python fake_agent.py [--script JSON-or-PATH] [--record PATH] [--sent PATH]

``--record`` appends every raw line received on stdin to PATH exactly as
received (bytes preserved, line feed included), one unbuffered write per
line, before the line is acted on.  ``--sent`` does the same for every byte
string the agent writes.  Without ``--script`` the environment variable
FAKE_AGENT_SCRIPT is used, and FAKE_AGENT_RECORD stands in for ``--record``.
A script argument that starts with "{" is JSON text, anything else a path.

Without a script the agent answers ``initialize``, every session method, and
echoes each prompt back as one text chunk ("echo: " + prompt text).

Script (a JSON object; every key optional)
------------------------------------------
protocol_version     int, default 1
agent_info           object or null (null leaves it out);
                     default {"name": "fake-agent", "version": "0.1.0"}
agent_capabilities   object, replaces the default capabilities
auth_methods         list of AuthMethod objects
require_auth         true, or a list of accepted methodIds: every method but
                     initialize/authenticate fails with -32000 "Authentication
                     required" until ``authenticate`` names an accepted id
                     (true accepts the ids of auth_methods, default "token")
session_ids          list of ids handed out by session/new and session/fork
                     in order; afterwards "sess-N" from a counter
initialize           reply recipe for initialize
methods              {method: reply recipe, or a list of reply recipes used one
                     per call, the last one repeating}
prompt               turn recipe used for every prompt
prompts              list of turn recipes, one per prompt, the last repeating
prompt_by_text       {prompt text: turn recipe}: the turn of a prompt whose
                     text is exactly a key; before prompt/prompts
on_start             actions run at start-up, before any line is read
request_id_prefix    ids of agent requests become "<prefix>N" (default ints)
eof_exit             exit code once stdin closes (default 0); running turns
                     get eof_grace seconds (default 5) to finish first
pid_file             path the agent writes its process id to at start-up
pid_dir              directory the agent creates an empty file named by its
                     process id in at start-up (one per agent of a pool)
save_on_eof          path the agent writes "saved" plus the ids of the sessions
                     it served (one a line) to once stdin closes, before exiting
ignore_eof           true: the agent stays after stdin closes (until killed)
ignore_sigterm       true: SIGTERM is ignored

Reply recipe: {"delay": s, "before": [actions], "exit": code, "no_reply": true,
"raw": "line" | [lines], "raw_with_id": "line" | [lines] (each "{id}" replaced by
the request's id as JSON), "error": {code, message, data} | "message" | code,
"result": any (null gives "result":null), "result_extra": {merged into the
default result}, "after": [actions]}, applied in that order; without
error/result/raw/raw_with_id the method's default result is sent.

Turn recipe: a reply recipe for session/prompt plus "actions": [...],
"stop_reason" (default "end_turn"), "ignore_cancel", "cancel_stop_reason"
(default "cancelled"); shortcuts "echo": prefix, "stream_chunks": N with
"chunk_text".  A plain list is taken as {"actions": list}.  A session/cancel
for the turn's session stops the actions and answers with the cancel stop
reason, unless ignore_cancel is set.

Actions (one-key objects; "session_id" may be added to target another
session):
  {"text": s} {"thought": s} {"user_text": s}   content chunks
  {"update": {...}}                 any session/update body, sent verbatim
  {"tool_call": {...}} {"tool_call_update": {...}}
  {"plan": [entries]} {"mode": id} {"commands": [...]} {"usage": {...}}
  {"session_info": {...}} {"config_options": [...]}
  {"notify": {"method": m, "params": v | "params_raw": text}}
  {"raw": s | [s, ...]}             lines written as given, "\n" appended
  {"raw_hex": "ff0a..."}            bytes written as given, "\n" appended
  {"huge": N}                       one text-chunk line of exactly N bytes
  {"stream": N | {"count", "text", "kind", "flush_each", "interval"}}
                                    ("{i}" in text is replaced by the chunk's
                                    index; interval s paces one line at a time)
  {"echo": prefix}                  text chunk: prefix + the prompt's text
  {"permission": {"tool_call", "options", "params", "timeout", "report"}}
      asks session/request_permission, waits for the answer, then (unless
      report is false) sends the text chunk "permission:selected:<optionId>",
      "permission:cancelled", "permission:error:<code>" or
      "permission:timeout"
  {"request": {"method", "params", "timeout", "report", "id"}}
      sends a request, waits, then sends the text chunk "reply:" + compact
      sorted JSON of {"result": ...} or {"error": ...} (or "reply:timeout")
  {"sleep": s} {"wait_cancel": timeout-or-null}
  {"exit": code} {"signal": signum} {"close_stdout": true} {"stderr": text}
"""

from __future__ import annotations

import argparse
import json
import os
import queue
import signal
import sys
import threading
import time
from typing import Any

STANDARD_MESSAGES = {
    -32700: "Parse error",
    -32600: "Invalid request",
    -32601: "Method not found",
    -32602: "Invalid params",
    -32603: "Internal error",
    -32800: "Request cancelled",
    -32000: "Authentication required",
    -32002: "Resource not found",
}

DEFAULT_AGENT_INFO = {"name": "fake-agent", "version": "0.1.0"}
DEFAULT_CAPABILITIES = {
    "loadSession": True,
    "promptCapabilities": {"image": False, "audio": False, "embeddedContext": True},
    "sessionCapabilities": {"list": {}, "fork": {}, "resume": {}, "close": {}},
}
DEFAULT_PERMISSION_OPTIONS = [
    {"optionId": "allow", "name": "Allow", "kind": "allow_once"},
    {"optionId": "reject", "name": "Reject", "kind": "reject_once"},
]
DEFAULT_TOOL_CALL = {
    "toolCallId": "call-1",
    "title": "Run tool",
    "kind": "execute",
    "status": "pending",
    "rawInput": {"command": "true"},
}
# Methods that stay reachable before authentication.
OPEN_METHODS = {"initialize", "authenticate"}
EOF = object()


def dumps(value: Any) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def make_error(recipe: Any) -> dict:
    if isinstance(recipe, str):
        return {"code": -32603, "message": recipe}
    if isinstance(recipe, int):
        return {"code": recipe, "message": STANDARD_MESSAGES.get(recipe, "error")}
    code = recipe.get("code", -32603)
    error = {"code": code, "message": recipe.get("message", STANDARD_MESSAGES.get(code, "error"))}
    if "data" in recipe:
        error["data"] = recipe["data"]
    return error


def pick(recipe: Any, index: int) -> Any:
    """A list of recipes is consumed one per call; the last one repeats."""
    if isinstance(recipe, list):
        return recipe[min(index, len(recipe) - 1)] if recipe else {}
    return recipe


class Wire:
    """Serialised writes to stdout; every write is a complete set of lines."""

    def __init__(self, sent_path: str | None) -> None:
        self.lock = threading.Lock()
        self.fd = 1
        self.sent = open(sent_path, "ab", buffering=0) if sent_path else None

    def write(self, data: bytes) -> None:
        with self.lock:
            view = memoryview(data)
            try:
                while view:
                    view = view[os.write(self.fd, view):]
            except OSError:
                # The client has gone away; nobody is left to talk to.
                os._exit(0)
            if self.sent is not None:
                self.sent.write(data)

    def send(self, message: dict) -> None:
        self.write(dumps(message) + b"\n")

    def close(self) -> None:
        with self.lock:
            os.close(self.fd)
            self.fd = os.open(os.devnull, os.O_WRONLY)


class Context:
    """What actions need to know about the request they run for."""

    def __init__(self, session_id: str, prompt_text: str = "") -> None:
        self.session_id = session_id
        self.prompt_text = prompt_text
        self.cancelled = threading.Event()
        self.running = False  # a turn thread owns it (and unregisters it)
        self.ignore_cancel = False


class Cancelled(Exception):
    pass


class FakeAgent:
    def __init__(self, script: dict, record_path: str | None, sent_path: str | None) -> None:
        self.script = script
        self.wire = Wire(sent_path)
        self.record = open(record_path, "ab", buffering=0) if record_path else None
        self.work: queue.Queue = queue.Queue()
        self.lock = threading.Lock()
        self.pending: dict[str, queue.Queue] = {}
        self.turns: list[Context] = []
        self.calls: dict[str, int] = {}
        self.next_request_id = 0
        self.session_counter = 0
        self.sessions: list[dict] = []
        self.authenticated = not script.get("require_auth")
        self.eof = False
        self.sessions_seen: set[str] = set()
        self.turn_threads: list[threading.Thread] = []
        methods = dict(script.get("methods") or {})
        if "initialize" in script:
            methods.setdefault("initialize", script["initialize"])
        # "prompt" is one turn for every prompt; "prompts" one turn per prompt.
        if "prompts" in script:
            methods.setdefault("session/prompt", script["prompts"])
        elif "prompt" in script:
            methods.setdefault("session/prompt", [script["prompt"]])
        self.methods = methods

    # ---- reading -----------------------------------------------------------

    def read_loop(self) -> None:
        stdin = sys.stdin.buffer
        while True:
            line = stdin.readline()
            if not line:
                self.work.put(EOF)
                return
            if self.record is not None:
                self.record.write(line)
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if not isinstance(message, dict):
                continue
            method = message.get("method")
            if isinstance(method, str):
                if message.get("id") is None:
                    if method == "session/cancel":
                        params = message.get("params") or {}
                        self.cancel(params.get("sessionId") if isinstance(params, dict) else None)
                    # other notifications are only recorded
                elif method == "session/prompt":
                    # Registered here, in wire order, so that a cancel read
                    # right after this line always finds its turn.
                    params = message.get("params")
                    params = params if isinstance(params, dict) else {}
                    context = Context(str(params.get("sessionId", "")),
                                      prompt_text(params.get("prompt")))
                    with self.lock:
                        self.turns.append(context)
                    self.work.put((message, context))
                else:
                    self.work.put((message, None))
            elif "id" in message:
                key = json.dumps(message["id"])
                with self.lock:
                    waiter = self.pending.pop(key, None)
                if waiter is not None:
                    waiter.put(message)

    def cancel(self, session_id: Any) -> None:
        with self.lock:
            turns = list(self.turns)
        for turn in turns:
            if not turn.ignore_cancel and (session_id is None or turn.session_id == session_id):
                turn.cancelled.set()

    # ---- main loop ---------------------------------------------------------

    def run(self) -> None:
        if self.script.get("ignore_sigterm"):
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if self.script.get("pid_file"):
            with open(self.script["pid_file"], "w", encoding="utf-8") as f:
                f.write(str(os.getpid()))
        if self.script.get("pid_dir"):
            open(os.path.join(self.script["pid_dir"], str(os.getpid())), "w").close()
        threading.Thread(target=self.read_loop, name="reader", daemon=True).start()
        try:
            self.run_actions(self.script.get("on_start") or [], Context(self.default_session()))
        except Cancelled:
            pass
        while True:
            message = self.work.get()
            if message is EOF:
                self.finish()
            message, context = message
            try:
                self.guarded(self.handle_request, message, context)
            finally:
                if context is not None and not context.running:
                    self.end_turn(context)

    def guarded(self, handler, message: dict, *args) -> None:
        """A broken script must show up as an error reply, never as a hang."""
        try:
            handler(message, *args)
        except Exception as error:
            text = f"fake agent script error: {type(error).__name__}: {error}"
            sys.stderr.write(text + "\n")
            sys.stderr.flush()
            self.wire.send({"jsonrpc": "2.0", "error": {"code": -32603, "message": text},
                            "id": message.get("id")})

    def finish(self) -> None:
        """Stdin is closed: let running turns finish their replies, then exit."""
        with self.lock:
            self.eof = True
            waiters = list(self.pending.values())
            self.pending.clear()
            threads = list(self.turn_threads)
        for waiter in waiters:
            waiter.put(None)  # nobody can answer any more
        deadline = float(self.script.get("eof_grace", 5))
        for thread in threads:
            thread.join(deadline)
        if self.script.get("save_on_eof"):
            path = self.script["save_on_eof"]
            ids = self.sessions_seen | {str(x["sessionId"]) for x in self.sessions}
            with open(path + ".tmp", "w", encoding="utf-8") as f:
                f.write("\n".join(["saved", *sorted(ids)]) + "\n")
            os.replace(path + ".tmp", path)
        if self.script.get("ignore_eof"):
            threading.Event().wait(120)  # bounded: a test that forgets it still ends
        os._exit(int(self.script.get("eof_exit", 0)))

    def end_turn(self, context: Context) -> None:
        with self.lock:
            if context in self.turns:
                self.turns.remove(context)

    def handle_request(self, message: dict, turn: Context | None) -> None:
        method = message["method"]
        params = message.get("params")
        params = params if isinstance(params, dict) else {}
        if isinstance(params.get("sessionId"), str):
            self.sessions_seen.add(params["sessionId"])
        index = self.calls.get(method, 0)
        self.calls[method] = index + 1
        recipe = pick(self.methods.get(method), index)
        if not self.authenticated and method not in OPEN_METHODS:
            if recipe is None:
                recipe = {}
            if "result" not in recipe and "error" not in recipe:
                self.wire.send(
                    {"jsonrpc": "2.0", "error": make_error(-32000), "id": message["id"]}
                )
                return
        if turn is not None:
            by_text = self.script.get("prompt_by_text") or {}
            if turn.prompt_text in by_text:
                recipe = by_text[turn.prompt_text]
            turn.running = True
            thread = threading.Thread(
                target=self.guarded, args=(self.run_turn, message, turn_recipe(recipe), turn),
                daemon=True,
            )
            with self.lock:
                self.turn_threads = [t for t in self.turn_threads if t.is_alive()]
                self.turn_threads.append(thread)
            thread.start()
            return
        handler = getattr(self, "default_" + method.replace("/", "_"), None)
        if handler is None and recipe is None:
            self.wire.send({"jsonrpc": "2.0", "error": make_error(-32601), "id": message["id"]})
            return
        context = Context(str(params.get("sessionId") or self.default_session()))
        self.reply(message, recipe or {}, context, lambda: handler(params) if handler else {})

    def run_turn(self, message: dict, recipe: dict, context: Context) -> None:
        try:
            self.reply(message, recipe, context, lambda: {"stopReason": recipe.get("stop_reason", "end_turn")})
        finally:
            self.end_turn(context)

    def reply(self, message: dict, recipe: dict, context: Context, default) -> None:
        request_id = message["id"]
        if recipe.get("delay"):
            threading.Event().wait(float(recipe["delay"]))
        if recipe.get("ignore_cancel"):
            context.ignore_cancel = True
            context.cancelled.clear()
        try:
            self.run_actions(list(recipe.get("before") or []) + list(recipe.get("actions") or []), context)
        except Cancelled:
            stop = recipe.get("cancel_stop_reason", "cancelled")
            self.wire.send({"jsonrpc": "2.0", "result": {"stopReason": stop}, "id": request_id})
            return
        if "exit" in recipe:
            os._exit(int(recipe["exit"]))
        if recipe.get("no_reply"):
            pass
        elif "raw" in recipe:
            raw = recipe["raw"]
            lines = raw if isinstance(raw, list) else [raw]
            self.wire.write(b"".join(line.encode("utf-8") + b"\n" for line in lines))
        elif "raw_with_id" in recipe:
            raw = recipe["raw_with_id"]
            lines = raw if isinstance(raw, list) else [raw]
            id_text = json.dumps(request_id, separators=(",", ":"))
            self.wire.write(b"".join(line.replace("{id}", id_text).encode("utf-8") + b"\n" for line in lines))
        elif "error" in recipe:
            self.wire.send({"jsonrpc": "2.0", "error": make_error(recipe["error"]), "id": request_id})
        elif "result" in recipe:
            self.wire.send({"jsonrpc": "2.0", "result": recipe["result"], "id": request_id})
        else:
            result = default()
            if isinstance(result, ErrorResult):
                self.wire.send({"jsonrpc": "2.0", "error": dict(result), "id": request_id})
            else:
                if recipe.get("result_extra"):
                    result = {**result, **recipe["result_extra"]}
                self.wire.send({"jsonrpc": "2.0", "result": result, "id": request_id})
        try:
            self.run_actions(recipe.get("after") or [], context)
        except Cancelled:
            pass

    # ---- default results ---------------------------------------------------

    def auth_methods(self) -> list:
        methods = self.script.get("auth_methods")
        if methods is None and self.script.get("require_auth"):
            methods = [{"id": "token", "name": "Token"}]
        return methods or []

    def default_initialize(self, params: dict) -> dict:
        result: dict[str, Any] = {
            "protocolVersion": self.script.get("protocol_version", 1),
            "agentCapabilities": self.script.get("agent_capabilities", DEFAULT_CAPABILITIES),
        }
        info = self.script.get("agent_info", DEFAULT_AGENT_INFO)
        if info is not None:
            result["agentInfo"] = info
        if self.auth_methods():
            result["authMethods"] = self.auth_methods()
        return result

    def default_authenticate(self, params: dict) -> dict:
        accepted = self.script.get("require_auth")
        if not isinstance(accepted, list):
            accepted = [m.get("id") for m in self.auth_methods() if isinstance(m, dict)]
        if accepted and params.get("methodId") not in accepted:
            return ErrorResult(code=-32602, message="Invalid params",
                               data=f"unknown auth method: {params.get('methodId')}")
        self.authenticated = True
        return {}

    def new_session_id(self) -> str:
        self.session_counter += 1
        ids = self.script.get("session_ids") or []
        if self.session_counter <= len(ids):
            return ids[self.session_counter - 1]
        return f"sess-{self.session_counter}"

    def default_session(self) -> str:
        return self.sessions[-1]["sessionId"] if self.sessions else "sess-0"

    def default_session_new(self, params: dict) -> dict:
        session_id = self.new_session_id()
        self.sessions.append({"sessionId": session_id, "cwd": str(params.get("cwd", "/"))})
        return {"sessionId": session_id}

    def default_session_load(self, params: dict) -> dict:
        return {}

    def default_session_set_mode(self, params: dict) -> dict:
        return {}

    def default_session_set_config_option(self, params: dict) -> dict:
        return {"configOptions": []}

    def default_session_resume(self, params: dict) -> dict:
        return {}

    def default_session_fork(self, params: dict) -> dict:
        session_id = self.new_session_id()
        cwd = params.get("cwd", "/")
        self.sessions.append({"sessionId": session_id, "cwd": str(cwd)})
        # Both spellings, so clients reading either member find the new id.
        return {"sessionId": session_id, "session_id": session_id}

    def default_session_list(self, params: dict) -> dict:
        cwd = params.get("cwd")
        return {"sessions": [s for s in self.sessions if cwd is None or s["cwd"] == cwd]}

    # ---- actions -------------------------------------------------------------

    def run_actions(self, actions: list, context: Context) -> None:
        for action in actions:
            if context.cancelled.is_set():
                raise Cancelled
            if not isinstance(action, dict):
                raise ValueError(f"bad action: {action!r}")
            name = next((k for k in action if k != "session_id"), None)
            handler = getattr(self, f"act_{name}", None)
            if handler is None:
                raise ValueError(f"unknown action: {action!r}")
            handler(action[name], context, action.get("session_id", context.session_id))

    def update(self, session_id: str, body: dict) -> None:
        self.wire.send(
            {"jsonrpc": "2.0", "method": "session/update",
             "params": {"sessionId": session_id, "update": body}}
        )

    def chunk(self, kind: str, text: str) -> dict:
        return {"sessionUpdate": kind, "content": {"type": "text", "text": text}}

    def act_text(self, arg, context, session_id):
        self.update(session_id, self.chunk("agent_message_chunk", arg))

    def act_thought(self, arg, context, session_id):
        self.update(session_id, self.chunk("agent_thought_chunk", arg))

    def act_user_text(self, arg, context, session_id):
        self.update(session_id, self.chunk("user_message_chunk", arg))

    def act_update(self, arg, context, session_id):
        self.update(session_id, arg)

    def act_tool_call(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "tool_call", "toolCallId": "call-1", "title": "tool", **arg})

    def act_tool_call_update(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "tool_call_update", "toolCallId": "call-1", **arg})

    def act_plan(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "plan", "entries": arg})

    def act_mode(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "current_mode_update", "currentModeId": arg})

    def act_commands(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "available_commands_update", "availableCommands": arg})

    def act_usage(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "usage_update", **arg})

    def act_session_info(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "session_info_update", **arg})

    def act_config_options(self, arg, context, session_id):
        self.update(session_id, {"sessionUpdate": "config_option_update", "configOptions": arg})

    def act_notify(self, arg, context, session_id):
        method = arg["method"]
        if "params_raw" in arg:
            line = b'{"jsonrpc":"2.0","method":' + dumps(method) + b',"params":' + arg["params_raw"].encode("utf-8") + b"}\n"
            self.wire.write(line)
            return
        message: dict[str, Any] = {"jsonrpc": "2.0", "method": method}
        if "params" in arg:
            message["params"] = arg["params"]
        self.wire.send(message)

    def act_raw(self, arg, context, session_id):
        lines = arg if isinstance(arg, list) else [arg]
        self.wire.write(b"".join(line.encode("utf-8") + b"\n" for line in lines))

    def act_raw_hex(self, arg, context, session_id):
        self.wire.write(bytes.fromhex(arg) + b"\n")

    def act_huge(self, arg, context, session_id):
        size = int(arg)
        empty = dumps({"jsonrpc": "2.0", "method": "session/update",
                       "params": {"sessionId": session_id,
                                  "update": self.chunk("agent_message_chunk", "")}})
        filler = max(0, size - len(empty))
        self.update(session_id, self.chunk("agent_message_chunk", "x" * filler))

    def act_echo(self, arg, context, session_id):
        self.update(session_id, self.chunk("agent_message_chunk", str(arg) + context.prompt_text))

    def act_stream(self, arg, context, session_id):
        options = arg if isinstance(arg, dict) else {"count": arg}
        count = int(options.get("count", 0))
        text = str(options.get("text", "x"))
        kind = options.get("kind", "agent_message_chunk")

        def line(chunk_text: str) -> bytes:
            return dumps({"jsonrpc": "2.0", "method": "session/update",
                          "params": {"sessionId": session_id,
                                     "update": self.chunk(kind, chunk_text)}}) + b"\n"

        numbered = "{i}" in text
        interval = float(options.get("interval", 0))
        if interval > 0:
            # Paced: one line every interval seconds, on a fixed schedule so
            # that a late wake-up does not slow the rate down.
            start = time.monotonic()
            for i in range(count):
                if context.cancelled.is_set():
                    raise Cancelled
                delay = start + i * interval - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                self.wire.write(line(text.replace("{i}", str(i)) if numbered else text))
            return
        if options.get("flush_each") or numbered:
            for i in range(count):
                if context.cancelled.is_set():
                    raise Cancelled
                self.wire.write(line(text.replace("{i}", str(i))))
            return
        # Whole lines only, written in batches: nothing is ever left half-sent.
        one = line(text)
        per_batch = max(1, 65536 // len(one))
        batch = one * per_batch
        sent = 0
        while sent < count:
            if context.cancelled.is_set():
                raise Cancelled
            n = min(per_batch, count - sent)
            self.wire.write(batch if n == per_batch else one * n)
            sent += n

    def ask(self, message: dict, timeout: float) -> dict | None:
        if "id" not in message:
            with self.lock:
                self.next_request_id += 1
                n = self.next_request_id
            prefix = self.script.get("request_id_prefix")
            message["id"] = f"{prefix}{n}" if prefix is not None else n
        waiter: queue.Queue = queue.Queue()
        with self.lock:
            if self.eof:
                return None
            self.pending[json.dumps(message["id"])] = waiter
        self.wire.send(message)
        try:
            return waiter.get(timeout=timeout)
        except queue.Empty:
            with self.lock:
                self.pending.pop(json.dumps(message["id"]), None)
            return None

    def act_permission(self, arg, context, session_id):
        arg = arg if isinstance(arg, dict) else {}
        params = dict(arg.get("params") or {
            "toolCall": {**DEFAULT_TOOL_CALL, **(arg.get("tool_call") or {})},
            "options": arg.get("options", DEFAULT_PERMISSION_OPTIONS),
        })
        params.setdefault("sessionId", session_id)
        request = {"jsonrpc": "2.0", "method": "session/request_permission", "params": params}
        if "id" in arg:
            request["id"] = arg["id"]
        answer = self.ask(request, float(arg.get("timeout", 30)))
        if arg.get("report", True):
            self.update(session_id, self.chunk("agent_message_chunk", "permission:" + verdict(answer)))

    def act_request(self, arg, context, session_id):
        request: dict[str, Any] = {"jsonrpc": "2.0", "method": arg["method"]}
        if "params" in arg:
            request["params"] = arg["params"]
        if "id" in arg:
            request["id"] = arg["id"]
        answer = self.ask(request, float(arg.get("timeout", 30)))
        if arg.get("report", True):
            if answer is None:
                text = "reply:timeout"
            else:
                outcome = {k: answer[k] for k in ("result", "error") if k in answer}
                text = "reply:" + json.dumps(outcome, sort_keys=True, separators=(",", ":"))
            self.update(session_id, self.chunk("agent_message_chunk", text))

    def act_sleep(self, arg, context, session_id):
        if context.cancelled.wait(float(arg)):
            raise Cancelled

    def act_wait_cancel(self, arg, context, session_id):
        timeout = None if arg is None or arg is True else float(arg)
        if context.cancelled.wait(timeout):
            raise Cancelled

    def act_exit(self, arg, context, session_id):
        os._exit(int(arg))

    def act_signal(self, arg, context, session_id):
        sys.stderr.flush()
        os.kill(os.getpid(), int(arg))

    def act_close_stdout(self, arg, context, session_id):
        self.wire.close()

    def act_stderr(self, arg, context, session_id):
        sys.stderr.write(str(arg) + "\n")
        sys.stderr.flush()


class ErrorResult(dict):
    """A default handler's way of answering with an error instead."""


def verdict(answer: dict | None) -> str:
    if answer is None:
        return "timeout"
    if "error" in answer and "result" not in answer:
        return f"error:{(answer['error'] or {}).get('code')}"
    outcome = ((answer.get("result") or {}).get("outcome") or {})
    if outcome.get("outcome") == "selected":
        return f"selected:{outcome.get('optionId')}"
    return str(outcome.get("outcome"))


def prompt_text(prompt: Any) -> str:
    if not isinstance(prompt, list):
        return ""
    return "".join(
        block.get("text", "") for block in prompt
        if isinstance(block, dict) and block.get("type") == "text"
    )


def turn_recipe(recipe: Any) -> dict:
    if recipe is None:
        return {"actions": [{"echo": "echo: "}]}
    if isinstance(recipe, list):
        recipe = {"actions": recipe}
    recipe = dict(recipe)
    actions = list(recipe.get("actions") or [])
    if "echo" in recipe:
        actions.append({"echo": recipe["echo"]})
    if "stream_chunks" in recipe:
        actions.append({"stream": {"count": recipe["stream_chunks"],
                                   "text": recipe.get("chunk_text", "x"),
                                   "kind": recipe.get("chunk_kind", "agent_message_chunk"),
                                   "interval": recipe.get("chunk_interval", 0)}})
    recipe["actions"] = actions
    return recipe


def load_script(text: str | None) -> dict:
    if not text:
        return {}
    if not text.lstrip().startswith("{"):
        with open(text, encoding="utf-8") as f:
            text = f.read()
    script = json.loads(text)
    if not isinstance(script, dict):
        raise SystemExit("fake_agent: the script must be a JSON object")
    return script


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Scriptable ACP agent for tests.")
    parser.add_argument("--script", default=os.environ.get("FAKE_AGENT_SCRIPT"))
    parser.add_argument("--record", default=os.environ.get("FAKE_AGENT_RECORD"))
    parser.add_argument("--sent", default=None)
    args = parser.parse_args(argv)
    FakeAgent(load_script(args.script), args.record, args.sent).run()


if __name__ == "__main__":
    main()
