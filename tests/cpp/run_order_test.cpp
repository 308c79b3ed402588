// The ordered work of a client connection, with no connection: what the
// handshake sends and learns, how runs are numbered, which request each run
// makes, and the marker and reply its answer comes to.
#include "acp/run_order.hpp"
#include "base/json.hpp"
#include "runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace velnor;
using namespace velnor::client;
using velnor::Json;

namespace {

struct PromptCall {
  AcpCommand command;
  rt::OneshotReceiver<Result<std::monostate>> reply;
};

PromptCall prompt(std::string session, std::string text, TicketPtr ticket = nullptr,
                  std::optional<std::string> content = std::nullopt) {
  auto [tx, rx] = rt::oneshot<Result<std::monostate>>();
  return {AcpCommand{cmd::Prompt{std::move(session), std::move(text), std::move(content),
                                 std::move(tx), std::move(ticket)}},
          std::move(rx)};
}

struct LoadCall {
  AcpCommand command;
  rt::OneshotReceiver<Result<std::string>> reply;
};

LoadCall load(std::string session, TicketPtr ticket = nullptr) {
  auto [tx, rx] = rt::oneshot<Result<std::string>>();
  return {AcpCommand{cmd::LoadSession{std::move(session), "/work", std::move(tx), std::move(ticket)}},
          std::move(rx)};
}

Json parsed(std::string_view text) { return *velnor::parse_json(text); }

}  // namespace

TEST(RunOrder, InitializeIntroducesTheClientAndOffersItsCapabilities) {
  ClientIdentity identity;
  identity.title = "Title";
  identity.capabilities_json = R"({"fs":{"readTextFile":true}})";
  RunOrder order(TaskOptions{nullptr, identity});
  auto init = order.initialize();
  EXPECT_EQ(init.method, "initialize");
  EXPECT_EQ(init.params["protocolVersion"], 1);
  EXPECT_EQ(init.params["clientInfo"]["name"], kClientName);
  EXPECT_EQ(init.params["clientInfo"]["version"], kClientVersion);
  EXPECT_EQ(init.params["clientInfo"]["title"], "Title");
  EXPECT_EQ(init.params["clientCapabilities"], parsed(R"({"fs":{"readTextFile":true}})"));

  // Capabilities that are not a JSON object are not offered: the request is
  // the one made without any, which offers nothing.
  identity.capabilities_json = "[1]";
  auto junk = RunOrder(TaskOptions{nullptr, identity}).initialize();
  identity.capabilities_json.reset();
  auto plain = RunOrder(TaskOptions{nullptr, identity}).initialize();
  EXPECT_EQ(junk.params, plain.params);
  EXPECT_EQ(plain.params["clientCapabilities"]["terminal"], false);
  EXPECT_EQ(plain.params["clientCapabilities"]["fs"]["readTextFile"], false);
}

TEST(RunOrder, TheHandshakeReadsTheWholeResultAndKeepsTheConnectionsOwnErrors) {
  auto ok = RunOrder::handshake(parsed(R"({"protocolVersion":1,
      "agentCapabilities":{"loadSession":true},
      "agentInfo":{"name":"a","version":"2"},
      "authMethods":[{"id":"key","name":"Key"}],
      "extra":{"kept":true}})"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->capabilities.sessions);
  EXPECT_EQ(parsed(*ok->agent_info), parsed(R"({"name":"a","title":null,"version":"2"})"));
  EXPECT_EQ(parsed(*ok->auth_methods_json), parsed(R"([{"id":"key","name":"Key"}])"));
  EXPECT_EQ(parsed(ok->result_json)["extra"], parsed(R"({"kept":true})"));

  // Not an initialize result: the agent's failure, not the connection's.
  auto wrong = RunOrder::handshake(parsed(R"({"protocolVersion":"one"})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().local, vantle::AcpError::Local::No);

  // The agent's error and the connection's own end come back as they are.
  auto refused = RunOrder::handshake(std::unexpected(vantle::AcpError::from_code(-32603, "no")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no");
  auto gone = RunOrder::handshake(std::unexpected(vantle::response_never_received("initialize")));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().local, vantle::AcpError::Local::No);
}

TEST(RunOrder, RunsAreNumberedAcrossConnectionsAndMakeTheirRequests) {
  auto seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  RunOrder first(TaskOptions{seq, {}});
  auto p = prompt("s1", "hello");
  auto run = first.start(p.command);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->seq, 1u);
  EXPECT_EQ(run->request.method, "session/prompt");
  EXPECT_EQ(run->request.params,
            parsed(R"({"sessionId":"s1","prompt":[{"type":"text","text":"hello"}]})"));

  // A connection after it goes on counting; the load names its directory.
  RunOrder second(TaskOptions{seq, {}});
  auto ticket = std::make_shared<TurnTicket>("s2", false);
  auto l = load("s2", ticket);
  auto loading = second.start(l.command);
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->seq, 2u);
  EXPECT_EQ(ticket->seq.load(), 2u);
  EXPECT_EQ(loading->request.method, "session/load");
  EXPECT_EQ(loading->request.params["sessionId"], "s2");
  EXPECT_EQ(loading->request.params["cwd"], "/work");
  EXPECT_EQ(loading->request.params["mcpServers"], Json::array());

  // Content blocks are sent as given; content that is no list of blocks
  // falls back to the text.
  auto blocks = prompt("s1", "unused", nullptr, R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])");
  EXPECT_EQ(first.start(blocks.command)->request.params["prompt"].size(), 2u);
  auto junk = prompt("s1", "fallback", nullptr, R"({"not":"a list"})");
  EXPECT_EQ(first.start(junk.command)->request.params["prompt"],
            parsed(R"([{"type":"text","text":"fallback"}])"));
}

