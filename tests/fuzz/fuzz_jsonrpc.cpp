// One line from an agent, the way the client meets it: the JSON-RPC reader,
// then for session/update and session/request_permission the typed ACP
// decoding and the client's mapping into events and permission answers.
//
// Properties: nothing crashes; whatever reads re-serialises and reads back the
// same; typed values written out read back and write out the same; the
// client's derived JSON texts are JSON; a permission answer only ever selects
// an offered option (or the option the caller named).
#include "fuzz_common.hpp"

#include "acp/inbound.hpp"
#include "acp/update_line.hpp"
#include "vantle/jsonrpc/message.hpp"
#include "vantle/jsonrpc/traits.hpp"
#include "acp/schema.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

namespace schema = velnor::schema;
namespace client = velnor::client;
using fuzz::check;
using fuzz::fail;
using fuzz::Json;

bool same_opt(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || fuzz::same_json(*a, *b);
}

void check_same_message(const vantle::RpcMessage& a, const vantle::RpcMessage& b,
                        const std::string& text) {
  check(a.index() == b.index(), "message changed kind after a round trip", text);
  if (const auto* ra = std::get_if<vantle::RpcRequest>(&a)) {
    const auto& rb = std::get<vantle::RpcRequest>(b);
    check(ra->jsonrpc == rb.jsonrpc && ra->version == rb.version && ra->method == rb.method &&
              same_opt(ra->params, rb.params) && same_opt(ra->id, rb.id),
          "request changed after a round trip", text);
  } else {
    const auto& ra2 = std::get<vantle::RpcResponse>(a);
    const auto& rb = std::get<vantle::RpcResponse>(b);
    check(ra2.jsonrpc == rb.jsonrpc && ra2.version == rb.version && same_opt(ra2.result, rb.result) &&
              same_opt(ra2.id, rb.id) && ra2.error.has_value() == rb.error.has_value(),
          "response changed after a round trip", text);
    if (ra2.error) {
      check(ra2.error->code == rb.error->code && ra2.error->message == rb.error->message &&
                same_opt(ra2.error->data, rb.error->data),
            "response error changed after a round trip", text);
    }
  }
}

// Written by the library, read back by it, written again: the same JSON.
template <class T>
void check_typed_round_trip(const T& value, const char* what) {
  Json first = value;
  auto again = vantle::json_cast<T>(first);
  if (!again) fail(what, "its own JSON form does not read back: " + fuzz::show(first));
  Json second = *again;
  if (!fuzz::same_json(first, second)) {
    fail(what, "changed on a second trip: " + fuzz::show(first) + " -> " + fuzz::show(second));
  }
  fuzz::check_round_trip(first);
}

void check_json_text(const std::string& text, const char* what) {
  // Texts handed to Python: what Python's json module reads.
  auto parsed = velnor::parse_json_lenient(text);
  if (!parsed) fail(what, "is not JSON: " + text);
}

void check_events(const schema::SessionUpdate& update) {
  auto events = client::events_of(update);
  check(events.size() <= 2, "one update gave more than two events");
  for (const auto& e : events) {
    std::visit(
        [](const auto& ev) {
          using E = std::decay_t<decltype(ev)>;
          namespace ev_ = velnor::client::ev;
          if constexpr (std::is_same_v<E, ev_::ToolUseStart>) {
            if (!ev.tool_input.empty()) check_json_text(ev.tool_input, "tool input");
          } else if constexpr (std::is_same_v<E, ev_::ToolUseUpdate>) {
            if (ev.tool_content) check_json_text(*ev.tool_content, "tool content");
            if (ev.tool_locations) check_json_text(*ev.tool_locations, "tool locations");
          } else if constexpr (std::is_same_v<E, ev_::Plan>) {
            check_json_text(ev.plan_json, "plan");
          } else if constexpr (std::is_same_v<E, ev_::CommandsUpdate>) {
            check_json_text(ev.commands_json, "commands");
          } else if constexpr (std::is_same_v<E, ev_::ConfigUpdate>) {
            check_json_text(ev.config_json, "config options");
          } else if constexpr (std::is_same_v<E, ev_::Usage>) {
            check_json_text(ev.usage_json, "usage");
          } else if constexpr (std::is_same_v<E, ev_::SessionInfo>) {
            check_json_text(ev.session_info_json, "session info");
          }
        },
        e);
  }
  if (const auto* u = std::get_if<schema::ToolCallUpdate>(&update)) {
    bool ends = u->status == schema::ToolCallStatus::Completed ||
                u->status == schema::ToolCallStatus::Failed;
    check(events.size() == (ends ? 2u : 1u), "tool call update: wrong number of events");
  }
}

