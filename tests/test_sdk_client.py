"""velnor_sdk.Client: the asynchronous wrapper over the native client."""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import subprocess
import sys
from pathlib import Path

import pytest

from agents import script as s
from velnor_sdk import Client, ClientConfig, PermissionRequest, PermissionResponse
from velnor_sdk import acp, exceptions

EXAMPLE_AGENT = [sys.executable, "-m", "velnor_sdk.examples.agent", "--fast"]


def fake(script: dict | None = None, record=None) -> list[str]:
    return s.agent_command(script or {}, record=record)


async def test_context_manager_connects_and_disconnects_also_on_error():
    client = Client(fake())
    with pytest.raises(RuntimeError, match="boom"):
        async with client:
            assert client.connected
            assert client.capabilities is not None and client.capabilities.tools
            assert client.agent_info == {"name": "fake-agent", "title": None, "version": "0.1.0"}
            raise RuntimeError("boom")
    assert not client.connected
    with pytest.raises(exceptions.ConnectionError, match="background task closed"):
        await client.new_session()


def text(content: str, session_id: str | None = None) -> acp.AgentMessageChunk:
    return acp.AgentMessageChunk(acp.TextContent(content), session_id=session_id)


async def test_prompt_returns_the_turn_and_tracks_the_session():
    async with Client(fake()) as client:
        assert client.session_id is None
        result = await client.prompt("hi there")
        assert (result.text, result.stop_reason) == ("echo: hi there", acp.StopReason.END_TURN)
        first = client.session_id
        assert first is not None and result.session_id == first
        again = await client.prompt("again")
        assert again.session_id == first


async def test_turn_result_separates_text_thoughts_and_tool_calls():
    turn = s.turn(
        s.thought("let me see"), s.text("Hel"),
        s.tool_call("c1", "Edit a.py", kind="edit", rawInput={"path": "a.py"}),
        s.tool_call_update("c1", status="completed",
                           content=[{"type": "diff", "path": "/w/a.py", "oldText": "x",
                                     "newText": "y"}],
                           rawOutput={"ok": True}),
        s.usage(10, 100), s.text("lo"), stop_reason="max_tokens")
    async with Client(fake({"prompt": turn})) as client:
        result = await client.prompt("go")
    assert (result.text, result.thoughts) == ("Hello", "let me see")
    assert result.stop_reason == acp.StopReason.MAX_TOKENS
    assert result.usage is not None and (result.usage.used, result.usage.size) == (10, 100)
    (call,) = result.tool_calls
    assert (call.tool_call_id, call.title, call.kind, call.status) == (
        "c1", "Edit a.py", acp.ToolKind.EDIT, acp.ToolCallStatus.COMPLETED)
    assert (call.raw_input, call.raw_output) == ({"path": "a.py"}, {"ok": True})
    assert call.content == (acp.Diff("/w/a.py", "x", "y"),)
    assert isinstance(result.updates[-1], acp.TurnEnd)


async def test_a_turn_without_text_still_has_its_stop_reason():
    async with Client(fake({"prompt": s.turn(s.plan(s.plan_entry("x")), stop_reason="refusal")})) as client:
        result = await client.prompt("quiet")
    assert (result.text, result.stop_reason) == ("", acp.StopReason.REFUSAL)


async def test_stream_yields_typed_updates_and_ends_with_the_turn_end():
    turn = s.turn(s.thought("hmm"), s.text("Hel"), s.text("lo"), s.tool_call("c1", "Read"))
    async with Client(fake({"prompt": turn})) as client:
        updates = [u async for u in client.stream("go")]
        sid = client.session_id
    assert updates[:3] == [acp.AgentThoughtChunk(acp.TextContent("hmm"), session_id=sid),
                           text("Hel", sid), text("lo", sid)]
    assert isinstance(updates[3], acp.ToolCall) and updates[3].title == "Read"
    assert updates[4] == acp.TurnEnd(acp.StopReason.END_TURN, session_id=sid)


@pytest.mark.parametrize(
    "recipe, expected",
    [
        ({"prompt": {"error": {"code": -32603, "message": "kaputt"}}}, exceptions.ProtocolError),
        ({"prompt": s.turn(s.text("partial"), s.exit_now(3))}, exceptions.ConnectionError),
    ],
    ids=["agent rejects the turn", "agent dies mid-turn"],
)
async def test_failed_turn_raises(recipe, expected):
    async with Client(fake(recipe)) as client:
        with pytest.raises(expected):
            async for _ in client.stream("go"):
                pass


