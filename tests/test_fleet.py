"""velnor_sdk.fleet: many jobs over a pool of fake agents, locally and on Ray.

Agents are counted by the files they leave in a pid directory; what the
client sent them is read back from a record file all agents of a test share.
"""

from __future__ import annotations

import asyncio
import builtins
import contextlib
import dataclasses
import importlib.util
import io
import json
import os
import pickle
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from velnor_sdk import Client, TurnResult, acp, exceptions  # noqa: E402
from velnor_sdk._reaper import processes  # noqa: E402
from velnor_sdk.fleet import Fleet, Job, JobResult, Progress, Totals  # noqa: E402

pytestmark = pytest.mark.timeout(120)

HAS_RAY = importlib.util.find_spec("ray") is not None
needs_ray = pytest.mark.skipif(
    not HAS_RAY, reason="ray is not installed (pip install 'velnor_sdk[ray]')"
)

# Every prompt not named below takes a moment, so that a pool fills up, and
# echoes its text.
SLOW_ECHO = {"actions": [s.sleep(0.1), s.echo("echo: ")]}
BY_TEXT: dict[str, Any] = {
    "crash": {"actions": [s.text("partial")], "exit": 3},
    "hang": {"actions": [s.sleep(60)], "ignore_cancel": True},
    "stall": {"actions": [s.text("started"), s.sleep(60)]},
    "wait": {"actions": [s.sleep(3), s.echo("echo: ")]},
    "ask": {"actions": [s.permission()]},
}


class Agents:
    """The fake agents of one test: their command line, what they were sent,
    and which of them were started and still run."""

    def __init__(self, tmp_path: Path, **script: Any) -> None:
        self.pid_dir = tmp_path / "pids"
        self.pid_dir.mkdir()
        self.record = tmp_path / "record"
        body = {"pid_dir": str(self.pid_dir), "prompt": SLOW_ECHO, "prompt_by_text": BY_TEXT}
        body.update(script)
        self.command = s.agent_command(body, self.record)

    def pids(self) -> list[int]:
        return sorted(int(p.name) for p in self.pid_dir.iterdir())

    def alive(self) -> list[int]:
        return [pid for pid in self.pids() if _alive(pid)]

    def sent(self, method: str) -> list[dict]:
        return s.requests_of(s.read_messages(self.record), method)

    def prompts_of(self, text: str) -> list[dict]:
        return [
            m for m in self.sent("session/prompt")
            if m["params"]["prompt"] == [{"type": "text", "text": text}]
        ]


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(b")") + 2:][:1] != b"Z"


async def until(predicate: Any, what: str, timeout: float = 20.0) -> None:
    async with asyncio.timeout(timeout):
        while not predicate():
            await asyncio.sleep(0.02)
    assert predicate(), what


def in_session(turn: TurnResult, sid: str) -> TurnResult:
    """``turn`` as it would be in session ``sid``."""
    def moved(item: Any) -> Any:
        return dataclasses.replace(item, session_id=sid)

    return dataclasses.replace(
        turn, session_id=sid, updates=tuple(map(moved, turn.updates)),
        tool_calls=tuple(map(moved, turn.tool_calls)),
        usage=moved(turn.usage) if turn.usage is not None else None,
    )


def texts(results: list[JobResult]) -> list[str | None]:
    return [r.turn.text if r.turn is not None else None for r in results]


# ---- a pool of agents ----------------------------------------------------------------------


@pytest.mark.parametrize("size", [2, 4])
async def test_map_gives_every_result_in_job_order_over_reused_agents(tmp_path, size):
    agents = Agents(tmp_path)
    prompts = [f"job {i}" for i in range(6 * size)]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=size) as fleet:
            results = await fleet.map(prompts)
            streamed = [r async for r in fleet.run(Job(p) for p in prompts)]
            assert fleet.totals.jobs == 2 * len(prompts)
    assert texts(results) == [f"echo: {p}" for p in prompts]
    assert [r.index for r in results] == list(range(len(prompts)))
    assert all(r.ok and r.attempts == 1 and r.worker is None for r in results)
    assert [r.job.prompt for r in results] == prompts
    # As they finish: every job once, whatever the order.
    assert sorted(texts(streamed)) == sorted(texts(results))  # type: ignore[type-var]
    # No more agents than the pool holds, each one used again and again.
    assert len(agents.pids()) == size
    assert {r.agent for r in results + streamed} == set(range(size))
    # A session of its own per job, closed after it.
    assert len(agents.sent("session/new")) == 2 * len(prompts)
    assert len(agents.sent("session/close")) == 2 * len(prompts)
    assert agents.alive() == []


