"""Every line written to the agent is JSON: values JSON cannot hold (NaN, the
infinities, numbers too large for a double) are refused where they enter,
never written as the bare words a strict agent cannot read."""

from __future__ import annotations

import asyncio
import inspect
import json
import logging
import math

import pytest

from agents import script as s
from velnor_sdk import _json, exceptions
from velnor_sdk._velnor_sdk import ClientConfig, RustClient, _set_log_level


def strict_loads(text: str | bytes):
    """json.loads that refuses NaN and the infinities, as a strict agent does."""
    def refuse(word: str):
        raise ValueError(f"{word} is not JSON")

    value = json.loads(text, parse_constant=refuse)

    def walk(v):
        if isinstance(v, float) and not math.isfinite(v):
            raise ValueError(f"{v} is not JSON")  # 1e400 reads as inf
        for item in v.values() if isinstance(v, dict) else v if isinstance(v, list) else ():
            walk(item)

    walk(value)
    return value


def client_for(script: dict | None = None, **kwargs) -> RustClient:
    return RustClient(ClientConfig(s.agent_command(script or {}, **kwargs), None, {}, 30))


async def bounded(aw, seconds: float = 10):
    return await asyncio.wait_for(aw, seconds)


# (call, argument, the text given, what the error says after "<argument>: ")
CALLS = {
    "new_session meta_json": (lambda c, t: c.new_session(None, t, None), "meta_json"),
    "new_session mcp_servers_json": (lambda c, t: c.new_session(mcp_servers_json=t), "mcp_servers_json"),
    "prompt content_json": (lambda c, t: c.prompt("hi", None, t), "content_json"),
    "send_prompt content_json": (lambda c, t: c.send_prompt("hi", content_json=t), "content_json"),
    "request params_json": (lambda c, t: c.request("_acme/x", t), "params_json"),
    "notify params_json": (lambda c, t: c.notify("_acme/x", t), "params_json"),
    "set_client_capabilities": (lambda c, t: c.set_client_capabilities(t), "capabilities_json"),
}

TEXTS = [
    ('{"a": NaN}', "NaN is not valid JSON (at line 1 column 7)"),
    ('{"a": [1,\n Infinity]}', "Infinity is not valid JSON (at line 2 column 2)"),
    ('{"é": -Infinity}', "-Infinity is not valid JSON (at line 1 column 7)"),
    ('{"a": 1e400}', "1e400 is too large for a double (at line 1 column 7)"),
    ('{"a": ' + "9" * 400 + "}", "9" * 20 + "... is too large for a double (at line 1 column 7)"),
]


@pytest.mark.parametrize("text, said", TEXTS, ids=["nan", "infinity", "-infinity", "1e400", "digits"])
@pytest.mark.parametrize("name", list(CALLS))
async def test_json_text_json_cannot_hold_is_refused_at_the_call(name, text, said):
    call, argument = CALLS[name]
    client = client_for()  # never connected: the refusal comes before anything starts
    with pytest.raises(ValueError) as info:
        call(client, text)
    assert str(info.value) == f"{argument}: {said}"


@pytest.mark.parametrize("name", list(CALLS))
async def test_strings_naming_the_words_and_other_text_pass_the_check(name):
    call, _ = CALLS[name]
    client = client_for()
    for text in ('{"a": "NaN", "Infinity": "1e400"}', "not json at all", '{"n": 1e-400}'):
        try:
            result = call(client, text)
            if inspect.isawaitable(result):
                await bounded(result)
        except ValueError as error:
            # The capabilities keep their own rule for text that is not an object.
            assert name == "set_client_capabilities" and text == "not json at all", error
        except exceptions.VelnorError:
            pass  # not connected: the text itself was taken


async def test_nothing_refused_reaches_the_agent(tmp_path):
    record = tmp_path / "record"
    client = client_for({"methods": {"_acme/echo": {"result": {"ok": 1}}}}, record=record)
    await bounded(client.connect())
    try:
        session = await bounded(client.new_session())
        for name, (call, _) in CALLS.items():
            if name != "set_client_capabilities":
                with pytest.raises(ValueError):
                    call(client, '{"x": NaN}')
        assert await bounded(client.request("_acme/echo", '{"x": [1.5, "NaN"]}')) == '{"ok":1}'
        await bounded(client.prompt("after", session))
    finally:
        await bounded(client.disconnect())
    lines = s.read_record(record)
    assert lines, "the agent read nothing"
    for line in lines:
        strict_loads(line)  # every line the agent read is JSON
    assert sum(b"NaN" in line for line in lines) == 1  # the string, in the one request that went


async def test_a_request_handler_answer_json_cannot_hold_is_an_internal_error(caplog):
    turn = s.turn(s.request("_acme/ask", {"a": 1}))
    client = client_for({"prompt": turn})
    client.set_request_handler(lambda method, params: '{"x": [1, NaN]}')
    _set_log_level(logging.WARNING)
    try:
        with caplog.at_level(logging.WARNING, logger="velnor_sdk"):
            await bounded(client.connect())
            try:
                messages = await bounded(client.prompt("go"))
            finally:
                await bounded(client.disconnect())
    finally:
        _set_log_level(0)
    text = "".join(block.text or "" for m in messages for block in m.content)
    reply = s.reply_text([text], "reply:")
    assert reply["error"]["code"] == -32603
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["the handler of _acme/ask did not answer with JSON text: NaN is not valid "
                      "JSON (at line 1 column 11); the agent gets an internal error"]


async def test_an_agent_may_still_send_what_python_writes(tmp_path):
    """Tolerant in: NaN and the infinities from the agent reach Python as
    Python's json reads them."""
    line = '{"jsonrpc":"2.0","id":{id},"result":{"sessions":[{"x":NaN,"y":-Infinity,"z":1e400}]}}'
    client = client_for({"methods": {"session/list": {"raw_with_id": line}}})
    await bounded(client.connect())
    try:
        listed = json.loads(await bounded(client.list_sessions(None)))
    finally:
        await bounded(client.disconnect())
    x, y, z = (listed["sessions"][0][k] for k in "xyz")
    assert math.isnan(x) and y == -math.inf and z == math.inf


# ---- the package's own writer ----


@pytest.mark.parametrize(
    "value, text",
    [
        ({"b": [1, 2.5, None], "a": "é\u2028"}, '{"b":[1,2.5,null],"a":"é\u2028"}'),
        ("NaN", '"NaN"'),
        (1e300, "1e+300"),
        ([], "[]"),
    ],
)
def test_dumps_writes_compact_json(value, text):
    assert _json.dumps(value, "params") == text
    assert strict_loads(_json.dumps(value, "params")) == value


@pytest.mark.parametrize("value", [math.nan, [1, math.inf], {"a": {"b": -math.inf}}, 1e400])
def test_dumps_refuses_what_json_cannot_hold_naming_where(value):
    with pytest.raises(ValueError) as info:
        _json.dumps(value, "session/prompt params")
    assert str(info.value) == "session/prompt params: a value has no JSON form (NaN or infinity)"


def test_dumps_leaves_other_errors_as_they_are():
    loop: list = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        _json.dumps(loop, "params")
    with pytest.raises(TypeError):
        _json.dumps({1, 2}, "params")