async def test_leaving_a_stream_early_cancels_the_turn_and_keeps_the_client_usable(tmp_path):
    record = tmp_path / "rec.jsonl"
    slow = s.turn(s.text("first"), s.wait_cancel(20), s.text("never"))
    script = {"prompts": [slow, s.turn(s.echo())]}
    async with Client(fake(script, record=record)) as client:
        async for update in client.stream("long"):
            assert update == text("first", client.session_id)
            break
        result = await asyncio.wait_for(client.prompt("next"), 20)
        assert result.text == "echo: next"
    methods = [m.get("method") for m in s.read_messages(record)]
    assert "session/cancel" in methods


@pytest.mark.parametrize(
    "verdict, expected",
    [
        (True, "permission:selected:allow"),
        (False, "permission:selected:reject"),
        (PermissionResponse("deny"), "permission:selected:reject"),  # no reason still denies
        (PermissionResponse("allow", "fine"), "permission:selected:reject"),  # a reason denies
        ("reject", "permission:selected:reject"),  # an option id
        (None, "permission:selected:reject"),  # no verdict: denied
    ],
)
async def test_permission_decorator_decides(verdict, expected):
    seen: list[PermissionRequest] = []
    async with Client(fake({"prompt": s.turn(s.permission())})) as client:

        @client.on_permission
        async def decide(request: PermissionRequest):
            await asyncio.sleep(0)
            seen.append(request)
            return verdict

        result = await client.prompt("do it")
    assert result.text == expected
    assert seen and seen[0].tool_name == "Run tool"
    assert json.loads(seen[0].tool_input) == {"command": "true"}
    assert seen[0].raw_input == {"command": "true"} and seen[0].tool_kind == "execute"
    assert [o["kind"] for o in seen[0].options] == ["allow_once", "reject_once"]


def _never_decides(request: PermissionRequest):
    return asyncio.Event().wait()


@pytest.mark.parametrize(
    "options, expected",
    [
        (dict(permission_callback=lambda r: False), "permission:selected:reject"),
        ({}, "permission:selected:allow"),
        (dict(permission="ask"), "permission:selected:reject"),
        (dict(permission="ask", permission_callback=lambda r: True), "permission:selected:allow"),
        (dict(permission="deny", permission_callback=lambda r: True),
         "permission:selected:reject"),
        (dict(permission_callback=_never_decides, permission_timeout=0.2),
         "permission:selected:reject"),
    ],
    ids=["plain-function", "default-allows", "ask-without-callback", "ask-with-callback",
         "deny", "timeout"],
)
async def test_permission_policies(options, expected):
    async with Client(fake({"prompt": s.turn(s.permission())}), **options) as client:
        result = await client.prompt("do it")
    assert result.text == expected


# ---- abandoned turns --------------------------------------------------------------------

# The first turn ignores session/cancel and streams far more than the update
# channel holds; every later turn echoes its prompt.
STUBBORN = {"prompts": [s.turn(s.text("first"), s.sleep(0.2), s.stream(3000, "old"),
                               s.sleep(1), s.stream(3000, "older"), ignore_cancel=True),
                        s.turn(s.echo(""))]}


async def _wait_for_cancel(record) -> None:
    deadline = asyncio.get_running_loop().time() + 10
    while not s.requests_of(s.read_messages(record) if record.exists() else [],
                            "session/cancel"):
        assert asyncio.get_running_loop().time() < deadline, "no session/cancel was sent"
        await asyncio.sleep(0.005)


async def _first_update(client: Client):
    async for update in client.stream("go"):
        return update


async def _break(client):
    async for _ in client.stream("go"):
        break


async def _raise_inside(client):
    with pytest.raises(KeyError):
        async for _ in client.stream("go"):
            raise KeyError("consumer failed")


async def _aclose(client):
    stream = client.stream("go")
    await stream.__anext__()
    await stream.aclose()


async def _collected(client):
    stream = client.stream("go")
    await stream.__anext__()
    del stream
    gc.collect()


async def _cancel_stream_task(client):
    async def consume():
        async for _ in client.stream("go"):
            await asyncio.sleep(30)
    task = asyncio.ensure_future(consume())
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def _stream_timeout(client):
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.3):
            async for _ in client.stream("go"):
                pass