async def test_jobs_that_keep_their_session_reuse_one_per_agent_and_directory(tmp_path):
    agents = Agents(tmp_path)
    dirs = [tmp_path / "a", tmp_path / "b"]
    for d in dirs:
        d.mkdir()
    jobs = [Job(f"job {i}", str(dirs[i % 2]), fresh_session=False) for i in range(12)]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=2) as fleet:
            results = await fleet.map(jobs)
    assert texts(results) == [f"echo: job {i}" for i in range(12)]
    created = agents.sent("session/new")
    # At most one session per agent and directory, each in the job's directory.
    assert 2 <= len(created) <= 4
    assert {m["params"]["cwd"] for m in created} == {str(d) for d in dirs}
    assert agents.sent("session/close") == []
    assert len(agents.pids()) == 2


async def test_jobs_with_other_client_options_run_on_agents_of_their_own(tmp_path):
    agents = Agents(tmp_path)
    jobs = [Job("ask", permission="allow" if i % 2 else "deny") for i in range(8)]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=4) as fleet:
            results = await fleet.map(jobs)
    expected = ["permission:selected:allow" if i % 2 else "permission:selected:reject"
                for i in range(8)]
    assert texts(results) == expected
    by_agent: dict[int, set[str | None]] = {}
    for r in results:
        by_agent.setdefault(r.agent, set()).add(r.job.permission)
    assert all(len(policies) == 1 for policies in by_agent.values())
    assert len(agents.pids()) == len(by_agent) >= 2


async def test_several_jobs_share_an_agent_when_it_runs_them_side_by_side(tmp_path):
    agents = Agents(tmp_path)
    seen: list[Progress] = []
    jobs = [Job("wait") for _ in range(3)] + [Job(f"job {i}") for i in range(3, 9)]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=1, jobs_per_agent=3, progress=seen.append) as fleet:
            results = await fleet.map(jobs)
    assert texts(results) == ["echo: wait"] * 3 + [f"echo: job {i}" for i in range(3, 9)]
    assert len(agents.pids()) == 1
    assert max(p.running for p in seen) == 3
    # The three waits ran in sessions of their own at the same time.
    assert len({m["params"]["sessionId"] for m in agents.prompts_of("wait")}) == 3


async def test_jobs_are_taken_from_an_async_source_only_as_agents_come_free(tmp_path):
    agents = Agents(tmp_path)
    taken = 0
    ahead: list[int] = []

    async def source():
        nonlocal taken
        for i in range(12):
            taken += 1
            yield f"job {i}"

    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=2) as fleet:
            results = []
            async for result in fleet.run(source()):
                ahead.append(taken - len(results) - 1)
                results.append(result)
    assert sorted(texts(results)) == sorted(f"echo: job {i}" for i in range(12))  # type: ignore[type-var]
    # Never more taken than can run, besides the results given and the one
    # that may have finished while the consumer was not yet handed it.
    assert max(ahead) <= 3


# ---- failures ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, attempts, started",
    [
        ({}, 1, 3),                      # replaced for later jobs
        ({"retries": 1}, 2, 4),          # run again on a new agent, which crashes too
        ({"restart": False}, 1, 2),      # not replaced: the other agent does the rest
    ],
)
async def test_a_crashing_agent_fails_its_job_only(tmp_path, options, attempts, started):
    agents = Agents(tmp_path)
    # The first agent is busy for a while: only a new agent can run what follows the crash.
    prompts = ["wait", "crash", *[f"job {i}" for i in range(2, 10)]]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=2, **options) as fleet:
            results = await fleet.map(prompts)
            totals = fleet.totals
    crash = results[1]
    assert isinstance(crash.error, exceptions.ConnectionError)
    assert "exited with status 3" in str(crash.error)
    assert crash.turn is None and crash.attempts == attempts
    others = results[:1] + results[2:]
    assert all(r.ok for r in others)
    assert texts(others) == ["echo: wait", *[f"echo: job {i}" for i in range(2, 10)]]
    assert len(agents.pids()) == started == totals.agents_started
    assert (totals.jobs, totals.failed) == (10, 1)


