"""Many prompts over many agents: :class:`Fleet`.

A fleet runs :class:`Job`\\ s (a prompt, a working directory, options) over a
pool of agents and hands back one :class:`JobResult` per job, as jobs finish
(:meth:`Fleet.run`) or in job order (:meth:`Fleet.map`). One job's failure is
its result's ``error``; nothing is raised for it::

    import asyncio
    from velnor_sdk.fleet import Fleet, Job

    async def main() -> None:
        jobs = [Job(f"Fix the failing test in {repo}", cwd=repo) for repo in repos]
        async with Fleet(["my-agent", "--acp"], size=8, progress=True) as fleet:
            for result in await fleet.map(jobs):
                print(result.job.cwd, result.ok and result.turn.text or result.error)
            print(fleet.totals)

    asyncio.run(main())

Locally (``backend="local"``) the agents are subprocesses of this process,
started when a job first needs one and reused by later jobs. With
``backend="ray"`` the same script runs on Ray: actors each host a local pool
on their node, and results come back as the same objects.
"""

from __future__ import annotations

import asyncio
import collections
import importlib
import io
import itertools
import logging
import math
import operator
import os
import pickle
import sys
import time
from collections.abc import (
    AsyncGenerator,
    AsyncIterable,
    AsyncIterator,
    Callable,
    Iterable,
    Iterator,
    Mapping,
    Sequence,
)
from dataclasses import KW_ONLY, dataclass, field
from typing import TYPE_CHECKING, Any, Literal, Union

from . import acp, exceptions, services
from ._reaper import Reaper, processes
from .client import (
    DEFAULT_CANCEL_GRACE,
    Client,
    PermissionCallback,
    PermissionPolicy,
    TurnResult,
    _TurnSummary,
)

if TYPE_CHECKING:
    from ._velnor_sdk import ClientConfig

__all__ = [
    "Fleet",
    "Job",
    "JobResult",
    "Progress",
    "Prompt",
    "Totals",
    "UpdateCallback",
]

_log = logging.getLogger("velnor_sdk.fleet")

#: A job's prompt: a text, or content blocks (:mod:`velnor_sdk.acp` objects or
#: their wire form as dicts).
Prompt = Union[str, Sequence[Union[acp.ContentBlock, Mapping[str, Any]]]]

#: Called with a job's index and each update of its turn, as it arrives.
UpdateCallback = Callable[[int, acp.Update], object]

# Marks each agent process (and what it starts) so that its memory can be found.
_MARKER = "VELNOR_FLEET_AGENT"
# Client options the fleet decides itself.
_OWN_OPTIONS = frozenset(
    {"cwd", "env", "permission", "permission_callback", "fs", "terminals", "cancel_grace"}
)
_POLICIES = ("allow", "ask", "deny")
_USAGE = acp.UsageUpdate


# ---------------------------------------------------------------------- jobs


@dataclass(frozen=True, slots=True, eq=False)
class Job:
    """One prompt for the fleet.

    ``prompt`` is a text or a list of content blocks; ``cwd`` the session's
    working directory (default: the fleet's ``cwd``, else the current one).
    ``timeout`` (seconds; default the fleet's) bounds the job's time on its
    agent: past it the turn is cancelled as the protocol says and the result
    holds a :class:`velnor_sdk.exceptions.TimeoutError`. ``permission``,
    ``permission_callback``, ``fs`` and ``terminals`` are the client options
    of :class:`velnor_sdk.Client` (None: the fleet's); jobs whose options
    differ run on different agents. ``fresh_session=False`` runs the job in a
    session its agent already has for the same ``cwd`` (with that session's
    conversation so far) when one is free. ``meta`` is yours: it is carried
    along untouched.
    """

    prompt: Prompt
    cwd: str | None = None
    _: KW_ONLY
    timeout: float | None = None
    permission: PermissionPolicy | None = None
    permission_callback: PermissionCallback | None = None
    fs: services.FileService | None = None
    terminals: services.Terminals | None = None
    fresh_session: bool = True
    meta: Any = None

    def __post_init__(self) -> None:
        if isinstance(self.prompt, (bytes, bytearray)) or not isinstance(
            self.prompt, (str, Sequence)
        ):
            raise TypeError(
                f"a job's prompt is a str or a sequence of content blocks, "
                f"not {type(self.prompt).__name__}"
            )
        if self.timeout is not None and not self.timeout > 0:
            raise ValueError("a job's timeout must be positive")
        if self.permission is not None and self.permission not in _POLICIES:
            raise ValueError(
                f"permission must be 'allow', 'ask' or 'deny', not {self.permission!r}"
            )
        if self.permission_callback is not None and not callable(self.permission_callback):
            raise TypeError("the permission callback must be callable")


@dataclass(frozen=True, slots=True, eq=False)
class JobResult:
    """What became of one :class:`Job`.

    ``turn`` is the agent's turn (for a job that timed out, what the agent
    produced until it stopped, with stop reason ``cancelled``), ``error`` the
    job's failure or None. ``agent`` numbers the agent that ran it (-1: none
    could be started), ``worker`` the Ray actor hosting that agent (None
    locally). ``started`` and ``finished`` are wall-clock times
    (:func:`time.time`); ``attempts`` counts the runs (more than one when the
    agent died under the job and ``retries`` allowed another); ``cost`` is
    what the job's turn cost, as the agent reported it.
    """

    job: Job
    turn: TurnResult | None
    error: BaseException | None
    agent: int
    started: float
    finished: float
    index: int = 0
    attempts: int = 1
    cost: acp.Cost | None = None
    worker: int | None = None

    @property
    def ok(self) -> bool:
        """Whether the job ran to its turn's end."""
        return self.error is None

    @property
    def usage(self) -> acp.Usage | None:
        """The token counts the agent gave with the end of the turn."""
        if self.turn is None or not self.turn.updates:
            return None
        end = self.turn.updates[-1]
        return end.usage if isinstance(end, acp.TurnEnd) else None

    @property
    def duration(self) -> float:
        """Seconds from the job's start to its result."""
        return self.finished - self.started


@dataclass(frozen=True, slots=True)
class Totals:
    """What a fleet's jobs added up to so far.

    ``jobs`` finished (``failed`` of them with an error); the token counts are
    the sums of the usage the agents gave with their turns' ends, ``cost`` the
    sum of the jobs' costs by currency. ``agents_started`` counts every agent
    process started, replacements included.
    """

    jobs: int = 0
    failed: int = 0
    input_tokens: int = 0
    output_tokens: int = 0
    thought_tokens: int = 0
    cached_read_tokens: int = 0
    cached_write_tokens: int = 0
    total_tokens: int = 0
    cost: dict[str, float] = field(default_factory=dict)
    agents_started: int = 0

    @property
    def ok(self) -> int:
        """Jobs that finished without an error."""
        return self.jobs - self.failed


@dataclass(frozen=True, slots=True)
class Progress:
    """Where a :meth:`Fleet.run` stands: ``done`` jobs finished well,
    ``failed`` with an error, ``running`` under way, out of ``total`` (None
    when the jobs are not counted up front)."""

    done: int
    failed: int
    running: int
    total: int | None
    totals: Totals


# ------------------------------------------------------------------ memory


def _children(pid: int) -> list[int]:
    """The child processes of ``pid``."""
    found: list[int] = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    listed = False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/children", "rb") as f:
                found.extend(int(c) for c in f.read().split())
            listed = True
        except OSError:
            continue
    if listed:
        return found
    # A kernel without the children lists: by each process's parent.
    return [child for child, _, parent, _ in processes() if parent == pid]