async def _prompt_timeout(client):
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.3):
            await client.prompt("go")


async def _prompt_wait_for(client):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(client.prompt("go"), 0.3)


async def _prompt_task_cancel(client):
    task = asyncio.ensure_future(client.prompt("go"))
    await asyncio.sleep(0.3)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize(
    "abandon",
    [_first_update, _break, _raise_inside, _aclose, _collected, _cancel_stream_task,
     _stream_timeout, _prompt_timeout, _prompt_wait_for, _prompt_task_cancel],
    ids=lambda f: f.__name__.strip("_"),
)
@pytest.mark.parametrize("next_turn", ["prompt", "stream"])
async def test_an_abandoned_turn_is_cancelled_and_never_reaches_the_next(tmp_path, abandon,
                                                                        next_turn):
    record = tmp_path / "rec"
    async with Client(fake(STUBBORN, record)) as client:
        await client.new_session()
        await abandon(client)
        # Nothing else awaited in between: the next turn starts while the
        # abandoned one may still be winding down.
        if next_turn == "prompt":
            result = await asyncio.wait_for(client.prompt("second"), 20)
            assert result.text == "second"
        else:
            updates = [u async for u in client.stream("second")]
            sid = client.session_id
            assert updates == [text("second", sid), acp.TurnEnd(acp.StopReason.END_TURN, session_id=sid)]
        await _wait_for_cancel(record)
        (cancel,) = s.requests_of(s.read_messages(record), "session/cancel")
        assert cancel["params"]["sessionId"] == client.session_id


async def test_a_misused_stream_is_refused_rather_than_hang():
    # Two readers of one stream would steal each other's wake-up: the second
    # is refused at once, and the first still gets the turn. A stream
    # awaited instead of iterated says so.
    async with Client(fake({"prompt": s.turn(s.sleep(0.2), s.text("late"))})) as client:
        await client.new_session()
        with pytest.raises(TypeError, match="async for"):
            await client.stream("never sent")  # type: ignore[misc]
        stream = client.stream("go")
        first = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError, match="already being awaited"):
            await stream.__anext__()
        assert await asyncio.wait_for(first, 10) == text("late", client.session_id)
        assert isinstance(await stream.__anext__(), acp.TurnEnd)
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()


async def test_load_session_returns_the_history_and_keeps_it_out_of_the_next_turn():
    replay = [s.text("first answer"), s.tool_call("c1", "Read")]
    script = {"methods": {"session/load": {"before": replay}}, "prompt": s.turn(s.echo(""))}
    async with Client(fake(script)) as client:
        loaded = await client.load_session("old")
        assert loaded.session_id == client.session_id == "old"
        first, call = loaded.history
        assert first.content == acp.TextContent("first answer")
        assert isinstance(call, acp.ToolCall) and call.tool_call_id == "c1"
        result = await client.prompt("after load")
        assert result.text == "after load"


async def test_connect_timeout_names_the_agent():
    never = {"initialize": s.no_reply()}
    client = Client(fake(never), timeout_secs=1)
    with pytest.raises(exceptions.TimeoutError) as info:
        await client.connect()
    assert isinstance(info.value, TimeoutError)
    assert "fake_agent.py" in str(info.value)


