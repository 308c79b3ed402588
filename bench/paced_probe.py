#!/usr/bin/env python3
"""CPU and context switches per update at the pace agents really stream.

For each pace (updates per second) the scriptable test agent streams N text
chunks with a sleep between them; the process's own resource usage
(getrusage RUSAGE_SELF: user+system CPU, voluntary+involuntary context
switches, every thread counted) is taken around the turn, for:

* ``asyncio``: the plain-asyncio client of bench/acp_baseline.py;
* ``client-runtime``: ``Client.stream`` reading through the runtime's thread;
* ``client-loop``: ``Client.stream`` reading on the event loop's own thread.

Also a flood (no pacing: updates per second and CPU per update) and the round
trip of a small request (session/set_mode, p50), for the same three clients.
Ratios are against ``asyncio`` of the same run. ``--json`` prints the figures
as JSON.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import resource
import statistics
import sys
import time
from pathlib import Path
from typing import Any, Awaitable, Callable

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))

from acp_baseline import PlainAcpClient, agent_command  # noqa: E402

from velnor_sdk import Client  # noqa: E402

KINDS = ("asyncio", "client-runtime", "client-loop")


def paced_script(count: int, rate: float) -> dict:
    gap = 1.0 / rate
    actions: list[dict] = []
    for i in range(count):
        actions.append({"text": f"chunk {i} "})
        actions.append({"sleep": gap})
    return {"prompt": {"actions": actions}}


def flood_script(count: int) -> dict:
    return {"prompt": {"stream_chunks": count, "chunk_text": "x"}}


def usage() -> tuple[float, int]:
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


async def measured(turn: Callable[[], Awaitable[int]]) -> dict[str, float]:
    cpu0, cs0 = usage()
    t0 = time.perf_counter()
    n = await turn()
    elapsed = time.perf_counter() - t0
    cpu1, cs1 = usage()
    return {"updates": n, "seconds": elapsed, "rate": n / elapsed,
            "cpu_us_per_update": (cpu1 - cpu0) / n * 1e6, "cs_per_update": (cs1 - cs0) / n}


async def run_asyncio(script: dict, rtts: int) -> tuple[dict, list[float]]:
    client = await PlainAcpClient.start(agent_command(script))
    try:
        sid = await client.handshake()
        got = 0

        def on_update(params: dict) -> None:
            nonlocal got
            update = params.get("update", {})
            if update.get("sessionUpdate") == "agent_message_chunk":
                got += 1

        client.on_update = on_update

        async def turn() -> int:
            await client.request("session/prompt",
                                 {"sessionId": sid, "prompt": [{"type": "text", "text": "go"}]})
            return got

        figures = await measured(turn)
        times = []
        for _ in range(rtts):
            t0 = time.perf_counter()
            await client.request("session/set_mode", {"sessionId": sid, "modeId": "m"})
            times.append(time.perf_counter() - t0)
        return figures, times
    finally:
        await client.close()


async def run_client(script: dict, rtts: int, loop_reading: bool) -> tuple[dict, list[float]]:
    client = Client(agent_command(script))
    client._loop_reading = loop_reading
    async with client:
        await client.new_session()

        async def turn() -> int:
            n = 0
            async for update in client.stream("go"):
                if type(update).__name__ == "AgentMessageChunk":
                    n += 1
            return n

        figures = await measured(turn)
        times = []
        for _ in range(rtts):
            t0 = time.perf_counter()
            await client.set_mode("m")
            times.append(time.perf_counter() - t0)
        return figures, times


async def one(kind: str, script: dict, rtts: int = 0) -> tuple[dict, list[float]]:
    if kind == "asyncio":
        return await run_asyncio(script, rtts)
    return await run_client(script, rtts, kind == "client-loop")


async def probe(paced: int, rates: list[float], flood: int, rtts: int, repeat: int) -> dict:
    out: dict[str, Any] = {"paced": {}, "flood": {}, "rtt_p50_us": {}}
    for rate in rates:
        rows: dict[str, list[dict]] = {k: [] for k in KINDS}
        for _ in range(repeat):
            for kind in KINDS:
                figures, _ = await one(kind, paced_script(paced, rate))
                rows[kind].append(figures)
        out["paced"][str(int(rate))] = {k: median_of(v) for k, v in rows.items()}
    rows = {k: [] for k in KINDS}
    rtt: dict[str, list[float]] = {k: [] for k in KINDS}
    for _ in range(repeat):
        for kind in KINDS:
            figures, times = await one(kind, flood_script(flood), rtts)
            rows[kind].append(figures)
            rtt[kind] += times
    out["flood"] = {k: median_of(v) for k, v in rows.items()}
    out["rtt_p50_us"] = {k: statistics.median(v) * 1e6 for k, v in rtt.items() if v}
    return out


def median_of(rows: list[dict]) -> dict:
    return {key: statistics.median(r[key] for r in rows) for key in rows[0]}


def report(figures: dict) -> str:
    lines = []
    for rate, rows in figures["paced"].items():
        base = rows["asyncio"]
        lines.append(f"paced {rate}/s:")
        for kind, r in rows.items():
            lines.append(
                f"  {kind:15s} rate {r['rate']:8.0f}/s  cpu {r['cpu_us_per_update']:7.1f} us/update "
                f"({r['cpu_us_per_update'] / base['cpu_us_per_update']:.2f}x)  "
                f"cs {r['cs_per_update']:5.2f}/update ({r['cs_per_update'] / base['cs_per_update']:.2f}x)")
    base = figures["flood"]["asyncio"]
    lines.append("flood:")
    for kind, r in figures["flood"].items():
        lines.append(
            f"  {kind:15s} rate {r['rate']:8.0f}/s ({r['rate'] / base['rate']:.2f}x)  "
            f"cpu {r['cpu_us_per_update']:6.2f} us/update "
            f"({r['cpu_us_per_update'] / base['cpu_us_per_update']:.2f}x)")
    rtt = figures["rtt_p50_us"]
    if rtt:
        lines.append("round trip p50 (set_mode):")
        for kind, v in rtt.items():
            lines.append(f"  {kind:15s} {v:7.1f} us ({v / rtt['asyncio']:.2f}x)")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--paced", type=int, default=2000, help="updates per paced turn")
    parser.add_argument("--rates", type=float, nargs="+", default=[2000, 200])
    parser.add_argument("--flood", type=int, default=100_000, help="updates of the flood turn")
    parser.add_argument("--rtts", type=int, default=500, help="round trips timed")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, medians shown")
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args(argv)
    figures = asyncio.run(probe(args.paced, args.rates, args.flood, args.rtts, args.repeat))
    print(json.dumps(figures, indent=2) if args.json else report(figures))


if __name__ == "__main__":
    main()
