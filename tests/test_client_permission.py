"""RustClient answering the agent's session/request_permission requests."""

from __future__ import annotations

import asyncio
import contextvars
import sys
import threading
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from agents import script as s  # noqa: E402
from velnor_sdk._velnor_sdk import ClientConfig, PermissionResponse, RustClient  # noqa: E402

pytestmark = pytest.mark.timeout(60)

ALLOW_FIRST = [s.option("no", "reject_once"), s.option("always", "allow_always"),
               s.option("once", "allow_once")]


def permission_script(*asks: dict) -> dict:
    return {"prompt": s.turn(*asks)}


def client_for(script: dict, record: Path | None = None) -> RustClient:
    return RustClient(ClientConfig(s.agent_command(script, record), None, {}, 30))


async def run_turn(client: RustClient) -> list[str]:
    """The agent's report chunks ("permission:...") of one turn."""
    await client.connect()
    try:
        await client.send_prompt("go", "s1")
        chunks = []
        while (update := await client.recv_update()) is not None:
            if update.text is not None:
                chunks.append(update.text)
            if update.stop_reason is not None:
                break
        return chunks
    finally:
        await client.disconnect()


@pytest.mark.parametrize(
    "options, outcome",
    [
        (ALLOW_FIRST, "permission:selected:always"),
        ([s.option("a", "allow_once"), s.option("b", "allow_always")], "permission:selected:a"),
        ([s.option("r1", "reject_once"), s.option("r2", "reject_always")], "permission:cancelled"),
        ([], "permission:cancelled"),
    ],
)
async def test_without_callback_the_first_allow_option_is_chosen(options, outcome):
    client = client_for(permission_script(s.permission(options=options)))
    assert await run_turn(client) == [outcome]


class Reasoned:
    def __init__(self, reason):
        self.reason = reason


class BrokenReason:
    @property
    def reason(self):
        raise RuntimeError("no reason")


async def _deny():
    return PermissionResponse("deny", "not allowed")


async def _allow_none_reason():
    return PermissionResponse("allow", None)


async def _no_attribute():
    return 42


async def _raises():
    raise ValueError("callback failed")


async def _broken():
    return BrokenReason()


async def _slow_deny():
    await asyncio.sleep(0.2)
    return Reasoned("")


def _sync_raises(*args):
    raise KeyError("sync")


@pytest.mark.parametrize(
    "callback, outcome",
    [
        (lambda *a: _deny(), "permission:cancelled"),
        (lambda *a: _allow_none_reason(), "permission:selected:always"),
        (lambda *a: _no_attribute(), "permission:selected:always"),
        (lambda *a: _raises(), "permission:selected:always"),
        (lambda *a: _broken(), "permission:selected:always"),
        (lambda *a: _slow_deny(), "permission:cancelled"),  # any text, even empty, denies
        (_sync_raises, "permission:selected:always"),
        # A plain (non-awaitable) value is taken as the verdict itself.
        (lambda *a: Reasoned("plain deny"), "permission:cancelled"),
        (lambda *a: Reasoned(None), "permission:selected:always"),
        (lambda *a: None, "permission:selected:always"),
        ("not callable", "permission:selected:always"),
    ],
    ids=["deny", "reason-none", "no-attribute", "raises", "broken-reason", "slow-deny",
         "sync-raises", "plain-deny", "plain-allow", "plain-none", "not-callable"],
)
async def test_callback_verdicts(callback, outcome):
    client = client_for(permission_script(s.permission(options=ALLOW_FIRST)))
    client.set_permission_callback(callback)
    assert await run_turn(client) == [outcome]


async def test_callback_arguments_loop_and_context(tmp_path):
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    async def callback(tool_name, tool_input, context):
        seen.append((tool_name, tool_input, list(context.items()), var.get(),
                     threading.get_ident(), asyncio.get_running_loop()))
        return PermissionResponse("deny", "no") if tool_name == "Delete" else None

    script = permission_script(
        s.permission(tool_call={"toolCallId": "c1", "title": "Delete",
                                "rawInput": {"path": "/x", "all": True}}, options=ALLOW_FIRST),
        s.permission(params={"sessionId": "s9", "toolCall": {"toolCallId": "c2"},
                             "options": ALLOW_FIRST}),
    )
    client = client_for(script)
    client.set_permission_callback(callback)
    var.set("from connect")
    assert await run_turn(client) == ["permission:cancelled", "permission:selected:always"]
    loop = asyncio.get_running_loop()
    assert seen == [
        ("Delete", '{"all":true,"path":"/x"}',
         [("tool_name", "Delete"), ("tool_input", '{"all":true,"path":"/x"}'),
          ("tool_use_id", "c1"), ("session_id", "s1")],
         "from connect", threading.get_ident(), loop),
        # No title and no rawInput: an empty name and "{}".
        ("", "{}", [("tool_name", ""), ("tool_input", "{}"), ("tool_use_id", "c2"),
                    ("session_id", "s9")], "from connect", threading.get_ident(), loop),
    ]


async def test_callback_set_or_replaced_after_connect_is_used(tmp_path):
    client = client_for({"prompts": [s.turn(s.permission(options=ALLOW_FIRST))]})
    await client.connect()
    try:
        outcomes = []
        for callback in (None, lambda *a: _deny(), lambda *a: _allow_none_reason()):
            if callback is not None:
                client.set_permission_callback(callback)
            (m,) = await client.prompt("go", "s")
            outcomes.append(m.text())
    finally:
        await client.disconnect()
    assert outcomes == ["permission:selected:always", "permission:cancelled",
                        "permission:selected:always"]


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_callback_whose_connect_loop_is_closed_allows():
    calls = []

    async def deny(*args):
        calls.append(args[0])
        return PermissionResponse("deny", "no")

    client = client_for({"prompts": [s.turn(s.permission(options=ALLOW_FIRST))]})
    client.set_permission_callback(deny)

    async def connect():
        await client.connect()

    async def turn():
        try:
            return [m.text() for m in await client.prompt("go", "s")]
        finally:
            await client.disconnect()

    asyncio.run(asyncio.wait_for(connect(), 30))  # this loop is closed afterwards
    assert asyncio.run(asyncio.wait_for(turn(), 30)) == ["permission:selected:always"]
    # Called, but its coroutine had no loop to run on: it never started.
    assert calls == []


async def test_malformed_permission_request_ends_the_connection(capfd):
    client = client_for(permission_script(
        s.permission(params={"sessionId": "s1", "options": ALLOW_FIRST})))  # no toolCall
    await client.connect()
    try:
        with pytest.raises(Exception) as info:
            await client.prompt("go", "s1")
        assert str(info.value) in {
            "connection error: prompt reply dropped",
            'protocol error: Internal error: "response to `session/prompt` never received: '
            'oneshot canceled"'}
    finally:
        await client.disconnect()
    for _ in range(200):
        err = capfd.readouterr().err
        if "ACP background task error" in err:
            break
        await asyncio.sleep(0.02)
    assert "velnor-sdk: ACP background task error: " in err