async def test_sessions_are_typed(tmp_path):
    record = tmp_path / "rec"
    modes = {"currentModeId": "ask", "availableModes": [{"id": "ask", "name": "Ask"},
                                                        {"id": "code", "name": "Code"}]}
    options = [
        {"id": "model", "name": "Model", "type": "select", "currentValue": "fast",
         "options": [{"value": "fast", "name": "Fast"}, {"value": "deep", "name": "Deep"}]},
        {"id": "verbose", "name": "Verbose", "type": "boolean", "currentValue": False},
    ]
    script = {
        "methods": {
            "session/new": s.result({"sessionId": "n1", "modes": modes, "configOptions": options}),
            "session/list": [
                s.result({"sessions": [{"sessionId": "a", "cwd": "/"}], "nextCursor": "p2"}),
                s.result({"sessions": [{"sessionId": "b", "cwd": "/w", "title": "B"}]}),
            ],
            "session/set_config_option": s.result({"configOptions": options[1:]}),
            "session/close": s.result({}),
        }
    }
    async with Client(fake(script, record)) as client:
        session = await client.new_session("/tmp", meta={"k": "v"})
        assert client.session_id == session.session_id == "n1"
        assert session.modes is not None and session.modes.current_mode_id == "ask"
        assert [m.id for m in session.modes.available_modes] == ["ask", "code"]
        select, boolean = session.config_options
        assert isinstance(select, acp.SelectConfigOption) and select.current_value == "fast"
        assert isinstance(boolean, acp.BooleanConfigOption) and boolean.current_value is False
        assert [i.session_id for i in await client.list_sessions()] == ["a", "b"]
        (after,) = await client.set_config_option("verbose", True)
        assert isinstance(after, acp.BooleanConfigOption)
        await client.set_config_option("model", "deep")
        await client.set_mode("code")
        fork = await client.fork_session()
        assert fork.session_id != "n1" and client.session_id == "n1"  # forking does not switch
        await client.close_session()
        assert client.session_id is None
    sent = s.read_messages(record)
    assert [m["params"] for m in s.requests_of(sent, "session/set_config_option")] == [
        {"configId": "verbose", "config_id": "verbose", "sessionId": "n1", "session_id": "n1",
         "type": "boolean", "value": True},
        {"configId": "model", "config_id": "model", "sessionId": "n1", "session_id": "n1",
         "value": "deep"}]
    assert [m["params"] for m in s.requests_of(sent, "session/list")] == [{}, {"cursor": "p2"}]
    (new,) = s.requests_of(sent, "session/new")
    assert new["params"] == {"cwd": "/tmp", "mcpServers": [], "_meta": {"k": "v"}}


async def test_client_and_native_client_write_set_config_option_alike(tmp_path: Path) -> None:
    # One agent, one connection: the typed Client's request and the native
    # RustClient's go out with the same members in the same order.
    record = tmp_path / "rec"
    async with Client(fake(None, record)) as client:
        assert await client.set_config_option("model", "deep", session_id="s1") == ()
        assert await client.native.set_config_option("s1", "model", "deep") == \
            '{"configOptions":[]}'
    typed, native = [m["params"] for m in s.requests_of(s.read_messages(record),
                                                          "session/set_config_option")]
    assert list(typed.items()) == list(native.items())
    # The protocol's members are all there.
    assert {"sessionId": "s1", "configId": "model", "value": "deep"}.items() <= typed.items()


async def test_the_handshake_is_typed_and_the_client_introduces_itself(tmp_path):
    record = tmp_path / "rec"
    caps = {"loadSession": True, "promptCapabilities": {"image": True, "embeddedContext": True},
            "mcpCapabilities": {"http": True}, "sessionCapabilities": {"list": {}}}
    info = acp.Implementation("my-app", "My App", "2.0")
    async with Client(fake({"agent_capabilities": caps}, record), client_info=info) as client:
        agent = client.agent
    assert agent is not None and agent.protocol_version == 1
    assert agent.agent_info == acp.Implementation("fake-agent", None, "0.1.0")
    c = agent.agent_capabilities
    assert (c.load_session, c.prompt.image, c.prompt.audio, c.mcp.http, c.session.list) == (
        True, True, False, True, True)
    (init,) = s.requests_of(s.read_messages(record), "initialize")
    assert init["params"]["clientInfo"] == {"name": "my-app", "title": "My App", "version": "2.0"}


async def test_errors_carry_code_and_data():
    script = {"methods": {"session/set_mode": s.error(-32602, "no such mode", {"modes": ["ask"]})}}
    async with Client(fake(script)) as client:
        await client.new_session()
        with pytest.raises(exceptions.ProtocolError) as info:
            await client.set_mode("nope")
    assert (info.value.code, info.value.data) == (-32602, {"modes": ["ask"]})
    assert str(info.value).startswith("protocol error: no such mode")  # the text as before


