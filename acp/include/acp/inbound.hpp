// What the agent sends on its own initiative: session updates and extension
// notifications become StreamEvents on the update channel; permission
// requests are decided by a PermissionAsker and answered.
#pragma once

#include "acp/events.hpp"
#include "runtime/channel.hpp"

#include "vantle/jsonrpc/connection.hpp"
#include "acp/schema.hpp"
#include "vantle/util/task.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::client {

std::string_view tool_kind_name(velnor::schema::ToolKind v);
std::string_view tool_status_name(velnor::schema::ToolCallStatus v);
std::string_view stop_reason_name(velnor::schema::StopReason v);

// The events one update stands for, in order (none for the kinds the client
// does not forward, and for unknown kinds from newer agents).
std::vector<StreamEvent> events_of(const velnor::schema::SessionUpdate& update);

// What the permission callback is told about one request.
struct PermissionQuery {
  std::string tool_name;   // the tool call's title, or empty
  std::string tool_input;  // JSON text of rawInput, or "{}"
  std::string tool_use_id;
  std::string session_id;
  std::string request_json;  // the whole request's params, JSON text
  std::vector<velnor::schema::PermissionOption> options;
};

// The rvalue form takes the options over instead of copying them (a request
// may offer very many). Neither builds a JSON tree of the whole request.
PermissionQuery query_of(const velnor::schema::RequestPermissionRequest& request);
PermissionQuery query_of(velnor::schema::RequestPermissionRequest&& request);

// The text handed to Python for a request (as to_python_json_text of its JSON
// value would be, so a peer's NaN reads back as NaN), written option by
// option; "{}" when a text in it is not valid UTF-8.
std::string permission_request_text(const velnor::schema::RequestPermissionRequest& request);

// A decision on one permission request.
struct PermissionVerdict {
  enum class Kind {
    Allow,         // the least lasting grant offered: allow_once, else allow_always
    Deny,          // reject_once, else reject_always
    AllowAlways,   // a standing grant: allow_always, else allow_once
    RejectAlways,  // reject_always, else reject_once
    Option,        // exactly the option `option_id`
    Cancelled,     // no option: the outcome "cancelled" (the turn was cancelled)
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
// ("allow_once", "allow_always", "reject_once", "reject_always"), "allow",
// "deny" or "cancelled". Nothing for any other text.
std::optional<PermissionVerdict> verdict_of_text(
    const std::vector<velnor::schema::PermissionOption>& options, std::string_view text);

// All an answer needs of the options offered: the first option of each
// known kind, in list order. An option of a kind this library does not know
// is never among them, so only a verdict naming its id can choose it.
struct OfferedKinds {
  std::optional<std::string> allow_once, allow_always, reject_once, reject_always;
  static OfferedKinds of(const std::vector<velnor::schema::PermissionOption>& options);
};

// The answer to the agent. A denial with no reject option to choose answers
// "cancelled"; so does an allowance with no allow option. A denial's reason
// travels in the response's _meta.
velnor::schema::RequestPermissionResponse permission_response(
    const std::vector<velnor::schema::PermissionOption>& options,
    const PermissionVerdict& verdict);
velnor::schema::RequestPermissionResponse permission_response(const OfferedKinds& offered,
                                                              const PermissionVerdict& verdict);

// Decides permission requests; implemented where the user's callback lives.
class PermissionAsker {
 public:
  virtual ~PermissionAsker() = default;
  // Never fails: a callback that cannot decide denies.
  virtual asio::awaitable<PermissionVerdict> ask(PermissionQuery query) = 0;
};

// Full mode (the Python Client's): every session update and extension
// notification as the agent sent it. A plain text chunk still becomes a
// TextDelta or ThoughtDelta, so the common case needs no decoding in Python.
struct RawNotification {
  std::string method;
  velnor::Json params;
  static std::optional<vantle::JrResult<RawNotification>> parse_notification(
      std::string_view method, const velnor::Json& params);
};
vantle::Task on_raw_notification(rt::Sender<StreamEvent> updates, RawNotification note);
// The event on_raw_notification queues for `note` (none when its params
// cannot be written as JSON text).
std::optional<StreamEvent> event_of_raw(RawNotification note);

// Any request of the agent's other than a permission request.
struct RawRequest {
  using Response = velnor::Json;
  std::string method;
  velnor::Json params;
  static std::optional<vantle::JrResult<RawRequest>> parse_request(std::string_view method,
                                                                  const velnor::Json& params);
};

// Answers RawRequests; implemented where the user's handler lives. Null, or
// an answerer without a handler, answers "Method not found".
class RequestAnswerer {
 public:
  virtual ~RequestAnswerer() = default;
  virtual asio::awaitable<vantle::JrResult<velnor::Json>> answer(std::string method,
                                                                 velnor::Json params) = 0;
};

// An agent's request served on the thread that read it (a client reading on
// its own loop) instead of by a task on the runtime: what the user's
// callback is told, and the answer made of what it decides. Answered at
// most once, from any thread. Dropped unanswered (the callback could not
// run), a permission request is denied and any other answered with an
// internal error, so the agent never waits for ever.
class ServedRequest {
 public:
  ServedRequest(velnor::schema::RequestPermissionRequest request,
                vantle::JrRequestCx<velnor::schema::RequestPermissionResponse> cx);
  ServedRequest(RawRequest request, vantle::JrRequestCx<velnor::Json> cx);
  ~ServedRequest();
  ServedRequest(const ServedRequest&) = delete;
  ServedRequest& operator=(const ServedRequest&) = delete;

