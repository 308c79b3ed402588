// A running JSON-RPC connection: its handle (JrConnectionCx), the pending
// response of an outgoing request (JrResponse), the context of an incoming
// request (JrRequestCx), the interface of message handlers, and the
// connection object itself (JrConnection).
//
// A connection is a group of actors joined by unbounded queues (see
// vantle/jsonrpc/actors.hpp). Every user holds a JrConnectionCx: it is
// cheap to copy and may be used from any thread. Outgoing messages need no
// actor: a sender writes its message itself, and the table of requests
// awaiting a response lives with the handles under a short lock.
#pragma once

#include "base/log.hpp"
#include "vantle/jsonrpc/error.hpp"
#include "vantle/jsonrpc/message.hpp"
#include "vantle/jsonrpc/traits.hpp"
#include "vantle/util/task.hpp"

#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantle {

template <class R>
class JrResponse;

namespace detail {
struct ConnectionState;
}

class JrConnectionCx {
 public:
  // A handle whose messages go to `transport_tx`, or as lines to `sink`
  // when there is one.
  JrConnectionCx(velnor::rt::Sender<TransportItem> transport_tx, std::shared_ptr<LineSink> sink,
                 velnor::rt::Sender<Task> task_tx);

  // Sends a typed request (or an UntypedMessage). Never fails by itself: every
  // failure arrives through the returned pending response:
  //  - the request cannot become JSON: -32000 "failed to create untyped request for `<method>";
  //  - the connection is gone: -32000 "failed to send outgoing request `<method>".
  // The request is written before this returns (in the caller's thread when
  // the transport allows it), with its response already awaited.
  template <JrRequestType R>
  JrResponse<response_t<R>> send_request(const R& request) const;

  // Sends a typed notification (or an UntypedMessage). A payload that cannot
  // become JSON gives InvalidParams; a closed connection the -32000 queue error.
  template <class N>
  Outcome send_notification(const N& notification) const {
    auto untyped = into_untyped_message(notification);
    if (!untyped) return std::unexpected(std::move(untyped.error()));
    return send_raw_message(
        OutgoingNotification{std::move(untyped->method), to_rpc_params(std::move(untyped->params))});
  }

  // Sends one item in the order of the calls; -32000 with the queue's
  // failure text when the connection is gone (a refused request also
  // completes with -32000 "failed to send outgoing request `<method>").
  Outcome send_raw_message(OutgoingMessage message) const;
  // An error that belongs to no request (written without "id").
  Outcome send_error_notification(AcpError error) const;
  // Runs `task` on the connection's task actor; its error ends the connection.
  // Fails with internal_error("send failed because receiver is gone") once the
  // connection has ended.
  Outcome spawn_task(Task task) const;
  // True once the connection has ended (every send then fails).
  bool is_closed() const;
  // A handle of the same connection that sends and answers but cannot start
  // tasks: what a reader keeps, which must not keep alive the task queue
  // the connection waits on.
  JrConnectionCx without_tasks() const {
    JrConnectionCx cx = *this;
    cx.task_tx_ = velnor::rt::Sender<Task>();
    return cx;
  }
  // Ends the connection from this side: later sends fail, waiting requests
  // complete with the "never received" error and the peer's input ends once
  // what was written is out.
  void close() const { close_queues(); }

  // Completes the request waiting for `id` with `outcome`; false when none
  // waits for it.
  bool complete_request(const RpcId& id, JrResult<Json> outcome) const;
  // Completes the request `response` answers, if any waits for it (an
  // error object fails it, a result, null included, completes it).
  void complete_response(RpcResponse response) const;

 private:
  friend class JrConnection;
  // Refuses every further send through any handle of this connection; the
  // requests still waiting complete with the "never received" error.
  void close_queues() const;

  std::shared_ptr<detail::ConnectionState> state_;
  mutable velnor::rt::Sender<Task> task_tx_;
};

// The pending response of one outgoing request.
template <class R>
class JrResponse {
 public:
  using Convert = std::function<JrResult<R>(Json)>;

  JrResponse(std::string method, ResponseReceiver response_rx, Convert to_result, JrConnectionCx cx)
      : method_(std::move(method)),
        response_rx_(std::move(response_rx)),
        to_result_(std::move(to_result)),
        cx_(std::move(cx)) {}

  const std::string& method() const { return method_; }

  // Waits for the outcome: a JSON result goes through the conversion; an
  // error (from the peer or from sending) comes back unchanged; a response
  // that can no longer arrive gives internal_error("response to `<method>`
  // never received: oneshot canceled").
  asio::awaitable<JrResult<R>> block_task() && { return wait(std::move(*this)); }