def _rss(pid: int) -> int:
    """Resident memory of one process in bytes (0 when it is gone)."""
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(b"VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return 0


def _tree_rss(pid: int) -> int:
    """Resident memory of a process and all its descendants, in bytes."""
    total, seen, todo = 0, set(), [pid]
    while todo:
        p = todo.pop()
        if p in seen:
            continue
        seen.add(p)
        total += _rss(p)
        todo.extend(_children(p))
    return total


def _marked_child(marker: bytes) -> int | None:
    """The child of this process whose environment carries ``marker``."""
    for child in _children(os.getpid()):
        try:
            with open(f"/proc/{child}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    return child
        except OSError:
            continue
    return None


# -------------------------------------------------------------- local pool


_Key = tuple[Any, ...]
_FITS, _UNKNOWN, _OVER = 0, 1, 2


class _Identity:
    """Stands for an unhashable option in an agent's key: equal only to itself."""

    __slots__ = ("value",)

    def __init__(self, value: object) -> None:
        self.value = value

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _Identity) and other.value is self.value

    def __hash__(self) -> int:
        return id(self.value)


class _Agent:
    __slots__ = (
        "number", "key", "options", "client", "busy", "sessions", "costs", "retiring",
        "dead", "marker", "pid", "group", "last_used", "can_close",
    )

    def __init__(self, number: int, key: _Key, options: tuple[Any, ...], marker: str) -> None:
        self.number = number
        self.key = key
        self.options = options
        self.client: Client | None = None
        self.busy = 0
        # Sessions free for jobs that reuse one, by working directory, and
        # the cumulative cost each last reported.
        self.sessions: dict[str, list[str]] = {}
        self.costs: dict[str, acp.Cost] = {}
        self.retiring = False  # stopped once its running jobs end
        self.dead = False
        self.marker = marker
        self.pid: int | None = None
        self.group: int | None = None  # its process group, as the reaper knows it
        self.last_used = 0.0
        self.can_close = False

    def exited(self) -> bool:
        client = self.client
        return client is None or client.native.agent_exit_status() is not None


class _Run:
    """One job's time on an agent."""

    __slots__ = ("session_id", "prompted", "summary", "cost")

    def __init__(self) -> None:
        self.session_id: str | None = None
        self.prompted = False
        # The turn is summed up as its updates come: no list of them to go over again.
        self.summary = _TurnSummary()
        self.cost: acp.Cost | None = None  # the last the agent reported in the turn

    def turn(self) -> TurnResult:
        """The turn so far, as :meth:`Client.prompt` sums one up; one
        without its end (the agent never answered) stopped as cancelled."""
        return self.summary.result(acp.StopReason.CANCELLED, self.session_id)


class _Pool:
    """At most ``size`` agents of one command, started when jobs need them
    and reused by later jobs with the same options."""

    def __init__(
        self,
        command: Sequence[str],
        *,
        size: int,
        cwd: str | None,
        env: Mapping[str, str] | None,
        jobs_per_agent: int,
        timeout: float | None,
        defaults: tuple[Any, ...],
        max_memory: int | None,
        restart: bool,
        retries: int,
        cancel_grace: float,
        close_sessions: bool,
        client_options: Mapping[str, Any],
    ) -> None:
        self.command = list(command)
        self.size = size
        self.cwd = cwd
        # Sessions' default: the agents' directory, else this one as the pool is made.
        self.session_cwd = cwd if cwd is not None else os.getcwd()
        self.env = dict(env or {})
        self.jobs_per_agent = jobs_per_agent
        self.timeout = timeout
        self.defaults = defaults
        # Most jobs take the fleet's options: their key is made once.
        self.default_key = self.key_of(defaults)
        self.max_memory = max_memory
        self.restart = restart
        self.retries = retries
        self.cancel_grace = cancel_grace
        self.close_sessions = close_sessions
        self.client_options = dict(client_options)
        self.agents: list[_Agent] = []
        self.starting: list[_Key] = []
        self.stopping = 0
        self.started = 0
        self.numbers = itertools.count()
        self.closed = False
        self.changed: asyncio.Future[None] | None = None
        self.stops: set[asyncio.Future[None]] = set()  # agents being stopped
        self.tag = f"{os.getpid()}.{id(self):x}"
        self.measured: tuple[float, int, int] | None = None  # (when, total, per agent)
        # Sessions being closed, by deadline: [deadline, task awaiting it (None
        # once closed), whether it ran out]. All wait the same grace, so they
        # end in the order they began: one timer watches them all.
        self.closing: collections.deque[list[Any]] = collections.deque()
        self.closing_timer: asyncio.TimerHandle | None = None
        # Stops the agents should this process die without stopping them.
        self.reaper = Reaper(cancel_grace, f"{_MARKER}={self.tag}.")

    @property
    def capacity(self) -> int:
        return self.size * self.jobs_per_agent

    # -------------------------------------------------------------- a job

    def options_of(self, job: Job) -> tuple[tuple[Any, ...], _Key]:
        """The client options ``job`` runs with, and their key: the fleet's
        own (keyed once) unless the job names some of its own."""
        if (job.permission is None and job.permission_callback is None and job.fs is None
                and job.terminals is None):
            return self.defaults, self.default_key
        permission, callback, fs, terminals = self.defaults
        options = (
            job.permission if job.permission is not None else permission,
            job.permission_callback if job.permission_callback is not None else callback,
            job.fs if job.fs is not None else fs,
            job.terminals if job.terminals is not None else terminals,
        )
        return options, self.key_of(options)

    @staticmethod
    def key_of(options: tuple[Any, ...]) -> _Key:
        parts: list[Any] = []
        for value in options:
            try:
                hash(value)
            except TypeError:
                value = _Identity(value)
            parts.append(value)
        return tuple(parts)

    async def execute(
        self, index: int, job: Job, on_update: UpdateCallback | None,
        abort: asyncio.Future[BaseException] | None = None,
    ) -> JobResult:
        """Runs ``job`` to its result; never raises for the job's failure.
        Once ``abort`` is done the job fails with the exception it holds, its
        turn cancelled, as when ``on_update`` raises."""
        started = time.time()
        options, key = self.options_of(job)
        attempts = 0
        while True:
            attempts += 1
            try:
                agent = await self.acquire(key, options, job)
            except Exception as failure:  # noqa: BLE001 - the agent could not be started
                if attempts <= self.retries and not self.closed:
                    continue
                return JobResult(job, None, failure, -1, started, time.time(), index, attempts)
            try:
                turn, error, cost = await self.run_on(agent, index, job, on_update, abort)
            finally:
                self.release(agent)
            if error is not None and agent.dead and attempts <= self.retries and not self.closed:
                _log.info("job %d is run again after its agent %d ended (attempt %d of %d)",
                          index, agent.number, attempts + 1, self.retries + 1)
                continue
            return JobResult(
                job, turn, error, agent.number, started, time.time(), index, attempts, cost
            )

    async def run_on(
        self, agent: _Agent, index: int, job: Job, on_update: UpdateCallback | None,
        abort: asyncio.Future[BaseException] | None = None,
    ) -> tuple[TurnResult | None, BaseException | None, acp.Cost | None]:
        client = agent.client
        assert client is not None
        cwd = self.cwd_of(job)
        run = _Run()
        timeout = job.timeout if job.timeout is not None else self.timeout
        timed_out = False
        error: BaseException | None = None
        aborted: BaseException | None = None
        if timeout is None and abort is None:
            try:
                await self.work(agent, client, job, cwd, run, index, on_update)
            except Exception as failure:  # noqa: BLE001 - the job's failure is its result
                error = failure
            clean = error is None
        else:
            work = asyncio.ensure_future(self.work(agent, client, job, cwd, run, index, on_update))
            waits: set[asyncio.Future[Any]] = {work} if abort is None else {work, abort}
            try:
                done, _ = await asyncio.wait(
                    waits, timeout=timeout, return_when=asyncio.FIRST_COMPLETED
                )
                if abort is not None and abort in done and work not in done:
                    # Left as a stream is left: the agent is told to cancel.
                    aborted = abort.result()
                    work.cancel()
                    await asyncio.wait({work}, timeout=self.cancel_grace)
                elif not done:
                    timed_out = True
                    if run.prompted and run.session_id is not None:
                        # The agent is told and ends the turn as cancelled.
                        await client.cancel(run.session_id)
                        done, _ = await asyncio.wait({work}, timeout=self.cancel_grace)
                    if not done:
                        if run.prompted:
                            _log.warning(
                                "agent %d did not end the cancelled turn of job %d within %s s; "
                                "it is stopped once its other jobs end", agent.number, index,
                                self.cancel_grace,
                            )
                            agent.retiring = True
                        work.cancel()
                        await asyncio.wait({work}, timeout=self.cancel_grace)
            finally:
                if not work.done():
                    work.cancel()
            finished = work.done() and not work.cancelled()
            error = work.exception() if finished else aborted
            clean = finished and error is None
        if error is not None and (
            isinstance(error, (exceptions.ConnectionError, exceptions.TransportError))
            or agent.exited()
        ):
            agent.dead = True
        if timed_out:
            turn = run.turn() if run.prompted else None
            error = exceptions.TimeoutError(
                f"timeout: the job did not finish within {timeout} s"
            )
        elif error is not None:
            turn = None
        else:
            turn = run.turn()
        cost = self.cost_of(agent, job, run) if turn is not None else None
        sid = run.session_id
        if clean and sid is not None and not agent.dead and not agent.retiring:
            # The session's turn is over: free for the next job, or closed.
            if not job.fresh_session:
                agent.sessions.setdefault(cwd, []).append(sid)
            elif self.close_sessions and agent.can_close:
                # Before the agent takes its next job: one request after
                # another costs the client least.
                await self.close_session(client, sid)
        return turn, error, cost

    def cwd_of(self, job: Job) -> str:
        """The working directory of a job's session."""
        return job.cwd if job.cwd is not None else self.session_cwd

    async def work(
        self, agent: _Agent, client: Client, job: Job, cwd: str, run: _Run, index: int,
        on_update: UpdateCallback | None,
    ) -> None:
        sid: str | None = None
        if not job.fresh_session:
            free = agent.sessions.get(cwd)
            if free:
                sid = free.pop()
        if sid is None:
            sid = (await client.new_session(cwd)).session_id
        run.session_id = sid
        run.prompted = True
        add = run.summary.add
        async for update in client.stream(job.prompt, session_id=sid):
            add(update)
            if update.__class__ is _USAGE and update.cost is not None:
                run.cost = update.cost
            if on_update is not None:
                on_update(index, update)

    def cost_of(self, agent: _Agent, job: Job, run: _Run) -> acp.Cost | None:
        """What the turn cost: the session's cumulative cost at the turn's
        end, less what it stood at before (for a reused session)."""
        last = run.cost
        if last is None or run.session_id is None:
            return None
        if job.fresh_session:
            return last
        before = agent.costs.get(run.session_id)
        agent.costs[run.session_id] = last
        if before is not None and before.currency == last.currency:
            return acp.Cost(last.amount - before.amount, last.currency)
        return last

    async def close_session(self, client: Client, session_id: str) -> None:
        """Closes a session, waiting for it ``cancel_grace`` seconds at most."""
        loop = asyncio.get_running_loop()
        task = asyncio.current_task()
        closing = self.closing
        while closing and closing[0][1] is None:
            closing.popleft()
        entry: list[Any] = [loop.time() + self.cancel_grace, task, False]
        closing.append(entry)
        if self.closing_timer is None:
            self.closing_timer = loop.call_at(entry[0], self.closes_overdue)
        try:
            await client.close_session(session_id)
        except exceptions.VelnorError as error:
            _log.debug("session %s was not closed: %s", session_id, error)
        except asyncio.CancelledError:
            if not entry[2] or task is None or task.uncancel() > 0:
                raise  # cancelled from outside, not for the time it took
            _log.debug("session %s was not closed within %s s", session_id,
                       self.cancel_grace)
        finally:
            entry[1] = None

    def closes_overdue(self) -> None:
        """Cancels the session closes past their deadline; watches the next."""
        self.closing_timer = None
        loop = asyncio.get_running_loop()
        now = loop.time()
        closing = self.closing
        while closing and (closing[0][1] is None or closing[0][0] <= now):
            entry = closing.popleft()
            if entry[1] is not None:
                entry[2] = True
                entry[1].cancel()
        if closing:
            self.closing_timer = loop.call_at(closing[0][0], self.closes_overdue)

    # ------------------------------------------------------------ agents

    def notify(self) -> None:
        changed, self.changed = self.changed, None
        if changed is not None and not changed.done():
            changed.set_result(None)

    async def wait_change(self, timeout: float | None) -> None:
        changed = self.changed
        if changed is None:
            changed = self.changed = asyncio.get_running_loop().create_future()
        await asyncio.wait({changed}, timeout=timeout)

    async def acquire(self, key: _Key, options: tuple[Any, ...], job: Job) -> _Agent:
        """An agent for a job with these options: a free one of them, else a
        new one, room permitting; waits while there is none."""
        cwd = None if job.fresh_session else self.cwd_of(job)
        while True:
            if self.closed:
                raise exceptions.ConnectionError("connection error: the fleet is closed")
            best: _Agent | None = None
            rank = -1
            limit = self.jobs_per_agent
            for agent in self.agents:
                busy = agent.busy
                if busy >= limit or agent.retiring or (agent.key is not key and agent.key != key):
                    continue
                # A free session of the job's directory first, then the least busy.
                mine = busy if cwd is not None and agent.sessions.get(cwd) else limit + busy
                if best is None or mine < rank:
                    best, rank = agent, mine
                    if mine == 0 or (cwd is None and busy == 0):
                        break  # none ranks higher
            if best is not None and best.exited():
                # Died while idle: it runs nothing more.
                _log.warning("agent %d ended while idle", best.number)
                best.dead = True
                self.stop(best)
                continue
            if best is not None:
                best.busy += 1
                best.last_used = time.monotonic()
                return best
            live = len(self.agents) + len(self.starting) + self.stopping
            may_start = self.restart or self.started < self.size
            memory = self.memory_room()
            fits = live < self.size and memory == _FITS
            if may_start and (live >= self.size or memory == _OVER) and key not in self.starting:
                # Full, or over the memory budget: make room by stopping an
                # idle agent of other options.
                idle = [a for a in self.agents if a.busy == 0 and a.key != key]
                if idle:
                    victim = min(idle, key=lambda a: a.last_used)
                    _log.debug("agent %d is stopped to make room for other options",
                               victim.number)
                    await self.stop(victim)
                    continue
            if may_start and fits:
                return await self.start(key, options)
            if not may_start and key not in self.starting and not any(
                a.key == key for a in self.agents
            ):
                raise exceptions.ConnectionError(
                    f"connection error: no agent is left to run the job: {self.started} "
                    "were started, and the fleet starts no more (restart=False)"
                )
            await self.wait_change(0.1 if self.max_memory is not None else None)

    def memory_room(self) -> int:
        """Whether one more agent fits the memory budget (``_FITS``): always
        when none runs; otherwise once the running ones were measured and
        their memory, with one more like the largest, stays within it
        (``_OVER`` when not, ``_UNKNOWN`` while that cannot be told)."""
        if self.max_memory is None:
            return _FITS
        if self.stopping:
            return _UNKNOWN  # what a stopping agent holds is not free yet
        if not self.agents and not self.starting:
            return _FITS
        now = time.monotonic()
        if self.measured is None or now - self.measured[0] > 0.05:
            total, largest = 0, 0
            for agent in self.agents:
                if agent.pid is None:
                    found = _marked_child(f"{_MARKER}={agent.marker}".encode())
                    if found is None:
                        continue
                    agent.pid = found
                rss = _tree_rss(agent.pid)
                total += rss
                largest = max(largest, rss)
            self.measured = (now, total, largest)
        _, total, largest = self.measured
        if self.starting:
            return _UNKNOWN  # not measured yet: one at a time until it is
        if largest == 0:
            return _OVER  # agents that cannot be measured: no more of them
        return _FITS if total + largest <= self.max_memory else _OVER

    async def start(self, key: _Key, options: tuple[Any, ...]) -> _Agent:
        number = next(self.numbers)
        agent = _Agent(number, key, options, f"{self.tag}.{number}")
        permission, callback, fs, terminals = options
        self.starting.append(key)
        self.started += 1
        try:
            # The reaper starts beside the first agent.
            self.reaper.start()
            client = Client(
                self.command, cwd=self.cwd, env={**self.env, _MARKER: agent.marker},
                permission=permission, permission_callback=callback, fs=fs, terminals=terminals,
                # The fleet's own grace decides first whether the agent ignores cancels.
                cancel_grace=self.cancel_grace + 1.0, **self.client_options,
            )
            agent.client = client
            try:
                await client.connect()
                # Named to the reaper while still counted as starting.
                await self.reaper_ready()
                self.watch(agent)
            except BaseException:
                await client.disconnect()
                raise
        finally:
            self.starting.remove(key)
            self.measured = None
            self.notify()
        caps = client.agent.agent_capabilities if client.agent is not None else None
        agent.can_close = caps is not None and caps.session.close is True
        agent.busy = 1
        agent.last_used = time.monotonic()
        if self.closed:
            await client.disconnect()
            self.unwatch(agent)
            raise exceptions.ConnectionError("connection error: the fleet is closed")
        self.agents.append(agent)
        _log.debug("agent %d started", number)
        return agent

    def watch(self, agent: _Agent) -> None:
        """Names the agent's process group to the reaper."""
        agent.pid = _marked_child(f"{_MARKER}={agent.marker}".encode())
        if agent.pid is not None:
            try:
                agent.group = os.getpgid(agent.pid)
            except OSError:
                return  # gone already
            self.reaper.add(agent.group)

    def unwatch(self, agent: _Agent) -> None:
        if agent.group is not None and agent.exited():
            # Its group leader is reaped: the number may be reused.
            self.reaper.discard(agent.group)

    async def reaper_ready(self) -> None:
        """Waits until the reaper is out of this process's reach (a few
        seconds at most: the agents do not wait on it forever)."""
        self.reaper.start()
        deadline = time.monotonic() + 10.0
        while self.reaper.starting() and time.monotonic() < deadline:
            await asyncio.sleep(0.005)

    def release(self, agent: _Agent) -> None:
        agent.busy -= 1
        agent.last_used = time.monotonic()
        if agent.dead:
            if agent in self.agents:
                _log.warning("agent %d ended during a job; %s", agent.number,
                             "a new one runs later jobs" if self.restart else "it is not replaced")
            self.stop(agent)
        elif agent.retiring and agent.busy == 0:
            self.stop(agent)
        self.notify()

    def stop(self, agent: _Agent) -> asyncio.Future[None]:
        """Takes the agent out of the pool and stops it; the returned future
        is done once its process is gone."""
        if agent in self.agents:
            self.agents.remove(agent)
            self.stopping += 1
            self.measured = None
            stopped = asyncio.ensure_future(self._disconnect(agent))
            self.stops.add(stopped)
            stopped.add_done_callback(self.stops.discard)
            return stopped
        done = asyncio.get_running_loop().create_future()
        done.set_result(None)
        return done

    async def _disconnect(self, agent: _Agent) -> None:
        try:
            if agent.client is not None:
                await agent.client.disconnect()
        except Exception:  # noqa: BLE001 - an agent already gone stops anyway
            _log.debug("agent %d did not stop cleanly", agent.number, exc_info=True)
        finally:
            self.unwatch(agent)
            self.stopping -= 1
            self.notify()

    async def close(self) -> None:
        self.closed = True
        self.notify()
        for agent in list(self.agents):
            self.stop(agent)
        pending = [*self.stops]
        if pending:
            await asyncio.wait(pending, timeout=max(5.0, self.cancel_grace))
        if all(stopped.done() for stopped in pending):
            # Every agent is gone: the reaper has nothing left to do. (One
            # still stopping stays in its care, should this process die.)
            self.reaper.close()

    def memory(self) -> int:
        """The resident memory of the pool's agents and their children, in bytes."""
        total = 0
        for agent in self.agents:
            if agent.pid is None:
                agent.pid = _marked_child(f"{_MARKER}={agent.marker}".encode())
            if agent.pid is not None:
                total += _tree_rss(agent.pid)
        return total


# ---------------------------------------------------------------- Ray


def _import_ray() -> Any:
    try:
        ray = importlib.import_module("ray")
    except ImportError as error:
        raise ImportError(
            "backend='ray' needs Ray: pip install 'velnor_sdk[ray]'"
        ) from error
    return ray


def _portable(error: BaseException | None) -> BaseException | None:
    """The error as it can travel between processes: itself when it pickles,
    else a VelnorError with its type and text."""
    if error is None:
        return None
    try:
        pickle.loads(pickle.dumps(error))
        return error
    except Exception:  # noqa: BLE001 - anything that does not survive the trip
        return exceptions.VelnorError(f"{type(error).__name__}: {error}")


class _Queued:
    """A job an actor holds until its pool has room for it."""

    __slots__ = ("ident", "index", "job", "on_update", "abort", "finished")

    def __init__(
        self, ident: int, index: int, job: Job, on_update: UpdateCallback | None,
        abort: asyncio.Future[BaseException] | None,
        finished: Callable[[asyncio.Future[JobResult] | None], None],
    ) -> None:
        self.ident = ident
        self.index = index
        self.job = job
        self.on_update = on_update
        self.abort = abort
        self.finished = finished  # called with its task once done, None when cancelled unstarted


class _ActorBody:
    """A Ray actor's side of a fleet: a local pool on the actor's node."""

    def __init__(self, command: list[str], pool_options: dict[str, Any]) -> None:
        self._command = command
        self._options = pool_options
        self._pool: _Pool | None = None
        # Running jobs by id, and those waiting for room (also by id).
        self._jobs: dict[int, asyncio.Future[JobResult] | _Queued] = {}
        # Jobs start only as the pool has room for them: one waiting in the
        # pool would be woken by every agent that comes free.
        self._queue: collections.deque[_Queued] = collections.deque()
        self._active = 0
        # Streamed jobs, failed at once when their caller refuses an update.
        self._aborts: dict[int, asyncio.Future[BaseException]] = {}

    def _get_pool(self) -> _Pool:
        if self._pool is None:
            self._pool = _Pool(self._command, **self._options)
        return self._pool

    async def ready(self) -> int:
        # Its reaper is ready before any agent starts: Ray stops an actor's
        # child processes as it kills the actor.
        await self._get_pool().reaper_ready()
        return os.getpid()

    def _packed(self, task: asyncio.Future[JobResult] | None) -> tuple[Any, ...] | None:
        if task is None or task.cancelled():
            return None
        failure = task.exception()
        if failure is not None:
            now = time.time()
            return (None, _portable(failure), -1, now, now, 1, None, self._get_pool().started)
        result = task.result()
        # The job stays with the caller, who has it already.
        return (
            result.turn, _portable(result.error), result.agent, result.started,
            result.finished, result.attempts, result.cost, self._get_pool().started,
        )

    def _admit(self) -> None:
        """Starts waiting jobs while the pool has room for them."""
        pool = self._get_pool()
        queue = self._queue
        capacity = pool.capacity
        while queue and self._active < capacity:
            queued = queue.popleft()
            task = asyncio.ensure_future(
                pool.execute(queued.index, queued.job, queued.on_update, queued.abort)
            )
            self._active += 1
            self._jobs[queued.ident] = task
            task.add_done_callback(self._ended)
            task.add_done_callback(queued.finished)

    def _ended(self, _: asyncio.Future[JobResult]) -> None:
        self._active -= 1
        self._admit()

    async def serve(
        self, batch: list[tuple[int, int, Job | tuple[Any, ...], bool]]
    ) -> AsyncIterator[bytes | list[tuple[Any, ...]]]:
        """Runs a batch of jobs ``(id, index, job, stream)`` side by side,
        yielding what happened since the last yield: ``("u", id, update)``
        for each update of a streamed job, ``("r", id, packed)`` for each
        result (None: cancelled), pickled where plain pickle can. Whatever
        finishes together goes together. A job without callbacks or services
        comes as the tuple of its fields (a Job costs more to carry)."""
        pool = self._get_pool()
        capacity = pool.capacity
        queue = self._queue
        events: list[tuple[Any, ...]] = []
        wake: list[asyncio.Future[None]] = []
        settled = [0]  # results among the events
        holding = [False]

        def emit(event: tuple[Any, ...]) -> None:
            events.append(event)
            if event[0] == "r":
                settled[0] += 1
                if holding[0] and len(queue) >= capacity:
                    return  # held back still: no need to wake for it
            if wake and not wake[0].done():
                wake[0].set_result(None)

        def streamer(ident: int) -> UpdateCallback:
            return lambda _, update: emit(("u", ident, update))

        def finisher(ident: int) -> Callable[[asyncio.Future[JobResult] | None], None]:
            def finished(task: asyncio.Future[JobResult] | None) -> None:
                self._jobs.pop(ident, None)
                self._aborts.pop(ident, None)
                emit(("r", ident, self._packed(task)))
            return finished

        def woken(waiter: asyncio.Future[None]) -> None:
            if not waiter.done():
                waiter.set_result(None)

        loop = asyncio.get_running_loop()
        for ident, index, carried, stream in batch:
            if isinstance(carried, tuple):
                prompt, cwd, timeout, permission, fresh, meta = carried
                job = Job(prompt, cwd, timeout=timeout, permission=permission,
                          fresh_session=fresh, meta=meta)
            else:
                job = carried
            abort = None
            if stream:
                abort = self._aborts[ident] = loop.create_future()
            queued = _Queued(ident, index, job, streamer(ident) if stream else None,
                             abort, finisher(ident))
            self._jobs[ident] = queued
            queue.append(queued)
        self._admit()
        left = len(batch)

        try:
            while left:
                if not events:
                    wake[:] = [loop.create_future()]
                    await wake[0]
                if left > settled[0] and len(events) == settled[0] and len(queue) >= capacity:
                    # Results of short jobs wait while this actor has more jobs
                    # waiting than its agents run at once: the caller needs the
                    # room they free only as that queue runs low. Updates never
                    # wait. One timer for the whole wait, not one per result.
                    wake[:] = [loop.create_future()]
                    timer = loop.call_later(_HOLD, woken, wake[0])
                    holding[0] = True
                    try:
                        await wake[0]
                    finally:
                        holding[0] = False
                        timer.cancel()
                if left > settled[0]:
                    # What else finishes within a moment travels along: every
                    # yield is a trip through Ray.
                    await asyncio.sleep(_COALESCE)
                out = events[:]
                del events[:]
                left -= settled[0]
                settled[0] = 0
                payload: bytes | list[tuple[Any, ...]] = out
                try:
                    # Plain pickle, at a fraction of the cost of Ray's own
                    # (which calls back into Python for every object).
                    payload = _dumps(out)
                except Exception:  # noqa: BLE001 - what only Ray can carry goes as it is
                    pass
                yield payload
        finally:
            for ident, *_ in batch:
                self._drop(ident)

    def _drop(self, ident: int) -> None:
        """Cancels a job: running, its turn is cancelled; waiting, it never starts."""
        job = self._jobs.get(ident)
        if isinstance(job, _Queued):
            try:
                self._queue.remove(job)
            except ValueError:
                pass
            job.finished(None)
        elif job is not None and not job.done():
            job.cancel()

    async def cancel(self, idents: list[int]) -> None:
        """Cancels jobs of a running batch (their turns are cancelled)."""
        for ident in idents:
            self._drop(ident)

    async def stop(self, idents: list[int]) -> None:
        """Fails streamed jobs at once, their turns cancelled, as an update
        callback that raises would."""
        for ident in idents:
            abort = self._aborts.get(ident)
            if abort is not None and not abort.done():
                abort.set_result(exceptions.CancelledError("the caller refused an update"))

    async def info(self) -> tuple[int, float, int]:
        """Agents started, this process's CPU seconds, the agents' memory."""
        pool = self._get_pool()
        return pool.started, time.process_time(), pool.memory()

    async def close(self) -> None:
        if self._pool is not None:
            await self._pool.close()


# How long an actor holds a finished job back for others to go with it (s).
_COALESCE = 0.002
# How long at most while more of its jobs wait for an agent there (s): long
# enough for a few times its agents' jobs to finish and go back together.
_HOLD = 0.05
# Jobs shorter than this (s), on average, are sent ahead to an actor whose
# agents are all busy, so that they go, and come back, many at a time.
_SHORT_JOB = 0.05
# How many times its agents' jobs such an actor may hold: every trip through
# Ray costs about as much as a short job, so each carries many.
_AHEAD = 8


class _Slot:
    """One actor place of a Ray fleet: the actor now filling it, and how
    many jobs run on it."""

    __slots__ = ("number", "agents", "actor", "generation", "ready", "running", "failed")

    def __init__(self, number: int, agents: int) -> None:
        self.number = number
        self.agents = agents
        self.actor: Any = None
        self.generation = 0
        self.ready: asyncio.Future[Any] | None = None
        self.running = 0
        self.failed: BaseException | None = None


class _Entry:
    """A job waiting for, or running on, an actor. Its outcome is
    ``("ok", packed)``, ``("lost", reason)`` (the actor went away) or
    ``("error", exception)``."""

    __slots__ = ("ident", "index", "job", "on_update", "outcome", "slot", "actor",
                 "generation", "update_error", "sent")

    def __init__(self, ident: int, index: int, job: Job, on_update: UpdateCallback | None,
                 outcome: asyncio.Future[tuple[str, Any]]) -> None:
        self.ident = ident
        self.index = index
        self.job = job
        self.on_update = on_update
        self.outcome = outcome
        self.slot: _Slot | None = None
        self.actor: Any = None
        self.generation = 0
        self.update_error: BaseException | None = None
        self.sent = 0.0  # when it went to its actor

    def settle(self, kind: str, value: Any) -> None:
        if not self.outcome.done():
            self.outcome.set_result((kind, value))


class _RayBackend:
    """Jobs over Ray actors, each hosting a local pool. Jobs waiting when an
    actor has room go to it together, in one call, and come back as they
    finish."""

    def __init__(
        self,
        command: Sequence[str],
        *,
        size: int,
        pool_options: dict[str, Any],
        jobs_per_agent: int,
        restart: bool,
        retries: int,
        address: str | None,
        actors: int | None,
        actor_options: Mapping[str, Any] | None,
        max_memory: int | None,
        start_timeout: float,
    ) -> None:
        self.ray = _import_ray()
        self.command = list(command)
        self.size = size
        self.pool_options = pool_options
        self.jobs_per_agent = jobs_per_agent
        self.restart = restart
        self.retries = retries
        self.address = address
        self.actors = actors
        self.actor_options = dict(actor_options or {"num_cpus": 0, "scheduling_strategy": "SPREAD"})
        self.max_memory = max_memory
        self.start_timeout = start_timeout
        self.slots: list[_Slot] = []
        self.remote_class: Any = None
        self.started_by: dict[tuple[int, int], int] = {}
        self.closed = False
        self.queue: collections.deque[_Entry] = collections.deque()
        self.idents = itertools.count()
        self.kicked = False
        self.followers: set[asyncio.Future[None]] = set()
        self.job_seconds: float | None = None  # a running mean of the jobs' time on agents

    @property
    def capacity(self) -> int:
        # Room for the jobs sent ahead to busy actors, besides those running.
        return _AHEAD * self.size * self.jobs_per_agent

    @property
    def agents_started(self) -> int:
        return sum(self.started_by.values())

    async def start(self) -> None:
        ray = self.ray
        if not ray.is_initialized():
            ray.init(address=self.address)
        count = self.actors
        if count is None:
            alive = [n for n in ray.nodes() if n.get("Alive")]
            count = max(1, len(alive))
        count = max(1, min(count, self.size))
        share, extra = divmod(self.size, count)
        self.slots = [_Slot(i, share + (1 if i < extra else 0)) for i in range(count)]
        self.remote_class = ray.remote(_ActorBody)
        for slot in self.slots:
            self.fill(slot)
        waits: list[asyncio.Future[Any]] = [s.ready for s in self.slots if s.ready is not None]
        await asyncio.wait(waits)
        failed = [s.failed for s in self.slots if s.failed is not None]
        if failed:
            await self.close()
            raise exceptions.ConnectionError(
                f"connection error: the Ray actors of the fleet could not be started: {failed[0]}"
            )

    def fill(self, slot: _Slot) -> None:
        """Starts an actor in ``slot``; it takes jobs once it answers."""
        options = dict(self.pool_options)
        options["size"] = slot.agents
        if self.max_memory is not None:
            options["max_memory"] = max(1, self.max_memory * slot.agents // self.size)
        actor_options = {"max_concurrency": max(1000, 4 * slot.agents * self.jobs_per_agent)}
        actor_options.update(self.actor_options)
        slot.actor = self.remote_class.options(**actor_options).remote(self.command, options)
        slot.generation += 1
        slot.failed = None
        slot.running = 0
        slot.ready = asyncio.ensure_future(self.await_ready(slot, slot.actor))

    async def await_ready(self, slot: _Slot, actor: Any) -> None:
        try:
            await asyncio.wait_for(_ray_wait(actor.ready.remote()), self.start_timeout)
        except Exception as error:  # noqa: BLE001 - an actor that cannot start is reported
            if slot.actor is actor:
                slot.failed = error
                _log.error("the Ray actor %d could not be started: %s", slot.number, error)
        finally:
            self.kick()

    def lost(self, slot: _Slot, actor: Any, reason: BaseException) -> None:
        if slot.actor is not actor or self.closed:
            return  # replaced already
        _log.warning("the Ray actor %d was lost: %s", slot.number, reason)
        try:
            self.ray.kill(actor)
        except Exception:  # noqa: BLE001 - it is gone already
            pass
        if self.restart:
            self.fill(slot)
        else:
            slot.failed = reason
        self.kick()

    # ------------------------------------------------------------ dispatch

    def kick(self) -> None:
        """Dispatches waiting jobs soon: those queued in the same turn of the
        loop go together."""
        if not self.kicked:
            self.kicked = True
            asyncio.get_running_loop().call_soon(self.dispatch)

    def dispatch(self) -> None:
        self.kicked = False
        queue = self.queue
        while queue:
            if self.closed or all(s.failed is not None for s in self.slots):
                reason = "the fleet is closed" if self.closed else (
                    f"no Ray actor is left to run the job: {self.slots[0].failed}"
                    if self.slots else "no Ray actor was started"
                )
                while queue:
                    queue.popleft().settle("error", exceptions.ConnectionError(
                        f"connection error: {reason}"))
                return
            # Short jobs are sent ahead, up to a few times what the actor runs
            # at once, so that they travel in batches; longer ones only to an
            # agent that is free, so that none waits on a busy actor while
            # another has room.
            ahead = _AHEAD if self.job_seconds is not None and self.job_seconds < _SHORT_JOB else 1
            best: _Slot | None = None
            room = 0
            for slot in self.slots:
                if slot.failed is None and slot.ready is not None and slot.ready.done():
                    free = ahead * slot.agents * self.jobs_per_agent - slot.running
                    if free > room:
                        best, room = slot, free
            if best is None:
                return  # a job ending, or an actor ready, dispatches again
            running = best.agents * self.jobs_per_agent
            count = min(room, len(queue))
            if best.running >= running and count < running:
                return  # its agents are busy: worth a trip once more are waiting
            self.send(best, [queue.popleft() for _ in range(count)])

    def send(self, slot: _Slot, batch: list[_Entry]) -> None:
        actor = slot.actor
        work = [(e.ident, e.index, _carried(e.job), e.on_update is not None) for e in batch]
        try:
            generator = actor.serve.options(num_returns="streaming").remote(work)
        except Exception as failure:  # noqa: BLE001 - e.g. a job that does not pickle
            if len(batch) == 1:
                batch[0].settle("error", failure)
            else:
                # Alone, each job that can be sent still is.
                for entry in batch:
                    self.send(slot, [entry])
            return
        slot.running += len(batch)
        now = time.monotonic()
        for entry in batch:
            entry.slot, entry.actor, entry.generation = slot, actor, slot.generation
            entry.sent = now
        follower = asyncio.ensure_future(self.follow(slot, actor, generator, batch))
        self.followers.add(follower)
        follower.add_done_callback(self.followers.discard)

    async def follow(self, slot: _Slot, actor: Any, generator: Any, batch: list[_Entry]) -> None:
        ray = self.ray
        left = {entry.ident: entry for entry in batch}
        generation = slot.generation

        def done(count: int) -> None:
            if slot.generation == generation:
                slot.running -= count
            self.kick()

        try:
            async for ref in generator:
                events = await ref
                if isinstance(events, bytes):
                    events = pickle.loads(events)
                finished = 0
                for event in events:
                    entry = left.get(event[1])
                    if entry is None:
                        continue
                    if event[0] == "u":
                        self.pass_update(entry, event[2])
                        continue
                    del left[entry.ident]
                    finished += 1
                    if event[2] is None:
                        entry.settle("error", exceptions.CancelledError(
                            "the job was cancelled on its Ray actor"))
                    else:
                        self.timed(event[2][4] - event[2][3])
                        entry.settle("ok", event[2])
                if finished:
                    done(finished)
            for entry in left.values():
                entry.settle("lost", _Lost("the actor ended the jobs without their results"))
        except ray.exceptions.RayTaskError as failure:
            for entry in left.values():
                entry.settle("error", _task_error(failure))
        except ray.exceptions.RayError as failure:
            self.lost(slot, actor, failure)
            for entry in left.values():
                entry.settle("lost", failure)
        except Exception as failure:  # noqa: BLE001 - every job of the batch gets an outcome
            for entry in left.values():
                entry.settle("error", failure)
        finally:
            done(len(left))
            for entry in left.values():
                entry.settle("lost", _Lost("the fleet stopped following the job"))

    def timed(self, seconds: float) -> None:
        mean = self.job_seconds
        self.job_seconds = seconds if mean is None else 0.9 * mean + 0.1 * seconds

    def pass_update(self, entry: _Entry, update: acp.Update) -> None:
        if entry.on_update is None or entry.update_error is not None:
            return
        try:
            entry.on_update(entry.index, update)
        except Exception as failure:  # noqa: BLE001 - fails the job, as it would locally
            entry.update_error = failure
            self.tell(entry, "stop")

    def tell(self, entry: _Entry, method: str) -> None:
        """Has the job's actor ``cancel`` or ``stop`` it."""
        if entry.actor is not None:
            try:
                getattr(entry.actor, method).remote([entry.ident])
            except Exception:  # noqa: BLE001 - the actor is gone: so is the job
                pass

    # ------------------------------------------------------------ a job

    async def execute(
        self, index: int, job: Job, on_update: UpdateCallback | None
    ) -> JobResult:
        started = time.time()
        timeout = job.timeout if job.timeout is not None else self.pool_options["timeout"]
        # However the actor fares, the result is awaited no longer than the
        # job may take on it, its cancel and a margin.
        bound = None
        if timeout is not None:
            # Sent ahead, it may wait on the actor behind a few jobs per agent.
            bound = _AHEAD * (timeout + 2 * self.pool_options["cancel_grace"]) + 30.0
        attempts = 0
        while True:
            attempts += 1
            loop = asyncio.get_running_loop()
            entry = _Entry(next(self.idents), index, job, on_update, loop.create_future())
            self.queue.append(entry)
            self.kick()
            try:
                done = await self.outcome_of(entry, bound)
            except asyncio.CancelledError:
                if entry in self.queue:
                    self.queue.remove(entry)
                self.tell(entry, "cancel")
                raise
            slot = entry.slot
            worker = slot.number if slot is not None else None
            kind: str
            value: Any
            if not done:
                if entry in self.queue:
                    self.queue.remove(entry)
                reason: BaseException = _Lost(f"no answer within {bound} s")
                if slot is not None:
                    self.lost(slot, entry.actor, reason)
                kind, value = "lost", reason
            else:
                kind, value = entry.outcome.result()
            if kind == "lost":
                if attempts <= self.retries and not self.closed:
                    _log.info("job %d is run again after its Ray actor was lost", index)
                    continue
                gone = exceptions.ConnectionError(
                    f"connection error: the Ray actor running the job was lost: {value}"
                )
                return JobResult(
                    job, None, gone, -1, started, time.time(), index, attempts, None, worker
                )
            if kind == "error":
                return JobResult(
                    job, None, value, -1, started, time.time(), index, attempts, None, worker
                )
            turn, error, agent, _, _, inner, cost, agents = value
            if entry.update_error is not None:
                turn, error = None, entry.update_error
            if slot is not None:
                key = (slot.number, entry.generation)
                self.started_by[key] = max(self.started_by.get(key, 0), agents)
            # Both times by this machine's clock.
            return JobResult(
                job, turn, error, agent, started, time.time(), index, attempts - 1 + inner, cost,
                worker,
            )

    @staticmethod
    async def outcome_of(entry: _Entry, bound: float | None) -> bool:
        """Waits for the job's outcome, at most ``bound`` seconds from when
        it went to its actor; False when that passed first."""
        if bound is None:
            await entry.outcome
            return True
        while True:
            wait = None
            if bound is not None and entry.slot is not None:
                wait = entry.sent + bound - time.monotonic()
                if wait <= 0:
                    return False
            elif bound is not None:
                wait = bound  # not sent yet: look again later
            done, _ = await asyncio.wait({entry.outcome}, timeout=wait)
            if done:
                return True

    async def info(self) -> list[tuple[int, float, int]]:
        """Each actor's agents started, CPU seconds and agents' memory."""
        refs = [s.actor.info.remote() for s in self.slots if s.failed is None]
        return list(await asyncio.wait_for(asyncio.gather(*map(_ray_wait, refs)), 60))

    async def close(self) -> None:
        self.closed = True
        self.kick()
        actors = [s.actor for s in self.slots if s.actor is not None]
        if actors:
            closing = [asyncio.ensure_future(_ray_wait(a.close.remote())) for a in actors]
            await asyncio.wait(closing, timeout=30)
        for actor in actors:
            try:
                self.ray.kill(actor)
            except Exception:  # noqa: BLE001 - gone already
                pass
        if self.followers:
            await asyncio.wait(list(self.followers), timeout=30)

    async def memory(self) -> int:
        return sum(m for _, _, m in await self.info())


def _carried(job: Job) -> Job | tuple[Any, ...]:
    """The job as it goes to an actor: one without callbacks, services or
    a meta of its own as the tuple of its fields, which costs a fraction of
    the Job to carry; any other as itself, for Ray to carry as it can."""
    if (job.permission_callback is None and job.fs is None and job.terminals is None
            and job.meta is None and job.prompt.__class__ is str):
        return (job.prompt, job.cwd, job.timeout, job.permission, job.fresh_session, None)
    return job


# Frozen dataclasses with slots pickle through a lookup of their fields per
# object, each way; results are full of them. These go as their class and
# field values instead.
_FAST_CLASSES: dict[type, tuple[str, ...]] = {}
_SETTERS: dict[type, tuple[Callable[[Any, Any], None], ...]] = {}
_DISPATCH: dict[Any, Any] | None = None


def _dispatch_table() -> dict[Any, Any]:
    global _DISPATCH
    if _DISPATCH is None:
        import copyreg
        import dataclasses

        table: dict[Any, Any] = dict(copyreg.dispatch_table)
        classes = [c for c in vars(acp).values() if isinstance(c, type)]
        for cls in [*classes, TurnResult, Job]:
            getstate = getattr(cls, "__getstate__", None)
            if (not dataclasses.is_dataclass(cls) or "__slots__" not in cls.__dict__
                    or getattr(getstate, "__name__", "") != "_dataclass_getstate"):
                continue
            names = tuple(f.name for f in dataclasses.fields(cls))
            if not names:
                continue
            _FAST_CLASSES[cls] = names
            table[cls] = _reducer(cls, names)
        _DISPATCH = table
    return _DISPATCH


def _reducer(cls: type, names: tuple[str, ...]) -> Callable[[Any], tuple[Any, ...]]:
    if len(names) == 1:
        name = names[0]
        return lambda obj: (_rebuild, (cls, (getattr(obj, name),)))
    values = operator.attrgetter(*names)
    return lambda obj: (_rebuild, (cls, values(obj)))


def _rebuild(cls: type, values: tuple[Any, ...]) -> Any:
    setters = _SETTERS.get(cls)
    if setters is None:
        _dispatch_table()
        names = _FAST_CLASSES.get(cls)
        if names is None:
            raise pickle.UnpicklingError(f"{cls!r} is not rebuilt here")
        setters = _SETTERS[cls] = tuple(getattr(cls, name).__set__ for name in names)
    obj: Any = object.__new__(cls)
    for setter, value in zip(setters, values):
        setter(obj, value)
    return obj


def _dumps(value: object) -> bytes:
    """``value`` pickled (protocol 5), its frozen dataclasses as their fields."""
    buffer = io.BytesIO()
    pickler = pickle.Pickler(buffer, 5)
    pickler.dispatch_table = _dispatch_table()
    pickler.dump(value)
    return buffer.getvalue()


class _Lost(Exception):
    """The actor running a job went away, or stopped answering."""


async def _ray_wait(ref: Any) -> Any:
    return await ref


def _task_error(failure: BaseException) -> BaseException:
    """The exception an actor's method raised, as itself where Ray can say."""
    cause = getattr(failure, "cause", None)
    return cause if isinstance(cause, BaseException) else failure


class _ProgressBar:
    """Counts on one line of a terminal, rewritten in place."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.shown = 0.0

    def __call__(self, progress: Progress, final: bool = False) -> None:
        now = time.monotonic()
        if not final and now - self.shown < 0.1:
            return
        self.shown = now
        totals = progress.totals
        of = f"/{progress.total}" if progress.total is not None else ""
        line = (
            f"fleet: {progress.done + progress.failed}{of} done, {progress.failed} failed, "
            f"{progress.running} running"
        )
        if totals.total_tokens:
            line += f", {totals.total_tokens:,} tokens"
        for currency, amount in sorted(totals.cost.items()):
            line += f", {amount:.4f} {currency}"
        self.stream.write("\r\x1b[K" + line + ("\n" if final else ""))
        self.stream.flush()


class Fleet:
    """Runs many :class:`Job`\\ s over a pool of agents of one ``command``.

    ``size`` agents at most run at once, each running up to ``jobs_per_agent``
    jobs at a time (in sessions of their own); they are started when jobs need
    them and reused by later jobs whose client options (``permission``,
    ``permission_callback``, ``fs``, ``terminals``) match; a job with other
    options gets an agent of its own, and an idle agent of other options is
    stopped to make room. The agents run in ``cwd`` with ``env`` added to
    their environment; ``client_options`` are further :class:`Client`
    arguments (``timeout_secs``, ``stderr``, ``client_info``, ...).

    ``max_memory`` (bytes) is a budget for the agents' resident memory, the
    processes and their children together: while they use more than it
    (counting one more agent like the largest), no agent is started. An agent
    that ends during a job fails the job with a ``ConnectionError``; later
    jobs get a new agent (``restart=False``: none) and the job itself runs
    again up to ``retries`` times. ``timeout`` is the default of
    :attr:`Job.timeout`; a timed-out turn is cancelled, and an agent that does
    not end it within ``cancel_grace`` seconds is stopped once its other jobs
    are done. Fresh sessions are closed after their job when the agent
    supports it (``close_sessions``).

    ``progress=True`` shows the counts on stderr when it is a terminal; a
    callable is called with a :class:`Progress` as jobs start and finish.

    ``backend="ray"`` runs the agents on Ray (``pip install 'velnor_sdk[ray]'``):
    ``ray_actors`` actors (default: one per node) each host a local pool with
    their share of ``size`` and ``max_memory``; Ray is initialised with
    ``ray_address`` unless it already is. ``ray_actor_options`` are the
    actors' Ray options (default ``{"num_cpus": 0, "scheduling_strategy":
    "SPREAD"}``). An actor or node that dies fails its running jobs with a
    ``ConnectionError``, or runs them again (``retries``), and is replaced.
    Callbacks and services given to jobs then run beside the agents, so they
    must pickle.
    """

    def __init__(
        self,
        command: Sequence[str],
        *,
        size: int = 8,
        backend: Literal["local", "ray"] = "local",
        cwd: str | None = None,
        env: Mapping[str, str] | None = None,
        jobs_per_agent: int = 1,
        timeout: float | None = None,
        permission: PermissionPolicy = "allow",
        permission_callback: PermissionCallback | None = None,
        fs: services.FileService | None = None,
        terminals: services.Terminals | None = None,
        max_memory: int | None = None,
        restart: bool = True,
        retries: int = 0,
        cancel_grace: float = DEFAULT_CANCEL_GRACE,
        close_sessions: bool = True,
        progress: bool | Callable[[Progress], object] | None = None,
        ray_address: str | None = None,
        ray_actors: int | None = None,
        ray_actor_options: Mapping[str, Any] | None = None,
        ray_start_timeout: float = 120.0,
        client_options: Mapping[str, Any] | None = None,
    ) -> None:
        if isinstance(command, str) or not command:
            raise TypeError("command must be a non-empty sequence of str (program first)")
        if isinstance(size, bool) or not isinstance(size, int) or size < 1:
            raise ValueError("size must be a positive int")
        if backend not in ("local", "ray"):
            raise ValueError(f"backend must be 'local' or 'ray', not {backend!r}")
        if isinstance(jobs_per_agent, bool) or not isinstance(jobs_per_agent, int) or (
            jobs_per_agent < 1
        ):
            raise ValueError("jobs_per_agent must be a positive int")
        if timeout is not None and not timeout > 0:
            raise ValueError("timeout must be positive")
        if permission not in _POLICIES:
            raise ValueError(f"permission must be 'allow', 'ask' or 'deny', not {permission!r}")
        if max_memory is not None and (
            isinstance(max_memory, bool) or not isinstance(max_memory, int) or max_memory < 1
        ):
            raise ValueError("max_memory must be a positive number of bytes")
        if isinstance(retries, bool) or not isinstance(retries, int) or retries < 0:
            raise ValueError("retries must be an int of at least 0")
        if not cancel_grace > 0 or math.isinf(cancel_grace):
            raise ValueError("cancel_grace must be positive")
        if progress is not None and not isinstance(progress, bool) and not callable(progress):
            raise TypeError("progress must be None, a bool or a callable taking a Progress")
        options = dict(client_options or {})
        taken = sorted(_OWN_OPTIONS & options.keys())
        if taken:
            raise TypeError(f"pass {', '.join(taken)} to the Fleet itself, not in client_options")
        # Wrong client options fail here, not in every job.
        Client(list(command), **options)
        self._command = [str(part) for part in command]
        self._size = size
        self._backend_name = backend
        pool_options: dict[str, Any] = dict(
            size=size, cwd=cwd, env=dict(env or {}), jobs_per_agent=jobs_per_agent,
            timeout=timeout, defaults=(permission, permission_callback, fs, terminals),
            max_memory=max_memory, restart=restart, retries=retries,
            cancel_grace=float(cancel_grace), close_sessions=close_sessions,
            client_options=options,
        )
        self._pool: _Pool | None = None
        self._ray: _RayBackend | None = None
        if backend == "local":
            self._pool = _Pool(self._command, **pool_options)
        else:
            self._ray = _RayBackend(
                self._command, size=size, pool_options=pool_options,
                jobs_per_agent=jobs_per_agent, restart=restart, retries=retries,
                address=ray_address, actors=ray_actors, actor_options=ray_actor_options,
                max_memory=max_memory, start_timeout=ray_start_timeout,
            )
        self._progress = progress
        self._started = False
        self._closed = False
        self._starting: asyncio.Future[None] | None = None
        self._jobs = 0
        self._failed = 0
        self._tokens = [0, 0, 0, 0, 0, 0]
        self._cost: dict[str, float] = {}
        self._running = 0

    # ---------------------------------------------------------- lifecycle

    async def __aenter__(self) -> Fleet:
        await self.start()
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    async def start(self) -> None:
        """Gets the fleet ready (on Ray: starts its actors). Local agents
        start as jobs need them. Called by ``async with`` and the first run."""
        while self._starting is not None:
            await asyncio.shield(self._starting)
        if self._closed:
            raise RuntimeError("the fleet is closed")
        if self._started:
            return
        self._starting = asyncio.get_running_loop().create_future()
        try:
            if self._ray is not None:
                await self._ray.start()
            self._started = True
        finally:
            self._starting.set_result(None)
            self._starting = None

    async def close(self) -> None:
        """Stops every agent (and on Ray the fleet's actors). Safe to call
        more than once."""
        if self._closed:
            return
        self._closed = True
        if self._pool is not None:
            await self._pool.close()
        if self._ray is not None and self._started:
            await self._ray.close()

    # ---------------------------------------------------------- running

    async def run(
        self,
        jobs: Iterable[Job | str] | AsyncIterable[Job | str],
        *,
        on_update: UpdateCallback | None = None,
    ) -> AsyncIterator[JobResult]:
        """Runs ``jobs`` (:class:`Job`\\ s, or texts as prompts) and yields each
        one's :class:`JobResult` as it finishes.

        Jobs are taken from ``jobs`` as agents come free, so it may be long or
        endless. ``on_update(index, update)`` is called with every update of
        every turn as it arrives (on Ray, the updates are sent back for it).
        Leaving the loop early cancels the jobs still running.
        """
        batches = self._batches(jobs, on_update)
        try:
            async for batch in batches:
                for result in batch:
                    yield result
        finally:
            await batches.aclose()

    async def map(
        self,
        jobs: Iterable[Job | str] | AsyncIterable[Job | str],
        *,
        on_update: UpdateCallback | None = None,
    ) -> list[JobResult]:
        """Runs ``jobs`` like :meth:`run` and returns their results in job order."""
        results: list[JobResult] = []
        batches = self._batches(jobs, on_update)
        try:
            async for batch in batches:
                results.extend(batch)
        finally:
            await batches.aclose()
        results.sort(key=lambda result: result.index)
        return results

    async def _batches(
        self,
        jobs: Iterable[Job | str] | AsyncIterable[Job | str],
        on_update: UpdateCallback | None,
    ) -> AsyncGenerator[list[JobResult], None]:
        """Runs ``jobs``, yielding the results that finished since the last
        yield: one wake of the caller for all that end together."""
        await self.start()
        backend: _Pool | _RayBackend = self._pool if self._pool is not None else self._ray  # type: ignore[assignment]
        total = len(jobs) if isinstance(jobs, collections.abc.Sized) else None
        bar = self._bar()
        counts = [0, 0, 0]  # this run's jobs done well, failed, running
        finished: collections.deque[Any] = collections.deque()
        wake: list[asyncio.Future[None]] = []
        source = _Source(jobs)
        execute = self._execute

        def show(final: bool = False) -> None:
            if bar is not None:
                progress = Progress(counts[0], counts[1], counts[2], total, self.totals)
                try:
                    if isinstance(bar, _ProgressBar):
                        bar(progress, final)
                    else:
                        bar(progress)
                except Exception:  # noqa: BLE001 - progress never stops the work
                    _log.exception("the progress callback raised")

        def put(item: Any) -> None:
            finished.append(item)
            if wake:
                waiter = wake.pop()
                if not waiter.done():
                    waiter.set_result(None)

        async def worker() -> None:
            # As many workers as jobs may run: each takes the next job once
            # its last one is done.
            try:
                while (
                    taken := source.next_now() if source.sync is not None else await source.next()
                ) is not None:
                    index, job = taken
                    counts[2] += 1
                    if bar is not None:
                        show()
                    try:
                        result = await execute(backend, index, job, on_update)
                    finally:
                        counts[2] -= 1
                    counts[0 if result.error is None else 1] += 1
                    put(result)
            except BaseException as error:  # noqa: BLE001 - handed to the consumer
                put(error)
                return
            put(None)

        workers = [asyncio.ensure_future(worker()) for _ in range(backend.capacity)]
        left = len(workers)
        loop = asyncio.get_running_loop()
        try:
            while left:
                if not finished:
                    waiter = loop.create_future()
                    wake.append(waiter)
                    await waiter
                batch: list[JobResult] = []
                while finished:
                    item = finished.popleft()
                    if item is None:
                        left -= 1
                    elif isinstance(item, BaseException):
                        if batch:
                            yield batch
                        raise item
                    else:
                        if bar is not None:
                            show()
                        batch.append(item)
                if batch:
                    yield batch
        finally:
            for task in workers:
                task.cancel()
            await asyncio.wait(workers)
            show(final=True)

    async def _execute(
        self, backend: _Pool | _RayBackend, index: int, job: Job,
        on_update: UpdateCallback | None,
    ) -> JobResult:
        self._running += 1
        try:
            result = await backend.execute(index, job, on_update)
        except Exception as error:  # noqa: BLE001 - a fault of ours still gives a result
            _log.exception("job %d failed in the fleet itself", index)
            now = time.time()
            result = JobResult(job, None, error, -1, now, now, index)
        finally:
            self._running -= 1
        self._account(result)
        return result

    def _account(self, result: JobResult) -> None:
        self._jobs += 1
        if not result.ok:
            self._failed += 1
        usage = result.usage
        if usage is not None:
            counts = (
                usage.input_tokens, usage.output_tokens, usage.thought_tokens,
                usage.cached_read_tokens, usage.cached_write_tokens, usage.total_tokens,
            )
            for i, count in enumerate(counts):
                self._tokens[i] += count or 0
        if result.cost is not None:
            currency = result.cost.currency
            self._cost[currency] = self._cost.get(currency, 0.0) + result.cost.amount

    def _bar(self) -> _ProgressBar | Callable[[Progress], object] | None:
        progress = self._progress
        if progress is True:
            stream = sys.stderr
            if stream is not None and stream.isatty():
                return _ProgressBar(stream)
            return None
        if progress is None or progress is False:
            return None
        return progress

    # ---------------------------------------------------------- state

    @property
    def totals(self) -> Totals:
        """Jobs, tokens and cost so far, and the agents started."""
        started = self._pool.started if self._pool is not None else (
            self._ray.agents_started if self._ray is not None else 0
        )
        t = self._tokens
        return Totals(
            self._jobs, self._failed, t[0], t[1], t[2], t[3], t[4], t[5], dict(self._cost),
            started,
        )

    @property
    def size(self) -> int:
        """The most agents that run at once."""
        return self._size

    @property
    def backend(self) -> str:
        """``"local"`` or ``"ray"``."""
        return self._backend_name

    @property
    def running(self) -> int:
        """Jobs under way now."""
        return self._running

    @property
    def ray_actors(self) -> list[Any]:
        """The Ray actors hosting the agents now (empty locally)."""
        if self._ray is None:
            return []
        return [s.actor for s in self._ray.slots if s.actor is not None and s.failed is None]

    async def memory(self) -> int:
        """The resident memory of the fleet's agents and their children now, in bytes."""
        if self._pool is not None:
            return self._pool.memory()
        assert self._ray is not None
        return await self._ray.memory() if self._started else 0

    def __repr__(self) -> str:
        state = "closed" if self._closed else "open"
        return (
            f"<Fleet {self._command!r} size={self._size} backend={self._backend_name!r} {state}>"
        )


class _Source:
    """The jobs of a run, taken one at a time by its workers, numbered."""

    def __init__(self, jobs: Iterable[Any] | AsyncIterable[Any]) -> None:
        self.sync: Iterator[Any] | None = None
        self.asynchronous: AsyncIterator[Any] | None = None
        if isinstance(jobs, AsyncIterable):
            self.asynchronous = aiter(jobs)
            self.lock = asyncio.Lock()  # one at a time into the user's iterator
        else:
            self.sync = iter(jobs)
        self.count = 0
        self.ended = False

    def next_now(self) -> tuple[int, Job] | None:
        """The next job of a plain iterable, without a trip through the loop."""
        if self.ended:
            return None
        try:
            item = next(self.sync)  # type: ignore[arg-type]
        except StopIteration:
            self.ended = True
            return None
        except BaseException:
            self.ended = True
            raise
        return self._numbered(item)

    async def next(self) -> tuple[int, Job] | None:
        if self.sync is not None:
            return self.next_now()
        if self.ended:
            return None
        assert self.asynchronous is not None
        async with self.lock:
            if self.ended:
                return None
            try:
                item = await anext(self.asynchronous)
            except BaseException as error:
                self.ended = True
                if isinstance(error, StopAsyncIteration):
                    return None
                raise
        return self._numbered(item)

    def _numbered(self, item: object) -> tuple[int, Job]:
        job = _as_job(item)
        index, self.count = self.count, self.count + 1
        return index, job


def _as_job(item: object) -> Job:
    if isinstance(item, Job):
        return item
    if isinstance(item, str):
        return Job(item)
    raise TypeError(f"a job is a Job or a prompt text, not {type(item).__name__}")
