"""The example agent shipped with the package, driven over pipes with plain asyncio."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents.peer import AcpPeer, RpcError  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
AGENT = ROOT / "python" / "velnor_sdk" / "examples" / "agent.py"

TOOL_KINDS = {"read", "edit", "delete", "move", "search", "execute", "think", "fetch",
              "switch_mode", "other"}
TOOL_STATUSES = {"pending", "in_progress", "completed", "failed"}
PLAN_STATUSES = {"pending", "in_progress", "completed"}
PRIORITIES = {"high", "medium", "low"}


def run(coro, timeout: float = 60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def start(*args: str, cwd: Path | None = None) -> AcpPeer:
    return await AcpPeer.start([sys.executable, str(AGENT), *args], cwd=cwd)


async def ready(peer: AcpPeer, cwd: Path) -> str:
    await peer.initialize()
    return await peer.new_session(str(cwd))


def assert_acp_update(update: dict) -> None:
    """The members ACP requires for each update kind this agent sends."""
    kind = update["sessionUpdate"]
    if kind in ("agent_message_chunk", "agent_thought_chunk", "user_message_chunk"):
        assert update["content"]["type"] == "text" and isinstance(update["content"]["text"], str)
    elif kind == "tool_call":
        assert isinstance(update["toolCallId"], str) and isinstance(update["title"], str)
        assert update["kind"] in TOOL_KINDS and update["status"] in TOOL_STATUSES
    elif kind == "tool_call_update":
        assert isinstance(update["toolCallId"], str) and update["status"] in TOOL_STATUSES
        for item in update.get("content") or []:
            assert item["type"] == "content" and item["content"]["type"] == "text"
    elif kind == "plan":
        for entry in update["entries"]:
            assert isinstance(entry["content"], str)
            assert entry["status"] in PLAN_STATUSES and entry["priority"] in PRIORITIES
    else:
        raise AssertionError(f"unexpected update kind {kind}")


def text_of(updates: list[dict], kind: str = "agent_message_chunk") -> str:
    return "".join(u["update"]["content"]["text"] for u in updates
                   if u["update"]["sessionUpdate"] == kind)


def permission_answer(outcome: dict):
    return lambda message: {"result": {"outcome": outcome}}


# ---- handshake and sessions ------------------------------------------------------

def test_initialize_and_new_session(tmp_path):
    async def body():
        async with await start("--fast") as peer:
            init = await peer.initialize()
            new = await peer.call("session/new", {"cwd": str(tmp_path), "mcpServers": []})
            other = await peer.call("session/new", {"cwd": str(tmp_path), "mcpServers": []})
            return init, new, other, await peer.close()

    init, new, other, code = run(body())
    assert init["protocolVersion"] == 1
    assert init["agentInfo"]["name"] == "velnor-example-agent"
    assert init["agentInfo"]["version"] == "0.1.0"
    assert init["agentCapabilities"]["loadSession"] is True
    assert new["sessionId"] != other["sessionId"]
    modes = new["modes"]
    assert modes["currentModeId"] == "ask"
    assert {m["id"] for m in modes["availableModes"]} == {"ask", "code"}
    assert code == 0


@pytest.mark.parametrize(
    "method, params, error_code",
    [
        ("session/set_mode", {"modeId": "code"}, None),
        ("session/set_mode", {"modeId": "ask"}, None),
        ("session/set_mode", {"modeId": "yolo"}, -32602),
        ("session/set_mode", {"modeId": "code", "sessionId": "nope"}, -32002),
        ("session/prompt", {"sessionId": "nope", "prompt": []}, -32002),
        ("session/load", {"sessionId": "nope", "cwd": "/", "mcpServers": []}, -32002),
        ("session/fork", {"cwd": "/"}, -32601),
    ],
)
def test_session_requests(tmp_path, method, params, error_code):
    async def body():
        async with await start("--fast") as peer:
            session = await ready(peer, tmp_path)
            return await peer.request(method, {"sessionId": session, **params})

    response = run(body())
    if error_code is None:
        assert response["result"] == {}
    else:
        assert response["error"]["code"] == error_code


def test_mode_shows_in_the_reply(tmp_path):
    async def body():
        async with await start("--fast") as peer:
            session = await ready(peer, tmp_path)
            await peer.call("session/set_mode", {"sessionId": session, "modeId": "code"})
            return await peer.prompt(session, "hello")

    _, updates = run(body())
    assert "code mode" in text_of(updates)


# ---- prompt turns --------------------------------------------------------------------

def test_allowed_turn_runs_the_tool_and_streams_the_reply(tmp_path):
    (tmp_path / "notes.txt").write_text("x")

    async def body():
        async with await start("--fast") as peer:
            session = await ready(peer, tmp_path)
            response, updates = await peer.prompt(session, "hi there")
            return session, response, updates, peer.agent_requests, list(peer.raw_lines)

    session, response, updates, asked, raw = run(body())
    assert response["result"] == {"stopReason": "end_turn"}
    assert all(u["sessionId"] == session for u in updates)
    for u in updates:
        assert_acp_update(u["update"])

    # thought, plan, announced tool call, then (after permission) progress, plan, reply, plan
    kinds = [u["update"]["sessionUpdate"] for u in updates]
    collapsed = [k for i, k in enumerate(kinds) if i == 0 or kinds[i - 1] != k]
    assert collapsed == ["agent_thought_chunk", "plan", "tool_call", "tool_call_update", "plan",
                         "agent_message_chunk", "plan"]
    tool_updates = [u["update"] for u in updates if u["update"]["sessionUpdate"] == "tool_call_update"]
    assert [t["status"] for t in tool_updates] == ["in_progress", "completed"]
    assert "notes.txt" in tool_updates[-1]["content"][0]["content"]["text"]
    final_plan = [u["update"] for u in updates if u["update"]["sessionUpdate"] == "plan"][-1]
    assert {e["status"] for e in final_plan["entries"]} == {"completed"}

    # The permission request names the announced tool call and comes after it.
    (request,) = asked
    params = request["params"]
    assert params["sessionId"] == session
    assert params["toolCall"]["toolCallId"] == updates[kinds.index("tool_call")]["update"]["toolCallId"]
    assert {o["kind"] for o in params["options"]} == {"allow_once", "reject_once"}
    order = [json.loads(line).get("method") for line in raw]
    assert order.index("session/request_permission") > 2  # handshake answers, thought, plan, call first

    reply = text_of(updates)
    assert 'You said "hi there"' in reply and "With your permission" in reply
    chunks = [u for u in updates if u["update"]["sessionUpdate"] == "agent_message_chunk"]
    assert len(chunks) > 3  # streamed, not sent in one piece


@pytest.mark.parametrize(
    "answer",
    [
        permission_answer({"outcome": "selected", "optionId": "reject"}),
        permission_answer({"outcome": "cancelled"}),
        lambda message: {"error": {"code": -32603, "message": "Internal error"}},
    ],
    ids=["rejected", "cancelled-outcome", "error"],
)
def test_declined_permission_fails_the_tool_call(tmp_path, answer):
    async def body():
        async with await start("--fast") as peer:
            peer.on_request["session/request_permission"] = answer
            session = await ready(peer, tmp_path)
            return await peer.prompt(session, "hi")

    response, updates = run(body())
    assert response["result"] == {"stopReason": "end_turn"}
    statuses = [u["update"]["status"] for u in updates
                if u["update"]["sessionUpdate"] == "tool_call_update"]
    assert statuses == ["failed"]
    assert "declined" in text_of(updates)


def test_cancel_while_waiting_for_permission(tmp_path):
    async def body():
        async with await start("--fast") as peer:
            asked = asyncio.Event()

            def hold(message):
                asked.set()
                return None  # leave it unanswered, as a user who walked away

            peer.on_request["session/request_permission"] = hold
            session = await ready(peer, tmp_path)
            turn = asyncio.ensure_future(peer.prompt(session, "hi"))
            await asyncio.wait_for(asked.wait(), 10)
            await peer.notify("session/cancel", {"sessionId": session})
            response, updates = await turn
            # The agent is still usable after a cancelled turn.
            peer.on_request["session/request_permission"] = permission_answer(
                {"outcome": "selected", "optionId": "allow"})
            again, _ = await peer.prompt(session, "again")
            return response, updates, again

    response, updates, again = run(body())
    assert response["result"] == {"stopReason": "cancelled"}
    assert text_of(updates) == ""
    assert again["result"] == {"stopReason": "end_turn"}


def test_cancel_while_streaming(tmp_path):
    async def body():
        async with await start("--delay", "0.2") as peer:
            session = await ready(peer, tmp_path)
            turn = asyncio.ensure_future(peer.request(
                "session/prompt",
                {"sessionId": session, "prompt": [{"type": "text", "text": "hi"}]}, timeout=30))
            while True:
                note = await peer.next_notification(timeout=20)
                if note["params"]["update"]["sessionUpdate"] == "agent_thought_chunk":
                    break
            await peer.notify("session/cancel", {"sessionId": session})
            return await turn, peer.drain_notifications()

    response, rest = run(body())
    assert response["result"] == {"stopReason": "cancelled"}
    kinds = {n["params"]["update"]["sessionUpdate"] for n in rest}
    assert "agent_message_chunk" not in kinds and "tool_call" not in kinds


def test_load_replays_the_conversation(tmp_path):
    async def body():
        async with await start("--fast") as peer:
            session = await ready(peer, tmp_path)
            _, updates = await peer.prompt(session, "remember me")
            reply = text_of(updates)
            peer.drain_notifications()
            loaded = await peer.call("session/load",
                                     {"sessionId": session, "cwd": str(tmp_path), "mcpServers": []})
            return reply, loaded, [n["params"] for n in peer.drain_notifications()]

    reply, loaded, replay = run(body())
    assert loaded["modes"]["currentModeId"] == "ask"
    assert [(u["update"]["sessionUpdate"], u["update"]["content"]["text"]) for u in replay] == [
        ("user_message_chunk", "remember me"), ("agent_message_chunk", reply)]


def test_bad_lines_are_answered_and_the_agent_keeps_serving(tmp_path):
    async def body():
        async with await start("--fast") as peer:
            await peer.write_line(b"this is not json\n")
            await peer.write_line(b"[1, 2]\n")
            session = await ready(peer, tmp_path)
            return list(peer.raw_lines), session, await peer.close()

    raw, session, code = run(body())
    errors = [json.loads(line)["error"]["code"] for line in raw[:2]]
    assert errors == [-32700, -32600]
    assert session and code == 0


def test_runs_as_a_module(tmp_path):
    env = {**os.environ, "PYTHONPATH": str(ROOT / "python")}
    probe = subprocess.run([sys.executable, "-c", "import velnor_sdk.examples.agent"],
                           env=env, capture_output=True, timeout=60)
    if probe.returncode != 0:
        pytest.skip("velnor_sdk is not importable here: " + probe.stderr.decode()[-200:])
    request = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                          "params": {"protocolVersion": 1}})
    done = subprocess.run([sys.executable, "-m", "velnor_sdk.examples.agent", "--fast"],
                          input=(request + "\n").encode(), env=env, capture_output=True,
                          timeout=60, cwd=tmp_path)
    assert done.returncode == 0
    assert json.loads(done.stdout)["result"]["agentInfo"]["name"] == "velnor-example-agent"