async def test_without_restart_jobs_fail_once_no_agent_is_left(tmp_path):
    agents = Agents(tmp_path)
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=1, restart=False) as fleet:
            results = await fleet.map(["crash", "job 1", "job 2"])
    assert all(isinstance(r.error, exceptions.ConnectionError) for r in results)
    assert all("restart=False" in str(r.error) for r in results[1:])
    assert [r.agent for r in results] == [0, -1, -1]
    assert len(agents.pids()) == 1


async def test_an_agent_that_cannot_start_fails_each_job_with_the_reason(tmp_path):
    async with asyncio.timeout(60):
        async with Fleet([str(tmp_path / "no-such-agent")], size=2, retries=1) as fleet:
            results = await fleet.map(["a", "b"])
    for r in results:
        assert isinstance(r.error, exceptions.ConnectionError)
        assert "no-such-agent" in str(r.error)
        assert (r.agent, r.attempts) == (-1, 2)
    assert fleet.totals.agents_started == 4


@pytest.mark.parametrize("prompt, ends_turn", [("stall", True), ("hang", False)])
async def test_a_job_past_its_timeout_is_cancelled_and_others_proceed(tmp_path, prompt, ends_turn):
    agents = Agents(tmp_path)
    jobs = [Job("job 0"), Job(prompt, timeout=0.5), *[Job(f"job {i}") for i in range(2, 12)]]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=2, cancel_grace=0.5) as fleet:
            results = await fleet.map(jobs)
            late = results[1]
            assert isinstance(late.error, exceptions.TimeoutError)
            assert isinstance(late.error, builtins.TimeoutError)
            assert "0.5 s" in str(late.error)
            # The agent was told, for the session of that very turn.
            (turn,) = agents.prompts_of(prompt)
            cancels = agents.sent("session/cancel")
            assert cancels and {c["params"]["sessionId"] for c in cancels} == {
                turn["params"]["sessionId"]}
            if ends_turn:
                # It stopped when told, and answered: what it did so far, and
                # it stays in the pool.
                assert late.turn is not None
                assert late.turn.stop_reason == acp.StopReason.CANCELLED
                assert late.turn.updates[-1] == acp.TurnEnd(
                    acp.StopReason.CANCELLED, session_id=turn["params"]["sessionId"])
                assert late.turn.text == "started"
                assert len(agents.alive()) == 2
            else:
                # It went on: it is stopped, and a new one takes its place.
                await until(lambda: len(agents.alive()) == len(agents.pids()) - 1,
                            "the agent that ignored the cancel was stopped")
    assert all(r.ok for r in results[:1] + results[2:])
    assert texts(results[2:]) == [f"echo: job {i}" for i in range(2, 12)]


async def test_an_update_callback_that_raises_fails_its_job_only(tmp_path):
    agents = Agents(tmp_path)

    def on_update(index: int, update: acp.Update) -> None:
        if index == 1:
            raise RuntimeError("no room for this one")

    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=2) as fleet:
            results = await fleet.map(["job 0", "stall", "job 2"], on_update=on_update)
            # Its turn was cancelled at the agent, which stays in the pool.
            (turn,) = agents.prompts_of("stall")
            assert [c["params"]["sessionId"] for c in agents.sent("session/cancel")] == [
                turn["params"]["sessionId"]]
            assert len(agents.alive()) == len(agents.pids()) == 2
    assert isinstance(results[1].error, RuntimeError)
    assert texts(results[::2]) == ["echo: job 0", "echo: job 2"]


async def test_a_session_close_left_unanswered_is_given_up_after_the_grace(tmp_path):
    agents = Agents(tmp_path, methods={"session/close": {"no_reply": True}})
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=1, cancel_grace=0.3) as fleet:
            results = await fleet.map(["job 0", "job 1", "job 2"])
            assert fleet.running == 0
    assert texts(results) == [f"echo: job {i}" for i in range(3)]
    assert all(r.ok for r in results) and len(agents.pids()) == 1
    assert len(agents.sent("session/close")) == 3


async def test_leaving_run_early_cancels_the_running_turns(tmp_path):
    agents = Agents(tmp_path)
    jobs = ["job 0", "stall", "stall", *[f"job {i}" for i in range(3, 9)]]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=3, cancel_grace=2) as fleet:
            async with contextlib.aclosing(fleet.run(jobs)) as results:
                async for first in results:
                    break
            assert fleet.running == 0
            await until(lambda: len(agents.sent("session/cancel")) == 2, "both stalls cancelled")
    assert first.turn is not None and first.turn.text == "echo: job 0"
    assert len(agents.sent("session/prompt")) == 3  # nothing was started after leaving


