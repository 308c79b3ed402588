"""RustClient prompt turns: prompt, send_prompt/recv_update, the update-to-event
mapping, cancellation and extension notifications."""

from __future__ import annotations

import asyncio
import json
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from velnor_sdk import exceptions  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, MessageRole, RustClient, UpdateKind  # noqa: E402

pytestmark = pytest.mark.timeout(60)

FIELDS = ["text", "tool_name", "tool_input", "tool_use_id", "error", "stop_reason", "tool_kind",
          "tool_status", "tool_content", "tool_locations", "mode_id", "plan_json", "config_json",
          "commands_json", "usage_json", "session_info_json", "rate_limit_json"]


async def connected(script: dict | None = None, record: Path | None = None) -> RustClient:
    client = RustClient(ClientConfig(s.agent_command(script, record), None, {}, 30))
    await client.connect()
    return client


def fields(update) -> dict:
    """The kind and the fields that are set."""
    out = {"kind": update.kind}
    out.update({f: getattr(update, f) for f in FIELDS if getattr(update, f) is not None})
    return out


async def drain(client: RustClient) -> list:
    """recv_update until the turn's Done (included) or None."""
    updates = []
    while True:
        update = await client.recv_update()
        if update is None:
            return updates
        updates.append(update)
        if update.kind == UpdateKind.Done:
            return updates


# ---- prompt ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "actions, text, stop, reason",
    [
        ([s.thought("A"), s.text("B"), s.text("C"), s.thought("D")], "ABC", "end_turn", "EndTurn"),
        ([s.thought("only "), s.thought("thinking")], "only thinking", "max_tokens", "MaxTokens"),
        ([s.tool_call(), s.plan(s.plan_entry("p")), s.mode("m"), s.usage(1, 2)], None, "refusal",
         "Refusal"),
        ([], None, "max_turn_requests", "MaxTurnRequests"),
        ([s.user_text("echoed user"), s.text("é\u2603\U0001f600")], "é\u2603\U0001f600",
         "end_turn", "EndTurn"),
    ],
    ids=["thoughts-then-text", "thoughts-only", "no-text", "empty", "user-chunk-ignored"],
)
async def test_prompt_collects_the_turn(actions, text, stop, reason):
    client = await connected({"prompt": s.turn(*actions, stop_reason=stop)})
    try:
        messages = await client.prompt("go", "sid")
    finally:
        await client.disconnect()
    if text is None:
        assert messages == []
        return
    (m,) = messages
    assert (m.role, m.text(), m.session_id, m.stop_reason) == (
        MessageRole.Assistant, text, "sid", reason)
    (block,) = m.content
    assert (block.text, block.tool_name, block.tool_input, block.tool_use_id) == (text, None, None,
                                                                                  None)


async def test_prompt_without_session_creates_one_and_reuses_it(tmp_path):
    record = tmp_path / "rec"
    client = await connected(None, record)
    try:
        first = await client.prompt("one")
        second = await client.prompt("two")
        explicit = await client.prompt("three", "other")
        again = await client.prompt("four")
    finally:
        await client.disconnect()
    assert [m[0].session_id for m in (first, second, explicit, again)] == [
        "sess-1", "sess-1", "other", "sess-1"]
    messages = s.read_messages(record)
    assert [m["params"] for m in s.requests_of(messages, "session/new")] == [
        {"cwd": os.getcwd(), "mcpServers": []}]


@pytest.mark.parametrize(
    "content_json, prompt",
    [
        (None, [{"type": "text", "text": "the text"}]),
        ("[]", []),
        ("not json", [{"type": "text", "text": "the text"}]),
        ('{"type":"text","text":"x"}', [{"type": "text", "text": "the text"}]),
        ('[{"type":"bogus"}]', [{"type": "text", "text": "the text"}]),
        ('[{"type":"text","text":"a"},{"type":"image","data":"AA==","mimeType":"image/png"}]',
         [{"type": "text", "text": "a"},
          {"type": "image", "data": "AA==", "mimeType": "image/png"}]),
    ],
    ids=["text", "empty-array", "not-json", "object", "bad-block", "blocks"],
)
async def test_prompt_content(tmp_path, content_json, prompt):
    record = tmp_path / "rec"
    client = await connected(None, record)
    try:
        await client.prompt("the text", "s", content_json)
    finally:
        await client.disconnect()
    (request,) = s.requests_of(s.read_messages(record), "session/prompt")
    assert request["params"] == {"sessionId": "s", "prompt": prompt}


