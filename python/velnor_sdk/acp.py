"""What an ACP agent sends a client, as typed immutable Python objects.

The decoders take JSON as ``json.loads`` returns it (dicts and lists with the
protocol's camelCase members) and build frozen dataclasses with snake_case
fields. Sequences become tuples.

Decoding follows one rule set, so a newer or sloppier agent never breaks a
client:

* Members nobody asked for are ignored.
* A value an enum does not know stays as the plain ``str``.
* A ``sessionUpdate`` kind this module has no class for, or a known kind that
  lacks a member it needs, becomes :class:`UnknownUpdate` with the raw object.
  Updates are never dropped.
* Inside tagged unions (content blocks, tool-call content, config options) an
  unknown or malformed member becomes ``Unknown*`` with its raw object. Other
  list items that are malformed (a location without ``path``, a plan entry
  without ``content``...) are skipped, and so is anything that is not an object.
* An optional member of the wrong type reads as absent.
* Only what a decoder cannot work without (the update object itself, its kind,
  the ``protocolVersion`` of an initialize result...) raises
  :class:`AcpDecodeError`.

``meta`` fields hold the ``_meta`` object (or None). ``None`` in an optional
field means "absent" unless the field's documentation says otherwise.
"""

from __future__ import annotations

import enum
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any, Final, TypeAlias, Union

__all__ = [
    "AcpDecodeError",
    "AgentAuthCapabilities",
    "AgentCapabilities",
    "AgentMessageChunk",
    "AgentThoughtChunk",
    "Annotations",
    "AudioContent",
    "AuthMethod",
    "AvailableCommand",
    "AvailableCommandsUpdate",
    "BlobResourceContents",
    "BooleanConfigOption",
    "ConfigOption",
    "ConfigOptionCategory",
    "ConfigOptionUpdate",
    "ContentBlock",
    "ContentChunk",
    "ContentItem",
    "Cost",
    "CurrentModeUpdate",
    "Diff",
    "EmbeddedResource",
    "ExtNotification",
    "ImageContent",
    "Implementation",
    "InitializeResult",
    "Json",
    "McpCapabilities",
    "PermissionOption",
    "PermissionOptionKind",
    "Plan",
    "PlanEntry",
    "PlanEntryPriority",
    "PlanEntryStatus",
    "PromptCapabilities",
    "ResourceLink",
    "Role",
    "SelectConfigOption",
    "SelectGroup",
    "SelectOption",
    "Session",
    "SessionCapabilities",
    "SessionInfo",
    "SessionInfoUpdate",
    "SessionListing",
    "SessionMode",
    "SessionModes",
    "StopReason",
    "TerminalItem",
    "TextContent",
    "TextResourceContents",
    "ToolCall",
    "ToolCallContent",
    "ToolCallLocation",
    "ToolCallStatus",
    "ToolCallUpdate",
    "ToolKind",
    "TurnEnd",
    "UNSET",
    "UnknownConfigOption",
    "UnknownContent",
    "UnknownToolCallContent",
    "UnknownUpdate",
    "Unset",
    "UnstructuredCommandInput",
    "Update",
    "Usage",
    "UsageUpdate",
    "UserMessageChunk",
    "decode_config_options",
    "decode_content",
    "decode_initialize",
    "decode_notification",
    "decode_permission_option",
    "decode_prompt_response",
    "decode_session",
    "decode_session_list",
    "decode_stop_reason",
    "decode_update",
]

Json: TypeAlias = Any
"""Decoded JSON: whatever ``json.loads`` can return."""

_Obj: TypeAlias = dict[str, Any]


class AcpDecodeError(ValueError):
    """A message lacks something a decoder cannot do without."""


# --------------------------------------------------------------------------
# Enumerations. Fields typed ``X | str`` hold the raw string when a newer agent
# sends a value this module does not know.


class ToolKind(enum.StrEnum):
    """What kind of work a tool call does; clients pick icons from it."""

    READ = "read"
    EDIT = "edit"
    DELETE = "delete"
    MOVE = "move"
    SEARCH = "search"
    EXECUTE = "execute"
    THINK = "think"
    FETCH = "fetch"
    SWITCH_MODE = "switch_mode"
    OTHER = "other"


class ToolCallStatus(enum.StrEnum):
    """Where a tool call is in its life."""

    PENDING = "pending"
    IN_PROGRESS = "in_progress"
    COMPLETED = "completed"
    FAILED = "failed"


class StopReason(enum.StrEnum):
    """Why the agent ended a turn."""

    END_TURN = "end_turn"
    MAX_TOKENS = "max_tokens"
    MAX_TURN_REQUESTS = "max_turn_requests"
    REFUSAL = "refusal"
    CANCELLED = "cancelled"


class PlanEntryPriority(enum.StrEnum):
    HIGH = "high"
    MEDIUM = "medium"
    LOW = "low"


class PlanEntryStatus(enum.StrEnum):
    PENDING = "pending"
    IN_PROGRESS = "in_progress"
    COMPLETED = "completed"