# ---- memory budget -------------------------------------------------------------------------


async def test_a_tiny_memory_budget_runs_one_agent_at_a_time(tmp_path):
    agents = Agents(tmp_path)
    # Two kinds of jobs, so that agents must be swapped under the budget.
    jobs = [Job(f"job {i}") if i % 4 else Job("ask", permission="deny") for i in range(12)]
    most = 0
    stop = asyncio.Event()

    async def watch() -> None:
        nonlocal most
        while not stop.is_set():
            most = max(most, len(agents.alive()))
            await asyncio.sleep(0.005)

    watcher = asyncio.ensure_future(watch())
    try:
        async with asyncio.timeout(60):
            async with Fleet(agents.command, size=4, max_memory=1) as fleet:
                results = await fleet.map(jobs)
                assert await fleet.memory() > 1
    finally:
        stop.set()
        await watcher
    assert all(r.ok for r in results)
    assert texts(results) == [
        f"echo: job {i}" if i % 4 else "permission:selected:reject" for i in range(12)
    ]
    assert most == 1
    assert len(agents.pids()) >= 2


async def test_a_memory_budget_with_room_lets_the_pool_fill(tmp_path):
    agents = Agents(tmp_path)
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=3, max_memory=1 << 40) as fleet:
            # Long enough for the agents to start one after another, measured.
            results = await fleet.map(["wait"] * 3 + [f"job {i}" for i in range(3)])
    assert all(r.ok for r in results)
    assert len(agents.pids()) == 3
    assert len({r.agent for r in results[:3]}) == 3


# ---- updates, totals, progress -------------------------------------------------------------

RICH_TURN = {
    "actions": [
        s.thought("thinking"),
        s.tool_call("call-1", "Read file", kind="read", status="pending"),
        s.text("Hello "),
        s.tool_call_update("call-1", status="completed"),
        s.usage(120, 1000, {"amount": 0.25, "currency": "USD"}),
        s.text("world"),
    ],
    "result": {
        "stopReason": "end_turn",
        "usage": {"totalTokens": 10, "inputTokens": 6, "outputTokens": 4, "thoughtTokens": 1},
    },
}


async def test_a_job_s_turn_is_the_client_s_turn_and_its_updates_are_streamed(tmp_path):
    agents = Agents(tmp_path, prompt=RICH_TURN)
    async with asyncio.timeout(60):
        async with Client(agents.command) as client:
            expected = await client.prompt("go")
        seen: dict[int, list[acp.Update]] = {}
        async with Fleet(agents.command, size=1) as fleet:
            (result,) = await fleet.map(
                ["go"], on_update=lambda i, u: seen.setdefault(i, []).append(u)
            )
    assert result.turn == expected
    assert seen == {0: list(expected.updates)}
    assert result.usage == acp.Usage(10, 6, 4, thought_tokens=1)
    assert result.cost == acp.Cost(0.25, "USD")


def _costed(amount: float) -> dict:
    return {"actions": [s.usage(10, 100, {"amount": amount, "currency": "USD"})],
            "result": {"stopReason": "end_turn",
                       "usage": {"totalTokens": 3, "inputTokens": 2, "outputTokens": 1}}}


@pytest.mark.parametrize(
    "fresh, script, costs",
    [
        # Each session's own cost.
        (True, {"prompt": _costed(0.5)}, [0.5, 0.5, 0.5]),
        # One session, whose cost agents report summed up (0.5, 0.75, 1.5):
        # each job's is what it went up by.
        (False, {"prompts": [_costed(0.5), _costed(0.75), _costed(1.5)]}, [0.5, 0.25, 0.75]),
    ],
)
async def test_totals_add_up_tokens_and_each_job_s_cost(tmp_path, fresh, script, costs):
    agents = Agents(tmp_path, **script)
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=1) as fleet:
            results = await fleet.map([Job(f"job {i}", fresh_session=fresh) for i in range(3)])
            totals = fleet.totals
    assert [r.cost for r in results] == [acp.Cost(c, "USD") for c in costs]
    assert totals == Totals(
        jobs=3, failed=0, input_tokens=6, output_tokens=3, total_tokens=9,
        cost={"USD": sum(costs)}, agents_started=1,
    )