async def test_failed_prompt_yields_done_without_reason_then_the_error():
    client = await connected({"prompt": {"actions": [s.text("partial")],
                                         "error": {"code": -32603, "message": "turn failed"}}})
    try:
        with pytest.raises(exceptions.ProtocolError) as info:
            await client.prompt("x", "s")
        assert str(info.value) == "protocol error: turn failed"
        await client.send_prompt("y", "s")
        assert fields(await client.recv_update()) == {"kind": UpdateKind.TextDelta,
                                                      "text": "partial"}
        with pytest.raises(exceptions.ProtocolError, match="turn failed"):
            await client.recv_update()
        # The client is still usable.
        assert await client.new_session("/") == "sess-1"
    finally:
        await client.disconnect()


# ---- the update stream ----------------------------------------------------------------

TOOL_INPUT = {"path": "/a", "n": [1, 2]}

UPDATE_CASES = [
    (s.text("hello"), [{"kind": UpdateKind.TextDelta, "text": "hello"}]),
    (s.thought("hmm"), [{"kind": UpdateKind.ThoughtDelta, "text": "hmm"}]),
    (s.update({"sessionUpdate": "agent_message_chunk",
               "content": {"type": "image", "data": "AA==", "mimeType": "image/png"}}), []),
    (s.user_text("me"), []),
    (s.tool_call("t1", "Read file", kind="read", status="in_progress", rawInput=TOOL_INPUT),
     [{"kind": UpdateKind.ToolUseStart, "tool_use_id": "t1", "tool_name": "Read file",
       "tool_input": '{"n":[1,2],"path":"/a"}', "tool_kind": "Read",
       "tool_status": "InProgress"}]),
    (s.tool_call("t2", "Move", kind="switch_mode"),
     [{"kind": UpdateKind.ToolUseStart, "tool_use_id": "t2", "tool_name": "Move",
       "tool_input": "", "tool_kind": "SwitchMode", "tool_status": "Pending"}]),
    (s.tool_call_update("t1", status="completed", title="ignored", rawOutput={"x": 1},
                        content=[{"type": "content", "content": {"type": "text", "text": "r"}}],
                        locations=[{"path": "/a", "line": 3}]),
     [{"kind": UpdateKind.ToolUseUpdate, "tool_use_id": "t1", "tool_status": "Completed",
       "tool_content": '[{"content":{"text":"r","type":"text"},"type":"content"}]',
       "tool_locations": '[{"line":3,"path":"/a"}]'},
      {"kind": UpdateKind.ToolUseEnd, "tool_use_id": "t1"}]),
    (s.tool_call_update("t1", status="failed"),
     [{"kind": UpdateKind.ToolUseUpdate, "tool_use_id": "t1", "tool_status": "Failed"},
      {"kind": UpdateKind.ToolUseEnd, "tool_use_id": "t1"}]),
    (s.tool_call_update("t1", status="in_progress"),
     [{"kind": UpdateKind.ToolUseUpdate, "tool_use_id": "t1", "tool_status": "InProgress"}]),
    (s.tool_call_update("t1"), [{"kind": UpdateKind.ToolUseUpdate, "tool_use_id": "t1"}]),
    (s.plan(s.plan_entry("step", "completed", "high")),
     [{"kind": UpdateKind.Plan,
       "plan_json": '[{"content":"step","priority":"high","status":"completed"}]'}]),
    (s.commands({"name": "test", "description": "run tests"}),
     [{"kind": UpdateKind.CommandsUpdate,
       "commands_json": '[{"description":"run tests","name":"test"}]'}]),
    (s.mode("architect"), [{"kind": UpdateKind.ModeChange, "mode_id": "architect"}]),
    (s.config_options({"id": "model", "name": "Model", "type": "select"}),
     [{"kind": UpdateKind.ConfigUpdate,
       "config_json": '[{"id":"model","name":"Model","type":"select"}]'}]),
    (s.session_info(title="T"),
     [{"kind": UpdateKind.SessionInfo, "session_info_json": '{"title":"T","updated_at":null}'}]),
    (s.session_info(updatedAt="2024-01-01"),
     [{"kind": UpdateKind.SessionInfo,
       "session_info_json": '{"title":null,"updated_at":"2024-01-01"}'}]),
    (s.usage(5, 10),
     [{"kind": UpdateKind.Usage, "usage_json": '{"cost":null,"size":10,"used":5}'}]),
    (s.usage(5, 10, {"amount": 1.5, "currency": "USD"}),
     [{"kind": UpdateKind.Usage,
       "usage_json": '{"cost":{"amount":1.5,"currency":"USD"},"size":10,"used":5}'}]),
    (s.update({"sessionUpdate": "brand_new_kind", "whatever": [1]}), []),
    (s.notify("_vendor/limits", {"remaining": 3, "a": None}),
     [{"kind": UpdateKind.RateLimit,
       "rate_limit_json": '{"method":"vendor/limits","params":{"a":null,"remaining":3}}'}]),
    (s.notify("_x"), [{"kind": UpdateKind.RateLimit,
                       "rate_limit_json": '{"method":"x","params":null}'}]),
    (s.notify("_y", params_raw='{"z": 1.50, "b": [true]}'),
     [{"kind": UpdateKind.RateLimit,
       "rate_limit_json": '{"method":"y","params":{"b":[true],"z":1.5}}'}]),
    (s.notify("not/underscored", {"a": 1}), []),
]


