#!/usr/bin/env python3
"""Streaming updates/s of every client side by side, in every regime.

Each client runs the same streaming turn of the fake agent of
bench/acp_baseline.py, in four regimes:

* fast: the agent writes pre-serialised session/update lines in 64 KiB
  batches, so it outruns every client here;
* paced at 50,000 updates/s: a line every 20 µs on a fixed schedule (the
  agent's sleeps are coarser, so it writes a few lines at a time), about the
  pace of an agent whose own send path limits it;
* paced at 2,000 and at 200 updates/s: one line every 0.5 ms or 5 ms, as a
  model streams; what counts here is the CPU and the context switches each
  update costs, not the rate.

The clients:

* ``Client.stream``: typed updates, counted until the ``acp.TurnEnd``;
* ``Client.prompt``: the whole turn as one ``TurnResult``;
* ``Client.stream`` while recording a transcript to a file (``Client(record=...)``),
  its CPU per update printed as a multiple of the one without;
* ``RustClient.recv_events`` with full updates (batches of events);
* ``RustClient.recv_update`` in the default mode (one update per await);
* the plain-asyncio client of bench/acp_baseline.py (the baseline);
* a client built on the Python ACP library (``agent-client-protocol``), when
  it is installed.

A turn is measured from sending the prompt to its end: wall clock, process
CPU (getrusage RUSAGE_SELF, user plus system, which counts every thread of
this process; the agent runs apart), the CPU of the event loop's own thread
(the one that reads the agent's output for ``Client``, so the one a turn's
rate waits for when other CPUs are free) and context switches (voluntary
plus involuntary, all threads) per update. The clients take turns within each
round, so drift of the machine hits all of them alike; the figures are
medians over the rounds, and ratios are against the baseline. Figures are
printed, never asserted.

Run with the package importable, e.g.
``PYTHONPATH=build/dev/pkg python bench/stream_bench.py [--quick]``;
``--recording`` runs only the two ``Client.stream`` clients, for the cost of
recording alone over more rounds.
"""

from __future__ import annotations

import argparse
import asyncio
import resource
import statistics
import sys
import tempfile
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import acp_baseline as base  # noqa: E402
from velnor_sdk import Client, acp  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, RustClient, UpdateKind  # noqa: E402

try:  # the peer library is optional: it is compared with, never depended on
    import acp as acp_lib
except ImportError:
    acp_lib = None


@dataclass
class Turn:
    updates: int
    seconds: float
    cpu_seconds: float
    switches: int
    loop_cpu_seconds: float = 0.0


def usage() -> tuple[float, int]:
    """CPU seconds and context switches of this process so far, all threads."""
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_nvcsw + u.ru_nivcsw


class Clock:
    """Wall clock, process CPU and context switches of one turn."""

    def start(self) -> None:
        self.wall = time.perf_counter()
        self.thread = time.thread_time()
        self.cpu, self.switches = usage()

    def stop(self, updates: int) -> Turn:
        wall = time.perf_counter() - self.wall
        thread = time.thread_time() - self.thread
        cpu, switches = usage()
        return Turn(updates, wall, cpu - self.cpu, switches - self.switches, thread)


def checked(name: str, turn: Turn, chunks: int) -> Turn:
    if turn.updates != chunks:
        raise RuntimeError(f"{name}: counted {turn.updates} of {chunks} updates")
    return turn


async def velnor_stream(argv: list[str], chunks: int, record: str | None = None) -> Turn:
    async with Client(argv, record=record) as client:
        await client.new_session("/")
        clock = Clock()
        clock.start()
        count = 0
        async for update in client.stream("go"):
            if isinstance(update, acp.TurnEnd):
                break
            count += 1
        return checked("Client.stream", clock.stop(count), chunks)


async def velnor_stream_recorded(argv: list[str], chunks: int) -> Turn:
    with tempfile.TemporaryDirectory() as directory:
        return await velnor_stream(argv, chunks, str(Path(directory) / "turn.jsonl"))


async def velnor_prompt(argv: list[str], chunks: int) -> Turn:
    async with Client(argv) as client:
        await client.new_session("/")
        clock = Clock()
        clock.start()
        result = await client.prompt("go")
        turn = clock.stop(chunks)
    # Every chunk has the same text: the turn's text says whether all came.
    if result.stop_reason != acp.StopReason.END_TURN or len(result.text) % chunks:
        raise RuntimeError(f"Client.prompt: {len(result.text)} chars of text, "
                           f"not a multiple of {chunks} chunks ({result.stop_reason})")
    return turn


