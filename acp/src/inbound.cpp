/*
 * Turns what the agent sends into the client's own forms. Session updates become StreamEvents:
 * text and thought deltas, tool starts, updates and ends, and JSON text for plans, commands,
 * modes, config, info and usage. Permission requests become a PermissionQuery for an asker, and
 * the verdict maps back to one of the offered option ids. Other notifications and requests are
 * parsed generically and passed on as Raw events or answered by a RequestAnswerer. A request can
 * also be held in a ServedRequest that is decided later; if it is never decided, its destructor
 * denies it or answers it with an internal error.
 */
#include "acp/inbound.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "vantle/jsonrpc/handlers.hpp"

#include <type_traits>
#include <utility>

namespace velnor::client {

namespace schema = velnor::schema;
using velnor::Json;

namespace {

// Each table is indexed by the enum's integer value, so its order must match the enum's
// declaration order.
constexpr std::string_view kToolKindNames[] = {"Read",    "Edit",  "Delete", "Move",
                                               "Search",  "Execute", "Think", "Fetch",
                                               "SwitchMode", "Other"};
constexpr std::string_view kStatusNames[] = {"Pending", "InProgress", "Completed", "Failed"};
constexpr std::string_view kStopReasonNames[] = {"EndTurn", "MaxTokens", "MaxTurnRequests",
                                                 "Refusal", "Cancelled"};

// nullopt when the value cannot be written as text.
std::optional<std::string> json_text(const Json& value) {
  auto text = velnor::to_python_json_text(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> array_text(const std::vector<Json>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return json_text(array);
}

// Any type other than ToolKind is named as a ToolCallStatus.
std::optional<std::string> opt_name(const auto& v) {
  if (!v) return std::nullopt;
  if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, schema::ToolKind>) {
    return std::string(tool_kind_name(*v));
  } else {
    return std::string(tool_status_name(*v));
  }
}

}  // namespace

std::string_view tool_kind_name(schema::ToolKind v) {
  return kToolKindNames[static_cast<int>(v)];
}
std::string_view tool_status_name(schema::ToolCallStatus v) {
  return kStatusNames[static_cast<int>(v)];
}
std::string_view stop_reason_name(schema::StopReason v) {
  return kStopReasonNames[static_cast<int>(v)];
}

// One update yields zero, one or two events; for example, a ToolCallUpdate with status Completed
// yields a ToolUseUpdate and then a ToolUseEnd.
std::vector<StreamEvent> events_of(const schema::SessionUpdate& update) {
  std::vector<StreamEvent> out;
  std::visit(
      [&](const auto& u) {
        using T = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<T, schema::AgentMessageChunk>) {
          // Only chunks whose content has text make an event, and their session is left empty.
          if (auto t = u.content.text()) out.emplace_back(ev::TextDelta{std::string(*t), {}});
        } else if constexpr (std::is_same_v<T, schema::AgentThoughtChunk>) {
          if (auto t = u.content.text()) out.emplace_back(ev::ThoughtDelta{std::string(*t), {}});
        } else if constexpr (std::is_same_v<T, schema::ToolCall>) {
          std::string input;
          // Raw input that cannot be written becomes an empty string.
          if (u.raw_input) input = json_text(*u.raw_input).value_or(std::string());
          out.emplace_back(ev::ToolUseStart{u.tool_call_id, u.title, std::move(input),
                                            std::string(tool_kind_name(u.kind)),
                                            std::string(tool_status_name(u.status))});
        } else if constexpr (std::is_same_v<T, schema::ToolCallUpdate>) {
          ev::ToolUseUpdate e{u.tool_call_id, opt_name(u.status), std::nullopt, std::nullopt};
          if (u.content) e.tool_content = array_text(*u.content);
          if (u.locations) e.tool_locations = array_text(*u.locations);
          out.emplace_back(std::move(e));
          // An update without a status compares unequal to both values, so it never ends the tool
          // use.
          if (u.status == schema::ToolCallStatus::Completed ||
              u.status == schema::ToolCallStatus::Failed) {
            out.emplace_back(ev::ToolUseEnd{u.tool_call_id});
          }
        } else if constexpr (std::is_same_v<T, schema::Plan>) {
          if (auto t = array_text(u.entries)) out.emplace_back(ev::Plan{std::move(*t)});
        } else if constexpr (std::is_same_v<T, schema::AvailableCommandsUpdate>) {
          if (auto t = array_text(u.available_commands)) {
            out.emplace_back(ev::CommandsUpdate{std::move(*t)});
          }
        } else if constexpr (std::is_same_v<T, schema::CurrentModeUpdate>) {
          out.emplace_back(ev::ModeChange{u.current_mode_id});
        } else if constexpr (std::is_same_v<T, schema::ConfigOptionUpdate>) {
          if (auto t = array_text(u.config_options)) {
            out.emplace_back(ev::ConfigUpdate{std::move(*t)});
          }
        } else if constexpr (std::is_same_v<T, schema::SessionInfoUpdate>) {
          // A missing title or updated_at is written as null.
          Json info{{"title", u.title ? Json(*u.title) : Json()},
                    {"updated_at", u.updated_at ? Json(*u.updated_at) : Json()}};
          if (auto t = json_text(info)) out.emplace_back(ev::SessionInfo{std::move(*t)});
        } else if constexpr (std::is_same_v<T, schema::UsageUpdate>) {
          Json cost;
          // A missing cost is written as null.
          if (u.cost) cost = Json{{"amount", u.cost->amount}, {"currency", u.cost->currency}};
          Json usage{{"cost", std::move(cost)}, {"size", u.size}, {"used", u.used}};
          if (auto t = json_text(usage)) out.emplace_back(ev::Usage{std::move(*t)});
        }
        // user_message_chunk and kinds unknown to this client: no event.
      },
      update);
  return out;
}

// Written by hand in the key order _meta, options, sessionId, toolCall. Any exception while
// writing gives "{}".
std::string permission_request_text(const schema::RequestPermissionRequest& request) {
  // The members in the order a JSON value of the request writes them; one
  // option at a time, so a request offering very many options never needs a
  // tree of them all next to the options themselves.
  std::string out;
  try {
    out += '{';
    if (request.meta) {
      out += "\"_meta\":";
      velnor::append_python_json_text(out, *request.meta);
      out += ',';
    }
    out += "\"options\":[";
    bool first = true;
    for (const auto& option : request.options) {
      if (!first) out += ',';
      first = false;
      velnor::append_python_json_text(out, Json(option));
    }
    out += "],\"sessionId\":";
    velnor::append_python_json_text(out, Json(request.session_id));
    out += ",\"toolCall\":";
    velnor::append_python_json_text(out, Json(request.tool_call));
    out += '}';
  } catch (const std::exception&) {
    return "{}";
  }
  return out;
}

namespace {

PermissionQuery query_without_options(const schema::RequestPermissionRequest& request) {
  const auto& call = request.tool_call;
  PermissionQuery q;
  q.tool_name = call.title.value_or(std::string());
  // "{}" also stands when the raw input cannot be written.
  q.tool_input = "{}";
  if (call.raw_input) {
    if (auto t = json_text(*call.raw_input)) q.tool_input = std::move(*t);
  }
  q.tool_use_id = call.tool_call_id;
  q.session_id = request.session_id;
  q.request_json = permission_request_text(request);
  return q;
}

}  // namespace

PermissionQuery query_of(const schema::RequestPermissionRequest& request) {
  PermissionQuery q = query_without_options(request);
  q.options = request.options;
  return q;
}

PermissionQuery query_of(schema::RequestPermissionRequest&& request) {
  PermissionQuery q = query_without_options(request);
  // The rvalue overload moves the options instead of copying them.
  q.options = std::move(request.options);
  return q;
}

// Option ids are matched before the keywords, so an option whose id is "deny" is selected as that
// option, not as a deny. Unknown text gives nullopt.
std::optional<PermissionVerdict> verdict_of_text(const std::vector<schema::PermissionOption>& options,
                                                 std::string_view text) {
  using K = PermissionVerdict::Kind;
  for (const auto& o : options) {
    if (o.option_id == text) return PermissionVerdict{K::Option, o.option_id, std::nullopt};
  }
  if (text == "allow" || text == "allow_once") return PermissionVerdict::allow();
  if (text == "deny" || text == "reject_once") return PermissionVerdict::deny();
  if (text == "allow_always") return PermissionVerdict{K::AllowAlways, {}, std::nullopt};
  if (text == "reject_always") return PermissionVerdict{K::RejectAlways, {}, std::nullopt};
  if (text == "cancelled") return PermissionVerdict{K::Cancelled, {}, std::nullopt};
  return std::nullopt;
}

// The first option of each kind wins; for two AllowOnce options "a" and "b", allow_once is "a".
OfferedKinds OfferedKinds::of(const std::vector<schema::PermissionOption>& options) {
  using Kind = schema::PermissionOptionKind;
  OfferedKinds offered;
  for (const auto& o : options) {
    std::optional<std::string>* slot = nullptr;
    switch (o.kind) {
      case Kind::AllowOnce: slot = &offered.allow_once; break;
      case Kind::AllowAlways: slot = &offered.allow_always; break;
      case Kind::RejectOnce: slot = &offered.reject_once; break;
      case Kind::RejectAlways: slot = &offered.reject_always; break;
      case Kind::Other: break;  // chosen by its id only
    }
    if (slot && !*slot) *slot = o.option_id;
  }
  return offered;
}

schema::RequestPermissionResponse permission_response(const OfferedKinds& offered,
                                                      const PermissionVerdict& verdict) {
  // Preferred id, then fallback, otherwise cancelled. Allow with only allow_always offered selects
  // that id, and with neither offered it cancels.
  auto first_of = [](const std::optional<std::string>& preferred,
                     const std::optional<std::string>& fallback) {
    for (const auto* id : {&preferred, &fallback}) {
      if (*id) return schema::RequestPermissionOutcome::selected(**id);
    }
    return schema::RequestPermissionOutcome::cancelled();
  };
  schema::RequestPermissionResponse response;
  switch (verdict.kind) {
    case PermissionVerdict::Kind::Allow:
      response.outcome = first_of(offered.allow_once, offered.allow_always);
      break;
    case PermissionVerdict::Kind::AllowAlways:
      response.outcome = first_of(offered.allow_always, offered.allow_once);
      break;
    case PermissionVerdict::Kind::Deny:
      response.outcome = first_of(offered.reject_once, offered.reject_always);
      break;
    case PermissionVerdict::Kind::RejectAlways:
      response.outcome = first_of(offered.reject_always, offered.reject_once);
      break;
    case PermissionVerdict::Kind::Option:
      // The id is sent as given, without checking it against the offered options.
      response.outcome = schema::RequestPermissionOutcome::selected(verdict.option_id);
      break;
    case PermissionVerdict::Kind::Cancelled:
      response.outcome = schema::RequestPermissionOutcome::cancelled();
      break;
  }
  // A reason goes along in the response's meta.
  if (verdict.reason) response.meta = Json{{"reason", *verdict.reason}};
  return response;
}

schema::RequestPermissionResponse permission_response(
    const std::vector<schema::PermissionOption>& options, const PermissionVerdict& verdict) {
  return permission_response(OfferedKinds::of(options), verdict);
}

vantle::Task on_session_update(rt::Sender<StreamEvent> updates, schema::SessionNotification note) {
  // Each send is awaited, so the events enter the channel in order.
  for (auto& e : events_of(note.update)) {
    // A closed channel means nobody reads updates any more: drop the event.
    co_await updates.send(std::move(e));
  }
  co_return vantle::Outcome{};
}

vantle::Task on_agent_notification(rt::Sender<StreamEvent> updates,
                                   schema::AgentNotification note) {
  // Only extension notifications become events; other kinds are dropped.
  if (auto* ext = std::get_if<schema::ExtNotification>(&note.value)) {
    StreamEvent event{ev::Extension{std::move(ext->method), std::move(ext->params_json)}};
    co_await updates.send(std::move(event));
  }
  co_return vantle::Outcome{};
}

vantle::Task on_permission_request(
    std::shared_ptr<PermissionAsker> asker, schema::RequestPermissionRequest request,
    vantle::JrRequestCx<schema::RequestPermissionResponse> cx) {
  // The answer needs only a few option ids, so the options themselves go
  // to the asker instead of being copied for it.
  OfferedKinds offered = OfferedKinds::of(request.options);
  // With no asker, the request is allowed.
  PermissionVerdict verdict = PermissionVerdict::allow();
  if (asker) verdict = co_await asker->ask(query_of(std::move(request)));
  co_return std::move(cx).respond(permission_response(offered, verdict));
}

// Takes session updates, elicitation/complete and any method starting with '_'; for anything else
// it returns nullopt, declining the notification.
std::optional<vantle::JrResult<RawNotification>> RawNotification::parse_notification(
    std::string_view method, const Json& params) {
  // The agent's word that an elicitation it started is over is passed on too.
  if (method == schema::SessionNotification::kMethod || method == "elicitation/complete" ||
      (!method.empty() && method.front() == '_')) {
    return vantle::JrResult<RawNotification>(RawNotification{std::string(method), params});
  }
  return std::nullopt;
}

namespace {

// The text of an agent_message_chunk or agent_thought_chunk that holds a
// plain text block and nothing else, which the event alone says in full.
const Json* plain_text_chunk(const Json& params, bool& thought) {
  // The exact shape is required: params with only sessionId and update, update with only
  // sessionUpdate and content, content with only type "text" and a string text. Any extra member
  // such as _meta gives null. thought may be set even on a null result, so the caller uses it only
  // on success.
  if (!params.is_object() || params.size() != 2) return nullptr;
  auto session = params.find("sessionId");
  if (session == params.end() || !session->is_string()) return nullptr;
  auto u = params.find("update");
  if (u == params.end() || !u->is_object() || u->size() != 2) return nullptr;
  auto kind = u->find("sessionUpdate");
  auto content = u->find("content");
  if (kind == u->end() || content == u->end() || !kind->is_string()) return nullptr;
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "agent_thought_chunk") thought = true;
  else if (k != "agent_message_chunk") return nullptr;
  if (!content->is_object() || content->size() != 2) return nullptr;
  auto type = content->find("type");
  auto text = content->find("text");
  if (type == content->end() || text == content->end() || *type != "text" || !text->is_string()) {
    return nullptr;
  }
  return &*text;
}

}  // namespace

