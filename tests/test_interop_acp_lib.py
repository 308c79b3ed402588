"""velnor_sdk.Client against an agent built on the Python ACP library
(tests/agents/acp_lib_agent.py): an agent whose wire format we did not write."""

from __future__ import annotations

import asyncio
import json
import sys
from pathlib import Path

import pytest

pytest.importorskip("acp")

from velnor_sdk import Client, PermissionRequest  # noqa: E402
from velnor_sdk import acp, exceptions, services  # noqa: E402

AGENT = [sys.executable, str(Path(__file__).parent / "agents" / "acp_lib_agent.py")]
DIFF = acp.Diff("/w/a.py", "x", "y")
FULL_TURN = [acp.AgentThoughtChunk, acp.ToolCall, acp.ToolCallUpdate,
             acp.AgentMessageChunk, acp.AgentMessageChunk, acp.TurnEnd]
WAIT = 15  # bound for any single turn; the agent answers in milliseconds


class Asked:
    """A permission callback that records each request and answers ``verdict``."""

    def __init__(self, verdict: object = True) -> None:
        self.verdict = verdict
        self.requests: list[PermissionRequest] = []

    def __call__(self, request: PermissionRequest) -> object:
        self.requests.append(request)
        return self.verdict


async def collect(client: Client, prompt: str) -> list[acp.Update]:
    async def run() -> list[acp.Update]:
        return [update async for update in client.stream(prompt)]
    return await asyncio.wait_for(run(), WAIT)


async def test_a_full_turn_arrives_typed_in_order():
    asked = Asked(True)
    async with Client(AGENT, permission_callback=asked) as client:
        assert client.agent_info is not None and client.agent_info["name"] == "acp-lib-agent"
        session = await client.new_session("/w")
        sid = session.session_id
        assert session.modes is not None and session.modes.current_mode_id == "code"

        updates = await collect(client, "hello")

    assert [type(u) for u in updates] == FULL_TURN
    thought, call, done, *chunks, end = updates
    assert thought == acp.AgentThoughtChunk(acp.TextContent("thinking in code mode"), session_id=sid)
    assert (call.kind, call.status, call.raw_input) == (
        acp.ToolKind.EDIT, acp.ToolCallStatus.PENDING, {"path": "a.py"})
    assert (done.tool_call_id, done.status, done.content) == (
        call.tool_call_id, acp.ToolCallStatus.COMPLETED, (DIFF,))
    assert "".join(c.content.text for c in chunks) == "you said: hello"
    assert end == acp.TurnEnd(acp.StopReason.END_TURN, session_id=sid)

    (request,) = asked.requests
    assert (request.tool_use_id, request.session_id, request.tool_kind, request.raw_input) == (
        call.tool_call_id, sid, "edit", {"path": "a.py"})
    assert [(o["option_id"], o["kind"]) for o in request.options] == [
        ("ok", "allow_once"), ("no", "reject_once")]


@pytest.mark.parametrize("verdict, status, content", [
    (True, acp.ToolCallStatus.COMPLETED, (DIFF,)),
    ("ok", acp.ToolCallStatus.COMPLETED, (DIFF,)),
    (False, acp.ToolCallStatus.FAILED, ()),
    ("reject_once", acp.ToolCallStatus.FAILED, ()),
    ("no", acp.ToolCallStatus.FAILED, ()),
])
async def test_the_permission_verdict_reaches_the_agent(verdict, status, content):
    async with Client(AGENT, permission_callback=Asked(verdict)) as client:
        result = await asyncio.wait_for(client.prompt("edit it"), WAIT)
    (call,) = result.tool_calls
    assert (call.status, call.content) == (status, content)
    sent = [item for u in result.updates if isinstance(u, (acp.ToolCall, acp.ToolCallUpdate))
            for item in u.content or ()]
    assert tuple(sent) == content
    assert (result.text, result.stop_reason) == ("you said: edit it", acp.StopReason.END_TURN)


async def test_load_session_returns_the_replayed_history_and_nothing_leaks():
    async with Client(AGENT) as client:
        loaded = await asyncio.wait_for(client.load_session("lib-earlier", "/w"), WAIT)
        assert loaded.session_id == client.session_id == "lib-earlier"
        assert [(type(u), u.content) for u in loaded.history] == [
            (acp.UserMessageChunk, acp.TextContent("earlier question")),
            (acp.AgentMessageChunk, acp.TextContent("earlier answer")),
        ]
        result = await asyncio.wait_for(client.prompt("next"), WAIT)
    assert (result.session_id, result.text) == ("lib-earlier", "you said: next")