async def test_every_update_kind_through_recv_update():
    actions = []
    expected = []
    for i, (action, events) in enumerate(UPDATE_CASES):
        # A marker after each case shows which events belong to it.
        actions += [action, s.text(f"#{i}")]
        expected += events + [{"kind": UpdateKind.TextDelta, "text": f"#{i}"}]
    client = await connected({"prompt": s.turn(*actions, stop_reason="end_turn")})
    try:
        await client.send_prompt("go", "s")
        updates = await drain(client)
    finally:
        await client.disconnect()
    assert [fields(u) for u in updates[:-1]] == expected
    assert fields(updates[-1]) == {"kind": UpdateKind.Done, "stop_reason": "EndTurn"}


async def test_typed_events_are_the_chunks_their_classes_make():
    from velnor_sdk import acp

    actions = [s.thought("hmm"), s.text("é\u2603"), s.tool_call("c1", "Read"), s.text("")]
    client = await connected({"prompt": s.turn(*actions)})
    try:
        with pytest.raises(RuntimeError, match="set_chunk_types"):
            client.recv_events(typed_session="s")
        client.set_chunk_types(acp.AgentMessageChunk, acp.AgentThoughtChunk, acp.TextContent)
        await client.send_prompt("go", "s")
        events = []
        while not events or getattr(events[-1], "kind", None) != UpdateKind.Done:
            events += await client.recv_events(typed_session="s9")
    finally:
        await client.disconnect()
    made = [acp.AgentThoughtChunk(acp.TextContent("hmm"), session_id="s9"),
            acp.AgentMessageChunk(acp.TextContent("é\u2603"), session_id="s9"),
            acp.AgentMessageChunk(acp.TextContent(""), session_id="s9")]
    chunks = [e for e in events if type(e) in (acp.AgentMessageChunk, acp.AgentThoughtChunk)]
    assert chunks == made and [repr(c) for c in chunks] == [repr(c) for c in made]
    assert {hash(c) for c in chunks} == {hash(c) for c in made}
    # Everything else is handed out as before.
    assert [e.kind for e in events if e not in chunks] == [UpdateKind.ToolUseStart, UpdateKind.Done]


