#include "vantle/jsonrpc/connection.hpp"

#include "vantle/jsonrpc/actors.hpp"
#include "vantle/jsonrpc/dispatch.hpp"
#include "vantle/jsonrpc/task_actor.hpp"
#include "vantle/util/util.hpp"

#include "runtime/oneshot.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <mutex>
#include <unordered_map>

namespace vantle {

namespace {
constexpr std::string_view kActors = "vantle::jsonrpc::actors";
constexpr std::string_view kJsonrpc = "vantle::jsonrpc";

std::string outcome_text(const Outcome& r) {
  return r ? std::string("ok") : "error: " + r.error().to_string();
}

std::string id_text(const std::optional<RpcId>& id) {
  return id ? id->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string("none");
}

}  // namespace

// ---------------------------------------------------------------- handle

namespace {
// The wire form of an outgoing item; a request gets `id`. For an error
// answer, `refusal` gets the line the log says of it once it goes out.
RpcMessage wire_message(OutgoingMessage& item, const std::optional<RpcId>& id,
                        std::string& refusal) {
  if (auto* req = std::get_if<OutgoingRequest>(&item)) {
    return RpcRequest{std::string("2.0"), std::nullopt, std::move(req->method),
                      std::move(req->params), id};
  }
  if (auto* note = std::get_if<OutgoingNotification>(&item)) {
    return RpcRequest{std::string("2.0"), std::nullopt, std::move(note->method),
                      std::move(note->params), std::nullopt};
  }
  RpcResponse out;
  out.jsonrpc = "2.0";
  if (auto* resp = std::get_if<OutgoingResponse>(&item)) {
    if (resp->response) {
      out.result = std::move(*resp->response);
    } else {
      const AcpError& e = resp->response.error();
      refusal = "answering " + (resp->method.empty() ? std::string("a request") : resp->method) +
                " (id " + id_text(resp->id) + ") with error " + std::to_string(e.code()) + ": " +
                e.to_string();
      out.error = to_error_object(e);
    }
    out.id = std::move(resp->id);
  } else {
    const auto& e = std::get<OutgoingError>(item);
    out.error = to_error_object(e.error);
    if (e.null_id) out.id = RpcId();
  }
  return out;
}
}  // namespace

namespace detail {
// What every handle of one connection shares. The lock is held only to
// register a request and hand its line on, so lines are written whole and
// in the order the sends took it.
struct ConnectionState {
  std::mutex mutex;
  bool closed = false;
  velnor::rt::Sender<TransportItem> transport_tx;  // also the end of output when dropped
  std::shared_ptr<LineSink> sink;                  // written instead of transport_tx when set
  AnswerTable pending;
};
}  // namespace detail

JrConnectionCx::JrConnectionCx(velnor::rt::Sender<TransportItem> transport_tx,
                               std::shared_ptr<LineSink> sink, velnor::rt::Sender<Task> task_tx)
    : state_(std::make_shared<detail::ConnectionState>()), task_tx_(std::move(task_tx)) {
  state_->transport_tx = std::move(transport_tx);
  state_->sink = std::move(sink);
}

Outcome JrConnectionCx::send_raw_message(OutgoingMessage message) const {
  auto* request = std::get_if<OutgoingRequest>(&message);
  std::optional<RpcId> id;
  ResponseSender response_tx;
  std::string method;
  if (request) {
    id = Json(new_uuid_v4());
    response_tx = std::move(request->response_tx);
    method = request->method;
  }
  std::string refusal;
  RpcMessage wire = wire_message(message, id, refusal);
  auto& st = *state_;
  bool sent = false;
  bool encoded = false;  // here, rather than by the transport's writer
  bool unwritable = false;
  std::string failure;
  std::string logged;  // the line, kept for the log when it is on
  {
    // A sink takes the finished line; encoding outside the lock would let
    // another send overtake this one between the two steps. Nothing is
    // logged under the lock: a log sink may wait for other threads.
    std::lock_guard lock(st.mutex);
    if (!st.closed) {
      if (st.sink) {
        encoded = true;
        auto line = encode_line(wire, failure);
        if (line) {
          if (wire_log_enabled()) logged = *line;
          sent = st.sink->write_line(std::move(*line));
        } else {
          unwritable = true;
        }
      } else {
        sent = st.transport_tx.try_send(TransportItem(std::move(wire))) == velnor::rt::TrySend::Sent;
      }
      // Awaited before the line can be answered: the response is looked up
      // under this same lock.
      if (sent && id) st.pending.expect(*id, std::move(response_tx));
    }
  }
  if (encoded) log_line_written(wire, failure, logged);
  if (unwritable) {
    // A message with no JSON text (a NaN in its params, say) fails at once;
    // its request would otherwise wait for an answer to a line never sent.
    const auto* req = std::get_if<RpcRequest>(&wire);
    AcpError error = internal_error("cannot write `" + (req ? req->method : std::string()) +
                                    "`: " + failure);
    if (request) response_tx.send(std::unexpected(error));
    return std::unexpected(std::move(error));
  }
  if (!sent) {
    if (request) response_tx.send(std::unexpected(request_not_sent(method)));
    return std::unexpected(queue_error(kSendFailedReceiverGone));
  }
  // The one line a refusal gets at WARN: only one that went out, so that an
  // answer a closed connection drops is not reported as given.
  if (!refusal.empty()) VELNOR_LOG(velnor::log::Level::Warn, kActors, refusal);
  return {};
}

bool JrConnectionCx::complete_request(const RpcId& id, JrResult<Json> outcome) const {
  std::optional<ResponseSender> tx;
  {
    std::lock_guard lock(state_->mutex);
    tx = state_->pending.take(id);
  }
  if (!tx) return false;
  if (!tx->send(std::move(outcome))) {
    VELNOR_LOG(velnor::log::Level::Warn, kActors, "failed to send response, receiver dropped",
               velnor::log::field("id", id));
  }
  return true;
}

void JrConnectionCx::complete_response(RpcResponse resp) const {
  VELNOR_LOG(velnor::log::Level::Trace, kActors, "Handling response", velnor::log::field("id", id_text(resp.id)),
             velnor::log::field("has_result", resp.result.has_value()),
             velnor::log::field("has_error", resp.error.has_value()));
  auto outcome = outcome_of(resp);
  if (!outcome) return;
  if (!complete_request(*resp.id, std::move(*outcome))) {
    VELNOR_LOG(velnor::log::Level::Warn, kActors, "received response for unknown id, no subscriber found",
               velnor::log::field("id", *resp.id));
  }
}

bool JrConnectionCx::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

void JrConnectionCx::close_queues() const {
  if (!state_) return;
  std::unordered_map<std::string, ResponseSender> pending;
  velnor::rt::Sender<TransportItem> transport_tx;
  std::shared_ptr<LineSink> sink;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    pending = state_->pending.take_all();
    transport_tx = std::move(state_->transport_tx);
    sink = std::move(state_->sink);
  }
  task_tx_.close();
  // Dropped here, outside the lock: each waiting request learns that its
  // response will never arrive, and the transport that its output ends.
}

