#!/usr/bin/env python3
"""Every regime in one run, side by side with the plain-asyncio client (the
baseline, bench/acp_baseline.py) and the Python ACP library:

* streaming (bench/stream_bench.py): a fast producer writing pre-serialised
  lines in large batches, and producers paced at 2,000 and 200 updates/s;
  updates/s, process CPU and context switches per update;
* request round trips (bench/latency_bench.py): latency, CPU and context
  switches per request;
* the agent's own requests (bench/agent_requests_bench.py): file reads and
  permission requests answered one at a time; time, CPU and context
  switches per request;
* memory (bench/memory_bench.py): peak RSS of one long turn (``prompt()``
  keeps the whole turn) and the memory per idle connection;
* ``import velnor_sdk`` in a fresh process, beside ``import asyncio``.

Each part prints its own table; a summary of the ratios to the baseline ends
the run. Figures are printed, never asserted.

Run with the package importable, e.g.
``PYTHONPATH=build/dev/pkg python bench/all_bench.py [--quick]``.
"""

from __future__ import annotations

import argparse
import asyncio
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import acp_baseline  # noqa: E402
import agent_requests_bench  # noqa: E402
import latency_bench  # noqa: E402
import memory_bench  # noqa: E402
import stream_bench  # noqa: E402


def import_cost(statement: str, runs: int) -> tuple[float, float]:
    """Median wall clock and CPU (ms) of a fresh interpreter running ``statement``."""
    walls, cpus = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.perf_counter()
        subprocess.run([sys.executable, "-c", statement], check=True)
        walls.append((time.perf_counter() - started) * 1e3)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpus.append((after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1e3)
    return statistics.median(walls), statistics.median(cpus)


def imports(runs: int) -> dict[str, tuple[float, float]]:
    print(f"fresh interpreter, median of {runs} runs")
    print(f"  {'statement':34}{'wall ms':>10}{'CPU ms':>10}")
    figures = {}
    for statement in ("pass", "import asyncio", "import velnor_sdk",
                      "from velnor_sdk import Client"):
        figures[statement] = import_cost(statement, runs)
        wall, cpu = figures[statement]
        print(f"  {statement:34}{wall:>10.1f}{cpu:>10.1f}")
    return figures


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    stream_bench.add_arguments(parser)
    parser.add_argument("--requests", type=int, default=2000, help="round trips per client")
    parser.add_argument("--updates", type=int, default=1_000_000,
                        help="updates of the long turn whose memory is measured")
    parser.add_argument("--work-us", type=float, default=20.0,
                        help="consumer's work per update in the long turn")
    parser.add_argument("--connections", type=int, default=100,
                        help="idle connections for the memory per connection")
    args = parser.parse_args(argv)
    acp_baseline.byte_compile_velnor()
    requests, updates, connections, import_runs = (
        args.requests, args.updates, args.connections, 9)
    if args.quick:
        requests, updates, connections, import_runs = (
            min(requests, 500), min(updates, 200_000), min(connections, 50), 5)

    results = asyncio.run(stream_bench.run(*stream_bench.settings(args)))
    print()
    trips = asyncio.run(latency_bench.run(requests, 50, 1 if args.quick else 3))
    print()
    served = asyncio.run(agent_requests_bench.run(min(requests, 1000) // 2, 1 if args.quick else 3))
    print()
    memory = memory_bench.long_turn(updates, args.work_us)
    print()
    idle = memory_bench.idle_connections(connections)
    print()
    loads = imports(import_runs)

    base = stream_bench.BASELINE
    print("\nsummary, velnor ÷ plain asyncio (lower is better)")
    for regime, figures in results:
        for name in ("Client.stream", "Client.prompt", "RustClient.recv_update"):
            f, b = figures[name], figures[base]
            print(f"  {regime.name:16}{name:26}CPU/update {f.cpu_us / b.cpu_us:5.2f}x   "
                  f"switches/update {f.switches:5.2f} vs {b.switches:5.2f}")
    plain = trips["plain asyncio"]
    for name in ("Client", "Client, awake off", "RustClient"):
        f = trips[name]
        print(f"  {'round trip':16}{name:26}p50 {f.p50_us / plain.p50_us:5.2f}x   "
              f"CPU/request {f.cpu_us / plain.cpu_us:5.2f}x   "
              f"switches/request {f.switches:.2f} vs {plain.switches:.2f}")
    f, b = served["Client"], served["plain asyncio"]
    print(f"  {'agent requests':16}{'Client':26}time {f.wall_us / b.wall_us:5.2f}x   "
          f"CPU/request {f.cpu_us / b.cpu_us:5.2f}x   "
          f"switches/request {f.switches:.2f} vs {b.switches:.2f}")
    for name in ("Client.stream", "Client.prompt"):
        print(f"  {'long turn':16}{name:26}peak RSS {memory[name]['rss_peak']:5.0f} MB vs "
              f"{memory['plain asyncio']['rss_peak']:.0f} MB ({updates:,} updates)")
    print(f"  {'idle':16}{'Client':26}{idle['Client']:5.1f} KiB per connection vs "
          f"{idle['plain asyncio']:.1f} KiB")
    print(f"  {'import':16}{'velnor_sdk':26}{loads['import velnor_sdk'][0]:5.0f} ms vs "
          f"import asyncio {loads['import asyncio'][0]:.0f} ms (wall, fresh interpreter)")


if __name__ == "__main__":
    main()