// A plain chunk becomes a delta carrying its session. Anything else is wrapped as {method, params}
// text in a Raw event, and a message that cannot be written is dropped.
std::optional<StreamEvent> event_of_raw(RawNotification note) {
  bool thought = false;
  if (note.method == schema::SessionNotification::kMethod) {
    if (const Json* text = plain_text_chunk(note.params, thought)) {
      std::string t = text->get<std::string>();
      // plain_text_chunk has already checked that sessionId is a string.
      std::string session = note.params["sessionId"].get<std::string>();
      return thought ? StreamEvent(ev::ThoughtDelta{std::move(t), std::move(session)})
                     : StreamEvent(ev::TextDelta{std::move(t), std::move(session)});
    }
  }
  Json message{{"method", std::move(note.method)}, {"params", std::move(note.params)}};
  auto text = velnor::to_python_json_text(message);
  if (!text) return std::nullopt;
  return StreamEvent(ev::Raw{std::move(*text)});
}

vantle::Task on_raw_notification(rt::Sender<StreamEvent> updates, RawNotification note) {
  if (auto e = event_of_raw(std::move(note))) co_await updates.send(std::move(*e));
  co_return vantle::Outcome{};
}

std::optional<vantle::JrResult<RawRequest>> RawRequest::parse_request(std::string_view method,
                                                                     const Json& params) {
  // Accepts every method, so this handler takes any request that reaches it.
  return vantle::JrResult<RawRequest>(RawRequest{std::string(method), params});
}

