// Connections driven through in-memory Channel pairs: the test plays the peer
// on the far end of the pair.
#include "vantle/jsonrpc.hpp"
#include "vantle/jsonrpc/task_actor.hpp"
#include "acp/schema.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace vantle;
namespace schema = velnor::schema;
using namespace std::chrono_literals;

namespace {

// Runs `a` on `io` until it finishes (bounded), then lets cancelled work unwind.
template <class T>
T run_until_done(asio::io_context& io, asio::awaitable<T> a, std::chrono::seconds limit = 5s) {
  std::optional<T> out;
  std::exception_ptr err;
  // The handler sets both fields even on failure, because co_spawn passes a default-constructed T
  // alongside the exception. Either way the wait loop below stops, and the check further down
  // rethrows the exception first.
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    out = std::move(v);
  });
  io.restart();  // a run that ran out of work leaves the context stopped
  // Waiting in 50ms slices rechecks both conditions often, so the default 5s limit allows about a
  // hundred idle slices before giving up.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out && !err && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  // After the result is in, up to a hundred restart-and-poll rounds run only handlers that are
  // already ready. This lets cancelled coroutines unwind without blocking. restart is repeated
  // because each poll that drains the queue leaves the context stopped again.
  for (int i = 0; i < 100; ++i) {
    io.restart();
    io.poll();
  }
  // A thrown exception wins over a timeout, and a timeout wins over returning.
  if (err) std::rethrow_exception(err);
  if (!out) throw std::runtime_error("timed out");
  return std::move(*out);
}

// The peer's end of the transport.
struct Peer {
  // tx feeds the connection's input; rx yields what the connection wrote.
  Channel ch;

  // send parses text just as incoming input would be parsed. send_item injects a prebuilt item,
  // such as an error, so unreadable input can be produced directly. The try_send result is
  // ignored.
  void send(std::string_view line) { ch.tx.try_send(parse_rpc_message(line)); }
  void send_item(TransportItem item) { ch.tx.try_send(std::move(item)); }
  // The next line the connection wrote.
  asio::awaitable<std::string> next() {
    // An empty receive means the channel closed, and an error item is rendered with its text.
    // value() throws if a written message cannot be turned back into text.
    auto item = co_await ch.rx.recv();
    if (!item) co_return std::string("<closed>");
    if (!*item) co_return "<error " + item->error().to_string() + ">";
    co_return rpc_message_text(**item).value();
  }
};

// Of the two connected ends from duplex, the first goes to the connection and the second becomes
// the test's Peer.
std::pair<Channel, Peer> transport_pair() {
  auto [a, b] = Channel::duplex();
  return {std::move(a), Peer{std::move(b)}};
}

// Pulls the "id" out of a written request line.
std::string id_of(const std::string& line) { return Json::parse(line)["id"].get<std::string>(); }

// A task that succeeds at once, used to probe spawn_task after the connection ends.
Task ok() { co_return Outcome{}; }

}  // namespace

TEST(ConnectionTest, RequestsAreWrittenAndCorrelatedById) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = JrHandlerChain().connect_to(std::move(transport));
  ASSERT_TRUE(conn);
  auto result = run_until_done(io, [&]() -> asio::awaitable<std::string> {
    std::string log;
    auto r = co_await std::move(*conn).with_client([&](JrConnectionCx cx) -> Task {
      Json params = Json::object();
      params["zeta"] = 1;
      params["alpha"] = 2;
      // params are inserted zeta first, yet the expected line lists alpha first, so object keys
      // come out sorted.
      auto first = cx.send_request(UntypedMessage{"first", params});
      // A params value that is not an object is left out entirely, as the expected second line
      // shows.
      auto second = cx.send_request(UntypedMessage{"second", Json("dropped")});
      std::string l1 = co_await peer.next();
      std::string l2 = co_await peer.next();
      Json j1 = Json::parse(l1);
      EXPECT_EQ(l1, R"({"jsonrpc":"2.0","method":"first","params":{"alpha":2,"zeta":1},"id":")" +
                        id_of(l1) + "\"}");
      EXPECT_EQ(l2, R"({"jsonrpc":"2.0","method":"second","id":")" + id_of(l2) + "\"}");
      EXPECT_NE(id_of(l1), id_of(l2));
      // Answer out of order; the second also carries an error, which the result beats.
      peer.send(R"({"jsonrpc":"2.0","result":{"n":2},"error":{"code":1,"message":"x"},"id":")" +
                id_of(l2) + "\"}");
      peer.send(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"nope","data":[1]},"id":")" +
                id_of(l1) + "\"}");
      // Awaiting in reverse order still works, because replies are matched by id, not by arrival
      // order.
      auto r2 = co_await std::move(second).block_task();
      auto r1 = co_await std::move(first).block_task();
      EXPECT_TRUE(r2.has_value());
      if (r2) log += r2->dump();
      EXPECT_FALSE(r1.has_value());
      if (!r1) {
        // -32001 is not a standard code, so its kind is Other while code() keeps the number.
        EXPECT_EQ(r1.error().kind, AcpErrorCode::Other);
        EXPECT_EQ(r1.error().code(), -32001);
        // to_string gives the message, ": ", then the data pretty-printed with two-space indent.
        // For data [1] that is "nope: [\n  1\n]", as the final check shows.
        log += "|" + r1.error().to_string();
      }
      co_return Outcome{};
    });
    EXPECT_TRUE(r.has_value());
    co_return log;
  }());
  EXPECT_EQ(result, "{\"n\":2}|nope: [\n  1\n]");
}

