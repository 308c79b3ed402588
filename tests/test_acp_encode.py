"""Writing velnor_sdk.acp objects back to the JSON the protocol carries."""

from __future__ import annotations

import dataclasses
import json
import math
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

from test_acp_types import (
    BROKEN_OR_UNKNOWN,
    CONFIG_CASES,
    CONTENT_CASES,
    INITIALIZE_RESULT,
    META,
    NEW_SESSION,
    NOTIFICATION_CASES,
    SESSION_LIST,
    TEXT,
    UPDATE_CASES,
    a,
)

CORPUS = Path(__file__).resolve().parent / "fuzz" / "corpus" / "jsonrpc"


def strict(wire: Any) -> str:
    """The line a writer would send; fails on NaN, infinities and non-JSON."""
    return json.dumps(wire, allow_nan=False, separators=(",", ":"))


def encode_message(update: Any) -> dict[str, Any]:
    """The notification an update travels in, as decode_notification reads it."""
    if isinstance(update, a.ExtNotification):
        return a.encode(update)
    return {"method": "session/update", "params": a.encode_notification(update)}


def _update(wire: Any) -> Any:
    return a.decode_update(wire, "sess-1")


def _config(wire: Any) -> Any:
    (option,) = a.decode_config_options([wire])
    return option


def _session(wire: Any) -> Any:
    return a.decode_session("loaded", wire)


def _new_session(wire: Any) -> Any:
    return a.decode_session(None, wire)


def _tool_content(wire: Any) -> Any:
    (item,) = _update({"sessionUpdate": "tool_call_update", "toolCallId": "c",
                       "content": [wire]}).content
    return item


# --------------------------------------------------------------------------
# Every case of the decoder tables, plus answers and requests the tables only
# have inline: (decoder, encoder, wire).

Case = tuple[Callable[[Any], Any], Callable[[Any], Any], Any]

EXTRA_SESSIONS = {
    "load answer without an id": {},
    "fork answer": {"sessionId": "forked", "configOptions": None},
    "malformed modes": {"sessionId": "s", "modes": {"currentModeId": "x"}},
}

PROMPT_RESULTS = {
    "everything kept": {
        "stopReason": "end_turn",
        "usage": {"totalTokens": 30, "inputTokens": 20, "outputTokens": 10, "thoughtTokens": 4,
                  "cachedReadTokens": 3, "cachedWriteTokens": 2, "_meta": META},
        "_meta": META,
    },
    "unknown stop reason": {"stopReason": "paused"},
    # Not the protocol's name: it goes back as it came.
    "native spelling": {"stopReason": "MaxTurnRequests"},
    "usage missing a count": {"stopReason": "refusal", "usage": {"totalTokens": 1}},
}

INITIALIZE_RESULTS = {
    "every capability": INITIALIZE_RESULT,
    "only a version": {"protocolVersion": 1},
    "flags written out as false": {
        "protocolVersion": 1,
        "agentCapabilities": {"loadSession": False,
                              "promptCapabilities": {"image": False, "audio": True},
                              "mcpCapabilities": {"http": False, "sse": False},
                              "sessionCapabilities": {"list": None, "close": {"_meta": META}}},
    },
    "junk capabilities": {"protocolVersion": 2, "agentCapabilities": {"loadSession": "yes"},
                          "agentInfo": {"name": "no version"}},
}

PERMISSION_OPTIONS = {
    "allow_once": {"optionId": "allow", "name": "Allow", "kind": "allow_once"},
    "reject_always with empty meta": {"optionId": "never", "name": "Never",
                                      "kind": "reject_always", "_meta": {}},
    "unknown kind": {"optionId": "o2", "name": "Later", "kind": "ask_later"},
    "extra member": {"optionId": "o1", "name": "Allow", "kind": "allow_always", "extra": 1},
}