namespace {

vantle::Task answer_raw_request(std::shared_ptr<RequestAnswerer> answerer, RawRequest request,
                                vantle::JrRequestCx<Json> cx) {
  // With no answerer, the agent is told the method is not found.
  if (!answerer) co_return std::move(cx).respond_with_error(vantle::method_not_found());
  auto outcome = co_await answerer->answer(std::move(request.method), std::move(request.params));
  co_return std::move(cx).respond_with_result(std::move(outcome));
}

}  // namespace

// offered_ is computed from the options before query_ moves them out; that depends on offered_
// being declared before query_.
ServedRequest::ServedRequest(schema::RequestPermissionRequest request,
                             vantle::JrRequestCx<schema::RequestPermissionResponse> cx)
    : offered_(OfferedKinds::of(request.options)),
      query_(query_of(std::move(request))),
      permission_cx_(std::move(cx)) {}

ServedRequest::ServedRequest(RawRequest request, vantle::JrRequestCx<Json> cx)
    : raw_(std::move(request)), raw_cx_(std::move(cx)) {}

// A request dropped undecided still gets an answer: a denial, or an internal error for a raw
// request.
ServedRequest::~ServedRequest() {
  if (permission_cx_) {
    VELNOR_LOG(velnor::log::Level::Warn, "client",
               "a permission request was left undecided; it is denied");
    decide(PermissionVerdict::deny());
  } else if (raw_cx_) {
    VELNOR_LOG(velnor::log::Level::Warn, "client",
               "the agent's " + raw_.method + " request was left unanswered; it gets an internal error");
    answer(std::unexpected(vantle::internal_error("the client could not answer")));
  }
}

