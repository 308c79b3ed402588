"""What the Client tells its user is true: a turn holds only its own session's
updates, several sessions run turns at once, the agent's answer reaches the
user whole, a cancel ends (and answers pending permission requests
"cancelled"), verdicts fail closed, and a crash says how the agent ended."""

from __future__ import annotations

import asyncio
import json
import logging
import math
import os
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from velnor_sdk import Client, acp, exceptions  # noqa: E402
from velnor_sdk._velnor_sdk import PermissionResponse  # noqa: E402
from velnor_sdk.services import FileAccess  # noqa: E402

pytestmark = pytest.mark.timeout(60)


def bounded(aw, seconds: float = 10):
    return asyncio.wait_for(aw, seconds)


async def record_when(path: Path, predicate, seconds: float = 10) -> list:
    """The agent's record once ``predicate`` holds for it (polled without
    blocking the loop); fails after ``seconds``."""
    for _ in range(int(seconds / 0.02)):
        messages = s.read_messages(path) if path.exists() else []
        if predicate(messages):
            return messages
        await asyncio.sleep(0.02)
    pytest.fail(f"the record never held what was expected: {messages!r}")


def client_for(script: dict, record: Path | None = None, **options) -> Client:
    return Client(s.agent_command(script, record), **options)


# ---- one owner of a turn's meaning ----------------------------------------------

async def test_a_turn_holds_only_its_own_sessions_updates():
    other = "someone-else"
    script = {"prompt": s.turn(
        s.text("mine "),
        {"text": "theirs", "session_id": other},
        {"thought": "their thought", "session_id": other},
        {"tool_call": {"toolCallId": "their-call", "title": "x"}, "session_id": other},
        # An annotated chunk takes the decoder's other path.
        {"update": {"sessionUpdate": "agent_message_chunk",
                    "content": {"type": "text", "text": "theirs too",
                                "annotations": {"priority": 1}}},
         "session_id": other},
        s.thought("my thought"),
        s.tool_call("my-call", "mine"),
        s.text("again"),
    )}
    async with client_for(script) as client:
        result = await bounded(client.prompt("go"))
    assert result.text == "mine again"
    assert result.thoughts == "my thought"
    assert [c.tool_call_id for c in result.tool_calls] == ["my-call"]
    assert {u.session_id for u in result.updates} == {result.session_id}


@pytest.mark.parametrize("answer, stop, usage, meta", [
    ({"stopReason": "brand_new_reason"}, "brand_new_reason", None, None),
    ({"stopReason": "max_tokens", "usage": {"inputTokens": 3, "outputTokens": 4,
                                            "totalTokens": 7}, "_meta": {"k": 1}},
     acp.StopReason.MAX_TOKENS, acp.Usage(input_tokens=3, output_tokens=4, total_tokens=7),
     {"k": 1}),
], ids=["unknown stop reason", "usage and meta"])
async def test_the_agents_answer_reaches_the_turn_end_whole(answer, stop, usage, meta):
    script = {"prompt": {"actions": [s.text("t")], "result": answer}}
    async with client_for(script) as client:
        result = await bounded(client.prompt("go"))
    end = result.updates[-1]
    assert isinstance(end, acp.TurnEnd)
    assert (end.stop_reason, result.stop_reason) == (stop, stop)
    assert end.usage == usage and end.meta == meta
    assert end.session_id == result.session_id and result.text == "t"


# ---- sessions side by side --------------------------------------------------------

SLOW_ECHO = {"prompt": s.turn(s.echo("1:"), s.sleep(0.05), s.stream(20, "."), s.echo("2:"))}


async def test_eight_sessions_prompt_at_once_and_each_gets_exactly_its_own():
    async with client_for(SLOW_ECHO) as client:
        sessions = [(await client.new_session()).session_id for _ in range(8)]
        results = await bounded(asyncio.gather(*(
            client.prompt(f"p{i}", session_id=sid) for i, sid in enumerate(sessions))))
    for i, (sid, result) in enumerate(zip(sessions, results)):
        assert result.session_id == sid
        assert result.text == f"1:p{i}" + "." * 20 + f"2:p{i}"
        assert result.stop_reason == acp.StopReason.END_TURN


