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
from velnor_sdk._velnor_sdk import (  # noqa: E402
    ClientConfig,
    PermissionRequest,
    PermissionResponse,
    RustClient,
)  # noqa: E402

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
        # A one-time yes never becomes a standing grant, whatever the order.
        (ALLOW_FIRST, "permission:selected:once"),
        ([s.option("b", "allow_always"), s.option("a", "allow_once")], "permission:selected:a"),
        ([s.option("b", "allow_always"), s.option("r", "reject_once")], "permission:selected:b"),
        ([s.option("r1", "reject_once"), s.option("r2", "reject_always")], "permission:cancelled"),
        ([], "permission:cancelled"),
    ],
)
async def test_without_callback_the_least_lasting_allow_option_is_chosen(options, outcome):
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


async def _raises():
    raise ValueError("callback failed")


async def _broken():
    return BrokenReason()


ALL_KINDS = [s.option("ra", "reject_always"), s.option("aa", "allow_always"),
             s.option("ao", "allow_once"), s.option("ro", "reject_once")]
REJECT_ALWAYS_ONLY = [s.option("aa", "allow_always"), s.option("ra", "reject_always")]
NO_REJECT = [s.option("ao", "allow_once")]


def _returns(value):
    return lambda *a: value


def _resolves(value):
    async def callback(*args):
        return value
    return callback


@pytest.mark.parametrize(
    "callback, options, outcome",
    [
        (_returns(True), ALL_KINDS, "permission:selected:ao"),
        (_resolves(True), REJECT_ALWAYS_ONLY, "permission:selected:aa"),
        (_returns(False), ALL_KINDS, "permission:selected:ro"),
        (_resolves(False), REJECT_ALWAYS_ONLY, "permission:selected:ra"),
        (_returns(False), NO_REJECT, "permission:cancelled"),
        # Option ids and kinds name the exact answer; a standing grant only when asked for.
        (_returns("aa"), ALL_KINDS, "permission:selected:aa"),
        (_resolves("allow_always"), ALL_KINDS, "permission:selected:aa"),
        (_returns("allow_once"), ALL_KINDS, "permission:selected:ao"),
        (_returns("reject_always"), ALL_KINDS, "permission:selected:ra"),
        (_returns("allow"), ALL_KINDS, "permission:selected:ao"),
        (_returns("deny"), ALL_KINDS, "permission:selected:ro"),
        # Response records: a reason, or the decision "deny", denies.
        (_resolves(PermissionResponse("deny", "not allowed")), ALL_KINDS,
         "permission:selected:ro"),
        (_resolves(PermissionResponse("deny")), ALL_KINDS, "permission:selected:ro"),
        (_resolves(PermissionResponse("allow", None)), ALL_KINDS, "permission:selected:ao"),
        (_returns(Reasoned(None)), ALL_KINDS, "permission:selected:ao"),
        (_returns(Reasoned("")), ALL_KINDS, "permission:selected:ro"),
    ],
)
async def test_callback_verdicts(callback, options, outcome):
    client = client_for(permission_script(s.permission(options=options)))
    client.set_permission_callback(callback)
    assert await run_turn(client) == [outcome]


def _sync_raises(*args):
    raise KeyError("sync")


@pytest.mark.parametrize(
    "callback, logged",
    [
        (lambda *a: _raises(), "the permission callback failed"),
        (_sync_raises, "the permission callback raised"),
        (_resolves(42), "the permission callback returned int, which is not a verdict"),
        (_returns(None), "the permission callback returned NoneType, which is not a verdict"),
        (_returns("yes please"), 'answered "yes please", which is neither an offered option'),
        (lambda *a: _broken(), "the permission callback returned BrokenReason"),
        ("not callable", "the permission callback raised"),
    ],
    ids=["raises", "sync-raises", "junk", "none", "unknown-text", "broken-reason",
         "not-callable"],
)
async def test_a_callback_that_cannot_decide_denies_and_is_logged(callback, logged, caplog):
    client = client_for(permission_script(s.permission(options=ALL_KINDS)))
    client.set_permission_callback(callback)
    with caplog.at_level("ERROR", logger="velnor_sdk.permissions"):
        assert await run_turn(client) == ["permission:selected:ro"]
    messages = [r.getMessage() for r in caplog.records if r.name == "velnor_sdk.permissions"]
    assert len(messages) == 1 and logged in messages[0], messages
    assert messages[0].endswith("; the request is denied")


async def test_denial_reason_reaches_the_agent_in_meta(tmp_path):
    record = tmp_path / "sent.jsonl"
    client = client_for(permission_script(s.permission(options=ALL_KINDS)), record)
    client.set_permission_callback(_resolves(PermissionResponse("deny", "outside the repo")))
    assert await run_turn(client) == ["permission:selected:ro"]
    (answer,) = [m for m in s.read_messages(record) if "result" in m and "outcome" in m["result"]]
    assert answer["result"] == {"_meta": {"reason": "outside the repo"},
                                "outcome": {"outcome": "selected", "optionId": "ro"}}


