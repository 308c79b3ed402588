// What a connection decides, with no I/O of its own: which waiting request
// an answer completes, and what becomes of each item its transport reads.
// The connection's incoming actor (on the runtime) and a reader that
// completes answers where it reads them (on another thread) both act on
// these decisions; neither decides for itself.
#pragma once

#include "vantle/jsonrpc/connection.hpp"
#include "vantle/jsonrpc/message.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace vantle {

// The outcome an answer carries, moved out of it (its id stays): its result
// (a JSON null included) or its error; none when it carries neither, or has
// no id to complete.
std::optional<JrResult<Json>> outcome_of(RpcResponse& response);

// The requests of one connection that await an answer, by id. Ids compare
// as JSON values: a text only equals the same text, a number only the same
// number. Not locked: its owner holds the lock.
class AnswerTable {
 public:
  // `tx` is completed by the answer with `id` (a second request with the
  // same id replaces the first).
  void expect(const RpcId& id, ResponseSender tx);
  // The sender waiting for `id`, no longer waiting; none when no request
  // waits for it.
  std::optional<ResponseSender> take(const RpcId& id);
  // Every sender still waiting: the connection has ended, and dropping them
  // tells each request that its answer will never come.
  std::unordered_map<std::string, ResponseSender> take_all();
  std::size_t size() const { return waiting_.size(); }

 private:
  static std::string key(const RpcId& id);
  std::unordered_map<std::string, ResponseSender> waiting_;
};

// What the incoming side does with one item its transport read.
namespace incoming {
// The item ends in an error answer to the peer: a line that could not be
// read (with "id": null), or a request whose id was found but nothing
// else (Invalid Request with that id, the reason as data).
struct Reply {
  OutgoingMessage message;
};
// Lines the hooks took: their effect, in their place in the stream.
struct Deliver {
  TakenLinesPtr lines;
};
// A request (answered through the context it carries) or a notification,
// for the handlers.
struct Handle {
  MessageAndCx message;
};
// An answer to one of this side's requests.
struct Complete {
  RpcResponse response;
};
using Step = std::variant<Reply, Deliver, Handle, Complete>;

// The step for `item`; requests and notifications are answered through `cx`.
Step step(TransportItem item, const JrConnectionCx& cx);

// What becomes of a message offered to `handler`: the work a handler claimed
// it with, or the error it is refused with. A message no handler takes is
// refused with Method not found; the result is never Declined.
HandleOutcome offer(JrMessageHandler& handler, MessageAndCx message);
}  // namespace incoming

}  // namespace vantle