async def test_extension_methods_both_ways(tmp_path):
    record = tmp_path / "rec"
    turn = s.turn(
        s.request("_acme/lookup", {"q": 1}),
        s.request("_acme/missing", {}),
        s.request("_acme/fails", {}),
        {"notify": {"method": "_acme/progress", "params": {"done": 0.5}}},
    )
    script = {"methods": {"_acme/status": s.result({"ok": True})}, "prompt": turn}
    seen = []
    async with Client(fake(script, record)) as client:

        @client.on_ext_method("_acme/lookup")
        async def lookup(params):
            return {"answer": params["q"] + 1}

        @client.on_ext_method("_acme/fails")
        def fails(params):
            raise exceptions.ProtocolError("not today")

        @client.on_ext_notification("_acme/progress")
        def progress(params):
            seen.append(params)

        assert await client.ext_method("_acme/status", {"x": 1}) == {"ok": True}
        client.ext_notification("_acme/ping", {"n": 1})
        result = await client.prompt("go")
    replies = [json.loads(t.removeprefix("reply:")) for t in result.text.split("reply:")[1:]]
    assert replies[0] == {"result": {"answer": 2}}
    assert replies[1]["error"]["code"] == -32601
    assert replies[2]["error"]["code"] == -32603 and "not today" in replies[2]["error"]["message"]
    assert seen == [{"done": 0.5}]
    assert acp.ExtNotification("_acme/progress", {"done": 0.5}) in result.updates
    (ping,) = s.requests_of(s.read_messages(record), "_acme/ping")
    assert ping["params"] == {"n": 1}


async def test_authentication_flow():
    methods = [{"id": "token", "name": "Token"}]
    async with Client(fake({"auth_methods": methods, "require_auth": True})) as client:
        assert client.auth_methods == methods
        with pytest.raises(exceptions.ProtocolError, match="Authentication required"):
            await client.new_session()
        with pytest.raises(exceptions.ProtocolError):
            await client.authenticate("nope")
        await client.authenticate("token")
        assert await client.new_session()


def test_argument_errors():
    with pytest.raises(TypeError):
        Client("my-agent --acp")  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        Client([])
    with pytest.raises(TypeError):
        Client(ClientConfig(["x"]), cwd="/")
    with pytest.raises(TypeError):
        Client(["x"]).set_permission_callback(42)  # type: ignore[arg-type]


async def test_example_agent_full_turn():
    decisions = []
    async with Client(EXAMPLE_AGENT) as client:
        assert client.agent_info is not None
        assert client.agent_info["name"] == "velnor-example-agent"

        @client.on_permission
        async def decide(request: PermissionRequest) -> bool:
            decisions.append(request.tool_name)
            return True

        updates = [u async for u in client.stream("hello")]
    assert decisions, "the example agent asks before its tool call"
    kinds = {type(u) for u in updates}
    assert {acp.AgentThoughtChunk, acp.Plan, acp.ToolCall, acp.ToolCallUpdate,
            acp.AgentMessageChunk, acp.TurnEnd} <= kinds
    # The tool's output reaches the application typed.
    done = [u for u in updates if isinstance(u, acp.ToolCallUpdate) and u.status == "completed"]
    (output,) = done[0].content or ()
    assert isinstance(output, acp.ContentItem) and "entries" in output.content.text


async def test_example_agent_is_refused_without_a_callback_under_ask_and_turns_stay_apart():
    async with Client(EXAMPLE_AGENT, permission="ask") as client:
        async for update in client.stream("first"):
            if isinstance(update, acp.ToolCall):
                break  # abandoned halfway; the next turn must not see its rest
        result = await client.prompt("second")
    assert 'You said "second".' in result.text and "first" not in result.text
    assert "You declined the tool call" in result.text