async def test_replayed_history_keeps_the_session_id():
    async with Client(AGENT) as client:
        loaded = await asyncio.wait_for(client.load_session("lib-earlier", "/w"), WAIT)
    assert [u.session_id for u in loaded.history] == ["lib-earlier", "lib-earlier"]


async def test_set_mode_reaches_the_agent():
    async with Client(AGENT) as client:
        await client.new_session("/w")
        await client.set_mode("ask")
        result = await asyncio.wait_for(client.prompt("hi"), WAIT)
    assert result.thoughts == "thinking in ask mode"


async def test_both_clients_set_config_options_the_agent_reads() -> None:
    # The request carries the protocol's members and their snake_case twins;
    # an agent that validates it against the protocol's types must take it.
    def current(options: tuple[acp.ConfigOption, ...]) -> dict[str, object]:
        return {o.id: o.current_value for o in options
                if isinstance(o, (acp.SelectConfigOption, acp.BooleanConfigOption))}

    async with Client(AGENT) as client:
        sid = (await client.new_session("/w")).session_id
        assert current(await client.set_config_option("model", "deep")) == \
            {"model": "deep", "verbose": False}
        assert current(await client.set_config_option("verbose", True)) == \
            {"model": "deep", "verbose": True}
        answer = json.loads(await client.native.set_config_option(sid, "model", "fast"))
        assert [o["currentValue"] for o in answer["configOptions"]] == ["fast", True]
        with pytest.raises(exceptions.ProtocolError):
            await client.set_config_option("model", "huge")


async def test_a_stream_left_early_leaves_nothing_for_the_next_prompt():
    async with Client(AGENT) as client:
        async def first_only() -> acp.Update:
            async for update in client.stream("first"):
                return update
            raise AssertionError("the turn yielded nothing")

        first = await asyncio.wait_for(first_only(), WAIT)
        assert isinstance(first, acp.AgentThoughtChunk)
        result = await asyncio.wait_for(client.prompt("second"), WAIT)
    assert (result.text, result.thoughts, result.stop_reason) == (
        "you said: second", "thinking in code mode", acp.StopReason.END_TURN)
    # prompt() keeps the two consecutive message chunks as one.
    assert [type(u) for u in result.updates] == FULL_TURN[:4] + FULL_TURN[5:]
    (call,) = result.tool_calls
    assert call.status == acp.ToolCallStatus.COMPLETED


async def test_cancel_ends_the_turn_as_cancelled():
    async with Client(AGENT) as client:
        async def cancelled_turn() -> list[acp.Update]:
            seen = []
            async for update in client.stream("wait"):
                seen.append(update)
                if len(seen) == 1:
                    await client.cancel()
            return seen

        updates = await asyncio.wait_for(cancelled_turn(), WAIT)
    assert updates[0] == acp.AgentMessageChunk(acp.TextContent("waiting"),
                                               session_id=updates[-1].session_id)
    assert updates[1:] == [acp.TurnEnd(acp.StopReason.CANCELLED, session_id=updates[-1].session_id)]


async def test_the_client_serves_files_and_terminals_to_an_agent_on_that_library(tmp_path):
    (tmp_path / "a.txt").write_text("one\ntwo\nthree\n")
    commands = []

    def before_run(command):
        commands.append((command.command, command.args))
        return command.command == "echo"

    async with Client(AGENT, fs=services.FileAccess(roots=[tmp_path], read=True, write=True),
                      terminals=services.Terminals(roots=[tmp_path], before_run=before_run)) as client:
        await client.new_session(str(tmp_path))
        files = await collect(client, f"files {tmp_path / 'a.txt'}")
        ran = await asyncio.wait_for(client.prompt("run echo across peers"), WAIT)
        vetoed = await asyncio.wait_for(client.prompt("run cat /etc/hostname"), WAIT)

    # Streamed, so that each outcome stays a chunk of its own.
    said = [u.content.text for u in files if isinstance(u, acp.AgentMessageChunk)]
    read_all, read_line, wrote, outside = said
    assert (read_all, read_line, wrote) == ("one\ntwo\nthree\n", "two\n", "wrote")
    assert (tmp_path / "a.txt.out").read_text() == "ONE\nTWO\nTHREE\n"
    # A path outside the roots, and a vetoed command, are error answers the
    # library raises to the agent, not a read or a run.
    assert outside.startswith("refused -32602: /etc/hostname is outside the directories")
    assert ran.text == "exit 0: across peers\n"
    assert vetoed.text == "refused -32602: the client refused to run cat"
    assert commands == [("echo", ("across", "peers")), ("cat", ("/etc/hostname",))]
