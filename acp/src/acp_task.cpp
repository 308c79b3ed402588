#include "acp/acp_task.hpp"

#include <utility>

namespace velnor::client {

namespace {

// Sends a request and waits for its answer. Temporaries are kept out of the
// co_await expressions: g++ 12 destroys some of them twice.
asio::awaitable<vantle::JrResult<Json>> call(const vantle::JrConnectionCx& cx,
                                             const vantle::UntypedMessage& request) {
  auto response = cx.send_request(request);
  auto outcome = co_await std::move(response).block_task();
  co_return outcome;
}

// Runs one prompt or load to completion.
asio::awaitable<void> run(const vantle::JrConnectionCx& cx, rt::Sender<StreamEvent>& updates,
                          RunOrder& order, AcpCommand& command) {
  auto started = order.start(command);
  if (!started) co_return;
  StreamEvent begin{ev::Begin{started->seq}};
  co_await updates.send(std::move(begin));
  auto response = cx.send_request(started->request);
  if (auto cancel = RunOrder::cancel_after_sending(command)) (void)cx.send_notification(*cancel);
  auto answer = co_await std::move(response).block_task();
  // Every update the agent sent before its answer is queued by now: the
  // incoming actor hands notifications over one at a time, in line order,
  // before it passes on the response that woke us.
  RunOrder::End end = RunOrder::end(command, *started, std::move(answer));
  StreamEvent marker = std::move(end.marker);
  co_await updates.send(std::move(marker));
  RunOrder::reply(command, std::move(end));
}

}  // namespace

vantle::Task acp_task(vantle::JrConnectionCx cx, rt::Receiver<AcpCommand> commands,
                      rt::Sender<StreamEvent> updates, HandshakeSender handshake,
                      TaskOptions options) {
  RunOrder order(std::move(options));
  const vantle::UntypedMessage init = order.initialize();
  auto answer = co_await call(cx, init);
  auto handshook = RunOrder::handshake(std::move(answer));
  if (!handshook) {
    // A response that can no longer arrive, or a request the connection no
    // longer takes (an agent that exits at once may end it first), means the
    // connection is ending: connect reports that, not a protocol failure.
    if (handshook.error().local != vantle::AcpError::Local::No) {
      co_return std::unexpected(std::move(handshook.error()));
    }
    handshake.send(std::unexpected(protocol_error(handshook.error())));
    commands.close();
    co_return std::unexpected(std::move(handshook.error()));
  }
  handshake.send(std::move(*handshook));

  for (;;) {
    auto command = co_await commands.recv();
    if (!command || std::holds_alternative<cmd::Shutdown>(*command)) break;
    co_await run(cx, updates, order, *command);
  }
  commands.close();
  co_return vantle::Outcome{};
}

}  // namespace velnor::client