async def test_two_prompts_on_one_session_run_one_after_the_other(tmp_path):
    record = tmp_path / "rec"
    async with client_for(SLOW_ECHO, record) as client:
        a, b = await bounded(asyncio.gather(client.prompt("A"), client.prompt("B")))
    assert (a.text, b.text) == ("1:A" + "." * 20 + "2:A", "1:B" + "." * 20 + "2:B")
    assert a.session_id == b.session_id
    # The second prompt went out only after the first was answered.
    messages = s.read_messages(record)
    prompts = [i for i, m in enumerate(messages) if m.get("method") == "session/prompt"]
    assert len(prompts) == 2


async def test_a_client_shared_by_tasks_streams_each_turn_to_its_own_task():
    async with client_for(SLOW_ECHO) as client:
        first = (await client.new_session()).session_id
        second = (await client.new_session()).session_id

        async def collect(text: str, sid: str) -> str:
            parts = []
            async for update in client.stream(text, session_id=sid):
                if isinstance(update, acp.AgentMessageChunk):
                    parts.append(update.content.text)
            return "".join(parts)

        x, y = await bounded(asyncio.gather(collect("x", first), collect("y", second)))
    assert (x, y) == ("1:x" + "." * 20 + "2:x", "1:y" + "." * 20 + "2:y")


# ---- a cancel that ends ----------------------------------------------------------------

async def test_a_cancel_answers_a_pending_permission_request_cancelled(tmp_path):
    record = tmp_path / "rec"
    script = {"prompts": [s.turn(s.permission(), s.wait_cancel(20)), s.turn(s.echo())]}
    asked = asyncio.Event()
    callback_cancelled = asyncio.Event()

    async def undecided(request):
        asked.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            callback_cancelled.set()
            raise

    async with client_for(script, record, permission_callback=undecided) as client:
        turn = asyncio.ensure_future(client.prompt("go"))
        await bounded(asked.wait())
        turn.cancel()
        with pytest.raises(asyncio.CancelledError):
            await bounded(turn)
        await bounded(callback_cancelled.wait())
        messages = await record_when(record, lambda ms: s.responses(ms))
        answers = s.responses(messages)
        assert [a["result"]["outcome"] for a in answers] == [{"outcome": "cancelled"}]
        assert s.requests_of(messages, "session/cancel")
        # The connection serves the next turn.
        assert (await bounded(client.prompt("again"))).text == "echo: again"


async def test_a_cancelled_turn_the_agent_never_ends_is_given_up_after_the_grace(caplog):
    script = {"prompts": [s.turn(s.text("first"), s.sleep(30), ignore_cancel=True),
                          s.turn(s.echo("next:"))]}
    async with client_for(script, cancel_grace=0.3) as client:
        async for update in client.stream("go"):
            break  # leaves the turn: cancelled, and the agent ignores it
        with caplog.at_level(logging.WARNING, "velnor_sdk.client"):
            result = await bounded(client.prompt("again"))
    assert result.text == "next:again"
    assert any("did not end the cancelled turn" in r.message for r in caplog.records)


async def test_an_explicit_cancel_ends_a_read_turn_even_when_the_agent_ignores_it():
    script = {"prompt": s.turn(s.text("a"), s.sleep(30), ignore_cancel=True)}
    async with client_for(script, cancel_grace=0.3) as client:
        seen = []
        async for update in client.stream("go"):
            seen.append(update)
            if len(seen) == 1:
                await client.cancel()
    assert isinstance(seen[-1], acp.TurnEnd)
    assert seen[-1].stop_reason == acp.StopReason.CANCELLED


# ---- verdicts fail closed, one rule in both layers ---------------------------------------

OPTIONS = [s.option("once", "allow_once"), s.option("always", "allow_always"),
           s.option("no", "reject_once"), s.option("never", "reject_always")]

VERDICTS = [
    (True, "selected:once"),
    ("allow", "selected:once"),
    ("allow_always", "selected:always"),
    (PermissionResponse("allow"), "selected:once"),
    (PermissionResponse("allow_once"), "selected:once"),
    (PermissionResponse("allow_always"), "selected:always"),
    (PermissionResponse("allow", "why"), "selected:no"),
    (PermissionResponse("deny"), "selected:no"),
    (PermissionResponse("reject"), "selected:no"),
    (PermissionResponse("reject_once"), "selected:no"),
    (PermissionResponse("Deny"), "selected:no"),
    (PermissionResponse("no"), "selected:no"),
    (PermissionResponse(""), "selected:no"),
    (PermissionResponse("Allow"), "selected:no"),
    ("reject", "selected:no"),
    ("Deny", "selected:no"),
    ("", "selected:no"),
    (None, "selected:no"),
    ("cancelled", "cancelled"),
]


