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
};

PermissionQuery query_of(const vantle::schema::RequestPermissionRequest& request);

// The answer: the first allow option when allowed (cancelled when there is
// none), cancelled when denied.
vantle::schema::RequestPermissionOutcome permission_outcome(
    const std::vector<vantle::schema::PermissionOption>& options, bool allowed);

// Decides permission requests; implemented where the user's callback lives.
class PermissionAsker {
 public:
  virtual ~PermissionAsker() = default;
  // True allows the request. Never fails: a failure to decide allows.
  virtual asio::awaitable<bool> ask(PermissionQuery query) = 0;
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
