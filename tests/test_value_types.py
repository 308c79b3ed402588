"""The enumerations and value records of velnor_sdk._velnor_sdk."""

from __future__ import annotations

import inspect
import subprocess
import sys

import pytest

from velnor_sdk import _velnor_sdk as m

MessageRole = m.MessageRole
ContentType = m.ContentType
UpdateKind = m.UpdateKind

ENUMS = {
    MessageRole: ["User", "Assistant", "System", "Tool"],
    ContentType: ["Text", "ToolUse", "ToolResult", "Image", "Error"],
    UpdateKind: [
        "TextDelta", "ThoughtDelta", "ToolUseStart", "ToolUseEnd", "ToolUseUpdate",
        "ModeChange", "Plan", "ConfigUpdate", "CommandsUpdate", "Usage", "SessionInfo",
        "Done", "Error", "RateLimit",
    ],
}

VALUE_CLASSES = [
    "Capabilities", "MessageRole", "ContentType", "ContentBlock", "Message", "UpdateKind",
    "SessionUpdate", "ClientConfig", "ToolDefinition", "PermissionRequest",
    "PermissionResponse", "ResultMessage", "StreamEvent",
]


def text_block(text: str | None) -> m.ContentBlock:
    return m.ContentBlock(ContentType.Text, text)


def message(text: str, role: m.MessageRole = MessageRole.Assistant) -> m.Message:
    return m.Message(role, [text_block(text)])


# One instance of every record, for the checks that apply to all of them.
def sample_records() -> list[object]:
    return [
        m.Capabilities(),
        m.ContentBlock(ContentType.Text),
        message("hi"),
        m.SessionUpdate(UpdateKind.Done),
        m.ClientConfig(["agent"]),
        m.ToolDefinition("t", "d", "{}"),
        m.PermissionRequest("t", "{}"),
        m.PermissionResponse("allow"),
        m.ResultMessage("result", 1, False, 1, "s"),
        m.StreamEvent("u", "s", "{}"),
    ]


def test_value_classes_are_registered_in_order() -> None:
    names = [n for n in vars(m) if n in VALUE_CLASSES]
    assert names == VALUE_CLASSES
    assert [getattr(m, n).__name__ for n in names] == VALUE_CLASSES


def test_import_emits_no_warnings() -> None:
    # a class created without a module would warn, and fail imports under -W error
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import velnor_sdk._velnor_sdk"],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, proc.stderr


# ---- enumerations ----


@pytest.mark.parametrize("cls", list(ENUMS), ids=lambda c: c.__name__)
def test_enum_values_ordinals_and_names(cls: type) -> None:
    assert cls.__doc__ in {
        "The role of a message sender.",
        "Content type within a message.",
        "The kind of streaming update from the agent.",
    }
    for ordinal, name in enumerate(ENUMS[cls]):
        value = getattr(cls, name)
        assert type(value) is cls
        assert int(value) == ordinal
        assert repr(value) == str(value) == f"{cls.__name__}.{name}"
        assert getattr(cls, name) is value  # created once, with the class


@pytest.mark.parametrize(
    "lhs, rhs, equal",
    [
        (UpdateKind.Plan, UpdateKind.Plan, True),
        (UpdateKind.Plan, UpdateKind.Done, False),
        (UpdateKind.Plan, 6, True),
        (6, UpdateKind.Plan, True),
        (UpdateKind.Plan, 7, False),
        (MessageRole.Assistant, True, True),
        (MessageRole.User, False, True),
        (ContentType.Text, 0, True),
        (UpdateKind.RateLimit, 13, True),
        (UpdateKind.Plan, 2**80, False),
        (UpdateKind.Plan, -6, False),
        # anything with __index__ takes part, a float or a str does not
        (UpdateKind.Plan, type("Six", (), {"__index__": lambda self: 6})(), True),
        (UpdateKind.Plan, 6.0, False),
        (ContentType.Text, "Text", False),
        (ContentType.Text, None, False),
        # different enumerations never convert to each other's ordinals
        (MessageRole.User, ContentType.Text, False),
        (ContentType.Text, MessageRole.User, False),
        (UpdateKind.TextDelta, MessageRole.User, False),
    ],
)
def test_enum_equality(lhs: object, rhs: object, equal: bool) -> None:
    assert (lhs == rhs) is equal
    assert (lhs != rhs) is (not equal)


