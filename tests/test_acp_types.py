"""Decoding what an agent sends into velnor_sdk.acp objects."""

from __future__ import annotations

import dataclasses
import importlib.util
import sys
from pathlib import Path
from typing import Any

import pytest

try:
    from velnor_sdk import acp as a
except ImportError:  # the package needs its native core; this module does not
    _path = Path(__file__).resolve().parents[1] / "python" / "velnor_sdk" / "acp.py"
    _found = importlib.util.spec_from_file_location("velnor_sdk_acp", _path)
    assert _found is not None and _found.loader is not None
    a = importlib.util.module_from_spec(_found)
    sys.modules[_found.name] = a
    _found.loader.exec_module(a)

META = {"trace": "t-1"}
TEXT = {"type": "text", "text": "hi"}
HI = a.TextContent("hi")

# --------------------------------------------------------------------------
# Content blocks

CONTENT_CASES = {
    "text": (TEXT, HI),
    "text with annotations and meta": (
        {
            "type": "text",
            "text": "x",
            "annotations": {
                "audience": ["user", "assistant", "robot", 7],
                "lastModified": "2025-01-02T03:04:05Z",
                "priority": 1,
                "_meta": META,
            },
            "_meta": META,
        },
        a.TextContent(
            "x",
            a.Annotations(("user", "assistant", "robot"), "2025-01-02T03:04:05Z", 1.0, META),
            META,
        ),
    ),
    "image": (
        {"type": "image", "data": "AAAA", "mimeType": "image/png", "uri": "file:///a.png"},
        a.ImageContent("AAAA", "image/png", "file:///a.png"),
    ),
    "audio": (
        {"type": "audio", "data": "BBBB", "mimeType": "audio/wav", "annotations": {}},
        a.AudioContent("BBBB", "audio/wav", a.Annotations()),
    ),
    "resource_link": (
        {
            "type": "resource_link",
            "uri": "file:///r.txt",
            "name": "r.txt",
            "title": "R",
            "description": "a file",
            "mimeType": "text/plain",
            "size": 12,
        },
        a.ResourceLink("file:///r.txt", "r.txt", "R", "a file", "text/plain", 12),
    ),
    "embedded text resource": (
        {"type": "resource",
         "resource": {"uri": "file:///t", "text": "body", "mimeType": "text/x"}},
        a.EmbeddedResource(a.TextResourceContents("file:///t", "body", "text/x")),
    ),
    "embedded blob resource": (
        {"type": "resource", "resource": {"uri": "file:///b", "blob": "Q0M="}, "_meta": META},
        a.EmbeddedResource(a.BlobResourceContents("file:///b", "Q0M="), meta=META),
    ),
    "optional members of the wrong type read as absent": (
        {
            "type": "resource_link",
            "uri": "u",
            "name": "n",
            "size": True,
            "title": 3,
            "annotations": "loud",
            "_meta": [1],
        },
        a.ResourceLink("u", "n"),
    ),
    "unknown type": (
        {"type": "hologram", "frames": 3},
        a.UnknownContent("hologram", {"type": "hologram", "frames": 3}),
    ),
    "image without mimeType": (
        {"type": "image", "data": "AAAA"},
        a.UnknownContent("image", {"type": "image", "data": "AAAA"}),
    ),
    "resource with neither text nor blob": (
        {"type": "resource", "resource": {"uri": "u"}},
        a.UnknownContent("resource", {"type": "resource", "resource": {"uri": "u"}}),
    ),
    "text whose text is not a string": (
        {"type": "text", "text": None},
        a.UnknownContent("text", {"type": "text", "text": None}),
    ),
    "no type": ({"text": "hi"}, a.UnknownContent("", {"text": "hi"})),
}


@pytest.mark.parametrize("wire,expected", CONTENT_CASES.values(), ids=CONTENT_CASES.keys())
def test_decode_content(wire: dict[str, Any], expected: object) -> None:
    assert a.decode_content(wire) == expected


def test_decode_content_rejects_a_non_object() -> None:
    with pytest.raises(a.AcpDecodeError):
        a.decode_content("hi")


