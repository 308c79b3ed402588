"""Cost of one awaitable round trip through the native bridge.

Measures ``await chain.build()`` on a one-element RustProxyChain (the body
locks a mutex and returns at once, so the figure is the bridge itself):
sequential calls per second with p50/p99 latency, and throughput with many
calls in flight. The baseline does the same amount of awaiting in plain
asyncio: a future completed from another thread with call_soon_threadsafe,
which is the least a thread-backed awaitable can cost.

    python bench/bridge_bench.py [--seconds 2]
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import statistics
import time

from velnor_sdk import _velnor_sdk as native


def percentiles(samples: list[float]) -> tuple[float, float]:
    samples.sort()
    p50 = samples[len(samples) // 2]
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    return p50 * 1e6, p99 * 1e6


async def sequential(call, seconds: float) -> tuple[float, float, float]:
    lat: list[float] = []
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        t0 = time.perf_counter()
        await call()
        lat.append(time.perf_counter() - t0)
    rate = len(lat) / sum(lat)
    p50, p99 = percentiles(lat)
    return rate, p50, p99


async def in_flight(call, seconds: float, width: int = 64) -> float:
    done = 0
    end = time.perf_counter() + seconds
    start = time.perf_counter()
    while time.perf_counter() < end:
        await asyncio.gather(*(call() for _ in range(width)))
        done += width
    return done / (time.perf_counter() - start)


async def main(seconds: float) -> None:
    chain = native.RustProxyChain()
    await chain.add(native.ProxyConfig("p", ["p"]))
    loop = asyncio.get_running_loop()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=2)

    def baseline():
        fut = loop.create_future()
        pool.submit(loop.call_soon_threadsafe, fut.set_result, None)
        return fut

    rows = []
    for name, call in [("native chain.build()", chain.build), ("asyncio + thread", baseline)]:
        await sequential(call, 0.2)  # warm up
        rate, p50, p99 = await sequential(call, seconds)
        wide = await in_flight(call, seconds)
        rows.append((name, rate, p50, p99, wide))
    pool.shutdown()
    print(f"{'awaitable round trip':24} {'seq/s':>10} {'p50 us':>8} {'p99 us':>8} {'64 in flight/s':>15}")
    for name, rate, p50, p99, wide in rows:
        print(f"{name:24} {rate:10,.0f} {p50:8.1f} {p99:8.1f} {wide:15,.0f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    asyncio.run(main(parser.parse_args().seconds))