void session_update(const std::string& method, const Json& params) {
  // The update alone, so that its decoding is reached without a session id.
  if (params.is_object()) {
    if (auto it = params.find("update"); it != params.end()) {
      try {
        check_events(schema::update_from_json(*it));
      } catch (const std::exception&) {
        // refused: the connection answers with an error
      }
    }
  }
  if (auto typed = vantle::parse_notification<schema::SessionNotification>(method, params)) {
    if (*typed) {
      check_events((*typed)->update);
      check_typed_round_trip(**typed, "session notification");
    }
  }
  if (auto agent = schema::AgentNotification::parse_notification(method, params)) {
    if (*agent) {
      Json j = **agent;
      (void)j;
    }
  }
  if (auto raw = client::RawNotification::parse_notification(method, params)) {
    check(raw->has_value(), "the raw reader refused a session update");
    check(fuzz::same_json((*raw)->params, params), "the raw reader changed the params");
  }
}

void permission_request(const std::string& method, const Json& params) {
  auto typed = vantle::parse_request<schema::RequestPermissionRequest>(method, params);
  if (!typed || !*typed) return;
  const auto& request = **typed;
  check_typed_round_trip(request, "permission request");

  auto query = client::query_of(request);
  check(query.tool_use_id == request.tool_call.tool_call_id && query.session_id == request.session_id,
        "query names another call or session");
  check_json_text(query.tool_input, "query tool input");
  check_json_text(query.request_json, "query request");
  // Written option by option, the request reads as its JSON value would.
  auto whole = velnor::to_python_json_text(Json(request));
  check(whole && query.request_json == *whole, "the request's text differs from its JSON value's",
        query.request_json);
  auto taken = client::query_of(schema::RequestPermissionRequest(request));
  check(taken.request_json == query.request_json && taken.options.size() == request.options.size(),
        "taking the request over changed its query");

  const auto& options = request.options;
  auto offered = [&](const std::string& id) {
    return std::any_of(options.begin(), options.end(),
                       [&](const auto& o) { return o.option_id == id; });
  };
  std::vector<std::string> texts = {"allow",        "deny",          "allow_once", "reject_once",
                                    "allow_always", "reject_always", "",           request.session_id};
  for (const auto& o : options) texts.push_back(o.option_id);
  if (request.tool_call.title) texts.push_back(*request.tool_call.title);
  for (const auto& text : texts) {
    auto verdict = client::verdict_of_text(options, text);
    if (!verdict) continue;
    if (verdict->kind == client::PermissionVerdict::Kind::Option) {
      check(verdict->option_id == text && offered(text), "verdict names an option not offered");
    }
    auto response = client::permission_response(options, *verdict);
    if (response.outcome.selected_option_id) {
      const auto& id = *response.outcome.selected_option_id;
      check(offered(id), "answer selects an option not offered");
      // An option of a kind this client does not know is chosen only by its id.
      if (verdict->kind != client::PermissionVerdict::Kind::Option) {
        check(std::any_of(options.begin(), options.end(),
                          [&](const auto& o) {
                            return o.option_id == id && o.kind != schema::PermissionOptionKind::Other;
                          }),
              "an allow or reject verdict chose an option of an unknown kind");
      }
    }
    check_typed_round_trip(response, "permission response");
  }
  // A caller-named option travels as it is; a reason travels in _meta.
  client::PermissionVerdict named{client::PermissionVerdict::Kind::Option, request.session_id,
                                  request.tool_call.title};
  auto response = client::permission_response(options, named);
  check(response.outcome.selected_option_id == request.session_id, "named option lost");
  check_typed_round_trip(response, "permission response with a reason");
}