# --------------------------------------------------------------------------
# Session updates, one or more per kind

DIFF_WIRE = {"type": "diff", "path": "/p/a.py", "oldText": "a", "newText": "b"}

UPDATE_CASES = {
    "user_message_chunk": (
        {"sessionUpdate": "user_message_chunk", "content": TEXT},
        a.UserMessageChunk(HI),
    ),
    "agent_message_chunk": (
        {"sessionUpdate": "agent_message_chunk", "content": TEXT, "messageId": "m1", "_meta": META},
        a.AgentMessageChunk(HI, "m1", META),
    ),
    "agent_thought_chunk": (
        {"sessionUpdate": "agent_thought_chunk", "content": TEXT, "messageId": None},
        a.AgentThoughtChunk(HI),
    ),
    "tool_call with only what is required": (
        {"sessionUpdate": "tool_call", "toolCallId": "c1", "title": "Read"},
        a.ToolCall("c1", "Read", a.ToolKind.OTHER, a.ToolCallStatus.PENDING, (), (), None, None),
    ),
    "tool_call with everything": (
        {
            "sessionUpdate": "tool_call",
            "toolCallId": "c1",
            "title": "Edit a.py",
            "kind": "edit",
            "status": "in_progress",
            "name": "edit_file",
            "content": [
                {"type": "content", "content": TEXT, "_meta": META},
                DIFF_WIRE,
                {"type": "diff", "path": "/p/new.py", "newText": "n"},
                {"type": "terminal", "terminalId": "term-1"},
                {"type": "widget", "w": 1},
                {"type": "diff", "path": "/p/x"},
                "not an object",
            ],
            "locations": [{"path": "/p/a.py", "line": 3}, {"path": "/p/b.py"}, {"line": 4}],
            "rawInput": {"path": "/p/a.py"},
            "rawOutput": ["ok"],
            "_meta": META,
        },
        a.ToolCall(
            "c1",
            "Edit a.py",
            a.ToolKind.EDIT,
            a.ToolCallStatus.IN_PROGRESS,
            (
                a.ContentItem(HI, META),
                a.Diff("/p/a.py", "a", "b"),
                a.Diff("/p/new.py", None, "n"),
                a.TerminalItem("term-1"),
                a.UnknownToolCallContent("widget", {"type": "widget", "w": 1}),
                a.UnknownToolCallContent("diff", {"type": "diff", "path": "/p/x"}),
            ),
            (a.ToolCallLocation("/p/a.py", 3), a.ToolCallLocation("/p/b.py")),
            {"path": "/p/a.py"},
            ["ok"],
            "edit_file",
            META,
        ),
    ),
    "tool_call with an unknown kind and status": (
        {"sessionUpdate": "tool_call", "toolCallId": "c", "title": "t", "kind": "teleport",
         "status": "paused"},
        a.ToolCall("c", "t", "teleport", "paused"),
    ),
    "tool_call_update with only the id leaves everything unchanged": (
        {"sessionUpdate": "tool_call_update", "toolCallId": "c1"},
        a.ToolCallUpdate("c1", None, None, None, None, None, None, None, None, None),
    ),
    "tool_call_update replacing content and clearing locations": (
        {
            "sessionUpdate": "tool_call_update",
            "toolCallId": "c1",
            "status": "completed",
            "title": "Done",
            "kind": "execute",
            "content": [DIFF_WIRE],
            "locations": [],
            "rawOutput": {"exit": 0},
        },
        a.ToolCallUpdate(
            "c1",
            title="Done",
            kind=a.ToolKind.EXECUTE,
            status=a.ToolCallStatus.COMPLETED,
            content=(a.Diff("/p/a.py", "a", "b"),),
            locations=(),
            raw_output={"exit": 0},
        ),
    ),
    "plan": (
        {
            "sessionUpdate": "plan",
            "entries": [
                {"content": "read", "priority": "high", "status": "completed"},
                {"content": "write", "priority": "urgent", "status": "blocked", "_meta": META},
                {"content": "no status", "priority": "low"},
            ],
        },
        a.Plan(
            (
                a.PlanEntry("read", a.PlanEntryPriority.HIGH, a.PlanEntryStatus.COMPLETED),
                a.PlanEntry("write", "urgent", "blocked", META),
            )
        ),
    ),
    "available_commands_update": (
        {
            "sessionUpdate": "available_commands_update",
            "availableCommands": [
                {"name": "web", "description": "Search", "input": {"hint": "query"}},
                {"name": "plan", "description": "Plan it", "input": None},
                {"name": "odd", "description": "unknown input form", "input": {"fields": []}},
                {"name": "no description"},
            ],
        },
        a.AvailableCommandsUpdate(
            (
                a.AvailableCommand("web", "Search", a.UnstructuredCommandInput("query")),
                a.AvailableCommand("plan", "Plan it"),
                a.AvailableCommand("odd", "unknown input form"),
            )
        ),
    ),
    "current_mode_update": (
        {"sessionUpdate": "current_mode_update", "currentModeId": "architect"},
        a.CurrentModeUpdate("architect"),
    ),
    "config_option_update": (
        {
            "sessionUpdate": "config_option_update",
            "configOptions": [
                {"type": "boolean", "id": "fast", "name": "Fast", "currentValue": True}
            ],
        },
        a.ConfigOptionUpdate((a.BooleanConfigOption("fast", "Fast", True),)),
    ),
    "session_info_update setting the title": (
        {"sessionUpdate": "session_info_update", "title": "Fix bug", "updatedAt": "2025-05-01"},
        a.SessionInfoUpdate("Fix bug", "2025-05-01"),
    ),
    "session_info_update: null clears, absent leaves unchanged": (
        {"sessionUpdate": "session_info_update", "title": None},
        a.SessionInfoUpdate(None, a.UNSET),
    ),
    "session_info_update with a title of the wrong type changes nothing": (
        {"sessionUpdate": "session_info_update", "title": 5, "_meta": META},
        a.SessionInfoUpdate(a.UNSET, a.UNSET, META),
    ),
    "usage_update with cost": (
        {"sessionUpdate": "usage_update", "used": 1200, "size": 200000,
         "cost": {"amount": 0.5, "currency": "USD"}},
        a.UsageUpdate(1200, 200000, a.Cost(0.5, "USD")),
    ),
    "usage_update with a malformed cost": (
        {"sessionUpdate": "usage_update", "used": 0, "size": 10, "cost": {"amount": "1"}},
        a.UsageUpdate(0, 10),
    ),
}


