/*
 * Builds display text and class names for VelnorError kinds from one table indexed by the kind's
 * numeric value, and maps reasons to their names.
 */
#include "base/error.hpp"

namespace velnor {

namespace {
struct KindInfo {
  std::string_view prefix;
  std::string_view class_name;
};

// Row k belongs to the Kind whose value is k, so rows must follow the enumerators' order; the last
// row's empty prefix makes display() give the bare message.
constexpr KindInfo kKinds[] = {
    {"connection error: ", "ConnectionError"},
    {"session error: ", "SessionError"},
    {"transport error: ", "TransportError"},
    {"protocol error: ", "ProtocolError"},
    {"tool error: ", "ToolError"},
    {"hook error: ", "HookError"},
    {"proxy error: ", "ProxyError"},
    {"timeout: ", "TimeoutError"},
    {"permission denied: ", "PermissionError"},
    {"cancelled", "CancelledError"},
    {"", "VelnorError"},
};
}  // namespace

std::string VelnorError::display() const {
  const auto& info = kKinds[static_cast<std::size_t>(kind_)];
  // A cancellation shows only its prefix; the message is left out.
  if (kind_ == Kind::Cancelled) return std::string(info.prefix);
  std::string out;
  out.reserve(info.prefix.size() + message_.size());
  out.append(info.prefix);
  out.append(message_);
  return out;
}

std::string_view VelnorError::class_name(Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)].class_name;
}

std::string_view VelnorError::reason_name(Reason reason) {
  switch (reason) {
    case Reason::Unspecified: return {};
    case Reason::SpawnFailed: return "spawn_failed";
    case Reason::NotConnected: return "not_connected";
    case Reason::ConnectionClosed: return "connection_closed";
    case Reason::ReplyLost: return "reply_lost";
    case Reason::TimedOut: return "timed_out";
  }
  // Values outside the listed enumerators also give an empty name.
  return {};
}

}  // namespace velnor
