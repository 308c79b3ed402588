// What flows between the RustClient methods, the ACP background task and the
// connection's inbound handlers: commands (AcpCommand) and update events
// (client::StreamEvent).
#pragma once

#include "base/error.hpp"
#include "runtime/oneshot.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velnor::client {

class ServedRequest;  // acp/inbound.hpp

// One prompt turn or session load, from the method that queued it to the
// background task that runs it. The task numbers what it runs in order
// (`seq`, from 1); the events of one run lie between its Begin and its end
// (Done for a turn, Loaded for a load), so that a reader can tell which
// events belong to which run, and discard those of a run nobody reads any
// more.
struct TurnTicket {
  static constexpr std::uint64_t kAbandoned = UINT64_MAX;  // given up before it started
  TurnTicket(std::string session, bool is_prompt)
      : session_id(std::move(session)), prompt(is_prompt) {}
  std::atomic<std::uint64_t> seq{0};  // 0 while queued
  std::atomic<bool> abandoned{false};
  const std::string session_id;
  const bool prompt;
};
using TicketPtr = std::shared_ptr<TurnTicket>;

using TextReply = rt::OneshotSender<Result<std::string>>;
using UnitReply = rt::OneshotSender<Result<std::monostate>>;

namespace cmd {
struct LoadSession {
  std::string session_id;
  std::string cwd;
  TextReply reply;
  TicketPtr ticket;  // may be null
};
struct Prompt {
  std::string session_id;
  std::string text;
  std::optional<std::string> content_json;
  UnitReply reply;
  TicketPtr ticket;  // may be null
};
struct Shutdown {};
}  // namespace cmd

// What must keep its place among the turns: loads and prompts (their
// updates are bracketed on the update queue). Other requests go straight
// to the connection.
using AcpCommand = std::variant<cmd::LoadSession, cmd::Prompt, cmd::Shutdown>;

// Capacities of the per-connection queues.
inline constexpr std::size_t kCommandCapacity = 32;
inline constexpr std::size_t kUpdateCapacity = 512;

namespace ev {
// In full mode a chunk names the session it came from; the plain mode, whose
// events carry no session, leaves it empty.
struct TextDelta {
  std::string text;
  std::string session_id;
};
struct ThoughtDelta {
  std::string text;
  std::string session_id;
};
struct ToolUseStart {
  std::string tool_use_id;
  std::string tool_name;
  std::string tool_input;
  std::optional<std::string> tool_kind;
  std::optional<std::string> tool_status;
};
struct ToolUseUpdate {
  std::string tool_use_id;
  std::optional<std::string> tool_status;
  std::optional<std::string> tool_content;
  std::optional<std::string> tool_locations;
};
struct ToolUseEnd {
  std::string tool_use_id;
};
struct ModeChange {
  std::string mode_id;
};
struct Plan {
  std::string plan_json;
};
struct ConfigUpdate {
  std::string config_json;
};
struct CommandsUpdate {
  std::string commands_json;
};
struct Usage {
  std::string usage_json;
};
struct SessionInfo {
  std::string session_info_json;
};
// The end of a prompt turn; no stop reason when the prompt failed.
struct Done {
  std::optional<std::string> stop_reason;
  std::uint64_t seq = 0;
};
struct Extension {
  std::string method;
  std::string params_json;
};
// Markers, never shown to Python: a turn or load starts; a load has ended.
struct Begin {
  std::uint64_t seq = 0;
};
struct Loaded {
  std::uint64_t seq = 0;
};
// The answer to a request sent with ClientCore::start_in_order, queued
// behind every update the agent sent before it: its result as JSON text, or
// why it failed. Never shown to recv_update.
struct Answer {
  std::uint64_t number = 0;
  Result<std::string> result;
};
// Queued as a start_in_order request is written: what comes before it was
// read before the agent could have seen the request.
struct Sent {
  std::uint64_t number = 0;
};
// In full mode, a notification as the agent sent it, for Python to decode:
// {"method": ..., "params": ...} as compact JSON text.
struct Raw {
  std::string message_json;
};
// An agent's request served on the thread that read it, in its place among
// the updates: the user's callback answers it there. Never shown to
// recv_update.
struct Served {
  std::shared_ptr<ServedRequest> request;
};
}  // namespace ev

using StreamEvent =
    std::variant<ev::TextDelta, ev::ThoughtDelta, ev::ToolUseStart, ev::ToolUseUpdate,
                 ev::ToolUseEnd, ev::ModeChange, ev::Plan, ev::ConfigUpdate, ev::CommandsUpdate,
                 ev::Usage, ev::SessionInfo, ev::Done, ev::Extension, ev::Begin, ev::Loaded, ev::Raw, ev::Answer, ev::Sent,
                 ev::Served>;

// A Begin or Loaded marker.
inline bool is_marker(const StreamEvent& e) {
  return std::holds_alternative<ev::Begin>(e) || std::holds_alternative<ev::Loaded>(e);
}
// What recv_update never hands out: markers, and full-mode notifications.
inline bool is_hidden(const StreamEvent& e) {
  return is_marker(e) || std::holds_alternative<ev::Raw>(e) ||
         std::holds_alternative<ev::Answer>(e) || std::holds_alternative<ev::Sent>(e) ||
         std::holds_alternative<ev::Served>(e);
}

}  // namespace velnor::client