async def test_progress_reaches_a_callback_and_a_terminal(tmp_path, monkeypatch):
    agents = Agents(tmp_path)
    seen: list[Progress] = []

    class Terminal(io.StringIO):
        def isatty(self) -> bool:
            return True

    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    prompts = ["crash", *[f"job {i}" for i in range(1, 8)]]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=2, progress=seen.append) as fleet:
            await fleet.map(prompts)
        async with Fleet(agents.command, size=2, progress=True) as fleet:
            await fleet.map(prompts)
        async with Fleet(agents.command, size=2, progress=True) as fleet:
            monkeypatch.setattr(sys, "stderr", io.StringIO())  # not a terminal: silent
            await fleet.map(prompts)
    assert (seen[-1].done, seen[-1].failed, seen[-1].running, seen[-1].total) == (7, 1, 0, 8)
    assert max(p.running for p in seen) <= 2
    assert [p.done + p.failed for p in seen] == sorted(p.done + p.failed for p in seen)
    shown = terminal.getvalue()
    assert shown.startswith("\r\x1b[K") and shown.endswith("\n")
    assert shown.rstrip("\n").rsplit("\r\x1b[K", 1)[1] == "fleet: 8/8 done, 1 failed, 0 running"


async def test_results_pickle_with_their_turns_and_errors(tmp_path):
    agents = Agents(tmp_path, prompt=RICH_TURN)
    jobs = [Job("go", meta={"repo": "x"}), Job("crash"), Job("stall", timeout=0.3)]
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=3, cancel_grace=2) as fleet:
            results = await fleet.map(jobs)
    for result in results:
        back = pickle.loads(pickle.dumps(result))
        assert back.turn == result.turn
        assert back.job.prompt == result.job.prompt and back.job.meta == result.job.meta
        assert (back.agent, back.index, back.attempts, back.cost) == (
            result.agent, result.index, result.attempts, result.cost)
        assert type(back.error) is type(result.error)
        assert str(back.error) == str(result.error)
    assert results[0].ok and results[0].turn.text == "Hello world"
    crash = pickle.loads(pickle.dumps(results[1].error))
    assert crash.exit_status == 3
    assert isinstance(results[2].error, exceptions.TimeoutError)


def test_importing_the_fleet_does_not_import_ray():
    code = "import sys, velnor_sdk.fleet; print('ray' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, check=True)
    assert out.stdout.strip() == "False"


@pytest.mark.parametrize(
    "make, error",
    [
        (lambda: Fleet(["agent"], size=0), ValueError),
        (lambda: Fleet("agent"), TypeError),
        (lambda: Fleet(["agent"], backend="threads"), ValueError),  # type: ignore[arg-type]
        (lambda: Fleet(["agent"], max_memory=0), ValueError),
        (lambda: Fleet(["agent"], retries=-1), ValueError),
        (lambda: Fleet(["agent"], client_options={"cwd": "/"}), TypeError),
        (lambda: Fleet(["agent"], client_options={"no_such_option": 1}), TypeError),
        (lambda: Job(b"prompt"), TypeError),  # type: ignore[arg-type]
        (lambda: Job("p", timeout=0), ValueError),
        (lambda: Job("p", permission="maybe"), ValueError),  # type: ignore[arg-type]
    ],
)
def test_wrong_arguments_are_refused_up_front(make, error):
    with pytest.raises(error):
        make()


async def test_a_job_that_is_neither_a_job_nor_a_text_is_refused(tmp_path):
    agents = Agents(tmp_path)
    async with asyncio.timeout(60):
        async with Fleet(agents.command, size=1) as fleet:
            with pytest.raises(TypeError, match="a job is a Job or a prompt text"):
                await fleet.map(["job 0", 42])  # type: ignore[list-item]
            assert fleet.running == 0


# ---- no agent outlives its host ------------------------------------------------------------


def _group(pgid: int) -> list[int]:
    """The processes of group ``pgid`` that still run (zombies are not counted)."""
    return [pid for pid, state, _, group in processes() if state != b"Z" and group == pgid]


