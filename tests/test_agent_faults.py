"""Agents that break the client's assumptions: replies the client cannot read,
and agents that stay alive after a failed handshake. No call may wait forever,
and no agent may be left running."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import json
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


# ---- one odd message never costs the connection ------------------------------------------

PERMISSION_OPTIONS = [s.option("yes", "allow_once"), s.option("no", "reject_once")]
TOOL_CALL = {"toolCallId": "c1", "title": "Run"}


def invalid_params(why: str) -> str:
    return 'reply:{"error":{"code":-32602,"data":"' + why + '","message":"Invalid params"}}'


# session/request_permission params that do not fit, and what the agent hears.
BAD_PERMISSION_REQUESTS = {
    "no toolCall": ({"sessionId": "s", "options": PERMISSION_OPTIONS}, "missing field `toolCall`"),
    "null toolCall": ({"sessionId": "s", "toolCall": None, "options": PERMISSION_OPTIONS},
                      "missing field `toolCall`"),
    "no sessionId": ({"toolCall": TOOL_CALL, "options": PERMISSION_OPTIONS}, "missing field `sessionId`"),
    "numeric optionId": ({"sessionId": "s", "toolCall": TOOL_CALL,
                          "options": [{"optionId": 1, "name": "Yes", "kind": "allow_once"}]},
                         "field `optionId` is not a string"),
    "no kind": ({"sessionId": "s", "toolCall": TOOL_CALL,
                 "options": [{"optionId": "yes", "name": "Yes"}]}, "missing field `kind`"),
}


@pytest.mark.parametrize("params, why", BAD_PERMISSION_REQUESTS.values(), ids=BAD_PERMISSION_REQUESTS.keys())
async def test_a_permission_request_that_does_not_fit_is_answered_and_the_connection_serves_on(
        params, why, tmp_path):
    record = tmp_path / "rec"
    script = {"prompts": [s.turn(s.request("session/request_permission", params, id="bad-1"),
                                 s.permission(options=PERMISSION_OPTIONS)),
                          s.turn(s.text("next"))]}
    client = RustClient(ClientConfig(s.agent_command(script, record), None, {}, 30))
    await bounded(client.connect())
    try:
        (m,) = await bounded(client.prompt("go", "s"))
        assert m.text() == invalid_params(why) + "permission:selected:yes"
        (m,) = await bounded(client.prompt("again", "s"))
        assert m.text() == "next"
    finally:
        await bounded(client.disconnect())
    (answer,) = [m for m in s.read_messages(record) if isinstance(m, dict) and m.get("id") == "bad-1"]
    assert answer["error"]["code"] == -32602


DEEP_PARAMS = '{"x":' + "[" * 200 + "]" * 200 + "}"
# Lines a reader cannot read, and the error each is answered with ("id" as sent,
# or null when it cannot be told).
UNREADABLE = {
    "too deep": ('{"jsonrpc":"2.0","id":"deep-1","method":"session/request_permission","params":'
                 + DEEP_PARAMS + "}", -32600, "deep-1"),
    "lone surrogate": ('{"jsonrpc":"2.0","id":41,"method":"session/request_permission",'
                       '"params":{"sessionId":"s","toolCall":{"toolCallId":"\\ud800"},"options":[]}}',
                       -32600, 41),
    "params not structured": ('{"jsonrpc":"2.0","id":"p-5","method":"fs/read_text_file","params":5}',
                              -32600, "p-5"),
    "surrogate in a notification": ('{"jsonrpc":"2.0","method":"session/update","params":{"t":"\\udfff"}}',
                                    -32700, None),
    "not JSON": ("{oops", -32700, None),
}


@pytest.mark.parametrize("line, code, answer_id", UNREADABLE.values(), ids=UNREADABLE.keys())
async def test_an_unreadable_request_is_answered_so_the_agent_is_not_left_waiting(
        line, code, answer_id, tmp_path):
    record = tmp_path / "rec"
    script = {"prompts": [s.turn(s.raw(line), s.text("after")), s.turn(s.text("next"))]}
    client = RustClient(ClientConfig(s.agent_command(script, record), None, {}, 30))
    await bounded(client.connect())
    try:
        (m,) = await bounded(client.prompt("go", "s"))
        assert m.text() == "after"
        (m,) = await bounded(client.prompt("again", "s"))
        assert m.text() == "next"
    finally:
        await bounded(client.disconnect())
    errors = [m for m in s.read_messages(record)
              if isinstance(m, dict) and "error" in m and "method" not in m]
    assert len(errors) == 1, errors
    (error,) = errors
    assert "id" in error and error["id"] == answer_id
    assert error["error"]["code"] == code
    assert error["error"]["message"] == ("Invalid request" if code == -32600 else "Parse error")


def chunk_line(text: bytes) -> bytes:
    return (b'{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":'
            b'{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"' + text + b'"}}}}')


async def test_invalid_utf8_reads_as_replacement_characters_with_one_warning(caplog):
    from velnor_sdk._velnor_sdk import _set_log_level

    script = {"session_ids": ["s"],
              "prompts": [s.turn(s.raw_bytes(chunk_line(b"caf\xe9 ")), s.raw_bytes(chunk_line(b"\xff\xfe!")),
                                 s.text("ok")),
                          s.turn(s.text("next"))]}
    native = client_for(script)
    with caplog.at_level("DEBUG", logger="velnor_sdk.vantle.jsonrpc.actors"):
        _set_log_level(10)
        try:
            await bounded(native.connect())
            try:
                (m,) = await bounded(native.prompt("go", "s"))
                assert m.text() == "caf\ufffd \ufffd\ufffd!ok"
                (m,) = await bounded(native.prompt("again", "s"))
                assert m.text() == "next"
            finally:
                await bounded(native.disconnect())
        finally:
            _set_log_level(0)
    replaced = [r for r in caplog.records if "not valid UTF-8" in r.getMessage()]
    assert [r.levelname for r in replaced] == ["WARNING", "DEBUG"]
    # The same through the Python Client, which reads every update in full.
    async with Client(s.agent_command(script)) as client:
        assert (await bounded(client.prompt("go"))).text == "caf\ufffd \ufffd\ufffd!ok"
        assert (await bounded(client.prompt("again"))).text == "next"


def usage_line(used: str) -> str:
    return ('{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":'
            '{"sessionUpdate":"usage_update","used":' + used + ',"size":10}}}')


async def test_an_odd_usage_update_is_dropped_and_the_connection_serves_on(caplog):
    from velnor_sdk._velnor_sdk import UpdateKind, _set_log_level

    odd = ["1e400", "123456789012345678901234567890", "-1", '"x"', "1.5"]
    script = {"prompts": [s.turn(s.raw(*[usage_line(u) for u in odd]), s.usage(5, 10), s.text("done")),
                          s.turn(s.text("next"))]}
    native = client_for(script)
    with caplog.at_level("WARNING", logger="velnor_sdk.vantle.jsonrpc.handlers"):
        _set_log_level(30)
        try:
            await bounded(native.connect())
            try:
                await bounded(native.send_prompt("go", "s"))
                seen = []
                while (u := await bounded(native.recv_update())) is not None:
                    seen.append((u.kind, u.usage_json or u.text or u.stop_reason))
                    if u.kind == UpdateKind.Done:
                        break
                assert seen == [(UpdateKind.Usage, '{"cost":null,"size":10,"used":5}'),
                                (UpdateKind.TextDelta, "done"), (UpdateKind.Done, "EndTurn")]
                (m,) = await bounded(native.prompt("again", "s"))
                assert m.text() == "next"
            finally:
                await bounded(native.disconnect())
        finally:
            _set_log_level(0)
    dropped = [r for r in caplog.records if "Dropped a notification whose params do not fit" in r.getMessage()]
    assert len(dropped) == len(odd)


def peak_rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/self/status")


def reset_peak_rss() -> bool:
    """Lowers the peak to the current size (Linux 4.0 and newer)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


