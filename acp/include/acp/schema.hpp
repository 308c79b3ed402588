// The ACP message types the client uses, with their JSON forms (camel-case
// members as the ACP standard writes them) and their method bindings.
//
// Reading follows the ACP schema: required members must be present (JSON null
// counts as absent) with the right type, unknown members are ignored, and the
// members the schema marks "default on error" fall back to their default when
// malformed. Nested structures the client only forwards as JSON text (plan
// entries, available commands, config options, tool call content and
// locations, session modes, MCP servers) are kept as JSON values.
//
// Deliberate deviation: a session update whose "sessionUpdate" tag is not one
// of the stable kinds reads as UnknownSessionUpdate (for newer agents), not as
// an error. An update that is not an object, lacks the tag, or is a known kind
// missing a required member still fails.
#pragma once

#include "base/json.hpp"
#include "vantle/jsonrpc/error.hpp"
#include "vantle/jsonrpc/traits.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor::schema {

// The JSON-RPC building blocks the schema types are made of.
using vantle::JrResult;
using velnor::Json;

using Meta = std::optional<Json>;  // "_meta", an object when present

inline constexpr std::uint16_t kProtocolVersion = 1;

// ---------------------------------------------------------------- content

// A content block; `value` is the whole block object ("type" and members).
struct ContentBlock {
  std::string type;  // "text", "image", "audio", "resource_link", "resource"
  Json value;

  static ContentBlock text_block(std::string text);
  // The text of a text block.
  std::optional<std::string_view> text() const;
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};
void to_json(Json& j, const ContentBlock& v);
void from_json(const Json& j, ContentBlock& v);

// ---------------------------------------------------------------- enums

enum class ToolKind { Read, Edit, Delete, Move, Search, Execute, Think, Fetch, SwitchMode, Other };
enum class ToolCallStatus { Pending, InProgress, Completed, Failed };
enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
// Other: a kind this library does not know (a newer agent); the option
// keeps the agent's text (PermissionOption::other_kind).
enum class PermissionOptionKind { AllowOnce, AllowAlways, RejectOnce, RejectAlways, Other };

std::string_view wire_name(ToolKind v);
std::string_view wire_name(ToolCallStatus v);
std::string_view wire_name(StopReason v);
std::string_view wire_name(PermissionOptionKind v);  // empty for Other
void to_json(Json& j, ToolKind v);
void from_json(const Json& j, ToolKind& v);
void to_json(Json& j, ToolCallStatus v);
void from_json(const Json& j, ToolCallStatus& v);
void to_json(Json& j, StopReason v);
void from_json(const Json& j, StopReason& v);
void to_json(Json& j, PermissionOptionKind v);
void from_json(const Json& j, PermissionOptionKind& v);

// ---------------------------------------------------------------- initialize

struct Implementation {
  std::string name;
  std::optional<std::string> title;
  std::string version;
  Meta meta;
  friend bool operator==(const Implementation&, const Implementation&) = default;
};
void to_json(Json& j, const Implementation& v);
void from_json(const Json& j, Implementation& v);

struct FileSystemCapabilities {
  bool read_text_file = false;
  bool write_text_file = false;
  Meta meta;
};
struct ClientCapabilities {
  FileSystemCapabilities fs;
  bool terminal = false;
  Json auth = Json{{"terminal", false}};
  std::optional<Json> session;
  std::optional<Json> elicitation;
  Meta meta;
};
void to_json(Json& j, const ClientCapabilities& v);
void from_json(const Json& j, ClientCapabilities& v);

struct PromptCapabilities {
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
};
struct McpCapabilities {
  bool http = false;
  bool sse = false;
};
struct AgentCapabilities {
  bool load_session = false;
  PromptCapabilities prompt_capabilities;
  McpCapabilities mcp_capabilities;
  Json session_capabilities = Json::object();
  Json auth = Json::object();
  Meta meta;
};
void to_json(Json& j, const AgentCapabilities& v);
void from_json(const Json& j, AgentCapabilities& v);

