/*
 * Routes decoded JSON-RPC traffic and pairs replies with the requests awaiting them.
 * incoming::step sorts each transport item into a reply to send, lines to deliver, a request or
 * notification to handle, or a response to complete. offer gives a handled message to a
 * JrMessageHandler and turns a decline into a Method not found refusal. AnswerTable holds one
 * ResponseSender per outstanding id until take removes it, and outcome_of reduces a response to a
 * value or an error.
 */
#include "vantle/jsonrpc/dispatch.hpp"

#include <utility>

namespace vantle {

// A non-null result wins even when an error is also present, and an error wins over a null result.
// A response without an id yields nothing.
std::optional<JrResult<Json>> outcome_of(RpcResponse& response) {
  if (!response.id) return std::nullopt;
  if (response.result && !response.result->is_null()) return std::move(*response.result);
  if (response.error) return std::unexpected(from_error_object(*response.error));
  if (response.result) return Json();  // "result": null completes with null
  return std::nullopt;
}

// The prefix keeps a string id apart from a number with the same text: "7" keys as s7 and 7 keys
// as n7.
std::string AnswerTable::key(const RpcId& id) {
  if (id.is_string()) return "s" + id.get_ref<const std::string&>();
  return "n" + id.dump();
}

void AnswerTable::expect(const RpcId& id, ResponseSender tx) {
  // A second expect for the same id replaces the earlier sender.
  waiting_.insert_or_assign(key(id), std::move(tx));
}

std::optional<ResponseSender> AnswerTable::take(const RpcId& id) {
  auto it = waiting_.find(key(id));
  if (it == waiting_.end()) return std::nullopt;
  ResponseSender tx = std::move(it->second);
  waiting_.erase(it);
  return tx;
}

std::unordered_map<std::string, ResponseSender> AnswerTable::take_all() {
  std::unordered_map<std::string, ResponseSender> all;
  // Swapping leaves the table empty, so a later take finds nothing.
  all.swap(waiting_);
  return all;
}

namespace incoming {

Step step(TransportItem item, const JrConnectionCx& cx) {
  if (!item) return Reply{OutgoingError{std::move(item.error()), true}};
  RpcMessage& message = *item;
  if (auto* unreadable = std::get_if<UnreadableRequest>(&message)) {
    AcpError error =
        AcpError::of(AcpErrorCode::InvalidRequest).with_data(Json(std::move(unreadable->reason)));
    return Reply{OutgoingResponse{std::move(unreadable->id), std::unexpected(std::move(error)),
                                  "an unreadable request"}};
  }
  if (auto* taken = std::get_if<TakenLinesPtr>(&message)) return Deliver{std::move(*taken)};
  if (auto* req = std::get_if<RpcRequest>(&message)) {
    // Absent params become JSON null.
    UntypedMessage untyped{req->method, req->params ? std::move(*req->params) : Json()};
    // Only a message with an id gets a request context to answer through; one without an id is
    // handled as a notification.
    if (req->id) {
      return Handle{MessageAndCx{MessageAndCx::Request{
          std::move(untyped), JrRequestCx<Json>::make(cx, std::move(req->method), std::move(*req->id))}}};
    }
    return Handle{MessageAndCx{MessageAndCx::Notification{std::move(untyped), cx}}};
  }
  return Complete{std::move(std::get<RpcResponse>(message))};
}

HandleOutcome offer(JrMessageHandler& handler, MessageAndCx message) {
  HandleOutcome outcome = handler.take(std::move(message));
  auto* declined = std::get_if<Declined>(&outcome);
  if (!declined) return outcome;
  // A request's refusal is logged with its answer; a notification's error
  // goes without id, so it is said here.
  if (!declined->message.is_request()) {
    VELNOR_LOG(velnor::log::Level::Warn, "vantle::jsonrpc::actors",
               "no handler takes the notification " + declined->message.message().method +
                   "; the peer is sent a Method not found error");
  }
  return Refused{std::move(declined->message), method_not_found()};
}

}  // namespace incoming

}  // namespace vantle