MCP_SERVERS = {
    "stdio": {"name": "fs", "command": "/usr/bin/mcp-fs", "args": ["--root", "/w"],
              "env": [{"name": "LOG", "value": "debug"},
                      {"name": "TOKEN", "value": "t", "_meta": META}]},
    "stdio without arguments": {"name": "x", "command": "x", "args": [], "env": []},
    "http": {"type": "http", "name": "web", "url": "https://mcp.example/api",
             "headers": [{"name": "Authorization", "value": "Bearer k"}], "_meta": META},
    "sse": {"type": "sse", "name": "events", "url": "https://mcp.example/sse", "headers": []},
    "stdio tagged and sloppy": {"type": "stdio", "name": "s", "command": "c",
                                "args": ["a", 1], "env": [{"name": "N"}, "junk"]},
}

CASES: dict[str, Case] = {
    **{f"content: {k}": (a.decode_content, a.encode, w) for k, (w, _) in CONTENT_CASES.items()},
    **{f"update: {k}": (_update, a.encode, w) for k, (w, _) in UPDATE_CASES.items()},
    **{f"unknown update: {k}": (_update, a.encode, w) for k, w in BROKEN_OR_UNKNOWN.items()},
    **{f"notification: {k}": (a.decode_notification, encode_message, w)
       for k, (w, _) in NOTIFICATION_CASES.items()},
    **{f"config option: {k}": (_config, a.encode, w) for k, (w, _) in CONFIG_CASES.items()},
    "session: new": (_session, a.encode, NEW_SESSION),
    **{f"session: {k}": (_session, a.encode, w) for k, w in EXTRA_SESSIONS.items()},
    "session list": (a.decode_session_list, a.encode, SESSION_LIST),
    **{f"initialize: {k}": (a.decode_initialize, a.encode, w)
       for k, w in INITIALIZE_RESULTS.items()},
    **{f"prompt result: {k}": (a.decode_prompt_response, a.encode, w)
       for k, w in PROMPT_RESULTS.items()},
    **{f"permission option: {k}": (a.decode_permission_option, a.encode, w)
       for k, w in PERMISSION_OPTIONS.items()},
    **{f"mcp server: {k}": (a.decode_mcp_server, a.encode, w) for k, w in MCP_SERVERS.items()},
}

# Wire that does not come back byte for byte, because the decoder did not keep
# all of it. Every other case must come back unchanged.
NOT_CANONICAL = {
    # dropped: malformed list items, members of the wrong type, a null messageId
    "content: text with annotations and meta",  # audience item 7
    "content: optional members of the wrong type read as absent",
    "update: agent_thought_chunk",
    "update: tool_call with everything",
    "update: plan",
    "update: available_commands_update",
    "update: session_info_update with a title of the wrong type changes nothing",
    "update: usage_update with a malformed cost",
    "config option: select with flat options",
    "config option: select with groups",
    "session: new",
    "session list",
    "initialize: every capability",  # the auth method without a name
    "initialize: junk capabilities",  # agentInfo without a version
    "session: fork answer",  # configOptions null
    "session: load answer without an id",  # the id the caller gave is written
    "session: malformed modes",
    "prompt result: usage missing a count",
    "permission option: extra member",
    "mcp server: stdio tagged and sloppy",
    # the "jsonrpc" member belongs to the connection, not the notification
    "notification: session/update",
}


@pytest.mark.parametrize("decode,encode,wire", CASES.values(), ids=CASES.keys())
def test_round_trip(decode: Any, encode: Any, wire: Any, request: pytest.FixtureRequest) -> None:
    decoded = decode(wire)
    out = encode(decoded)
    strict(out)
    assert decode(out) == decoded
    # What the encoder writes is canonical: it comes back unchanged.
    assert encode(decode(out)) == out
    if encode is a.encode:
        assert decoded.to_json() == out
    case = request.node.callspec.id
    assert (out == wire) is (case not in NOT_CANONICAL)


def _dataclasses_in(obj: object, found: set[type]) -> None:
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        found.add(type(obj))
        for f in dataclasses.fields(obj):
            _dataclasses_in(getattr(obj, f.name), found)
    elif isinstance(obj, tuple):
        for item in obj:
            _dataclasses_in(item, found)