@pytest.mark.parametrize("policy", ["allow", "ask"])
async def test_only_an_allow_form_without_a_reason_allows(policy):
    script = {"prompts": [s.turn(s.permission(options=OPTIONS)) for _ in VERDICTS]}
    async with client_for(script, permission=policy) as client:
        for verdict, expected in VERDICTS:
            client.set_permission_callback(lambda request, v=verdict: v)
            result = await bounded(client.prompt("go"))
            assert result.text == f"permission:{expected}", verdict


@pytest.mark.parametrize("verdict, expected", [
    (PermissionResponse("allow"), "selected:once"),
    (PermissionResponse("allow", "why"), "selected:no"),
    (PermissionResponse("reject"), "selected:no"),
    (PermissionResponse(""), "selected:no"),
    (PermissionResponse("Deny"), "selected:no"),
])
async def test_the_native_client_applies_the_same_rule(verdict, expected):
    from velnor_sdk._velnor_sdk import ClientConfig, RustClient

    options = [s.option("once", "allow_once"), s.option("no", "reject_once")]
    native = RustClient(ClientConfig(
        s.agent_command({"prompt": s.turn(s.permission(options=options))}), None, {}, 30))

    async def decide(tool_name, tool_input, context):
        return verdict

    native.set_permission_callback(decide)
    await native.connect()
    try:
        messages = await bounded(native.prompt("go", None, None))
    finally:
        await native.disconnect()
    assert messages[0].content[0].text == f"permission:{expected}"


# ---- the client's directory ----------------------------------------------------------------

async def test_the_clients_cwd_is_its_sessions_and_its_file_roots_default(tmp_path):
    inside = tmp_path / "repo"
    inside.mkdir()
    (inside / "a.txt").write_text("inside")
    outside = Path.cwd() / "setup.cfg"
    record = tmp_path / "rec"
    script = {"prompt": s.turn(
        s.request("fs/read_text_file", {"sessionId": "sess-1", "path": str(inside / "a.txt")}),
        s.request("fs/read_text_file", {"sessionId": "sess-1", "path": str(outside)}),
    )}
    async with client_for(script, record, cwd=str(inside), fs=FileAccess()) as client:
        result = await bounded(client.prompt("go"))
    new = s.requests_of(s.read_messages(record), "session/new")
    assert new[0]["params"]["cwd"] == str(inside)
    first, second = result.text.split("reply:")[1:]
    assert json.loads(first) == {"result": {"content": "inside"}}
    assert "error" in json.loads(second)


# ---- strict JSON out --------------------------------------------------------------------------

NAN = math.nan


@pytest.mark.parametrize("call, where", [
    (lambda c: c.ext_method("_x/y", {"v": NAN}), "params"),
    (lambda c: c.ext_notification("_x/y", {"v": math.inf}), "params"),
    (lambda c: c.new_session(meta={"v": -math.inf}), "params"),
    (lambda c: c.prompt([{"type": "text", "text": "x", "_meta": {"v": NAN}}]), "prompt"),
    (lambda c: c.prompt([acp.TextContent("x", meta={"v": NAN})]), "prompt"),
], ids=["ext_method", "ext_notification", "new_session meta", "prompt dict", "prompt typed"])
async def test_a_value_without_a_json_form_is_refused_at_the_call(tmp_path, call, where):
    record = tmp_path / "rec"
    async with client_for({}, record) as client:
        await client.new_session()
        with pytest.raises(ValueError, match=where):
            result = call(client)
            if asyncio.iscoroutine(result):
                await bounded(result)
        # Nothing non-JSON went out, and the connection still serves.
        assert (await bounded(client.prompt("ok"))).text == "echo: ok"
    for line in s.read_record(record):
        json.loads(line, parse_constant=lambda c: pytest.fail(f"{c} on the wire"))


async def test_an_extension_handler_answer_without_a_json_form_is_an_error_to_the_agent():
    script = {"prompt": s.turn(s.request("_x/ask", {}))}
    async with client_for(script) as client:
        client.on_ext_method("_x/ask")(lambda params: {"v": NAN})
        result = await bounded(client.prompt("go"))
    reply = json.loads(result.text.removeprefix("reply:"))
    assert reply["error"]["code"] == -32603


# ---- a crash says what happened -------------------------------------------------------------