@pytest.mark.parametrize("wire,expected", UPDATE_CASES.values(), ids=UPDATE_CASES.keys())
def test_decode_update(wire: dict[str, Any], expected: object) -> None:
    assert a.decode_update(wire) == expected
    with_id = a.decode_update(wire, "sess-1")
    assert with_id == dataclasses.replace(expected, session_id="sess-1")


_CALL = UPDATE_CASES["tool_call with everything"][0]
_CALL_UPDATE = UPDATE_CASES["tool_call_update replacing content and clearing locations"][0]
_PLAN = UPDATE_CASES["plan"][0]
_ANNOTATED = {"sessionUpdate": "agent_message_chunk",
              "content": CONTENT_CASES["text with annotations and meta"][0]}
_CATEGORIZED = {"sessionUpdate": "config_option_update",
                "configOptions": [{"type": "boolean", "id": "b", "name": "B",
                                   "currentValue": True, "category": "thought_level"}]}

ENUM_FIELDS = {
    "tool_call kind": (_CALL, lambda u: u.kind, a.ToolKind.EDIT),
    "tool_call status": (_CALL, lambda u: u.status, a.ToolCallStatus.IN_PROGRESS),
    "tool_call_update kind": (_CALL_UPDATE, lambda u: u.kind, a.ToolKind.EXECUTE),
    "tool_call_update status": (_CALL_UPDATE, lambda u: u.status, a.ToolCallStatus.COMPLETED),
    "plan entry priority": (_PLAN, lambda u: u.entries[0].priority, a.PlanEntryPriority.HIGH),
    "plan entry status": (_PLAN, lambda u: u.entries[0].status, a.PlanEntryStatus.COMPLETED),
    "annotation audience": (_ANNOTATED, lambda u: u.content.annotations.audience[0], a.Role.USER),
    "config option category": (_CATEGORIZED, lambda u: u.config_options[0].category,
                               a.ConfigOptionCategory.THOUGHT_LEVEL),
}