// A line the reader decodes on its own must be one the usual path reads as a
// session/update notification, to the same events (raw ones compared as JSON
// values: the reader keeps the agent's spelling of the params).
void fast_path(std::string_view line) {
  if (!velnor::is_valid_utf8(line)) return;  // the reader refuses such a line first
  for (bool full : {false, true}) {
    std::vector<client::StreamEvent> fast;
    if (!client::decode_update_line(line, full, fast)) {
      check(fast.empty(), "a line left to the usual path produced events");
      continue;
    }
    std::string what = full ? "full mode" : "default mode";
    auto message = vantle::parse_rpc_message(line);
    if (!message) fail("the reader took a line the usual path refuses", std::string(line));
    const auto* req = std::get_if<vantle::RpcRequest>(&*message);
    check(req && !req->id && req->method == schema::SessionNotification::kMethod,
          "the reader took a line that is no session update", std::string(line));
    Json params = req->params ? *req->params : Json();
    std::vector<client::StreamEvent> usual;
    if (full) {
      if (auto e = client::event_of_raw(client::RawNotification{req->method, params})) {
        usual.push_back(std::move(*e));
      }
    } else {
      auto typed = vantle::parse_notification<schema::SessionNotification>(req->method, params);
      check(typed && *typed, "the reader took a line the typed decode refuses", std::string(line));
      usual = client::events_of((*typed)->update);
    }
    // Numbers no tree writes (NaN, past a double) are handed on as written in
    // full mode, where the usual path's tree cannot say them.
    if (full && usual.empty() && fast.size() == 1 && std::holds_alternative<client::ev::Raw>(fast[0]) &&
        !velnor::to_json_text(params)) {
      continue;
    }
    check(fast.size() == usual.size(), "the reader's events differ in number: " + what, std::string(line));
    for (std::size_t i = 0; i < fast.size(); ++i) {
      check(fast[i].index() == usual[i].index(), "the reader's event differs in kind: " + what,
            std::string(line));
      if (auto* raw = std::get_if<client::ev::Raw>(&fast[i])) {
        auto a = velnor::parse_json_lenient(raw->message_json);
        auto b = velnor::parse_json_lenient(std::get<client::ev::Raw>(usual[i]).message_json);
        check(a && b && fuzz::same_json(*a, *b), "the reader's raw event differs: " + what,
              std::string(line));
      } else {
        auto text = [](const client::StreamEvent& e) {
          if (auto* t = std::get_if<client::ev::TextDelta>(&e)) return t->text;
          return std::get<client::ev::ThoughtDelta>(e).text;
        };
        check(text(fast[i]) == text(usual[i]), "the reader's text differs: " + what, std::string(line));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto document = velnor::parse_json(line)) fuzz::check_round_trip(*document);
  fast_path(line);

  auto message = vantle::parse_rpc_message(line);
  if (!message) {
    // A request that cannot be read is still answered under its id; such a
    // line is never also taken for a response.
    auto unreadable = vantle::unreadable_request(line);
    if (unreadable) {
      check(unreadable->id.is_string() || unreadable->id.is_number_unsigned(),
            "unreadable request with an id that cannot be answered");
      check(velnor::is_valid_utf8(unreadable->reason), "unreadable request reason is not UTF-8");
      check(!vantle::unreadable_response(line), "a line is both an unreadable request and a response");
      vantle::RpcResponse answer;
      answer.jsonrpc = "2.0";
      answer.error = vantle::to_error_object(
          vantle::AcpError::of(vantle::AcpErrorCode::InvalidRequest).with_data(Json(unreadable->reason)));
      answer.id = unreadable->id;
      auto text = vantle::rpc_message_text(vantle::RpcMessage(answer));
      if (!text) fail("the answer to an unreadable request is not writable", text.error());
    }
    // A response that cannot be read still completes its request.
    if (auto response = vantle::unreadable_response(line)) {
      check(response->id.has_value() && response->error.has_value(), "unreadable response without id");
      check(velnor::is_valid_utf8(response->error->message), "unreadable response message is not UTF-8");
      auto text = vantle::rpc_message_text(vantle::RpcMessage(*response));
      if (!text) fail("unreadable response not writable", text.error());
      auto again = vantle::parse_rpc_message(*text);
      if (!again) fail("unreadable response does not read back", *text);
      check_same_message(vantle::RpcMessage(*response), *again, *text);
    }
    return 0;
  }

  auto text = vantle::rpc_message_text(*message);
  if (text) {
    check(text->find('\n') == std::string::npos, "a written message spans lines", *text);
    auto again = vantle::parse_rpc_message(*text);
    if (!again) fail("a written message does not read back", *text);
    check_same_message(*message, *again, *text);
  } else {
    // A peer's NaN or infinity is read, but never written back as JSON.
    check(text.error().ends_with("has no JSON form"), "a message read from a line is not writable",
          text.error());
  }

  const auto* request = std::get_if<vantle::RpcRequest>(&*message);
  if (!request) return 0;
  // As the connection hands them to handlers: absent params are JSON null.
  Json params = request->params ? *request->params : Json();
  if (request->method == schema::SessionNotification::kMethod) {
    session_update(request->method, params);
  } else if (request->method == schema::RequestPermissionRequest::kMethod) {
    permission_request(request->method, params);
  } else if (!request->method.empty() && request->method.front() == '_') {
    auto ext = schema::AgentNotification::parse_notification(request->method, params);
    check(ext && *ext, "an extension notification was refused");
  }
  return 0;
}