def test_the_round_trip_cases_cover_every_class() -> None:
    found: set[type] = set()
    for decode, _, wire in CASES.values():
        _dataclasses_in(decode(wire), found)
    public = {getattr(a, n) for n in a.__all__}
    classes = {c for c in public if dataclasses.is_dataclass(c) and c is not a.ContentChunk}
    assert classes - found == set()


# --------------------------------------------------------------------------
# The fuzzers' seed lines


def _corpus() -> dict[str, Any]:
    lines = {}
    for path in sorted(CORPUS.iterdir()):
        try:
            line = json.loads(path.read_bytes())
        except ValueError:
            continue
        if isinstance(line, dict):
            lines[path.name] = line
    return lines


SEEDS = _corpus()
# The well-formed updates; other seeds hold updates no encoder may write
# (numbers past a double), read elsewhere.
UPDATE_SEEDS = {k: v for k, v in SEEDS.items()
                if v.get("method") == "session/update" and k.startswith("update_")}
# seed -> what its wire loses, as above
SEEDS_NOT_CANONICAL = {
    "update_tool_call": "status pending is what its absence means",
    "update_plan": "an entry that is not an object",
}


def test_every_update_seed_is_checked() -> None:
    assert sorted(UPDATE_SEEDS) == sorted(p.name for p in CORPUS.glob("update_*"))
    assert len(UPDATE_SEEDS) >= 19


@pytest.mark.parametrize("name", UPDATE_SEEDS)
def test_update_seeds_round_trip(name: str) -> None:
    message = UPDATE_SEEDS[name]
    decoded = a.decode_notification(message)
    params = a.encode_notification(decoded)
    strict(params)
    assert a.decode_notification({"method": "session/update", "params": params}) == decoded
    assert (params == message["params"]) is (name not in SEEDS_NOT_CANONICAL)


def test_other_seeds_round_trip() -> None:
    checked = 0
    for message in SEEDS.values():
        params, result = message.get("params"), message.get("result")
        if message.get("method") == "session/request_permission":
            for option in params["options"]:
                assert a.encode(a.decode_permission_option(option)) == option
                checked += 1
        elif isinstance(message.get("method"), str) and "id" not in message:
            note = a.decode_notification(message)
            if isinstance(note, a.ExtNotification):
                assert a.encode(note) == {"method": message["method"], "params": params}
                checked += 1
        elif isinstance(result, dict) and "stopReason" in result:
            assert a.encode(a.decode_prompt_response(result)) == result
            checked += 1
    # At least the options of three requests, the ext notification and the
    # prompt result; the corpus grows with new seeds.
    assert checked >= 4 + 1 + 1 + 1


# --------------------------------------------------------------------------
# Member order: the tag first, then the protocol's own order, _meta last.