@pytest.mark.parametrize("wire,get,member", ENUM_FIELDS.values(), ids=ENUM_FIELDS.keys())
def test_known_enum_values_decode_to_members(
    wire: dict[str, Any], get: Any, member: object
) -> None:
    # Equality alone cannot tell: a StrEnum member equals its plain string.
    assert get(a.decode_update(wire)) is member


def test_unknown_enum_values_stay_plain_str() -> None:
    odd = a.decode_update(UPDATE_CASES["tool_call with an unknown kind and status"][0])
    assert isinstance(odd, a.ToolCall)
    assert type(odd.kind) is str and type(odd.status) is str


BROKEN_OR_UNKNOWN = {
    "a kind this module does not type": {"sessionUpdate": "plan_update", "planId": "p"},
    "tool_call without toolCallId": {"sessionUpdate": "tool_call", "title": "t"},
    "tool_call without title": {"sessionUpdate": "tool_call", "toolCallId": "c"},
    "tool_call_update with a numeric id": {"sessionUpdate": "tool_call_update", "toolCallId": 1},
    "chunk whose content is a string": {"sessionUpdate": "agent_message_chunk", "content": "hi"},
    "chunk without content": {"sessionUpdate": "user_message_chunk"},
    "plan whose entries are not a list": {"sessionUpdate": "plan", "entries": {}},
    "commands update without commands": {"sessionUpdate": "available_commands_update"},
    "mode update without a mode": {"sessionUpdate": "current_mode_update", "currentModeId": None},
    "config update without options": {"sessionUpdate": "config_option_update"},
    "usage with a boolean count": {"sessionUpdate": "usage_update", "used": True, "size": 1},
    "usage with a negative count": {"sessionUpdate": "usage_update", "used": -1, "size": 1},
}


@pytest.mark.parametrize("wire", BROKEN_OR_UNKNOWN.values(), ids=BROKEN_OR_UNKNOWN.keys())
def test_unknown_or_malformed_update_is_kept_raw(wire: dict[str, Any]) -> None:
    assert a.decode_update(wire, "s") == a.UnknownUpdate(wire["sessionUpdate"], wire, "s")


@pytest.mark.parametrize("wire", [None, [], "agent_message_chunk", {"content": TEXT},
                                  {"sessionUpdate": 3}])
def test_update_without_a_kind_is_an_error(wire: object) -> None:
    with pytest.raises(a.AcpDecodeError):
        a.decode_update(wire)


# --------------------------------------------------------------------------
# Notifications

NOTIFICATION_CASES = {
    "session/update": (
        {"jsonrpc": "2.0", "method": "session/update",
         "params": {"sessionId": "s9", "update": {"sessionUpdate": "agent_message_chunk",
                                                  "content": TEXT}}},
        a.AgentMessageChunk(HI, session_id="s9"),
    ),
    "session/update of an unknown kind": (
        {"method": "session/update",
         "params": {"sessionId": "s9", "update": {"sessionUpdate": "notice", "text": "!"}}},
        a.UnknownUpdate("notice", {"sessionUpdate": "notice", "text": "!"}, "s9"),
    ),
    "extension method keeps its underscore": (
        {"method": "_vendor/progress", "params": {"pct": 40}},
        a.ExtNotification("_vendor/progress", {"pct": 40}),
    ),
    "extension without params": ({"method": "_ping"}, a.ExtNotification("_ping")),
    "another protocol notification": (
        {"method": "elicitation/complete", "params": {"elicitationId": "e"}},
        a.ExtNotification("elicitation/complete", {"elicitationId": "e"}),
    ),
}