def test_enum_equality_propagates_index_errors() -> None:
    class Broken:
        def __index__(self) -> int:
            raise ValueError("no index")

    with pytest.raises(ValueError, match="no index"):
        _ = UpdateKind.Plan == Broken()


@pytest.mark.parametrize("rhs", [ContentType.Image, 3, 3.0], ids=["enum", "int", "float"])
@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_enum_ordering_is_refused(op: str, rhs: object) -> None:
    with pytest.raises(TypeError):
        eval(f"lhs {op} rhs", {"lhs": ContentType.Text, "rhs": rhs})


@pytest.mark.parametrize("cls", list(ENUMS), ids=lambda c: c.__name__)
def test_enum_is_unhashable_and_not_constructible(cls: type) -> None:
    value = getattr(cls, ENUMS[cls][-1])
    for use in (hash, lambda v: {v: 1}, lambda v: {v}):
        with pytest.raises(TypeError):
            use(value)
    for args in [(), (0,), (ENUMS[cls][0],)]:
        with pytest.raises(TypeError):
            cls(*args)


def test_enum_is_not_an_index() -> None:
    # int() works, but an enumeration is not an integer elsewhere
    with pytest.raises(TypeError):
        [10, 11][MessageRole.Assistant]
    with pytest.raises(TypeError):
        m.ResultMessage("r", UpdateKind.Plan, False, 1, "s")


def test_enum_values_handed_out_are_new_equal_instances() -> None:
    kind = m.SessionUpdate(UpdateKind.Plan).kind
    assert type(kind) is UpdateKind
    assert kind == UpdateKind.Plan
    assert kind is not UpdateKind.Plan
    assert repr(kind) == "UpdateKind.Plan"
    block = m.ContentBlock(ContentType.Image)
    assert block.content_type == ContentType.Image and int(block.content_type) == 3
    assert message("x", MessageRole.Tool).role == MessageRole.Tool


# ---- properties shared by all thirteen classes ----


@pytest.mark.parametrize("name", VALUE_CLASSES)
def test_classes_cannot_be_subclassed(name: str) -> None:
    with pytest.raises(TypeError):
        type("Sub", (getattr(m, name),), {})


@pytest.mark.parametrize(
    "obj",
    sample_records() + [UpdateKind.Plan, MessageRole.User, ContentType.Text],
    ids=lambda o: type(o).__name__,
)
def test_instances_have_no_dict_and_no_new_attributes(obj: object) -> None:
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1  # type: ignore[attr-defined]
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(obj)


# ---- signatures and docstrings ----

P = inspect.Parameter
REQUIRED = P.empty

