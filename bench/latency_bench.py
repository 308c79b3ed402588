#!/usr/bin/env python3
"""Request round trips side by side: RustClient, the plain-asyncio baseline
client (bench/acp_baseline.py) and, when installed, the Python ACP library's
client, each doing the same ``session/set_mode`` requests one after another
against the fake agent.

Figures printed (never asserted), per client: round-trip p50, p99 and mean,
context switches of this process per request (voluntary plus involuntary,
from getrusage, over all its threads), CPU time of this process per request
(all its threads: a worker that polls for a reply spends CPU here), and the
ratios of RustClient's and the Client's figures to the baseline's.
RustClient runs twice, with waiting awake on (the default: a worker polls
for a reply it expects within microseconds) and off
(``velnor_sdk.set_wait_awake(False)``: every thread sleeps until its reply
comes); so does the Client, whose event loop's thread reads on awake for an
answer a short while when it may. Three more rows do the same while a prompt
turn is running on the connection.

With ``--busy-cpu``, the Client and the baseline run once more while another
process keeps one CPU busy, so that no CPU goes idle during a round trip:
the difference from the first rows is what waking an idle CPU costs on this
machine (on a virtual machine whose idle CPUs halt at once, most of a round
trip).

Run with the package importable, e.g.
``PYTHONPATH=build/<dir>/pkg python bench/latency_bench.py``.
"""

from __future__ import annotations

import argparse
import asyncio
import resource
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Awaitable, Callable

sys.path.insert(0, str(Path(__file__).resolve().parent))

import acp_baseline as base  # noqa: E402
from velnor_sdk._velnor_sdk import (  # noqa: E402
    ClientConfig,
    RustClient,
    UpdateKind,
    set_wait_awake,
    wait_awake_enabled,
)

try:  # the peer library is optional: it is compared with, never depended on
    import acp as acp_lib
except ImportError:
    acp_lib = None


@dataclass
class Figures:
    p50_us: float
    p99_us: float
    mean_us: float
    switches: float  # per request
    cpu_us: float  # per request


def switches() -> int:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def timed(call: Callable[[], Awaitable[Any]], requests: int, warmup: int) -> Figures:
    for _ in range(warmup):
        await call()
    samples = []
    before, cpu_before = switches(), cpu_seconds()
    for _ in range(requests):
        t0 = time.perf_counter()
        await call()
        samples.append((time.perf_counter() - t0) * 1e6)
    after, cpu_after = switches(), cpu_seconds()
    return Figures(base.percentile(samples, 50), base.percentile(samples, 99),
                   sum(samples) / len(samples), (after - before) / requests,
                   (cpu_after - cpu_before) * 1e6 / requests)


async def switched(awake: bool, run: Awaitable[Figures]) -> Figures:
    """`run` with waiting awake switched on or off, then back as it was."""
    before = wait_awake_enabled()
    set_wait_awake(awake)
    try:
        return await run
    finally:
        set_wait_awake(before)


async def rust_client(requests: int, warmup: int, during_turn: bool = False,
                      awake: bool = True) -> Figures:
    return await switched(awake, rust_client_run(requests, warmup, during_turn))


async def rust_client_run(requests: int, warmup: int, during_turn: bool) -> Figures:
    script = {"prompt": {"actions": [{"text": "working"}, {"wait_cancel": 120}]}}
    client = RustClient(ClientConfig(base.agent_command(script), None, {}, 30))
    await client.connect()
    try:
        session = await client.new_session("/")
        if during_turn:
            # The turn holds until cancelled; the requests below run beside it.
            await client.send_prompt("go", session)
            await client.recv_update()
        figures = await timed(lambda: client.set_session_mode(session, "code"), requests, warmup)
        if during_turn:
            await client.cancel_session(session)
            while (update := await asyncio.wait_for(client.recv_update(), 30)) is not None:
                if update.kind == UpdateKind.Done:
                    break
    finally:
        await client.disconnect()
    return figures


async def client(requests: int, warmup: int, during_turn: bool = False,
                 awake: bool = True) -> Figures:
    """The same requests through the Client (``Client.set_mode``), whose
    connection is read on the event loop's own thread (which, with waiting
    awake on and no turn running, reads on a short while for each answer
    before it sleeps)."""
    return await switched(awake, client_run(requests, warmup, during_turn))


async def client_run(requests: int, warmup: int, during_turn: bool) -> Figures:
    from velnor_sdk import Client

    script = {"prompt": {"actions": [{"text": "working"}, {"wait_cancel": 120}]}}
    async with Client(base.agent_command(script if during_turn else None)) as c:
        session = (await c.new_session(cwd="/")).session_id
        turn = None
        if during_turn:
            stream = c.stream("go", session_id=session)
            await anext(stream)
            turn = stream
        figures = await timed(lambda: c.set_mode("code", session), requests, warmup)
        if turn is not None:
            await turn.aclose()
    return figures


