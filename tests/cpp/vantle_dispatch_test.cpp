// The connection's decisions fed directly, with no transport, runtime or
// descriptor: which waiting request an answer completes, and what each item
// read becomes.
#include "vantle/jsonrpc/dispatch.hpp"
#include "vantle/jsonrpc/handlers.hpp"
#include "acp/schema.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace vantle;

namespace {

// A handle whose messages land in `out` (nothing reads it but the test).
struct Handle {
  velnor::rt::Receiver<TransportItem> out;
  velnor::rt::Receiver<Task> tasks;
  JrConnectionCx cx;
};

Handle make_handle() {
  auto [tx, rx] = velnor::rt::channel<TransportItem>(0);
  auto [task_tx, task_rx] = velnor::rt::channel<Task>(0);
  JrConnectionCx cx(std::move(tx), nullptr, std::move(task_tx));
  return Handle{std::move(rx), std::move(task_rx), std::move(cx)};
}

struct Waiting {
  ResponseSender tx;
  ResponseReceiver rx;
};

Waiting waiting() {
  auto [tx, rx] = velnor::rt::oneshot<JrResult<Json>>();
  return Waiting{std::move(tx), std::move(rx)};
}

RpcResponse answer(Json id) {
  RpcResponse r;
  r.jsonrpc = "2.0";
  r.id = std::move(id);
  return r;
}

}  // namespace

TEST(AnswerTable, IdsMatchAsJsonValuesAndEachAnswerCompletesOnce) {
  AnswerTable table;
  auto as_text = waiting();
  auto as_number = waiting();
  table.expect(Json("1"), std::move(as_text.tx));
  table.expect(Json(1), std::move(as_number.tx));
  EXPECT_EQ(table.size(), 2u);

  // The text "1" and the number 1 are two requests.
  auto number = table.take(Json(1));
  ASSERT_TRUE(number);
  number->send(Json("for the number"));
  EXPECT_EQ(**as_number.rx.try_recv(), Json("for the number"));
  EXPECT_FALSE(as_text.rx.is_ready());
  // A second answer with the same id finds nobody waiting.
  EXPECT_FALSE(table.take(Json(1)));
  EXPECT_FALSE(table.take(Json(2)));

  // At the end, what still waits is handed over; dropping it tells the
  // request that no answer comes.
  auto rest = table.take_all();
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_EQ(table.size(), 0u);
  rest.clear();
  EXPECT_TRUE(as_text.rx.is_ready());
  EXPECT_FALSE(as_text.rx.try_recv());
}

TEST(AnswerTable, WhatAnAnswerCarries) {
  // A result, a null result, an error, and answers that complete nothing.
  RpcResponse with_result = answer(Json(7));
  with_result.result = Json{{"ok", true}};
  auto r = outcome_of(with_result);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Json{{"ok", true}}));

  RpcResponse null_result = answer(Json(7));
  null_result.result = Json();
  r = outcome_of(null_result);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->is_null());

  const RpcErrorObject refusal{-32601, "Method not found", Json("x")};
  RpcResponse failed = answer(Json(7));
  failed.error = refusal;
  // A null result beside an error: the error tells.
  RpcResponse both = failed;
  both.result = Json();
  r = outcome_of(failed);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(to_error_object(r->error()), refusal);
  r = outcome_of(both);
  ASSERT_TRUE(r && !*r);
  // What completes a request is moved out; the id it goes to stays.
  EXPECT_EQ(failed.id, Json(7));

  RpcResponse neither = answer(Json(7));
  EXPECT_FALSE(outcome_of(neither));
  RpcResponse no_id = answer(Json(7));
  no_id.result = Json{{"ok", true}};
  no_id.id.reset();
  EXPECT_FALSE(outcome_of(no_id));
}

