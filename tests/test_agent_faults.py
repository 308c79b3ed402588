"""Agents that break the client's assumptions: replies the client cannot read,
and agents that stay alive after a failed handshake. No call may wait forever,
and no agent may be left running."""

from __future__ import annotations

import asyncio
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from velnor_sdk import exceptions  # noqa: E402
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
