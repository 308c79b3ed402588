"""What a turn adds up to: runs of consecutive text chunks are kept as one
chunk in ``TurnResult.updates``, so that a long turn costs about its text."""

from __future__ import annotations

import asyncio

import pytest

from agents import script as s
from velnor_sdk import Client, acp
from velnor_sdk.client import _RUN_BLOCK, turn_result

WAIT = 30


def msg(text: str, sid: str = "s", **kw: object) -> acp.AgentMessageChunk:
    return acp.AgentMessageChunk(acp.TextContent(text), session_id=sid, **kw)  # type: ignore[arg-type]


def thought(text: str, sid: str = "s") -> acp.AgentThoughtChunk:
    return acp.AgentThoughtChunk(acp.TextContent(text), session_id=sid)


CALL = acp.ToolCall("c1", "Read", session_id="s")
ANNOTATED = acp.AgentMessageChunk(
    acp.TextContent("!", annotations=acp.Annotations(priority=1.0)), session_id="s")
CONTENT_META = acp.AgentMessageChunk(acp.TextContent("?", meta={"k": 1}), session_id="s")
CHUNK_META = acp.AgentMessageChunk(acp.TextContent("#"), meta={"k": 2}, session_id="s")
IMAGE = acp.AgentMessageChunk(acp.ImageContent("AA==", "image/png"), session_id="s")
END = acp.TurnEnd(acp.StopReason.END_TURN, session_id="s")


@pytest.mark.parametrize(
    "updates, kept",
    [
        ([msg("a"), msg("b"), msg("c"), END], [msg("abc"), END]),
        # Thoughts run apart from the message, and each kind's runs stay in place.
        ([thought("t1"), thought("t2"), msg("a"), msg("b"), thought("t3"), msg("c"), END],
         [thought("t1t2"), msg("ab"), thought("t3"), msg("c"), END]),
        # Another update ends a run: it keeps its place between the runs.
        ([msg("a"), msg("b"), CALL, msg("c"), msg("d"), END],
         [msg("ab"), CALL, msg("cd"), END]),
        # Chunks of other messages or sessions are not joined.
        ([msg("a", message_id="m1"), msg("b", message_id="m1"), msg("c", message_id="m2"), END],
         [msg("ab", message_id="m1"), msg("c", message_id="m2"), END]),
        ([msg("a"), msg("b", sid="t"), msg("c", sid="t"), END],
         [msg("a"), msg("bc", sid="t"), END]),
        # What a joined chunk could not carry stays a chunk of its own.
        ([msg("a"), ANNOTATED, msg("b"), CONTENT_META, CHUNK_META, IMAGE, msg("c"), msg("d"), END],
         [msg("a"), ANNOTATED, msg("b"), CONTENT_META, CHUNK_META, IMAGE, msg("cd"), END]),
        ([msg(""), msg(""), msg("x"), END], [msg("x"), END]),
        ([], []),
    ],
    ids=["one run", "thoughts apart", "between runs", "messages", "sessions", "not plain",
         "empty texts", "no updates"],
)
def test_runs_of_text_chunks_are_kept_as_one(updates, kept):
    result = turn_result(updates)
    assert list(result.updates) == kept
    assert [type(u) for u in result.updates] == [type(u) for u in kept]
    texts = [u.content.text for u in updates if isinstance(u, acp.AgentMessageChunk)
             and isinstance(u.content, acp.TextContent)]
    thoughts = [u.content.text for u in updates if isinstance(u, acp.AgentThoughtChunk)]
    assert (result.text, result.thoughts) == ("".join(texts), "".join(thoughts))


def test_a_lone_chunk_is_kept_as_it_came():
    first, second = msg("a"), msg("b")
    result = turn_result([first, CALL, second])
    assert result.updates[0] is first and result.updates[2] is second


@pytest.mark.parametrize("count", [_RUN_BLOCK - 1, _RUN_BLOCK, 2 * _RUN_BLOCK + 7])
def test_a_long_run_keeps_every_part_in_order(count):
    parts = [f"{i}," for i in range(count)]
    result = turn_result([msg(p) for p in parts] + [CALL] + [thought(p) for p in parts])
    whole = "".join(parts)
    assert result.updates == (msg(whole), CALL, thought(whole))
    assert (result.text, result.thoughts) == (whole, whole)
    # One run's text is the turn's text, not a copy of it.
    assert result.text is result.updates[0].content.text


async def test_prompt_joins_what_stream_yields_one_by_one():
    count = 3000
    script = {"prompt": s.turn(
        s.thought("plan "), s.thought("more"),
        s.stream(count, "{i},"),
        s.tool_call("c1", "Read", kind="read"),
        s.stream(5, "[{i}]"),
        s.thought("done"),
        s.text("!"),
    )}
    async with Client(s.agent_command(script)) as client:
        async def streamed() -> list[acp.Update]:
            return [u async for u in client.stream("go")]

        one_by_one = await asyncio.wait_for(streamed(), WAIT)
        result = await asyncio.wait_for(client.prompt("go"), WAIT)
    assert len(one_by_one) == 2 + count + 1 + 5 + 1 + 1 + 1
    assert result.text == "".join(f"{i}," for i in range(count)) + "[0][1][2][3][4]!"
    assert result.thoughts == "plan moredone"
    assert [type(u) for u in result.updates] == [
        acp.AgentThoughtChunk, acp.AgentMessageChunk, acp.ToolCall, acp.AgentMessageChunk,
        acp.AgentThoughtChunk, acp.AgentMessageChunk, acp.TurnEnd]
    assert result == turn_result(one_by_one)
    assert result.tool_calls == (one_by_one[2 + count],)