@pytest.mark.parametrize("wire,expected", NOTIFICATION_CASES.values(),
                         ids=NOTIFICATION_CASES.keys())
def test_decode_notification(wire: dict[str, Any], expected: object) -> None:
    assert a.decode_notification(wire) == expected


@pytest.mark.parametrize(
    "wire",
    [
        {"params": {}},
        {"method": "session/update"},
        {"method": "session/update",
         "params": {"update": {"sessionUpdate": "plan", "entries": []}}},
        {"method": "session/update", "params": {"sessionId": "s", "update": None}},
    ],
    ids=["no method", "no params", "no sessionId", "no update"],
)
def test_malformed_notification_is_an_error(wire: dict[str, Any]) -> None:
    with pytest.raises(a.AcpDecodeError):
        a.decode_notification(wire)


# --------------------------------------------------------------------------
# Config options

FLAT = [{"value": "fast", "name": "Fast"}, {"value": "deep", "name": "Deep", "description": "slow"}]

CONFIG_CASES = {
    "select with flat options": (
        {"type": "select", "id": "model", "name": "Model", "category": "model",
         "description": "Which model", "currentValue": "fast", "options": FLAT + [{"name": "x"}]},
        a.SelectConfigOption(
            "model", "Model", "fast",
            (a.SelectOption("fast", "Fast"), a.SelectOption("deep", "Deep", "slow")),
            "Which model", a.ConfigOptionCategory.MODEL,
        ),
    ),
    "select with groups": (
        {"type": "select", "id": "m", "name": "M", "currentValue": "deep", "category": "_vendor",
         "options": [{"group": "g1", "name": "Group 1", "options": FLAT, "_meta": META},
                     {"group": "g2", "name": "Empty", "options": []},
                     {"group": "g3", "name": "No options"}]},
        a.SelectConfigOption(
            "m", "M", "deep",
            (a.SelectGroup("g1", "Group 1",
                           (a.SelectOption("fast", "Fast"), a.SelectOption("deep", "Deep", "slow")),
                           META),
             a.SelectGroup("g2", "Empty", ())),
            category="_vendor",
        ),
    ),
    "boolean": (
        {"type": "boolean", "id": "web", "name": "Web", "currentValue": False, "_meta": META},
        a.BooleanConfigOption("web", "Web", False, meta=META),
    ),
    "unknown type": (
        {"type": "slider", "id": "t", "name": "T", "currentValue": 0.5},
        a.UnknownConfigOption("slider", {"type": "slider", "id": "t", "name": "T",
                                         "currentValue": 0.5}),
    ),
    "boolean with a string value": (
        {"type": "boolean", "id": "b", "name": "B", "currentValue": "true"},
        a.UnknownConfigOption("boolean", {"type": "boolean", "id": "b", "name": "B",
                                          "currentValue": "true"}),
    ),
    "select without options": (
        {"type": "select", "id": "s", "name": "S", "currentValue": "a"},
        a.UnknownConfigOption("select", {"type": "select", "id": "s", "name": "S",
                                         "currentValue": "a"}),
    ),
}


@pytest.mark.parametrize("wire,expected", CONFIG_CASES.values(), ids=CONFIG_CASES.keys())
def test_decode_config_option(wire: dict[str, Any], expected: object) -> None:
    assert a.decode_config_options([wire, "junk"]) == (expected,)


def test_config_options_list_forms() -> None:
    assert a.decode_config_options(None) == ()
    assert a.decode_config_options([]) == ()
    with pytest.raises(a.AcpDecodeError):
        a.decode_config_options({"type": "boolean"})


# --------------------------------------------------------------------------
# Handshake, sessions, turn end


TERMINAL_AUTH = {"type": "terminal", "id": "login", "name": "Log in", "args": ["--login"],
                 "env": {"A": "1"}}