class PermissionOptionKind(enum.StrEnum):
    ALLOW_ONCE = "allow_once"
    ALLOW_ALWAYS = "allow_always"
    REJECT_ONCE = "reject_once"
    REJECT_ALWAYS = "reject_always"


class Role(enum.StrEnum):
    ASSISTANT = "assistant"
    USER = "user"


class ConfigOptionCategory(enum.StrEnum):
    """What a config option selects; for grouping in a UI only."""

    MODE = "mode"
    MODEL = "model"
    MODEL_CONFIG = "model_config"
    THOUGHT_LEVEL = "thought_level"


class Unset(enum.Enum):
    """Type of :data:`UNSET`."""

    UNSET = "UNSET"

    def __repr__(self) -> str:
        return "UNSET"


UNSET: Final = Unset.UNSET
"""A member the message did not carry, where ``None`` means "cleared"."""


# --------------------------------------------------------------------------
# Content blocks


@dataclass(frozen=True, slots=True)
class Annotations:
    """Display hints attached to a content block."""

    audience: tuple[Role | str, ...] | None = None
    last_modified: str | None = None
    priority: float | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class TextContent:
    text: str
    annotations: Annotations | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class ImageContent:
    data: str
    """Base64-encoded image."""
    mime_type: str
    uri: str | None = None
    annotations: Annotations | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class AudioContent:
    data: str
    """Base64-encoded audio."""
    mime_type: str
    annotations: Annotations | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class ResourceLink:
    """A resource the agent refers to without embedding it."""

    uri: str
    name: str
    title: str | None = None
    description: str | None = None
    mime_type: str | None = None
    size: int | None = None
    annotations: Annotations | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class TextResourceContents:
    uri: str
    text: str
    mime_type: str | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class BlobResourceContents:
    uri: str
    blob: str
    """Base64-encoded bytes."""
    mime_type: str | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class EmbeddedResource:
    resource: TextResourceContents | BlobResourceContents
    annotations: Annotations | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class UnknownContent:
    """A content block of a type this module does not know, or malformed.

    ``type`` is the block's ``type`` member ("" when it has none).
    """

    type: str
    raw: Json


ContentBlock: TypeAlias = Union[
    TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource, UnknownContent
]


# --------------------------------------------------------------------------
# Tool calls


@dataclass(frozen=True, slots=True)
class ContentItem:
    """A content block produced by a tool call."""

    content: ContentBlock
    meta: Json = None


@dataclass(frozen=True, slots=True)
class Diff:
    """A file change made by a tool call; ``old_text`` is None for a new file."""

    path: str
    old_text: str | None
    new_text: str
    meta: Json = None


@dataclass(frozen=True, slots=True)
class TerminalItem:
    """A terminal (created through terminal/create) shown in the tool call."""

    terminal_id: str
    meta: Json = None


@dataclass(frozen=True, slots=True)
class UnknownToolCallContent:
    """Tool-call content of a type this module does not know, or malformed."""

    type: str
    raw: Json


ToolCallContent: TypeAlias = Union[ContentItem, Diff, TerminalItem, UnknownToolCallContent]


@dataclass(frozen=True, slots=True)
class ToolCallLocation:
    path: str
    line: int | None = None
    meta: Json = None


# --------------------------------------------------------------------------
# Session updates. Every class has ``session_id``, taken from the notification
# that carried the update.


@dataclass(frozen=True, slots=True)
class ContentChunk:
    """Base of the three streamed-message chunk kinds.

    Chunks with the same ``message_id`` belong to one message.
    """

    content: ContentBlock
    message_id: str | None = None
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class UserMessageChunk(ContentChunk):
    """Part of a user message (sent while a session is loaded)."""


@dataclass(frozen=True, slots=True)
class AgentMessageChunk(ContentChunk):
    """Part of the agent's reply."""


@dataclass(frozen=True, slots=True)
class AgentThoughtChunk(ContentChunk):
    """Part of the agent's reasoning."""


@dataclass(frozen=True, slots=True)
class ToolCall:
    """A tool call the agent started. ``name`` is the tool's programmatic name,
    which only some agents send."""

    tool_call_id: str
    title: str
    kind: ToolKind | str = ToolKind.OTHER
    status: ToolCallStatus | str = ToolCallStatus.PENDING
    content: tuple[ToolCallContent, ...] = ()
    locations: tuple[ToolCallLocation, ...] = ()
    raw_input: Json = None
    raw_output: Json = None
    name: str | None = None
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class ToolCallUpdate:
    """A change to a tool call. ``None`` means "not changed"; ``content`` and
    ``locations``, when given, replace the previous collections.

    A ``rawInput``/``rawOutput`` of JSON null also reads as None.
    """

    tool_call_id: str
    title: str | None = None
    kind: ToolKind | str | None = None
    status: ToolCallStatus | str | None = None
    content: tuple[ToolCallContent, ...] | None = None
    locations: tuple[ToolCallLocation, ...] | None = None
    raw_input: Json = None
    raw_output: Json = None
    name: str | None = None
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class PlanEntry:
    content: str
    priority: PlanEntryPriority | str
    status: PlanEntryStatus | str
    meta: Json = None


