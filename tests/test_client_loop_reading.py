"""The Client reads the agent's output on the event loop's own thread: updates
and answers keep their exact order whatever mix of lines the runtime's
connection handles in between, no runtime thread wakes per update, the pipe
still fills when nobody reads, and the descriptor goes with the connection."""

from __future__ import annotations

import asyncio
import collections
import contextlib
import os
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
import velnor_sdk  # noqa: E402
from velnor_sdk import Client, acp  # noqa: E402

pytestmark = pytest.mark.timeout(60)


def bounded(aw, seconds: float = 20):
    return asyncio.wait_for(aw, seconds)


def client_for(script: dict, *, loop_reading: bool = True, **options) -> Client:
    client = Client(s.agent_command(script), **options)
    client._loop_reading = loop_reading
    return client


def shown(update: object) -> tuple:
    """What a test compares of an update: its class and its text, if any."""
    content = getattr(update, "content", None)
    text = getattr(content, "text", None)
    return (type(update).__name__, text)


async def turn_of(client: Client, prompt: str = "go") -> list[tuple]:
    return [shown(u) async for u in client.stream(prompt)]


# A turn where decoded chunks alternate with every kind of line the runtime's
# connection handles itself: an agent request answered by the client, a
# permission request, a notification nobody decodes, chunks the decoder
# leaves to the usual path, another session's chunk and a malformed line.
MIXED = [
    s.text("a0"),
    s.request("session/ping-ext", {"x": 1}),
    s.text("a1"),
    s.permission(),
    s.thought("t0"),
    s.notify("_vendor/progress", {"sessionId": "sess-0", "step": 1}),
    s.text("a2"),
    {"update": {"sessionUpdate": "agent_message_chunk",
                "content": {"type": "text", "text": "annotated", "annotations": {"priority": 1}}}},
    {"text": "elsewhere", "session_id": "someone-else"},
    s.raw("{not json"),
    s.tool_call(),
    s.stream(300, "s{i}"),
    s.text("a3"),
]


@pytest.mark.parametrize("rounds", [1, 3])
async def test_updates_and_answers_keep_their_order_on_both_paths(rounds):
    seen = {}
    for loop_reading in (False, True):
        client = client_for({"prompt": s.turn(*MIXED)}, loop_reading=loop_reading)
        async with client:
            seen[loop_reading] = [await bounded(turn_of(client)) for _ in range(rounds)]
            if loop_reading:
                assert client.native.runtime_line_count() is not None
            else:
                assert client.native.runtime_line_count() is None
    assert seen[True] == seen[False]
    for turn in seen[True]:
        texts = [text for _, text in turn if text is not None]
        assert texts[0] == "a0" and texts[1].startswith("reply:") and texts[2] == "a1"
        assert texts[3].startswith("permission:")
        assert texts[4:7] == ["t0", "a2", "annotated"]
        assert texts[7:307] == [f"s{i}" for i in range(300)]
        assert texts[307] == "a3"
        assert turn[-1][0] == "TurnEnd"


async def test_connections_read_on_one_thread_keep_their_own_lines(tmp_path):
    # The loop's thread reads every connection into one buffer: lines that
    # straddle reads (longer than a read, or cut by the pipe) must come out
    # whole and only on their own connection.
    sizes = [70_000, 10, 131_073, 65_535, 1, 200_000, 3]

    def script(mark: str) -> dict:
        actions = []
        for i, size in enumerate(sizes):
            actions += [s.text(mark * size + str(i)), s.sleep(0.001)]
        return {"prompt": s.turn(*actions)}

    clients = [
        Client([sys.executable, str(s.AGENT_PATH), "--script",
                str(s.write_script(tmp_path / f"{mark}.json", script(mark)))])
        for mark in "abcd"
    ]
    async with contextlib.AsyncExitStack() as stack:
        for client in clients:
            await stack.enter_async_context(client)
        turns = await bounded(asyncio.gather(*(turn_of(c) for c in clients)), 40)
    for mark, turn in zip("abcd", turns):
        texts = [text for _, text in turn if text is not None]
        assert texts == [mark * size + str(i) for i, size in enumerate(sizes)]


@pytest.mark.parametrize("awake", [False, True], ids=["asleep", "awake"])
def test_an_answer_read_on_the_loop_completes_its_request_without_another_wake_up(awake):
    # Every wake-up of the loop is counted by descriptor. Asleep, a request's
    # answer is read by the output's reader callback and completes the request
    # right there; awake, it is read before the loop's thread sleeps, when the
    # machine lets it, and the loop still runs once before the request
    # returns (a task making requests back to back starves no other). Either
    # way nothing else (the bridge's descriptor) wakes the loop.
    import selectors

    woken: collections.Counter[int] = collections.Counter()
    turns = 0

    class Counting(selectors.DefaultSelector):
        def select(self, timeout=None):
            nonlocal turns
            turns += 1
            ready = super().select(timeout)
            woken.update(key.fd for key, _ in ready)
            return ready

    async def main() -> int:
        async with Client(s.agent_command(None)) as client:
            await client.new_session()
            for _ in range(5):
                await bounded(client.set_mode("m"))
            fd = client._loop_watch.fd
            woken.clear()
            started = turns
            for _ in range(50):
                await bounded(client.set_mode("m"))
            assert turns - started >= 50
            return fd

    before = velnor_sdk.wait_awake_enabled()
    velnor_sdk.set_wait_awake(awake)
    loop = asyncio.SelectorEventLoop(Counting())
    try:
        fd = loop.run_until_complete(main())
    finally:
        loop.close()
        velnor_sdk.set_wait_awake(before)
    if not awake:
        assert woken[fd] >= 50
    others = sum(n for key, n in woken.items() if key != fd)
    assert others <= 5, dict(woken)