async def test_with_request_the_callback_sees_the_whole_request():
    seen = []

    def callback(request):
        seen.append(request)
        return request.options[-1]["option_id"]

    tool_call = {"toolCallId": "c1", "title": "Edit", "kind": "edit", "status": "pending",
                 "rawInput": {"path": "a.py"}, "locations": [{"path": "/w/a.py", "line": 3}],
                 "content": [{"type": "diff", "path": "/w/a.py", "oldText": "x", "newText": "y"}]}
    client = client_for(permission_script(s.permission(tool_call=tool_call, options=ALL_KINDS)))
    client.set_permission_callback(callback, with_request=True)
    assert await run_turn(client) == ["permission:selected:ro"]
    (request,) = seen
    assert (request.tool_name, request.tool_input, request.tool_use_id, request.session_id) == (
        "Edit", '{"path":"a.py"}', "c1", "s1")
    assert request.options == [{"option_id": o["optionId"], "name": o["name"], "kind": o["kind"]}
                               for o in ALL_KINDS]
    assert (request.tool_kind, request.tool_status, request.raw_input) == (
        "edit", "pending", {"path": "a.py"})
    assert request.locations == tool_call["locations"]
    assert request.content == tool_call["content"]
    assert repr(request) == 'PermissionRequest(tool="Edit")'
    # A record made in Python has none of it.
    plain = PermissionRequest("Bash", "{}")
    assert (plain.request_json, plain.options, plain.tool_kind, plain.raw_input) == (
        None, [], None, None)


async def test_callback_arguments_loop_and_context(tmp_path):
    var = contextvars.ContextVar("var", default="unset")
    seen = []

    async def callback(tool_name, tool_input, context):
        seen.append((tool_name, tool_input, list(context.items()), var.get(),
                     threading.get_ident(), asyncio.get_running_loop()))
        return PermissionResponse("deny", "no") if tool_name == "Delete" else True

    script = permission_script(
        s.permission(tool_call={"toolCallId": "c1", "title": "Delete",
                                "rawInput": {"path": "/x", "all": True}}, options=ALLOW_FIRST),
        s.permission(params={"sessionId": "s9", "toolCall": {"toolCallId": "c2"},
                             "options": ALLOW_FIRST}),
    )
    client = client_for(script)
    client.set_permission_callback(callback)
    var.set("from connect")
    assert await run_turn(client) == ["permission:selected:no", "permission:selected:once"]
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
    assert outcomes == ["permission:selected:once", "permission:selected:no",
                        "permission:selected:once"]


@pytest.mark.filterwarnings("error::RuntimeWarning")
def test_callback_whose_connect_loop_is_closed_denies(caplog):
    """A client connected under one asyncio.run and used under another cannot
    run its callback: the request is denied, never waved through."""
    calls = []

    async def deny(*args):
        calls.append(args[0])
        return True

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
    with caplog.at_level("ERROR", logger="velnor_sdk.permissions"):
        assert asyncio.run(asyncio.wait_for(turn(), 30)) == ["permission:selected:no"]
    # Called, but its coroutine had no loop to run on: it never started.
    assert calls == []
    assert any("event loop that connected the client is closed" in r.getMessage()
               for r in caplog.records)


async def test_malformed_permission_request_is_answered_and_the_turn_goes_on(capfd):
    # No toolCall: the agent hears what was wrong; the next request is served.
    client = client_for(permission_script(
        s.permission(params={"sessionId": "s1", "options": ALLOW_FIRST}),
        s.permission(options=ALLOW_FIRST)))
    assert await asyncio.wait_for(run_turn(client), 30) == [
        "permission:error:-32602", "permission:selected:once"]
    assert "ACP background task error" not in capfd.readouterr().err


NEWER_KINDS = [s.option("later", "allow_for_session"), s.option("no", "reject_once"),
               s.option("gone", "reject_forever")]


@pytest.mark.parametrize(
    "answer, outcome",
    [
        (None, "permission:cancelled"),             # no callback: allowed, but nothing to allow with
        ("allow", "permission:cancelled"),
        ("allow_always", "permission:cancelled"),
        ("deny", "permission:selected:no"),
        ("reject_always", "permission:selected:no"),
        ("later", "permission:selected:later"),    # named by its id, it is chosen
        ("gone", "permission:selected:gone"),
    ],
)
async def test_an_option_kind_from_a_newer_agent_is_chosen_only_by_its_id(answer, outcome):
    seen = []

    def callback(request):
        seen.append(request.options)
        return answer

    client = client_for(permission_script(s.permission(options=NEWER_KINDS)))
    if answer is not None:
        client.set_permission_callback(callback, with_request=True)
    assert await asyncio.wait_for(run_turn(client), 30) == [outcome]
    if answer is not None:
        # The callback sees the kind as the agent wrote it.
        assert [o["kind"] for o in seen[0]] == ["allow_for_session", "reject_once", "reject_forever"]
