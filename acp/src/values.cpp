/*
 * Turns the client's value types into short display text. Enum names come from lookup tables by
 * index, booleans print as true or false, and each repr builds a type-named string from a few
 * chosen fields, quoting text with quoted and quoted_list.
 */
#include "acp/values.hpp"

#include "base/quote.hpp"

#include <iterator>

namespace velnor {

namespace {

// The enum's value is used as an index into its names table; a value at or past N (say 5 with
// three names) gives "?" rather than reading past the end.
template <class E, std::size_t N>
std::string_view name_of(E v, const char* const (&names)[N]) {
  auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : "?";
}

const char* flag(bool v) { return v ? "true" : "false"; }

}  // namespace

std::string_view display_name(MessageRole v) { return name_of(v, kMessageRoleNames); }
std::string_view display_name(ContentType v) { return name_of(v, kContentTypeNames); }
std::string_view display_name(UpdateKind v) { return name_of(v, kUpdateKindNames); }

// Joins, in order and with no separator, only Text blocks that hold a text; a message with none
// gives an empty string.
std::string message_text(const Message& m) {
  std::string out;
  for (const ContentBlock& b : m.content) {
    if (b.content_type == ContentType::Text && b.text) out += *b.text;
  }
  return out;
}

std::string repr(const Capabilities& v) {
  return std::string("Capabilities(sessions=") + flag(v.sessions) + ", tools=" + flag(v.tools) +
         ", proxy=" + flag(v.proxy) + ", modes=" + quoted_list(v.modes) +
         ", models=" + quoted_list(v.models) + ")";
}

std::string repr(const ContentBlock& v) {
  return "ContentBlock(type=" + std::string(display_name(v.content_type)) + ")";
}

// The text is cut by utf8_prefix with a limit of 60, and "..." follows the closing quote even when
// nothing was cut.
std::string repr(const Message& v) {
  std::string text = message_text(v);
  return "Message(role=" + std::string(display_name(v.role)) +
         ", text=" + quoted(utf8_prefix(text, 60)) + "...)";
}

std::string repr(const SessionUpdate& v) {
  return "SessionUpdate(kind=" + std::string(display_name(v.kind)) + ")";
}

std::string repr(const ClientConfig& v) {
  return "ClientConfig(command=" + quoted_list(v.command) + ")";
}

std::string repr(const ToolDefinition& v) { return "ToolDefinition(name=" + quoted(v.name) + ")"; }

std::string repr(const PermissionRequest& v) {
  return "PermissionRequest(tool=" + quoted(v.tool_name) + ")";
}

std::string repr(const PermissionResponse& v) {
  return "PermissionResponse(decision=" + quoted(v.decision) + ")";
}

std::string repr(const ResultMessage& v) {
  return "ResultMessage(subtype=" + quoted(v.subtype) + ", turns=" + std::to_string(v.num_turns) +
         ", error=" + flag(v.is_error) + ")";
}

std::string repr(const StreamEvent& v) {
  return "StreamEvent(uuid=" + quoted(v.uuid) + ", session=" + quoted(v.session_id) + ")";
}

}  // namespace velnor