async def plain_asyncio(requests: int, warmup: int) -> Figures:
    client = await base.PlainAcpClient.start(base.agent_command(None))
    try:
        session = await client.handshake()
        params = {"sessionId": session, "modeId": "code"}
        return await timed(lambda: client.request("session/set_mode", params), requests, warmup)
    finally:
        await client.close()


async def acp_library(requests: int, warmup: int) -> Figures:
    assert acp_lib is not None

    class Quiet:
        async def session_update(self, session_id: str, update: Any, **kwargs: Any) -> None:
            pass

        async def request_permission(self, *args: Any, **kwargs: Any) -> Any:
            raise acp_lib.RequestError.method_not_found("session/request_permission")

    argv = base.agent_command(None)
    async with acp_lib.spawn_agent_process(
            Quiet(), argv[0], *argv[1:], transport_kwargs={"stderr": None}) as (conn, _process):
        await conn.initialize(protocol_version=acp_lib.PROTOCOL_VERSION)
        session = await conn.new_session(cwd="/", mcp_servers=[])
        return await timed(
            lambda: conn.set_session_mode(session_id=session.session_id, mode_id="code"),
            requests, warmup)


def row(name: str, f: Figures) -> str:
    return (f"  {name:26}{f.p50_us:>10.0f}{f.p99_us:>10.0f}{f.mean_us:>10.0f}"
            f"{f.switches:>13.2f}{f.cpu_us:>12.0f}")


async def run(requests: int, warmup: int, rounds: int) -> dict[str, Figures]:
    # The median round is shown.
    results = await base.interleaved(
        [("RustClient", lambda: rust_client(requests, warmup)),
         ("RustClient, awake off", lambda: rust_client(requests, warmup, awake=False)),
         ("Client", lambda: client(requests, warmup)),
         ("Client, awake off", lambda: client(requests, warmup, awake=False)),
         ("plain asyncio", lambda: plain_asyncio(requests, warmup))],
        rounds, (lambda: acp_library(requests, warmup)) if acp_lib is not None else None)
    during = await rust_client(requests, warmup, during_turn=True)
    during_off = await rust_client(requests, warmup, during_turn=True, awake=False)
    during_client = await client(requests, warmup, during_turn=True)

    def median(figures: list[Figures]) -> Figures:
        return sorted(figures, key=lambda f: f.p50_us)[len(figures) // 2]

    chosen = {name: median(fs) for name, fs in results.items()}
    print(f"session/set_mode round trips against the fake agent, {requests:,} per client, "
          f"median of {rounds} rounds")
    print(f"  {'':26}{'p50 µs':>10}{'p99 µs':>10}{'mean µs':>10}{'switches/req':>13}"
          f"{'CPU µs/req':>12}")
    for name, f in chosen.items():
        print(row(name, f))
    print(row("RustClient, turn running", during))
    print(row("turn running, awake off", during_off))
    print(row("Client, turn running", during_client))
    plain = chosen["plain asyncio"]
    for name in ("RustClient", "RustClient, awake off", "Client", "Client, awake off"):
        rust = chosen[name]
        print(f"  {name} / plain asyncio: p50 {rust.p50_us / plain.p50_us:.2f}x, "
              f"mean {rust.mean_us / plain.mean_us:.2f}x, "
              f"switches {rust.switches / max(plain.switches, 1e-9):.2f}x, "
              f"CPU {rust.cpu_us / max(plain.cpu_us, 1e-9):.2f}x")
    return chosen


async def with_busy_cpu(requests: int, warmup: int, rounds: int) -> dict[str, Figures]:
    """The Client and the baseline while another process spins on one CPU."""
    spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        results: dict[str, list[Figures]] = {"Client": [], "plain asyncio": []}
        for _ in range(rounds):
            results["Client"].append(await client(requests, warmup))
            results["plain asyncio"].append(await plain_asyncio(requests, warmup))
    finally:
        spinner.kill()
        spinner.wait()
    chosen = {name: sorted(fs, key=lambda f: f.p50_us)[len(fs) // 2] for name, fs in results.items()}
    print("the same, while another process keeps one CPU busy (no CPU goes idle)")
    for name, f in chosen.items():
        print(row(name, f))
    c, plain = chosen["Client"], chosen["plain asyncio"]
    print(f"  Client / plain asyncio: p50 {c.p50_us / plain.p50_us:.2f}x, "
          f"CPU {c.cpu_us / max(plain.cpu_us, 1e-9):.2f}x")
    return chosen


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--busy-cpu", action="store_true",
                        help="also run the Client and the baseline beside a process spinning on one CPU")
    args = parser.parse_args(argv)
    asyncio.run(run(args.requests, args.warmup, args.rounds))
    if args.busy_cpu:
        asyncio.run(with_busy_cpu(args.requests, args.warmup, args.rounds))


if __name__ == "__main__":
    main()
