#!/usr/bin/env python3
"""RustClient throughput and latency against the fake agent, beside the
plain-asyncio baseline client (bench/acp_baseline.py) driving the same agent.

Figures printed (never asserted):

* updates/s through ``recv_update``: one streaming turn started with
  ``send_prompt``, from the first update received to the turn's Done;
* text chunks/s through ``prompt``: a whole turn, from the call to its
  returned message;
* round-trip latency (p50, p99) of ``set_session_mode``.

Run with the package importable, e.g.
``PYTHONPATH=build/<dir>/pkg python bench/client_bench.py``.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import acp_baseline as base  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, RustClient, UpdateKind  # noqa: E402


async def connected(script: dict | None) -> RustClient:
    client = RustClient(ClientConfig(base.agent_command(script), None, {}, 30))
    await client.connect()
    return client


async def measure_recv_update(chunks: int) -> float:
    client = await connected(base.stream_script(chunks))
    try:
        session = await client.new_session("/")
        await client.send_prompt("go", session)
        first = await client.recv_update()
        started = time.perf_counter()
        received = 1
        while True:
            update = await client.recv_update()
            if update is None or update.kind == UpdateKind.Done:
                break
            received += 1
        finished = time.perf_counter()
    finally:
        await client.disconnect()
    if first is None or received != chunks:
        raise RuntimeError(f"received {received} of {chunks} updates")
    return (received - 1) / max(finished - started, 1e-9)


async def measure_prompt(chunks: int) -> tuple[float, float]:
    client = await connected(base.stream_script(chunks))
    try:
        session = await client.new_session("/")
        started = time.perf_counter()
        (message,) = await client.prompt("go", session)
        finished = time.perf_counter()
    finally:
        await client.disconnect()
    if len(message.text()) != chunks:
        raise RuntimeError(f"turn returned {len(message.text())} of {chunks} chunks")
    seconds = max(finished - started, 1e-9)
    return chunks / seconds, seconds


async def measure_latency(requests: int, warmup: int = 50) -> tuple[float, float, float]:
    client = await connected(None)
    try:
        session = await client.new_session("/")
        for _ in range(warmup):
            await client.set_session_mode(session, "code")
        samples = []
        for _ in range(requests):
            t0 = time.perf_counter()
            await client.set_session_mode(session, "code")
            samples.append((time.perf_counter() - t0) * 1000)
    finally:
        await client.disconnect()
    return (base.percentile(samples, 50), base.percentile(samples, 99),
            sum(samples) / len(samples))


async def run(chunks: int, requests: int) -> None:
    updates = await measure_recv_update(chunks)
    chunk_rate, turn_seconds = await measure_prompt(chunks)
    p50, p99, mean = await measure_latency(requests)
    stream = await base.measure_stream(chunks)
    latency = await base.measure_latency(requests)

    print(f"RustClient vs plain asyncio client, fake agent streaming {chunks:,} text chunks, "
          f"{requests:,} set_mode round trips")
    print(f"  {'':28}{'RustClient':>14}{'baseline':>14}")
    print(f"  {'updates/s (recv_update)':28}{updates:>14,.0f}{stream.updates_per_sec:>14,.0f}")
    print(f"  {'text chunks/s (prompt)':28}{chunk_rate:>14,.0f}{stream.chunks_per_sec:>14,.0f}")
    print(f"  {'  whole turn (s)':28}{turn_seconds:>14.3f}{stream.turn_seconds:>14.3f}")
    print(f"  {'round trip p50 (ms)':28}{p50:>14.3f}{latency.p50_ms:>14.3f}")
    print(f"  {'round trip p99 (ms)':28}{p99:>14.3f}{latency.p99_ms:>14.3f}")
    print(f"  {'round trip mean (ms)':28}{mean:>14.3f}{latency.mean_ms:>14.3f}")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=100_000)
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args(argv)
    asyncio.run(run(args.chunks, args.requests))


if __name__ == "__main__":
    main()