async def test_slow_answers_make_the_next_requests_wait_asleep():
    # A request waits awake for its answer only a short while; each answer
    # that took longer makes the requests after it sleep at once, twice as
    # many each time in a row. What the agent sends before an answer is handled
    # as ever: the notification sent with each reaches its handler.
    script = {"methods": {"session/set_mode": {"before": [s.sleep(0.02),
                                                          s.notify("_note", {"n": 1})]}}}
    client = client_for(script)
    notes = []
    client.on_ext_notification("_note")(lambda params: notes.append(params))
    async with client:
        await client.new_session()
        watch = client._loop_watch
        watch.misses = watch.skip = 0
        seen = []
        for _ in range(8):
            await bounded(client.set_mode("m"))
            seen.append((watch.misses, watch.skip))
        await bounded(_until(lambda: len(notes) == 8))
    assert seen == [(1, 1), (1, 0), (2, 3), (2, 2), (2, 1), (2, 0), (3, 7), (3, 6)]
    assert notes == [{"n": 1}] * 8


async def _until(ready) -> None:
    while not ready():
        await asyncio.sleep(0.005)


async def test_requests_answered_in_the_middle_of_a_streaming_turn():
    # Each answer is read on the loop's thread between updates of the turn.
    script = {"prompt": s.turn(*[a for i in range(40) for a in (s.text(f"u{i}"), s.sleep(0.002))])}
    client = client_for(script)
    async with client:
        got: list[str] = []
        stream = client.stream("go")
        modes = 0
        async for update in stream:
            if isinstance(update, acp.AgentMessageChunk):
                got.append(update.content.text)
                if len(got) % 10 == 0:
                    await bounded(client.set_mode("m"))
                    modes += 1
        assert got == [f"u{i}" for i in range(40)]
        assert modes == 4


async def test_a_paced_stream_wakes_no_runtime_thread_per_update():
    count = 300
    actions = [a for i in range(count) for a in (s.text(f"u{i}"), s.sleep(0.001))]
    client = client_for({"prompt": s.turn(*actions)})
    async with client:
        await client.new_session()
        before = client.native.runtime_line_count()
        texts = [t for _, t in await bounded(turn_of(client)) if t is not None]
        woke = client.native.runtime_line_count() - before
    assert texts == [f"u{i}" for i in range(count)]
    # The prompt's answer at most, never one per update.
    assert woke <= 3, woke


async def test_nobody_reading_fills_the_pipe_then_every_update_arrives():
    count = 20_000
    client = client_for({"prompt": s.stream_turn(count, "x{i}")})
    async with client:
        stream = client.stream("go")
        first = await bounded(stream.__anext__())
        watch = client._loop_watch
        for _ in range(1000):
            if watch is not None and not watch.watching:
                break
            await asyncio.sleep(0.01)
        assert watch is not None and not watch.watching, "the reader never paused"
        # Paused with about one read past the bound, not the whole turn.
        assert client._buffered < 4096
        rest = [shown(u) async for u in stream]
    texts = [shown(first)[1]] + [t for _, t in rest if t is not None]
    assert texts == [f"x{i}" for i in range(count)]


def open_descriptors() -> int:
    """Pipes open in this process (the agent's output is one)."""
    count = 0
    for name in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{name}").startswith("pipe:")
        except OSError:
            pass
    return count


@pytest.mark.skipif(not Path("/proc/self/fd").exists(), reason="needs /proc")
@pytest.mark.parametrize("stop_grace", [0, 2])
async def test_the_descriptor_goes_with_the_connection(stop_grace):
    async def connection() -> None:
        client = client_for({"prompt": s.turn(s.text("x"))}, stop_grace=stop_grace)
        async with client:
            assert await bounded(turn_of(client))

    await connection()  # what the runtime opens once for good
    before = open_descriptors()
    for _ in range(3):
        client = client_for({"prompt": s.turn(s.text("x"))}, stop_grace=stop_grace)
        async with client:
            assert await bounded(turn_of(client))
            assert client._loop_watch is not None
        assert client._loop_watch is None
    for _ in range(200):
        if open_descriptors() <= before:
            break
        await asyncio.sleep(0.01)
    assert open_descriptors() <= before