  bool is_permission() const { return permission_cx_.has_value(); }
  // A permission request's, for the callback.
  const PermissionQuery& query() const { return query_; }
  // Any other request's method and params.
  const std::string& method() const { return raw_.method; }
  const velnor::Json& params() const { return raw_.params; }

  // Answers a permission request with what `verdict` chooses of its options.
  void decide(const PermissionVerdict& verdict);
  // Answers any other request.
  void answer(vantle::JrResult<velnor::Json> outcome);

 private:
  std::mutex mutex_;
  OfferedKinds offered_;
  PermissionQuery query_;
  std::optional<vantle::JrRequestCx<velnor::schema::RequestPermissionResponse>> permission_cx_;
  RawRequest raw_;
  std::optional<vantle::JrRequestCx<velnor::Json>> raw_cx_;
};

// The agent's request `request`, read on the thread that serves it: the
// same handling as the connection's handlers give it (a permission request
// whose params do not fit is answered at once with the error the runtime
// would send, and null returned), else the request to hand to the user.
std::shared_ptr<ServedRequest> serve_request(vantle::RpcRequest& request,
                                             const vantle::JrConnectionCx& cx);

// Agent requests are answered in tasks of their own, so that a callback
// taking its time (or using the client itself) never holds up the lines
// that follow, the responses the client waits for among them.
vantle::Task spawn_permission_request(
    std::shared_ptr<PermissionAsker> asker, velnor::schema::RequestPermissionRequest request,
    vantle::JrRequestCx<velnor::schema::RequestPermissionResponse> cx);
vantle::Task spawn_raw_request(std::shared_ptr<RequestAnswerer> answerer, RawRequest request,
                               vantle::JrRequestCx<velnor::Json> cx);

// The three inbound handlers' bodies. They run inside the connection's
// incoming actor, so a full update channel or a slow asker holds up every
// further line from the agent.
vantle::Task on_session_update(rt::Sender<StreamEvent> updates,
                               velnor::schema::SessionNotification note);
vantle::Task on_agent_notification(rt::Sender<StreamEvent> updates,
                                   velnor::schema::AgentNotification note);
vantle::Task on_permission_request(
    std::shared_ptr<PermissionAsker> asker, velnor::schema::RequestPermissionRequest request,
    vantle::JrRequestCx<velnor::schema::RequestPermissionResponse> cx);

}  // namespace velnor::client