Outcome JrConnectionCx::send_error_notification(AcpError error) const {
  return send_raw_message(OutgoingError{std::move(error), false});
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

Task incoming_protocol_actor(velnor::rt::Receiver<TransportItem> transport_rx,
                             std::unique_ptr<JrMessageHandler> handler, JrConnectionCx cx,
                             std::shared_ptr<LineHooks> hooks) {
  // Counts each item as finished on every way out of its turn.
  struct Finished {
    LineHooks* hooks;
    ~Finished() {
      if (hooks) hooks->finished();
    }
  };
  while (auto item = co_await transport_rx.recv()) {
    Finished finished{hooks.get()};
    incoming::Step step = incoming::step(std::move(*item), cx);
    if (auto* reply = std::get_if<incoming::Reply>(&step)) {
      // The one line an unreadable request's refusal gets at WARN is its
      // answer's; a line with no id to tell is said here.
      if (std::holds_alternative<OutgoingError>(reply->message)) {
        VELNOR_LOG(velnor::log::Level::Warn, kActors, "an unreadable line; the peer is sent a Parse error");
      }
      if (auto r = cx.send_raw_message(std::move(reply->message)); !r) co_return r;
      continue;
    }
    if (auto* deliver = std::get_if<incoming::Deliver>(&step)) {
      if (auto r = co_await deliver->lines->deliver(); !r) co_return r;
      continue;
    }
    if (auto* handle = std::get_if<incoming::Handle>(&step)) {
      const bool debug = velnor::log::level_enabled(velnor::log::Level::Trace);
      std::string method_copy = debug ? handle->message.message().method : std::string();
      std::optional<RpcId> id_copy = debug ? handle->message.id() : std::nullopt;
      VELNOR_LOG(velnor::log::Level::Trace, kActors, "Handling request", velnor::log::field("method", method_copy),
                 velnor::log::field("id", id_text(id_copy)));
      HandleOutcome outcome = incoming::offer(*handler, std::move(handle->message));
      if (auto* refused = std::get_if<Refused>(&outcome)) {
        VELNOR_LOG(velnor::log::Level::Trace, kActors, "Refused", velnor::log::field("method", method_copy),
                   velnor::log::field("request.id", id_text(id_copy)));
        if (auto r = std::move(refused->message).respond_with_error(std::move(refused->error)); !r) {
          co_return r;
        }
        continue;
      }
      if (auto& work = std::get<Claimed>(outcome).work) {
        if (auto r = co_await std::move(*work); !r) co_return r;
      }
      VELNOR_LOG(velnor::log::Level::Trace, kActors, "Message handled", velnor::log::field("method", method_copy),
                 velnor::log::field("request.id", id_text(id_copy)));
      continue;
    }
    cx.complete_response(std::move(std::get<incoming::Complete>(step).response));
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
  bool cancelled = false;
  std::size_t running = 0;        // tasks from the queue still running
  std::optional<Outcome> failed;  // the outcome of the first task that failed
  velnor::rt::OneshotSender<bool> settled;  // once the queue has ended: told when all are done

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

struct CancelOnExit {
  std::shared_ptr<TaskSet> set;
  ~CancelOnExit() { set->cancel_all(); }
};

}  // namespace

// Runs each task taken from the queue beside the others, until one fails or
// the queue has ended and every task is done. A running task holds a sender
// of the queue, so the queue cannot end under it, and a task that fails wakes
// the actor with an empty item. A queue that ended before its last tasks were
// taken is waited out through `settled`.
Task task_actor(velnor::rt::Receiver<Task> task_rx) {
  auto ex = co_await asio::this_coro::executor;
  auto set = std::make_shared<TaskSet>();
  CancelOnExit guard{set};
  while (auto task = co_await task_rx.recv()) {
    if (set->failed) break;
    if (!task->valid()) continue;
    ++set->running;
    set->spawn(ex, std::move(*task), [set = set.get(), wake = task_rx.sender()](Outcome r) mutable {
      --set->running;
      if (!r && !set->failed) {
        set->failed = std::move(r);
        wake.push(Task{});
      }
      if (set->settled && (set->failed || set->running == 0)) set->settled.send(true);
    });
  }
  if (!set->failed && set->running > 0) {
    auto [tx, rx] = velnor::rt::oneshot<bool>();
    set->settled = std::move(tx);
    co_await rx.recv();
  }
  if (set->failed) co_return std::move(*set->failed);
  co_return Outcome{};
}

// ---------------------------------------------------------------- connection

JrConnection::JrConnection(std::optional<std::string> name, std::unique_ptr<JrMessageHandler> handler,
                           JrConnectionCx cx, velnor::rt::Receiver<Task> task_rx,
                           velnor::rt::Receiver<TransportItem> transport_rx,
                           std::shared_ptr<void> transport_keep_alive,
                           std::shared_ptr<LineHooks> hooks)
    : name_(std::move(name)),
      handler_(std::move(handler)),
      cx_(std::move(cx)),
      task_rx_(std::move(task_rx)),
      transport_rx_(std::move(transport_rx)),
      transport_keep_alive_(std::move(transport_keep_alive)),
      hooks_(std::move(hooks)),
      close_on_drop_(std::make_unique<CloseOnDrop>(cx_)) {
  // Before the reader can start: it runs only once the connection is served.
  // The handle it keeps holds no task sender: a reader that never ran must
  // not keep the task queue it waits in alive.
  if (hooks_) {
    hooks_->complete = [cx = cx_.without_tasks()](RpcResponse response) {
      cx.complete_response(std::move(response));
    };
  }
}
JrConnection::JrConnection(JrConnection&&) noexcept = default;
JrConnection& JrConnection::operator=(JrConnection&&) noexcept = default;
JrConnection::~JrConnection() = default;

namespace {
Task holding([[maybe_unused]] std::shared_ptr<void> keep_alive, Task task) { co_return co_await std::move(task); }
}  // namespace

Task JrConnection::with_client(MainFn main) && { return run(std::move(*this), std::move(main)); }

Task JrConnection::serve() && {
  // No main at all: one that never finishes would only cost a task.
  return run(std::move(*this), MainFn());
}

Task JrConnection::run(JrConnection self, MainFn main) {
  if (self.name_) {
    std::string name = *self.name_;
    return instrumented_with_connection_name(std::move(name), run_actors(std::move(self), std::move(main)));
  }
  return run_actors(std::move(self), std::move(main));
}

Task JrConnection::run_actors(JrConnection self, MainFn main) {
  JrConnectionCx cx = self.cx_;
  std::vector<Task> activities;
  activities.push_back(holding(std::move(self.transport_keep_alive_),
                               incoming_protocol_actor(std::move(self.transport_rx_),
                                                       std::move(self.handler_), cx,
                                                       std::move(self.hooks_))));
  activities.push_back(task_actor(std::move(self.task_rx_)));
  if (main) activities.push_back(main(cx));
  static constexpr std::string_view kEnded[] = {"incoming protocol actor terminated",
                                                "task actor terminated", "main actor terminated"};
  // The others are cancelled in reverse order: main, task, incoming.
  auto [index, result] = co_await run_group(std::move(activities), GroupMode::FirstToFinish);
  VELNOR_LOG(velnor::log::Level::Trace, kJsonrpc, kEnded[index], velnor::log::field("r", outcome_text(result)));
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