IN_ORDER = {
    "text": (a.decode_content, {"type": "text", "annotations": {
        "audience": ["user"], "lastModified": "2025-01-01", "priority": 0.5, "_meta": META},
        "text": "x", "_meta": META}),
    "image": (a.decode_content, {"type": "image", "data": "AA", "mimeType": "image/png",
                                 "uri": "file:///i", "_meta": META}),
    "resource_link": (a.decode_content, {
        "type": "resource_link", "description": "d", "mimeType": "text/plain", "name": "n",
        "size": 3, "title": "t", "uri": "file:///r", "_meta": META}),
    "resource": (a.decode_content, {"type": "resource", "resource": {
        "blob": "QQ==", "mimeType": "application/x", "uri": "file:///b", "_meta": META}}),
    "tool_call": (_update, {
        "sessionUpdate": "tool_call", "toolCallId": "c", "title": "t", "name": "run",
        "kind": "execute", "status": "failed",
        "content": [{"type": "diff", "path": "/a", "oldText": "o", "newText": "n", "_meta": META}],
        "locations": [{"path": "/a", "line": 1, "_meta": META}],
        "rawInput": {"z": 1, "a": 2}, "rawOutput": "out", "_meta": META}),
    "tool_call_update": (_update, {
        "sessionUpdate": "tool_call_update", "toolCallId": "c", "kind": "read",
        "status": "completed", "title": "t", "name": "n", "content": [], "locations": [],
        "rawInput": 1, "rawOutput": [2], "_meta": META}),
    "config options": (_update, {"sessionUpdate": "config_option_update", "configOptions": [
        {"type": "select", "id": "m", "name": "M", "description": "d", "category": "model",
         "currentValue": "a", "options": [{"group": "g", "name": "G", "options": [
             {"value": "a", "name": "A", "description": "d", "_meta": META}]}], "_meta": META},
        {"type": "boolean", "id": "b", "name": "B", "currentValue": False}]}),
    "usage_update": (_update, {"sessionUpdate": "usage_update", "used": 1, "size": 2,
                               "cost": {"amount": 0.5, "currency": "EUR", "_meta": META},
                               "_meta": META}),
    "prompt result": (a.decode_prompt_response, PROMPT_RESULTS["everything kept"]),
    "initialize": (a.decode_initialize, {
        "protocolVersion": 1,
        "agentCapabilities": {"loadSession": True, "promptCapabilities": {"image": True},
                              "sessionCapabilities": {"list": {}}, "nes": {}},
        "authMethods": [{"type": "terminal", "id": "t", "name": "T", "args": ["-l"]},
                        {"id": "k", "name": "K", "description": "d", "_meta": META}],
        "agentInfo": {"name": "n", "title": "T", "version": "1"}, "_meta": META}),
    "session": (_new_session, {
        "sessionId": "s", "modes": {"currentModeId": "m", "availableModes": [
            {"id": "m", "name": "M", "description": "d"}]}, "configOptions": [
            {"type": "boolean", "id": "b", "name": "B", "currentValue": True}], "_meta": META}),
    "session list": (a.decode_session_list, {"sessions": [
        {"sessionId": "s", "cwd": "/w", "additionalDirectories": ["/x"], "title": "t",
         "updatedAt": "2025-01-01"}], "nextCursor": "c", "_meta": META}),
    "mcp http": (a.decode_mcp_server, MCP_SERVERS["http"]),
    "mcp stdio": (a.decode_mcp_server, MCP_SERVERS["stdio"]),
}


@pytest.mark.parametrize("decode,wire", IN_ORDER.values(), ids=IN_ORDER.keys())
def test_members_come_in_the_protocols_order(decode: Any, wire: Any) -> None:
    assert strict(a.encode(decode(wire))) == strict(wire)


def test_notification_params() -> None:
    chunk = a.AgentMessageChunk(a.TextContent("hi"), session_id="s1")
    expected = {"sessionId": "s1",
                "update": {"sessionUpdate": "agent_message_chunk", "content": TEXT}}
    assert strict(a.encode_notification(chunk)) == strict(expected)
    assert a.encode_notification(chunk, "s2")["sessionId"] == "s2"
    with pytest.raises(ValueError, match="no session_id"):
        a.encode_notification(a.CurrentModeUpdate("m"))
    for other in (a.ExtNotification("_x"), a.TurnEnd(a.StopReason.END_TURN, session_id="s")):
        with pytest.raises(TypeError, match="not a session update"):
            a.encode_notification(other)


# --------------------------------------------------------------------------
# Absent, unchanged and cleared