def _reapers(marker: str) -> list[int]:
    """The reaper processes started with ``marker``."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit() and _alive(int(name)):
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if any(a.endswith(b"_reaper.py") for a in argv) and any(
                a.startswith(marker.encode()) for a in argv
            ):
                found.append(int(name))
    return found


def _wait_gone(pids: list[int], what: str, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while any(_group(pid) for pid in pids):
        assert time.monotonic() < deadline, f"{what}: {[_group(p) for p in pids]}"
        time.sleep(0.05)


# A host of agents in groups of their own, each a process and its forked
# twin: "stays" notes SIGTERM and runs on, "quits" ends on it, "starting" is
# not named to the reaper yet but carries the host's marker, "stopped" was
# named and then said to be gone. With "bye" the host says goodbye first;
# with "replaced" its first reaper is killed before that last word.
REAPER_HOST = r"""
import json, os, subprocess, sys
from velnor_sdk._reaper import Reaper
mode, notes, marker = sys.argv[1], sys.argv[2], sys.argv[3]
agent = (
    "import os, signal, sys, time\n"
    "def noted(*_):\n"
    "    with open(sys.argv[1], 'a') as f: f.write('term\\n')\n"
    "if sys.argv[2] == 'stays': signal.signal(signal.SIGTERM, noted)\n"
    "os.fork()\n"
    "time.sleep(60)\n"
)
reaper = Reaper(0.5, marker + ".")
pids = {}
for name in ("stays", "quits", "starting", "stopped"):
    env = dict(os.environ)
    if name == "starting":
        env[marker.split("=")[0]] = marker.split("=")[1] + ".0"
    pids[name] = subprocess.Popen(
        [sys.executable, "-c", agent, os.path.join(notes, name), name], env=env,
        start_new_session=True).pid
    if name != "starting":
        reaper.add(pids[name])
if mode == "replaced":
    # Its sidecar dies (killed by hand): the next word starts another.
    while reaper.starting():
        pass
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            # python -I -S .../_reaper.py GRACE MARKER
            if argv[3:4] and argv[3].endswith(b"_reaper.py") and (
                argv[5:6] == [marker.encode() + b"."]
            ):
                os.kill(int(name), 9)
                while True:
                    try:
                        with open(f"/proc/{name}/stat", "rb") as f:
                            if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                                break
                    except OSError:
                        break
reaper.discard(pids["stopped"])
if mode == "bye":
    reaper.close()