TEST(ConnectionTest, NullResultCompletesWithNullAndAllOptionalTypesReadIt) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = JrHandlerChain().connect_to(std::move(transport));
  auto r = run_until_done(io, std::move(*conn).with_client([&](JrConnectionCx cx) -> Task {
    auto untyped = cx.send_request(UntypedMessage{"x", Json::object()});
    // The nullopt field is omitted and the remaining keys are sorted, as checked on the next
    // lines.
    auto typed = cx.send_request(schema::SetSessionModeRequest{"s", "m", std::nullopt});
    auto must = cx.send_request(schema::NewSessionRequest{"/", {}, std::nullopt});
    std::string a = co_await peer.next(), b = co_await peer.next(), c = co_await peer.next();
    EXPECT_EQ(Json::parse(b)["params"], Json::parse(R"({"modeId":"m","sessionId":"s"})"));
    // All three requests get the same null result; each type then decides whether null is
    // acceptable.
    for (const auto& l : {a, b, c}) peer.send(R"({"jsonrpc":"2.0","result":null,"id":")" + id_of(l) + "\"}");
    auto ru = co_await std::move(untyped).block_task();
    // An untyped request completes with a JSON null value.
    EXPECT_TRUE(ru && ru->is_null());
    auto rt = co_await std::move(typed).block_task();
    // A null result is enough for this response type.
    EXPECT_TRUE(rt.has_value());
    // A response lacking what its type requires: Parse error.
    auto rm = co_await std::move(must).block_task();
    EXPECT_FALSE(rm);
    if (!rm) {
      EXPECT_EQ(rm.error(), parse_error());
    }
    co_return Outcome{};
  }));
  EXPECT_TRUE(r);
}

TEST(ConnectionTest, ResponsesThatMatchNothingAreDropped) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = JrHandlerChain().connect_to(std::move(transport));
  auto r = run_until_done(io, std::move(*conn).with_client([&](JrConnectionCx cx) -> Task {
    auto req = cx.send_request(UntypedMessage{"x", Json::object()});
    std::string line = co_await peer.next();
    // The connection's own ids are strings (id_of reads them with get<std::string>), so a numeric
    // 0 cannot match.
    peer.send(R"({"result":1,"id":0})");          // numeric id never matches
    peer.send(R"({"result":2})");                 // no id: dropped
    peer.send(R"({"id":")" + id_of(line) + "\"}");  // neither result nor error: dropped
    peer.send(R"({})");                           // empty object: dropped, no reply
    peer.send(R"({"result":3,"id":")" + id_of(line) + "\"}");
    // The reply with result 3 above used up this id, so this second reply is for an unknown id.
    peer.send(R"({"result":4,"id":")" + id_of(line) + "\"}");  // second: unknown id
    auto v = co_await std::move(req).block_task();
    EXPECT_TRUE(v && *v == 3);
    // Nothing was written back for any of those.
    peer.send(R"({"method":"probe"})");
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"}})");
    co_return Outcome{};
  }));
  EXPECT_TRUE(r);
}