SIGNATURES = {
    m.Capabilities: (
        "(sessions=False, tools=False, proxy=False, modes=..., models=...)",
        "Agent capabilities advertised during the `initialize` handshake.",
        [("sessions", False), ("tools", False), ("proxy", False), ("modes", ...),
         ("models", ...)],
    ),
    m.ContentBlock: (
        "(content_type, text=None, tool_name=None, tool_input=None, tool_use_id=None)",
        "A single content block inside a [`Message`].",
        [("content_type", REQUIRED), ("text", None), ("tool_name", None), ("tool_input", None),
         ("tool_use_id", None)],
    ),
    m.Message: (
        "(role, content, session_id=None, stop_reason=None)",
        "A message exchanged between client and agent.",
        [("role", REQUIRED), ("content", REQUIRED), ("session_id", None),
         ("stop_reason", None)],
    ),
    m.SessionUpdate: (
        "(kind, text=None, tool_name=None, tool_input=None, tool_use_id=None, error=None, "
        "stop_reason=None, tool_kind=None, tool_status=None, tool_content=None, "
        "tool_locations=None, mode_id=None, plan_json=None, config_json=None, "
        "commands_json=None, usage_json=None, session_info_json=None, rate_limit_json=None)",
        "A real-time streaming update from the agent during a session.",
        [("kind", REQUIRED)] + [(n, None) for n in [
            "text", "tool_name", "tool_input", "tool_use_id", "error", "stop_reason",
            "tool_kind", "tool_status", "tool_content", "tool_locations", "mode_id",
            "plan_json", "config_json", "commands_json", "usage_json", "session_info_json",
            "rate_limit_json"]],
    ),
    m.ClientConfig: (
        "(command, cwd=None, env=..., timeout_secs=30)",
        "Configuration for a velnor [`Client`] connection.",
        [("command", REQUIRED), ("cwd", None), ("env", ...), ("timeout_secs", 30)],
    ),
    m.ToolDefinition: (
        "(name, description, input_schema)",
        "Schema definition for a tool exposed to the agent.",
        [("name", REQUIRED), ("description", REQUIRED), ("input_schema", REQUIRED)],
    ),
    m.PermissionRequest: (
        "(tool_name, tool_input, tool_use_id=None, session_id=None)",
        "A permission check request sent from agent to SDK via the control protocol.",
        [("tool_name", REQUIRED), ("tool_input", REQUIRED), ("tool_use_id", None),
         ("session_id", None)],
    ),
    m.PermissionResponse: (
        "(decision, reason=None)",
        "The SDK's response to a permission check.",
        [("decision", REQUIRED), ("reason", None)],
    ),
    m.ResultMessage: (
        "(subtype, duration_ms, is_error, num_turns, session_id, total_cost_usd=None, "
        "result=None)",
        "Final result message sent by the agent when a query completes.",
        [("subtype", REQUIRED), ("duration_ms", REQUIRED), ("is_error", REQUIRED),
         ("num_turns", REQUIRED), ("session_id", REQUIRED), ("total_cost_usd", None),
         ("result", None)],
    ),
    m.StreamEvent: (
        "(uuid, session_id, event)",
        "A streaming event received from the agent during a query.",
        [("uuid", REQUIRED), ("session_id", REQUIRED), ("event", REQUIRED)],
    ),
}