AGENT_AUTH = {"id": "key", "name": "API key", "description": "Set KEY"}
CAPS = {
    "loadSession": True,
    "promptCapabilities": {"image": True, "audio": True, "embeddedContext": True},
    "mcpCapabilities": {"http": True, "sse": True, "acp": True, "_meta": META},
    "sessionCapabilities": {"list": {}, "delete": {}, "additionalDirectories": {}, "fork": {},
                            "resume": {}, "close": {}, "teleport": {}},
    "auth": {"logout": {}},
    "nes": {},
}
INITIALIZE_RESULT = {
    "protocolVersion": 1,
    "agentCapabilities": CAPS,
    "agentInfo": {"name": "agent", "title": "Agent", "version": "1.2.3"},
    "authMethods": [TERMINAL_AUTH, AGENT_AUTH, {"id": "no name"}],
    "_meta": META,
}


def test_initialize_with_every_capability() -> None:
    terminal_auth, agent_auth, caps = TERMINAL_AUTH, AGENT_AUTH, CAPS
    assert a.decode_initialize(INITIALIZE_RESULT) == a.InitializeResult(
        1,
        a.AgentCapabilities(
            True,
            a.PromptCapabilities(True, True, True),
            a.McpCapabilities(True, True, True, META),
            a.SessionCapabilities(True, True, True, True, True, True, None,
                                  caps["sessionCapabilities"]),
            a.AgentAuthCapabilities(True),
            None,
            caps,
        ),
        a.Implementation("agent", "Agent", "1.2.3"),
        (a.AuthMethod("login", "Log in", None, "terminal", None, terminal_auth),
         a.AuthMethod("key", "API key", "Set KEY", "agent", None, agent_auth)),
        META,
    )


def test_initialize_with_only_a_version_has_everything_off() -> None:
    result = a.decode_initialize(
        {"protocolVersion": 1, "agentCapabilities": {"sessionCapabilities": {"list": None},
                                                     "loadSession": "yes"},
         "agentInfo": {"name": "no version"}}
    )
    caps = result.agent_capabilities
    assert (caps.load_session, caps.session.list, caps.prompt.image, caps.mcp.http,
            caps.auth.logout) == (False, False, False, False, False)
    assert result.agent_info is None and result.auth_methods == ()


@pytest.mark.parametrize("result", [None, {}, {"protocolVersion": "1"},
                                    {"protocolVersion": True}])
def test_initialize_without_a_version_is_an_error(result: object) -> None:
    with pytest.raises(a.AcpDecodeError):
        a.decode_initialize(result)


NEW_SESSION = {
    "sessionId": "s1",
    "modes": {
        "currentModeId": "ask",
        "availableModes": [{"id": "ask", "name": "Ask"},
                           {"id": "code", "name": "Code", "description": "Writes code"},
                           {"name": "no id"}],
    },
    "configOptions": [
        {"type": "select", "id": "model", "name": "Model", "category": "model",
         "currentValue": "small", "options": [{"value": "small", "name": "Small"},
                                              {"value": "large", "name": "Large"}]},
        {"type": "select", "id": "mode", "name": "Mode", "category": "mode",
         "currentValue": "ask", "options": [{"value": "ask", "name": "Ask"}]},
    ],
    "_meta": META,
}


def test_new_session_with_modes_and_config_options() -> None:
    assert a.decode_session(None, NEW_SESSION) == a.Session(
        "s1",
        a.SessionModes("ask", (a.SessionMode("ask", "Ask"),
                               a.SessionMode("code", "Code", "Writes code"))),
        (
            a.SelectConfigOption("model", "Model", "small",
                                 (a.SelectOption("small", "Small"),
                                  a.SelectOption("large", "Large")),
                                 category=a.ConfigOptionCategory.MODEL),
            a.SelectConfigOption("mode", "Mode", "ask", (a.SelectOption("ask", "Ask"),),
                                 category=a.ConfigOptionCategory.MODE),
        ),
        META,
    )


@pytest.mark.parametrize(
    "session_id,result,expected",
    [
        ("loaded", {}, a.Session("loaded")),
        ("loaded", None, a.Session("loaded")),
        ("source", {"sessionId": "forked", "configOptions": None}, a.Session("forked")),
        ("s", {"modes": {"currentModeId": "x"}}, a.Session("s")),
    ],
    ids=["load", "null result", "fork gives its own id", "malformed modes"],
)
def test_session_results(session_id: str, result: object, expected: a.Session) -> None:
    assert a.decode_session(session_id, result) == expected