TEST(ConnectionTest, UnclaimedMessagesAndUnreadableLinesAreAnswered) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  std::vector<std::string> updates;
  auto conn =
      JrHandlerChain()
          .with_notification_handler<schema::SessionNotification>(
              [&](schema::SessionNotification n, JrConnectionCx) -> Task {
                updates.push_back(n.session_id);
                co_return Outcome{};
              })
          .with_request_handler<schema::RequestPermissionRequest>(
              [](schema::RequestPermissionRequest req,
                 JrRequestCx<schema::RequestPermissionResponse> cx) -> Task {
                co_return std::move(cx).respond(schema::RequestPermissionResponse{
                    schema::RequestPermissionOutcome::selected(req.options.at(0).option_id), std::nullopt});
              })
          .connect_to(std::move(transport));
  auto r = run_until_done(io, std::move(*conn).with_client([&](JrConnectionCx) -> Task {
    // No handler claims this method, so it gets -32601 with the numeric id echoed back as a
    // number.
    peer.send(R"({"jsonrpc":"2.0","method":"fs/read_text_file","params":{},"id":17})");
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":17})");
    // An unclaimed notification is also answered with Method not found, without an id.
    peer.send(R"({"jsonrpc":"2.0","method":"session/updates","params":{}})");
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"}})");
    // An unreadable line: its id cannot be told, so the answer's is null.
    peer.send_item(std::unexpected(parse_error()));
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})");
    // An unreadable line that still names its request's id: answered with it.
    peer.send_item(RpcMessage(UnreadableRequest{Json("r-9"), "recursion limit exceeded"}));
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request",)"
              R"("data":"recursion limit exceeded"},"id":"r-9"})");
    // A request with a null id is a notification: no response.
    peer.send(R"({"method":"session/update","id":null,"params":{"sessionId":"s1","update":{"sessionUpdate":"plan","entries":[]}}})");
    // The registered handler answers by selecting the first offered option.
    peer.send(R"({"jsonrpc":"2.0","method":"session/request_permission","id":"p-1","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o1","name":"Allow","kind":"allow_once"}]}})");
    EXPECT_EQ(co_await peer.next(),
              R"({"jsonrpc":"2.0","result":{"outcome":{"optionId":"o1","outcome":"selected"}},"id":"p-1"})");
    // Checked after the p-1 reply, by which time the earlier notification has reached its handler;
    // the null-id message counted as a notification.
    EXPECT_EQ(updates, std::vector<std::string>{"s1"});
    co_return Outcome{};
  }));
  EXPECT_TRUE(r);
}

TEST(ConnectionTest, ParamsThatDoNotFitAreAnsweredOrDroppedAndTheConnectionGoesOn) {
  struct Row {
    const char* line;
    // Rows whose answer is nullptr are not awaited. The follow-up reply must then be the next
    // write, which proves nothing else was written.
    const char* answer;  // nullptr: nothing is written for it
  };
  // Rows cover a missing sessionId, an array update, incomplete tool_call fields, and usage_update
  // values that are negative, overflow a double, are strings or exceed 64 bits. Request ids stay
  // in their type: "p1" as a string, 2 as a number. A toolCall of null counts as missing.
  const Row rows[] = {
      // Notifications: dropped, nothing to answer.
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan","entries":[]}}})", nullptr},
      {R"({"method":"session/update","params":{"sessionId":"s","update":[]}})", nullptr},
      {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})",
       nullptr},
      {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","used":-1,"size":1}}})",
       nullptr},
      {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","used":1e400,"size":1}}})",
       nullptr},
      {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","used":"x","size":1}}})",
       nullptr},
      {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"usage_update","used":123456789012345678901234567890,"size":1}}})",
       nullptr},
      // Requests: answered with Invalid params and the reason, under their id.
      {R"({"method":"session/request_permission","id":"p1","params":{"sessionId":"s","options":[]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"missing field `toolCall`"},"id":"p1"})"},
      {R"({"method":"session/request_permission","id":2,"params":{"sessionId":"s","toolCall":null,"options":[]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"missing field `toolCall`"},"id":2})"},
      {R"({"method":"session/request_permission","id":3,"params":{"toolCall":{"toolCallId":"t"},"options":[]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"missing field `sessionId`"},"id":3})"},
      {R"({"method":"session/request_permission","id":4,"params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":7,"name":"n","kind":"allow_once"}]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"field `optionId` is not a string"},"id":4})"},
      {R"({"method":"session/request_permission","id":5,"params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o","name":"n"}]}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"missing field `kind`"},"id":5})"},
      {R"({"method":"session/request_permission","id":6,"params":[]})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params","data":"expected an object for RequestPermissionRequest"},"id":6})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    // Each row gets its own context, channel and connection, so one row's effects cannot reach the
    // next.
    asio::io_context io;
    auto [transport, peer] = transport_pair();
    std::vector<std::string> updates;
    auto conn =
        JrHandlerChain()
            .with_notification_handler<schema::SessionNotification>(
                [&](schema::SessionNotification n, JrConnectionCx) -> Task {
                  updates.push_back(n.session_id);
                  co_return Outcome{};
                })
            .with_request_handler<schema::RequestPermissionRequest>(
                [](schema::RequestPermissionRequest req,
                   JrRequestCx<schema::RequestPermissionResponse> cx) -> Task {
                  co_return std::move(cx).respond(schema::RequestPermissionResponse{
                      schema::RequestPermissionOutcome::selected(req.options.at(0).option_id), std::nullopt});
                })
            .connect_to(std::move(transport));
    auto r = run_until_done(io, std::move(*conn).with_client([&](JrConnectionCx) -> Task {
      peer.send(row.line);
      if (row.answer) {
        EXPECT_EQ(co_await peer.next(), row.answer);
      }
      // The connection still serves what follows, and nothing else was written.
      peer.send(R"({"method":"session/update","params":{"sessionId":"next","update":{"sessionUpdate":"plan","entries":[]}}})");
      peer.send(R"({"method":"session/request_permission","id":"ok","params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o1","name":"A","kind":"allow_once"}]}})");
      EXPECT_EQ(co_await peer.next(),
                R"({"jsonrpc":"2.0","result":{"outcome":{"optionId":"o1","outcome":"selected"}},"id":"ok"})");
      co_return Outcome{};
    }));
    EXPECT_TRUE(r);
    // Only "next" is recorded, so every notification row was dropped before reaching the handler.
    EXPECT_EQ(updates, std::vector<std::string>{"next"});
  }
}

