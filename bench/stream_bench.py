#!/usr/bin/env python3
"""Streaming updates/s of every client side by side, against one fast agent.

Each client runs the same streaming turn (the fake agent of
bench/acp_baseline.py writes its pre-serialised session/update lines in
64 KiB batches, so it outruns every client here):

* ``Client.stream``: typed updates, counted until the ``acp.TurnEnd``;
* the same while recording a transcript to a file (``Client(record=...)``),
  its rate printed as a fraction of the one without;
* ``RustClient.recv_events`` with full updates (batches of events);
* ``RustClient.recv_update`` in the default mode (one update per await);
* the plain-asyncio client of bench/acp_baseline.py;
* a client built on the Python ACP library (``agent-client-protocol``), when
  it is installed.

A turn is timed from sending the prompt to its end, wall clock and process
CPU (``time.process_time``: this process's threads only, the agent runs
apart). The clients take turns within each round, so drift of the machine
hits all of them alike; the figures are medians over the rounds. Figures
are printed, never asserted.

Run with the package importable, e.g.
``PYTHONPATH=build/dev/pkg python bench/stream_bench.py``.
"""

from __future__ import annotations

import argparse
import asyncio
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


class Clock:
    """Wall and process CPU time of one turn."""

    def start(self) -> None:
        self.wall = time.perf_counter()
        self.cpu = time.process_time()

    def stop(self, updates: int) -> Turn:
        return Turn(updates, time.perf_counter() - self.wall, time.process_time() - self.cpu)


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
    ("RustClient.recv_events", rust_recv_events),
    ("RustClient.recv_update", rust_recv_update),
]
BASELINE = "plain asyncio"
LIBRARY = "ACP library"


async def run(chunks: int, chunk_chars: int, rounds: int) -> None:
    argv = base.agent_command(base.stream_script(chunks, "x" * chunk_chars))
    runners = VELNOR + [(BASELINE, plain_asyncio)]
    if acp_lib is None:
        print("ACP library (agent-client-protocol) not installed: its client is skipped")
    else:
        runners.append((LIBRARY, acp_library))

    turns: dict[str, list[Turn]] = {name: [] for name, _ in runners}
    for _ in range(rounds):
        for name, runner in runners:
            turns[name].append(await runner(argv, chunks))

    rate = {n: statistics.median(t.updates / t.seconds for t in ts) for n, ts in turns.items()}
    cpu = {n: statistics.median(t.cpu_seconds / t.updates * 1e6 for t in ts)
           for n, ts in turns.items()}
    wall = {n: statistics.median(t.seconds for t in ts) for n, ts in turns.items()}

    print(f"one streaming turn of {chunks:,} chunks of {chunk_chars} chars, "
          f"fake agent writing batched lines; median of {rounds} rounds")
    print(f"  {'client':26}{'updates/s':>14}{'CPU µs/update':>16}{'turn (s)':>11}")
    for name, _ in runners:
        print(f"  {name:26}{rate[name]:>14,.0f}{cpu[name]:>16.2f}{wall[name]:>11.3f}")

    others = [n for n in (BASELINE, LIBRARY) if n in rate]
    print("  ratios (updates/s: velnor / other, higher is better; "
          "CPU: other / velnor, how many times less CPU)")
    for name, _ in VELNOR:
        parts = [f"{rate[name] / rate[o]:5.2f}x updates/s, {cpu[o] / cpu[name]:5.2f}x CPU vs {o}"
                 for o in others]
        print(f"  {name:26}" + ";  ".join(parts))
    plain = "Client.stream"
    print(f"  recording on / off: {rate[RECORDED] / rate[plain]:5.3f}x updates/s, "
          f"{cpu[RECORDED] / cpu[plain]:5.3f}x CPU per update")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=200_000, help="updates in the turn")
    parser.add_argument("--chunk-chars", type=int, default=32, help="text length of each chunk")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each client (median)")
    args = parser.parse_args(argv)
    asyncio.run(run(args.chunks, args.chunk_chars, args.rounds))


if __name__ == "__main__":
    main()
