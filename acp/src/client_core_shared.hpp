// What the client core's source files share: the error texts, small JSON
// helpers, and the request and run templates every part instantiates.
#pragma once

#include "acp/client_core.hpp"
#include "acp/schema.hpp"
#include "base/json.hpp"
#include "runtime/runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velnor::client {

namespace schema = velnor::schema;
using velnor::Json;

inline constexpr const char* kNotConnected = "client not connected";
inline constexpr const char* kTaskClosed = "background task closed";
inline constexpr const char* kNoUpdates = "update channel not initialized";

inline VelnorError connection_error(const char* text) { return VelnorError::connection(text); }

using velnor::python_json_text_or;
using velnor::parse_json_if;

// A JSON object member that is a string, if any.
inline std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}


template <class T, class R, class Map>
void ClientCore::start_request(const R& request, const char* dropped_text, Map map, Done<T> done,
                               bool short_wait) {
  auto cx = live_connection();
  if (!cx) {
    done(std::unexpected(std::move(cx.error())));
    return;
  }
  // The reply is read on this client's worker: it polls for it rather than
  // sleeping through the short wait.
  std::shared_ptr<rt::AwakeReplyWait> reply_wait;
  // Not for a long wait (a turn), nor where the caller reads the reply:
  // then no worker has anything to poll for.
  rt::Runtime* runtime = short_wait && !loop_taken_.load(std::memory_order_relaxed)
                             ? rt::Runtime::peek()
                             : nullptr;
  if (runtime) {
    reply_wait = std::make_shared<rt::AwakeReplyWait>(worker_.get(*runtime));
  }
  auto response = cx->send_request(request);
  std::move(response).then([dropped_text, map = std::move(map),
                            done = std::move(done),
                            reply_wait = std::move(reply_wait)](auto outcome) mutable {
    reply_wait.reset();
    if (outcome) {
      done(map(std::move(*outcome)));
      return;
    }
    // Failures of the connection rather than of the request read as they
    // did when requests went through the background task.
    const vantle::AcpError& e = outcome.error();
    if (e.local == vantle::AcpError::Local::NotSent) {
      done(std::unexpected(connection_error(kTaskClosed)));
    } else if (dropped_text && e.local == vantle::AcpError::Local::NoResponse) {
      done(std::unexpected(connection_error(dropped_text)));
    } else {
      done(std::unexpected(protocol_error(e)));
    }
  });
}

template <class T, class Start>
asio::awaitable<Result<T>> ClientCore::awaited(Start start) {
  auto [tx, rx] = rt::oneshot<Result<T>>();
  auto sender = std::make_shared<rt::OneshotSender<Result<T>>>(std::move(tx));
  start(Done<T>([sender](Result<T> r) { sender->send(std::move(r)); }));
  sender.reset();
  auto reply = co_await rx.recv();
  // `done` is always called; a reply that vanished means the runtime is going.
  if (!reply) co_return std::unexpected(connection_error(kTaskClosed));
  co_return std::move(*reply);
}

template <class Reply, class MakeCommand>
asio::awaitable<Result<Reply>> ClientCore::request(MakeCommand make, const char* dropped_text) {
  auto entered = co_await enter();
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  auto [tx, rx] = rt::oneshot<Result<Reply>>();
  AcpCommand command = make(std::move(tx));
  if (!co_await entered->command_tx.send(std::move(command))) {
    co_return std::unexpected(connection_error(kTaskClosed));
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(connection_error(dropped_text));
  co_return std::move(*reply);
}

template <class Take>
asio::awaitable<void> ClientCore::read_run(const TicketPtr& ticket, Take take) {
  bool begun = false;
  std::vector<StreamEvent> items;
  for (;;) {
    // What is queued, in one go, up to the first end of a run: whatever
    // follows an end may belong to a later reader.
    items.clear();
    bool ended = false;
    update_rx_->try_recv_many(items, 256, [&ended](const StreamEvent& e) {
      if (ended) return false;
      ended = std::holds_alternative<ev::Done>(e) || std::holds_alternative<ev::Loaded>(e);
      return true;
    });
    if (items.empty()) {
      auto item = co_await update_rx_->recv();
      if (!item) co_return;
      items.push_back(std::move(*item));
    }
    for (auto& item : items) {
      note_taken(item);
      if (auto* b = std::get_if<ev::Begin>(&item)) {
        begun = begun || b->seq == ticket->seq.load();
        continue;
      }
      // Anything before the run began belongs to no run of this reader.
      if (begun && take(item)) co_return;
    }
  }
}

}  // namespace velnor::client