@dataclass(frozen=True, slots=True)
class Plan:
    """The agent's whole current plan; it replaces any previous one."""

    entries: tuple[PlanEntry, ...]
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class UnstructuredCommandInput:
    """The command takes the text typed after its name; ``hint`` is shown until
    some is typed."""

    hint: str
    meta: Json = None


@dataclass(frozen=True, slots=True)
class AvailableCommand:
    name: str
    description: str
    input: UnstructuredCommandInput | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class AvailableCommandsUpdate:
    """The complete set of commands the agent now offers."""

    available_commands: tuple[AvailableCommand, ...]
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class CurrentModeUpdate:
    current_mode_id: str
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class SelectOption:
    value: str
    name: str
    description: str | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class SelectGroup:
    """Options listed under one header."""

    group: str
    name: str
    options: tuple[SelectOption, ...]
    meta: Json = None


@dataclass(frozen=True, slots=True)
class SelectConfigOption:
    """A choose-one option. ``options`` holds either plain options or groups."""

    id: str
    name: str
    current_value: str
    options: tuple[SelectOption | SelectGroup, ...]
    description: str | None = None
    category: ConfigOptionCategory | str | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class BooleanConfigOption:
    id: str
    name: str
    current_value: bool
    description: str | None = None
    category: ConfigOptionCategory | str | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class UnknownConfigOption:
    """A config option of a type this module does not know, or malformed."""

    type: str
    raw: Json


ConfigOption: TypeAlias = Union[SelectConfigOption, BooleanConfigOption, UnknownConfigOption]


@dataclass(frozen=True, slots=True)
class ConfigOptionUpdate:
    """The complete set of config options and their current values."""

    config_options: tuple[ConfigOption, ...]
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class SessionInfoUpdate:
    """Changed session metadata.

    The agent clears a value by sending null, so here ``None`` means "cleared"
    and :data:`UNSET` means "not changed".
    """

    title: str | None | Unset = UNSET
    updated_at: str | None | Unset = UNSET
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class Cost:
    amount: float
    currency: str
    """ISO 4217 code, such as "USD"."""
    meta: Json = None


@dataclass(frozen=True, slots=True)
class UsageUpdate:
    """Context window use: ``used`` of ``size`` tokens; ``cost`` is cumulative."""

    used: int
    size: int
    cost: Cost | None = None
    meta: Json = None
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class UnknownUpdate:
    """A session update of a kind this module has no class for, or a known
    kind that lacks a member it needs. ``raw`` is the update object."""

    kind: str
    raw: Json
    session_id: str | None = None


@dataclass(frozen=True, slots=True)
class ExtNotification:
    """A notification other than session/update, such as an extension method
    (whose name keeps its leading underscore)."""

    method: str
    params: Json = None


@dataclass(frozen=True, slots=True)
class Usage:
    """Token counts the agent reports with the end of a turn."""

    total_tokens: int
    input_tokens: int
    output_tokens: int
    thought_tokens: int | None = None
    cached_read_tokens: int | None = None
    cached_write_tokens: int | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class TurnEnd:
    """The end of a prompt turn (the answer to session/prompt)."""

    stop_reason: StopReason | str
    usage: Usage | None = None
    meta: Json = None
    session_id: str | None = None


Update: TypeAlias = Union[
    UserMessageChunk,
    AgentMessageChunk,
    AgentThoughtChunk,
    ToolCall,
    ToolCallUpdate,
    Plan,
    AvailableCommandsUpdate,
    CurrentModeUpdate,
    ConfigOptionUpdate,
    SessionInfoUpdate,
    UsageUpdate,
    UnknownUpdate,
    ExtNotification,
    TurnEnd,
]


# --------------------------------------------------------------------------
# Handshake and sessions


@dataclass(frozen=True, slots=True)
class Implementation:
    """Name and version of the agent program; ``title`` is for display."""

    name: str
    title: str | None
    version: str
    meta: Json = None


@dataclass(frozen=True, slots=True)
class PromptCapabilities:
    """Content the agent accepts in prompts beyond text and resource links."""

    image: bool = False
    audio: bool = False
    embedded_context: bool = False
    meta: Json = None


@dataclass(frozen=True, slots=True)
class McpCapabilities:
    """MCP server transports the agent can connect to, besides stdio."""

    http: bool = False
    sse: bool = False
    acp: bool = False
    meta: Json = None


@dataclass(frozen=True, slots=True)
class SessionCapabilities:
    """Optional session methods the agent supports.

    ``raw`` is the object as sent, for capabilities without a field here.
    """

    list: bool = False
    delete: bool = False
    additional_directories: bool = False
    fork: bool = False
    resume: bool = False
    close: bool = False
    meta: Json = None
    raw: Json = None


@dataclass(frozen=True, slots=True)
class AgentAuthCapabilities:
    logout: bool = False
    meta: Json = None


