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

The way back: :func:`encode` (or each object's ``to_json()``) writes any of
these objects as the protocol's JSON, and decoding that gives the object back;
:func:`encode_notification` writes the params of a session/update.
"""

from __future__ import annotations

import enum
import math
from collections.abc import Callable, Mapping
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
    "EnvVariable",
    "ExtNotification",
    "HttpHeader",
    "ImageContent",
    "Implementation",
    "InitializeResult",
    "Json",
    "McpCapabilities",
    "McpServer",
    "McpServerHttp",
    "McpServerSse",
    "McpServerStdio",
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
    "decode_mcp_server",
    "decode_notification",
    "decode_permission_option",
    "decode_prompt_response",
    "decode_session",
    "decode_session_list",
    "decode_stop_reason",
    "decode_update",
    "encode",
    "encode_notification",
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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class TextContent:
    text: str
    annotations: Annotations | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class ImageContent:
    data: str
    """Base64-encoded image."""
    mime_type: str
    uri: str | None = None
    annotations: Annotations | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class AudioContent:
    data: str
    """Base64-encoded audio."""
    mime_type: str
    annotations: Annotations | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class TextResourceContents:
    uri: str
    text: str
    mime_type: str | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class BlobResourceContents:
    uri: str
    blob: str
    """Base64-encoded bytes."""
    mime_type: str | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class EmbeddedResource:
    resource: TextResourceContents | BlobResourceContents
    annotations: Annotations | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class UnknownContent:
    """A content block of a type this module does not know, or malformed.

    ``type`` is the block's ``type`` member ("" when it has none).
    """

    type: str
    raw: Json

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class Diff:
    """A file change made by a tool call; ``old_text`` is None for a new file."""

    path: str
    old_text: str | None
    new_text: str
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class TerminalItem:
    """A terminal (created through terminal/create) shown in the tool call."""

    terminal_id: str
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class UnknownToolCallContent:
    """Tool-call content of a type this module does not know, or malformed."""

    type: str
    raw: Json

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


ToolCallContent: TypeAlias = Union[ContentItem, Diff, TerminalItem, UnknownToolCallContent]


@dataclass(frozen=True, slots=True)
class ToolCallLocation:
    path: str
    line: int | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class PlanEntry:
    content: str
    priority: PlanEntryPriority | str
    status: PlanEntryStatus | str
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class Plan:
    """The agent's whole current plan; it replaces any previous one."""

    entries: tuple[PlanEntry, ...]
    meta: Json = None
    session_id: str | None = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class UnstructuredCommandInput:
    """The command takes the text typed after its name; ``hint`` is shown until
    some is typed."""

    hint: str
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class AvailableCommand:
    name: str
    description: str
    input: UnstructuredCommandInput | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class AvailableCommandsUpdate:
    """The complete set of commands the agent now offers."""

    available_commands: tuple[AvailableCommand, ...]
    meta: Json = None
    session_id: str | None = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class CurrentModeUpdate:
    current_mode_id: str
    meta: Json = None
    session_id: str | None = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class SelectOption:
    value: str
    name: str
    description: str | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class SelectGroup:
    """Options listed under one header."""

    group: str
    name: str
    options: tuple[SelectOption, ...]
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class BooleanConfigOption:
    id: str
    name: str
    current_value: bool
    description: str | None = None
    category: ConfigOptionCategory | str | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class UnknownConfigOption:
    """A config option of a type this module does not know, or malformed."""

    type: str
    raw: Json

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


ConfigOption: TypeAlias = Union[SelectConfigOption, BooleanConfigOption, UnknownConfigOption]


@dataclass(frozen=True, slots=True)
class ConfigOptionUpdate:
    """The complete set of config options and their current values."""

    config_options: tuple[ConfigOption, ...]
    meta: Json = None
    session_id: str | None = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class Cost:
    amount: float
    currency: str
    """ISO 4217 code, such as "USD"."""
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class UsageUpdate:
    """Context window use: ``used`` of ``size`` tokens; ``cost`` is cumulative."""

    used: int
    size: int
    cost: Cost | None = None
    meta: Json = None
    session_id: str | None = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class UnknownUpdate:
    """A session update of a kind this module has no class for, or a known
    kind that lacks a member it needs. ``raw`` is the update object."""

    kind: str
    raw: Json
    session_id: str | None = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class ExtNotification:
    """A notification other than session/update, such as an extension method
    (whose name keeps its leading underscore)."""

    method: str
    params: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class TurnEnd:
    """The end of a prompt turn (the answer to session/prompt)."""

    stop_reason: StopReason | str
    usage: Usage | None = None
    meta: Json = None
    session_id: str | None = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class PromptCapabilities:
    """Content the agent accepts in prompts beyond text and resource links."""

    image: bool = False
    audio: bool = False
    embedded_context: bool = False
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class McpCapabilities:
    """MCP server transports the agent can connect to, besides stdio."""

    http: bool = False
    sse: bool = False
    acp: bool = False
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class AgentAuthCapabilities:
    logout: bool = False
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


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

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class InitializeResult:
    protocol_version: int
    agent_capabilities: AgentCapabilities = AgentCapabilities()
    agent_info: Implementation | None = None
    auth_methods: tuple[AuthMethod, ...] = ()
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class SessionMode:
    id: str
    name: str
    description: str | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class SessionModes:
    current_mode_id: str
    available_modes: tuple[SessionMode, ...]
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class Session:
    """A session as the agent describes it when it is created, loaded,
    resumed or forked."""

    session_id: str
    modes: SessionModes | None = None
    config_options: tuple[ConfigOption, ...] = ()
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class SessionInfo:
    """One entry of a session list."""

    session_id: str
    cwd: str
    title: str | None = None
    updated_at: str | None = None
    additional_directories: tuple[str, ...] = ()
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class SessionListing:
    """One page of sessions; pass ``next_cursor`` to fetch the next one (None
    on the last page)."""

    sessions: tuple[SessionInfo, ...]
    next_cursor: str | None = None
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class PermissionOption:
    option_id: str
    name: str
    kind: PermissionOptionKind | str
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


# --------------------------------------------------------------------------
# MCP servers a client offers a session (session/new's ``mcpServers``)


@dataclass(frozen=True, slots=True)
class EnvVariable:
    """One environment variable of an MCP server's process."""

    name: str
    value: str
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class HttpHeader:
    """One header of the requests to an MCP server."""

    name: str
    value: str
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class McpServerStdio:
    """An MCP server the agent starts as ``command`` with ``args`` and ``env``
    and talks to over its stdin and stdout. Every agent supports these."""

    name: str
    command: str
    args: tuple[str, ...] = ()
    env: tuple[EnvVariable, ...] = ()
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class McpServerHttp:
    """An MCP server reached over HTTP, for agents whose MCP capabilities
    include ``http``."""

    name: str
    url: str
    headers: tuple[HttpHeader, ...] = ()
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


@dataclass(frozen=True, slots=True)
class McpServerSse:
    """An MCP server reached over SSE, for agents whose MCP capabilities
    include ``sse``."""

    name: str
    url: str
    headers: tuple[HttpHeader, ...] = ()
    meta: Json = None

    def to_json(self) -> Json:
        """This object as the protocol writes it (see :func:`encode`)."""
        return encode(self)


McpServer: TypeAlias = Union[McpServerStdio, McpServerHttp, McpServerSse]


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
_STOP_REASONS: Final[dict[str, StopReason]] = {m.value: m for m in StopReason}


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
    """Map a stop reason, in the protocol's spelling, to StopReason; an
    unknown one stays a str."""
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


def _name_values[T: (EnvVariable, HttpHeader)](cls: type[T], items: object) -> tuple[T, ...]:
    if not isinstance(items, list):
        return ()
    return tuple(
        cls(i["name"], i["value"], _meta(i))
        for i in items
        if isinstance(i, dict)
        and isinstance(i.get("name"), str)
        and isinstance(i.get("value"), str)
    )


def decode_mcp_server(server: Json) -> McpServer:
    """Decode one entry of session/new's ``mcpServers``.

    An entry without ``type`` (or with "stdio") is a stdio server. A transport
    this module does not know, or an entry lacking what its transport needs,
    raises AcpDecodeError.
    """
    if isinstance(server, dict):
        t, name = server.get("type", "stdio"), server.get("name")
        if isinstance(name, str):
            if t == "stdio":
                command, args = server.get("command"), server.get("args")
                if isinstance(command, str):
                    if not isinstance(args, list):
                        args = []
                    return McpServerStdio(
                        name,
                        command,
                        tuple(x for x in args if isinstance(x, str)),
                        _name_values(EnvVariable, server.get("env")),
                        _meta(server),
                    )
            elif t == "http" or t == "sse":
                url = server.get("url")
                if isinstance(url, str):
                    cls = McpServerHttp if t == "http" else McpServerSse
                    headers = _name_values(HttpHeader, server.get("headers"))
                    return cls(name, url, headers, _meta(server))
    raise AcpDecodeError(f"malformed MCP server: {server!r}")


# --------------------------------------------------------------------------
# Encoding: every object back to the JSON the protocol carries, so that
# decoding what was encoded gives the same object. Members come in the
# protocol's order (a union's tag first, ``_meta`` last). An optional member
# whose value means the same as its absence is left out. What the decoders
# keep raw (unknown blocks, contents, options and updates, capabilities,
# auth methods) is written back as it came, copied. Only strict JSON comes
# out: NaN and infinities raise ValueError, anything JSON cannot hold or a
# field of the wrong type raises TypeError naming the field.


def _wrong(obj: object, field: str, what: str, value: object) -> TypeError:
    return TypeError(f"{type(obj).__name__}.{field} must be {what}, not {type(value).__name__}")


def _out_str(value: object, obj: object, field: str) -> str:
    if type(value) is str:
        return value
    if isinstance(value, str):
        # Enum members go out as their value, other str subclasses as plain text.
        return str(value.value) if isinstance(value, enum.Enum) else str.__str__(value)
    raise _wrong(obj, field, "a str", value)


def _out_uint(value: object, obj: object, field: str) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise _wrong(obj, field, "an int", value)
    if value < 0:
        raise ValueError(f"{type(obj).__name__}.{field} must not be negative: {value!r}")
    return int(value)


def _out_bool(value: object, obj: object, field: str) -> bool:
    if not isinstance(value, bool):
        raise _wrong(obj, field, "a bool", value)
    return value


def _non_finite(obj: object, field: str, value: object) -> ValueError:
    return ValueError(f"{type(obj).__name__}.{field}: {value!r} has no form in JSON")


def _out_float(value: object, obj: object, field: str) -> float:
    if not isinstance(value, (int, float)) or isinstance(value, bool):
        raise _wrong(obj, field, "a number", value)
    try:
        number = float(value)
    except OverflowError:
        raise _non_finite(obj, field, value) from None
    if not math.isfinite(number):
        raise _non_finite(obj, field, value)
    return number


def _out_json(value: object, obj: object, field: str) -> Json:
    """A strict-JSON copy of ``value``: the frozen object's own dicts never
    leave it, and a value JSON has no form for is refused here rather than
    written as NaN or text a reader rejects."""
    if value is None or value is True or value is False:
        return value
    if isinstance(value, str):
        return _out_str(value, obj, field)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise _non_finite(obj, field, value)
        return float(value)
    if isinstance(value, Mapping):
        out: _Obj = {}
        for k, v in value.items():
            if not isinstance(k, str):
                raise TypeError(f"{type(obj).__name__}.{field} has a key that is not a str: {k!r}")
            out[k] = _out_json(v, obj, field)
        return out
    if isinstance(value, (list, tuple)):
        return [_out_json(v, obj, field) for v in value]
    raise TypeError(
        f"{type(obj).__name__}.{field} holds a {type(value).__name__}, which is not JSON"
    )


def _out_list(value: object, obj: object, field: str) -> list[Any] | tuple[Any, ...]:
    if not isinstance(value, (list, tuple)):
        raise _wrong(obj, field, "a tuple", value)
    return value


def _out_is[T](value: object, cls: type[T], obj: object, field: str) -> T:
    if not isinstance(value, cls):
        raise _wrong(obj, field, f"a {cls.__name__}", value)
    return value


def _put_str(out: _Obj, key: str, value: object, obj: object, field: str) -> None:
    if value is not None:
        out[key] = _out_str(value, obj, field)


def _put_meta(out: _Obj, meta: object, obj: object) -> None:
    if meta is None:
        return
    if not isinstance(meta, dict):
        raise _wrong(obj, "meta", "a dict or None", meta)
    out["_meta"] = _out_json(meta, obj, "meta")


def _put_annotations(out: _Obj, value: object, obj: object) -> None:
    if value is not None:
        out["annotations"] = _enc_annotations(_out_is(value, Annotations, obj, "annotations"))


def _raw(raw: object, obj: object, tag_key: str, tag: object) -> _Obj:
    if not isinstance(raw, dict):
        raise _wrong(obj, "raw", "a dict", raw)
    out: _Obj = _out_json(raw, obj, "raw")
    tag_text = _out_str(tag, obj, tag_key if tag_key == "type" else "kind")
    # An object built by hand may leave its tag to the field.
    if tag_key not in out and tag_text:
        out = {tag_key: tag_text, **out}
    return out


def _ordered(raw: _Obj, keys: tuple[str, ...]) -> _Obj:
    """``raw`` with the members the protocol defines first, in its order."""
    out = {k: raw[k] for k in keys if k in raw}
    out.update((k, v) for k, v in raw.items() if k not in out)
    if "_meta" in out:
        out["_meta"] = out.pop("_meta")
    return out


def _extras(out: _Obj, raw: object, keys: tuple[str, ...]) -> None:
    # Members of the object as received that no field holds.
    if isinstance(raw, dict):
        for k, v in raw.items():
            if k not in keys and k not in out:
                out[k] = v


# Content blocks


def _enc_annotations(a: Annotations) -> _Obj:
    out: _Obj = {}
    if a.audience is not None:
        out["audience"] = [_out_str(r, a, "audience") for r in _out_list(a.audience, a, "audience")]
    _put_str(out, "lastModified", a.last_modified, a, "last_modified")
    if a.priority is not None:
        out["priority"] = _out_float(a.priority, a, "priority")
    _put_meta(out, a.meta, a)
    return out


def _enc_text(b: TextContent) -> _Obj:
    out: _Obj = {"type": "text"}
    _put_annotations(out, b.annotations, b)
    out["text"] = _out_str(b.text, b, "text")
    _put_meta(out, b.meta, b)
    return out


def _enc_image(b: ImageContent) -> _Obj:
    out: _Obj = {"type": "image"}
    _put_annotations(out, b.annotations, b)
    out["data"] = _out_str(b.data, b, "data")
    out["mimeType"] = _out_str(b.mime_type, b, "mime_type")
    _put_str(out, "uri", b.uri, b, "uri")
    _put_meta(out, b.meta, b)
    return out


def _enc_audio(b: AudioContent) -> _Obj:
    out: _Obj = {"type": "audio"}
    _put_annotations(out, b.annotations, b)
    out["data"] = _out_str(b.data, b, "data")
    out["mimeType"] = _out_str(b.mime_type, b, "mime_type")
    _put_meta(out, b.meta, b)
    return out


def _enc_resource_link(b: ResourceLink) -> _Obj:
    out: _Obj = {"type": "resource_link"}
    _put_annotations(out, b.annotations, b)
    _put_str(out, "description", b.description, b, "description")
    _put_str(out, "mimeType", b.mime_type, b, "mime_type")
    out["name"] = _out_str(b.name, b, "name")
    if b.size is not None:
        out["size"] = _out_uint(b.size, b, "size")
    _put_str(out, "title", b.title, b, "title")
    out["uri"] = _out_str(b.uri, b, "uri")
    _put_meta(out, b.meta, b)
    return out


def _enc_text_resource(r: TextResourceContents) -> _Obj:
    out: _Obj = {}
    _put_str(out, "mimeType", r.mime_type, r, "mime_type")
    out["text"] = _out_str(r.text, r, "text")
    out["uri"] = _out_str(r.uri, r, "uri")
    _put_meta(out, r.meta, r)
    return out


def _enc_blob_resource(r: BlobResourceContents) -> _Obj:
    out: _Obj = {"blob": _out_str(r.blob, r, "blob")}
    _put_str(out, "mimeType", r.mime_type, r, "mime_type")
    out["uri"] = _out_str(r.uri, r, "uri")
    _put_meta(out, r.meta, r)
    return out


def _enc_embedded(b: EmbeddedResource) -> _Obj:
    out: _Obj = {"type": "resource"}
    _put_annotations(out, b.annotations, b)
    r = b.resource
    if isinstance(r, TextResourceContents):
        out["resource"] = _enc_text_resource(r)
    elif isinstance(r, BlobResourceContents):
        out["resource"] = _enc_blob_resource(r)
    else:
        raise _wrong(b, "resource", "a TextResourceContents or BlobResourceContents", r)
    _put_meta(out, b.meta, b)
    return out


def _enc_unknown_content(b: UnknownContent) -> _Obj:
    return _raw(b.raw, b, "type", b.type)


_BLOCK_ENCODERS: Final[dict[type, Callable[[Any], _Obj]]] = {
    TextContent: _enc_text,
    ImageContent: _enc_image,
    AudioContent: _enc_audio,
    ResourceLink: _enc_resource_link,
    EmbeddedResource: _enc_embedded,
    UnknownContent: _enc_unknown_content,
}


def _out_block(value: object, obj: object, field: str) -> _Obj:
    encoder = _encoder_in(_BLOCK_ENCODERS, value)
    if encoder is None:
        raise _wrong(obj, field, "a content block", value)
    return encoder(value)


# Tool calls


def _enc_content_item(c: ContentItem) -> _Obj:
    out: _Obj = {"type": "content", "content": _out_block(c.content, c, "content")}
    _put_meta(out, c.meta, c)
    return out


def _enc_diff(d: Diff) -> _Obj:
    out: _Obj = {"type": "diff", "path": _out_str(d.path, d, "path")}
    _put_str(out, "oldText", d.old_text, d, "old_text")
    out["newText"] = _out_str(d.new_text, d, "new_text")
    _put_meta(out, d.meta, d)
    return out


def _enc_terminal(t: TerminalItem) -> _Obj:
    out: _Obj = {"type": "terminal", "terminalId": _out_str(t.terminal_id, t, "terminal_id")}
    _put_meta(out, t.meta, t)
    return out


def _enc_unknown_tool_content(c: UnknownToolCallContent) -> _Obj:
    return _raw(c.raw, c, "type", c.type)


_TOOL_CONTENT_ENCODERS: Final[dict[type, Callable[[Any], _Obj]]] = {
    ContentItem: _enc_content_item,
    Diff: _enc_diff,
    TerminalItem: _enc_terminal,
    UnknownToolCallContent: _enc_unknown_tool_content,
}


def _out_tool_contents(value: object, obj: object) -> list[_Obj]:
    out = []
    for item in _out_list(value, obj, "content"):
        encoder = _encoder_in(_TOOL_CONTENT_ENCODERS, item)
        if encoder is None:
            raise _wrong(obj, "content", "tool call content", item)
        out.append(encoder(item))
    return out


def _enc_location(loc: ToolCallLocation) -> _Obj:
    out: _Obj = {"path": _out_str(loc.path, loc, "path")}
    if loc.line is not None:
        out["line"] = _out_uint(loc.line, loc, "line")
    _put_meta(out, loc.meta, loc)
    return out


def _out_locations(value: object, obj: object) -> list[_Obj]:
    return [
        _enc_location(_out_is(loc, ToolCallLocation, obj, "locations"))
        for loc in _out_list(value, obj, "locations")
    ]


# Session updates (the ``update`` object of a session/update notification)


def _chunk_encoder(kind: str) -> Callable[[ContentChunk], _Obj]:
    def encode_chunk(u: ContentChunk) -> _Obj:
        out: _Obj = {"sessionUpdate": kind, "content": _out_block(u.content, u, "content")}
        _put_str(out, "messageId", u.message_id, u, "message_id")
        _put_meta(out, u.meta, u)
        return out

    return encode_chunk


def _enc_tool_call(u: ToolCall) -> _Obj:
    out: _Obj = {
        "sessionUpdate": "tool_call",
        "toolCallId": _out_str(u.tool_call_id, u, "tool_call_id"),
        "title": _out_str(u.title, u, "title"),
    }
    _put_str(out, "name", u.name, u, "name")
    # Left out at the values their absence means.
    kind = _out_str(u.kind, u, "kind")
    if kind != ToolKind.OTHER:
        out["kind"] = kind
    status = _out_str(u.status, u, "status")
    if status != ToolCallStatus.PENDING:
        out["status"] = status
    if u.content:
        out["content"] = _out_tool_contents(u.content, u)
    if u.locations:
        out["locations"] = _out_locations(u.locations, u)
    if u.raw_input is not None:
        out["rawInput"] = _out_json(u.raw_input, u, "raw_input")
    if u.raw_output is not None:
        out["rawOutput"] = _out_json(u.raw_output, u, "raw_output")
    _put_meta(out, u.meta, u)
    return out


def _enc_tool_call_update(u: ToolCallUpdate) -> _Obj:
    # None is "not changed" and stays off the wire; an empty tuple replaces
    # the collection with an empty one.
    out: _Obj = {
        "sessionUpdate": "tool_call_update",
        "toolCallId": _out_str(u.tool_call_id, u, "tool_call_id"),
    }
    _put_str(out, "kind", u.kind, u, "kind")
    _put_str(out, "status", u.status, u, "status")
    _put_str(out, "title", u.title, u, "title")
    _put_str(out, "name", u.name, u, "name")
    if u.content is not None:
        out["content"] = _out_tool_contents(u.content, u)
    if u.locations is not None:
        out["locations"] = _out_locations(u.locations, u)
    if u.raw_input is not None:
        out["rawInput"] = _out_json(u.raw_input, u, "raw_input")
    if u.raw_output is not None:
        out["rawOutput"] = _out_json(u.raw_output, u, "raw_output")
    _put_meta(out, u.meta, u)
    return out


def _enc_plan_entry(e: PlanEntry) -> _Obj:
    out: _Obj = {
        "content": _out_str(e.content, e, "content"),
        "priority": _out_str(e.priority, e, "priority"),
        "status": _out_str(e.status, e, "status"),
    }
    _put_meta(out, e.meta, e)
    return out


def _enc_plan(u: Plan) -> _Obj:
    out: _Obj = {
        "sessionUpdate": "plan",
        "entries": [
            _enc_plan_entry(_out_is(e, PlanEntry, u, "entries"))
            for e in _out_list(u.entries, u, "entries")
        ],
    }
    _put_meta(out, u.meta, u)
    return out


def _enc_command_input(i: UnstructuredCommandInput) -> _Obj:
    out: _Obj = {"hint": _out_str(i.hint, i, "hint")}
    _put_meta(out, i.meta, i)
    return out


def _enc_command(c: AvailableCommand) -> _Obj:
    out: _Obj = {
        "name": _out_str(c.name, c, "name"),
        "description": _out_str(c.description, c, "description"),
    }
    if c.input is not None:
        out["input"] = _enc_command_input(_out_is(c.input, UnstructuredCommandInput, c, "input"))
    _put_meta(out, c.meta, c)
    return out


def _enc_commands_update(u: AvailableCommandsUpdate) -> _Obj:
    out: _Obj = {
        "sessionUpdate": "available_commands_update",
        "availableCommands": [
            _enc_command(_out_is(c, AvailableCommand, u, "available_commands"))
            for c in _out_list(u.available_commands, u, "available_commands")
        ],
    }
    _put_meta(out, u.meta, u)
    return out


def _enc_mode_update(u: CurrentModeUpdate) -> _Obj:
    out: _Obj = {
        "sessionUpdate": "current_mode_update",
        "currentModeId": _out_str(u.current_mode_id, u, "current_mode_id"),
    }
    _put_meta(out, u.meta, u)
    return out


def _enc_select_option(o: SelectOption) -> _Obj:
    out: _Obj = {"value": _out_str(o.value, o, "value"), "name": _out_str(o.name, o, "name")}
    _put_str(out, "description", o.description, o, "description")
    _put_meta(out, o.meta, o)
    return out


def _enc_select_group(g: SelectGroup) -> _Obj:
    out: _Obj = {
        "group": _out_str(g.group, g, "group"),
        "name": _out_str(g.name, g, "name"),
        "options": [
            _enc_select_option(_out_is(o, SelectOption, g, "options"))
            for o in _out_list(g.options, g, "options")
        ],
    }
    _put_meta(out, g.meta, g)
    return out


def _config_head(kind: str, o: SelectConfigOption | BooleanConfigOption) -> _Obj:
    out: _Obj = {"type": kind, "id": _out_str(o.id, o, "id"), "name": _out_str(o.name, o, "name")}
    _put_str(out, "description", o.description, o, "description")
    _put_str(out, "category", o.category, o, "category")
    return out


def _enc_select_config(o: SelectConfigOption) -> _Obj:
    out = _config_head("select", o)
    out["currentValue"] = _out_str(o.current_value, o, "current_value")
    entries: list[_Obj] = []
    for e in _out_list(o.options, o, "options"):
        if isinstance(e, SelectGroup):
            entries.append(_enc_select_group(e))
        else:
            entries.append(_enc_select_option(_out_is(e, SelectOption, o, "options")))
    out["options"] = entries
    _put_meta(out, o.meta, o)
    return out


def _enc_boolean_config(o: BooleanConfigOption) -> _Obj:
    out = _config_head("boolean", o)
    out["currentValue"] = _out_bool(o.current_value, o, "current_value")
    _put_meta(out, o.meta, o)
    return out


def _enc_unknown_config(o: UnknownConfigOption) -> _Obj:
    return _raw(o.raw, o, "type", o.type)


_CONFIG_ENCODERS: Final[dict[type, Callable[[Any], _Obj]]] = {
    SelectConfigOption: _enc_select_config,
    BooleanConfigOption: _enc_boolean_config,
    UnknownConfigOption: _enc_unknown_config,
}


def _out_config_options(value: object, obj: object) -> list[_Obj]:
    out = []
    for item in _out_list(value, obj, "config_options"):
        encoder = _encoder_in(_CONFIG_ENCODERS, item)
        if encoder is None:
            raise _wrong(obj, "config_options", "a config option", item)
        out.append(encoder(item))
    return out


def _enc_config_update(u: ConfigOptionUpdate) -> _Obj:
    out: _Obj = {
        "sessionUpdate": "config_option_update",
        "configOptions": _out_config_options(u.config_options, u),
    }
    _put_meta(out, u.meta, u)
    return out


def _enc_info_update(u: SessionInfoUpdate) -> _Obj:
    # UNSET stays off the wire; None is sent as null, which clears the value.
    out: _Obj = {"sessionUpdate": "session_info_update"}
    if u.title is not UNSET:
        out["title"] = None if u.title is None else _out_str(u.title, u, "title")
    if u.updated_at is not UNSET:
        out["updatedAt"] = None if u.updated_at is None else _out_str(u.updated_at, u, "updated_at")
    _put_meta(out, u.meta, u)
    return out


def _enc_cost(c: Cost) -> _Obj:
    out: _Obj = {
        "amount": _out_float(c.amount, c, "amount"),
        "currency": _out_str(c.currency, c, "currency"),
    }
    _put_meta(out, c.meta, c)
    return out


def _enc_usage_update(u: UsageUpdate) -> _Obj:
    out: _Obj = {
        "sessionUpdate": "usage_update",
        "used": _out_uint(u.used, u, "used"),
        "size": _out_uint(u.size, u, "size"),
    }
    if u.cost is not None:
        out["cost"] = _enc_cost(_out_is(u.cost, Cost, u, "cost"))
    _put_meta(out, u.meta, u)
    return out


def _enc_unknown_update(u: UnknownUpdate) -> _Obj:
    return _raw(u.raw, u, "sessionUpdate", u.kind)


def _enc_ext_notification(n: ExtNotification) -> _Obj:
    out: _Obj = {"method": _out_str(n.method, n, "method")}
    if n.params is not None:
        out["params"] = _out_json(n.params, n, "params")
    return out


def _enc_usage(u: Usage) -> _Obj:
    out: _Obj = {
        "totalTokens": _out_uint(u.total_tokens, u, "total_tokens"),
        "inputTokens": _out_uint(u.input_tokens, u, "input_tokens"),
        "outputTokens": _out_uint(u.output_tokens, u, "output_tokens"),
    }
    for key, value, field in (
        ("thoughtTokens", u.thought_tokens, "thought_tokens"),
        ("cachedReadTokens", u.cached_read_tokens, "cached_read_tokens"),
        ("cachedWriteTokens", u.cached_write_tokens, "cached_write_tokens"),
    ):
        if value is not None:
            out[key] = _out_uint(value, u, field)
    _put_meta(out, u.meta, u)
    return out


def _enc_turn_end(t: TurnEnd) -> _Obj:
    out: _Obj = {"stopReason": _out_str(t.stop_reason, t, "stop_reason")}
    if t.usage is not None:
        out["usage"] = _enc_usage(_out_is(t.usage, Usage, t, "usage"))
    _put_meta(out, t.meta, t)
    return out


# Handshake and sessions

_PROMPT_CAPS: Final = ("image", "audio", "embeddedContext", "_meta")
_MCP_CAPS: Final = ("http", "sse", "acp", "_meta")
_SESSION_CAPS: Final = (
    "list", "delete", "additionalDirectories", "fork", "resume", "close", "_meta"
)
_AUTH_CAPS: Final = ("logout", "_meta")
_AGENT_CAPS: Final = (
    "loadSession", "promptCapabilities", "mcpCapabilities", "sessionCapabilities", "auth", "_meta"
)
_AUTH_METHOD: Final = ("type", "id", "name", "description", "_meta")


def _flags(out: _Obj, obj: object, flags: tuple[tuple[str, object, str], ...]) -> None:
    for key, value, field in flags:
        if _out_bool(value, obj, field):
            out[key] = True


def _enc_prompt_caps(c: PromptCapabilities, raw: object = None) -> _Obj:
    out: _Obj = {}
    _flags(out, c, (("image", c.image, "image"), ("audio", c.audio, "audio"),
                    ("embeddedContext", c.embedded_context, "embedded_context")))
    _extras(out, raw, _PROMPT_CAPS)
    _put_meta(out, c.meta, c)
    return out


def _enc_mcp_caps(c: McpCapabilities, raw: object = None) -> _Obj:
    out: _Obj = {}
    _flags(out, c, (("http", c.http, "http"), ("sse", c.sse, "sse"), ("acp", c.acp, "acp")))
    _extras(out, raw, _MCP_CAPS)
    _put_meta(out, c.meta, c)
    return out


def _supported(
    out: _Obj, obj: object, raw: object, caps: tuple[tuple[str, object, str], ...]
) -> None:
    # A supported sub-capability is an object, the agent's own when it sent one.
    for key, value, field in caps:
        if _out_bool(value, obj, field):
            given = raw.get(key) if isinstance(raw, dict) else None
            out[key] = _out_json(given, obj, "raw") if isinstance(given, dict) else {}


def _enc_session_caps(c: SessionCapabilities) -> _Obj:
    raw = c.raw
    if isinstance(raw, dict) and _agent_capabilities({"sessionCapabilities": raw}).session == c:
        return _ordered(_out_json(raw, c, "raw"), _SESSION_CAPS)
    out: _Obj = {}
    _supported(out, c, raw, (
        ("list", c.list, "list"),
        ("delete", c.delete, "delete"),
        ("additionalDirectories", c.additional_directories, "additional_directories"),
        ("fork", c.fork, "fork"),
        ("resume", c.resume, "resume"),
        ("close", c.close, "close"),
    ))
    _extras(out, _out_json(raw, c, "raw"), _SESSION_CAPS)
    _put_meta(out, c.meta, c)
    return out


def _enc_auth_caps(c: AgentAuthCapabilities, raw: object = None) -> _Obj:
    out: _Obj = {}
    _supported(out, c, raw, (("logout", c.logout, "logout"),))
    _extras(out, raw, _AUTH_CAPS)
    _put_meta(out, c.meta, c)
    return out


def _enc_agent_caps(c: AgentCapabilities) -> _Obj:
    # Consistent with what the agent sent: written back as sent. Otherwise the
    # fields win and the rest of what was sent fills in.
    raw = c.raw
    if isinstance(raw, dict) and _agent_capabilities(raw) == c:
        return _ordered(_out_json(raw, c, "raw"), _AGENT_CAPS)
    given = _out_json(raw, c, "raw") if isinstance(raw, dict) else {}
    out: _Obj = {}
    if _out_bool(c.load_session, c, "load_session"):
        out["loadSession"] = True
    for key, sub in (
        ("promptCapabilities",
         _enc_prompt_caps(_out_is(c.prompt, PromptCapabilities, c, "prompt"),
                          given.get("promptCapabilities"))),
        ("mcpCapabilities",
         _enc_mcp_caps(_out_is(c.mcp, McpCapabilities, c, "mcp"), given.get("mcpCapabilities"))),
        ("sessionCapabilities",
         _enc_session_caps(_out_is(c.session, SessionCapabilities, c, "session"))),
        ("auth", _enc_auth_caps(_out_is(c.auth, AgentAuthCapabilities, c, "auth"),
                                given.get("auth"))),
    ):
        if sub:
            out[key] = sub
    _extras(out, given, _AGENT_CAPS)
    _put_meta(out, c.meta, c)
    return out


def _enc_implementation(i: Implementation) -> _Obj:
    out: _Obj = {"name": _out_str(i.name, i, "name")}
    _put_str(out, "title", i.title, i, "title")
    out["version"] = _out_str(i.version, i, "version")
    _put_meta(out, i.meta, i)
    return out


def _enc_auth_method(m: AuthMethod) -> _Obj:
    raw = m.raw
    if isinstance(raw, dict) and _auth_method(raw) == m:
        return _ordered(_out_json(raw, m, "raw"), _AUTH_METHOD)
    out: _Obj = {}
    kind = _out_str(m.type, m, "type")
    if kind != "agent":  # the protocol's untagged default
        out["type"] = kind
    out["id"] = _out_str(m.id, m, "id")
    out["name"] = _out_str(m.name, m, "name")
    _put_str(out, "description", m.description, m, "description")
    _extras(out, _out_json(raw, m, "raw"), _AUTH_METHOD)
    _put_meta(out, m.meta, m)
    return out


def _enc_initialize(r: InitializeResult) -> _Obj:
    out: _Obj = {"protocolVersion": _out_uint(r.protocol_version, r, "protocol_version")}
    caps = _out_is(r.agent_capabilities, AgentCapabilities, r, "agent_capabilities")
    encoded = _enc_agent_caps(caps)
    if encoded or caps.raw is not None:
        out["agentCapabilities"] = encoded
    methods = _out_list(r.auth_methods, r, "auth_methods")
    if methods:
        out["authMethods"] = [
            _enc_auth_method(_out_is(m, AuthMethod, r, "auth_methods")) for m in methods
        ]
    if r.agent_info is not None:
        info = _out_is(r.agent_info, Implementation, r, "agent_info")
        out["agentInfo"] = _enc_implementation(info)
    _put_meta(out, r.meta, r)
    return out


def _enc_mode(m: SessionMode) -> _Obj:
    out: _Obj = {"id": _out_str(m.id, m, "id"), "name": _out_str(m.name, m, "name")}
    _put_str(out, "description", m.description, m, "description")
    _put_meta(out, m.meta, m)
    return out


def _enc_modes(m: SessionModes) -> _Obj:
    out: _Obj = {
        "currentModeId": _out_str(m.current_mode_id, m, "current_mode_id"),
        "availableModes": [
            _enc_mode(_out_is(x, SessionMode, m, "available_modes"))
            for x in _out_list(m.available_modes, m, "available_modes")
        ],
    }
    _put_meta(out, m.meta, m)
    return out


def _enc_session(s: Session) -> _Obj:
    out: _Obj = {"sessionId": _out_str(s.session_id, s, "session_id")}
    if s.modes is not None:
        out["modes"] = _enc_modes(_out_is(s.modes, SessionModes, s, "modes"))
    if s.config_options:
        out["configOptions"] = _out_config_options(s.config_options, s)
    _put_meta(out, s.meta, s)
    return out


def _enc_session_info(s: SessionInfo) -> _Obj:
    out: _Obj = {"sessionId": _out_str(s.session_id, s, "session_id"),
                 "cwd": _out_str(s.cwd, s, "cwd")}
    dirs = _out_list(s.additional_directories, s, "additional_directories")
    if dirs:
        out["additionalDirectories"] = [_out_str(d, s, "additional_directories") for d in dirs]
    _put_str(out, "title", s.title, s, "title")
    _put_str(out, "updatedAt", s.updated_at, s, "updated_at")
    _put_meta(out, s.meta, s)
    return out


def _enc_session_listing(s: SessionListing) -> _Obj:
    out: _Obj = {
        "sessions": [
            _enc_session_info(_out_is(i, SessionInfo, s, "sessions"))
            for i in _out_list(s.sessions, s, "sessions")
        ]
    }
    _put_str(out, "nextCursor", s.next_cursor, s, "next_cursor")
    _put_meta(out, s.meta, s)
    return out


def _enc_permission_option(o: PermissionOption) -> _Obj:
    out: _Obj = {
        "optionId": _out_str(o.option_id, o, "option_id"),
        "name": _out_str(o.name, o, "name"),
        "kind": _out_str(o.kind, o, "kind"),
    }
    _put_meta(out, o.meta, o)
    return out


# MCP servers


def _enc_name_value(v: EnvVariable | HttpHeader) -> _Obj:
    out: _Obj = {"name": _out_str(v.name, v, "name"), "value": _out_str(v.value, v, "value")}
    _put_meta(out, v.meta, v)
    return out


def _enc_stdio_server(s: McpServerStdio) -> _Obj:
    # The protocol's untagged default transport: no "type".
    out: _Obj = {
        "name": _out_str(s.name, s, "name"),
        "command": _out_str(s.command, s, "command"),
        "args": [_out_str(x, s, "args") for x in _out_list(s.args, s, "args")],
        "env": [_enc_name_value(_out_is(e, EnvVariable, s, "env"))
                for e in _out_list(s.env, s, "env")],
    }
    _put_meta(out, s.meta, s)
    return out


def _url_server_encoder(kind: str) -> Callable[[McpServerHttp | McpServerSse], _Obj]:
    def encode_server(s: McpServerHttp | McpServerSse) -> _Obj:
        out: _Obj = {
            "type": kind,
            "name": _out_str(s.name, s, "name"),
            "url": _out_str(s.url, s, "url"),
            "headers": [_enc_name_value(_out_is(h, HttpHeader, s, "headers"))
                        for h in _out_list(s.headers, s, "headers")],
        }
        _put_meta(out, s.meta, s)
        return out

    return encode_server


_ENCODERS: Final[dict[type, Callable[[Any], _Obj]]] = {
    **_BLOCK_ENCODERS,
    Annotations: _enc_annotations,
    TextResourceContents: _enc_text_resource,
    BlobResourceContents: _enc_blob_resource,
    **_TOOL_CONTENT_ENCODERS,
    ToolCallLocation: _enc_location,
    UserMessageChunk: _chunk_encoder("user_message_chunk"),
    AgentMessageChunk: _chunk_encoder("agent_message_chunk"),
    AgentThoughtChunk: _chunk_encoder("agent_thought_chunk"),
    ToolCall: _enc_tool_call,
    ToolCallUpdate: _enc_tool_call_update,
    PlanEntry: _enc_plan_entry,
    Plan: _enc_plan,
    UnstructuredCommandInput: _enc_command_input,
    AvailableCommand: _enc_command,
    AvailableCommandsUpdate: _enc_commands_update,
    CurrentModeUpdate: _enc_mode_update,
    SelectOption: _enc_select_option,
    SelectGroup: _enc_select_group,
    **_CONFIG_ENCODERS,
    ConfigOptionUpdate: _enc_config_update,
    SessionInfoUpdate: _enc_info_update,
    Cost: _enc_cost,
    UsageUpdate: _enc_usage_update,
    UnknownUpdate: _enc_unknown_update,
    ExtNotification: _enc_ext_notification,
    Usage: _enc_usage,
    TurnEnd: _enc_turn_end,
    Implementation: _enc_implementation,
    PromptCapabilities: _enc_prompt_caps,
    McpCapabilities: _enc_mcp_caps,
    SessionCapabilities: _enc_session_caps,
    AgentAuthCapabilities: _enc_auth_caps,
    AgentCapabilities: _enc_agent_caps,
    AuthMethod: _enc_auth_method,
    InitializeResult: _enc_initialize,
    SessionMode: _enc_mode,
    SessionModes: _enc_modes,
    Session: _enc_session,
    SessionInfo: _enc_session_info,
    SessionListing: _enc_session_listing,
    PermissionOption: _enc_permission_option,
    EnvVariable: _enc_name_value,
    HttpHeader: _enc_name_value,
    McpServerStdio: _enc_stdio_server,
    McpServerHttp: _url_server_encoder("http"),
    McpServerSse: _url_server_encoder("sse"),
}

# Updates that travel as a session/update notification.
_SESSION_UPDATES: Final = (
    UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate, Plan,
    AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate, SessionInfoUpdate,
    UsageUpdate, UnknownUpdate,
)


def _encoder_in(
    table: dict[type, Callable[[Any], _Obj]], obj: object
) -> Callable[[Any], _Obj] | None:
    encoder = table.get(type(obj))
    if encoder is None:
        # A subclass encodes as the class it extends.
        for base in type(obj).__mro__[1:]:
            encoder = table.get(base)
            if encoder is not None:
                break
    return encoder


def encode(obj: object) -> Json:
    """The JSON the protocol carries for ``obj``, an object of this module, as
    ``json.dumps`` takes it (dicts with the protocol's camelCase members).

    A content block gives the block, a session update the ``update`` object
    of its notification (see :func:`encode_notification`), a TurnEnd the
    session/prompt result, an ExtNotification ``{"method": ..., "params":
    ...}``, an MCP server the entry of session/new's ``mcpServers``. Decoding
    the result gives ``obj`` back. Raises TypeError for anything else, for a
    field of the wrong type or a value JSON cannot hold, and ValueError for
    NaN, infinities and negative counts.
    """
    encoder = _encoder_in(_ENCODERS, obj)
    if encoder is None:
        raise TypeError(f"cannot encode {type(obj).__name__}: not an object of velnor_sdk.acp")
    return encoder(obj)


def encode_notification(update: Update, session_id: str | None = None) -> Json:
    """The params of the session/update notification carrying ``update``:
    ``{"sessionId": ..., "update": {...}}``.

    The session is ``session_id`` when given, else the update's own; an update
    with neither raises ValueError. ExtNotification and TurnEnd travel
    otherwise (see :func:`encode`) and raise TypeError.
    """
    if not isinstance(update, _SESSION_UPDATES):
        raise TypeError(f"{type(update).__name__} is not a session update")
    sid = session_id if session_id is not None else update.session_id
    if sid is None:
        raise ValueError(f"{type(update).__name__} has no session_id and none was given")
    return {"sessionId": _out_str(sid, update, "session_id"), "update": encode(update)}
