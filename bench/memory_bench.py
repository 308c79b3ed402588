#!/usr/bin/env python3
"""Peak memory and throughput with a slow consumer, every client side by side.

One streaming turn from a fast agent (the fake agent of bench/acp_baseline.py
writes its lines in 64 KiB batches), read by a consumer that does about
``--work-us`` microseconds of work per update (a busy loop). A client with
real flow control stops reading when its queues are full, so the agent waits
on its own output and the client's memory stays flat however long the turn;
one without it buffers the agent's whole output.

Each client runs in a process of its own (peak RSS is per process) and
reports: updates/s, that rate against what the consumer alone allows (its
work per update timed in the same process), and its peak RSS growth over the
turn. ``Client.prompt`` keeps the whole turn (its result holds the text of
every chunk), with no consumer in between: its peak is what the turn's
result costs.

Then the client's memory per idle connection: the growth of this process's
RSS from a fifth of ``--connections`` to all of them, each connection with
a session (the agents are processes of their own).

Figures are printed, never asserted.

Run with the package importable, e.g.
``PYTHONPATH=build/dev/pkg python bench/memory_bench.py``.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import resource
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import acp_baseline as base  # noqa: E402


def busy(us: float) -> None:
    end = time.perf_counter() + us / 1e6
    while time.perf_counter() < end:
        pass


def rss_mib() -> float:
    """Peak RSS of this process. VmHWM, not getrusage's ru_maxrss, which
    keeps the peak of the parent forked before exec."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def consumer_rate(work_us: float, n: int = 20_000) -> float:
    started = time.perf_counter()
    for _ in range(n):
        busy(work_us)
    return n / (time.perf_counter() - started)


async def client_stream(argv: list[str], work_us: float) -> int:
    from velnor_sdk import Client, acp
    count = 0
    async with Client(argv) as client:
        await client.new_session("/")
        async for update in client.stream("go"):
            if isinstance(update, acp.TurnEnd):
                break
            busy(work_us)
            count += 1
    return count


async def client_prompt(argv: list[str], work_us: float) -> int:
    # The whole turn kept as prompt() returns it; there is no consumer to
    # slow it down. Every chunk has the same 32 characters.
    from velnor_sdk import Client
    async with Client(argv) as client:
        await client.new_session("/")
        result = await client.prompt("go")
    return len(result.text) // 32


async def rust_recv_update(argv: list[str], work_us: float) -> int:
    from velnor_sdk._velnor_sdk import ClientConfig, RustClient, UpdateKind
    client = RustClient(ClientConfig(argv, None, {}, 30))
    await client.connect()
    count = 0
    try:
        session = await client.new_session("/")
        await client.send_prompt("go", session)
        while True:
            update = await client.recv_update()
            if update is None or update.kind == UpdateKind.Done:
                break
            busy(work_us)
            count += 1
    finally:
        await client.disconnect()
    return count


async def plain_asyncio(argv: list[str], work_us: float) -> int:
    client = await base.PlainAcpClient.start(argv)
    count = 0
    try:
        session = await client.handshake()

        def collect(params: dict) -> None:
            nonlocal count
            busy(work_us)
            count += 1

        client.on_update = collect
        await client.request(
            "session/prompt", {"sessionId": session, "prompt": [{"type": "text", "text": "go"}]})
    finally:
        await client.close()
    return count


RUNNERS: dict[str, Any] = {
    "Client.stream": client_stream,
    "Client.prompt": client_prompt,
    "RustClient.recv_update": rust_recv_update,
    "plain asyncio": plain_asyncio,
}


