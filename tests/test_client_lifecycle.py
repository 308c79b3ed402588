"""Stopping and restarting the agent of a Client: the graceful stop (input
closed, then SIGTERM, then SIGKILL, each wait bounded), restart with the
sessions reattached, and the restart a client does by itself."""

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

from agents import procs  # noqa: E402
from agents import script as s  # noqa: E402
from velnor_sdk import Client, LoadedSession, acp, exceptions  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, RustClient  # noqa: E402

pytestmark = pytest.mark.timeout(120)


async def exit_status(native: RustClient) -> int:
    """The agent's wait status once the client has seen it exit (bounded)."""
    for _ in range(500):
        status = native.agent_exit_status()
        if status is not None:
            return status
        await asyncio.sleep(0.01)
    raise AssertionError("the agent's exit was never seen")


async def kill_agent(pid_file: Path, native: RustClient) -> int:
    """SIGKILLs the agent that wrote ``pid_file``; returns its pid once the
    client has seen it die."""
    pid = int(pid_file.read_text())
    os.kill(pid, signal.SIGKILL)
    status = await exit_status(native)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    return pid


# ---- the graceful stop ------------------------------------------------------------------

# script, stop_grace, how the agent ends (None: exits 0 by itself), whether it saved.
STOPS = {
    "exits-on-eof": ({}, 5.0, None, True),
    "ignores-eof": ({"ignore_eof": True}, 0.3, signal.SIGTERM, True),
    "ignores-eof-and-sigterm": ({"ignore_eof": True, "ignore_sigterm": True}, 0.3,
                                signal.SIGKILL, True),
    "no-grace": ({}, 0, signal.SIGKILL, False),
}


@pytest.mark.parametrize("how", ["disconnect", "async-with"])
@pytest.mark.parametrize("name", STOPS.keys())
async def test_stop_closes_input_then_terminates_then_kills(tmp_path, name, how):
    extra, grace, ended_by, saves = STOPS[name]
    saved = tmp_path / "saved"
    mark = procs.new_mark()
    client = Client(s.agent_command({"save_on_eof": str(saved), **extra}), env=mark,
                    stop_grace=grace)
    if how == "async-with":
        async with client:
            session = await client.new_session()
            await client.prompt("hi")
            assert len(procs.marked(mark)) == 1
    else:
        await client.connect()
        session = await client.new_session()
        await client.prompt("hi")
        await asyncio.wait_for(client.disconnect(), 10)
    assert await procs.marked_left(mark) == []
    status = await exit_status(client.native)
    if ended_by is None:
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    else:
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == ended_by
    if saves:
        assert saved.read_text().split() == ["saved", session.session_id]
    else:
        assert not saved.exists()
    assert not client.connected


async def test_a_stop_ends_the_running_turn_with_a_connection_error(tmp_path):
    mark = procs.new_mark()
    busy = {"prompt": s.turn(s.text("working"), s.sleep(60)), "eof_grace": 60}
    client = Client(s.agent_command(busy), env=mark, stop_grace=0.3)
    await client.connect()
    updates = client.stream("go")
    assert isinstance(await asyncio.wait_for(updates.__anext__(), 10), acp.AgentMessageChunk)
    await asyncio.wait_for(client.disconnect(), 10)
    with pytest.raises(exceptions.ConnectionError):
        await asyncio.wait_for(updates.__anext__(), 10)
    assert await procs.marked_left(mark) == []


@pytest.mark.parametrize("grace", [-1, math.nan, math.inf])
def test_stop_grace_must_be_a_finite_time(grace):
    with pytest.raises(ValueError, match="stop_grace"):
        Client(["agent"], stop_grace=grace)


@pytest.mark.parametrize("grace, error", [(-0.5, ValueError), (math.nan, ValueError),
                                          ("1", TypeError), (None, TypeError)])
def test_native_graceful_disconnect_checks_its_grace(grace, error):
    native = RustClient(ClientConfig(["agent"], None, {}, 30))
    with pytest.raises(error, match="grace_secs"):
        native.disconnect_gracefully(grace)


async def test_native_graceful_disconnect_without_a_connection_is_a_no_op():
    native = RustClient(ClientConfig(["agent"], None, {}, 30))
    assert await asyncio.wait_for(native.disconnect_gracefully(1.0), 10) is None


# ---- restart ----------------------------------------------------------------------------