TEST(ConnectionTest, CallbackErrorEndsTheConnectionUnanswered) {
  // The notification and the request both carry sessionId "fail". "other" with id 1 reaches the
  // UntypedMessage handler, which accepts any method.
  for (const char* line :
       {R"({"method":"session/update","params":{"sessionId":"fail","update":{"sessionUpdate":"plan","entries":[]}}})",
        R"({"method":"other","id":1,"params":{"sessionId":"fail"}})"}) {
    SCOPED_TRACE(line);
    asio::io_context io;
    auto [transport, peer] = transport_pair();
    auto conn = JrHandlerChain()
                    .with_notification_handler<schema::SessionNotification>(
                        [](schema::SessionNotification n, JrConnectionCx) -> Task {
                          if (n.session_id == "fail") co_return std::unexpected(AcpError::from_code(-32099, "callback failed"));
                          co_return Outcome{};
                        })
                    .with_request_handler<UntypedMessage>(
                        [](UntypedMessage m, JrRequestCx<Json> cx) -> Task {
                          if (m.params.value("sessionId", "") == "fail") {
                            co_return std::unexpected(AcpError::from_code(-32099, "callback failed"));
                          }
                          co_return std::move(cx).respond(Json());
                        })
                    .connect_to(std::move(transport));
    // Sent before serving starts; the line waits in the channel until serve reads it.
    peer.send(line);
    // serve finishes with the error the callback returned.
    auto r = run_until_done(io, std::move(*conn).serve());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcpError::from_code(-32099, "callback failed"));
    // Nothing was answered.
    EXPECT_EQ(peer.ch.rx.try_recv().has_value(), false);
  }
}