async def rust_recv_events(argv: list[str], chunks: int) -> Turn:
    client = RustClient(ClientConfig(argv, None, {}, 30))
    client.set_full_updates(True)
    await client.connect()
    try:
        session = await client.new_session("/")
        clock = Clock()
        clock.start()
        await client.send_prompt("go", session)
        count = 0
        done = False
        while not done:
            events = await client.recv_events()
            if events is None:
                raise RuntimeError("recv_events: the agent went away mid-turn")
            for event in events:
                if not isinstance(event, str) and event.kind == UpdateKind.Done:
                    done = True
                    break
                count += 1
        return checked("recv_events", clock.stop(count), chunks)
    finally:
        await client.disconnect()


async def rust_recv_update(argv: list[str], chunks: int) -> Turn:
    client = RustClient(ClientConfig(argv, None, {}, 30))
    await client.connect()
    try:
        session = await client.new_session("/")
        clock = Clock()
        clock.start()
        await client.send_prompt("go", session)
        count = 0
        while True:
            update = await client.recv_update()
            if update is None:
                raise RuntimeError("recv_update: the agent went away mid-turn")
            if update.kind == UpdateKind.Done:
                break
            count += 1
        return checked("recv_update", clock.stop(count), chunks)
    finally:
        await client.disconnect()


async def plain_asyncio(argv: list[str], chunks: int) -> Turn:
    # The baseline's own client, timed like the others (its measure_stream
    # starts the clock at the first update and keeps no CPU figure).
    client = await base.PlainAcpClient.start(argv)
    try:
        session = await client.handshake()
        count = 0

        def collect(params: dict) -> None:
            nonlocal count
            count += 1

        client.on_update = collect
        clock = Clock()
        clock.start()
        result = await client.request(
            "session/prompt", {"sessionId": session, "prompt": [{"type": "text", "text": "go"}]})
        turn = clock.stop(count)
    finally:
        await client.close()
    if result.get("stopReason") != "end_turn":
        raise RuntimeError(f"plain asyncio: turn ended with {result}")
    return checked("plain asyncio", turn, chunks)


async def acp_library(argv: list[str], chunks: int) -> Turn:
    assert acp_lib is not None

    class Counter:
        """The library's client side: counts updates, never asked for more."""

        def __init__(self) -> None:
            self.count = 0

        async def session_update(self, session_id: str, update: Any, **kwargs: Any) -> None:
            self.count += 1

        async def request_permission(self, *args: Any, **kwargs: Any) -> Any:
            raise acp_lib.RequestError.method_not_found("session/request_permission")

    counter = Counter()
    async with acp_lib.spawn_agent_process(
            counter, argv[0], *argv[1:], transport_kwargs={"stderr": None}) as (conn, _process):
        await conn.initialize(protocol_version=acp_lib.PROTOCOL_VERSION)
        session = await conn.new_session(cwd="/", mcp_servers=[])
        clock = Clock()
        clock.start()
        # The call returns once every update of the turn has been handled.
        answer = await conn.prompt(session_id=session.session_id,
                                   prompt=[acp_lib.text_block("go")])
        turn = clock.stop(counter.count)
    if answer.stop_reason != "end_turn":
        raise RuntimeError(f"ACP library: turn ended with {answer.stop_reason}")
    return checked("ACP library", turn, chunks)


Runner = Callable[[list[str], int], Awaitable[Turn]]

RECORDED = "Client.stream, recording"

VELNOR: list[tuple[str, Runner]] = [
    ("Client.stream", velnor_stream),
    (RECORDED, velnor_stream_recorded),
    ("Client.prompt", velnor_prompt),
    ("RustClient.recv_events", rust_recv_events),
    ("RustClient.recv_update", rust_recv_update),
]
BASELINE = "plain asyncio"
LIBRARY = "ACP library"


@dataclass
class Regime:
    name: str
    chunks: int
    interval: float  # seconds between the agent's lines; 0: as fast as it can


@dataclass
class Figures:
    rate: float  # updates/s
    cpu_us: float  # process CPU per update
    switches: float  # context switches per update
    seconds: float  # the turn, wall clock
    loop_cpu_us: float  # CPU of the event loop's thread per update


def regimes(chunks: int, paced_seconds: float) -> list[Regime]:
    return [
        Regime("fast", chunks, 0.0),
        Regime("paced 50,000/s", max(1, round(50_000 * paced_seconds)), 0.00002),
        Regime("paced 2,000/s", max(1, round(2000 * paced_seconds)), 0.0005),
        Regime("paced 200/s", max(1, round(200 * paced_seconds)), 0.005),
    ]


def runners(recording_only: bool = False) -> list[tuple[str, Runner]]:
    if recording_only:
        return VELNOR[:2]
    chosen = VELNOR + [(BASELINE, plain_asyncio)]
    if acp_lib is not None:
        chosen.append((LIBRARY, acp_library))
    return chosen


