// The handler chain: typed handlers for incoming requests and notifications,
// and the builder (JrHandlerChain) that turns them and a transport into a
// connection.
//
//   auto conn = JrHandlerChain()
//       .name("velnor-sdk")
//       .with_notification_handler<schema::SessionNotification>(
//           [](schema::SessionNotification n, JrConnectionCx cx) -> Task { ...; co_return Outcome{}; })
//       .with_request_handler<schema::RequestPermissionRequest>(
//           [](schema::RequestPermissionRequest r,
//              JrRequestCx<schema::RequestPermissionResponse> cx) -> Task {
//             co_return std::move(cx).respond(...);
//           })
//       .with_spawned([](JrConnectionCx cx) -> Task { ... })
//       .connect_to(ByteStreams(std::move(stdin_fd), std::move(stdout_fd)));
//   auto ended = serve_detached(executor, std::move(*conn));
//
// A handler decides at once what a message is (JrMessageHandler::take): the
// callback's task it is claimed with, an error it is refused with, or not
// its message. The incoming actor then runs that task in the message's
// place, one message at a time; work that waits for responses on the same
// connection must run as a task of its own (JrConnectionCx::spawn_task).
#pragma once

#include "base/log.hpp"
#include "vantle/component.hpp"
#include "vantle/jsonrpc/connection.hpp"
#include "vantle/jsonrpc/task_actor.hpp"
#include "vantle/jsonrpc/traits.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantle {

namespace detail {
inline constexpr std::string_view kHandlers = "vantle::jsonrpc::handlers";
inline std::string quoted(std::string_view text) { return Json(std::string(text)).dump(); }
}  // namespace detail

// The error a request of type R whose params do not fit is refused with:
// the parse's own, a parse failure told as Invalid params with the reason.
// Logged at WARN.
template <class R>
AcpError refusal_of_unfit(std::string_view method, const RpcId& id, AcpError error, const Json& params) {
  if (error.kind == AcpErrorCode::ParseError) {
    std::string why = why_params_do_not_fit<R>(params);
    error = why.empty() ? AcpError::of(AcpErrorCode::InvalidParams) : invalid_params(why);
  }
  VELNOR_LOG(velnor::log::Level::Warn, detail::kHandlers, "Answering a request whose params do not fit",
             velnor::log::field("method", method), velnor::log::field("id", id),
             velnor::log::field("error", error));
  return error;
}

// Declines every message.
class NullHandler final : public JrMessageHandler {
 public:
  HandleOutcome take(MessageAndCx message) override { return Declined{std::move(message)}; }
  std::string describe_chain() const override { return detail::quoted("(null)"); }
};

// Asks H1; only when H1 declines does H2 get the handed-back message.
template <class H1, class H2>
class ChainedHandler final : public JrMessageHandler {
 public:
  ChainedHandler(H1 first, H2 second) : first_(std::move(first)), second_(std::move(second)) {}
  HandleOutcome take(MessageAndCx message) override {
    auto outcome = first_.take(std::move(message));
    if (auto* declined = std::get_if<Declined>(&outcome)) return second_.take(std::move(declined->message));
    return outcome;
  }
  std::string describe_chain() const override {
    return first_.describe_chain() + ", " + second_.describe_chain();
  }

 private:
  H1 first_;
  H2 second_;
};

// Notifications of type N, given to F(N, JrConnectionCx) -> Task.
template <class N, class F>
class NotificationHandler final : public JrMessageHandler {
 public:
  explicit NotificationHandler(F callback) : callback_(std::move(callback)) {}
  HandleOutcome take(MessageAndCx message) override {
    auto* note = std::get_if<MessageAndCx::Notification>(&message.value);
    if (!note) return Declined{std::move(message)};
    auto parsed = parse_notification<N>(note->message.method, note->message.params);
    if (!parsed) {
      VELNOR_LOG(velnor::log::Level::Trace, detail::kHandlers, "a notification handler passes",
                 velnor::log::field("method", note->message.method));
      return Declined{std::move(message)};
    }
    if (!*parsed) {
      VELNOR_LOG(velnor::log::Level::Trace, detail::kHandlers, "a notification's params do not fit",
                 velnor::log::field("method", note->message.method), velnor::log::field("error", parsed->error()));
      // One odd notification (a newer peer, a bug on its side) is no reason
      // to end the connection; nothing can be answered, so it is dropped.
      if (velnor::log::level_enabled(velnor::log::Level::Warn)) {
        VELNOR_LOG(velnor::log::Level::Warn, detail::kHandlers,
                   "Dropped a notification whose params do not fit",
                   velnor::log::field("method", note->message.method),
                   velnor::log::field("reason", why_params_do_not_fit<N>(note->message.params)));
      }
      return Claimed{};
    }
    VELNOR_LOG(velnor::log::Level::Trace, detail::kHandlers, "handling a notification",
               velnor::log::field("method", note->message.method));
    return Claimed{callback_(std::move(**parsed), note->cx)};
  }
  std::string describe_chain() const override { return detail::quoted(type_name<N>()); }