async def test_prompt_ignores_the_non_text_events_of_its_turn():
    actions = [a for a, _ in UPDATE_CASES] + [s.text("end")]
    client = await connected({"prompt": s.turn(*actions)})
    try:
        (m,) = await client.prompt("go", "s")
    finally:
        await client.disconnect()
    assert m.text() == "hello" + "end"  # thoughts are dropped once text was seen


async def test_send_prompt_twice_discards_the_first_reply():
    client = await connected({"prompts": [
        {"actions": [s.text("one")], "error": {"code": -32603, "message": "first failed"}},
        s.turn(s.text("two"), stop_reason="end_turn"),
    ]})
    try:
        await client.send_prompt("a", "s")
        await client.send_prompt("b", "s")
        # The first turn's Done waits for the second prompt's reply, which succeeds:
        # the first failure is never reported.
        first = await drain(client)
        assert [fields(u) for u in first] == [{"kind": UpdateKind.TextDelta, "text": "one"}]
        second = await drain(client)
        assert [fields(u) for u in second] == [
            {"kind": UpdateKind.TextDelta, "text": "two"},
            {"kind": UpdateKind.Done, "stop_reason": "EndTurn"}]
    finally:
        await client.disconnect()


async def test_updates_of_other_sessions_are_attributed_to_the_turn():
    client = await connected({"prompt": s.turn(s.update(
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "elsewhere"}},
        session_id="other"), s.text(" here"))})
    try:
        (m,) = await client.prompt("go", "mine")
    finally:
        await client.disconnect()
    assert (m.text(), m.session_id) == ("elsewhere here", "mine")


async def test_backpressure_more_updates_than_the_channel_holds():
    count = 3000  # several times the update channel's capacity
    client = await connected({"prompt": s.turn(s.stream(count, "{i},"))})
    try:
        await client.send_prompt("go", "s")
        await asyncio.sleep(0.3)  # let the channel fill up
        updates = await drain(client)
        (m,) = await client.prompt("again", "s")
    finally:
        await client.disconnect()
    assert "".join(u.text for u in updates[:-1]) == "".join(f"{i}," for i in range(count))
    assert m.text() == "".join(f"{i}," for i in range(count))


# ---- cancellation -----------------------------------------------------------------------

async def test_cancel_session_reaches_a_running_prompt_at_once(tmp_path):
    record, sent = tmp_path / "rec", tmp_path / "sent"
    script = {"prompt": s.turn(s.text("working"), s.wait_cancel(30), s.text("never"))}
    client = RustClient(ClientConfig(s.agent_command(script, record, sent=sent), None, {}, 30))
    await client.connect()
    try:
        turn = asyncio.ensure_future(client.prompt("go", "s1"))
        # Cancel only once the turn is under way (the agent has sent its first chunk).
        s.wait_for_record(sent, lambda m: s.requests_of(m, "session/update"))
        assert await asyncio.wait_for(client.cancel_session("s1"), 10) is None
        (m,) = await asyncio.wait_for(turn, 20)
        assert (m.text(), m.stop_reason) == ("working", "Cancelled")
    finally:
        await client.disconnect()
    messages = s.read_messages(record)
    (cancel,) = s.requests_of(messages, "session/cancel")
    assert cancel == {"jsonrpc": "2.0", "method": "session/cancel", "params": {"sessionId": "s1"}}
    assert "id" not in cancel


async def test_cancel_with_send_prompt_streams_done_cancelled(tmp_path):
    record = tmp_path / "rec"
    client = await connected({"prompt": s.turn(s.text("a"), s.wait_cancel(30))}, record)
    try:
        await client.send_prompt("go", "s1")
        assert fields(await client.recv_update()) == {"kind": UpdateKind.TextDelta, "text": "a"}
        await client.cancel_session("s1")
        assert fields(await asyncio.wait_for(client.recv_update(), 20)) == {
            "kind": UpdateKind.Done, "stop_reason": "Cancelled"}
    finally:
        await client.disconnect()


async def record_shows(record: Path, predicate, timeout: float = 10.0) -> list:
    """Waits (bounded, without blocking the loop) until the agent's record satisfies
    ``predicate``."""
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        messages = s.read_messages(record) if record.exists() else []
        if predicate(messages):
            return messages
        assert asyncio.get_running_loop().time() < deadline, "the agent never saw it"
        await asyncio.sleep(0.005)