async def test_native_client_connects_again_after_its_agent_died(tmp_path):
    pid_file = tmp_path / "pid"
    native = RustClient(ClientConfig(s.agent_command({"pid_file": str(pid_file)}), None, {}, 30))
    await asyncio.wait_for(native.connect(), 10)
    first = await kill_agent(pid_file, native)
    await asyncio.wait_for(native.connect(), 10)
    assert int(pid_file.read_text()) != first
    assert native.agent_exit_status() is None
    sid = await asyncio.wait_for(native.new_session(str(tmp_path)), 10)
    await asyncio.wait_for(native.prompt("again", sid), 10)
    await native.disconnect()


# capabilities advertised, the method that reattaches, what restart() returns.
REATTACH = {
    "resume": (None, "session/resume", acp.Session),
    "load": ({"loadSession": True}, "session/load", LoadedSession),
}


@pytest.mark.parametrize("name", REATTACH.keys())
async def test_restart_after_a_crash_reattaches_the_sessions(tmp_path, name):
    caps, method, kind = REATTACH[name]
    pid_file, record = tmp_path / "pid", tmp_path / "record"
    script: dict = {"pid_file": str(pid_file),
                    "methods": {"session/load": {"before": [s.text("replayed")]}}}
    if caps is not None:
        script["agent_capabilities"] = caps
    mark = procs.new_mark()
    client = Client(s.agent_command(script, record), env=mark, cwd=str(tmp_path))
    async with client:
        first = await client.new_session()
        second = await client.new_session()
        await kill_agent(pid_file, client.native)
        with pytest.raises(exceptions.ConnectionError):
            await asyncio.wait_for(client.prompt("lost", session_id=first.session_id), 10)
        reattached = await asyncio.wait_for(client.restart(), 20)
        assert list(reattached) == [first.session_id, second.session_id]
        assert all(isinstance(v, kind) for v in reattached.values())
        assert client.session_id == second.session_id  # the current session stays current
        asked = s.requests_of(s.read_messages(record), method)
        assert [r["params"]["sessionId"] for r in asked] == [first.session_id, second.session_id]
        assert {r["params"]["cwd"] for r in asked} == {str(tmp_path)}
        if kind is LoadedSession:
            # The replay is the load's, not the next turn's.
            assert [u.content.text for u in reattached[first.session_id].history] == ["replayed"]
        result = await asyncio.wait_for(client.prompt("next", session_id=first.session_id), 10)
        assert (result.session_id, result.text) == (first.session_id, "echo: next")
        assert len(procs.marked(mark)) == 1
    assert await procs.marked_left(mark) == []


async def test_restart_of_a_running_agent_stops_it_gracefully_first(tmp_path):
    saved = tmp_path / "saved"
    mark = procs.new_mark()
    async with Client(s.agent_command({"save_on_eof": str(saved)}), env=mark) as client:
        session = await client.new_session()
        reattached = await asyncio.wait_for(client.restart(), 20)
        assert saved.read_text().split() == ["saved", session.session_id]
        assert list(reattached) == [session.session_id]
        assert len(procs.marked(mark)) == 1
    assert await procs.marked_left(mark) == []


async def test_sessions_that_cannot_be_reattached_are_logged_and_dropped(tmp_path, caplog):
    pid_file = tmp_path / "pid"
    script = {"pid_file": str(pid_file),
              "methods": {"session/resume": [s.error(-32002), s.result({})]}}
    async with Client(s.agent_command(script)) as client:
        first = await client.new_session()
        second = await client.new_session()
        await kill_agent(pid_file, client.native)
        with caplog.at_level(logging.WARNING, logger="velnor_sdk.client"):
            reattached = await asyncio.wait_for(client.restart(), 20)
        assert list(reattached) == [second.session_id]
        assert first.session_id in caplog.text and "not reattached" in caplog.text
        assert client.session_id == second.session_id


@pytest.mark.parametrize("auto", [False, True])
async def test_auto_restart_revives_the_agent_on_the_next_call(tmp_path, auto):
    pid_file, record = tmp_path / "pid", tmp_path / "record"
    mark = procs.new_mark()
    async with Client(s.agent_command({"pid_file": str(pid_file)}, record), env=mark,
                      auto_restart=auto) as client:
        session = await client.new_session()
        await kill_agent(pid_file, client.native)
        if not auto:
            with pytest.raises(exceptions.ConnectionError):
                await asyncio.wait_for(client.prompt("a"), 10)
            return
        # Calls made side by side share one restart.
        results = await asyncio.wait_for(
            asyncio.gather(client.prompt("a"), client.prompt("b")), 20)
        assert [r.text for r in results] == ["echo: a", "echo: b"]
        assert {r.session_id for r in results} == {session.session_id}
        messages = s.read_messages(record)
        assert len(s.requests_of(messages, "initialize")) == 2
        assert [r["params"]["sessionId"] for r in s.requests_of(messages, "session/resume")] \
            == [session.session_id]
        # Any call revives it, a new session's too.
        await kill_agent(pid_file, client.native)
        assert (await asyncio.wait_for(client.new_session(), 20)).session_id
        assert len(s.requests_of(s.read_messages(record), "initialize")) == 3
        assert len(procs.marked(mark)) == 1
    assert await procs.marked_left(mark) == []


