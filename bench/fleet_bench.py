#!/usr/bin/env python3
"""Fleet throughput and memory: many short jobs over a pool of fast echo agents.

Figures printed (never asserted):

* jobs per second and client CPU per job for 1,000 one-chunk jobs over 16
  agents, run side by side: ``asyncio.gather`` over 16 connected
  ``Client``\\ s written the obvious way (a session and a prompt per job;
  and again closing each session after its job), ``Fleet`` with the local
  pool (without and with closing sessions, its default), and ``Fleet`` on Ray
  on this machine (when Ray is importable; its CPU counts the driver and the
  actors);
* resident memory of this process per idle pooled agent.

Agents are started before the clock runs. The agent is this script itself
(``--agent``): a loop answering each request with pre-built lines, so the
figures measure the client.

Run with the package importable, e.g.
``PYTHONPATH=build/<dir>/pkg python bench/fleet_bench.py``.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import statistics
import sys
import time
from typing import Any

AGENT = [sys.executable, os.path.abspath(__file__), "--agent"]


def run_agent() -> None:
    """A minimal ACP agent: every prompt is echoed back as one text chunk; a
    prompt ``sleep:S`` first sleeps S seconds."""
    out = sys.stdout.buffer
    initialized = json.dumps({
        "protocolVersion": 1,
        "agentCapabilities": {"sessionCapabilities": {"close": {}}},
        "agentInfo": {"name": "echo", "version": "1"},
    })
    sessions = 0
    for line in sys.stdin.buffer:
        message = json.loads(line)
        ident = message.get("id")
        if ident is None:
            continue  # session/cancel: every turn ends at once anyway
        method = message.get("method")
        head = b'{"jsonrpc":"2.0","id":' + json.dumps(ident).encode() + b',"result":'
        if method == "session/prompt":
            params = message["params"]
            text = "".join(b.get("text", "") for b in params["prompt"])
            if text.startswith("sleep:"):
                time.sleep(float(text[6:]))
            update = {"jsonrpc": "2.0", "method": "session/update", "params": {
                "sessionId": params["sessionId"],
                "update": {"sessionUpdate": "agent_message_chunk",
                           "content": {"type": "text", "text": text}}}}
            out.write(json.dumps(update, separators=(",", ":")).encode() + b"\n"
                      + head + b'{"stopReason":"end_turn"}}\n')
        elif method == "initialize":
            out.write(head + initialized.encode() + b"}\n")
        elif method == "session/new":
            sessions += 1
            out.write(head + b'{"sessionId":"s%d"}}\n' % sessions)
        else:
            out.write(head + b"{}}\n")
        out.flush()


def rss() -> int:
    with open("/proc/self/status", "rb") as f:
        for line in f:
            if line.startswith(b"VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def prompts(count: int) -> list[str]:
    return [f"job {i}" for i in range(count)]


async def gather_clients(agents: int, jobs: int, close: bool = False) -> tuple[float, float]:
    """The obvious way: connected clients, each taking the next prompt (in a
    session of its own, closed after it when ``close``)."""
    from velnor_sdk import Client

    clients = [Client(AGENT) for _ in range(agents)]
    await asyncio.gather(*(c.connect() for c in clients))
    try:
        async def worker(client: Client, todo: list[str], done: list[str]) -> None:
            while todo:
                prompt = todo.pop()
                session = await client.new_session()
                result = await client.prompt(prompt, session_id=session.session_id)
                done.append(result.text)
                if close:
                    await client.close_session(session.session_id)

        await asyncio.gather(*(worker(c, prompts(agents), []) for c in clients))  # warm
        todo, done = prompts(jobs), []
        cpu, wall = time.process_time(), time.perf_counter()
        await asyncio.gather(*(worker(c, todo, done) for c in clients))
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        assert len(done) == jobs
        return jobs / wall, cpu / jobs
    finally:
        await asyncio.gather(*(c.disconnect() for c in clients))


async def fleet_local(agents: int, jobs: int, **options: Any) -> tuple[float, float]:
    from velnor_sdk.fleet import Fleet

    async with Fleet(AGENT, size=agents, **options) as fleet:
        await fleet.map(["sleep:0.05"] * agents)  # every agent started
        cpu, wall = time.process_time(), time.perf_counter()
        results = await fleet.map(prompts(jobs))
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        assert all(r.ok for r in results) and fleet.totals.agents_started == agents
    return jobs / wall, cpu / jobs


async def fleet_ray(agents: int, jobs: int, actors: int, **options: Any) -> tuple[float, float]:
    from velnor_sdk.fleet import Fleet

    async with Fleet(AGENT, size=agents, backend="ray", ray_actors=actors, **options) as fleet:
        await fleet.map(["sleep:0.05"] * agents)
        backend = fleet._ray  # the actors' CPU counts as the client's
        assert backend is not None
        before = sum(cpu for _, cpu, _ in await backend.info())
        cpu, wall = time.process_time(), time.perf_counter()
        results = await fleet.map(prompts(jobs))
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        after = sum(cpu for _, cpu, _ in await backend.info())
        assert all(r.ok for r in results)
    return jobs / wall, (cpu + after - before) / jobs


async def idle_agent_memory(small: int, large: int) -> float:
    """This process's resident memory per pooled agent left idle: a pool of
    ``large`` against one of ``small`` agents, each after the same jobs."""
    from velnor_sdk.fleet import Fleet

    async def pooled(size: int) -> tuple[Fleet, int]:
        fleet = Fleet(AGENT, size=size)
        await fleet.start()
        for _ in range(2):
            await fleet.map(["sleep:0.3"] * large)
        gc.collect()
        return fleet, rss()

    first, before = await pooled(small)
    second, after = await pooled(large)
    await first.close()
    await second.close()
    return (after - before) / large


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--agent", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--jobs", type=int, default=1000)
    parser.add_argument("--agents", type=int, default=16)
    parser.add_argument("--ray-actors", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=5, help="best of this many runs")
    parser.add_argument("--no-ray", action="store_true")
    args = parser.parse_args(argv)
    if args.agent:
        run_agent()
        return

    n, jobs = args.agents, args.jobs
    variants: dict[str, Any] = {
        "gather": lambda: gather_clients(n, jobs),
        "gather, sessions closed": lambda: gather_clients(n, jobs, close=True),
        "fleet, close_sessions=False": lambda: fleet_local(n, jobs, close_sessions=False),
        "fleet (default: sessions closed)": lambda: fleet_local(n, jobs),
    }
    ray_note = ""
    if args.no_ray:
        ray_note = "skipped (--no-ray)"
    else:
        try:
            import ray
        except ImportError:
            ray_note = "not measured: ray is not installed (pip install 'velnor_sdk[ray]')"
        else:
            ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
            variants[f"fleet on ray ({args.ray_actors} actor)"] = lambda: fleet_ray(
                n, jobs, args.ray_actors, close_sessions=False)
    # Rounds interleave the variants, so that a busy moment of the machine
    # does not fall on one of them only; the best of each is kept.
    figures: dict[str, tuple[float, float]] = {}
    rates: dict[str, list[float]] = {name: [] for name in variants}
    try:
        for _ in range(args.rounds):
            for name, make in variants.items():
                rate, cpu = asyncio.run(make())
                rates[name].append(rate)
                if name not in figures or rate > figures[name][0]:
                    figures[name] = (rate, cpu)
    finally:
        if "ray" in sys.modules and sys.modules["ray"].is_initialized():
            sys.modules["ray"].shutdown()
    print(f"{jobs} one-chunk jobs over {n} agents (best of {args.rounds}):")
    base = figures["gather"][0]
    for name, (rate, cpu) in figures.items():
        print(f"  {name:32s} {rate:8.0f} jobs/s  {cpu * 1e6:7.0f} us CPU/job  "
              f"{rate / base:6.1%} of gather")
    if ray_note:
        print(f"  fleet on ray: {ray_note}")
    local = figures["fleet, close_sessions=False"][0]
    closed = figures["fleet (default: sessions closed)"][0]
    print(f"  fleet / gather, the same requests: {local / base:.1%} (sessions left open), "
          f"{closed / figures['gather, sessions closed'][0]:.1%} (sessions closed)")
    for fleet_name, gather_name, what in (
        ("fleet, close_sessions=False", "gather", "sessions left open"),
        ("fleet (default: sessions closed)", "gather, sessions closed", "sessions closed"),
    ):
        paired = sorted(f / g for f, g in zip(rates[fleet_name], rates[gather_name]))
        print(f"  fleet / gather, {what}: {statistics.median(paired):.1%} (median of the "
              f"rounds' pairs; from {paired[0]:.1%} to {paired[-1]:.1%})")
    for name, (rate, _) in figures.items():
        if name.startswith("fleet on ray"):
            # Best against best lets one quiet moment decide; each round's
            # pair, run one after the other, sees much the same machine.
            paired = sorted(
                r / l for r, l in zip(rates[name], rates["fleet, close_sessions=False"])
            )
            print(f"  ray / local pool, the same requests: {rate / local:.1%} (best of each), "
                  f"{statistics.median(paired):.1%} (median of the rounds' pairs; "
                  f"from {paired[0]:.1%} to {paired[-1]:.1%})")
    per_agent = asyncio.run(idle_agent_memory(n, 4 * n))
    print(f"client memory per idle pooled agent: {per_agent / 1024:.0f} KB "
          f"(pool of {4 * n} against {n})")


if __name__ == "__main__":
    main()