@pytest.mark.parametrize("cls", list(SIGNATURES), ids=lambda c: c.__name__)
def test_record_signature_and_docstring(cls: type) -> None:
    text_sig, doc, params = SIGNATURES[cls]
    assert cls.__text_signature__ == text_sig
    assert cls.__doc__ == doc
    sig = inspect.signature(cls)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params
    assert all(p.kind is P.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    # keywords bind as the signature says
    required = [name for name, default in params if default is REQUIRED]
    with pytest.raises(TypeError, match=required[0] if required else "unexpected"):
        cls() if required else cls(no_such_parameter=1)


def test_message_text_method_signature_and_doc() -> None:
    assert list(inspect.signature(m.Message.text).parameters) == ["self"]
    assert m.Message.text.__doc__ == (
        "Convenience: return concatenated text of all `Text` content blocks."
    )


FIELD_DOCS = [
    (m.Capabilities, "sessions", "Whether the agent supports session management."),
    (m.Capabilities, "tools", "Whether the agent supports tool registration via MCP."),
    (m.Capabilities, "proxy", "Whether the agent supports proxy chains."),
    (m.Capabilities, "modes", 'Supported agent modes (e.g. "ask", "code", "architect").'),
    (m.Capabilities, "models", "Supported model identifiers."),
    (m.ContentBlock, "content_type", None),
    (m.ContentBlock, "tool_use_id", None),
    (m.Message, "role", None),
    (m.Message, "content", None),
    (m.Message, "stop_reason", 'Why the prompt turn ended (e.g. "EndTurn", "Cancelled").'),
    (m.SessionUpdate, "kind", None),
    (m.SessionUpdate, "error", None),
    (m.SessionUpdate, "stop_reason",
     "Why the prompt turn ended (end_turn, max_tokens, cancelled, etc.)."),
    (m.SessionUpdate, "tool_kind", "Tool kind (read, edit, execute, etc.)."),
    (m.SessionUpdate, "tool_status", "Tool status (pending, in_progress, completed, failed)."),
    (m.SessionUpdate, "tool_content", "Tool output content as JSON string."),
    (m.SessionUpdate, "tool_locations", "Tool file locations as JSON string."),
    (m.SessionUpdate, "mode_id", "Current mode ID."),
    (m.SessionUpdate, "plan_json", "Plan entries as JSON string."),
    (m.SessionUpdate, "config_json", "Config options as JSON string."),
    (m.SessionUpdate, "commands_json", "Available commands as JSON string."),
    (m.SessionUpdate, "usage_json", "Token usage data as JSON string."),
    (m.SessionUpdate, "session_info_json", "Session info as JSON string."),
    (m.SessionUpdate, "rate_limit_json", "Rate limit event data as JSON string."),
    (m.ClientConfig, "cwd", "Working directory for the spawned agent process."),
    (m.ClientConfig, "env", "Additional environment variables passed to the agent."),
    (m.ClientConfig, "timeout_secs", "Connection timeout in seconds."),
    (m.ToolDefinition, "name", None),
    (m.ToolDefinition, "input_schema", "JSON Schema string for the tool's input parameters."),
    (m.PermissionRequest, "tool_name", "The name of the tool the agent wants to use."),
    (m.PermissionRequest, "tool_input", "JSON-serialized tool input parameters."),
    (m.PermissionRequest, "tool_use_id", "Unique identifier for this tool use invocation."),
    (m.PermissionRequest, "session_id", "Session in which the tool use occurs."),
    (m.PermissionResponse, "decision", '"allow" or "deny".'),
    (m.PermissionResponse, "reason", "Reason for denial (if denied)."),
    (m.ResultMessage, "subtype", 'Result subtype (e.g. "result").'),
    (m.ResultMessage, "duration_ms", "Total duration of the query in milliseconds."),
    (m.ResultMessage, "is_error", "Whether the result represents an error."),
    (m.ResultMessage, "num_turns", "Number of conversation turns consumed."),
    (m.ResultMessage, "session_id", "Session identifier."),
    (m.ResultMessage, "total_cost_usd", "Total cost in USD (if available)."),
    (m.ResultMessage, "result", "The final result text (if available)."),
    (m.StreamEvent, "uuid", "Unique identifier for this event."),
    (m.StreamEvent, "session_id", "Session in which the event occurred."),
    (m.StreamEvent, "event", "JSON-serialized event payload."),
]


@pytest.mark.parametrize(
    "cls, field, doc", FIELD_DOCS, ids=[f"{c.__name__}.{f}" for c, f, _ in FIELD_DOCS]
)
def test_field_docstrings(cls: type, field: str, doc: str | None) -> None:
    assert getattr(cls, field).__doc__ == doc


def test_command_field_doc_gives_an_example_list() -> None:
    doc = m.ClientConfig.command.__doc__
    assert doc.startswith("Shell command to spawn the agent (")
    assert doc.endswith(").") and "[" in doc


# ---- constructors: defaults, values and conversions ----


def test_defaults() -> None:
    caps = m.Capabilities()
    assert (caps.sessions, caps.tools, caps.proxy, caps.modes, caps.models) == (
        False, False, False, [], []
    )
    block = m.ContentBlock(ContentType.ToolUse)
    assert (block.text, block.tool_name, block.tool_input, block.tool_use_id) == (None,) * 4
    msg = m.Message(MessageRole.User, [])
    assert (msg.content, msg.session_id, msg.stop_reason) == ([], None, None)
    update = m.SessionUpdate(UpdateKind.Plan)
    names = list(inspect.signature(m.SessionUpdate).parameters)[1:]
    assert [getattr(update, n) for n in names] == [None] * 17
    config = m.ClientConfig(["agent"])
    assert (config.command, config.cwd, config.env, config.timeout_secs) == (
        ["agent"], None, {}, 30
    )
    config = m.ClientConfig([])  # accepted: the record does not validate further
    assert config.command == []
    assert m.PermissionResponse("allow").reason is None
    result = m.ResultMessage("result", 0, False, 0, "s")
    assert (result.total_cost_usd, result.result) == (None, None)


def test_fields_round_trip() -> None:
    caps = m.Capabilities(True, False, True, ("ask", "code"), ["m1"])
    assert (caps.sessions, caps.tools, caps.proxy, caps.modes, caps.models) == (
        True, False, True, ["ask", "code"], ["m1"]
    )
    block = m.ContentBlock(ContentType.ToolUse, "t", "Bash", '{"a":1}', "id1")
    assert (block.text, block.tool_name, block.tool_input, block.tool_use_id) == (
        "t", "Bash", '{"a":1}', "id1"
    )
    msg = m.Message(MessageRole.System, [block], session_id="s1", stop_reason="EndTurn")
    assert msg.role == MessageRole.System
    assert [b.tool_use_id for b in msg.content] == ["id1"]
    assert (msg.session_id, msg.stop_reason) == ("s1", "EndTurn")
    names = list(inspect.signature(m.SessionUpdate).parameters)[1:]
    update = m.SessionUpdate(UpdateKind.Usage, **{n: f"<{n}>" for n in names})
    assert [getattr(update, n) for n in names] == [f"<{n}>" for n in names]
    # JSON-text fields are stored unchanged, valid JSON or not
    assert m.SessionUpdate(UpdateKind.Plan, plan_json="{not json").plan_json == "{not json"
    config = m.ClientConfig(["a", "-v"], "/tmp", {"K": "V"}, 0)
    assert (config.command, config.cwd, config.env, config.timeout_secs) == (
        ["a", "-v"], "/tmp", {"K": "V"}, 0
    )
    tool = m.ToolDefinition(name="n", description="d", input_schema="{}")
    assert (tool.name, tool.description, tool.input_schema) == ("n", "d", "{}")
    req = m.PermissionRequest("Bash", "{}", "id", "s")
    assert (req.tool_name, req.tool_input, req.tool_use_id, req.session_id) == (
        "Bash", "{}", "id", "s"
    )
    resp = m.PermissionResponse("maybe", "because")  # any decision text is kept
    assert (resp.decision, resp.reason) == ("maybe", "because")
    result = m.ResultMessage("result", 2**64 - 1, True, 2**32 - 1, "s", 3, "done")
    assert (result.duration_ms, result.is_error, result.num_turns) == (2**64 - 1, True, 2**32 - 1)
    assert type(result.total_cost_usd) is float and result.total_cost_usd == 3.0
    assert result.result == "done"
    event = m.StreamEvent("u", "s", '{"x":1}')
    assert (event.uuid, event.session_id, event.event) == ("u", "s", '{"x":1}')


class Seq:
    """A sequence that is not a list or tuple."""

    def __init__(self, *items: object) -> None:
        self.items = items

    def __len__(self) -> int:
        return len(self.items)

    def __getitem__(self, i: int) -> object:
        return self.items[i]


def test_sequences_other_than_lists_are_accepted() -> None:
    assert m.Capabilities(modes=Seq("a", "b")).modes == ["a", "b"]
    assert m.ClientConfig(("x",)).command == ["x"]
    msg = m.Message(MessageRole.User, (text_block("a"), text_block("b")))
    assert msg.text() == "ab"


@pytest.mark.parametrize(
    "make, exc, param",
    [
        (lambda: m.Capabilities(sessions=1), TypeError, "sessions"),
        (lambda: m.Capabilities(tools=None), TypeError, "tools"),
        (lambda: m.Capabilities(modes="ask"), TypeError, "modes"),
        (lambda: m.Capabilities(models=["a", 1]), TypeError, "models"),
        (lambda: m.Capabilities(modes={"a": "b"}), TypeError, "modes"),
        (lambda: m.ContentBlock(0), TypeError, "content_type"),
        (lambda: m.ContentBlock(MessageRole.User), TypeError, "content_type"),
        (lambda: m.ContentBlock(ContentType.Text, text=1), TypeError, "text"),
        (lambda: m.ContentBlock(ContentType.Text, tool_use_id=b"x"), TypeError, "tool_use_id"),
        (lambda: m.Message(0, []), TypeError, "role"),
        (lambda: m.Message(ContentType.Text, []), TypeError, "role"),
        (lambda: m.Message(MessageRole.User, "abc"), TypeError, "content"),
        (lambda: m.Message(MessageRole.User, [1]), TypeError, "content"),
        (lambda: m.Message(MessageRole.User, [message("x")]), TypeError, "content"),
        (lambda: m.Message(MessageRole.User, None), TypeError, "content"),
        (lambda: m.Message(MessageRole.User, [], session_id=1), TypeError, "session_id"),
        (lambda: m.SessionUpdate(6), TypeError, "kind"),
        (lambda: m.SessionUpdate(UpdateKind.Plan, plan_json={}), TypeError, "plan_json"),
        (lambda: m.SessionUpdate(UpdateKind.Plan, rate_limit_json=1), TypeError,
         "rate_limit_json"),
        (lambda: m.ClientConfig("agent --acp"), TypeError, "command"),
        (lambda: m.ClientConfig(["a"], cwd=b"/"), TypeError, "cwd"),
        (lambda: m.ClientConfig(["a"], env={"a": 1}), TypeError, "env"),
        (lambda: m.ClientConfig(["a"], env={1: "a"}), TypeError, "env"),
        (lambda: m.ClientConfig(["a"], env=[("a", "b")]), TypeError, "env"),
        (lambda: m.ClientConfig(["a"], timeout_secs=-1), OverflowError, "timeout_secs"),
        (lambda: m.ClientConfig(["a"], timeout_secs=2**64), OverflowError, "timeout_secs"),
        (lambda: m.ClientConfig(["a"], timeout_secs=1.5), TypeError, "timeout_secs"),
        (lambda: m.ToolDefinition(1, "d", "s"), TypeError, "name"),
        (lambda: m.ToolDefinition("n", None, "s"), TypeError, "description"),
        (lambda: m.PermissionRequest("t", None), TypeError, "tool_input"),
        (lambda: m.PermissionResponse(True), TypeError, "decision"),
        (lambda: m.ResultMessage("r", -1, False, 1, "s"), OverflowError, "duration_ms"),
        (lambda: m.ResultMessage("r", 2**64, False, 1, "s"), OverflowError, "duration_ms"),
        (lambda: m.ResultMessage("r", "1", False, 1, "s"), TypeError, "duration_ms"),
        (lambda: m.ResultMessage("r", 1, 1, 1, "s"), TypeError, "is_error"),
        (lambda: m.ResultMessage("r", 1, None, 1, "s"), TypeError, "is_error"),
        (lambda: m.ResultMessage("r", 1, False, 2**32, "s"), OverflowError, "num_turns"),
        (lambda: m.ResultMessage("r", 1, False, -1, "s"), OverflowError, "num_turns"),
        (lambda: m.ResultMessage("r", 1, False, 1.0, "s"), TypeError, "num_turns"),
        (lambda: m.ResultMessage("r", 1, False, 1, None), TypeError, "session_id"),
        (lambda: m.ResultMessage("r", 1, False, 1, "s", "1.5"), TypeError, "total_cost_usd"),
        (lambda: m.StreamEvent("u", "s", 1), TypeError, "event"),
        (lambda: m.StreamEvent("u", "s"), TypeError, "event"),
        (lambda: m.StreamEvent("u", "s", "e", "extra"), TypeError, "positional"),
        (lambda: m.StreamEvent("u", "s", event="e", uuid="v"), TypeError, "uuid"),
        (lambda: m.ToolDefinition("\ud800", "d", "s"), TypeError, "name"),
    ],
)
def test_conversion_errors_name_the_parameter(make, exc: type, param: str) -> None:
    with pytest.raises(exc, match=param) as info:
        make()
    assert type(info.value) is exc


def test_read_only_fields_refuse_assignment() -> None:
    for record in sample_records():
        if isinstance(record, m.ClientConfig):
            continue
        for name in list(inspect.signature(type(record)).parameters)[:1]:
            with pytest.raises(AttributeError):
                setattr(record, name, getattr(record, name))
    with pytest.raises(AttributeError):
        del m.Capabilities().sessions


# ---- copies ----


def test_records_hold_their_own_copies() -> None:
    modes = ["ask"]
    caps = m.Capabilities(modes=modes)
    modes.append("code")
    caps.modes.append("architect")
    assert caps.modes == ["ask"]

    blocks = [text_block("a")]
    msg = m.Message(MessageRole.User, blocks)
    blocks.append(text_block("b"))
    msg.content.append(text_block("c"))
    msg.content.clear()
    assert [b.text for b in msg.content] == ["a"]
    assert msg.content[0] is not msg.content[0]  # a new instance on every read

    command, env = ["agent"], {"K": "V"}
    config = m.ClientConfig(command, env=env)
    command.append("--flag")
    env["X"] = "Y"
    config.command.append("--other")
    config.env["Z"] = "W"
    assert (config.command, config.env) == (["agent"], {"K": "V"})


# ---- ClientConfig setters ----


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("command", ["b", "--x"], ["b", "--x"]),
        ("command", ("c",), ["c"]),
        ("command", [], []),
        ("cwd", "/srv", "/srv"),
        ("cwd", None, None),
        ("env", {"NEW": "1"}, {"NEW": "1"}),  # replaces, does not merge
        ("env", {}, {}),
        ("timeout_secs", 0, 0),
        ("timeout_secs", 2**64 - 1, 2**64 - 1),
    ],
)
def test_client_config_setters_replace_the_field(field: str, value: object, expected) -> None:
    config = m.ClientConfig(["a"], cwd="/tmp", env={"OLD": "0"}, timeout_secs=5)
    setattr(config, field, value)
    assert getattr(config, field) == expected
    if isinstance(value, list):
        value.append("later")
        assert getattr(config, field) == expected


