"""Builders for fake-agent scripts and readers for its record file.

Typical use in a client test::

    from agents.script import agent_command, turn, text, permission, read_messages

    cmd = agent_command({"prompt": turn(text("hi"), permission())}, record=tmp_path / "rec")
    ...  # drive the client with ``cmd`` as the agent command line
    sent = read_messages(tmp_path / "rec")   # every line the client wrote, parsed
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path
from typing import Any, Callable, Iterable

AGENT_PATH = Path(__file__).resolve().with_name("fake_agent.py")

Action = dict[str, Any]


# ---- command line ------------------------------------------------------------

def agent_command(
    script: dict | None = None,
    record: str | Path | None = None,
    *,
    sent: str | Path | None = None,
    python: str = sys.executable,
) -> list[str]:
    """The argv that starts the fake agent with ``script``."""
    argv = [python, str(AGENT_PATH)]
    if script:
        argv += ["--script", json.dumps(script, separators=(",", ":"))]
    if record is not None:
        argv += ["--record", str(record)]
    if sent is not None:
        argv += ["--sent", str(sent)]
    return argv


def write_script(path: str | Path, script: dict) -> Path:
    """Store a script in a file, for scripts too long for a command line."""
    path = Path(path)
    path.write_text(json.dumps(script), encoding="utf-8")
    return path


# ---- reply and turn recipes -----------------------------------------------------

def result(value: Any, **extra: Any) -> dict:
    return {"result": value, **extra}


def error(code: int = -32603, message: str | None = None, data: Any = None, **extra: Any) -> dict:
    err: dict[str, Any] = {"code": code}
    if message is not None:
        err["message"] = message
    if data is not None:
        err["data"] = data
    return {"error": err, **extra}


def no_reply() -> dict:
    return {"no_reply": True}


def exit_reply(code: int) -> dict:
    """Exit with ``code`` instead of answering."""
    return {"exit": code}


def turn(*actions: Action, stop_reason: str = "end_turn", **extra: Any) -> dict:
    """A prompt turn: ``actions`` in order, then ``{"stopReason": stop_reason}``."""
    return {"actions": list(actions), "stop_reason": stop_reason, **extra}


def stream_turn(count: int, chunk_text: str = "x", **extra: Any) -> dict:
    return {"stream_chunks": count, "chunk_text": chunk_text, **extra}


# ---- actions ---------------------------------------------------------------------

def text(t: str) -> Action:
    return {"text": t}


def thought(t: str) -> Action:
    return {"thought": t}


def user_text(t: str) -> Action:
    return {"user_text": t}


def update(body: dict, session_id: str | None = None) -> Action:
    action: Action = {"update": body}
    if session_id is not None:
        action["session_id"] = session_id
    return action


def tool_call(tool_call_id: str = "call-1", title: str = "tool", **fields: Any) -> Action:
    """Extra fields use ACP names: kind, status, rawInput, content, locations."""
    return {"tool_call": {"toolCallId": tool_call_id, "title": title, **fields}}


def tool_call_update(tool_call_id: str = "call-1", **fields: Any) -> Action:
    return {"tool_call_update": {"toolCallId": tool_call_id, **fields}}


def plan(*entries: dict) -> Action:
    return {"plan": list(entries)}


def plan_entry(content: str, status: str = "pending", priority: str = "medium") -> dict:
    return {"content": content, "priority": priority, "status": status}


def mode(mode_id: str) -> Action:
    return {"mode": mode_id}


def commands(*items: dict) -> Action:
    return {"commands": list(items)}


def usage(used: int, size: int, cost: dict | None = None) -> Action:
    body: dict[str, Any] = {"used": used, "size": size}
    if cost is not None:
        body["cost"] = cost
    return {"usage": body}


def session_info(**fields: Any) -> Action:
    return {"session_info": fields}


def config_options(*options: dict) -> Action:
    return {"config_options": list(options)}


def notify(method: str, params: Any = None, *, params_raw: str | None = None) -> Action:
    body: dict[str, Any] = {"method": method}
    if params_raw is not None:
        body["params_raw"] = params_raw
    elif params is not None:
        body["params"] = params
    return {"notify": body}


def raw(*lines: str) -> Action:
    return {"raw": list(lines)}


def raw_bytes(data: bytes) -> Action:
    return {"raw_hex": data.hex()}


def huge(size: int) -> Action:
    """One text-chunk line of exactly ``size`` bytes (line feed excluded)."""
    return {"huge": size}


def stream(count: int, chunk_text: str = "x", kind: str = "agent_message_chunk",
           flush_each: bool = False) -> Action:
    return {"stream": {"count": count, "text": chunk_text, "kind": kind, "flush_each": flush_each}}


def echo(prefix: str = "echo: ") -> Action:
    return {"echo": prefix}


def permission(tool_call: dict | None = None, options: list | None = None, *,
               timeout: float = 30, report: bool = True, **extra: Any) -> Action:
    body: dict[str, Any] = {"timeout": timeout, "report": report, **extra}
    if tool_call is not None:
        body["tool_call"] = tool_call
    if options is not None:
        body["options"] = options
    return {"permission": body}


def option(option_id: str, kind: str, name: str | None = None) -> dict:
    return {"optionId": option_id, "name": name or option_id, "kind": kind}


def request(method: str, params: Any = None, *, timeout: float = 30, report: bool = True,
            **extra: Any) -> Action:
    body: dict[str, Any] = {"method": method, "timeout": timeout, "report": report, **extra}
    if params is not None:
        body["params"] = params
    return {"request": body}


def sleep(seconds: float) -> Action:
    return {"sleep": seconds}


def wait_cancel(timeout: float | None = None) -> Action:
    return {"wait_cancel": timeout}


def exit_now(code: int) -> Action:
    return {"exit": code}


def close_stdout() -> Action:
    return {"close_stdout": True}


# ---- record file -----------------------------------------------------------------

def read_record(path: str | Path) -> list[bytes]:
    """Raw lines as received, each with its line feed (if it had one)."""
    path = Path(path)
    if not path.exists():
        return []
    return path.read_bytes().splitlines(keepends=True)


def parse_line(line: bytes) -> Any:
    """The JSON value of a line, or None when it is not JSON."""
    try:
        return json.loads(line)
    except ValueError:
        return None


def read_messages(path: str | Path) -> list[Any]:
    return [parse_line(line) for line in read_record(path)]


def requests_of(messages: Iterable[Any], method: str) -> list[dict]:
    """Requests and notifications with ``method``, in arrival order."""
    return [m for m in messages if isinstance(m, dict) and m.get("method") == method]


def responses(messages: Iterable[Any]) -> list[dict]:
    """Messages without a method: the client's answers to agent requests."""
    return [m for m in messages if isinstance(m, dict) and "method" not in m]


def wait_for_record(path: str | Path, predicate: Callable[[list[Any]], bool],
                    timeout: float = 10.0) -> list[Any]:
    """Poll the record until ``predicate(messages)`` holds; fail after ``timeout``."""
    deadline = time.monotonic() + timeout
    while True:
        messages = read_messages(path)
        if predicate(messages):
            return messages
        if time.monotonic() > deadline:
            raise AssertionError(f"record {path} never satisfied the condition: {messages!r}")
        time.sleep(0.02)


def reply_text(text_chunks: Iterable[str], prefix: str) -> Any:
    """Decode a "reply:" or "permission:" chunk the agent reported back."""
    for chunk in text_chunks:
        if chunk.startswith(prefix):
            rest = chunk[len(prefix):]
            return json.loads(rest) if prefix == "reply:" and rest != "timeout" else rest
    return None