@dataclass(frozen=True, slots=True)
class AgentCapabilities:
    """What the agent supports; ``raw`` is the object as sent."""

    load_session: bool = False
    prompt: PromptCapabilities = PromptCapabilities()
    mcp: McpCapabilities = McpCapabilities()
    session: SessionCapabilities = SessionCapabilities()
    auth: AgentAuthCapabilities = AgentAuthCapabilities()
    meta: Json = None
    raw: Json = None


@dataclass(frozen=True, slots=True)
class AuthMethod:
    """A way to authenticate. ``type`` is "agent" (the agent does it through
    authenticate; also when the member is absent), "terminal" (the client runs
    the agent interactively, with ``args``/``env`` found in ``raw``) or a newer
    kind."""

    id: str
    name: str
    description: str | None = None
    type: str = "agent"
    meta: Json = None
    raw: Json = None


@dataclass(frozen=True, slots=True)
class InitializeResult:
    protocol_version: int
    agent_capabilities: AgentCapabilities = AgentCapabilities()
    agent_info: Implementation | None = None
    auth_methods: tuple[AuthMethod, ...] = ()
    meta: Json = None


@dataclass(frozen=True, slots=True)
class SessionMode:
    id: str
    name: str
    description: str | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class SessionModes:
    current_mode_id: str
    available_modes: tuple[SessionMode, ...]
    meta: Json = None


@dataclass(frozen=True, slots=True)
class Session:
    """A session as the agent describes it when it is created, loaded,
    resumed or forked."""

    session_id: str
    modes: SessionModes | None = None
    config_options: tuple[ConfigOption, ...] = ()
    meta: Json = None


@dataclass(frozen=True, slots=True)
class SessionInfo:
    """One entry of a session list."""

    session_id: str
    cwd: str
    title: str | None = None
    updated_at: str | None = None
    additional_directories: tuple[str, ...] = ()
    meta: Json = None


@dataclass(frozen=True, slots=True)
class SessionListing:
    """One page of sessions; pass ``next_cursor`` to fetch the next one (None
    on the last page)."""

    sessions: tuple[SessionInfo, ...]
    next_cursor: str | None = None
    meta: Json = None


@dataclass(frozen=True, slots=True)
class PermissionOption:
    option_id: str
    name: str
    kind: PermissionOptionKind | str
    meta: Json = None


# --------------------------------------------------------------------------
# Decoding helpers. Each ``_x`` takes a dict and returns the object, or None
# when the dict lacks something required, so callers choose between skipping
# and keeping it raw without exceptions on the hot path.

_TOOL_KINDS: Final[dict[str, ToolKind]] = {m.value: m for m in ToolKind}
_TOOL_STATUSES: Final[dict[str, ToolCallStatus]] = {m.value: m for m in ToolCallStatus}
_PRIORITIES: Final[dict[str, PlanEntryPriority]] = {m.value: m for m in PlanEntryPriority}
_PLAN_STATUSES: Final[dict[str, PlanEntryStatus]] = {m.value: m for m in PlanEntryStatus}
_PERMISSION_KINDS: Final[dict[str, PermissionOptionKind]] = {
    m.value: m for m in PermissionOptionKind
}
_ROLES: Final[dict[str, Role]] = {m.value: m for m in Role}
_CATEGORIES: Final[dict[str, ConfigOptionCategory]] = {m.value: m for m in ConfigOptionCategory}
# The native layer spells stop reasons in CamelCase.
_STOP_REASONS: Final[dict[str, StopReason]] = {
    **{m.value: m for m in StopReason},
    "EndTurn": StopReason.END_TURN,
    "MaxTokens": StopReason.MAX_TOKENS,
    "MaxTurnRequests": StopReason.MAX_TURN_REQUESTS,
    "Refusal": StopReason.REFUSAL,
    "Cancelled": StopReason.CANCELLED,
}


def _meta(obj: _Obj) -> Json:
    m = obj.get("_meta")
    return m if isinstance(m, dict) else None


def _opt_str(value: object) -> str | None:
    return value if isinstance(value, str) else None


def _uint(value: object) -> int | None:
    # type() rather than isinstance(): JSON true must not count as 1.
    return value if type(value) is int and value >= 0 else None


def _number(value: object) -> float | None:
    if type(value) is float or type(value) is int:
        return float(value)
    return None


def _type_of(obj: _Obj) -> str:
    t = obj.get("type")
    return t if isinstance(t, str) else ""


def _annotations(a: object) -> Annotations | None:
    if not isinstance(a, dict):
        return None
    aud = a.get("audience")
    audience = None
    if isinstance(aud, list):
        audience = tuple(_ROLES.get(r, r) for r in aud if isinstance(r, str))
    return Annotations(
        audience, _opt_str(a.get("lastModified")), _number(a.get("priority")), _meta(a)
    )


def _text_block(b: _Obj) -> TextContent | None:
    text = b.get("text")
    if not isinstance(text, str):
        return None
    a = b.get("annotations")
    return TextContent(text, None if a is None else _annotations(a), _meta(b))


