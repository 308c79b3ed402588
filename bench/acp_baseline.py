#!/usr/bin/env python3
"""Baseline ACP figures from a plain-asyncio client (subprocess pipes + json).

It drives the scriptable test agent (tests/agents/fake_agent.py) and
measures what a straightforward pure-Python client achieves:

* updates per second: session/update notifications read and parsed, from the
  first update of a streaming turn to its last;
* text chunks per second: a whole prompt turn, from sending session/prompt to
  its answer, collecting every text chunk into the reply;
* round-trip latency (p50, p99) of a simple request (session/set_mode).

Other benchmark scripts import ``measure_stream``, ``measure_latency`` or
``run_baseline`` to compare their own client with these numbers, and can use
``agent_command``/``stream_script`` to start the very same agent.  Run alone
it prints its figures (``--json`` for machine-readable output).
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import math
import sys
import time
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any, Awaitable, Callable, TypeVar

ROOT = Path(__file__).resolve().parents[1]
FAKE_AGENT = ROOT / "tests" / "agents" / "fake_agent.py"
LINE_LIMIT = 1 << 30


def byte_compile_velnor() -> None:
    """Byte-compiles the velnor_sdk package where it is imported from, as
    installing it does, so that import time and memory are those of an
    installed package (as they are for the standard library the baselines
    import). Also where PYTHONDONTWRITEBYTECODE is set: the interpreter then
    still reads bytecode, it only writes none. Imports nothing."""
    import compileall
    import importlib.util

    spec = importlib.util.find_spec("velnor_sdk")
    for location in (spec.submodule_search_locations or []) if spec else []:
        compileall.compile_dir(location, quiet=1)


def stream_script(chunks: int, chunk_text: str = "x", interval: float = 0) -> dict:
    """Fake-agent script whose every prompt streams ``chunks`` text chunks:
    in large batches, or one every ``interval`` seconds when it is set."""
    recipe: dict[str, Any] = {"stream_chunks": chunks, "chunk_text": chunk_text}
    if interval > 0:
        recipe["chunk_interval"] = interval
    return {"prompt": recipe}


def agent_command(script: dict | None = None, python: str = sys.executable) -> list[str]:
    argv = [python, str(FAKE_AGENT)]
    if script:
        argv += ["--script", json.dumps(script, separators=(",", ":"))]
    return argv


def percentile(values: list[float], q: float) -> float:
    """Nearest-rank percentile, q in [0, 100]."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = max(1, min(len(ordered), math.ceil(q / 100 * len(ordered))))
    return ordered[rank - 1]


@dataclass
class StreamFigures:
    chunks: int
    text_bytes: int
    update_seconds: float
    turn_seconds: float
    updates_per_sec: float
    chunks_per_sec: float


@dataclass
class LatencyFigures:
    requests: int
    p50_ms: float
    p99_ms: float
    mean_ms: float


_Figures = TypeVar("_Figures")


async def interleaved(runners: list[tuple[str, Callable[[], Awaitable[_Figures]]]], rounds: int,
                      library: Callable[[], Awaitable[_Figures]] | None) -> dict[str, list[_Figures]]:
    """Each runner's figures over `rounds` rounds, the clients taking turns, so
    that a busy moment of the machine does not land on one of them only.
    `library` (the Python ACP library's runner, None when it is not
    installed) runs last, as "ACP library"."""
    runners = list(runners)
    if library is None:
        print("ACP library (agent-client-protocol) not installed: its client is skipped")
    else:
        runners.append(("ACP library", library))
    results: dict[str, list[_Figures]] = {name: [] for name, _ in runners}
    for _ in range(rounds):
        for name, runner in runners:
            results[name].append(await runner())
    return results