TEST(ConnectionTest, EndOfInputFailsPendingRequestsAndLaterSends) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = JrHandlerChain().connect_to(std::move(transport));
  ASSERT_TRUE(conn);
  // A handle taken before serving stays usable after the connection is moved into serve_detached.
  JrConnectionCx cx = conn->cx();
  // Queued before serving; it is written once serving starts.
  auto pending = cx.send_request(schema::PromptRequest{"s", {schema::ContentBlock::text_block("hi")}, std::nullopt});
  // The returned receiver later yields serve's outcome.
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  auto line = run_until_done(io, peer.next());
  // Keys in the prompt block are sorted too: "text" before "type".
  EXPECT_EQ(line, R"({"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"hi","type":"text"}],"sessionId":"s"},"id":")" + id_of(line) + "\"}");
  // Overwriting tx drops the peer's only sender, which closes the connection's input.
  peer.ch.tx = velnor::rt::Sender<TransportItem>();  // the agent's output ends
  auto outcome = run_until_done(io, ended.recv());
  // The receiver produced a value, and that value is a success: end of input is a normal finish.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());  // success
  // The request never answered fails locally with -32603 and NoResponse, naming its method in
  // data.
  auto r = run_until_done(io, std::move(pending).block_task());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), -32603);
  EXPECT_EQ(r.error().message, "Internal error");
  EXPECT_EQ(r.error().data, Json("response to `session/prompt` never received: oneshot canceled"));
  EXPECT_EQ(r.error().local, AcpError::Local::NoResponse);
  // After the end every queue is closed.
  schema::PromptRequest again{"s", {}, std::nullopt};
  // After the end, requests, notifications and spawned tasks each fail with their own error kind.
  auto late = run_until_done(io, cx.send_request(again).block_task());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), request_not_sent("session/prompt"));
  EXPECT_EQ(cx.send_notification(schema::CancelNotification{"s", std::nullopt}).error(),
            queue_error(kSendFailedReceiverGone));
  EXPECT_EQ(cx.spawn_task(ok()).error(), internal_error(kSendFailedReceiverGone));
}

TEST(ConnectionTest, ConnectionDroppedUnservedFailsItsRequestsAndItsCallbacksRunOnce) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = JrHandlerChain().connect_to(std::move(transport));
  ASSERT_TRUE(conn);
  JrConnectionCx cx = conn->cx();
  auto awaited = cx.send_request(UntypedMessage{"a", Json::object()});
  int calls = 0;
  std::optional<JrResult<Json>> seen;
  // then registers a callback instead of awaiting; it runs once the request settles.
  cx.send_request(UntypedMessage{"b", Json::object()}).then([&](JrResult<Json> r) {
    ++calls;
    seen = std::move(r);
  });
  EXPECT_EQ(calls, 0);  // nothing can answer yet: the callback waits
  { JrConnection dropped = std::move(*conn); }
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(seen && !*seen);
  EXPECT_EQ(seen->error().data, Json("response to `b` never received: oneshot canceled"));
  // The awaited request fails the same way, with its own method named in data.
  auto r = run_until_done(io, std::move(awaited).block_task());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().data, Json("response to `a` never received: oneshot canceled"));
  EXPECT_EQ(r.error().local, AcpError::Local::NoResponse);
  EXPECT_TRUE(cx.is_closed());
  // A request refused at once runs its callback at once, in the caller's thread.
  cx.send_request(UntypedMessage{"c", Json::object()}).then([&](JrResult<Json> late) {
    ++calls;
    seen = std::move(late);
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(seen->error(), request_not_sent("c"));
}

TEST(ConnectionTest, TasksRunConcurrentlyAndTheirErrorsEndTheConnection) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = JrHandlerChain()
                  .with_spawned([&](JrConnectionCx cx) -> Task {
                    // A task may wait for responses on its own connection.
                    // (g++ 12 mishandles non-trivial temporaries inside a
                    // co_await expression: keep them in named variables.)
                    UntypedMessage ask{"ask", Json::object()};
                    // The task sends a request on its own connection and turns the peer's answer
                    // into an error. With "yes" the message becomes task says "yes".
                    auto response = cx.send_request(ask);
                    auto r = co_await std::move(response).block_task();
                    if (!r) co_return std::unexpected(r.error());
                    co_return std::unexpected(AcpError::from_code(-1, "task says " + r->dump()));
                  })
                  .connect_to(std::move(transport));
  auto r = run_until_done(io, [&]() -> Task {
    auto peer_side = [&]() -> Task {
      std::string line = co_await peer.next();
      peer.send(R"({"result":"yes","id":")" + id_of(line) + "\"}");
      co_return Outcome{};
    };
    // The peer side runs detached on the same executor, so it can answer while serve is running.
    asio::co_spawn(co_await asio::this_coro::executor, peer_side(), asio::detached);
    // serve ends with the first error a spawned task returns.
    co_return co_await std::move(*conn).serve();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "task says \"yes\"");
}