def _image_block(b: _Obj) -> ImageContent | None:
    data, mime = b.get("data"), b.get("mimeType")
    if not isinstance(data, str) or not isinstance(mime, str):
        return None
    return ImageContent(
        data, mime, _opt_str(b.get("uri")), _annotations(b.get("annotations")), _meta(b)
    )


def _audio_block(b: _Obj) -> AudioContent | None:
    data, mime = b.get("data"), b.get("mimeType")
    if not isinstance(data, str) or not isinstance(mime, str):
        return None
    return AudioContent(data, mime, _annotations(b.get("annotations")), _meta(b))


def _resource_link_block(b: _Obj) -> ResourceLink | None:
    uri, name = b.get("uri"), b.get("name")
    if not isinstance(uri, str) or not isinstance(name, str):
        return None
    return ResourceLink(
        uri,
        name,
        _opt_str(b.get("title")),
        _opt_str(b.get("description")),
        _opt_str(b.get("mimeType")),
        _uint(b.get("size")),
        _annotations(b.get("annotations")),
        _meta(b),
    )


def _resource_block(b: _Obj) -> EmbeddedResource | None:
    r = b.get("resource")
    if not isinstance(r, dict):
        return None
    uri = r.get("uri")
    if not isinstance(uri, str):
        return None
    contents: TextResourceContents | BlobResourceContents
    text, blob = r.get("text"), r.get("blob")
    if isinstance(text, str):
        contents = TextResourceContents(uri, text, _opt_str(r.get("mimeType")), _meta(r))
    elif isinstance(blob, str):
        contents = BlobResourceContents(uri, blob, _opt_str(r.get("mimeType")), _meta(r))
    else:
        return None
    return EmbeddedResource(contents, _annotations(b.get("annotations")), _meta(b))


_BLOCK_DECODERS: Final[dict[str, Callable[[_Obj], ContentBlock | None]]] = {
    "text": _text_block,
    "image": _image_block,
    "audio": _audio_block,
    "resource_link": _resource_link_block,
    "resource": _resource_block,
}


def _block(b: _Obj) -> ContentBlock:
    t = b.get("type")
    if isinstance(t, str):
        decoder = _BLOCK_DECODERS.get(t)
        if decoder is not None:
            block = decoder(b)
            if block is not None:
                return block
        return UnknownContent(t, b)
    return UnknownContent("", b)


def _tool_content(c: _Obj) -> ToolCallContent:
    t = c.get("type")
    if t == "content":
        block = c.get("content")
        if isinstance(block, dict):
            return ContentItem(_block(block), _meta(c))
    elif t == "diff":
        path, new = c.get("path"), c.get("newText")
        if isinstance(path, str) and isinstance(new, str):
            return Diff(path, _opt_str(c.get("oldText")), new, _meta(c))
    elif t == "terminal":
        tid = c.get("terminalId")
        if isinstance(tid, str):
            return TerminalItem(tid, _meta(c))
    return UnknownToolCallContent(_type_of(c), c)


def _tool_contents(items: object) -> tuple[ToolCallContent, ...] | None:
    if not isinstance(items, list):
        return None
    return tuple(_tool_content(c) for c in items if isinstance(c, dict))


def _locations(items: object) -> tuple[ToolCallLocation, ...] | None:
    if not isinstance(items, list):
        return None
    return tuple(
        ToolCallLocation(loc["path"], _uint(loc.get("line")), _meta(loc))
        for loc in items
        if isinstance(loc, dict) and isinstance(loc.get("path"), str)
    )


def _select_option(o: object) -> SelectOption | None:
    if not isinstance(o, dict):
        return None
    value, name = o.get("value"), o.get("name")
    if not isinstance(value, str) or not isinstance(name, str):
        return None
    return SelectOption(value, name, _opt_str(o.get("description")), _meta(o))


def _select_entry(o: object) -> SelectOption | SelectGroup | None:
    # Flat and grouped lists are told apart per item, by the "group" member.
    if isinstance(o, dict) and "group" in o:
        group, name, options = o.get("group"), o.get("name"), o.get("options")
        if not isinstance(group, str) or not isinstance(name, str) or not isinstance(options, list):
            return None
        return SelectGroup(
            group, name, tuple(s for s in map(_select_option, options) if s is not None), _meta(o)
        )
    return _select_option(o)


def _config_option(o: _Obj) -> ConfigOption:
    t = o.get("type")
    oid, name = o.get("id"), o.get("name")
    if isinstance(oid, str) and isinstance(name, str):
        current = o.get("currentValue")
        cat = o.get("category")
        category = _CATEGORIES.get(cat, cat) if isinstance(cat, str) else None
        if t == "select":
            options = o.get("options")
            if isinstance(current, str) and isinstance(options, list):
                entries = tuple(e for e in map(_select_entry, options) if e is not None)
                return SelectConfigOption(
                    oid, name, current, entries, _opt_str(o.get("description")), category, _meta(o)
                )
        elif t == "boolean":
            if isinstance(current, bool):
                return BooleanConfigOption(
                    oid, name, current, _opt_str(o.get("description")), category, _meta(o)
                )
    return UnknownConfigOption(_type_of(o), o)