class PlainAcpClient:
    """Just enough of an ACP client: requests, responses and update callbacks."""

    def __init__(self, process: asyncio.subprocess.Process) -> None:
        self.process = process
        self.ids = itertools.count(1)
        self.pending: dict[int, asyncio.Future] = {}
        self.on_update = None  # called with the params of each session/update
        # Called with (method, params) of each request of the agent's; its
        # return value is the result written back (None: Method not found).
        self.on_request = None
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def start(cls, argv: list[str]) -> "PlainAcpClient":
        process = await asyncio.create_subprocess_exec(
            *argv, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            limit=LINE_LIMIT)
        return cls(process)

    async def request(self, method: str, params: dict, timeout: float = 120) -> Any:
        request_id = next(self.ids)
        future = asyncio.get_running_loop().create_future()
        self.pending[request_id] = future
        line = json.dumps({"jsonrpc": "2.0", "id": request_id, "method": method, "params": params},
                          separators=(",", ":"))
        assert self.process.stdin is not None
        self.process.stdin.write(line.encode() + b"\n")
        await self.process.stdin.drain()
        message = await asyncio.wait_for(future, timeout)
        if "error" in message:
            raise RuntimeError(f"{method} failed: {message['error']}")
        return message.get("result")

    async def handshake(self) -> str:
        await self.request("initialize", {
            "protocolVersion": 1,
            "clientCapabilities": {"fs": {"readTextFile": False, "writeTextFile": False},
                                   "terminal": False},
            "clientInfo": {"name": "acp-baseline", "version": "0.1.0"},
        })
        result = await self.request("session/new", {"cwd": str(ROOT), "mcpServers": []})
        return result["sessionId"]

    async def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        try:
            await asyncio.wait_for(self.process.wait(), 10)
        except asyncio.TimeoutError:
            self.process.kill()
            await self.process.wait()
        self.reader.cancel()

    async def _read(self) -> None:
        assert self.process.stdout is not None
        readline = self.process.stdout.readline
        while True:
            line = await readline()
            if not line:
                break
            message = json.loads(line)
            method = message.get("method")
            if method == "session/update":
                if self.on_update is not None:
                    self.on_update(message["params"])
            elif "id" in message and method is not None:
                result = None if self.on_request is None else self.on_request(method, message.get("params"))
                answer = ({"jsonrpc": "2.0", "id": message["id"], "result": result} if result is not None
                          else {"jsonrpc": "2.0", "id": message["id"],
                                "error": {"code": -32601, "message": "Method not found"}})
                assert self.process.stdin is not None
                self.process.stdin.write(json.dumps(answer, separators=(",", ":")).encode() + b"\n")
            elif method is None:
                future = self.pending.pop(message.get("id"), None)
                if future is not None and not future.done():
                    future.set_result(message)
        for future in self.pending.values():
            if not future.done():
                future.set_exception(EOFError("agent closed its output"))


async def measure_stream(chunks: int = 100_000, chunk_text: str = "x",
                         python: str = sys.executable) -> StreamFigures:
    client = await PlainAcpClient.start(agent_command(stream_script(chunks, chunk_text), python))
    try:
        session = await client.handshake()
        parts: list[str] = []
        marks: list[float] = []

        def collect(params: dict) -> None:
            update = params["update"]
            if not marks:
                marks.append(time.perf_counter())
            if update.get("sessionUpdate") == "agent_message_chunk":
                content = update["content"]
                if content.get("type") == "text":
                    parts.append(content["text"])

        client.on_update = collect
        started = time.perf_counter()
        result = await client.request(
            "session/prompt", {"sessionId": session, "prompt": [{"type": "text", "text": "go"}]})
        finished = time.perf_counter()
        text = "".join(parts)
    finally:
        await client.close()
    if result.get("stopReason") != "end_turn" or len(parts) != chunks:
        raise RuntimeError(f"turn ended with {result} after {len(parts)} of {chunks} chunks")
    first = marks[0] if marks else started
    update_seconds = max(finished - first, 1e-9)
    turn_seconds = max(finished - started, 1e-9)
    return StreamFigures(
        chunks=chunks,
        text_bytes=len(text.encode()),
        update_seconds=update_seconds,
        turn_seconds=turn_seconds,
        updates_per_sec=chunks / update_seconds,
        chunks_per_sec=chunks / turn_seconds,
    )


async def measure_latency(requests: int = 2000, warmup: int = 50,
                          python: str = sys.executable) -> LatencyFigures:
    client = await PlainAcpClient.start(agent_command(None, python))
    try:
        session = await client.handshake()
        params = {"sessionId": session, "modeId": "code"}
        for _ in range(warmup):
            await client.request("session/set_mode", params)
        samples = []
        for _ in range(requests):
            t0 = time.perf_counter()
            await client.request("session/set_mode", params)
            samples.append((time.perf_counter() - t0) * 1000)
    finally:
        await client.close()
    return LatencyFigures(
        requests=requests,
        p50_ms=percentile(samples, 50),
        p99_ms=percentile(samples, 99),
        mean_ms=sum(samples) / len(samples),
    )


def run_baseline(chunks: int = 100_000, requests: int = 2000,
                 python: str = sys.executable) -> dict:
    """Both measurements, as one dict of plain numbers."""
    async def both() -> dict:
        stream = await measure_stream(chunks, python=python)
        latency = await measure_latency(requests, python=python)
        return {"stream": asdict(stream), "latency": asdict(latency)}
    return asyncio.run(both())


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chunks", type=int, default=100_000)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--json", action="store_true", help="print the figures as JSON")
    args = parser.parse_args(argv)
    figures = run_baseline(args.chunks, args.requests)
    if args.json:
        print(json.dumps(figures, indent=2))
        return
    stream, latency = figures["stream"], figures["latency"]
    print(f"plain asyncio ACP client against {FAKE_AGENT.relative_to(ROOT)}")
    print(f"  stream of {stream['chunks']} chunks:")
    print(f"    updates/s         {stream['updates_per_sec']:>12,.0f}")
    print(f"    text chunks/s     {stream['chunks_per_sec']:>12,.0f}  "
          f"(whole turn {stream['turn_seconds']:.3f} s)")
    print(f"  session/set_mode round trip over {latency['requests']} requests:")
    print(f"    p50               {latency['p50_ms']:>12.3f} ms")
    print(f"    p99               {latency['p99_ms']:>12.3f} ms")


if __name__ == "__main__":
    main()