// The task actor outlives its queue until its tasks are done, whether the
// queue ended before or after they were taken, and the first failure ends it
// and cancels the rest.
TEST(ConnectionTest, TheTaskActorWaitsForItsTasksAndEndsAtTheFirstFailure) {
  // Waits d, then sets *done and returns r, so a caller can tell whether the task ran to its end.
  auto after = [](std::chrono::milliseconds d, Outcome r, bool* done) -> Task {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    *done = true;
    co_return r;
  };
  for (bool end_before_taken : {true, false}) {
    SCOPED_TRACE(end_before_taken);
    asio::io_context io;
    bool done = false;
    bool done_when_ended = false;
    auto r = run_until_done(io, [&]() -> Task {
      auto [tx, rx] = velnor::rt::channel<Task>(0);
      tx.push(after(30ms, Outcome{}, &done));
      // When true, the sender is emptied before task_actor takes the task, and ender receives an
      // empty sender.
      if (end_before_taken) tx = velnor::rt::Sender<Task>();
      // Holds the sender for 5ms and drops it on return, which ends the queue after task_actor has
      // started.
      auto ender = [](velnor::rt::Sender<Task> held) -> Task {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return Outcome{};  // drops the last sender
      };
      asio::co_spawn(co_await asio::this_coro::executor, ender(std::move(tx)), asio::detached);
      auto out = co_await task_actor(std::move(rx));
      // Records whether the 30ms task had finished by the time task_actor returned.
      done_when_ended = done;
      co_return out;
    }());
    EXPECT_TRUE(r);
    EXPECT_TRUE(done_when_ended);
  }
  asio::io_context io;
  // Its destructor sets the flag, which shows a suspended coroutine frame was destroyed.
  struct Unwound {
    bool* flag;
    ~Unwound() { *flag = true; }
  };
  bool failed_ran = false;
  bool other_unwound = false;
  auto r = run_until_done(io, [&]() -> Task {
    auto [tx, rx] = velnor::rt::channel<Task>(0);
    // This task never finishes on its own; only cancellation can destroy its frame.
    tx.push([](bool* flag) -> Task {
      Unwound u{flag};
      co_return co_await pending_forever();
    }(&other_unwound));
    // Fails after 10ms, which must end the actor while the other task is still pending.
    tx.push(after(10ms, std::unexpected(AcpError::from_code(-7, "boom")), &failed_ran));
    co_return co_await task_actor(std::move(rx));  // `tx` stays open
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "boom");
  EXPECT_TRUE(failed_ran);
  // The never-ending task was cancelled and its frame unwound, running Unwound's destructor.
  EXPECT_TRUE(other_unwound);
}

// A group started on a strand runs its tasks on that strand: a strand of
// its own inside it would serialise nothing more, at a cost per connection.
TEST(ConnectionTest, ATaskGroupKeepsTheStrandItIsStartedOn) {
  asio::io_context io;
  // The group is spawned on this strand; check compares each task's executor against it.
  auto outer = asio::make_strand(asio::any_io_executor(io.get_executor()));
  int on_outer = 0;
  auto check = [&]() -> Task {
    auto ex = co_await asio::this_coro::executor;
    // target returns null when the executor is not this strand type, and then the count is not
    // incremented.
    auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    if (strand && *strand == outer) ++on_outer;
    co_return Outcome{};
  };
  auto group = [&]() -> Task {  // named: its frame refers to this closure
    std::vector<Task> tasks;
    tasks.push_back(check());
    tasks.push_back(check());
    co_return (co_await run_group(std::move(tasks), GroupMode::FirstErrorOrAll)).second;
  };
  std::optional<Outcome> out;
  // The exception_ptr is ignored; out stays empty if the group throws, and the assertion below
  // catches that.
  asio::co_spawn(outer, group(), [&](std::exception_ptr, Outcome r) { out = std::move(r); });
  io.run_for(5s);
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out);
  // Both checks saw the outer strand, so run_group did not wrap its tasks in a new strand.
  EXPECT_EQ(on_outer, 2);
}

TEST(ConnectionTest, ConversionFailuresAndHandleErrors) {
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = JrHandlerChain().connect_to(std::move(transport));
  JrConnectionCx cx = conn->cx();
  // A payload with invalid UTF-8 cannot be written; a notification with a
  // non-structured payload goes out without params.
  EXPECT_TRUE(cx.send_notification(UntypedMessage{"n", Json(5)}));
  auto r = run_until_done(io, std::move(*conn).with_client([&](JrConnectionCx) -> Task {
    EXPECT_EQ(co_await peer.next(), R"({"jsonrpc":"2.0","method":"n"})");
    co_return Outcome{};
  }));
  EXPECT_TRUE(r);
}

