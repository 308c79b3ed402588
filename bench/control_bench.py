"""Control protocol throughput: the native engine next to a plain-asyncio baseline.

Both sides talk to the same peer process over the same kind of pipes:
  - round trips: control requests answered by an echoing peer (1 and 32 in flight);
  - lines: conversation lines sprayed by the peer, taken one by one with recv_message.

Usage: PYTHONPATH=<pkg dir> python bench/control_bench.py [--requests N] [--lines N]
Prints figures only.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import time

from velnor_sdk._velnor_sdk import RustControlProtocol

PEER = r"""
import json, sys
mode, count = sys.argv[1], int(sys.argv[2])
out = sys.stdout.buffer
if mode == "echo":
    for raw in sys.stdin.buffer:
        msg = json.loads(raw)
        if msg.get("type") == "control":
            reply = {"type": "control", "request_id": msg["request_id"],
                     "subtype": msg["subtype"], "data": msg["data"]}
            out.write(json.dumps(reply, separators=(",", ":")).encode() + b"\n")
            out.flush()
else:
    line = json.dumps({"type": "assistant", "text": "x" * 60, "n": 0}).encode() + b"\n"
    for i in range(0, count, 1000):
        out.write(line * min(1000, count - i))
    out.flush()
"""

PAYLOAD = '{"tool":"read_file","input":{"path":"/tmp/example.txt","limit":100}}'


class Peer:
    """A peer process; `engine_stdin`/`engine_stdout` are the descriptors for our side."""

    def __init__(self, mode: str, count: int) -> None:
        peer_in, self.engine_stdin = os.pipe()
        self.engine_stdout, peer_out = os.pipe()
        self.proc = subprocess.Popen(
            [sys.executable, "-c", PEER, mode, str(count)], stdin=peer_in, stdout=peer_out
        )
        os.close(peer_in)
        os.close(peer_out)

    def finish(self) -> None:
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class AsyncioControl:
    """The same protocol in plain asyncio, as a baseline."""

    def __init__(self) -> None:
        self.next_id = 1
        self.pending: dict[str, asyncio.Future[str]] = {}
        self.conversation: asyncio.Queue[str | None] = asyncio.Queue(256)

    async def start(self, stdin_fd: int, stdout_fd: int) -> None:
        loop = asyncio.get_running_loop()
        self.reader = asyncio.StreamReader(limit=1 << 24)
        await loop.connect_read_pipe(
            lambda: asyncio.StreamReaderProtocol(self.reader), os.fdopen(stdout_fd, "rb", 0)
        )
        transport, protocol = await loop.connect_write_pipe(
            asyncio.streams.FlowControlMixin, os.fdopen(stdin_fd, "wb", 0)
        )
        self.writer = asyncio.StreamWriter(transport, protocol, None, loop)
        self.task = asyncio.ensure_future(self._read_loop())

    async def _read_loop(self) -> None:
        while raw := await self.reader.readline():
            line = raw.decode().strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                msg = None
            if (isinstance(msg, dict) and msg.get("type") == "control"
                    and isinstance(msg.get("request_id"), str)
                    and isinstance(msg.get("subtype"), str)):
                fut = self.pending.pop(msg["request_id"], None)
                if fut is not None and not fut.done():
                    fut.set_result(json.dumps(msg.get("data", {}), separators=(",", ":"),
                                              sort_keys=True, ensure_ascii=False))
            await self.conversation.put(line)
        await self.conversation.put(None)

    async def send_control_request(self, subtype: str, data: str) -> str:
        request_id = f"sdk_{self.next_id}"
        self.next_id += 1
        try:
            value = json.loads(data)
        except ValueError:
            value = data
        fut = asyncio.get_running_loop().create_future()
        self.pending[request_id] = fut
        line = json.dumps({"data": value, "request_id": request_id, "subtype": subtype,
                           "type": "control"}, separators=(",", ":"), sort_keys=True,
                          ensure_ascii=False)
        self.writer.write(line.encode() + b"\n")
        await self.writer.drain()
        return await asyncio.wait_for(fut, 30)

    async def recv_message(self) -> str | None:
        return await self.conversation.get()

    async def stop(self) -> None:
        self.writer.close()
        self.task.cancel()


async def drain(engine) -> None:
    """Keeps the conversation queue moving while requests run, as a real user must."""
    while await engine.recv_message() is not None:
        pass


async def round_trips(make, requests: int, in_flight: int) -> float:
    peer = Peer("echo", 0)
    engine = make()
    await engine.start(peer.engine_stdin, peer.engine_stdout)
    drainer = asyncio.ensure_future(drain(engine))

    async def worker(n: int) -> None:
        for _ in range(n):
            await engine.send_control_request("echo", PAYLOAD)

    await worker(50)  # warm-up
    start = time.perf_counter()
    await asyncio.gather(*(worker(requests // in_flight) for _ in range(in_flight)))
    elapsed = time.perf_counter() - start
    await engine.stop()
    drainer.cancel()
    peer.finish()
    return (requests // in_flight) * in_flight / elapsed


async def lines(make, count: int) -> float:
    peer = Peer("spray", count)
    engine = make()
    await engine.start(peer.engine_stdin, peer.engine_stdout)
    start = time.perf_counter()
    received = 0
    while await engine.recv_message() is not None:
        received += 1
    elapsed = time.perf_counter() - start
    assert received == count, received
    await engine.stop()
    peer.finish()
    return count / elapsed


async def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--lines", type=int, default=100_000)
    args = parser.parse_args()
    engines = [("native", RustControlProtocol), ("asyncio", AsyncioControl)]
    print(f"{'measure':<34}{'native':>14}{'asyncio':>14}")
    for in_flight in (1, 32):
        figures = [await round_trips(make, args.requests, in_flight) for _, make in engines]
        label = f"round trips/s ({in_flight} in flight)"
        print(f"{label:<34}{figures[0]:>14,.0f}{figures[1]:>14,.0f}")
    figures = [await lines(make, args.lines) for _, make in engines]
    print(f"{'lines/s via recv_message':<34}{figures[0]:>14,.0f}{figures[1]:>14,.0f}")


if __name__ == "__main__":
    asyncio.run(main())
