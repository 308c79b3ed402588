#include "vantle/jsonrpc/connection.hpp"

#include "vantle/jsonrpc/actors.hpp"
#include "vantle/jsonrpc/task_actor.hpp"
#include "vantle/util/util.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <unordered_map>

namespace vantle {

namespace {
constexpr std::string_view kActors = "vantle::jsonrpc::actors";
constexpr std::string_view kJsonrpc = "vantle::jsonrpc";

std::string outcome_text(const Outcome& r) {
  return r ? std::string("Ok(())") : "Err(" + r.error().to_string() + ")";
}

std::string id_text(const std::optional<RpcId>& id) {
  return id ? id->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string("None");
}

}  // namespace

// ---------------------------------------------------------------- handle

Outcome JrConnectionCx::send_raw_message(OutgoingMessage message) const {
  if (auto* resp = std::get_if<OutgoingResponse>(&message)) {
    if (resp->response) {
      VANTLE_LOG(log::Level::Debug, kJsonrpc, "send_raw_message: queuing success response",
                 log::field("id", resp->id));
    } else {
      VANTLE_LOG(log::Level::Warn, kJsonrpc, "send_raw_message: queuing error response",
                 log::field("id", resp->id), log::field("e", resp->response.error()));
    }
  }
  if (message_tx_.try_send(message) != velnor::rt::TrySend::Sent) {
    return std::unexpected(queue_error(kSendFailedReceiverGone));
  }
  return {};
}

Outcome JrConnectionCx::send_error_notification(AcpError error) const {
  return send_raw_message(OutgoingError{std::move(error)});
}

Outcome JrConnectionCx::spawn_task(Task task) const {
  if (task_tx_.try_send(task) != velnor::rt::TrySend::Sent) {
    return std::unexpected(internal_error(kSendFailedReceiverGone));
  }
  return {};
}

Outcome MessageAndCx::respond_with_error(AcpError error) && {
  if (auto* r = std::get_if<Request>(&value)) return std::move(r->cx).respond_with_error(std::move(error));
  return std::get<Notification>(value).cx.send_error_notification(std::move(error));
}

// ---------------------------------------------------------------- actors

Task outgoing_protocol_actor(velnor::rt::Receiver<OutgoingMessage> outgoing_rx,
                             velnor::rt::Sender<ReplyMessage> reply_tx,
                             velnor::rt::Sender<TransportItem> transport_tx) {
  while (auto item = co_await outgoing_rx.recv()) {
    VANTLE_LOG(log::Level::Debug, kActors, "outgoing_protocol_actor",
               log::field("message", debug_text(*item)));
    RpcMessage message;
    if (auto* req = std::get_if<OutgoingRequest>(&*item)) {
      RpcId id = Json(new_uuid_v4());
      // Subscribe before sending, so the response can never overtake it.
      if (reply_tx.try_send(ReplyMessage(ReplySubscribe{id, std::move(req->response_tx)})) !=
          velnor::rt::TrySend::Sent) {
        co_return std::unexpected(internal_error(kSendFailedReceiverGone));
      }
      message = RpcRequest{std::string("2.0"), std::nullopt, std::move(req->method),
                           std::move(req->params), std::move(id)};
    } else if (auto* note = std::get_if<OutgoingNotification>(&*item)) {
      message = RpcRequest{std::string("2.0"), std::nullopt, std::move(note->method),
                           std::move(note->params), std::nullopt};
    } else if (auto* resp = std::get_if<OutgoingResponse>(&*item)) {
      RpcResponse out;
      out.jsonrpc = "2.0";
      if (resp->response) {
        VANTLE_LOG(log::Level::Debug, kActors, "Sending success response", log::field("id", resp->id));
        out.result = std::move(*resp->response);
      } else {
        VANTLE_LOG(log::Level::Warn, kActors, "Sending error response", log::field("id", resp->id),
                   log::field("error", resp->response.error()));
        out.error = to_error_object(resp->response.error());
      }
      out.id = std::move(resp->id);
      message = std::move(out);
    } else {
      RpcResponse out;
      out.jsonrpc = "2.0";
      out.error = to_error_object(std::get<OutgoingError>(*item).error);
      message = std::move(out);
    }
    if (transport_tx.try_send(TransportItem(std::move(message))) != velnor::rt::TrySend::Sent) {
      co_return std::unexpected(internal_error(kSendFailedReceiverGone));
    }
  }
  co_return Outcome{};
}

Task incoming_protocol_actor(velnor::rt::Receiver<TransportItem> transport_rx,
                             velnor::rt::Sender<ReplyMessage> reply_tx,
                             std::unique_ptr<JrMessageHandler> handler, JrConnectionCx cx) {
  while (auto item = co_await transport_rx.recv()) {
    if (!*item) {
      VANTLE_LOG(log::Level::Warn, kActors, "Transport parse error, sending error notification",
                 log::field("error", item->error()));
      if (auto r = cx.send_error_notification(std::move(item->error())); !r) co_return r;
      continue;
    }
    if (auto* taken = std::get_if<TakenLinesPtr>(&**item)) {
      if (auto r = co_await (*taken)->deliver(); !r) co_return r;
      continue;
    }
    if (auto* req = std::get_if<RpcRequest>(&**item)) {
      VANTLE_LOG(log::Level::Trace, kActors, "Handling request", log::field("method", req->method),
                 log::field("id", id_text(req->id)));
      const bool debug = log::level_enabled(log::Level::Debug);
      std::string method_copy = debug ? req->method : std::string();
      std::optional<RpcId> id_copy = debug ? req->id : std::nullopt;
      UntypedMessage message{req->method, req->params ? std::move(*req->params) : Json()};
      MessageAndCx mc = req->id
          ? MessageAndCx{MessageAndCx::Request{
                std::move(message),
                JrRequestCx<Json>::make(cx, std::move(req->method), std::move(*req->id))}}
          : MessageAndCx{MessageAndCx::Notification{std::move(message), cx}};
      auto outcome = co_await handler->handle_message(std::move(mc));
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      if (auto* declined = std::get_if<Declined>(&*outcome)) {
        VANTLE_LOG(log::Level::Debug, kActors, "No suitable handler found",
                   log::field("method", method_copy), log::field("request.id", id_text(id_copy)));
        if (auto r = std::move(declined->message).respond_with_error(method_not_found()); !r) {
          co_return r;
        }
      } else {
        VANTLE_LOG(log::Level::Debug, kActors, "Message handled", log::field("method", method_copy),
                   log::field("request.id", id_text(id_copy)),
                   log::field("handler", handler->describe_chain()));
      }
      continue;
    }
    auto& resp = std::get<RpcResponse>(**item);
    VANTLE_LOG(log::Level::Trace, kActors, "Handling response", log::field("id", id_text(resp.id)),
               log::field("has_result", resp.result.has_value()),
               log::field("has_error", resp.error.has_value()));
    if (!resp.id) continue;
    std::optional<JrResult<Json>> outcome;
    if (resp.result && !resp.result->is_null()) {
      outcome.emplace(std::move(*resp.result));
    } else if (resp.error) {
      outcome.emplace(std::unexpected(from_error_object(*resp.error)));
    } else if (resp.result) {
      // "result": null: complete the waiting request with JSON null.
      outcome.emplace(Json());
    }
    if (!outcome) continue;
    if (reply_tx.try_send(ReplyMessage(ReplyDispatch{std::move(*resp.id), std::move(*outcome)})) !=
        velnor::rt::TrySend::Sent) {
      co_return std::unexpected(internal_error(kSendFailedReceiverGone));
    }
  }
  co_return Outcome{};
}

namespace {
// Ids compared as JSON values: a text only equals the same text, a number
// only the same number.
std::string id_key(const RpcId& id) {
  if (id.is_string()) return "s" + id.get_ref<const std::string&>();
  return "n" + id.dump();
}
}  // namespace

Task reply_actor(velnor::rt::Receiver<ReplyMessage> reply_rx) {
  std::unordered_map<std::string, ResponseSender> table;
  while (auto item = co_await reply_rx.recv()) {
    if (auto* sub = std::get_if<ReplySubscribe>(&*item)) {
      VANTLE_LOG(log::Level::Trace, kActors, "reply_actor: subscribing to response",
                 log::field("id", sub->id));
      table.insert_or_assign(id_key(sub->id), std::move(sub->response_tx));
      continue;
    }
    auto& d = std::get<ReplyDispatch>(*item);
    VANTLE_LOG(log::Level::Trace, kActors, "reply_actor: dispatching response",
               log::field("id_debug", d.id), log::field("is_ok", d.result.has_value()));
    auto it = table.find(id_key(d.id));
    if (it == table.end()) {
      VANTLE_LOG(log::Level::Warn, kActors,
                 "reply_actor: received response for unknown id, no subscriber found",
                 log::field("id", d.id));
      continue;
    }
    ResponseSender tx = std::move(it->second);
    table.erase(it);
    if (!tx.send(std::move(d.result))) {
      VANTLE_LOG(log::Level::Warn, kActors, "reply_actor: failed to send response, receiver dropped",
                 log::field("id", d.id));
    } else {
      VANTLE_LOG(log::Level::Trace, kActors,
                 "reply_actor: successfully dispatched response to receiver", log::field("id", d.id));
    }
  }
  co_return Outcome{};
}

// ---------------------------------------------------------------- task actor

namespace {

// The running tasks of one task actor; touched only on the connection's strand.
struct TaskSet : std::enable_shared_from_this<TaskSet> {
  struct Child {
    asio::cancellation_signal signal;
    bool done = false;
  };
  std::list<std::shared_ptr<Child>> children;
  std::size_t running = 0;  // tasks from the queue still running
  bool cancelled = false;

