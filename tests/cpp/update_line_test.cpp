// Session updates read straight off the line: which lines the reader takes,
// the events it makes of them, and that those are the events the usual path
// (JSON-RPC parse, typed decode or raw handler) makes of the same line.
#include "acp/inbound.hpp"
#include "acp/schema.hpp"
#include "acp/update_line.hpp"
#include "base/json.hpp"
#include "run_async.hpp"
#include "runtime/runtime.hpp"
#include "vantle/jsonrpc/traits.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using namespace velnor;
using namespace velnor::client;
using namespace std::chrono_literals;
using velnor::Json;

namespace {

// What the usual path queues for a line; nullopt when that path would not
// queue anything for it as a session update (not one, or unreadable).
std::optional<std::vector<StreamEvent>> usual_events(std::string_view line, bool full) {
  auto message = vantle::parse_rpc_message(line);
  if (!message) return std::nullopt;
  auto* req = std::get_if<vantle::RpcRequest>(&*message);
  if (!req || req->id || req->method != schema::SessionNotification::kMethod) return std::nullopt;
  Json params = req->params ? *req->params : Json();
  std::vector<StreamEvent> out;
  if (full) {
    if (auto e = event_of_raw(RawNotification{req->method, params})) out.push_back(std::move(*e));
    return out;
  }
  auto note = vantle::parse_notification<schema::SessionNotification>(req->method, params);
  if (!note || !*note) return std::nullopt;
  return events_of((**note).update);
}

// One event as text; a Raw event by its JSON value, so that the agent's
// spelling and the usual path's compact form compare equal.
std::string show(const StreamEvent& e) {
  if (auto* t = std::get_if<ev::TextDelta>(&e)) return "text:" + t->text;
  if (auto* t = std::get_if<ev::ThoughtDelta>(&e)) return "thought:" + t->text;
  if (auto* r = std::get_if<ev::Raw>(&e)) {
    auto doc = velnor::parse_json(r->message_json);
    return doc ? "raw:" + doc->dump() : "raw, not JSON:" + r->message_json;
  }
  return "other event " + std::to_string(e.index());
}

std::vector<std::string> show(const std::vector<StreamEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(show(e));
  return out;
}

std::string chunk_line(std::string_view params) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":)" + std::string(params) + "}";
}

std::string text_update(std::string_view text_json, std::string_view kind = "agent_message_chunk") {
  return chunk_line(R"({"sessionId":"s1","update":{"sessionUpdate":")" + std::string(kind) +
                    R"(","content":{"type":"text","text":)" + std::string(text_json) + "}}}");
}

constexpr const char* kNotTaken = "(not taken)";
constexpr const char* kRaw = "(raw)";  // the params handed on as JSON
// The params handed on exactly as written, numbers a double cannot hold and
// NaN included: in full mode they are read where they arrive, as Python's
// json reads them, and a tree of the usual path could not say them.
constexpr const char* kAsWritten = "(as written)";

struct Case {
  const char* what;
  std::string line;
  std::string typed;  // the one event in the default mode, or kNotTaken
  std::string full;   // in full mode: an event, kRaw or kNotTaken
};

std::vector<Case> cases() {
  std::string deep = "1";
  for (int i = 0; i < 100; ++i) deep = "[" + deep + "]";
  return {
      {"a text chunk", text_update(R"("hello")"), "text:hello", "text:hello"},
      {"a thought chunk", text_update(R"("hmm")", "agent_thought_chunk"), "thought:hmm", "thought:hmm"},
      {"an empty text", text_update(R"("")"), "text:", "text:"},
      {"escapes", text_update(R"("q\"b\\s\/n\nt\tu\u00e9p\ud83d\ude00")"),
       "text:q\"b\\s/n\nt\tu\xC3\xA9p\xF0\x9F\x98\x80", "text:q\"b\\s/n\nt\tu\xC3\xA9p\xF0\x9F\x98\x80"},
      {"raw unicode", text_update("\"h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""),
       "text:h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "text:h\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"members in another order, white space, no jsonrpc",
       R"( { "params" : { "update" : { "content" : {"text":"x" , "type":"text"}, "sessionUpdate" : "agent_message_chunk" } , "sessionId" : "s" } , "method" : "session/update" } )",
       "text:x", "text:x"},
      {"an escaped member name",
       chunk_line(R"({"session\u0049d":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"k"}}})"),
       "text:k", "text:k"},
      {"another session's chunk (the native client does not filter)",
       chunk_line(R"({"sessionId":"other","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"o"}}})"),
       "text:o", "text:o"},
      // A chunk is attributed to the session it names: one that names none as
      // text is left to the decoder that knows what to do with it.
      {"a session id that is not text",
       chunk_line(R"({"sessionId":5,"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"n"}}})"),
       kNotTaken, kRaw},
      {"an unknown update kind", chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"brand_new","x":[1,2.5,-3e-2]}})"),
       kNotTaken, kRaw},
      {"a user message chunk",
       text_update(R"("me")", "user_message_chunk"), kNotTaken, kRaw},
      {"a tool call",
       chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","rawInput":{"n":1,"f":0.1,"b":true,"z":null}}})"),
       kNotTaken, kRaw},
      {"NaN in rawInput",
       chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"ls","rawInput":{"n":NaN}}})"),
       kNotTaken, kAsWritten},
      {"a number past a double",
       chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":1e400}})"), kNotTaken, kAsWritten},
      {"an integer past 64 bits",
       chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":123456789012345678901}})"),
       kNotTaken, kAsWritten},
      {"negative infinity",
       chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"x","v":[-Infinity,Infinity]}})"), kNotTaken, kAsWritten},
      {"no session id", chunk_line(R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})"),
       kNotTaken, kRaw},
      {"no text", chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})"),
       kNotTaken, kRaw},
      {"an image block",
       chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}}})"),
       kNotTaken, kRaw},
      {"_meta beside the update",
       chunk_line(R"({"sessionId":"s","_meta":{"k":[1,{"a":"b"}]},"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"m"}}})"),
       kNotTaken, kRaw},
      {"deep nesting", chunk_line(R"({"sessionId":"s","_meta":)" + deep + R"(,"update":{}})"), kNotTaken, kNotTaken},
      {"a repeated member",
       chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","text":"b"}}})"),
       kNotTaken, kNotTaken},
      {"a request, not a notification",
       R"({"jsonrpc":"2.0","id":3,"method":"session/update","params":{"sessionId":"s","update":{}}})", kNotTaken, kNotTaken},
      {"another method", R"({"jsonrpc":"2.0","method":"_x/y","params":{}})", kNotTaken, kNotTaken},
      {"params that are a list", R"({"jsonrpc":"2.0","method":"session/update","params":[1]})", kNotTaken, kNotTaken},
      {"jsonrpc that is not text", R"({"jsonrpc":2,"method":"session/update","params":{}})", kNotTaken, kNotTaken},
      {"a trailing comma", chunk_line(R"({"sessionId":"s",})"), kNotTaken, kNotTaken},
      {"cut short", text_update(R"("abc")").substr(0, 60), kNotTaken, kNotTaken},
      {"text after the object", text_update(R"("a")") + "x", kNotTaken, kNotTaken},
      {"a lone surrogate", text_update(R"("\ud800")"), kNotTaken, kNotTaken},
      {"a raw control character", text_update("\"a\tb\""), kNotTaken, kNotTaken},
      {"a bad escape", text_update(R"("\x")"), kNotTaken, kNotTaken},
      {"a leading zero", chunk_line(R"({"sessionId":"s","update":{"sessionUpdate":"u","n":01}})"), kNotTaken, kNotTaken},
  };
}

