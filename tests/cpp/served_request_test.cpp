// An agent's request served on the thread that read it: answered once, with
// what the runtime's handlers would send, and never left without an answer.
#include "acp/inbound.hpp"

#include <gtest/gtest.h>

using namespace velnor::client;
using velnor::Json;

namespace {

struct Wire {
  velnor::rt::Receiver<vantle::TransportItem> out;
  velnor::rt::Receiver<vantle::Task> tasks;
  vantle::JrConnectionCx cx;

  // The one answer written since the last call.
  vantle::RpcResponse answer() {
    auto item = out.try_recv();
    EXPECT_TRUE(item && *item);
    auto* response = item && *item ? std::get_if<vantle::RpcResponse>(&**item) : nullptr;
    EXPECT_TRUE(response);
    EXPECT_FALSE(out.try_recv());
    return response ? *response : vantle::RpcResponse{};
  }
};

Wire wire() {
  auto [tx, rx] = velnor::rt::channel<vantle::TransportItem>(0);
  auto [task_tx, task_rx] = velnor::rt::channel<vantle::Task>(0);
  vantle::JrConnectionCx cx(std::move(tx), nullptr, std::move(task_tx));
  return Wire{std::move(rx), std::move(task_rx), std::move(cx)};
}

vantle::RpcRequest request(const char* line) {
  auto message = vantle::parse_rpc_message(line);
  EXPECT_TRUE(message);
  return std::get<vantle::RpcRequest>(*message);
}

constexpr const char* kPermission =
    R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":{"sessionId":"s",)"
    R"("toolCall":{"toolCallId":"t","title":"rm"},"options":[{"optionId":"y","name":"Yes","kind":"allow_once"},)"
    R"({"optionId":"n","name":"No","kind":"reject_once"}]}})";

}  // namespace

TEST(ServedRequest, APermissionRequestIsDecidedOnceAndDeniedWhenDropped) {
  auto w = wire();
  auto req = request(kPermission);
  auto served = serve_request(req, w.cx);
  ASSERT_TRUE(served && served->is_permission());
  EXPECT_EQ(served->query().tool_name, "rm");
  EXPECT_EQ(served->query().session_id, "s");
  EXPECT_FALSE(w.out.try_recv());  // nothing is said before the callback decides

  served->decide(PermissionVerdict::allow());
  served->decide(PermissionVerdict::deny());  // a second answer goes nowhere
  auto answer = w.answer();
  EXPECT_EQ(answer.id, Json(7));
  EXPECT_EQ(*answer.result, Json::parse(R"({"outcome":{"outcome":"selected","optionId":"y"}})"));
  served.reset();
  EXPECT_FALSE(w.out.try_recv());

  // Dropped undecided (its callback never ran): denied, not left waiting.
  req = request(kPermission);
  serve_request(req, w.cx).reset();
  EXPECT_EQ(*w.answer().result, Json::parse(R"({"outcome":{"outcome":"selected","optionId":"n"}})"));
}

TEST(ServedRequest, OtherRequestsAndParamsThatDoNotFit) {
  auto w = wire();
  auto req = request(R"({"jsonrpc":"2.0","id":"f","method":"fs/read_text_file","params":{"path":"/a"}})");
  auto served = serve_request(req, w.cx);
  ASSERT_TRUE(served && !served->is_permission());
  EXPECT_EQ(served->method(), "fs/read_text_file");
  EXPECT_EQ(served->params(), Json::parse(R"({"path":"/a"})"));
  served->answer(Json::parse(R"({"content":"x"})"));
  EXPECT_EQ(*w.answer().result, Json::parse(R"({"content":"x"})"));
  served.reset();
  EXPECT_FALSE(w.out.try_recv());

  // Dropped unanswered: an internal error.
  req = request(R"({"jsonrpc":"2.0","id":"g","method":"_x/y"})");
  serve_request(req, w.cx).reset();
  auto dropped = w.answer();
  EXPECT_EQ(dropped.id, Json("g"));
  ASSERT_TRUE(dropped.error);
  EXPECT_EQ(dropped.error->code, -32603);

  // A permission request whose params do not fit is refused at once, as the
  // runtime's handler refuses it, and nothing is left to serve.
  req = request(R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"s","options":[]}})");
  EXPECT_FALSE(serve_request(req, w.cx));
  auto refused = w.answer();
  EXPECT_EQ(refused.id, Json(3));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, -32602);
  EXPECT_EQ(refused.error->data, Json("missing field `toolCall`"));
}