def test_demo_runs_against_the_example_agent():
    proc = subprocess.run(
        [sys.executable, "-m", "velnor_sdk.demo", "--fast"],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert "velnor-example-agent" in proc.stdout
    assert "permission for" in proc.stdout
    assert "turn ended: stop reason end_turn" in proc.stdout
    assert "↳ list-files: completed —" in proc.stdout  # the tool's output, from typed objects


async def test_logging_is_silent_by_default_and_shows_native_diagnostics_when_enabled(caplog):
    from velnor_sdk import _velnor_sdk

    def native(records):
        return [r for r in records if r.name.startswith("velnor_sdk.vantle")]

    try:
        with caplog.at_level(logging.WARNING, logger="velnor_sdk"):
            async with Client(fake()) as client:
                await client.prompt("quiet")
        assert native(caplog.records) == []
        caplog.clear()
        with caplog.at_level(logging.DEBUG, logger="velnor_sdk"):
            async with Client(fake()) as client:
                await client.prompt("loud")
        assert any("session/prompt" in r.getMessage() for r in native(caplog.records))
    finally:
        _velnor_sdk._set_log_level(0)


async def test_every_update_kind_and_content_block_reaches_stream_whole():
    """Every case of the decoder's tables, sent by an agent, arrives through
    Client.stream exactly as decoded: nothing is dropped on the way."""
    import dataclasses

    from test_acp_types import CONTENT_CASES, UPDATE_CASES

    bodies = [wire for wire, _ in UPDATE_CASES.values()]
    bodies += [{"sessionUpdate": "agent_message_chunk", "content": wire}
               for wire, _ in CONTENT_CASES.values()]
    bodies.append({"sessionUpdate": "some_future_kind", "x": [1, 2]})
    expected = [e for _, e in UPDATE_CASES.values()]
    expected += [acp.AgentMessageChunk(e) for _, e in CONTENT_CASES.values()]
    expected.append(acp.UnknownUpdate("some_future_kind",
                                      {"sessionUpdate": "some_future_kind", "x": [1, 2]}))
    turn = s.turn(*[{"update": body} for body in bodies],
                  {"notify": {"method": "_acme/x", "params": {"k": [1]}}})
    async with Client(fake({"prompt": turn})) as client:
        updates = [u async for u in client.stream("go")]
        sid = client.session_id
    assert updates[:-2] == [dataclasses.replace(e, session_id=sid) for e in expected]
    assert updates[-2:] == [acp.ExtNotification("_acme/x", {"k": [1]}),
                            acp.TurnEnd(acp.StopReason.END_TURN, session_id=sid)]


async def test_a_client_its_callbacks_refer_to_is_collected():
    import weakref

    async with Client(fake()) as client:
        client.on_permission(lambda request: client.connected)
        client.on_ext_method("_x")(lambda params: client.session_id)
    ref = weakref.ref(client)
    del client
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("mode", ["callback", "log", "inherit"])
async def test_the_agents_stderr_is_inherited_or_captured_line_by_line(mode, caplog, capfd):
    lines: list[str] = []
    stderr = {"callback": lines.append, "log": "log", "inherit": "inherit"}[mode]
    turn = s.turn({"stderr": "first line\nsecond"}, s.text("done"))
    with caplog.at_level(logging.INFO, logger="velnor_sdk.agent"):
        async with Client(fake({"prompt": turn}), stderr=stderr) as client:
            await client.prompt("go")
    logged = [r.getMessage() for r in caplog.records if r.name == "velnor_sdk.agent"]
    captured = capfd.readouterr().err
    if mode == "callback":
        assert lines[:2] == ["first line", "second"] and logged == []
    elif mode == "log":
        assert logged[:2] == ["first line", "second"]
    else:
        assert "first line\nsecond" in captured and logged == []


@pytest.mark.parametrize(
    "command, expected",
    [
        (["/nonexistent/agent"], "program '/nonexistent/agent', working directory"),
        (fake({"initialize": {"exit": 3}}), "the agent exited with status 3 during the handshake"),
    ],
    ids=["missing-program", "agent-exits"],
)
async def test_connect_failures_say_what_to_fix(command, expected):
    with pytest.raises(exceptions.ConnectionError) as info:
        async with Client(command):
            pass
    assert expected in str(info.value)
    assert info.value.reason == ("spawn_failed" if "program" in expected else None)


async def test_updates_outside_any_turn_never_reach_a_turn():
    script = {
        "on_start": [{"text": "before initialize", "session_id": "sess-1"}],
        "prompts": [dict(s.turn(s.echo("")), after=[s.sleep(0.1), s.text("after the first turn")]),
                    s.turn(s.echo(""))],
    }
    async with Client(fake(script)) as client:
        await client.new_session()
        assert (await client.prompt("one")).text == "one"
        await asyncio.sleep(0.2)  # the stray text is queued by now
        assert (await client.prompt("two")).text == "two"


async def test_a_permission_callback_may_use_its_own_client():
    turn = s.turn(s.permission(), s.text("done"))
    modes = []
    async with Client(fake({"prompt": turn})) as client:

        @client.on_permission
        async def decide(request):
            await asyncio.wait_for(client.set_mode("code"), 10)
            modes.append([i.session_id for i in await asyncio.wait_for(client.list_sessions(), 10)])
            return True

        result = await asyncio.wait_for(client.prompt("go"), 20)
    assert result.text == "permission:selected:allowdone" and modes == [["sess-1"]]
