"""Native diagnostics as a user reads them through `logging`: one DEBUG line
per message and direction, one WARNING per refusal, and the connection's
error line on the logger instead of stderr when asked."""

from __future__ import annotations

import asyncio
import logging
import re
import time

import pytest

from agents import script as s
from velnor_sdk._velnor_sdk import ClientConfig, RustClient, _set_log_level

WIRE = "velnor_sdk.vantle.jsonrpc.wire"
TRACE = 5


def client_for(script: dict, **files) -> RustClient:
    return RustClient(ClientConfig(s.agent_command(script, **files), None, {}, 30))


async def bounded(aw, seconds: float = 10):
    return await asyncio.wait_for(aw, seconds)


@pytest.fixture
def native_logging(caplog):
    """Native events at `level` and above reach caplog; off again afterwards."""
    def turn_on(level: int) -> None:
        caplog.set_level(level, logger="velnor_sdk")
        _set_log_level(level)

    yield turn_on
    _set_log_level(0)


async def test_each_message_is_one_debug_line_each_way(tmp_path, caplog, native_logging):
    received, sent = tmp_path / "received", tmp_path / "sent"
    client = client_for({"prompt": s.turn(s.text("hello"))}, record=received, sent=sent)
    native_logging(TRACE)  # everything on: nothing may read like the library's insides
    await bounded(client.connect())
    try:
        session = await bounded(client.new_session())
        await bounded(client.prompt("hi", session))
        records = list(caplog.records)
        # The agent notes a line it sent after sending it: wait for the note
        # of the turn's answer before the agent is stopped.
        s.wait_for_record(sent, lambda messages: any(
            isinstance(m, dict) and "stopReason" in str(m.get("result")) for m in messages))
    finally:
        await bounded(client.disconnect())

    wire = [r.getMessage() for r in records if r.name == WIRE and r.levelno == logging.DEBUG]
    out = [m for m in wire if m.startswith("-> ")]
    into = [m for m in wire if m.startswith("<- ")]
    assert len(out) + len(into) == len(wire)
    written = [line.rstrip(b"\n") for line in s.read_record(received)]
    read = [line.rstrip(b"\n") for line in s.read_record(sent)]
    assert [int(re.search(r"\((\d+) bytes\)", m)[1]) for m in out] == [len(line) for line in written]
    assert [int(re.search(r"\((\d+) bytes\)", m)[1]) for m in into] == [len(line) for line in read]
    for message in wire:
        assert len(message.split(" bytes) ", 1)[1]) <= 200

    shape = re.compile(r'(->|<-) (\S+)(?: id=("[0-9a-f-]{36}"|\d+))?(?: session=(\S+))? \(\d+ bytes\) \{')
    seen = [shape.match(m).groups() for m in wire]
    assert [(d, what) for d, what, _, _ in seen] == [
        ("->", "initialize"), ("<-", "response"),
        ("->", "session/new"), ("<-", "response"),
        ("->", "session/prompt"), ("<-", "session/update"), ("<-", "response"),
    ]
    assert all(id_ is not None for _, what, id_, _ in seen if what != "session/update")
    # A response carries the id of its request; updates and the prompt name the session.
    assert seen[0][2] == seen[1][2] and seen[4][2] == seen[6][2]
    assert seen[4][3] == seen[5][3] == session
    assert '"stopReason":"end_turn"' in wire[-1]

    for record in records:
        text = record.getMessage()
        for inside in ("velnor::", "vantle::", "Request {", "Notification {", "UntypedMessage",
                       "(null)", "Ok(", "Err("):
            assert inside not in text, (record.name, text)


async def test_each_refusal_is_one_warning(caplog, native_logging):
    turn = s.turn(s.request("_acme/unknown", {"a": 1}), s.notify("acme/unknown", {"b": 2}),
                  s.raw("not json"), s.text("done"))
    client = client_for({"prompt": turn})
    native_logging(logging.WARNING)
    await bounded(client.connect())
    try:
        await bounded(client.prompt("go"))
        records = [r for r in caplog.records if r.levelno >= logging.WARNING]
    finally:
        await bounded(client.disconnect())
    said = [(r.levelno, re.sub(r"\(id \d+\)", "(id N)", r.getMessage())) for r in records]
    assert said == [
        (logging.WARNING, "answering _acme/unknown (id N) with error -32601: Method not found"),
        (logging.WARNING, "no handler takes the notification acme/unknown; the peer is sent a "
                          "Method not found error"),
        (logging.WARNING, "an unreadable line; the peer is sent a Parse error"),
    ]


@pytest.mark.parametrize("to_stderr", [True, False], ids=["stderr", "logger only"])
async def test_the_connection_error_line(capfd, caplog, native_logging, to_stderr):
    client = client_for({"prompt": s.turn(s.huge(2000))})
    client.set_max_line_length(600)
    if not to_stderr:
        client.set_error_line(False)
    native_logging(logging.WARNING)
    await bounded(client.connect())
    try:
        with pytest.raises(Exception):
            await bounded(client.prompt("go"))
        errors: list[logging.LogRecord] = []
        deadline = time.monotonic() + 10
        while not errors and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
            errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    finally:
        await bounded(client.disconnect())
    why = "Internal error: \"a line is longer than the maximum of 600 bytes\""
    assert client.connection_error() == why
    assert [(r.name, r.getMessage()) for r in errors] == [
        ("velnor_sdk.client", "ACP background task error: " + why)
    ]
    stderr_lines = [line for line in capfd.readouterr().err.splitlines() if "ACP background" in line]
    assert stderr_lines == (["velnor-sdk: ACP background task error: " + why] if to_stderr else [])
