"""RustClient under failure and load: crashing agents, malformed output, huge
lines, many clients on one loop, and interpreter exit with work in flight."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import procs  # noqa: E402
from agents import script as s  # noqa: E402
from velnor_sdk import exceptions  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, RustClient, UpdateKind  # noqa: E402

pytestmark = pytest.mark.timeout(120)

TESTS = Path(__file__).resolve().parent


async def connected(script: dict | None = None, record: Path | None = None) -> RustClient:
    client = RustClient(ClientConfig(s.agent_command(script, record), None, {}, 30))
    await client.connect()
    return client


async def stderr_with(capfd, text: str) -> str:
    err = ""
    for _ in range(250):
        err += capfd.readouterr().err
        if text in err:
            return err
        await asyncio.sleep(0.02)
    return err


# ---- crashing agents --------------------------------------------------------------------

CRASHES = {
    "exit": s.exit_now(3),
    "close-stdout": s.close_stdout(),
}

# Lines that once ended the connection; now each is read or dropped on its own.
SURVIVED = {
    "invalid-utf8": s.raw_bytes(b'{"jsonrpc":"2.0","method":"_x","params":"\xff"}'),
    "bad-update": s.raw('{"jsonrpc":"2.0","method":"session/update","params":{"update":{}}}'),
}


# Which one a lost turn reports depends on whether the background task saw its
# request fail before the connection's end dropped it.
LOST_TURN = {
    "connection error: prompt reply dropped",
    'protocol error: Internal error: "response to `session/prompt` never received: '
    'oneshot canceled"',
}


@pytest.mark.parametrize("crash", CRASHES.values(), ids=CRASHES.keys())
async def test_agent_lost_mid_prompt_fails_the_waiting_prompt(crash):
    client = await connected({"prompt": s.turn(s.text("before"), crash, s.sleep(30))})
    try:
        with pytest.raises((exceptions.ConnectionError, exceptions.ProtocolError)) as info:
            await asyncio.wait_for(client.prompt("go", "s"), 20)
        assert str(info.value) in LOST_TURN
        for call in (client.new_session("/"), client.prompt("again", "s")):
            with pytest.raises(exceptions.ConnectionError, match="background task closed"):
                await asyncio.wait_for(call, 20)
    finally:
        await client.disconnect()


@pytest.mark.parametrize("crash", CRASHES.values(), ids=CRASHES.keys())
async def test_agent_lost_mid_stream_is_reported_by_recv_update(crash):
    client = await connected({"prompt": s.turn(s.text("before"), crash, s.sleep(30))})
    try:
        await client.send_prompt("go", "s")
        first = await asyncio.wait_for(client.recv_update(), 20)
        assert (first.kind, first.text) == (UpdateKind.TextDelta, "before")
        # The turn never ended: that is an error, not a quiet end of the stream.
        with pytest.raises((exceptions.ConnectionError, exceptions.ProtocolError)) as info:
            await asyncio.wait_for(client.recv_update(), 20)
        assert str(info.value) in LOST_TURN
        assert await asyncio.wait_for(client.recv_update(), 20) is None
    finally:
        await client.disconnect()


@pytest.mark.parametrize("odd", SURVIVED.values(), ids=SURVIVED.keys())
async def test_an_odd_line_mid_prompt_leaves_the_turn_running(odd, capfd):
    client = await connected({"prompt": s.turn(s.text("before"), odd, s.text("after"))})
    try:
        (m,) = await asyncio.wait_for(client.prompt("go", "s"), 20)
        assert m.text() == "beforeafter"
        (m,) = await asyncio.wait_for(client.prompt("again", "s"), 20)
        assert m.text() == "beforeafter"
    finally:
        await client.disconnect()
    assert "ACP background task error" not in capfd.readouterr().err


async def test_connection_error_is_reported_once_on_stderr(capfd):
    client = RustClient(ClientConfig(s.agent_command({"prompt": s.turn(s.text("y" * 2000))}), None, {}, 30))
    client.set_max_line_length(1000)
    await client.connect()
    try:
        with pytest.raises(exceptions.ConnectionError):
            await asyncio.wait_for(client.prompt("go", "s"), 20)
    finally:
        await client.disconnect()
    err = await stderr_with(capfd, "ACP background task error")
    lines = [l for l in err.splitlines() if l.startswith("velnor-sdk: ")]
    assert len(lines) == 1
    assert lines[0].startswith("velnor-sdk: ACP background task error: Internal error: "
                               '"a line is longer than the maximum of 1000 bytes"')


async def test_unread_updates_survive_the_agent_exiting():
    client = await connected({"prompt": s.turn(s.text("a"), s.text("b"))})
    try:
        await client.send_prompt("go", "s")
        await asyncio.sleep(0.2)
        await client.disconnect()  # kills the agent after the turn
        texts = []
        while (u := await asyncio.wait_for(client.recv_update(), 20)) is not None:
            texts.append(u.text if u.kind == UpdateKind.TextDelta else u.stop_reason)
        assert texts == ["a", "b", "EndTurn"]
    finally:
        await client.disconnect()


# ---- malformed and huge output ----------------------------------------------------------

async def test_garbage_and_empty_lines_get_parse_errors_and_the_turn_goes_on(tmp_path):
    record = tmp_path / "rec"
    sent = tmp_path / "sent"
    script = {"prompt": s.turn(
        s.raw("garbage", "", "   ", "[1,2]", "42", '{"jsonrpc":"2.0"}'),
        s.text("still here"),
        s.request("fs/read_text_file", {"path": "/etc/passwd", "sessionId": "s"}),
        s.request("terminal/create", {"command": "rm"}, id="req-7"),
    )}
    client = RustClient(ClientConfig(s.agent_command(script, record, sent=sent), None, {}, 30))
    await client.connect()
    try:
        (m,) = await asyncio.wait_for(client.prompt("go", "s"), 20)
    finally:
        await client.disconnect()
    assert m.text() == ("still here"
                        'reply:{"error":{"code":-32601,"message":"Method not found"}}'
                        'reply:{"error":{"code":-32601,"message":"Method not found"}}')
    lines = [line for line in s.read_record(record) if b'"method"' not in line]
    parse_error = b'{"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null}\n'
    assert lines[:4] == [parse_error] * 4
    assert lines[-2:] == [
        b'{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":1}\n',
        b'{"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},'
        b'"id":"req-7"}\n']


@pytest.mark.parametrize("size", [10 * 1024 * 1024])
async def test_ten_megabyte_line(size):
    client = await connected({"prompts": [s.turn(s.huge(size), s.text("!")),
                                           s.turn(s.huge(size))]})
    try:
        (m,) = await asyncio.wait_for(client.prompt("go", "s"), 60)
        text = m.text()
        assert text.endswith("x!") and set(text[:-1]) == {"x"} and len(text) > size - 200
        await client.send_prompt("again", "s")
        update = await asyncio.wait_for(client.recv_update(), 60)
        assert update.kind == UpdateKind.TextDelta and len(update.text) == len(text) - 1
        done = await asyncio.wait_for(client.recv_update(), 60)
        assert done.stop_reason == "EndTurn"
    finally:
        await client.disconnect()


# ---- many clients on one loop -----------------------------------------------------------

def native_threads() -> int:
    """The runtime's threads (other native threads, such as those a cluster
    engine an earlier test started leaves behind, are not ours to count)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read().startswith("velnor-")
        except FileNotFoundError:
            pass  # the thread ended meanwhile
    return count