  // Hands block_task's outcome to `fn` (a copyable callable taking
  // JrResult<R>) instead of a waiting task: at once when it is already
  // known, else in the thread that reads the response (or ends the
  // connection). `fn` must not wait.
  template <class F>
  void then(F fn) && {
    auto convert = std::move(to_result_);
    std::move(response_rx_).then([method = std::move(method_), convert = std::move(convert),
                                  fn = std::move(fn)](std::optional<JrResult<Json>> outcome) mutable {
      if (!outcome) {
        fn(JrResult<R>(std::unexpected(response_never_received(method))));
      } else if (!*outcome) {
        fn(JrResult<R>(std::unexpected(std::move(outcome->error()))));
      } else {
        fn(convert(std::move(**outcome)));
      }
    });
  }

  // A pending response whose conversion applies this one and then `f`
  // (R -> JrResult<U>).
  template <class F>
  auto map(F f) && {
    using U = typename std::invoke_result_t<F, R>::value_type;
    auto prev = std::move(to_result_);
    typename JrResponse<U>::Convert next = [prev = std::move(prev),
                                            f = std::move(f)](Json value) -> JrResult<U> {
      auto r = prev(std::move(value));
      if (!r) return std::unexpected(std::move(r.error()));
      return f(std::move(*r));
    };
    return JrResponse<U>(std::move(method_), std::move(response_rx_), std::move(next),
                         std::move(cx_));
  }

 private:
  static asio::awaitable<JrResult<R>> wait(JrResponse self) {
    auto outcome = co_await self.response_rx_.recv();
    if (!outcome) {
      co_return std::unexpected(response_never_received(self.method_));
    }
    if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
    co_return self.to_result_(std::move(**outcome));
  }

  std::string method_;
  ResponseReceiver response_rx_;
  Convert to_result_;
  JrConnectionCx cx_;
};

template <JrRequestType R>
JrResponse<response_t<R>> JrConnectionCx::send_request(const R& request) const {
  std::string method = method_of(request);
  auto [tx, rx] = velnor::rt::oneshot<JrResult<Json>>();
  auto untyped = into_untyped_message(request);
  if (!untyped) {
    tx.send(std::unexpected(queue_error("failed to create untyped request for `" + method)));
  } else {
    // Refused, it completes with "failed to send outgoing request".
    (void)send_raw_message(
        OutgoingRequest{method, to_rpc_params(std::move(untyped->params)), std::move(tx)});
  }
  using Resp = response_t<R>;
  typename JrResponse<Resp>::Convert convert = [method](Json value) {
    return from_value<Resp>(method, std::move(value));
  };
  return JrResponse<Resp>(std::move(method), std::move(rx), std::move(convert), *this);
}

// The context of one incoming request; answering consumes it, so a request
// is answered at most once. Dropped unanswered, it sends nothing.
template <class T>
class JrRequestCx {
 public:
  // Turns the method name and an outcome into what is sent.
  using Encoder = std::function<JrResult<Json>(std::string_view, JrResult<T>)>;

  JrRequestCx(JrConnectionCx cx, std::string method, RpcId id, Encoder encoder)
      : cx_(std::move(cx)), method_(std::move(method)), id_(std::move(id)), encoder_(std::move(encoder)) {}

  // The untyped context the incoming actor attaches to each request.
  static JrRequestCx<Json> make(JrConnectionCx cx, std::string method, RpcId id) {
    return JrRequestCx<Json>(std::move(cx), std::move(method), std::move(id),
                             [](std::string_view, JrResult<Json> r) { return r; });
  }

  const std::string& method() const { return method_; }
  const RpcId& id() const { return id_; }
  const JrConnectionCx& connection() const { return cx_; }

  // A context for the typed response U: U is turned into JSON first.
  template <class U>
  JrRequestCx<U> cast() && {
    typename JrRequestCx<U>::Encoder next = [prev = std::move(encoder_)](
                                                std::string_view method, JrResult<U> r) {
      if (!r) return prev(method, std::unexpected(std::move(r.error())));
      JrResult<Json> j = into_json<U>(*r, method);
      if (!j) return prev(method, std::unexpected(std::move(j.error())));
      if constexpr (std::is_same_v<T, Json>) {
        return prev(method, std::move(j));
      } else {
        auto t = from_value<T>(method, std::move(*j));
        return prev(method, std::move(t));
      }
    };
    return JrRequestCx<U>(std::move(cx_), std::move(method_), std::move(id_), std::move(next));
  }

