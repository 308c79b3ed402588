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
turn. Figures are printed, never asserted.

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
    "RustClient.recv_update": rust_recv_update,
    "plain asyncio": plain_asyncio,
}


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
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.one:
        one(args.one, args.updates, args.work_us)
        return
    print(f"one turn of {args.updates:,} updates, consumer working {args.work_us:g} µs per update")
    print(f"  {'client':26}{'updates/s':>12}{'of consumer':>13}{'peak RSS':>11}{'growth':>10}")
    for name in RUNNERS:
        out = subprocess.run(
            [sys.executable, __file__, "--one", name, "--updates", str(args.updates),
             "--work-us", str(args.work_us)],
            check=True, capture_output=True, text=True)
        r = json.loads(out.stdout.strip().splitlines()[-1])
        if r["count"] != args.updates:
            raise RuntimeError(f"{name}: counted {r['count']} of {args.updates} updates")
        print(f"  {name:26}{r['rate']:>12,.0f}{r['rate'] / r['alone']:>12.0%}"
              f"{r['rss_peak']:>9.0f} MB{r['rss_growth']:>7.0f} MB")


if __name__ == "__main__":
    main()