// The context is swapped out under the mutex, so only the first decide responds, and later calls
// and the destructor do nothing.
void ServedRequest::decide(const PermissionVerdict& verdict) {
  std::optional<vantle::JrRequestCx<schema::RequestPermissionResponse>> cx;
  {
    std::lock_guard lock(mutex_);
    cx.swap(permission_cx_);
  }
  if (cx) (void)std::move(*cx).respond(permission_response(offered_, verdict));
}

void ServedRequest::answer(vantle::JrResult<Json> outcome) {
  std::optional<vantle::JrRequestCx<Json>> cx;
  {
    std::lock_guard lock(mutex_);
    cx.swap(raw_cx_);
  }
  if (cx) (void)std::move(*cx).respond_with_result(std::move(outcome));
}

// The request must carry an id. A malformed permission request is refused at once and gives
// nullptr; any other method is served raw.
std::shared_ptr<ServedRequest> serve_request(vantle::RpcRequest& request,
                                             const vantle::JrConnectionCx& cx) {
  // In the order of the connection's handlers: the permission request
  // first, typed, then any request as it came.
  Json params = request.params ? std::move(*request.params) : Json();
  vantle::RpcId id = std::move(*request.id);
  auto permission = vantle::parse_request<schema::RequestPermissionRequest>(request.method, params);
  if (permission) {
    if (!*permission) {
      vantle::AcpError error = vantle::refusal_of_unfit<schema::RequestPermissionRequest>(
          request.method, id, std::move(permission->error()), params);
      (void)vantle::JrRequestCx<Json>::make(cx, std::move(request.method), std::move(id))
          .respond_with_error(std::move(error));
      return nullptr;
    }
    auto typed = vantle::JrRequestCx<Json>::make(cx, std::move(request.method), std::move(id))
                     .cast<schema::RequestPermissionResponse>();
    return std::make_shared<ServedRequest>(std::move(**permission), std::move(typed));
  }
  // The method is copied here because it is moved into the reply context next.
  RawRequest raw{request.method, std::move(params)};
  return std::make_shared<ServedRequest>(
      std::move(raw), vantle::JrRequestCx<Json>::make(cx, std::move(request.method), std::move(id)));
}

// The handler returns once the task is spawned, not once the asker has decided.
vantle::Task spawn_permission_request(
    std::shared_ptr<PermissionAsker> asker, schema::RequestPermissionRequest request,
    vantle::JrRequestCx<schema::RequestPermissionResponse> cx) {
  vantle::JrConnectionCx connection = cx.connection();
  co_return connection.spawn_task(
      on_permission_request(std::move(asker), std::move(request), std::move(cx)));
}

vantle::Task spawn_raw_request(std::shared_ptr<RequestAnswerer> answerer, RawRequest request,
                               vantle::JrRequestCx<Json> cx) {
  vantle::JrConnectionCx connection = cx.connection();
  co_return connection.spawn_task(
      answer_raw_request(std::move(answerer), std::move(request), std::move(cx)));
}

}  // namespace velnor::client