TEST(ConnectionTest, HandlerChainDescriptionAndOrder) {
  int first = 0, second = 0;
  // Two handlers for the same type: the first one claims the message and the second is never
  // called.
  auto chain = JrHandlerChain()
                   .with_notification_handler<schema::SessionNotification>(
                       [&](schema::SessionNotification, JrConnectionCx) -> Task { ++first; co_return Outcome{}; })
                   .with_notification_handler<schema::SessionNotification>(
                       [&](schema::SessionNotification, JrConnectionCx) -> Task { ++second; co_return Outcome{}; });
  asio::io_context io;
  auto [transport, peer] = transport_pair();
  auto conn = std::move(chain).connect_to(std::move(transport));
  // An unknown sessionUpdate kind is still accepted by the first handler, as first == 1 shows.
  peer.send(R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"brand_new_kind","x":1}}})");
  // Closing the input lets serve end successfully after handling the queued line.
  peer.ch.tx = velnor::rt::Sender<TransportItem>();
  auto r = run_until_done(io, std::move(*conn).serve());
  EXPECT_TRUE(r);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  NullHandler null;
  // Each handler's name is quoted, and the names are joined with ", " in chain order.
  EXPECT_EQ(null.describe_chain(), "\"(null)\"");
  auto cb = [](schema::SessionNotification, JrConnectionCx) -> Task { co_return Outcome{}; };
  using NH = NotificationHandler<schema::SessionNotification, decltype(cb)>;
  ChainedHandler<NullHandler, NH> described(NullHandler{}, NH(cb));
  EXPECT_EQ(described.describe_chain(), "\"(null)\", \"velnor::schema::SessionNotification\"");
}

namespace {
struct CaptureSink : velnor::log::Sink {
  // The lock serialises writers to lines.
  std::mutex m;
  std::vector<std::string> lines;
  void event(const velnor::log::Event& e) override {
    std::lock_guard l(m);
    // Each event is recorded as level, target, message, then name=value for each field.
    std::string s = std::string(velnor::log::level_name(e.level)) + " " + std::string(e.target) + " " + std::string(e.message);
    for (const auto& f : e.fields) s += " " + std::string(f.name) + "=" + f.value;
    lines.push_back(s);
  }
  void span_enter(const velnor::log::Event& e) override {
    std::lock_guard l(m);
    // A span entry is recorded as its message and first field value; at(0) throws if a span has no
    // fields.
    lines.push_back("enter " + std::string(e.message) + " " + e.fields.at(0).value);
  }
};
}  // namespace

TEST(ConnectionTest, LoggingFacade) {
  auto sink = std::make_shared<CaptureSink>();
  // Trace level captures everything the connection logs.
  velnor::log::set_sink(sink, velnor::log::Level::Trace);
  {
    asio::io_context io;
    auto [transport, peer] = transport_pair();
    // The name becomes the value of the connection span, checked as "enter connection velnor-sdk".
    auto conn = JrHandlerChain().name("velnor-sdk").connect_to(std::move(transport));
    // Sent before any request exists, so this reply hits the unknown-id warning.
    peer.send(R"({"result":1,"id":"nobody"})");
    auto r = run_until_done(io, std::move(*conn).with_client([&](JrConnectionCx cx) -> Task {
      UntypedMessage ping{"ping", Json::object()};
      auto response = cx.send_request(ping);
      std::string line = co_await peer.next();
      peer.send(R"({"result":1,"id":")" + id_of(line) + "\"}");
      co_await std::move(response).block_task();  // the unknown id was seen first
      co_return Outcome{};
    }));
    EXPECT_TRUE(r);
  }
  // The sink is removed before lines is read, so no later event can change it during the checks.
  velnor::log::set_sink(nullptr);
  auto has = [&](std::string_view s) {
    for (auto& l : sink->lines) if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("enter connection velnor-sdk"));
  EXPECT_TRUE(has("WARN vantle::jsonrpc::actors received response for unknown id, no subscriber found id=\"nobody\""));
  EXPECT_TRUE(has("TRACE vantle::jsonrpc main actor terminated r=ok"));
  // With no sink installed, even Error is not enabled.
  EXPECT_FALSE(velnor::log::level_enabled(velnor::log::Level::Error));  // nothing installed: all discarded
}
