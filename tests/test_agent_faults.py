"""Agents that break the client's assumptions: replies the client cannot read,
and agents that stay alive after a failed handshake. No call may wait forever,
and no agent may be left running."""

from __future__ import annotations

import asyncio
import contextlib
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from velnor_sdk import Client, exceptions  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, RustClient  # noqa: E402

pytestmark = pytest.mark.timeout(60)

DEEP = "[" * 200 + "]" * 200


def client_for(script: dict) -> RustClient:
    return RustClient(ClientConfig(s.agent_command(script), None, {}, 30))


def bounded(aw, seconds: float = 10):
    return asyncio.wait_for(aw, seconds)


async def wait_gone(pid: int, seconds: float = 10) -> None:
    """Until `pid` is no process of ours any more (killed and reaped)."""
    for _ in range(int(seconds / 0.02)):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        await asyncio.sleep(0.02)
    pytest.fail(f"agent {pid} is still there")


# Replies to session/new; "{id}" becomes the request's id.
REPLIES = [
    # What Python's json module writes for non-finite floats, and a number
    # too big for a double, in a member the client does not read.
    ("nan", '{"jsonrpc":"2.0","id":{id},"result":{"sessionId":"s","x":NaN}}', None),
    ("infinities", '{"jsonrpc":"2.0","id":{id},"result":{"sessionId":"s",'
                   '"_meta":{"a":Infinity,"b":-Infinity,"c":1e400}}}', None),
    ("too deep", '{"jsonrpc":"2.0","id":{id},"result":{"sessionId":"s","x":' + DEEP + '}}',
     "unreadable response: recursion limit exceeded"),
    ("bad token", '{"jsonrpc":"2.0","id":{id},"result":{"sessionId":"s","x":nan}}',
     "unreadable response: invalid JSON"),
    ("cut short", '{"jsonrpc":"2.0","id":{id},"result":{"sessionId":"s",', "unreadable response"),
]


@pytest.mark.parametrize("line, error", [r[1:] for r in REPLIES], ids=[r[0] for r in REPLIES])
async def test_a_reply_the_client_cannot_read_still_completes_its_call(line, error):
    # The second session/new gets the default answer.
    client = client_for({"methods": {"session/new": [{"raw_with_id": line}, {}]}})
    await bounded(client.connect())
    try:
        if error is None:
            assert await bounded(client.new_session()) == "s"
        else:
            with pytest.raises(exceptions.ProtocolError, match=error):
                await bounded(client.new_session())
        # Nothing is stuck behind it.
        assert await bounded(client.new_session()) == "sess-1"
    finally:
        await bounded(client.disconnect())


async def test_an_unreadable_initialize_reply_fails_connect():
    client = client_for({"initialize": {"raw_with_id": '{"jsonrpc":"2.0","id":{id},"result":' + DEEP + "}"}})
    with pytest.raises(exceptions.ProtocolError, match="unreadable response"):
        await bounded(client.connect())


async def test_failed_handshake_leaves_no_agent_running(tmp_path):
    pid_file = tmp_path / "pid"
    # The agent answers with an error, then neither exits nor reads its input.
    client = client_for({
        "pid_file": str(pid_file),
        "initialize": {"error": {"code": -32603, "message": "not today"}, "after": [{"sleep": 3600}]},
    })
    with pytest.raises(exceptions.VelnorError, match="not today"):
        await bounded(client.connect())
    await wait_gone(int(pid_file.read_text()))


async def test_an_agent_that_exits_while_a_grandchild_holds_its_output_ends_the_turn(tmp_path):
    """The agent starts a long sleeper that inherits its stdout, then exits in
    the middle of a turn: the turn fails as a lost agent, not after the sleeper."""
    agent = tmp_path / "agent.sh"
    sleeper = tmp_path / "sleeper"
    agent.write_text(f"#!/bin/sh\nsleep 60 &\necho $! > {sleeper}\nread line\nexit 0\n")
    agent.chmod(0o755)
    client = RustClient(ClientConfig([str(agent)], None, {}, 30))
    try:
        with pytest.raises(exceptions.VelnorError):
            # The agent exits on the initialize line; its output stays open.
            await bounded(client.connect(), 15)
        await client.disconnect()
    finally:
        # The failed connect has killed it with the agent's process group.
        with contextlib.suppress(ProcessLookupError):
            os.kill(int(sleeper.read_text()), 9)


def test_a_forked_child_never_kills_its_parents_agents(tmp_path):
    script = f"""
import asyncio, os, sys
sys.path.insert(0, {str(Path(__file__).resolve().parent)!r})
from agents import script as s
from velnor_sdk._velnor_sdk import ClientConfig, RustClient

async def main():
    client = RustClient(ClientConfig(s.agent_command(), None, {{}}, 30))
    await client.connect()
    child = os.fork()
    if child == 0:
        os._exit(0)  # exits without running the parent's exit hooks ...
    os.waitpid(child, 0)
    child = os.fork()
    if child == 0:
        sys.exit(0)  # ... and with them
    os.waitpid(child, 0)
    print(await client.new_session("/"))
    await client.disconnect()

asyncio.run(main())
"""
    import subprocess

    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env={**os.environ})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "sess-1"


async def test_a_line_over_the_maximum_ends_the_connection_with_that_reason():
    script = {"prompt": s.turn(s.text("short"), s.text("y" * 2000))}
    native = client_for(script)
    native.set_max_line_length(1000)
    await bounded(native.connect())
    try:
        session = await bounded(native.new_session())
        with pytest.raises(exceptions.ConnectionError):
            await bounded(native.prompt("go", session))
        assert "a line is longer than the maximum of 1000 bytes" in native.connection_error()
    finally:
        await bounded(native.disconnect())

    async with Client(s.agent_command(script), max_line_length=1000) as client:
        with pytest.raises(exceptions.ConnectionError, match="longer than the maximum of 1000 bytes"):
            await bounded(client.prompt("go"))
    # The same turn fits under the default maximum.
    async with Client(s.agent_command(script)) as client:
        assert (await bounded(client.prompt("go"))).text == "short" + "y" * 2000