TEST(RunOrder, ARunGivenUpBeforeItStartsSendsNothingAndItsCallerHearsSo) {
  RunOrder order(TaskOptions{});
  auto ticket = std::make_shared<TurnTicket>("s", true);
  ticket->seq.store(TurnTicket::kAbandoned);
  auto p = prompt("s", "late", ticket);
  EXPECT_FALSE(order.start(p.command));
  auto reply = p.reply.try_recv();
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().kind(), VelnorError::Kind::Cancelled);

  // Given up between being numbered and sent: the cancel goes after it.
  auto ticket2 = std::make_shared<TurnTicket>("s", true);
  auto p2 = prompt("s", "racing", ticket2);
  ASSERT_TRUE(order.start(p2.command));
  EXPECT_FALSE(RunOrder::cancel_after_sending(p2.command));
  ticket2->abandoned.store(true);
  auto cancel = RunOrder::cancel_after_sending(p2.command);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->method, "session/cancel");
  EXPECT_EQ(cancel->params, parsed(R"({"sessionId":"s"})"));
}

TEST(RunOrder, AnAnswerEndsItsRunWithAMarkerAndAReply) {
  RunOrder order(TaskOptions{});
  // A turn's stop reason goes on its Done marker, in the native names.
  auto p = prompt("s", "hi");
  auto run = *order.start(p.command);
  auto end = RunOrder::end(p.command, run, parsed(R"({"stopReason":"max_tokens"})"));
  auto* done = std::get_if<ev::Done>(&end.marker);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->seq, run.seq);
  EXPECT_EQ(done->stop_reason, "MaxTokens");
  RunOrder::reply(p.command, std::move(end));
  auto reply = p.reply.try_recv();
  ASSERT_TRUE(reply && *reply);

  // An answer a turn cannot read, or an error, ends it without a stop
  // reason and fails its caller with the protocol error.
  for (vantle::JrResult<Json> answer :
       {vantle::JrResult<Json>(parsed(R"({"stopReason":7})")),
        vantle::JrResult<Json>(std::unexpected(vantle::AcpError::from_code(-32000, "boom")))}) {
    auto failing = prompt("s", "hi");
    auto r = *order.start(failing.command);
    auto e = RunOrder::end(failing.command, r, std::move(answer));
    ASSERT_TRUE(std::holds_alternative<ev::Done>(e.marker));
    EXPECT_FALSE(std::get<ev::Done>(e.marker).stop_reason);
    RunOrder::reply(failing.command, std::move(e));
    auto got = failing.reply.try_recv();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().kind(), VelnorError::Kind::Protocol);
    EXPECT_TRUE(got->error().rpc_code());
  }

  // A load ends with Loaded; with a ticket its caller gets the whole answer,
  // without one the session id.
  auto with_ticket = load("s", std::make_shared<TurnTicket>("s", false));
  auto r1 = *order.start(with_ticket.command);
  auto e1 = RunOrder::end(with_ticket.command, r1, parsed(R"({"modes":null})"));
  EXPECT_EQ(std::get<ev::Loaded>(e1.marker).seq, r1.seq);
  RunOrder::reply(with_ticket.command, std::move(e1));
  auto whole = with_ticket.reply.try_recv();
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(parsed(**whole), parsed(R"({"modes":null})"));

  auto plain = load("s");
  auto r2 = *order.start(plain.command);
  RunOrder::reply(plain.command, RunOrder::end(plain.command, r2, parsed("{}")));
  auto id = plain.reply.try_recv();
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(**id, "s");
}