def _config_options(items: object) -> tuple[ConfigOption, ...]:
    if not isinstance(items, list):
        return ()
    return tuple(_config_option(o) for o in items if isinstance(o, dict))


def _cost(c: object) -> Cost | None:
    if not isinstance(c, dict):
        return None
    amount, currency = _number(c.get("amount")), c.get("currency")
    if amount is None or not isinstance(currency, str):
        return None
    return Cost(amount, currency, _meta(c))


def _usage(u: object) -> Usage | None:
    if not isinstance(u, dict):
        return None
    total = _uint(u.get("totalTokens"))
    inp = _uint(u.get("inputTokens"))
    out = _uint(u.get("outputTokens"))
    if total is None or inp is None or out is None:
        return None
    return Usage(
        total,
        inp,
        out,
        _uint(u.get("thoughtTokens")),
        _uint(u.get("cachedReadTokens")),
        _uint(u.get("cachedWriteTokens")),
        _meta(u),
    )


# --------------------------------------------------------------------------
# One decoder per sessionUpdate kind. None means "malformed": the caller keeps
# the raw object as UnknownUpdate.

_UpdateDecoder: TypeAlias = Callable[[_Obj, str | None], Update | None]


def _chunk_decoder[C: (UserMessageChunk, AgentMessageChunk, AgentThoughtChunk)](
    cls: type[C],
) -> Callable[[_Obj, str | None], C | None]:
    def decode(u: _Obj, session_id: str | None) -> C | None:
        content = u.get("content")
        if not isinstance(content, dict):
            return None
        mid = u.get("messageId")
        return cls(_block(content), mid if isinstance(mid, str) else None, _meta(u), session_id)

    return decode


def _tool_call(u: _Obj, session_id: str | None) -> ToolCall | None:
    tcid, title = u.get("toolCallId"), u.get("title")
    if not isinstance(tcid, str) or not isinstance(title, str):
        return None
    kind, status = u.get("kind"), u.get("status")
    return ToolCall(
        tcid,
        title,
        _TOOL_KINDS.get(kind, kind) if isinstance(kind, str) else ToolKind.OTHER,
        _TOOL_STATUSES.get(status, status) if isinstance(status, str) else ToolCallStatus.PENDING,
        _tool_contents(u.get("content")) or (),
        _locations(u.get("locations")) or (),
        u.get("rawInput"),
        u.get("rawOutput"),
        _opt_str(u.get("name")),
        _meta(u),
        session_id,
    )


def _tool_call_update(u: _Obj, session_id: str | None) -> ToolCallUpdate | None:
    tcid = u.get("toolCallId")
    if not isinstance(tcid, str):
        return None
    kind, status = u.get("kind"), u.get("status")
    return ToolCallUpdate(
        tcid,
        _opt_str(u.get("title")),
        _TOOL_KINDS.get(kind, kind) if isinstance(kind, str) else None,
        _TOOL_STATUSES.get(status, status) if isinstance(status, str) else None,
        _tool_contents(u.get("content")),
        _locations(u.get("locations")),
        u.get("rawInput"),
        u.get("rawOutput"),
        _opt_str(u.get("name")),
        _meta(u),
        session_id,
    )


def _plan_entry(e: object) -> PlanEntry | None:
    if not isinstance(e, dict):
        return None
    content, priority, status = e.get("content"), e.get("priority"), e.get("status")
    if not isinstance(content, str) or not isinstance(priority, str) or not isinstance(status, str):
        return None
    return PlanEntry(
        content, _PRIORITIES.get(priority, priority), _PLAN_STATUSES.get(status, status), _meta(e)
    )


def _plan(u: _Obj, session_id: str | None) -> Plan | None:
    entries = u.get("entries")
    if not isinstance(entries, list):
        return None
    return Plan(tuple(e for e in map(_plan_entry, entries) if e is not None), _meta(u), session_id)


def _command(c: object) -> AvailableCommand | None:
    if not isinstance(c, dict):
        return None
    name, description = c.get("name"), c.get("description")
    if not isinstance(name, str) or not isinstance(description, str):
        return None
    raw_input = c.get("input")
    command_input = None
    if isinstance(raw_input, dict) and isinstance(raw_input.get("hint"), str):
        command_input = UnstructuredCommandInput(raw_input["hint"], _meta(raw_input))
    return AvailableCommand(name, description, command_input, _meta(c))


def _commands_update(u: _Obj, session_id: str | None) -> AvailableCommandsUpdate | None:
    commands = u.get("availableCommands")
    if not isinstance(commands, list):
        return None
    return AvailableCommandsUpdate(
        tuple(c for c in map(_command, commands) if c is not None), _meta(u), session_id
    )


def _mode_update(u: _Obj, session_id: str | None) -> CurrentModeUpdate | None:
    mode = u.get("currentModeId")
    if not isinstance(mode, str):
        return None
    return CurrentModeUpdate(mode, _meta(u), session_id)