async def test_an_agent_that_dies_mid_turn_ends_the_turn_on_the_loop_path():
    client = client_for({"prompt": s.turn(s.text("a"), s.exit_now(3))})
    async with client:
        with pytest.raises(Exception) as raised:
            await bounded(turn_of(client))
    assert "connection" in str(raised.value).lower()


async def test_agent_requests_are_served_on_the_loop_that_read_them():
    # Permission requests decided by an async callback, a plain one and one
    # that raises, one whose params do not fit, a file read, extension
    # methods and an extension notification: each is handled as on the
    # runtime's path, by the loop that read it, and no runtime thread wakes
    # for any of them.
    allow, deny = s.option("yes", "allow_once"), s.option("no", "reject_once")

    def ask(call_id: str) -> dict:
        return s.permission({"toolCallId": call_id, "title": call_id}, [allow, deny])

    class Files:
        def read_text_file(self, path, line, limit, session_id, roots):
            return f"content of {path}"

        def write_text_file(self, path, content, session_id, roots):
            return None

    actions = [ask("async"), ask("plain"), ask("raises"),
               s.request("session/request_permission", {"sessionId": "sess-1", "options": []}),
               s.request("fs/read_text_file", {"sessionId": "sess-1", "path": "/w/a.txt"}),
               s.request("_vendor/echo", {"x": 1}),
               s.request("_vendor/unknown", {}),
               s.notify("_vendor/progress", {"sessionId": "sess-1", "step": 1})]
    client = client_for({"prompt": s.turn(*(actions * 3))}, fs=Files())

    async def decide(request):
        if request.tool_name == "async":
            await asyncio.sleep(0)
            return "allow"
        if request.tool_name == "raises":
            raise RuntimeError("no")
        return "deny"

    client.set_permission_callback(decide)

    @client.on_ext_method("_vendor/echo")
    async def echo(params):
        return {"echoed": params}

    progress = []
    client.on_ext_notification("_vendor/progress")(progress.append)

    async with client:
        await client.new_session()
        before = client.native.runtime_line_count()
        texts = [t for _, t in await bounded(turn_of(client)) if t is not None]
        woke = client.native.runtime_line_count() - before
    assert texts == [
        "permission:selected:yes", "permission:selected:no", "permission:selected:no",
        'reply:{"error":{"code":-32602,"data":"missing field `toolCall`","message":"Invalid params"}}',
        'reply:{"result":{"content":"content of /w/a.txt"}}',
        'reply:{"result":{"echoed":{"x":1}}}',
        'reply:{"error":{"code":-32601,"message":"Method not found"}}',
    ] * 3
    assert progress == [{"sessionId": "sess-1", "step": 1}] * 3
    # Nothing of it (the prompt's answer at most): not one per request or
    # notification.
    assert woke <= 1, woke


@pytest.mark.parametrize("loop_reading", [True, False], ids=["loop", "runtime"])
async def test_a_permission_callback_decides_on_the_loop_after_the_updates_before_it(loop_reading):
    # Whichever thread read the request, a plain callback runs on the loop's
    # thread; read on the loop, the tool call streamed just before the request
    # reaches the turn's reader first, even when both come in one read (the
    # reader holds the loop meanwhile).
    script = {"prompt": s.turn(
        s.text("hold"),
        s.sleep(0.05),
        s.tool_call("c1", "edit"),
        s.permission({"toolCallId": "c1", "title": "edit"},
                     [s.option("yes", "allow_once"), s.option("no", "reject_once")]),
    )}
    client = client_for(script, loop_reading=loop_reading)
    seen: list[tuple] = []

    def decide(request):
        seen.append(("ask", request.tool_name, threading.get_ident()))
        return "allow"

    client.set_permission_callback(decide)
    async with client:
        async for update in client.stream("go"):
            seen.append(shown(update))
            if seen[-1] == ("AgentMessageChunk", "hold"):
                time.sleep(0.3)
    asks = [entry for entry in seen if entry[0] == "ask"]
    assert asks == [("ask", "edit", threading.get_ident())]
    assert ("AgentMessageChunk", "permission:selected:yes") in seen
    if loop_reading:
        assert seen.index(("ToolCall", None)) < seen.index(asks[0])


async def test_a_loop_with_its_own_task_factory_makes_the_tasks_of_served_requests():
    # Requests served on the loop run their handlers as tasks of the loop:
    # a loop with a task factory of its own (tracing, say) makes them.
    made: list[str] = []
    loop = asyncio.get_running_loop()

    def factory(loop, coro, **options):
        made.append(getattr(coro, "__qualname__", ""))
        return asyncio.Task(coro, loop=loop, **options)

    client = client_for({"prompt": s.turn(s.request("_vendor/echo", {"x": 1}))})

    @client.on_ext_method("_vendor/echo")
    async def echo(params):
        return params

    loop.set_task_factory(factory)
    try:
        async with client:
            texts = [t for _, t in await bounded(turn_of(client)) if t is not None]
    finally:
        loop.set_task_factory(None)
    assert texts == ['reply:{"result":{"x":1}}']
    assert "Client._answer_request" in made
