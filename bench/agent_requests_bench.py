#!/usr/bin/env python3
"""The agent's own requests, side by side: during one prompt turn the fake
agent asks, one after another, to read a file (``fs/read_text_file``) and
for permission (``session/request_permission``), waiting for each answer
before the next. The `Client` (a file service and a permission callback),
the plain-asyncio baseline client (bench/acp_baseline.py, answering in its
reader) and, when installed, the Python ACP library's client answer them.

Figures printed (never asserted), per client: time per request from the
agent's side (the turn's duration over its requests), CPU time of this
process per request (all its threads), and context switches of this
process per request; then the `Client`'s ratios to the baseline's. Rounds
interleave the clients; the median round is shown.

Run with the package importable, e.g.
``PYTHONPATH=build/<dir>/pkg python bench/agent_requests_bench.py``.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import resource
import sys
import tempfile
import time
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

import acp_baseline as base  # noqa: E402
from velnor_sdk import Client  # noqa: E402

try:  # the peer library is optional: it is compared with, never depended on
    import acp as acp_lib
except ImportError:
    acp_lib = None

SESSION = "sess-1"  # the fake agent's first session
ALLOW = {"optionId": "yes", "name": "Yes", "kind": "allow_once"}
DENY = {"optionId": "no", "name": "No", "kind": "reject_once"}


@dataclass
class Figures:
    wall_us: float  # per request
    cpu_us: float
    switches: float


def script(pairs: int) -> dict:
    actions: list[dict[str, Any]] = []
    for i in range(pairs):
        actions.append({"request": {"method": "fs/read_text_file", "timeout": 30, "report": False,
                                    "params": {"sessionId": SESSION, "path": f"/w/f{i}.txt"}}})
        actions.append({"permission": {"timeout": 30, "report": False, "options": [ALLOW, DENY],
                                       "tool_call": {"toolCallId": f"t{i}", "title": "edit"}}})
    return {"prompt": {"actions": actions, "stop_reason": "end_turn"}}


def usage() -> tuple[float, int]:
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime, u.ru_nvcsw + u.ru_nivcsw


async def timed(turn: Callable[[], Awaitable[Any]], requests: int) -> Figures:
    cpu0, sw0 = usage()
    start = time.perf_counter()
    await turn()
    wall = time.perf_counter() - start
    cpu1, sw1 = usage()
    return Figures(wall / requests * 1e6, (cpu1 - cpu0) / requests * 1e6, (sw1 - sw0) / requests)


async def velnor_client(argv: list[str], requests: int) -> Figures:
    class Files:
        def read_text_file(self, path, line, limit, session_id, roots):
            return "content of " + path

        def write_text_file(self, path, content, session_id, roots):
            return None

    client = Client(argv, fs=Files(), permission_callback=lambda request: "allow")
    async with client:
        await client.new_session(cwd=str(base.ROOT))
        return await timed(lambda: client.prompt("go"), requests)


async def plain_asyncio(argv: list[str], requests: int) -> Figures:
    client = await base.PlainAcpClient.start(argv)

    def serve(method: str, params: Any) -> Any:
        if method == "fs/read_text_file":
            return {"content": "content of " + params["path"]}
        if method == "session/request_permission":
            return {"outcome": {"outcome": "selected", "optionId": params["options"][0]["optionId"]}}
        return None

    client.on_request = serve
    try:
        session = await client.handshake()
        prompt = {"sessionId": session, "prompt": [{"type": "text", "text": "go"}]}
        return await timed(lambda: client.request("session/prompt", prompt), requests)
    finally:
        await client.close()


async def acp_library(argv: list[str], requests: int) -> Figures:
    assert acp_lib is not None
    schema = acp_lib.schema

    class Serving:
        async def session_update(self, session_id: str, update: Any, **kwargs: Any) -> None:
            pass

        async def read_text_file(self, session_id: str, path: str, **kwargs: Any) -> Any:
            return schema.ReadTextFileResponse(content="content of " + path)

        async def request_permission(self, session_id: str, tool_call: Any, options: list,
                                     **kwargs: Any) -> Any:
            return schema.RequestPermissionResponse(
                outcome=schema.AllowedOutcome(outcome="selected", option_id=options[0].option_id))

    async with acp_lib.spawn_agent_process(
            Serving(), argv[0], *argv[1:], transport_kwargs={"stderr": None}) as (conn, _process):
        await conn.initialize(protocol_version=acp_lib.PROTOCOL_VERSION)
        session = await conn.new_session(cwd=str(base.ROOT), mcp_servers=[])
        return await timed(
            lambda: conn.prompt(session_id=session.session_id,
                                prompt=[schema.TextContentBlock(type="text", text="go")]),
            requests)


def row(name: str, f: Figures) -> str:
    return f"  {name:16}{f.wall_us:>12.1f}{f.cpu_us:>12.1f}{f.switches:>14.2f}"


async def run(pairs: int, rounds: int) -> dict[str, Figures]:
    requests = 2 * pairs
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "script.json"
        path.write_text(json.dumps(script(pairs)), encoding="utf-8")
        argv = [sys.executable, str(base.FAKE_AGENT), "--script", str(path)]
        results = await base.interleaved(
            [("Client", lambda: velnor_client(argv, requests)),
             ("plain asyncio", lambda: plain_asyncio(argv, requests))],
            rounds, (lambda: acp_library(argv, requests)) if acp_lib is not None else None)
    chosen = {name: sorted(fs, key=lambda f: f.wall_us)[len(fs) // 2] for name, fs in results.items()}
    print(f"the agent's requests (file reads and permission requests, one at a time), "
          f"{requests:,} per client, median of {rounds} rounds")
    print(f"  {'':16}{'µs/request':>12}{'CPU µs/req':>12}{'switches/req':>14}")
    for name, f in chosen.items():
        print(row(name, f))
    plain = chosen["plain asyncio"]
    for name in chosen:
        if name == "plain asyncio":
            continue
        f = chosen[name]
        print(f"  {name} / plain asyncio: time {f.wall_us / plain.wall_us:.2f}x, "
              f"CPU {f.cpu_us / max(plain.cpu_us, 1e-9):.2f}x, "
              f"switches {f.switches / max(plain.switches, 1e-9):.2f}x")
    return chosen


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=1000, help="file reads (and as many permission requests)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args(argv)
    asyncio.run(run(args.pairs, args.rounds))


if __name__ == "__main__":
    main()
