"""velnor_sdk.Client: the asynchronous wrapper over the native client."""

from __future__ import annotations

import asyncio
import gc
import json
import subprocess
import sys

import pytest

from agents import script as s
from velnor_sdk import Client, ClientConfig, PermissionRequest, PermissionResponse, UpdateKind
from velnor_sdk import exceptions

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


async def test_prompt_returns_message_and_tracks_session():
    async with Client(fake()) as client:
        assert client.session_id is None
        reply = await client.prompt("hi there")
        assert reply is not None and reply.text() == "echo: hi there"
        assert reply.stop_reason == "EndTurn"
        first = client.session_id
        assert first is not None
        again = await client.prompt("again")
        assert again is not None and again.session_id == first


async def test_prompt_without_text_returns_none():
    async with Client(fake({"prompt": s.turn(s.plan(s.plan_entry("x")))})) as client:
        assert await client.prompt("quiet") is None


async def test_stream_yields_updates_and_ends_with_done():
    turn = s.turn(s.thought("hmm"), s.text("Hel"), s.text("lo"), s.tool_call("c1", "Read"))
    async with Client(fake({"prompt": turn})) as client:
        updates = [u async for u in client.stream("go")]
    kinds = [u.kind for u in updates]
    assert kinds == [
        UpdateKind.ThoughtDelta, UpdateKind.TextDelta, UpdateKind.TextDelta,
        UpdateKind.ToolUseStart, UpdateKind.Done,
    ]
    assert "".join(u.text for u in updates if u.kind == UpdateKind.TextDelta) == "Hello"
    assert updates[-1].stop_reason == "EndTurn"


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
            assert update.kind == UpdateKind.TextDelta
            break
        reply = await asyncio.wait_for(client.prompt("next"), 20)
        assert reply is not None and reply.text() == "echo: next"
    methods = [m.get("method") for m in s.read_messages(record)]
    assert "session/cancel" in methods


@pytest.mark.parametrize(
    "verdict, expected",
    [
        (True, "permission:selected:allow"),
        (False, "permission:selected:reject"),
        (PermissionResponse("deny"), "permission:selected:reject"),  # no reason still denies
        (PermissionResponse("allow", "fine"), "permission:selected:allow"),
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

        reply = await client.prompt("do it")
    assert reply is not None and reply.text() == expected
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
        reply = await client.prompt("do it")
    assert reply is not None and reply.text() == expected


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
            reply = await asyncio.wait_for(client.prompt("second"), 20)
            assert reply is not None and reply.text() == "second"
        else:
            updates = [u async for u in client.stream("second")]
            assert [(u.kind, u.text) for u in updates] == [
                (UpdateKind.TextDelta, "second"), (UpdateKind.Done, None)]
        await _wait_for_cancel(record)
        (cancel,) = s.requests_of(s.read_messages(record), "session/cancel")
        assert cancel["params"]["sessionId"] == client.session_id


async def test_load_session_returns_the_history_and_keeps_it_out_of_the_next_turn():
    replay = [s.text("first answer"), s.tool_call("c1", "Read")]
    script = {"methods": {"session/load": {"before": replay}}, "prompt": s.turn(s.echo(""))}
    async with Client(fake(script)) as client:
        history = await client.load_session("old")
        assert [(u.kind, u.text) for u in history] == [
            (UpdateKind.TextDelta, "first answer"), (UpdateKind.ToolUseStart, None)]
        assert client.session_id == "old"
        reply = await client.prompt("after load")
        assert reply is not None and reply.text() == "after load"


async def test_connect_timeout_names_the_agent():
    never = {"initialize": s.no_reply()}
    client = Client(fake(never), timeout_secs=1)
    with pytest.raises(exceptions.TimeoutError) as info:
        await client.connect()
    assert isinstance(info.value, TimeoutError)
    assert "fake_agent.py" in str(info.value)


async def test_session_methods_decode_json():
    script = {
        "methods": {
            "session/list": s.result({"sessions": [{"sessionId": "a", "cwd": "/"}]}),
            "session/set_config_option": s.result({"configOptions": [{"id": "model"}]}),
        }
    }
    async with Client(fake(script)) as client:
        sid = await client.new_session("/tmp", meta={"k": "v"})
        assert client.session_id == sid
        assert await client.list_sessions() == {"sessions": [{"sessionId": "a", "cwd": "/"}]}
        assert await client.set_config_option("model", "fast") == {"configOptions": [{"id": "model"}]}
        await client.set_mode("code")
        fork = await client.fork_session()
        assert fork and fork != sid
        assert client.session_id == sid  # forking does not switch sessions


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

        kinds = set()
        text = []
        async for update in client.stream("hello"):
            kinds.add(int(update.kind))  # the enum itself is unhashable
            if update.kind == UpdateKind.TextDelta:
                text.append(update.text)
    assert decisions, "the example agent asks before its tool call"
    expected = [UpdateKind.ThoughtDelta, UpdateKind.Plan, UpdateKind.ToolUseStart,
                UpdateKind.ToolUseEnd, UpdateKind.Done]
    assert {int(k) for k in expected} <= kinds
    assert "".join(text).strip()


async def test_example_agent_is_refused_without_a_callback_under_ask_and_turns_stay_apart():
    async with Client(EXAMPLE_AGENT, permission="ask") as client:
        async for update in client.stream("first"):
            if update.kind == UpdateKind.ToolUseStart:
                break  # abandoned halfway; the next turn must not see its rest
        reply = await client.prompt("second")
    assert reply is not None
    assert 'You said "second".' in reply.text() and "first" not in reply.text()
    assert "You declined the tool call" in reply.text()


def test_demo_runs_against_the_example_agent():
    proc = subprocess.run(
        [sys.executable, "-m", "velnor_sdk.demo", "--fast"],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert "velnor-example-agent" in proc.stdout
    assert "permission for" in proc.stdout
    assert "turn ended: stop reason EndTurn" in proc.stdout