async def test_a_permission_request_with_very_many_options_costs_a_small_multiple_of_its_line(tmp_path):
    count = 200_000
    options = ",".join(f'{{"optionId":"o{i}","name":"Option {i}","kind":"reject_once"}}' for i in range(count))
    params = ('{"sessionId":"s","toolCall":{"toolCallId":"c1","title":"Run"},"options":['
              + options + ',{"optionId":"last","name":"Last","kind":"allow_once"}]}')
    line = '{"jsonrpc":"2.0","id":"many","method":"session/request_permission","params":' + params + "}"
    script = tmp_path / "script.json"
    script.write_text('{"prompts":[{"actions":[{"raw":' + json.dumps(line) + '},{"text":"after"}]},'
                      '{"actions":[{"text":"next"}]}]}')
    record = tmp_path / "rec"
    del options, params
    line_bytes = len(line)
    del line
    client = RustClient(ClientConfig(s.agent_command(record=record) + ["--script", str(script)], None, {}, 30))
    seen = []

    def callback(request):
        seen.append((request.tool_use_id, len(request.request_json)))
        return "last"

    # The whole request reaches the callback, as text.
    client.set_permission_callback(callback, with_request=True)
    await bounded(client.connect())
    try:
        gc.collect()
        before = peak_rss_kib()
        if reset_peak_rss():
            before = peak_rss_kib()
        (m,) = await bounded(client.prompt("go", "s"), 60)
        grown = (peak_rss_kib() - before) * 1024
        assert m.text() == "after"
        (m,) = await bounded(client.prompt("again", "s"))
        assert m.text() == "next"
    finally:
        await bounded(client.disconnect())
    assert seen == [("c1", line_bytes - len('{"jsonrpc":"2.0","id":"many","method":"session/request_permission","params":}'))]
    answers = s.wait_for_record(record, lambda ms: any(isinstance(m, dict) and m.get("id") == "many" for m in ms))
    (answer,) = [m for m in answers if isinstance(m, dict) and m.get("id") == "many"]
    assert answer["result"]["outcome"] == {"outcome": "selected", "optionId": "last"}
    # The line and its parsed tree (about eight times the text for such small
    # objects), then the options read from it; nothing held twice.
    assert grown < 12 * line_bytes, f"{grown / line_bytes:.1f} times the line of {line_bytes} bytes"