def cancels(messages: list) -> list:
    return s.requests_of(messages, "session/cancel")


# A turn that ignores session/cancel and still has far more to say than the
# update channel holds, then the echo turns.
STUBBORN = {"prompts": [s.turn(s.text("first"), s.sleep(0.2), s.stream(3000, "old"),
                               ignore_cancel=True),
                        s.turn(s.echo("")) ]}
POLITE = {"prompts": [s.turn(s.text("first"), s.wait_cancel(30), s.text("late")),
                      s.turn(s.echo(""))]}


@pytest.mark.parametrize("script", [STUBBORN, POLITE], ids=["ignores-cancel", "honours-cancel"])
async def test_a_cancelled_prompt_is_cancelled_at_once_and_never_reaches_the_next(tmp_path,
                                                                                  script):
    record = tmp_path / "rec"
    client = await connected(script, record)
    try:
        task = asyncio.ensure_future(client.prompt("go", "s"))
        await record_shows(record, lambda m: s.requests_of(m, "session/prompt"))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        (cancel,) = cancels(await record_shows(record, cancels))
        assert cancel["params"] == {"sessionId": "s"}
        # Nothing of the abandoned turn is left for anyone: not for the next
        # prompt, and not for recv_update after a command that had to wait for it.
        await asyncio.wait_for(client.set_session_mode("s", "m"), 20)
        (message,) = await asyncio.wait_for(client.prompt("second", "s"), 20)
        assert message.text() == "second"
        await client.send_prompt("third", "s")
        assert [fields(u) for u in await asyncio.wait_for(drain(client), 20)] == [
            {"kind": UpdateKind.TextDelta, "text": "third"},
            {"kind": UpdateKind.Done, "stop_reason": "EndTurn"}]
    finally:
        await client.disconnect()


async def test_abandon_turn_gives_up_the_streamed_turn(tmp_path):
    record = tmp_path / "rec"
    client = await connected(STUBBORN, record)
    try:
        await client.send_prompt("go", "s")
        assert (await client.recv_update()).text == "first"
        client.abandon_turn()
        client.abandon_turn()  # once is enough; again does nothing
        await record_shows(record, cancels)
        (message,) = await asyncio.wait_for(client.prompt("second", "s"), 20)
        assert message.text() == "second"
        client.abandon_turn()  # no turn running: nothing is sent
        await client.send_prompt("third", "s")
        assert [u.text for u in await asyncio.wait_for(drain(client), 20)] == ["third", None]
        assert len(cancels(s.read_messages(record))) == 1
    finally:
        await client.disconnect()


async def test_load_history_is_returned_and_never_reaches_a_turn(tmp_path):
    replay = [s.user_text("question"), s.text("first answer")]
    script = {"methods": {"session/load": {"before": replay}}, "prompt": s.turn(s.echo(""))}
    client = await connected(script)
    try:
        answer, history = await client.load_session_history("old", "/w")
        assert answer == "{}"
        assert [fields(u) for u in history] == [
            {"kind": UpdateKind.TextDelta, "text": "first answer"}]
        # cwd may be left out, as the signature says.
        answer, history = await client.load_session_history("old")
        assert answer == "{}" and len(history) == 1
        # The plain load leaves its history to recv_update, but a prompt never
        # takes it for its own answer.
        assert await client.load_session("old", "/w") == "old"
        (message,) = await client.prompt("after load")
        assert message.text() == "after load"
    finally:
        await client.disconnect()


async def test_updates_before_the_answer_always_precede_the_turns_end():
    """The end of a turn is queued only after every update the agent sent
    before answering, however fast the answer follows."""
    script = {"prompt": s.turn(s.stream(400, "u"))}
    client = await connected(script)
    try:
        for _ in range(5):
            await client.send_prompt("go", "s")
            updates = await asyncio.wait_for(drain(client), 20)
            assert len(updates) == 401 and updates[-1].kind == UpdateKind.Done
    finally:
        await client.disconnect()