  Outcome respond_with_result(JrResult<T> outcome) && {
    VELNOR_LOG(velnor::log::Level::Trace, "vantle::jsonrpc", "answering", velnor::log::field("method", method_),
               velnor::log::field("id", id_));
    auto encoded = encoder_(method_, std::move(outcome));
    return cx_.send_raw_message(
        OutgoingResponse{std::move(id_), std::move(encoded), std::move(method_)});
  }
  Outcome respond(T response) && { return std::move(*this).respond_with_result(std::move(response)); }
  Outcome respond_with_error(AcpError error) && {
    return std::move(*this).respond_with_result(std::unexpected(std::move(error)));
  }

 private:
  JrConnectionCx cx_;
  std::string method_;
  RpcId id_;
  Encoder encoder_;
};

// An incoming message with what is needed to answer it.
struct MessageAndCx {
  struct Request {
    UntypedMessage message;
    JrRequestCx<Json> cx;
  };
  struct Notification {
    UntypedMessage message;
    JrConnectionCx cx;
  };
  std::variant<Request, Notification> value;

  bool is_request() const { return value.index() == 0; }
  const UntypedMessage& message() const {
    return std::visit([](const auto& v) -> const UntypedMessage& { return v.message; }, value);
  }
  std::optional<RpcId> id() const {
    if (auto* r = std::get_if<Request>(&value)) return r->cx.id();
    return std::nullopt;
  }
  // A request gets an error response with its id; a notification an error
  // without id.
  Outcome respond_with_error(AcpError error) &&;
};

// A handler took the message. `work` is what remains to be done for it (the
// callback's task), which the connection runs in the message's place; none
// when nothing remains (a notification whose params do not fit is dropped).
struct Claimed {
  std::optional<Task> work;
};
// A handler took the message and refuses it: the peer is answered with
// `error` (a request with its id, a notification without one).
struct Refused {
  MessageAndCx message;
  AcpError error;
};
struct Declined {
  MessageAndCx message;  // handed back unchanged
};
using HandleOutcome = std::variant<Claimed, Refused, Declined>;

// The interface of every handler of incoming messages.
class JrMessageHandler {
 public:
  virtual ~JrMessageHandler() = default;
  // Decides at once, with no I/O: claims the message (with the work it
  // means), refuses it, or declines it (handing it back). Nothing is sent
  // and nothing waits here; the connection acts on what this decides.
  virtual HandleOutcome take(MessageAndCx message) = 0;
  virtual std::string describe_chain() const = 0;
};

class Channel;

// A connection ready to run; produced by JrHandlerChain::connect_to.
class JrConnection {
 public:
  using MainFn = std::function<Task(JrConnectionCx)>;

  JrConnection(std::optional<std::string> name, std::unique_ptr<JrMessageHandler> handler,
               JrConnectionCx cx, velnor::rt::Receiver<Task> task_rx,
               velnor::rt::Receiver<TransportItem> transport_rx,
               std::shared_ptr<void> transport_keep_alive = nullptr,
               std::shared_ptr<LineHooks> hooks = nullptr);
  JrConnection(JrConnection&&) noexcept;
  JrConnection& operator=(JrConnection&&) noexcept;
  ~JrConnection();

  const JrConnectionCx& cx() const { return cx_; }
  const std::optional<std::string>& name() const { return name_; }

  // Runs the connection until the first of its three activities (incoming
  // and task actors, and `main`, given a handle) ends, and returns that
  // activity's result. The others are cancelled, not awaited: requests
  // still waiting then complete with the "never received" error, and every
  // queue of the connection is closed. A connection dropped without running
  // is closed the same way.
  Task with_client(MainFn main) &&;
  // with_client with a main that never finishes.
  Task serve() &&;

 private:
  static Task run(JrConnection self, MainFn main);
  static Task run_actors(JrConnection self, MainFn main);

  struct CloseOnDrop {
    explicit CloseOnDrop(JrConnectionCx c) : cx(std::move(c)) {}
    CloseOnDrop(const CloseOnDrop&) = delete;
    CloseOnDrop& operator=(const CloseOnDrop&) = delete;
    ~CloseOnDrop() { cx.close_queues(); }
    JrConnectionCx cx;
  };

  std::optional<std::string> name_;
  std::unique_ptr<JrMessageHandler> handler_;
  JrConnectionCx cx_;
  velnor::rt::Receiver<Task> task_rx_;
  velnor::rt::Receiver<TransportItem> transport_rx_;
  std::shared_ptr<void> transport_keep_alive_;
  std::shared_ptr<LineHooks> hooks_;
  std::unique_ptr<CloseOnDrop> close_on_drop_;
};

// Serves `connection` in a detached task on `executor` (on a strand of it).
// The returned receiver yields the connection's outcome once it has ended
// (std::nullopt only if the executor is destroyed first); dropping it is fine.
velnor::rt::OneshotReceiver<Outcome> serve_detached(asio::any_io_executor executor,
                                                    JrConnection connection);

}  // namespace vantle