@pytest.mark.parametrize("result", [{}, [], {"sessionId": 5}])
def test_session_without_any_id_is_an_error(result: object) -> None:
    with pytest.raises(a.AcpDecodeError):
        a.decode_session(None, result)


SESSION_LIST = {
    "sessions": [
        {"sessionId": "s1", "cwd": "/w", "title": "First", "updatedAt": "2025-01-01",
         "additionalDirectories": ["/x", 3], "_meta": META},
        {"sessionId": "s2", "cwd": "/w"},
        {"sessionId": "s3"},
    ],
    "nextCursor": "page-2",
}


def test_session_list_with_cursor() -> None:
    assert a.decode_session_list(SESSION_LIST) == a.SessionListing(
        (a.SessionInfo("s1", "/w", "First", "2025-01-01", ("/x",), META),
         a.SessionInfo("s2", "/w")),
        "page-2",
    )
    assert a.decode_session_list({"sessions": []}) == a.SessionListing(())
    with pytest.raises(a.AcpDecodeError):
        a.decode_session_list({"nextCursor": "c"})


STOP_REASONS = [
    ("end_turn", a.StopReason.END_TURN),
    ("max_tokens", a.StopReason.MAX_TOKENS),
    ("max_turn_requests", a.StopReason.MAX_TURN_REQUESTS),
    ("refusal", a.StopReason.REFUSAL),
    ("cancelled", a.StopReason.CANCELLED),
]


@pytest.mark.parametrize("text,expected", STOP_REASONS)
def test_stop_reason_names(text: str, expected: a.StopReason) -> None:
    assert a.decode_stop_reason(text) is expected


# Only the wire's names are members: the native layer's CamelCase names
# ("EndTurn") are not the protocol's and read like any unknown reason.
@pytest.mark.parametrize("text", ["paused", "EndTurn", "Cancelled", "END_TURN"])
def test_unknown_stop_reason_stays_a_string(text: str) -> None:
    reason = a.decode_stop_reason(text)
    assert reason == text and type(reason) is str


def test_stop_reason_that_is_no_string_fails() -> None:
    with pytest.raises(a.AcpDecodeError):
        a.decode_stop_reason(None)


def test_prompt_response() -> None:
    usage = {"totalTokens": 30, "inputTokens": 20, "outputTokens": 10, "thoughtTokens": 4}
    assert a.decode_prompt_response({"stopReason": "refusal", "usage": usage}, "s") == a.TurnEnd(
        a.StopReason.REFUSAL, a.Usage(30, 20, 10, 4), session_id="s"
    )
    assert a.decode_prompt_response(
        {"stopReason": "end_turn", "usage": {"totalTokens": 1}}
    ) == a.TurnEnd(a.StopReason.END_TURN)
    with pytest.raises(a.AcpDecodeError):
        a.decode_prompt_response({})


def test_permission_option() -> None:
    assert a.decode_permission_option(
        {"optionId": "o1", "name": "Allow", "kind": "allow_always", "extra": 1}
    ) == a.PermissionOption("o1", "Allow", a.PermissionOptionKind.ALLOW_ALWAYS)
    assert a.decode_permission_option(
        {"optionId": "o1", "name": "Deny", "kind": "reject_once"}
    ).kind is a.PermissionOptionKind.REJECT_ONCE
    assert a.decode_permission_option(
        {"optionId": "o2", "name": "Later", "kind": "ask_later"}
    ) == a.PermissionOption("o2", "Later", "ask_later")
    with pytest.raises(a.AcpDecodeError):
        a.decode_permission_option({"optionId": "o3", "name": "No kind"})


def test_decoded_objects_are_immutable() -> None:
    chunk = a.decode_update({"sessionUpdate": "agent_message_chunk", "content": TEXT})
    with pytest.raises(dataclasses.FrozenInstanceError):
        chunk.session_id = "other"