  template <class OnDone>
  void spawn(const asio::any_io_executor& ex, Task task, OnDone on_done) {
    auto child = std::make_shared<Child>();
    children.push_back(child);
    auto it = std::prev(children.end());
    asio::co_spawn(ex, guarded(shared_from_this(), std::move(task)),
                   asio::bind_cancellation_slot(
                       child->signal.slot(),
                       [self = shared_from_this(), child, it, on_done = std::move(on_done)](
                           std::exception_ptr ep, Outcome r) mutable {
                         child->done = true;
                         self->children.erase(it);
                         if (self->cancelled) return;
                         on_done(ep ? outcome_of_exception(ep) : std::move(r));
                       }));
    if (cancelled) child->signal.emit(asio::cancellation_type::terminal);
  }

  static Task guarded(std::shared_ptr<TaskSet> set, Task task) {
    if (set->cancelled) co_return Outcome{};
    co_return co_await std::move(task);
  }

  void cancel_all() {
    cancelled = true;
    auto copy = children;
    for (auto& c : copy) {
      if (!c->done) c->signal.emit(asio::cancellation_type::terminal);
    }
  }
};

struct TaskEvent {
  bool queue_ended = false;
  Outcome outcome;
};

Task task_spawner(velnor::rt::Receiver<Task> task_rx, std::shared_ptr<TaskSet> set,
                  velnor::rt::Sender<TaskEvent> events) {
  auto ex = co_await asio::this_coro::executor;
  while (auto task = co_await task_rx.recv()) {
    ++set->running;
    set->spawn(ex, std::move(*task), [events](Outcome r) mutable {
      events.try_send(TaskEvent{false, std::move(r)});
    });
  }
  co_return Outcome{};
}

struct CancelOnExit {
  std::shared_ptr<TaskSet> set;
  ~CancelOnExit() { set->cancel_all(); }
};

}  // namespace

Task task_actor(velnor::rt::Receiver<Task> task_rx) {
  auto ex = co_await asio::this_coro::executor;
  auto set = std::make_shared<TaskSet>();
  CancelOnExit guard{set};
  auto [events_tx, events_rx] = velnor::rt::channel<TaskEvent>(0);
  set->spawn(ex, task_spawner(std::move(task_rx), set, events_tx), [events_tx](Outcome r) mutable {
    events_tx.try_send(TaskEvent{true, std::move(r)});
  });
  events_tx = velnor::rt::Sender<TaskEvent>();
  bool queue_ended = false;
  while (auto ev = co_await events_rx.recv()) {
    if (ev->queue_ended) {
      queue_ended = true;
      if (!ev->outcome) co_return std::move(ev->outcome);
    } else {
      --set->running;
      if (!ev->outcome) co_return std::move(ev->outcome);
    }
    if (queue_ended && set->running == 0) co_return Outcome{};
  }
  co_return Outcome{};
}

// ---------------------------------------------------------------- connection

JrConnection::JrConnection(std::optional<std::string> name, std::unique_ptr<JrMessageHandler> handler,
                           JrConnectionCx cx, velnor::rt::Receiver<OutgoingMessage> outgoing_rx,
                           velnor::rt::Receiver<Task> task_rx,
                           velnor::rt::Sender<TransportItem> transport_tx,
                           velnor::rt::Receiver<TransportItem> transport_rx,
                           std::shared_ptr<void> transport_keep_alive)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      cx_(std::move(cx)),
      outgoing_rx_(std::move(outgoing_rx)),
      task_rx_(std::move(task_rx)),
      transport_tx_(std::move(transport_tx)),
      transport_rx_(std::move(transport_rx)),
      transport_keep_alive_(std::move(transport_keep_alive)) {}
JrConnection::JrConnection(JrConnection&&) noexcept = default;
JrConnection& JrConnection::operator=(JrConnection&&) noexcept = default;
JrConnection::~JrConnection() = default;

namespace {
Task holding([[maybe_unused]] std::shared_ptr<void> keep_alive, Task task) { co_return co_await std::move(task); }
}  // namespace

Task JrConnection::with_client(MainFn main) && { return run(std::move(*this), std::move(main)); }

Task JrConnection::serve() && {
  return run(std::move(*this), [](JrConnectionCx) { return pending_forever(); });
}

Task JrConnection::run(JrConnection self, MainFn main) {
  if (self.name_) {
    std::string name = *self.name_;
    return instrumented_with_connection_name(std::move(name), run_actors(std::move(self), std::move(main)));
  }
  return run_actors(std::move(self), std::move(main));
}

Task JrConnection::run_actors(JrConnection self, MainFn main) {
  auto [reply_tx, reply_rx] = velnor::rt::channel<ReplyMessage>(0);
  JrConnectionCx cx = self.cx_;
  std::vector<Task> activities;
  activities.push_back(outgoing_protocol_actor(std::move(self.outgoing_rx_), reply_tx,
                                               std::move(self.transport_tx_)));
  activities.push_back(holding(std::move(self.transport_keep_alive_),
                               incoming_protocol_actor(std::move(self.transport_rx_), reply_tx,
                                                       std::move(self.handler_), cx)));
  activities.push_back(reply_actor(std::move(reply_rx)));
  activities.push_back(task_actor(std::move(self.task_rx_)));
  activities.push_back(main(cx));
  reply_tx = velnor::rt::Sender<ReplyMessage>();
  static constexpr std::string_view kEnded[] = {
      "outgoing protocol actor terminated", "incoming protocol actor terminated",
      "reply actor terminated", "task actor terminated", "main actor terminated"};
  // The others are cancelled in reverse order: main, task, reply, incoming, outgoing.
  auto [index, result] = co_await run_group(std::move(activities), GroupMode::FirstToFinish);
  VANTLE_LOG(log::Level::Trace, kJsonrpc, kEnded[index], log::field("r", outcome_text(result)));
  // Later sends through any handle fail at once instead of queueing into a
  // connection that no longer runs.
  self.cx_.close_queues();
  co_return std::move(result);
}

velnor::rt::OneshotReceiver<Outcome> serve_detached(asio::any_io_executor executor,
                                                    JrConnection connection) {
  auto [tx, rx] = velnor::rt::oneshot<Outcome>();
  asio::co_spawn(asio::make_strand(executor), std::move(connection).serve(),
                 [tx = std::move(tx)](std::exception_ptr ep, Outcome r) mutable {
                   tx.send(ep ? outcome_of_exception(ep) : std::move(r));
                 });
  return std::move(rx);
}

}  // namespace vantle