async def test_fifty_clients_prompting_concurrently_share_the_runtime_threads():
    count = 50
    warm = await connected()  # the runtime exists from here on
    await warm.disconnect()
    baseline = native_threads()
    samples = []
    stop = asyncio.Event()

    async def sample():
        while not stop.is_set():
            samples.append(native_threads())
            await asyncio.sleep(0.01)

    async def one(i: int) -> list[str]:
        client = await connected({"prompt": s.turn(s.stream(100, f"c{i}-{{i}} "),
                                                   s.text(f"end{i}"))})
        try:
            first = await client.prompt(f"p{i}", f"s{i}")
            await client.send_prompt(f"q{i}", f"s{i}")
            streamed = []
            while (u := await client.recv_update()) is not None:
                if u.kind == UpdateKind.Done:
                    break
                streamed.append(u.text)
            return [first[0].text(), "".join(streamed)]
        finally:
            await client.disconnect()

    sampler = asyncio.ensure_future(sample())
    try:
        results = await asyncio.wait_for(asyncio.gather(*(one(i) for i in range(count))), 100)
    finally:
        stop.set()
        await sampler
    for i, (prompted, streamed) in enumerate(results):
        expected = "".join(f"c{i}-{k} " for k in range(100)) + f"end{i}"
        assert prompted == expected and streamed == expected
    # No thread per agent or per client: the runtime's threads do all the work.
    assert max(samples) == baseline, (baseline, max(samples))
    assert baseline <= (os.cpu_count() or 1) + 4