def _config_update(u: _Obj, session_id: str | None) -> ConfigOptionUpdate | None:
    options = u.get("configOptions")
    if not isinstance(options, list):
        return None
    return ConfigOptionUpdate(_config_options(options), _meta(u), session_id)


def _clearable(u: _Obj, key: str) -> str | None | Unset:
    if key not in u:
        return UNSET
    v = u[key]
    # A value of the wrong type is ignored rather than taken as "clear".
    return v if v is None or isinstance(v, str) else UNSET


def _info_update(u: _Obj, session_id: str | None) -> SessionInfoUpdate:
    return SessionInfoUpdate(
        _clearable(u, "title"), _clearable(u, "updatedAt"), _meta(u), session_id
    )


def _usage_update(u: _Obj, session_id: str | None) -> UsageUpdate | None:
    used, size = _uint(u.get("used")), _uint(u.get("size"))
    if used is None or size is None:
        return None
    return UsageUpdate(used, size, _cost(u.get("cost")), _meta(u), session_id)


_UPDATE_DECODERS: Final[dict[str, _UpdateDecoder]] = {
    "agent_message_chunk": _chunk_decoder(AgentMessageChunk),
    "agent_thought_chunk": _chunk_decoder(AgentThoughtChunk),
    "user_message_chunk": _chunk_decoder(UserMessageChunk),
    "tool_call": _tool_call,
    "tool_call_update": _tool_call_update,
    "plan": _plan,
    "available_commands_update": _commands_update,
    "current_mode_update": _mode_update,
    "config_option_update": _config_update,
    "session_info_update": _info_update,
    "usage_update": _usage_update,
}


# --------------------------------------------------------------------------
# Public decoders


def decode_update(update: Json, session_id: str | None = None) -> Update:
    """Decode the ``update`` object of a session/update notification.

    Raises AcpDecodeError only when ``update`` is not an object or has no
    string ``sessionUpdate``.
    """
    if not isinstance(update, dict):
        raise AcpDecodeError(f"session update is not an object: {update!r}")
    kind = update.get("sessionUpdate")
    if not isinstance(kind, str):
        raise AcpDecodeError(f"session update without a sessionUpdate kind: {update!r}")
    decoder = _UPDATE_DECODERS.get(kind)
    if decoder is not None:
        decoded = decoder(update, session_id)
        if decoded is not None:
            return decoded
    return UnknownUpdate(kind, update, session_id)


def decode_notification(message: Json) -> Update:
    """Decode a notification from the agent (``{"method": ..., "params": ...}``).

    session/update gives the decoded update with the params' session id; any
    other method gives ExtNotification with the method as sent.
    """
    if not isinstance(message, dict):
        raise AcpDecodeError(f"notification is not an object: {message!r}")
    method = message.get("method")
    if not isinstance(method, str):
        raise AcpDecodeError(f"notification without a method: {message!r}")
    params = message.get("params")
    if method != "session/update":
        return ExtNotification(method, params)
    if not isinstance(params, dict):
        raise AcpDecodeError(f"session/update without params: {message!r}")
    session_id = params.get("sessionId")
    if not isinstance(session_id, str):
        raise AcpDecodeError(f"session/update without a sessionId: {message!r}")
    return decode_update(params.get("update"), session_id)


def decode_content(block: Json) -> ContentBlock:
    """Decode one content block; unknown or malformed blocks give UnknownContent."""
    if not isinstance(block, dict):
        raise AcpDecodeError(f"content block is not an object: {block!r}")
    return _block(block)


def decode_config_options(options: Json) -> tuple[ConfigOption, ...]:
    """Decode a ``configOptions`` list (null reads as empty)."""
    if options is None:
        return ()
    if not isinstance(options, list):
        raise AcpDecodeError(f"config options are not a list: {options!r}")
    return _config_options(options)


def decode_stop_reason(text: str) -> StopReason | str:
    """Map a stop reason, in the protocol's spelling or the native layer's
    CamelCase one, to StopReason; an unknown one stays a str."""
    if not isinstance(text, str):
        raise AcpDecodeError(f"stop reason is not a string: {text!r}")
    return _STOP_REASONS.get(text, text)


def decode_prompt_response(result: Json, session_id: str | None = None) -> TurnEnd:
    """Decode the result of session/prompt."""
    if not isinstance(result, dict):
        raise AcpDecodeError(f"prompt result is not an object: {result!r}")
    reason: Json = result.get("stopReason")
    return TurnEnd(
        decode_stop_reason(reason),
        _usage(result.get("usage")),
        _meta(result),
        session_id,
    )


def _implementation(i: object) -> Implementation | None:
    if not isinstance(i, dict):
        return None
    name, version = i.get("name"), i.get("version")
    if not isinstance(name, str) or not isinstance(version, str):
        return None
    return Implementation(name, _opt_str(i.get("title")), version, _meta(i))


def _auth_method(m: object) -> AuthMethod | None:
    if not isinstance(m, dict):
        return None
    mid, name = m.get("id"), m.get("name")
    if not isinstance(mid, str) or not isinstance(name, str):
        return None
    t = m.get("type")
    return AuthMethod(
        mid, name, _opt_str(m.get("description")), t if isinstance(t, str) else "agent", _meta(m), m
    )