async def test_a_stop_the_caller_stops_waiting_for_still_stops_the_agent():
    mark = procs.new_mark()
    client = Client(s.agent_command({"ignore_eof": True}), env=mark, stop_grace=0.5)
    await client.connect()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.disconnect(), 0.05)
    assert await procs.marked_left(mark) == []
    status = await exit_status(client.native)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM


PERMISSION_LINE = json.dumps({
    "jsonrpc": "2.0", "id": 7, "method": "session/request_permission",
    "params": {"sessionId": "sess-1", "toolCall": {"toolCallId": "t1", "title": "edit"},
               "options": [{"optionId": "yes", "name": "Yes", "kind": "allow_once"}]}})
EXT_LINE = json.dumps({"jsonrpc": "2.0", "id": 8, "method": "_x/slow", "params": {}})


class Undecided:
    """A callback (permission or request handler) that never decides: it
    says when it has started, and when it has been cancelled."""

    def __init__(self) -> None:
        self.started, self.cancelled = asyncio.Event(), asyncio.Event()

    async def __call__(self, *_):
        self.started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            self.cancelled.set()
            raise


@pytest.mark.parametrize("pending", ["permission", "extension method"])
async def test_an_agent_that_dies_cancels_the_callbacks_still_at_work_for_it(pending):
    undecided = Undecided()

    line = PERMISSION_LINE if pending == "permission" else EXT_LINE
    dies = {"prompt": s.turn(s.raw(line), s.sleep(0.3), s.exit_now(3))}
    async with Client(s.agent_command(dies), permission_callback=undecided) as client:
        client.on_ext_method("_x/slow")(undecided)
        await client.new_session("/")
        with pytest.raises(exceptions.ConnectionError):
            await asyncio.wait_for(client.prompt("go"), 10)
        assert undecided.started.is_set()
        # Without waiting for the client's stop.
        await asyncio.wait_for(undecided.cancelled.wait(), 10)
        assert client.connected


@pytest.mark.parametrize("pending", ["permission", "extension method"])
async def test_a_stop_cancels_the_callbacks_still_at_work_for_the_agent(caplog, pending):
    undecided = Undecided()

    ask = s.permission() if pending == "permission" else s.request("_x/slow", {})
    client = Client(s.agent_command({"prompt": s.turn(ask, s.text("after"))}),
                    permission_callback=undecided if pending == "permission" else None)
    client.on_ext_method("_x/slow")(undecided)
    await client.connect()
    await client.new_session("/")
    turn = asyncio.ensure_future(client.prompt("go"))
    await asyncio.wait_for(undecided.started.wait(), 10)
    with caplog.at_level(logging.INFO):
        await asyncio.wait_for(client.disconnect(), 10)
        # At the stop, not whenever the loop ends.
        await asyncio.wait_for(undecided.cancelled.wait(), 10)
        with pytest.raises(exceptions.ConnectionError):
            await asyncio.wait_for(turn, 10)
    # Nothing of the client's is left running, and the cancelled callback is
    # no fault: no error is logged, and no answer is said to have gone out to
    # the stopped agent. (The agent may still answer the turn it was stopped
    # in, which the connection reports as an answer nobody waits for.)
    assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING
            and "unknown id" not in r.getMessage()] == []


@pytest.mark.parametrize("pending", ["permission", "extension method"])
async def test_a_callback_may_stop_the_client_itself(pending):
    stopped, over = [], asyncio.Event()

    async def stop_it(*_):
        try:
            await client.disconnect()
            stopped.append(client.connected)
        finally:
            over.set()

    ask = s.permission() if pending == "permission" else s.request("_x/stop", {})
    client = Client(s.agent_command({"prompt": s.turn(ask, s.sleep(60))}), stop_grace=0.3,
                    permission_callback=stop_it if pending == "permission" else None)
    client.on_ext_method("_x/stop")(stop_it)
    await client.connect()
    await client.new_session("/")
    with pytest.raises(exceptions.ConnectionError):
        await asyncio.wait_for(client.prompt("go"), 10)
    await asyncio.wait_for(over.wait(), 10)
    # The stop ran to its end inside the callback, and the agent is gone.
    assert stopped == [False]
    assert await exit_status(client.native) is not None
    await asyncio.sleep(0.05)
    assert [t for t in asyncio.all_tasks() if t is not asyncio.current_task()] == []
