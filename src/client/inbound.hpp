// What the agent sends on its own initiative: session updates and extension
// notifications become StreamEvents on the update channel; permission
// requests are decided by a PermissionAsker and answered.
#pragma once

#include "client/events.hpp"
#include "runtime/channel.hpp"

#include "vantle/jsonrpc/connection.hpp"
#include "vantle/schema.hpp"
#include "vantle/util/task.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::client {

std::string_view tool_kind_name(vantle::schema::ToolKind v);
std::string_view tool_status_name(vantle::schema::ToolCallStatus v);
std::string_view stop_reason_name(vantle::schema::StopReason v);

// The events one update stands for, in order (none for the kinds the client
// does not forward, and for unknown kinds from newer agents).
std::vector<StreamEvent> events_of(const vantle::schema::SessionUpdate& update);

// What the permission callback is told about one request.
struct PermissionQuery {
  std::string tool_name;   // the tool call's title, or empty
  std::string tool_input;  // JSON text of rawInput, or "{}"
  std::string tool_use_id;
  std::string session_id;
  std::string request_json;  // the whole request's params, JSON text
  std::vector<vantle::schema::PermissionOption> options;
};

PermissionQuery query_of(const vantle::schema::RequestPermissionRequest& request);

// A decision on one permission request.
struct PermissionVerdict {
  enum class Kind {
    Allow,         // the least lasting grant offered: allow_once, else allow_always
    Deny,          // reject_once, else reject_always
    AllowAlways,   // a standing grant: allow_always, else allow_once
    RejectAlways,  // reject_always, else reject_once
    Option,        // exactly the option `option_id`
  };
  Kind kind = Kind::Deny;
  std::string option_id;              // Option
  std::optional<std::string> reason;  // why it was denied, passed on to the agent
  static PermissionVerdict allow() { return {Kind::Allow, {}, std::nullopt}; }
  static PermissionVerdict deny(std::optional<std::string> why = std::nullopt) {
    return {Kind::Deny, {}, std::move(why)};
  }
};

// The verdict a text stands for: an option id of `options`, an option kind
// ("allow_once", "allow_always", "reject_once", "reject_always"), "allow" or
// "deny". Nothing for any other text.
std::optional<PermissionVerdict> verdict_of_text(
    const std::vector<vantle::schema::PermissionOption>& options, std::string_view text);

// The answer to the agent. A denial with no reject option to choose answers
// "cancelled"; so does an allowance with no allow option. A denial's reason
// travels in the response's _meta.
vantle::schema::RequestPermissionResponse permission_response(
    const std::vector<vantle::schema::PermissionOption>& options,
    const PermissionVerdict& verdict);

// Decides permission requests; implemented where the user's callback lives.
class PermissionAsker {
 public:
  virtual ~PermissionAsker() = default;
  // Never fails: a callback that cannot decide denies.
  virtual asio::awaitable<PermissionVerdict> ask(PermissionQuery query) = 0;
};

// The three inbound handlers' bodies. They run inside the connection's
// incoming actor, so a full update channel or a slow asker holds up every
// further line from the agent.
vantle::Task on_session_update(rt::Sender<StreamEvent> updates,
                               vantle::schema::SessionNotification note);
vantle::Task on_agent_notification(rt::Sender<StreamEvent> updates,
                                   vantle::schema::AgentNotification note);
vantle::Task on_permission_request(
    std::shared_ptr<PermissionAsker> asker, vantle::schema::RequestPermissionRequest request,
    vantle::JrRequestCx<vantle::schema::RequestPermissionResponse> cx);

}  // namespace velnor::client