def _obj(value: object) -> _Obj:
    return value if isinstance(value, dict) else {}


def _agent_capabilities(c: object) -> AgentCapabilities:
    if not isinstance(c, dict):
        return AgentCapabilities()
    p, m, s, a = (
        _obj(c.get("promptCapabilities")),
        _obj(c.get("mcpCapabilities")),
        _obj(c.get("sessionCapabilities")),
        _obj(c.get("auth")),
    )
    # Session and auth sub-capabilities are objects whose presence ({}) means
    # "supported"; absent or null means not.
    return AgentCapabilities(
        c.get("loadSession") is True,
        PromptCapabilities(
            p.get("image") is True,
            p.get("audio") is True,
            p.get("embeddedContext") is True,
            _meta(p),
        ),
        McpCapabilities(
            m.get("http") is True, m.get("sse") is True, m.get("acp") is True, _meta(m)
        ),
        SessionCapabilities(
            isinstance(s.get("list"), dict),
            isinstance(s.get("delete"), dict),
            isinstance(s.get("additionalDirectories"), dict),
            isinstance(s.get("fork"), dict),
            isinstance(s.get("resume"), dict),
            isinstance(s.get("close"), dict),
            _meta(s),
            c.get("sessionCapabilities"),
        ),
        AgentAuthCapabilities(isinstance(a.get("logout"), dict), _meta(a)),
        _meta(c),
        c,
    )


def decode_initialize(result: Json) -> InitializeResult:
    """Decode the result of initialize."""
    if not isinstance(result, dict):
        raise AcpDecodeError(f"initialize result is not an object: {result!r}")
    version = _uint(result.get("protocolVersion"))
    if version is None:
        raise AcpDecodeError(f"initialize result without a protocolVersion: {result!r}")
    methods = result.get("authMethods")
    return InitializeResult(
        version,
        _agent_capabilities(result.get("agentCapabilities")),
        _implementation(result.get("agentInfo")),
        tuple(a for a in map(_auth_method, methods) if a is not None)
        if isinstance(methods, list)
        else (),
        _meta(result),
    )


def _mode(m: object) -> SessionMode | None:
    if not isinstance(m, dict):
        return None
    mid, name = m.get("id"), m.get("name")
    if not isinstance(mid, str) or not isinstance(name, str):
        return None
    return SessionMode(mid, name, _opt_str(m.get("description")), _meta(m))


def _modes(m: object) -> SessionModes | None:
    if not isinstance(m, dict):
        return None
    current, available = m.get("currentModeId"), m.get("availableModes")
    if not isinstance(current, str) or not isinstance(available, list):
        return None
    return SessionModes(
        current, tuple(x for x in map(_mode, available) if x is not None), _meta(m)
    )


def decode_session(session_id: str | None, result: Json) -> Session:
    """Decode the result of session/new, session/load, session/resume or
    session/fork.

    A ``sessionId`` in the result (new and fork send one) wins over
    ``session_id``, which load and resume need since theirs carry none. A null
    result reads as an empty object.
    """
    if result is None:
        result = {}
    if not isinstance(result, dict):
        raise AcpDecodeError(f"session result is not an object: {result!r}")
    sid = result.get("sessionId")
    if not isinstance(sid, str):
        if session_id is None:
            raise AcpDecodeError(f"session result without a sessionId: {result!r}")
        sid = session_id
    return Session(
        sid,
        _modes(result.get("modes")),
        _config_options(result.get("configOptions")),
        _meta(result),
    )


def _session_info(s: object) -> SessionInfo | None:
    if not isinstance(s, dict):
        return None
    sid, cwd = s.get("sessionId"), s.get("cwd")
    if not isinstance(sid, str) or not isinstance(cwd, str):
        return None
    dirs = s.get("additionalDirectories")
    return SessionInfo(
        sid,
        cwd,
        _opt_str(s.get("title")),
        _opt_str(s.get("updatedAt")),
        tuple(d for d in dirs if isinstance(d, str)) if isinstance(dirs, list) else (),
        _meta(s),
    )


def decode_session_list(result: Json) -> SessionListing:
    """Decode the result of session/list."""
    if not isinstance(result, dict) or not isinstance(result.get("sessions"), list):
        raise AcpDecodeError(f"session list result without sessions: {result!r}")
    return SessionListing(
        tuple(s for s in map(_session_info, result["sessions"]) if s is not None),
        _opt_str(result.get("nextCursor")),
        _meta(result),
    )


def decode_permission_option(option: Json) -> PermissionOption:
    """Decode one option of a session/request_permission request."""
    if isinstance(option, dict):
        oid, name, kind = option.get("optionId"), option.get("name"), option.get("kind")
        if isinstance(oid, str) and isinstance(name, str) and isinstance(kind, str):
            return PermissionOption(oid, name, _PERMISSION_KINDS.get(kind, kind), _meta(option))
    raise AcpDecodeError(f"malformed permission option: {option!r}")