@pytest.mark.parametrize(
    "field, value, exc",
    [
        ("command", "agent", TypeError),
        ("command", ["a", None], TypeError),
        ("command", None, TypeError),
        ("cwd", 1, TypeError),
        ("env", {"a": 1}, TypeError),
        ("env", None, TypeError),
        ("timeout_secs", -1, OverflowError),
        ("timeout_secs", 2**64, OverflowError),
        ("timeout_secs", "30", TypeError),
        ("timeout_secs", None, TypeError),
    ],
)
def test_client_config_setters_refuse_bad_values(field: str, value: object, exc: type) -> None:
    config = m.ClientConfig(["a"], cwd="/tmp", env={"OLD": "0"}, timeout_secs=5)
    before = getattr(config, field)
    with pytest.raises(exc, match=field):
        setattr(config, field, value)
    assert getattr(config, field) == before


@pytest.mark.parametrize("field", ["command", "cwd", "env", "timeout_secs"])
def test_client_config_fields_cannot_be_deleted(field: str) -> None:
    config = m.ClientConfig(["a"], cwd="/tmp")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        delattr(config, field)
    assert getattr(config, field) is not None


def test_setter_value_may_read_the_same_record_while_converting() -> None:
    config = m.ClientConfig(["a"], cwd="/tmp")

    class Reading(Seq):
        def __getitem__(self, i: int) -> object:
            return config.cwd + str(i) if i < len(self.items) else self.items[i]

    config.command = Reading("x", "y")
    assert config.command == ["/tmp0", "/tmp1"]