# ---- interpreter exit with work in flight -----------------------------------------------

EXIT_PRELUDE = f"""
import asyncio, os, sys
sys.path.insert(0, {str(TESTS)!r})
from agents import script as s
from velnor_sdk._velnor_sdk import ClientConfig, RustClient

PIDS = sys.argv[1]

def make_client(i):
    command = ["sh", "-c", 'echo $$ >> "$0"; exec "$@"', PIDS] + s.agent_command(
        {{"prompt": s.turn(s.text("working"), s.sleep(60)), "eof_grace": 60}})
    return RustClient(ClientConfig(command, None, {{}}, 30))

async def start(n=3):
    clients = [make_client(i) for i in range(n)]
    for c in clients:
        await c.connect()
    for c in clients:
        await c.send_prompt("go", "s")
        assert (await c.recv_update()).text == "working"
    return clients
"""

EXIT_SCRIPTS = {
    "end-of-script": """
async def main():
    global keep
    keep = await start()
    asyncio.ensure_future(keep[0].prompt("more", "s"))
    await asyncio.sleep(0.1)
asyncio.run(main())
""",
    "sys-exit-in-loop": """
async def main():
    clients = await start()
    asyncio.ensure_future(clients[0].recv_update())
    await asyncio.sleep(0.1)
    sys.exit(3)
asyncio.run(main())
""",
    "loop-left-open": """
loop = asyncio.new_event_loop()
clients = loop.run_until_complete(start())
async def more():
    return await clients[1].prompt("more", "s")
pending = loop.create_task(more())
loop.run_until_complete(asyncio.sleep(0.1))
sys.exit(4)
""",
    "exception-escapes": """
async def main():
    clients = await start()
    raise RuntimeError("boom")
asyncio.run(main())
""",
}


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


@pytest.mark.parametrize("name", EXIT_SCRIPTS.keys())
def test_interpreter_exit_with_clients_connected_and_turns_in_flight(tmp_path, name):
    pids = tmp_path / "pids"
    code = textwrap.dedent(EXIT_PRELUDE) + textwrap.dedent(EXIT_SCRIPTS[name])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    # The agents inherit stderr: had any survived, this would wait for it.
    done = subprocess.run([sys.executable, "-c", code, str(pids)], capture_output=True,
                          timeout=60, env=env)
    expected = {"end-of-script": 0, "sys-exit-in-loop": 3, "loop-left-open": 4,
                "exception-escapes": 1}[name]
    assert done.returncode == expected, done.stderr.decode()
    err = done.stderr.decode()
    assert "Fatal Python error" not in err and "Segmentation" not in err
    agent_pids = [int(p) for p in pids.read_text().split()]
    assert len(agent_pids) == 3
    assert not [p for p in agent_pids if alive(p)]