def rss_now_kib() -> int:
    """This process's resident memory now (peak RSS never goes down)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


async def open_client() -> Any:
    from velnor_sdk import Client
    from fleet_bench import AGENT
    client = Client(AGENT)
    await client.__aenter__()
    await client.new_session("/")
    return lambda: client.__aexit__(None, None, None)


async def open_rust_client() -> Any:
    from velnor_sdk._velnor_sdk import ClientConfig, RustClient
    from fleet_bench import AGENT
    client = RustClient(ClientConfig(AGENT, None, {}, 30))
    await client.connect()
    await client.new_session("/")
    return client.disconnect


async def open_plain() -> Any:
    from fleet_bench import AGENT
    client = await base.PlainAcpClient.start(AGENT)
    await client.handshake()
    return client.close


# Each opens one connection with a session and returns the function that
# closes it (called only then: a native call may start at once).
IDLE: dict[str, Any] = {
    "Client": open_client,
    "RustClient": open_rust_client,
    "plain asyncio": open_plain,
}


async def idle_memory(name: str, small: int, large: int) -> float:
    """This process's resident memory (KiB) per connection left idle: the
    growth from ``small`` to ``large`` open connections, each with a session
    (the agents are processes of their own)."""
    import gc
    closers = []
    for _ in range(small):
        closers.append(await IDLE[name]())
    gc.collect()
    before = rss_now_kib()
    for _ in range(large - small):
        closers.append(await IDLE[name]())
    gc.collect()
    after = rss_now_kib()
    for close in closers:
        await close()
    return (after - before) / (large - small)


def one(name: str, updates: int, work_us: float) -> None:
    argv = base.agent_command(base.stream_script(updates, "x" * 32))
    alone = consumer_rate(work_us)
    before = rss_mib()
    started = time.perf_counter()
    count = asyncio.run(RUNNERS[name](argv, work_us))
    seconds = time.perf_counter() - started
    print(json.dumps({"count": count, "rate": count / seconds, "alone": alone,
                      "rss_growth": rss_mib() - before, "rss_peak": rss_mib()}))


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--updates", type=int, default=1_000_000)
    parser.add_argument("--work-us", type=float, default=20.0)
    parser.add_argument("--connections", type=int, default=100,
                        help="idle connections for the memory per connection (0: skip)")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    parser.add_argument("--idle", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        one(args.one, args.updates, args.work_us)
        return
    if args.idle:
        per = asyncio.run(idle_memory(args.idle, max(1, args.connections // 5), args.connections))
        print(json.dumps({"per_connection_kib": per}))
        return
    base.byte_compile_velnor()
    long_turn(args.updates, args.work_us)
    if args.connections:
        idle_connections(args.connections)


def idle_connections(connections: int) -> dict[str, float]:
    print(f"client memory per idle connection (RSS growth from {max(1, connections // 5)} "
          f"to {connections} connections, each with a session)")
    figures = {}
    for name in IDLE:
        out = subprocess.run(
            [sys.executable, __file__, "--idle", name, "--connections", str(connections)],
            check=True, capture_output=True, text=True)
        figures[name] = json.loads(out.stdout.strip().splitlines()[-1])["per_connection_kib"]
        print(f"  {name:26}{figures[name]:>9.1f} KiB")
    return figures


def long_turn(updates: int, work_us: float) -> dict[str, dict[str, float]]:
    print(f"one turn of {updates:,} updates, consumer working {work_us:g} µs per update")
    print(f"  {'client':30}{'updates/s':>12}{'of consumer':>13}{'peak RSS':>11}{'growth':>10}")
    figures = {}
    for name in RUNNERS:
        out = subprocess.run(
            [sys.executable, __file__, "--one", name, "--updates", str(updates),
             "--work-us", str(work_us)],
            check=True, capture_output=True, text=True)
        r = figures[name] = json.loads(out.stdout.strip().splitlines()[-1])
        if r["count"] != updates:
            raise RuntimeError(f"{name}: counted {r['count']} of {updates} updates")
        # prompt() has no consumer to slow it down.
        share = "-" if name == "Client.prompt" else f"{r['rate'] / r['alone']:.0%}"
        print(f"  {name:30}{r['rate']:>12,.0f}{share:>13}"
              f"{r['rss_peak']:>9.0f} MB{r['rss_growth']:>7.0f} MB")
    return figures


if __name__ == "__main__":
    main()