# ---- Message.text and reprs ----


def test_message_text_takes_only_text_blocks_with_text() -> None:
    msg = m.Message(
        MessageRole.Assistant,
        [
            text_block("a"),
            m.ContentBlock(ContentType.ToolUse, "x"),
            text_block(None),
            m.ContentBlock(ContentType.ToolResult, "y"),
            text_block("b"),
        ],
    )
    assert msg.text() == "ab"
    assert m.Message(MessageRole.User, []).text() == ""
    assert m.Message(MessageRole.User, [m.ContentBlock(ContentType.Image, "i")]).text() == ""


@pytest.mark.parametrize(
    "obj, expected",
    [
        (m.Capabilities(), "Capabilities(sessions=false, tools=false, proxy=false, modes=[], "
                           "models=[])"),
        (m.Capabilities(modes=["ask"]),
         'Capabilities(sessions=false, tools=false, proxy=false, modes=["ask"], models=[])'),
        (m.Capabilities(True, True, True, ["a", 'b"c'], ["m\n"]),
         'Capabilities(sessions=true, tools=true, proxy=true, modes=["a", "b\\"c"], '
         'models=["m\\n"])'),
        (m.ContentBlock(ContentType.ToolUse, "ignored"), "ContentBlock(type=ToolUse)"),
        (m.ContentBlock(ContentType.Error), "ContentBlock(type=Error)"),
        (message("Hello"), 'Message(role=Assistant, text="Hello"...)'),
        (m.Message(MessageRole.User, []), 'Message(role=User, text=""...)'),
        (message("x" * 100), 'Message(role=Assistant, text="' + "x" * 60 + '"...)'),
        (message("\U0001F600" * 70), 'Message(role=Assistant, text="' + "\U0001F600" * 60
         + '"...)'),
        (message("é" * 61), 'Message(role=Assistant, text="' + "é" * 60 + '"...)'),
        (message('say "hi"\n'), 'Message(role=Assistant, text="say \\"hi\\"\\n"...)'),
        (message("\t" * 61), 'Message(role=Assistant, text="' + "\\t" * 60 + '"...)'),
        (m.SessionUpdate(UpdateKind.TextDelta, text="t"), "SessionUpdate(kind=TextDelta)"),
        (m.SessionUpdate(UpdateKind.RateLimit), "SessionUpdate(kind=RateLimit)"),
        (m.ClientConfig(["agent", "--acp"], "/tmp", {"K": "V"}, 9),
         'ClientConfig(command=["agent", "--acp"])'),
        (m.ClientConfig([]), "ClientConfig(command=[])"),
        (m.ToolDefinition("read_file", "d", "{}"), 'ToolDefinition(name="read_file")'),
        (m.PermissionRequest("Bash", "{}"), 'PermissionRequest(tool="Bash")'),
        (m.PermissionResponse("deny", "no"), 'PermissionResponse(decision="deny")'),
        (m.ResultMessage("result", 10, False, 3, "s"),
         'ResultMessage(subtype="result", turns=3, error=false)'),
        (m.ResultMessage("error_max_turns", 10, True, 2**32 - 1, "s"),
         'ResultMessage(subtype="error_max_turns", turns=4294967295, error=true)'),
        (m.StreamEvent("u1", "s1", "{}"), 'StreamEvent(uuid="u1", session="s1")'),
        (m.StreamEvent('u"1', "s\\1", "{}"), 'StreamEvent(uuid="u\\"1", session="s\\\\1")'),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, str) else "",
)
def test_reprs(obj: object, expected: str) -> None:
    assert repr(obj) == expected
    assert str(obj) == expected


@pytest.mark.parametrize(
    "text, shown",
    [
        ('a"b\\c', 'a\\"b\\\\c'),
        ("tab\tcr\rlf\nnul\0", "tab\\tcr\\rlf\\nnul\\0"),
        ("esc\x1b del\x7f", "esc\\u{1b} del\\u{7f}"),
        ("nbsp\xa0zwsp\u200b", "nbsp\\u{a0}zwsp\\u{200b}"),
        ("ls\u2028ps\u2029bom\ufeff", "ls\\u{2028}ps\\u{2029}bom\\u{feff}"),
        ("private\ue000 unassigned\u0378", "private\\u{e000} unassigned\\u{378}"),
        ("e\u0301 \u20dd", "e\\u{301} \\u{20dd}"),
        ("café ß λ Ж 日本 \U0001F600 it's", "café ß λ Ж 日本 \U0001F600 it's"),
    ],
)
def test_quoted_form_in_reprs(text: str, shown: str) -> None:
    assert repr(m.ToolDefinition(text, "d", "{}")) == f'ToolDefinition(name="{shown}")'
    assert repr(m.ClientConfig([text])) == f'ClientConfig(command=["{shown}"])'