async def measure(regime: Regime, chunk_chars: int, rounds: int,
                  recording_only: bool = False) -> dict[str, Figures]:
    """Every client's median figures over ``rounds`` turns of ``regime``."""
    argv = base.agent_command(
        base.stream_script(regime.chunks, "x" * chunk_chars, regime.interval))
    chosen = runners(recording_only)
    turns: dict[str, list[Turn]] = {name: [] for name, _ in chosen}
    for _ in range(rounds):
        for name, runner in chosen:
            turns[name].append(await runner(argv, regime.chunks))
    return {
        name: Figures(
            statistics.median(t.updates / t.seconds for t in ts),
            statistics.median(t.cpu_seconds / t.updates * 1e6 for t in ts),
            statistics.median(t.switches / t.updates for t in ts),
            statistics.median(t.seconds for t in ts),
            statistics.median(t.loop_cpu_seconds / t.updates * 1e6 for t in ts),
        )
        for name, ts in turns.items()
    }


def print_regime(regime: Regime, chunk_chars: int, rounds: int,
                 figures: dict[str, Figures]) -> None:
    how = ("the agent writing batched lines" if not regime.interval
           else f"the agent writing one line every {regime.interval * 1e3:g} ms")
    print(f"{regime.name}: one turn of {regime.chunks:,} chunks of {chunk_chars} chars, "
          f"{how}; median of {rounds} rounds")
    print(f"  {'client':26}{'updates/s':>12}{'CPU µs/upd':>12}{'÷ base':>8}"
          f"{'switches/upd':>14}{'÷ base':>8}{'turn (s)':>10}{'loop µs/upd':>13}")
    b = figures.get(BASELINE)
    for name, f in figures.items():
        cpu = f"{f.cpu_us / b.cpu_us:>7.2f}x" if b else f"{'':>8}"
        switches = f"{f.switches / max(b.switches, 1e-9):>7.2f}x" if b else f"{'':>8}"
        print(f"  {name:26}{f.rate:>12,.0f}{f.cpu_us:>12.2f}{cpu}"
              f"{f.switches:>14.2f}{switches}{f.seconds:>10.3f}{f.loop_cpu_us:>13.2f}")
    on, off = figures[RECORDED], figures["Client.stream"]
    print(f"  recording on / off: {on.rate / off.rate:5.3f}x updates/s, "
          f"{on.cpu_us / off.cpu_us:5.3f}x CPU per update, "
          f"{on.loop_cpu_us / off.loop_cpu_us:5.3f}x CPU of the loop's thread per update")


def print_summary(results: list[tuple[Regime, dict[str, Figures]]]) -> None:
    """The regimes side by side: each client's CPU and context switches per
    update over the baseline's (lower is better; 1.00x is the baseline)."""
    print("side by side: CPU per update / context switches per update, each ÷ the baseline's")
    print(f"  {'client':26}" + "".join(f"{r.name:>22}" for r, _ in results))
    for name in results[0][1]:
        cells = []
        for _, figures in results:
            f, b = figures[name], figures[BASELINE]
            cells.append(f"{f.cpu_us / b.cpu_us:.2f}x / {f.switches / max(b.switches, 1e-9):.2f}x")
        print(f"  {name:26}" + "".join(f"{c:>22}" for c in cells))


async def run(chunks: int, chunk_chars: int, rounds: int, paced_seconds: float,
              paced_rounds: int, recording_only: bool = False
              ) -> list[tuple[Regime, dict[str, Figures]]]:
    if acp_lib is None and not recording_only:
        print("ACP library (agent-client-protocol) not installed: its client is skipped")
    results = []
    for regime in regimes(chunks, paced_seconds):
        n = rounds if not regime.interval else paced_rounds
        figures = await measure(regime, chunk_chars, n, recording_only)
        print_regime(regime, chunk_chars, n, figures)
        results.append((regime, figures))
    if not recording_only:
        print_summary(results)
    return results


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--chunks", type=int, default=200_000, help="updates in a fast turn")
    parser.add_argument("--chunk-chars", type=int, default=32, help="text length of each chunk")
    parser.add_argument("--rounds", type=int, default=3, help="fast runs of each client (median)")
    parser.add_argument("--paced-seconds", type=float, default=3.0,
                        help="length of a paced turn")
    parser.add_argument("--paced-rounds", type=int, default=2,
                        help="paced runs of each client (median)")
    parser.add_argument("--recording", action="store_true",
                        help="only Client.stream with and without recording")
    parser.add_argument("--quick", action="store_true",
                        help="shorter turns and one round: a rough picture in about a minute")


def settings(args: argparse.Namespace) -> tuple[int, int, int, float, int]:
    if args.quick:
        return min(args.chunks, 50_000), args.chunk_chars, 1, min(args.paced_seconds, 1.5), 1
    return args.chunks, args.chunk_chars, args.rounds, args.paced_seconds, args.paced_rounds


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_arguments(parser)
    args = parser.parse_args(argv)
    asyncio.run(run(*settings(args), recording_only=args.recording))


if __name__ == "__main__":
    main()