print(json.dumps(pids), flush=True)
sys.stdin.read()
"""


@pytest.mark.parametrize("mode", ["killed", "bye", "replaced"])
def test_the_reaper_stops_the_agents_of_a_host_that_died_and_only_those(tmp_path, mode):
    marker = f"VELNOR_REAPER_TEST={os.getpid()}"
    host = subprocess.Popen(
        [sys.executable, "-c", REAPER_HOST, mode, str(tmp_path), marker],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    pids: dict[str, int] = {}
    try:
        assert host.stdout is not None
        pids = json.loads(host.stdout.readline())
        for name in ("stays", "quits", "starting", "stopped"):
            # Each has forked its twin (both of its group) before it is judged.
            deadline = time.monotonic() + 20
            while len(_group(pids[name])) < 2:
                assert time.monotonic() < deadline, f"{name} did not fork"
                time.sleep(0.02)
        os.kill(host.pid, signal.SIGKILL)  # no cleanup runs in the host
        host.wait(timeout=20)
        if mode != "bye":
            _wait_gone([pids["stays"], pids["quits"], pids["starting"]], "left running", 20)
        # Whatever it did is done once it has ended.
        deadline = time.monotonic() + 20
        while _reapers(marker):
            assert time.monotonic() < deadline, "the reaper did not end"
            time.sleep(0.02)
        if mode != "bye":
            # Asked first, then killed: the twins of "stays" each noted SIGTERM.
            assert (tmp_path / "stays").read_text() == "term\n" * 2
            assert len(_group(pids["stopped"])) == 2
        else:
            # Told goodbye: nothing signalled.
            assert [len(_group(pid)) for pid in pids.values()] == [2, 2, 2, 2]
            assert not (tmp_path / "stays").exists()
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        for name in ("stays", "quits", "starting", "stopped"):
            if name in pids:
                with contextlib.suppress(OSError):
                    os.killpg(pids[name], signal.SIGKILL)


def test_a_local_fleet_s_agents_end_when_its_process_is_killed(tmp_path):
    agents = Agents(tmp_path, ignore_eof=True, ignore_sigterm=True)
    script = (
        "import asyncio\n"
        "from velnor_sdk.fleet import Fleet\n"
        "async def main():\n"
        f"    async with Fleet({agents.command!r}, size=2, cancel_grace=0.5) as fleet:\n"
        "        await fleet.map(['hang', 'hang'])\n"
        "asyncio.run(main())\n"
    )
    host = subprocess.Popen([sys.executable, "-c", script])
    try:
        deadline = time.monotonic() + 30
        while len(agents.prompts_of("hang")) < 2:
            assert host.poll() is None and time.monotonic() < deadline, "the jobs did not start"
            time.sleep(0.05)
        os.kill(host.pid, signal.SIGKILL)
        host.wait(timeout=20)
        assert len(agents.pids()) == 2
        _wait_gone(agents.pids(), "agents outlived their fleet's process")
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        for pid in agents.pids():
            with contextlib.suppress(OSError):
                os.killpg(pid, signal.SIGKILL)


# ---- a Ray actor's side, run in this process ----------------------------------------------


async def test_an_actor_starts_jobs_as_its_agents_come_free_and_drops_waiting_ones(tmp_path):
    from velnor_sdk import fleet as fleet_module

    agents = Agents(tmp_path)
    options = dict(
        size=1, cwd=None, env={}, jobs_per_agent=1, timeout=None,
        defaults=("allow", None, None, None), max_memory=None, restart=True, retries=0,
        cancel_grace=2.0, close_sessions=True, client_options={},
    )
    body = fleet_module._ActorBody(agents.command, options)
    jobs = [Job("stall"), Job("job 1"), Job("job 2", cwd=str(tmp_path), timeout=30)]
    batch = [(i, i, fleet_module._carried(job), False) for i, job in enumerate(jobs)]
    events: list[tuple[Any, ...]] = []

    async def follow() -> None:
        async for payload in body.serve(batch):
            events.extend(pickle.loads(payload) if isinstance(payload, bytes) else payload)

    async with asyncio.timeout(60):
        await body.ready()
        following = asyncio.ensure_future(follow())
        await until(lambda: agents.prompts_of("stall"), "the stall running")
        await body.cancel([1])  # still waiting for the agent: it never gets there
        await until(lambda: any(e[1] == 1 for e in events), "the waiting job's end")
        await body.cancel([0])  # running: its turn is cancelled
        await following
        await body.close()
    results = {e[1]: e[2] for e in events if e[0] == "r"}
    assert results[0] is None and results[1] is None
    turn, error = results[2][:2]
    assert error is None and turn.text == "echo: job 2"
    assert not agents.prompts_of("job 1")
    assert agents.sent("session/new")[-1]["params"]["cwd"] == str(tmp_path)
    assert len(agents.sent("session/cancel")) == 1 and len(agents.pids()) == 1


# ---- Ray -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def local_ray():
    import ray

    # A cluster of this process's own, whatever else runs on the machine.
    ray.init(address="local", num_cpus=2, include_dashboard=False)
    try:
        yield ray
    finally:
        ray.shutdown()


@needs_ray
async def test_ray_gives_the_same_results_and_streams_the_updates(tmp_path, local_ray):
    agents = Agents(tmp_path, prompt=RICH_TURN)
    seen: dict[int, list[acp.Update]] = {}
    async with asyncio.timeout(90):
        async with Client(agents.command) as client:
            expected = await client.prompt("go")
        async with Fleet(agents.command, size=2, backend="ray", ray_actors=2) as fleet:
            assert len(fleet.ray_actors) == 2
            results = await fleet.map(["go"] * 6)
            streamed = await fleet.map(
                ["go"] * 2, on_update=lambda i, u: seen.setdefault(i, []).append(u)
            )
            totals = fleet.totals

            def refuse(index: int, update: acp.Update) -> None:
                if index == 0:
                    raise RuntimeError("no room for this one")

            refused = await fleet.map(["stall", "go"], on_update=refuse)
    assert isinstance(refused[0].error, RuntimeError) and refused[1].ok
    (stalled,) = agents.prompts_of("stall")
    assert [c["params"]["sessionId"] for c in agents.sent("session/cancel")] == [
        stalled["params"]["sessionId"]]
    for r in results + streamed:
        assert r.ok and r.turn is not None
        assert r.turn == in_session(expected, r.turn.session_id)
    assert {r.worker for r in results} <= {0, 1}
    assert seen == {r.index: list(r.turn.updates) for r in streamed if r.turn is not None}
    assert totals.jobs == 8 and totals.total_tokens == 80
    assert totals.cost == {"USD": 8 * 0.25}
    assert totals.agents_started == len(agents.pids()) - 1  # less the plain client's


@needs_ray
@pytest.mark.parametrize("retries", [0, 1])
async def test_ray_jobs_of_a_killed_actor_fail_or_run_again(tmp_path, local_ray, retries):
    agents = Agents(tmp_path)
    jobs = ["wait", "wait", *[f"job {i}" for i in range(2, 6)]]
    async with asyncio.timeout(90):
        async with Fleet(agents.command, size=2, backend="ray", ray_actors=1,
                         retries=retries) as fleet:
            (actor,) = fleet.ray_actors
            running = asyncio.ensure_future(fleet.map(jobs))
            await until(lambda: len(agents.prompts_of("wait")) == 2, "both waits started")
            local_ray.kill(actor)
            results = await running
            assert fleet.ray_actors and fleet.ray_actors[0] is not actor
    waits, rest = results[:2], results[2:]
    assert texts(rest) == [f"echo: job {i}" for i in range(2, 6)]
    if retries:
        assert all(r.ok and r.attempts == 2 and r.turn.text == "echo: wait" for r in waits)
    else:
        for r in waits:
            assert isinstance(r.error, exceptions.ConnectionError)
            assert "Ray actor" in str(r.error) and r.attempts == 1


@needs_ray
@pytest.mark.parametrize("kill", ["ray.kill", "SIGKILL"])
async def test_no_agent_outlives_a_ray_actor_killed_under_its_job(tmp_path, local_ray, kill):
    # The agent stays after the end of its input and ignores SIGTERM, as
    # does the process it started: only SIGKILL to its group ends them.
    agents = Agents(tmp_path, ignore_eof=True, ignore_sigterm=True)
    command = ["sh", "-c", "trap '' TERM; sleep 60 </dev/null >/dev/null 2>&1 & exec \"$@\"",
               "sh", *agents.command]
    async with asyncio.timeout(90):
        async with Fleet(command, size=1, backend="ray", ray_actors=1,
                         cancel_grace=0.5) as fleet:
            (actor,) = fleet.ray_actors
            running = asyncio.ensure_future(fleet.map(["hang"]))
            await until(lambda: len(agents.prompts_of("hang")) == 1, "the job started")
            (pid,) = agents.pids()
            assert len(_group(pid)) == 2
            if kill == "ray.kill":
                local_ray.kill(actor)
            else:
                os.kill(await actor.ready.remote(), signal.SIGKILL)  # as the OOM killer would
            (result,) = await running
            assert isinstance(result.error, exceptions.ConnectionError)
            await asyncio.to_thread(_wait_gone, [pid], "the agent outlived its actor")


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


@needs_ray
def test_ray_runs_on_a_cluster_reached_by_its_address(tmp_path):
    # A cluster started apart from the process that drives the fleet, as on
    # a real one: the fleet connects to it by address and leaves it running.
    port = _free_port()
    ray_cli = Path(sys.executable).with_name("ray")
    # Its own temporary folder (short: it holds sockets), so that the note of
    # a current cluster a head leaves behind is never found by other tests.
    temp = tempfile.mkdtemp(prefix="vray", dir="/tmp")
    head = subprocess.Popen(
        [str(ray_cli), "start", "--head", "--block", f"--port={port}", "--num-cpus=2",
         "--include-dashboard=false", "--disable-usage-stats", f"--temp-dir={temp}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 90
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert head.poll() is None, "the Ray head did not start"
                assert time.monotonic() < deadline, "the Ray head does not listen"
                time.sleep(0.5)
        agents = Agents(tmp_path)
        script = (
            "import asyncio, json\n"
            "from velnor_sdk.fleet import Fleet\n"
            "async def main():\n"
            f"    async with Fleet({agents.command!r}, size=2, backend='ray',\n"
            f"                     ray_address='127.0.0.1:{port}') as fleet:\n"
            "        results = await fleet.map([f'job {i}' for i in range(4)])\n"
            "        print(json.dumps([r.turn.text if r.turn else repr(r.error)\n"
            "                          for r in results]))\n"
            "asyncio.run(main())\n"
        )
        run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             timeout=180)
        assert run.returncode == 0, run.stderr[-3000:]
        assert json.loads(run.stdout.strip().splitlines()[-1]) == [
            f"echo: job {i}" for i in range(4)]
        assert head.poll() is None  # the cluster is not the fleet's to stop
        assert 1 <= len(agents.pids()) <= 2
        deadline = time.monotonic() + 30
        while agents.alive():
            assert time.monotonic() < deadline, f"agents left running: {agents.alive()}"
            time.sleep(0.2)
    finally:
        os.killpg(head.pid, signal.SIGTERM)
        try:
            head.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(head.pid, signal.SIGKILL)
            head.wait(timeout=30)
        shutil.rmtree(temp, ignore_errors=True)