 private:
  F callback_;
};

// Requests of type R, given to F(R, JrRequestCx<response_t<R>>) -> Task; the
// callback answers through the context.
template <class R, class F>
class RequestHandler final : public JrMessageHandler {
 public:
  explicit RequestHandler(F callback) : callback_(std::move(callback)) {}
  HandleOutcome take(MessageAndCx message) override {
    auto* req = std::get_if<MessageAndCx::Request>(&message.value);
    if (!req) return Declined{std::move(message)};
    auto parsed = parse_request<R>(req->message.method, req->message.params);
    if (!parsed) {
      VELNOR_LOG(velnor::log::Level::Trace, detail::kHandlers, "a request handler passes",
                 velnor::log::field("method", req->message.method));
      return Declined{std::move(message)};
    }
    if (!*parsed) {
      VELNOR_LOG(velnor::log::Level::Trace, detail::kHandlers, "a request's params do not fit",
                 velnor::log::field("method", req->message.method), velnor::log::field("error", parsed->error()));
      // Answered, and the connection goes on: the peer learns what was
      // wrong instead of losing the connection over one request.
      AcpError error = refusal_of_unfit<R>(req->message.method, req->cx.id(),
                                           std::move(parsed->error()), req->message.params);
      return Refused{std::move(message), std::move(error)};
    }
    VELNOR_LOG(velnor::log::Level::Trace, detail::kHandlers, "handling a request",
               velnor::log::field("method", req->message.method));
    // The typed value holds what the callback needs; a large request's
    // tree is not kept alongside it for as long as the callback runs.
    Json().swap(req->message.params);
    auto typed_cx = std::move(req->cx).template cast<response_t<R>>();
    return Claimed{callback_(std::move(**parsed), std::move(typed_cx))};
  }
  std::string describe_chain() const override { return detail::quoted(type_name<R>()); }

 private:
  F callback_;
};

// The builder of a connection. Each step consumes the builder.
template <class H = NullHandler>
class JrHandlerChain {
 public:
  JrHandlerChain()
    requires std::same_as<H, NullHandler>
  = default;
  JrHandlerChain(H handler, std::optional<std::string> name, std::vector<PendingTask> pending)
      : handler_(std::move(handler)), name_(std::move(name)), pending_(std::move(pending)) {}

  JrHandlerChain name(std::string text) && {
    name_ = std::move(text);
    return std::move(*this);
  }

  // Adds a task started with the connection; `make` receives the handle.
  template <class Fn>
  JrHandlerChain with_spawned(Fn make) && {
    pending_.push_back(PendingTask{std::function<Task(JrConnectionCx)>(std::move(make))});
    return std::move(*this);
  }

  template <class N, class F>
  auto with_notification_handler(F callback) && {
    using Next = ChainedHandler<H, NotificationHandler<N, F>>;
    return JrHandlerChain<Next>(Next(std::move(handler_), NotificationHandler<N, F>(std::move(callback))),
                                std::move(name_), std::move(pending_));
  }

  template <class R, class F>
  auto with_request_handler(F callback) && {
    using Next = ChainedHandler<H, RequestHandler<R, F>>;
    return JrHandlerChain<Next>(Next(std::move(handler_), RequestHandler<R, F>(std::move(callback))),
                                std::move(name_), std::move(pending_));
  }

  // Builds the connection over `transport`: its task and the pending tasks
  // are queued on the task queue and start when the connection is served.
  JrResult<JrConnection> connect_to(DynComponent transport) && {
    auto [task_tx, task_rx] = velnor::rt::channel<Task>(0);
    auto [channel, transport_task] = std::move(transport).into_server();
    JrConnectionCx cx(std::move(channel.tx), std::move(channel.sink), std::move(task_tx));
    if (auto r = cx.spawn_task(std::move(transport_task)); !r) return std::unexpected(r.error());
    for (auto& pending : pending_) {
      if (auto r = cx.spawn_task(std::move(pending).into_task(cx)); !r) {
        return std::unexpected(r.error());
      }
    }
    return JrConnection(std::move(name_), std::make_unique<H>(std::move(handler_)), std::move(cx),
                        std::move(task_rx), std::move(channel.rx), std::move(channel.keep_alive),
                        std::move(channel.hooks));
  }

  // connect_to followed by JrConnection::serve().
  Task serve(DynComponent transport) && { return serve_impl(std::move(*this), std::move(transport)); }

 private:
  static Task serve_impl(JrHandlerChain self, DynComponent transport) {
    auto conn = std::move(self).connect_to(std::move(transport));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return co_await std::move(*conn).serve();
  }

  H handler_;
  std::optional<std::string> name_;
  std::vector<PendingTask> pending_;
};

}  // namespace vantle