TEST(UpdateLine, TakesTheCommonShapesAndAgreesWithTheUsualPath) {
  for (const auto& c : cases()) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (full ? " (full mode)" : " (default mode)"));
      std::vector<StreamEvent> fast;
      bool taken = decode_update_line(c.line, full, fast);
      const std::string& expected = full ? c.full : c.typed;
      if (expected == kNotTaken) {
        EXPECT_FALSE(taken);
        EXPECT_TRUE(fast.empty());
        continue;
      }
      ASSERT_TRUE(taken);
      ASSERT_EQ(fast.size(), 1u);
      if (expected == kAsWritten) {
        auto* raw = std::get_if<ev::Raw>(&fast[0]);
        ASSERT_NE(raw, nullptr);
        std::string params = c.line.substr(c.line.find("\"params\":") + 9);
        params.pop_back();  // the message's closing brace
        EXPECT_EQ(raw->message_json, R"({"method":"session/update","params":)" + params + "}");
        continue;
      }
      if (expected == kRaw) {
        ASSERT_TRUE(std::holds_alternative<ev::Raw>(fast[0]));
      } else {
        EXPECT_EQ(show(fast[0]), expected);
      }
      auto usual = usual_events(c.line, full);
      ASSERT_TRUE(usual.has_value());
      EXPECT_EQ(show(fast), show(*usual));
    }
  }
}

// The client's hooks hand each read's events on as one batch, in order, and
// delivering it waits for room in the bounded update queue.
TEST(UpdateLine, TapBatchesInOrderWithinTheBound) {
  auto [tx, rx] = rt::channel<StreamEvent>(2);
  ClientLineHooks hooks(std::move(tx), false, nullptr);
  EXPECT_EQ(hooks.taken(), nullptr);
  EXPECT_FALSE(hooks.read(R"({"jsonrpc":"2.0","id":1,"result":null})"));
  for (const char* t : {"\"a\"", "\"b\"", "\"c\""}) EXPECT_TRUE(hooks.read(text_update(t)));
  auto batch = hooks.taken();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(hooks.taken(), nullptr);
  auto got = velnor::testing::run_on(
      rt::Runtime::get()->executor(),
      [&, batch]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::atomic<bool> delivered{false};
        asio::co_spawn(ex, [batch, &delivered]() -> asio::awaitable<void> {
          (void)co_await batch->deliver();
          delivered = true;
        }, asio::detached);
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(rx.size(), 2u);  // the third waits for room
        EXPECT_FALSE(delivered.load());
        std::vector<std::string> out;
        while (out.size() < 3) {
          auto e = co_await rx.recv();
          if (!e) break;
          out.push_back(show(*e));
        }
        co_return out;
      },
      30s);
  EXPECT_EQ(got, (std::vector<std::string>{"text:a", "text:b", "text:c"}));
}

// Once the reader has ended, the hooks no longer hold the update queue open:
// it ends when its other senders have gone, and what they still held is
// dropped with the reader.
TEST(UpdateLine, HooksLetTheUpdateQueueEndWithTheReader) {
  auto [tx, rx] = rt::channel<StreamEvent>(0);
  auto hooks = std::make_shared<ClientLineHooks>(std::move(tx), false, nullptr);
  EXPECT_TRUE(hooks->read(text_update("\"a\"")));
  hooks->reader_ended();
  EXPECT_EQ(hooks->taken(), nullptr);
  auto end = velnor::testing::run_on(
      rt::Runtime::get()->executor(),
      [&]() -> asio::awaitable<bool> { co_return !(co_await rx.recv()).has_value(); }, 30s);
  EXPECT_TRUE(end);
}

}  // namespace