ABSENCE = {
    "tool_call_update: None leaves everything unchanged": (
        _update, a.ToolCallUpdate("c", session_id="sess-1"),
        {"sessionUpdate": "tool_call_update", "toolCallId": "c"}),
    "tool_call_update: empty tuples replace with nothing": (
        _update, a.ToolCallUpdate("c", content=(), locations=(), session_id="sess-1"),
        {"sessionUpdate": "tool_call_update", "toolCallId": "c", "content": [], "locations": []}),
    "tool_call: the defaults are what absence means": (
        _update, a.ToolCall("c", "t", a.ToolKind.OTHER, "pending", session_id="sess-1"),
        {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "t"}),
    "session_info_update: UNSET is not sent": (
        _update, a.SessionInfoUpdate(session_id="sess-1"),
        {"sessionUpdate": "session_info_update"}),
    "session_info_update: None clears": (
        _update, a.SessionInfoUpdate(None, "2025-01-01", session_id="sess-1"),
        {"sessionUpdate": "session_info_update", "title": None, "updatedAt": "2025-01-01"}),
    "diff of a new file": (
        _tool_content, a.Diff("/n", None, "x"), {"type": "diff", "path": "/n", "newText": "x"}),
    "ext notification without params": (
        a.decode_notification, a.ExtNotification("_ping"), {"method": "_ping"}),
    "initialize without capabilities": (
        a.decode_initialize, a.InitializeResult(1), {"protocolVersion": 1}),
}


@pytest.mark.parametrize("decode,obj,wire", ABSENCE.values(), ids=ABSENCE.keys())
def test_absent_unchanged_and_cleared(decode: Any, obj: Any, wire: dict[str, Any]) -> None:
    assert a.encode(obj) == wire
    assert decode(wire) == obj


# --------------------------------------------------------------------------
# Enumerations: members go out as plain text, unknown values unchanged

ENUM_TEXTS = {
    "tool kind": (_update, {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "t",
                            "kind": "teleport", "status": "paused"}, ("kind",)),
    "tool status": (_update, {"sessionUpdate": "tool_call_update", "toolCallId": "c",
                              "status": "in_progress"}, ("status",)),
    "plan entry": (_update, {"sessionUpdate": "plan", "entries": [
        {"content": "c", "priority": "urgent", "status": "in_progress"}]},
        ("entries", 0, "priority")),
    "audience": (a.decode_content, {"type": "text", "text": "t",
                                    "annotations": {"audience": ["robot", "user"]}},
                 ("annotations", "audience", 0)),
    "category": (_config, {"type": "boolean", "id": "b", "name": "B", "currentValue": True,
                           "category": "_speed"}, ("category",)),
    "stop reason": (a.decode_prompt_response, {"stopReason": "cancelled"}, ("stopReason",)),
    "unknown stop reason": (a.decode_prompt_response, {"stopReason": "paused"}, ("stopReason",)),
    "permission kind": (a.decode_permission_option,
                        {"optionId": "o", "name": "n", "kind": "ask_later"}, ("kind",)),
}


@pytest.mark.parametrize("decode,wire,path", ENUM_TEXTS.values(), ids=ENUM_TEXTS.keys())
def test_enum_values_go_out_as_plain_text(decode: Any, wire: Any, path: tuple[Any, ...]) -> None:
    out, sent = a.encode(decode(wire)), wire
    for step in path:
        out, sent = out[step], sent[step]
    assert out == sent and type(out) is str


def test_prompt_result_keeps_stop_reason_usage_and_meta() -> None:
    wire = PROMPT_RESULTS["everything kept"]
    turn = a.decode_prompt_response(wire, "s")
    assert turn == a.TurnEnd(a.StopReason.END_TURN, a.Usage(30, 20, 10, 4, 3, 2, META), META, "s")
    assert a.encode(turn) == wire


# --------------------------------------------------------------------------
# What the decoders keep raw goes back; fields changed since win over it


def test_changed_capabilities_win_and_the_rest_of_what_was_sent_stays() -> None:
    caps = a.decode_initialize(INITIALIZE_RESULT).agent_capabilities
    changed = dataclasses.replace(
        caps,
        load_session=False,
        prompt=a.PromptCapabilities(image=True),
        session=dataclasses.replace(caps.session, delete=False),
    )
    out = a.encode(changed)
    assert "loadSession" not in out and out["promptCapabilities"] == {"image": True}
    assert "delete" not in out["sessionCapabilities"]
    assert out["sessionCapabilities"]["teleport"] == {} and out["nes"] == {}
    assert out["mcpCapabilities"] == INITIALIZE_RESULT["agentCapabilities"]["mcpCapabilities"]
    session = dataclasses.replace(changed.session, raw=out["sessionCapabilities"])
    assert a.decode_initialize({"protocolVersion": 1, "agentCapabilities": out}) \
        .agent_capabilities == dataclasses.replace(changed, session=session, raw=out)


