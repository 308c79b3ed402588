// The enumerations and plain records that cross the Python boundary, as
// Python-free values: the ACP client builds them, the Python shells in
// values_py.cpp copy them in and out of Python objects.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// Ordinals are part of the Python contract (int() and comparison with ints).
enum class MessageRole : std::uint8_t { User, Assistant, System, Tool };

enum class ContentType : std::uint8_t { Text, ToolUse, ToolResult, Image, Error };

enum class UpdateKind : std::uint8_t {
  TextDelta,
  ThoughtDelta,
  ToolUseStart,
  ToolUseEnd,
  ToolUseUpdate,
  ModeChange,
  Plan,
  ConfigUpdate,
  CommandsUpdate,
  Usage,
  SessionInfo,
  Done,
  Error,
  RateLimit,
};

// Display names, indexed by ordinal.
inline constexpr const char* kMessageRoleNames[] = {"User", "Assistant", "System", "Tool"};
inline constexpr const char* kContentTypeNames[] = {"Text", "ToolUse", "ToolResult", "Image",
                                                    "Error"};
inline constexpr const char* kUpdateKindNames[] = {
    "TextDelta",      "ThoughtDelta", "ToolUseStart", "ToolUseEnd", "ToolUseUpdate",
    "ModeChange",     "Plan",         "ConfigUpdate", "CommandsUpdate", "Usage",
    "SessionInfo",    "Done",         "Error",        "RateLimit",
};

// The bare value name ("TextDelta"), as the records' reprs show it.
std::string_view display_name(MessageRole v);
std::string_view display_name(ContentType v);
std::string_view display_name(UpdateKind v);

struct Capabilities {
  bool sessions = false;
  bool tools = false;
  bool proxy = false;
  std::vector<std::string> modes;
  std::vector<std::string> models;
};

struct ContentBlock {
  ContentType content_type = ContentType::Text;
  std::optional<std::string> text;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_input;
  std::optional<std::string> tool_use_id;
};

struct Message {
  MessageRole role = MessageRole::User;
  std::vector<ContentBlock> content;
  std::optional<std::string> session_id;
  std::optional<std::string> stop_reason;
};

// One streamed update; which fields are set depends on `kind`. The *_json
// fields and tool_content/tool_locations hold JSON text that is never parsed.
struct SessionUpdate {
  UpdateKind kind = UpdateKind::TextDelta;
  std::optional<std::string> text;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_input;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> error;
  std::optional<std::string> stop_reason;
  std::optional<std::string> tool_kind;
  std::optional<std::string> tool_status;
  std::optional<std::string> tool_content;
  std::optional<std::string> tool_locations;
  std::optional<std::string> mode_id;
  std::optional<std::string> plan_json;
  std::optional<std::string> config_json;
  std::optional<std::string> commands_json;
  std::optional<std::string> usage_json;
  std::optional<std::string> session_info_json;
  std::optional<std::string> rate_limit_json;
};

struct ClientConfig {
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::uint64_t timeout_secs = 30;  // stored and shown only; nothing applies it
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string input_schema;
};

struct PermissionRequest {
  std::string tool_name;
  std::string tool_input;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> session_id;
  // The agent's whole request params (JSON text), when it came from an agent.
  std::optional<std::string> request_json;
};

struct PermissionResponse {
  std::string decision;
  std::optional<std::string> reason;
};

struct ResultMessage {
  std::string subtype;
  std::uint64_t duration_ms = 0;
  bool is_error = false;
  std::uint32_t num_turns = 0;
  std::string session_id;
  std::optional<double> total_cost_usd;
  std::optional<std::string> result;
};

struct StreamEvent {
  std::string uuid;
  std::string session_id;
  std::string event;
};

// The texts of the Text blocks that have one, concatenated in order.
std::string message_text(const Message& m);

// The reprs (Python's repr() and str() of the records).
std::string repr(const Capabilities& v);
std::string repr(const ContentBlock& v);
std::string repr(const Message& v);  // text cut after 60 code points
std::string repr(const SessionUpdate& v);
std::string repr(const ClientConfig& v);
std::string repr(const ToolDefinition& v);
std::string repr(const PermissionRequest& v);
std::string repr(const PermissionResponse& v);
std::string repr(const ResultMessage& v);
std::string repr(const StreamEvent& v);

}  // namespace velnor