TEST(IncomingStep, EachItemBecomesOneStep) {
  auto h = make_handle();

  // An unreadable line: a Parse error with a null id.
  auto step = incoming::step(std::unexpected(AcpError::of(AcpErrorCode::ParseError)), h.cx);
  auto* reply = std::get_if<incoming::Reply>(&step);
  ASSERT_TRUE(reply);
  auto* error = std::get_if<OutgoingError>(&reply->message);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->null_id);
  EXPECT_EQ(error->error.kind, AcpErrorCode::ParseError);

  // A request whose id was found: Invalid Request to that id, the reason as data.
  step = incoming::step(RpcMessage{UnreadableRequest{Json("r1"), "params are a number"}}, h.cx);
  reply = std::get_if<incoming::Reply>(&step);
  ASSERT_TRUE(reply);
  auto* refusal = std::get_if<OutgoingResponse>(&reply->message);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->id, Json("r1"));
  ASSERT_FALSE(refusal->response);
  EXPECT_EQ(refusal->response.error().kind, AcpErrorCode::InvalidRequest);
  EXPECT_EQ(to_error_object(refusal->response.error()).data, Json("params are a number"));

  // Taken lines are delivered as they are.
  struct Lines : TakenLines {
    Task deliver() override { co_return Outcome{}; }
  };
  auto lines = std::make_shared<Lines>();
  step = incoming::step(RpcMessage{TakenLinesPtr(lines)}, h.cx);
  auto* deliver = std::get_if<incoming::Deliver>(&step);
  ASSERT_TRUE(deliver);
  EXPECT_EQ(deliver->lines.get(), lines.get());

  // A request goes to the handlers, answerable through the handle with its id.
  step = incoming::step(
      RpcMessage{RpcRequest{"2.0", std::nullopt, "fs/read", Json{{"path", "a"}}, Json(4)}}, h.cx);
  auto* handle = std::get_if<incoming::Handle>(&step);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->message.is_request());
  EXPECT_EQ(handle->message.message().method, "fs/read");
  EXPECT_EQ(handle->message.message().params, (Json{{"path", "a"}}));
  EXPECT_EQ(handle->message.id(), Json(4));
  ASSERT_TRUE(std::move(handle->message).respond_with_error(method_not_found()));
  auto sent = h.out.try_recv();
  ASSERT_TRUE(sent && *sent);
  auto* written = std::get_if<RpcResponse>(&**sent);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->id, Json(4));
  ASSERT_TRUE(written->error);
  EXPECT_EQ(written->error->code, -32601);

  // A notification without params has JSON null ones.
  step = incoming::step(RpcMessage{RpcRequest{"2.0", std::nullopt, "note", std::nullopt, std::nullopt}},
                        h.cx);
  handle = std::get_if<incoming::Handle>(&step);
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->message.is_request());
  EXPECT_TRUE(handle->message.message().params.is_null());

  // An answer completes one of this side's requests.
  RpcResponse response = answer(Json("q"));
  response.result = Json(1);
  step = incoming::step(RpcMessage{response}, h.cx);
  auto* complete = std::get_if<incoming::Complete>(&step);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->response.id, Json("q"));
}

TEST(IncomingOffer, TheHandlersDecideAtOnceAndSendNothing) {
  namespace schema = velnor::schema;
  auto h = make_handle();
  auto ran = std::make_shared<int>(0);
  auto on_note = [ran](schema::SessionNotification, JrConnectionCx) -> Task {
    ++*ran;
    co_return Outcome{};
  };
  auto on_request = [ran](schema::RequestPermissionRequest,
                          JrRequestCx<schema::RequestPermissionResponse>) -> Task {
    ++*ran;
    co_return Outcome{};
  };
  using Notes = NotificationHandler<schema::SessionNotification, decltype(on_note)>;
  using Requests = RequestHandler<schema::RequestPermissionRequest, decltype(on_request)>;
  ChainedHandler<ChainedHandler<NullHandler, Notes>, Requests> handler(
      ChainedHandler<NullHandler, Notes>(NullHandler{}, Notes(on_note)), Requests(on_request));

  struct Row {
    const char* line;
    enum { Work, NoWork, Refused } outcome;
    std::int32_t code;  // the refusal's
  };
  const Row rows[] = {
      {R"({"method":"session/request_permission","id":1,"params":{"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[]}})",
       Row::Work, 0},
      {R"({"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"plan","entries":[]}}})",
       Row::Work, 0},
      // A notification that does not fit is dropped: nothing remains to do.
      {R"({"method":"session/update","params":{"sessionId":"s","update":[]}})", Row::NoWork, 0},
      {R"({"method":"session/request_permission","id":2,"params":{"sessionId":"s","options":[]}})",
       Row::Refused, -32602},
      {R"({"method":"fs/read_text_file","id":3,"params":{}})", Row::Refused, -32601},
      {R"({"method":"an/unknown_note","params":{}})", Row::Refused, -32601},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto item = parse_rpc_message(row.line);
    ASSERT_TRUE(item);
    auto step = incoming::step(std::move(*item), h.cx);
    auto* handle = std::get_if<incoming::Handle>(&step);
    ASSERT_TRUE(handle);
    HandleOutcome outcome = incoming::offer(handler, std::move(handle->message));
    ASSERT_FALSE(std::holds_alternative<Declined>(outcome));
    if (row.outcome == Row::Refused) {
      auto* refused = std::get_if<Refused>(&outcome);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->error.code(), row.code);
    } else {
      auto* claimed = std::get_if<Claimed>(&outcome);
      ASSERT_TRUE(claimed);
      EXPECT_EQ(claimed->work.has_value(), row.outcome == Row::Work);
    }
    // Deciding ran no callback and sent nothing.
    EXPECT_EQ(*ran, 0);
    EXPECT_FALSE(h.out.try_recv());
  }
}