def test_capabilities_built_by_hand() -> None:
    caps = a.AgentCapabilities(
        prompt=a.PromptCapabilities(image=True, embedded_context=True),
        mcp=a.McpCapabilities(http=True),
        session=a.SessionCapabilities(list=True, close=True),
        auth=a.AgentAuthCapabilities(logout=True),
    )
    assert a.encode(caps) == {
        "promptCapabilities": {"image": True, "embeddedContext": True},
        "mcpCapabilities": {"http": True},
        "sessionCapabilities": {"list": {}, "close": {}},
        "auth": {"logout": {}},
    }
    assert a.encode(a.AgentCapabilities()) == {}


def test_a_renamed_auth_method_keeps_what_its_kind_carries() -> None:
    method = a.decode_initialize(INITIALIZE_RESULT).auth_methods[0]
    assert a.encode(dataclasses.replace(method, name="Sign in")) == {
        **INITIALIZE_RESULT["authMethods"][0], "name": "Sign in"}
    assert a.encode(a.AuthMethod("k", "Key")) == {"id": "k", "name": "Key"}


@pytest.mark.parametrize(
    "obj,wire",
    [
        (a.UnknownUpdate("future", {"x": 1}), {"sessionUpdate": "future", "x": 1}),
        (a.UnknownContent("hologram", {"frames": 3}), {"type": "hologram", "frames": 3}),
        (a.UnknownContent("", {"text": "no type"}), {"text": "no type"}),
        (a.UnknownToolCallContent("widget", {"type": "widget"}), {"type": "widget"}),
        (a.UnknownConfigOption("slider", {"id": "s"}), {"type": "slider", "id": "s"}),
    ],
    ids=["update", "content", "content without a type", "tool content", "config option"],
)
def test_raw_objects_built_by_hand_get_their_tag(obj: Any, wire: dict[str, Any]) -> None:
    assert a.encode(obj) == wire


def test_the_encoded_json_is_a_copy() -> None:
    wire = {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "t",
            "rawInput": {"path": ["/a"]}, "_meta": {"k": {"v": 1}}}
    call = _update(wire)
    unknown = _update({"sessionUpdate": "future", "deep": {"x": [1]}})
    before = (repr(call), repr(unknown))
    out, raw = a.encode(call), a.encode(unknown)
    out["rawInput"]["path"].append("/b")
    out["_meta"]["k"]["v"] = 2
    raw["deep"]["x"].append(2)
    assert (repr(call), repr(unknown)) == before


# --------------------------------------------------------------------------
# Strict out: what JSON cannot hold, or a field of the wrong type, is refused

NAN, INF = float("nan"), float("inf")