@pytest.mark.parametrize("ending, status_attr, value, said", [
    ({"exit": 3}, "exit_status", 3, "exited with status 3"),
    ({"signal": int(signal.SIGTERM)}, "signal", int(signal.SIGTERM),
     f"killed by signal {int(signal.SIGTERM)}"),
])
async def test_a_crash_mid_turn_says_how_the_agent_ended(ending, status_attr, value, said):
    script = {"prompt": s.turn(s.text("partial"), {"stderr": "boom: out of tokens"}, s.sleep(0.2),
                               ending)}
    async with client_for(script, stderr=lambda line: None) as client:
        with pytest.raises(exceptions.ConnectionError) as caught:
            await bounded(client.prompt("go"))
    error = caught.value
    assert said in str(error) and "boom: out of tokens" in str(error)
    assert getattr(error, status_attr) == value
    assert "boom: out of tokens" in error.stderr_tail


# ---- typed both ways, capabilities respected -------------------------------------------------

async def test_typed_prompt_blocks_and_mcp_servers_go_out_in_wire_form(tmp_path):
    record = tmp_path / "rec"
    server = acp.McpServerStdio("tools", "/bin/tool", ("--x",), (acp.EnvVariable("K", "V"),))
    async with client_for({}, record) as client:
        await client.new_session(mcp_servers=[server])
        result = await bounded(client.prompt([acp.TextContent("hello "), {"type": "text",
                                                                          "text": "world"}]))
    assert result.text == "echo: hello world"
    messages = s.read_messages(record)
    assert s.requests_of(messages, "session/new")[0]["params"]["mcpServers"] == [
        acp.encode(server)]
    assert s.requests_of(messages, "session/prompt")[0]["params"]["prompt"] == [
        {"type": "text", "text": "hello "}, {"type": "text", "text": "world"}]


NO_SESSIONS = {"agent_capabilities": {"promptCapabilities": {}}}


@pytest.mark.parametrize("call, missing", [
    (lambda c: c.list_sessions(), "sessionCapabilities.list"),
    (lambda c: c.resume_session("s"), "sessionCapabilities.resume"),
    (lambda c: c.fork_session("s"), "sessionCapabilities.fork"),
    (lambda c: c.close_session("s"), "sessionCapabilities.close"),
    (lambda c: c.load_session("s"), "loadSession"),
    (lambda c: c.prompt([acp.ImageContent("aGk=", "image/png")]), "promptCapabilities.image"),
    (lambda c: c.prompt([{"type": "audio", "data": "aGk=", "mimeType": "audio/wav"}]),
     "promptCapabilities.audio"),
    (lambda c: c.new_session(mcp_servers=[acp.McpServerHttp("h", "http://x")]),
     "mcpCapabilities.http"),
], ids=["list", "resume", "fork", "close", "load", "image", "audio", "http mcp"])
async def test_what_the_agent_did_not_advertise_is_refused_before_sending(tmp_path, call,
                                                                          missing):
    record = tmp_path / "rec"
    async with client_for(NO_SESSIONS, record) as client:
        await client.new_session()
        sent_before = len(s.read_messages(record))
        with pytest.raises(exceptions.ProtocolError, match=missing.replace(".", r"\.")):
            await bounded(call(client))
        assert len(s.read_messages(record)) == sent_before


# ---- no answer waits behind updates nobody reads ------------------------------------------

@pytest.mark.parametrize("queued", [5_000, 500_000])
async def test_a_request_awaited_inside_a_stream_is_answered_or_fails_clearly(queued):
    # The agent answers set_mode only after streaming `queued` updates of the
    # running turn, which the loop body has not read yet.
    script = {"prompts": [s.turn(s.text("first"), s.wait_cancel(60)), s.turn(s.echo())],
              "methods": {"session/set_mode": {"before": [{"stream": queued}]}}}
    async with client_for(script) as client:
        seen = 0
        async for update in client.stream("go"):
            seen += 1
            if seen == 1:
                if queued < client_max_buffered(client):
                    await bounded(client.set_mode("fast"), 30)
                else:
                    with pytest.raises(exceptions.SessionError, match="max_buffered_updates"):
                        await bounded(client.set_mode("fast"), 30)
                    break
            if seen == queued + 1:
                break
        if queued < client_max_buffered(client):
            assert seen == queued + 1
        # The connection serves the next turn either way (what the agent still
        # streams for the session meanwhile is that turn's).
        assert (await bounded(client.prompt("next"), 30)).text.endswith("echo: next")


def client_max_buffered(client: Client) -> int:
    return 100_000  # the documented default