struct InitializeResponse;
struct InitializeRequest {
  static constexpr std::string_view kMethod = "initialize";
  using Response = InitializeResponse;
  std::uint16_t protocol_version = kProtocolVersion;
  ClientCapabilities client_capabilities;
  std::optional<Implementation> client_info;
  Meta meta;
};
void to_json(Json& j, const InitializeRequest& v);
void from_json(const Json& j, InitializeRequest& v);

struct InitializeResponse {
  std::uint16_t protocol_version = kProtocolVersion;
  AgentCapabilities agent_capabilities;
  std::vector<Json> auth_methods;
  std::optional<Implementation> agent_info;
  Meta meta;
};
void to_json(Json& j, const InitializeResponse& v);
void from_json(const Json& j, InitializeResponse& v);

// ---------------------------------------------------------------- sessions

struct NewSessionResponse;
struct NewSessionRequest {
  static constexpr std::string_view kMethod = "session/new";
  using Response = NewSessionResponse;
  std::string cwd;
  std::vector<Json> mcp_servers;
  Meta meta;
};
void to_json(Json& j, const NewSessionRequest& v);
void from_json(const Json& j, NewSessionRequest& v);

struct NewSessionResponse {
  std::string session_id;
  std::optional<Json> modes;           // SessionModeState
  std::optional<Json> config_options;  // array of SessionConfigOption
  Meta meta;
};
void to_json(Json& j, const NewSessionResponse& v);
void from_json(const Json& j, NewSessionResponse& v);

struct LoadSessionResponse;
struct LoadSessionRequest {
  static constexpr std::string_view kMethod = "session/load";
  using Response = LoadSessionResponse;
  std::string session_id;
  std::string cwd;
  std::vector<Json> mcp_servers;
  Meta meta;
};
void to_json(Json& j, const LoadSessionRequest& v);
void from_json(const Json& j, LoadSessionRequest& v);

// Every member optional: JSON null reads as the empty value.
struct LoadSessionResponse {
  std::optional<Json> modes;
  std::optional<Json> config_options;
  Meta meta;
};
void to_json(Json& j, const LoadSessionResponse& v);
void from_json(const Json& j, LoadSessionResponse& v);

struct PromptResponse;
struct PromptRequest {
  static constexpr std::string_view kMethod = "session/prompt";
  using Response = PromptResponse;
  std::string session_id;
  std::vector<ContentBlock> prompt;
  Meta meta;
};
void to_json(Json& j, const PromptRequest& v);
void from_json(const Json& j, PromptRequest& v);

struct PromptResponse {
  StopReason stop_reason = StopReason::EndTurn;
  Meta meta;
};
void to_json(Json& j, const PromptResponse& v);
void from_json(const Json& j, PromptResponse& v);

struct SetSessionModeResponse;
struct SetSessionModeRequest {
  static constexpr std::string_view kMethod = "session/set_mode";
  using Response = SetSessionModeResponse;
  std::string session_id;
  std::string mode_id;
  Meta meta;
};
void to_json(Json& j, const SetSessionModeRequest& v);
void from_json(const Json& j, SetSessionModeRequest& v);

// Every member optional: JSON null reads as the empty value.
struct SetSessionModeResponse {
  Meta meta;
};
void to_json(Json& j, const SetSessionModeResponse& v);
void from_json(const Json& j, SetSessionModeResponse& v);

struct CancelNotification {
  static constexpr std::string_view kMethod = "session/cancel";
  std::string session_id;
  Meta meta;
};
void to_json(Json& j, const CancelNotification& v);
void from_json(const Json& j, CancelNotification& v);

// ---------------------------------------------------------------- session updates

struct ContentChunk {
  ContentBlock content;
  std::optional<Json> message_id;
  Meta meta;
};
struct UserMessageChunk : ContentChunk {};
struct AgentMessageChunk : ContentChunk {};
struct AgentThoughtChunk : ContentChunk {};

struct ToolCall {
  std::string tool_call_id;
  std::string title;
  ToolKind kind = ToolKind::Other;
  ToolCallStatus status = ToolCallStatus::Pending;
  std::vector<Json> content;
  std::vector<Json> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  Meta meta;
};
void to_json(Json& j, const ToolCall& v);
void from_json(const Json& j, ToolCall& v);