REFUSED = {
    "NaN cost": (a.Cost(NAN, "USD"), ValueError, r"Cost\.amount"),
    "infinite priority": (a.TextContent("x", a.Annotations(priority=-INF)), ValueError,
                          r"Annotations\.priority"),
    "cost too big for a double": (a.Cost(10**400, "USD"), ValueError, r"Cost\.amount"),
    "NaN deep in raw input": (a.ToolCall("c", "t", raw_input={"x": [1, NAN]}), ValueError,
                              r"ToolCall\.raw_input"),
    "NaN in meta": (a.Plan((), meta={"n": INF}), ValueError, r"Plan\.meta"),
    "NaN in an unknown update": (a.UnknownUpdate("k", {"sessionUpdate": "k", "v": NAN}),
                                 ValueError, r"UnknownUpdate\.raw"),
    "a set in meta": (a.TextContent("x", meta={"s": {1}}), TypeError, r"TextContent\.meta.*set"),
    "a key that is not text": (a.TextContent("x", meta={1: "a"}), TypeError, "key"),
    "meta not an object": (a.TextContent("x", meta=["m"]), TypeError, r"TextContent\.meta"),
    "text not a str": (a.TextContent(5), TypeError, r"TextContent\.text must be a str, not int"),
    "negative size": (a.ResourceLink("u", "n", size=-1), ValueError, r"ResourceLink\.size"),
    "boolean size": (a.ResourceLink("u", "n", size=True), TypeError, r"ResourceLink\.size"),
    "fractional count": (a.UsageUpdate(1.5, 2), TypeError, r"UsageUpdate\.used"),
    "text for a boolean": (a.BooleanConfigOption("b", "B", "yes"), TypeError,
                           r"BooleanConfigOption\.current_value"),
    "text for a block": (a.ContentItem("hi"), TypeError, r"ContentItem\.content"),
    "text among the tool contents": (a.ToolCallUpdate("c", content=("hi",)), TypeError,
                                     r"ToolCallUpdate\.content"),
    "one str as the args": (a.McpServerStdio("s", "cmd", "-v"), TypeError,
                            r"McpServerStdio\.args"),
    "a dict as the env": (a.McpServerStdio("s", "cmd", env={"A": "1"}), TypeError,
                          r"McpServerStdio\.env"),
    "a raw that is not an object": (a.UnknownContent("x", "raw"), TypeError,
                                    r"UnknownContent\.raw"),
}


@pytest.mark.parametrize("obj,error,match", REFUSED.values(), ids=REFUSED.keys())
def test_refused(obj: Any, error: type[Exception], match: str) -> None:
    with pytest.raises(error, match=match):
        a.encode(obj)


@pytest.mark.parametrize("obj", [object(), {"type": "text", "text": "t"}, a.UNSET, "text",
                                 a.ContentChunk(a.TextContent("x"))],
                         ids=["object", "dict", "UNSET", "str", "chunk of no kind"])
def test_only_objects_of_the_module_encode(obj: object) -> None:
    with pytest.raises(TypeError, match="cannot encode"):
        a.encode(obj)


def test_a_decoded_non_finite_number_is_not_written() -> None:
    # Python's json reads NaN; it must not go back out.
    usage = a.decode_update(json.loads(
        '{"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":NaN,"currency":"X"}}'))
    assert isinstance(usage, a.UsageUpdate) and usage.cost is not None
    assert math.isnan(usage.cost.amount)
    with pytest.raises(ValueError, match="no form in JSON"):
        a.encode(usage)


# --------------------------------------------------------------------------
# MCP servers


def test_mcp_servers_built_by_hand() -> None:
    servers = [
        a.McpServerStdio("fs", "mcp-fs", ("--root", "/w"), (a.EnvVariable("LOG", "debug"),)),
        a.McpServerHttp("web", "https://h/mcp", (a.HttpHeader("Authorization", "Bearer k"),)),
        a.McpServerSse("ev", "https://h/sse"),
    ]
    assert [s.to_json() for s in servers] == [
        {"name": "fs", "command": "mcp-fs", "args": ["--root", "/w"],
         "env": [{"name": "LOG", "value": "debug"}]},
        {"type": "http", "name": "web", "url": "https://h/mcp",
         "headers": [{"name": "Authorization", "value": "Bearer k"}]},
        {"type": "sse", "name": "ev", "url": "https://h/sse", "headers": []},
    ]
    assert [a.decode_mcp_server(s.to_json()) for s in servers] == servers


@pytest.mark.parametrize(
    "wire",
    [
        None,
        {"type": "acp", "name": "a", "serverId": "x"},
        {"name": "no command"},
        {"command": "no name"},
        {"type": "http", "name": "no url"},
        {"type": "sse", "name": "s", "url": 5},
    ],
    ids=["not an object", "unknown transport", "stdio without command", "without name",
         "http without url", "sse with a numeric url"],
)
def test_malformed_mcp_server_is_an_error(wire: Any) -> None:
    with pytest.raises(a.AcpDecodeError):
        a.decode_mcp_server(wire)