def _resources() -> tuple[int, int, int, int]:
    """Open descriptors, threads, child processes and resident KiB of this process."""
    me = Path("/proc/self")
    children = sum(len((t / "children").read_text().split()) for t in (me / "task").iterdir())
    rss_kib = int((me / "statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return len(list((me / "fd").iterdir())), len(list((me / "task").iterdir())), children, rss_kib


@pytest.mark.parametrize("cycles", [100, pytest.param(1000, marks=pytest.mark.slow)])
async def test_connect_and_kill_cycles_leave_nothing_behind(cycles):
    """Connect/disconnect, and agents dying mid-turn, many times over: descriptors,
    threads, child processes and memory stay flat."""
    dying = {"prompt": s.turn(s.text("partial"), s.exit_now(9))}

    async def cycle(i: int) -> None:
        client = RustClient(ClientConfig(s.agent_command(dying if i % 2 else None), None, {}, 30))
        await client.connect()
        if i % 2:
            with pytest.raises(exceptions.VelnorError):
                await client.prompt("go", "s")
        await client.disconnect()

    for i in range(10):  # what the process keeps for good (runtime, thread states)
        await cycle(i)
    before = _resources()
    for i in range(cycles):
        await asyncio.wait_for(cycle(i), 30)
    for _ in range(100):  # children of the last cycles are reaped in the background
        after = _resources()
        if after[:3] <= before[:3]:
            break
        await asyncio.sleep(0.02)
    assert after[:3] <= before[:3], (before, after)
    assert after[3] - before[3] < 32 * 1024, (before, after)


# ---- agents started through a launcher --------------------------------------------------

# A launcher that runs the real agent and stays while it runs, as npx-style
# launchers do.
LAUNCHER = ["sh", "-c", '"$@"; :', "launcher"]
# An agent busy with a turn for a minute, which it would finish even after its
# input has closed: it stops only when it is killed.
BUSY = {"prompt": s.turn(s.text("working"), s.sleep(60)), "eof_grace": 60}


async def test_an_agent_behind_a_launcher_leaves_nothing_after_disconnect():
    mark = procs.new_mark()
    client = RustClient(ClientConfig([*LAUNCHER, *s.agent_command(BUSY)], None, mark, 30))
    await asyncio.wait_for(client.connect(), 10)
    await client.send_prompt("go", "s")
    assert (await asyncio.wait_for(client.recv_update(), 10)).text == "working"
    running = procs.marked(mark)
    assert len(running) == 2 and len(procs.groups_of(running)) == 1  # the launcher and the agent
    await asyncio.wait_for(client.disconnect(), 10)
    assert await procs.marked_left(mark) == []


FAILED_CONNECTS = {
    # The real agent never answers initialize: the connect is given up once
    # both run.
    "timed-out": ([*LAUNCHER, "sleep", "60"], 2, asyncio.TimeoutError),
    # The launcher exits at once, leaving what it started running.
    "launcher-exits": (["sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $! > $0; exit 3"],
                       0, exceptions.VelnorError),
}


@pytest.mark.parametrize("name", FAILED_CONNECTS.keys())
async def test_a_failed_connect_leaves_nothing_of_the_agents_group(tmp_path, name):
    command, running, error = FAILED_CONNECTS[name]
    mark = procs.new_mark()
    job = tmp_path / "job"
    if name == "launcher-exits":
        command = [*command, str(job)]
    client = RustClient(ClientConfig(command, None, mark, 30))
    connecting = asyncio.ensure_future(client.connect())
    if running:
        assert len(procs.wait_marked(mark, running)) == running
    with pytest.raises(error):
        await asyncio.wait_for(connecting, 0.5 if running else 10)
    assert await procs.marked_left(mark) == []
    if name == "launcher-exits":
        assert int(job.read_text()) > 0  # it had started its job


EXITS_LEAVING_CHILDREN = {
    "connected": """
async def main():
    global keep
    keep = RustClient(ClientConfig(LAUNCHER + s.agent_command(BUSY), None, MARK, 30))
    await keep.connect()
    await keep.send_prompt("go", "s")
    assert (await keep.recv_update()).text == "working"
asyncio.run(main())
""",
    # Exits while the connect waits for an agent that never answers; the loop
    # is left open, so nothing cancels the connect first.
    "connecting": """
loop = asyncio.new_event_loop()
client = RustClient(ClientConfig(LAUNCHER + ["sleep", "60"], None, MARK, 30))
async def connect():
    await client.connect()
pending = loop.create_task(connect())
loop.run_until_complete(asyncio.sleep(0))
assert len(procs.wait_marked(MARK, 2)) == 2
sys.exit(4)
""",
    # A command run for the agent, with a job of its own, never released.
    "command": """
client = RustClient(ClientConfig(s.agent_command(), None, {}, 30))
client.spawn_process(["sh", "-c", "sleep 60 & wait"], env=MARK)
assert len(procs.wait_marked(MARK, 2)) == 2
""",
}


@pytest.mark.parametrize("name", EXITS_LEAVING_CHILDREN.keys())
def test_interpreter_exit_leaves_nothing_an_agent_or_a_command_started(tmp_path, name):
    mark = procs.new_mark()
    code = textwrap.dedent(f"""
        import asyncio, os, sys
        sys.path.insert(0, {str(TESTS)!r})
        from agents import procs, script as s
        from velnor_sdk._velnor_sdk import ClientConfig, RustClient
        MARK = {mark!r}
        LAUNCHER = {LAUNCHER!r}
        BUSY = {BUSY!r}
        """) + textwrap.dedent(EXITS_LEAVING_CHILDREN[name])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    # Output to a file: a survivor holding a pipe would hold up the run.
    with open(tmp_path / "out", "wb") as out:
        done = subprocess.run([sys.executable, "-c", code], stdout=out, stderr=out,
                              timeout=60, env=env)
    log = (tmp_path / "out").read_text(errors="replace")
    assert done.returncode == {"connected": 0, "connecting": 4, "command": 0}[name], log
    assert asyncio.run(procs.marked_left(mark)) == []