struct ToolCallUpdate {
  std::string tool_call_id;
  std::optional<std::string> title;
  std::optional<ToolKind> kind;
  std::optional<ToolCallStatus> status;
  std::optional<std::vector<Json>> content;
  std::optional<std::vector<Json>> locations;
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  Meta meta;
};
void to_json(Json& j, const ToolCallUpdate& v);
void from_json(const Json& j, ToolCallUpdate& v);

struct Plan {
  std::vector<Json> entries;  // PlanEntry objects
  Meta meta;
};
struct AvailableCommandsUpdate {
  std::vector<Json> available_commands;  // AvailableCommand objects
  Meta meta;
};
struct CurrentModeUpdate {
  std::string current_mode_id;
  Meta meta;
};
struct ConfigOptionUpdate {
  std::vector<Json> config_options;  // SessionConfigOption objects
  Meta meta;
};
struct SessionInfoUpdate {
  std::optional<std::string> title;
  std::optional<std::string> updated_at;
  Meta meta;
};
struct Cost {
  double amount = 0;
  std::string currency;
};
struct UsageUpdate {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<Cost> cost;
  Meta meta;
};
// A kind this library does not know (a newer agent); the client ignores it.
struct UnknownSessionUpdate {
  std::string session_update;  // the tag
  Json value;                  // the whole update object
};

using SessionUpdate =
    std::variant<UserMessageChunk, AgentMessageChunk, AgentThoughtChunk, ToolCall, ToolCallUpdate,
                 Plan, AvailableCommandsUpdate, CurrentModeUpdate, ConfigOptionUpdate,
                 SessionInfoUpdate, UsageUpdate, UnknownSessionUpdate>;
void update_to_json(Json& j, const SessionUpdate& v);
SessionUpdate update_from_json(const Json& j);

struct SessionNotification {
  static constexpr std::string_view kMethod = "session/update";
  std::string session_id;
  SessionUpdate update;
  Meta meta;
};
void to_json(Json& j, const SessionNotification& v);
void from_json(const Json& j, SessionNotification& v);

// An extension notification: the method without its leading "_", and the
// params as compact JSON text.
struct ExtNotification {
  std::string method;
  std::string params_json;
};

// What an agent may send a client on its own: "session/update", or any
// method starting with "_" (an extension).
struct AgentNotification {
  std::variant<SessionNotification, ExtNotification> value;

  static std::optional<JrResult<AgentNotification>> parse_notification(std::string_view method,
                                                                       const Json& params);
};
void to_json(Json& j, const AgentNotification& v);

// ---------------------------------------------------------------- permission

// A kind that is not one of the four known ones reads as Other with its text
// kept, not as an error: such an option can still be chosen by its id, never
// as an allow or a reject.
struct PermissionOption {
  std::string option_id;
  std::string name;
  PermissionOptionKind kind = PermissionOptionKind::AllowOnce;
  Meta meta;
  std::string other_kind;  // the agent's text of the kind when it is Other
};
void to_json(Json& j, const PermissionOption& v);
void from_json(const Json& j, PermissionOption& v);

struct RequestPermissionOutcome {
  // Empty when cancelled; the chosen option otherwise.
  std::optional<std::string> selected_option_id;
  static RequestPermissionOutcome cancelled() { return {}; }
  static RequestPermissionOutcome selected(std::string option_id) { return {std::move(option_id)}; }
};

struct RequestPermissionResponse {
  RequestPermissionOutcome outcome;
  Meta meta;
};
void to_json(Json& j, const RequestPermissionResponse& v);
void from_json(const Json& j, RequestPermissionResponse& v);

struct RequestPermissionRequest {
  static constexpr std::string_view kMethod = "session/request_permission";
  using Response = RequestPermissionResponse;
  std::string session_id;
  ToolCallUpdate tool_call;
  std::vector<PermissionOption> options;
  Meta meta;
};
void to_json(Json& j, const RequestPermissionRequest& v);
void from_json(const Json& j, RequestPermissionRequest& v);

}  // namespace velnor::schema
