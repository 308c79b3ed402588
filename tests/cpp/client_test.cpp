// The ACP client core: update mapping, permission decisions, and whole
// connections driven against the scriptable fake agent.
#include "acp/client_core.hpp"
#include "acp/inbound.hpp"
#include "run_async.hpp"
#include "runtime/runtime.hpp"

#include "acp/schema.hpp"
#include "base/json.hpp"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

using namespace velnor;
using namespace velnor::client;
using namespace std::chrono_literals;
namespace schema = velnor::schema;
using velnor::Json;

namespace {

// Runs a coroutine on the runtime and waits (bounded) for its result.
template <class F>
auto run(F make) {
  // Bounded at 30 seconds, so a hung connection fails the test instead of blocking the suite.
  return velnor::testing::run_on(rt::Runtime::get()->executor(), std::move(make), 30s);
}

// Renders an event as its converted kind's display name followed by each listed SessionUpdate
// field, in this fixed order. The expected strings in EveryUpdateKind depend on that order.
std::string describe(const client::StreamEvent& e) {
  SessionUpdate u = to_session_update(e);
  std::string out(display_name(u.kind));
  for (const auto* f : {&u.text, &u.tool_use_id, &u.tool_name, &u.tool_input, &u.tool_kind,
                        &u.tool_status, &u.tool_content, &u.tool_locations, &u.mode_id,
                        &u.plan_json, &u.config_json, &u.commands_json, &u.usage_json,
                        &u.session_info_json, &u.rate_limit_json, &u.stop_reason}) {
    // Absent fields print "-", but a present empty string prints nothing. For example, a tool_call
    // without rawInput shows "ToolUseStart|-|c|T||Other", with an empty tool_input between T and
    // Other.
    out += "|" + f->value_or("-");
  }
  return out;
}

// Parses a raw update object, turns it into events and describes each one. The cases show one
// update can produce zero, one or two events.
std::vector<std::string> describe_update(std::string_view json) {
  auto parsed = velnor::parse_json(json);
  EXPECT_TRUE(parsed) << json;
  std::vector<std::string> out;
  // events_of may return nothing, e.g. for image or user chunks. In that case the vector stays
  // empty and is compared as such.
  for (const auto& e : events_of(schema::update_from_json(*parsed))) out.push_back(describe(e));
  return out;
}

// Finds the fake agent two directories above this source file, under agents/fake_agent.py. The
// tests therefore depend on the source tree layout, not on the working directory.
std::string agent_path() {
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "agents" / "fake_agent.py")
      .string();
}

// The JSON script reaches the fake agent through its --script argument and decides how it answers
// each request.
std::shared_ptr<ClientCore> core_for(const std::string& script) {
  ClientConfig config;
  config.command = {"python3", agent_path(), "--script", script};
  return std::make_shared<ClientCore>(std::move(config));
}

// Gives "(ok)" on success and the error's display text otherwise, so assertions compare readable
// strings.
std::string error_text(const auto& result) {
  return result ? std::string("(ok)") : result.error().display();
}

// Collects recv_update results until Done or the end of the stream.
std::vector<std::string> drain(ClientCore& core) {
  std::vector<std::string> out;
  // Stops on an error, on the end of the stream, or after Done, whichever comes first.
  for (;;) {
    auto u = run([&] { return core.recv_update(); });
    // An error becomes the last entry instead of failing, so tests can expect it in the list.
    if (!u) {
      out.push_back("error:" + u.error().display());
      return out;
    }
    // An empty update means the stream ended without a Done.
    if (!*u) return out;
    // Each entry is the kind name, a colon, then the text, else the stop reason, else nothing.
    // Examples are "TextDelta:a" and "Done:MaxTokens".
    out.push_back(std::string(display_name((*u)->kind)) + ":" +
                  (*u)->text.value_or((*u)->stop_reason.value_or("")));
    if ((*u)->kind == UpdateKind::Done) return out;
  }
}

// Answers every permission query with the one verdict given at construction. It records each query
// as "name|input|id|session" for the test to check.
class RecordingAsker final : public PermissionAsker {
 public:
  explicit RecordingAsker(PermissionVerdict verdict) : verdict_(std::move(verdict)) {}
  asio::awaitable<PermissionVerdict> ask(PermissionQuery q) override {
    // ask runs on the runtime's executor while the test thread reads queries afterwards, so the
    // vector is guarded.
    std::lock_guard lock(mutex_);
    queries.push_back(q.tool_name + "|" + q.tool_input + "|" + q.tool_use_id + "|" + q.session_id);
    co_return verdict_;
  }
  std::mutex mutex_;
  std::vector<std::string> queries;

 private:
  PermissionVerdict verdict_;
};

struct Client : ::testing::Test {
  // Ignoring SIGPIPE turns a write to an agent that has already exited into an error instead of
  // killing the test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

}  // namespace

// ---------------------------------------------------------------- pure mapping

TEST(ClientMapping, EveryUpdateKind) {
  // An update object and the described events it must produce, in order.
  struct Case {
    const char* json;
    std::vector<std::string> events;
  };
  // Image chunks, user chunks and unknown kinds produce no event. A completed tool_call_update
  // yields an update followed by an end. rawInput and locations are written as compact JSON with
  // sorted keys.
  const Case cases[] = {
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
       {"TextDelta|hi|-|-|-|-|-|-|-|-|-|-|-|-|-|-|-"}},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})",
       {"ThoughtDelta|t|-|-|-|-|-|-|-|-|-|-|-|-|-|-|-"}},
      {R"({"sessionUpdate":"agent_message_chunk",)"
       R"("content":{"type":"image","data":"A","mimeType":"p"}})",
       {}},
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"u"}})", {}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"T","kind":"fetch",)"
       R"("status":"failed","rawInput":{"b":1,"a":[]}})",
       {R"(ToolUseStart|-|c|T|{"a":[],"b":1}|Fetch|Failed|-|-|-|-|-|-|-|-|-|-)"}},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"T"})",
       {"ToolUseStart|-|c|T||Other|Pending|-|-|-|-|-|-|-|-|-|-"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"completed",)"
       R"("content":[],"locations":[{"path":"/p"}]})",
       {R"(ToolUseUpdate|-|c|-|-|-|Completed|[]|[{"path":"/p"}]|-|-|-|-|-|-|-|-)",
        "ToolUseEnd|-|c|-|-|-|-|-|-|-|-|-|-|-|-|-|-"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","status":"in_progress"})",
       {"ToolUseUpdate|-|c|-|-|-|InProgress|-|-|-|-|-|-|-|-|-|-"}},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c","title":"x","rawOutput":1})",
       {"ToolUseUpdate|-|c|-|-|-|-|-|-|-|-|-|-|-|-|-|-"}},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"low",)"
       R"("status":"pending"}]})",
       {R"(Plan|-|-|-|-|-|-|-|-|-|[{"content":"a","priority":"low","status":"pending"}])"
        R"(|-|-|-|-|-|-)"}},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})",
       {"ModeChange|-|-|-|-|-|-|-|-|ask|-|-|-|-|-|-|-"}},
      {R"({"sessionUpdate":"usage_update","used":5,"size":10})",
       {R"(Usage|-|-|-|-|-|-|-|-|-|-|-|-|{"cost":null,"size":10,"used":5}|-|-|-)"}},
      {R"({"sessionUpdate":"session_info_update"})",
       {R"(SessionInfo|-|-|-|-|-|-|-|-|-|-|-|-|-|{"title":null,"updated_at":null}|-|-)"}},
      {R"({"sessionUpdate":"something_newer","x":1})", {}},
  };
  // The raw JSON is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(describe_update(c.json), c.events) << c.json;
}

TEST(ClientMapping, ExtensionAndDoneForRecvUpdate) {
  // An extension event travels in rate_limit_json as an object of method and params, with keys
  // re-sorted. Params that are not JSON become null, as the next check shows.
  EXPECT_EQ(to_session_update(ev::Extension{"m", R"({"z":1,"a":2})"}).rate_limit_json,
            R"({"method":"m","params":{"a":2,"z":1}})");
  EXPECT_EQ(to_session_update(ev::Extension{"m", "not json"}).rate_limit_json,
            R"({"method":"m","params":null})");
  // Done carries the stop reason text it was given into stop_reason.
  auto done = to_session_update(ev::Done{"Cancelled"});
  EXPECT_EQ(done.kind, UpdateKind::Done);
  EXPECT_EQ(done.stop_reason, "Cancelled");
}

TEST(ClientMapping, PermissionOutcomeAndQuery) {
  using K = schema::PermissionOptionKind;
  // Builds options whose id and name are the same text, with no meta and no other_kind.
  auto opts = [](std::vector<std::pair<const char*, K>> in) {
    std::vector<schema::PermissionOption> out;
    for (auto& [id, k] : in) out.push_back({id, id, k, std::nullopt, {}});
    return out;
  };
  using V = PermissionVerdict;
  // Reduces the permission response to the selected option id, or "cancelled" when the outcome
  // selected none.
  auto chosen = [](const std::vector<schema::PermissionOption>& options, const V& verdict) {
    return permission_response(options, verdict).outcome.selected_option_id.value_or("cancelled");
  };
  // Options offered in either order; each verdict picks the least lasting fitting option.
  for (auto mixed : {opts({{"ra", K::RejectAlways}, {"aa", K::AllowAlways}, {"ao", K::AllowOnce},
                           {"ro", K::RejectOnce}}),
                     opts({{"ro", K::RejectOnce}, {"ao", K::AllowOnce}, {"aa", K::AllowAlways},
                           {"ra", K::RejectAlways}})}) {
    EXPECT_EQ(chosen(mixed, V::allow()), "ao");
    EXPECT_EQ(chosen(mixed, V::deny()), "ro");
    EXPECT_EQ(chosen(mixed, V{V::Kind::AllowAlways, {}, {}}), "aa");
    EXPECT_EQ(chosen(mixed, V{V::Kind::RejectAlways, {}, {}}), "ra");
    EXPECT_EQ(chosen(mixed, V{V::Kind::Option, "aa", {}}), "aa");
  }
  // With only lasting options offered, plain allow and deny fall back to them.
  auto always_only = opts({{"aa", K::AllowAlways}, {"ra", K::RejectAlways}});
  EXPECT_EQ(chosen(always_only, V::allow()), "aa");
  EXPECT_EQ(chosen(always_only, V::deny()), "ra");
  // When no option points in the verdict's direction, the outcome is cancelled rather than the
  // opposite choice.
  EXPECT_EQ(chosen(opts({{"r", K::RejectOnce}}), V::allow()), "cancelled");
  EXPECT_EQ(chosen(opts({{"a", K::AllowOnce}}), V::deny()), "cancelled");
  EXPECT_EQ(chosen({}, V::allow()), "cancelled");
  // A kind this client does not know is chosen only by its id.
  auto newer = opts({{"n", K::Other}, {"ao", K::AllowOnce}, {"r", K::Other}});
  // Options of kind Other are never picked by a kind-based verdict. Allow and allow-always both
  // land on "ao", and both denials find nothing.
  EXPECT_EQ(chosen(newer, V::allow()), "ao");
  EXPECT_EQ(chosen(newer, V{V::Kind::AllowAlways, {}, {}}), "ao");
  EXPECT_EQ(chosen(newer, V::deny()), "cancelled");
  EXPECT_EQ(chosen(newer, V{V::Kind::RejectAlways, {}, {}}), "cancelled");
  // Naming the unknown option by its id yields an Option verdict that selects it.
  EXPECT_EQ(chosen(newer, *verdict_of_text(newer, "n")), "n");
  EXPECT_EQ(chosen(opts({{"n", K::Other}}), V::allow()), "cancelled");
  // The reason of a denial reaches the agent in _meta; other answers carry none.
  EXPECT_EQ(Json(permission_response(always_only, V::deny("not here"))).dump(),
            R"({"_meta":{"reason":"not here"},"outcome":{"optionId":"ra","outcome":"selected"}})");
  // A plain allow writes no _meta member.
  EXPECT_EQ(Json(permission_response(always_only, V::allow())).dump(),
            R"({"outcome":{"optionId":"aa","outcome":"selected"}})");

  // Texts: an option id wins over a kind name; unknown texts are no verdict.
  auto named = opts({{"allow_always", K::AllowOnce}, {"x", K::AllowAlways}});
  // Here an option literally has the id "allow_always", and the id wins over the kind name of the
  // same text.
  EXPECT_EQ(verdict_of_text(named, "allow_always")->option_id, "allow_always");
  EXPECT_EQ(verdict_of_text(named, "x")->kind, V::Kind::Option);
  EXPECT_EQ(verdict_of_text(named, "reject_always")->kind, V::Kind::RejectAlways);
  EXPECT_EQ(verdict_of_text(named, "allow")->kind, V::Kind::Allow);
  EXPECT_EQ(verdict_of_text(named, "deny")->kind, V::Kind::Deny);
  EXPECT_FALSE(verdict_of_text(named, "yes please"));

  // A bare request: no title gives an empty tool_name, and a missing raw_input gives "{}" as the
  // input text.
  schema::RequestPermissionRequest req;
  req.session_id = "s";
  req.tool_call.tool_call_id = "c";
  auto q = query_of(req);
  EXPECT_EQ(q.tool_name + "|" + q.tool_input + "|" + q.tool_use_id + "|" + q.session_id,
            "|{}|c|s");
  req.tool_call.title = "T";
  // The input text is compact JSON with keys sorted, so "a" comes before "b" and null is kept.
  req.tool_call.raw_input = Json{{"b", 1}, {"a", nullptr}};
  q = query_of(req);
  EXPECT_EQ(q.tool_name + "|" + q.tool_input, R"(T|{"a":null,"b":1})");

  // The request's text is written option by option, yet reads as the JSON
  // value of the request would be written; taking the options over changes
  // nothing else.
  req.meta = Json{{"z", 1}};
  // A second option of kind Other with custom spelling, plus meta at two levels, checks that every
  // part reaches the text.
  req.options = opts({{"o1", K::AllowOnce}, {"o2", K::Other}});
  req.options[1].other_kind = "allow_for_a_while";
  req.options[0].meta = Json{{"m", true}};
  req.tool_call.status = schema::ToolCallStatus::Pending;
  const std::string whole = velnor::to_json_text(Json(req)).value();
  EXPECT_EQ(permission_request_text(req), whole);
  EXPECT_NE(whole.find(R"("kind":"allow_for_a_while")"), std::string::npos);
  auto copied = query_of(req);
  // A query built from a temporary copy must carry the same request JSON and keep the unknown
  // option's spelling.
  auto taken = query_of(schema::RequestPermissionRequest(req));
  EXPECT_EQ(copied.request_json, whole);
  EXPECT_EQ(taken.request_json, whole);
  ASSERT_EQ(taken.options.size(), 2u);
  EXPECT_EQ(taken.options[1].other_kind, "allow_for_a_while");
  // A peer's NaN is shown as Python reads it, not dropped with the rest.
  req.tool_call.raw_input = Json{{"n", std::nan("")}};
  // The expected text is the Python-flavoured JSON writer's output for the whole request, so NaN
  // appears as the bare word NaN.
  EXPECT_EQ(permission_request_text(req), velnor::to_python_json_text(Json(req)).value());
  EXPECT_NE(permission_request_text(req).find(R"("rawInput":{"n":NaN})"), std::string::npos);
  req.session_id = "\xff";  // not writable: the text falls back to an empty object
  EXPECT_EQ(permission_request_text(req), "{}");
}

// Invalid bytes become U+FFFD. A truncated 3-byte sequence gives one replacement, an encoded
// surrogate gives three, and the overlong C0 AF gives two.
TEST(ClientMapping, LossyUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/ascii", "plain/ascii"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence: one U+FFFD
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: no valid prefix
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(velnor::lossy_utf8(in), out);
}

// ---------------------------------------------------------------- whole connections

TEST_F(Client, UnconnectedClient) {
  // No connect happened, so commands report "not connected", recv_update reports a missing update
  // channel, and disconnect still succeeds.
  auto core = core_for("{}");
  EXPECT_EQ(error_text(run([&] { return core->new_session({}, {}, {}); })),
            "connection error: client not connected");
  EXPECT_EQ(error_text(run([&] { return core->cancel_session("s"); })),
            "connection error: client not connected");
  EXPECT_EQ(error_text(run([&] { return core->recv_update(); })),
            "connection error: update channel not initialized");
  EXPECT_TRUE(run([&] { return core->disconnect(); }));
}

TEST_F(Client, TurnEndToEndThenDisconnect) {
  // The fake agent names itself, then plays a turn of a thought, text, a tool call and text,
  // ending with max_tokens.
  auto core = core_for(
      R"({"agent_info":{"name":"n","version":"2"},"prompt":{"actions":[{"thought":"T"},)"
      R"({"text":"a"},{"tool_call":{}},{"text":"b"}],"stop_reason":"max_tokens"}})");
  // A null asker is accepted. The capabilities reported for this agent have sessions and tools but
  // no proxy.
  auto caps = run([&] { return core->connect(nullptr); });
  ASSERT_TRUE(caps) << error_text(caps);
  EXPECT_TRUE(caps->sessions && caps->tools && !caps->proxy);
  EXPECT_EQ(run([&] { return core->agent_info(); }).value(),
            R"({"name":"n","title":null,"version":"2"})");

  // prompt runs a whole turn and collects its messages. With no session given, "sess-1" comes from
  // the fake agent.
  auto messages = run([&] { return core->prompt("hi", {}, {}); });
  ASSERT_TRUE(messages) << error_text(messages);
  ASSERT_EQ(messages->size(), 1u);
  // The text checked is "Tab": the thought "T" followed by "a" and "b", with the tool call
  // contributing nothing.
  EXPECT_EQ(message_text((*messages)[0]), "Tab");
  EXPECT_EQ((*messages)[0].session_id, "sess-1");
  EXPECT_EQ((*messages)[0].stop_reason, "MaxTokens");

  // send_prompt only starts the turn, and its updates are then read one by one with recv_update.
  ASSERT_TRUE(run([&] { return core->send_prompt("again", {}, {}); }));
  EXPECT_EQ(drain(*core), (std::vector<std::string>{"ThoughtDelta:T", "TextDelta:a",
                                                    "ToolUseStart:", "TextDelta:b",
                                                    "Done:MaxTokens"}));

  // After disconnect, commands report the background task closed, yet capabilities still returns
  // the stored value.
  EXPECT_TRUE(run([&] { return core->disconnect(); }));
  EXPECT_EQ(error_text(run([&] { return core->new_session({}, {}, {}); })),
            "connection error: background task closed");
  EXPECT_EQ(error_text(run([&] { return core->cancel_session("s"); })),
            "connection error: background task closed");
  EXPECT_TRUE(run([&] { return core->capabilities(); }).value());
}

TEST_F(Client, PermissionAskerDecides) {
  const std::string script =
      R"({"prompt":{"actions":[{"permission":{"tool_call":{"toolCallId":"c9","title":"Edit",)"
      R"("rawInput":{"f":1}}}}]}})";
  // Runs once with allow and once with deny, each on a fresh core and agent.
  for (bool verdict : {true, false}) {
    auto core = core_for(script);
    auto asker =
        std::make_shared<RecordingAsker>(verdict ? PermissionVerdict::allow() : PermissionVerdict::deny());
    ASSERT_TRUE(run([&] { return core->connect(asker); }));
    auto messages = run([&] { return core->prompt("go", std::string("s1"), {}); });
    ASSERT_TRUE(messages && messages->size() == 1) << error_text(messages);
    // The fake agent's reply text names the option the client selected for it.
    EXPECT_EQ(message_text((*messages)[0]),
              verdict ? "permission:selected:allow" : "permission:selected:reject");
    // Exactly one query was made, and it carries the session id "s1" passed to prompt.
    EXPECT_EQ(asker->queries, std::vector<std::string>{R"(Edit|{"f":1}|c9|s1)"});
    run([&] { return core->disconnect(); });
  }
}

TEST_F(Client, CancelOvertakesTheRunningPrompt) {
  auto core = core_for(R"({"prompt":{"actions":[{"text":"working"},{"wait_cancel":30}]}})");
  ASSERT_TRUE(run([&] { return core->connect(nullptr); }));
  ASSERT_TRUE(run([&] { return core->send_prompt("go", std::string("s1"), {}); }));
  // The first update is the text sent before the agent starts waiting for a cancel.
  auto first = run([&] { return core->recv_update(); });
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "working");
  // The prompt still occupies the command queue; the cancel must not wait for it.
  EXPECT_TRUE(run([&] { return core->cancel_session("s1"); }));
  // After the cancel, the only remaining update is Done with the stop reason Cancelled.
  EXPECT_EQ(drain(*core), std::vector<std::string>{"Done:Cancelled"});
  run([&] { return core->disconnect(); });
}

TEST_F(Client, ConnectFailures) {
  // The initialize error's message "no" surfaces as a protocol error with that text.
  auto refused = core_for(R"({"initialize":{"error":{"code":-32603,"message":"no"}}})");
  EXPECT_EQ(error_text(run([&] { return refused->connect(nullptr); })), "protocol error: no");

  // The agent exits during initialize, so connect fails and the core stays unconnected, as the
  // capabilities check below shows.
  auto gone = core_for(R"({"initialize":{"exit":1}})");
  EXPECT_EQ(error_text(run([&] { return gone->connect(nullptr); })),
            "connection error: ACP background task dropped before sending capabilities");
  EXPECT_EQ(error_text(run([&] { return gone->capabilities(); })),
            "connection error: client not connected");
}

TEST_F(Client, AgentCrashFailsTheTurn) {
  // The agent sends one text chunk and then exits with status 9 in the middle of the turn.
  auto core = core_for(R"({"prompt":{"actions":[{"text":"a"},{"exit":9}]}})");
  ASSERT_TRUE(run([&] { return core->connect(nullptr); }));
  // Either the connection's end drops the turn, or the task sees its request fail first.
  auto text = error_text(run([&] { return core->prompt("go", std::string("s"), {}); }));
  EXPECT_TRUE(text == "connection error: prompt reply dropped" ||
              text == "protocol error: Internal error: \"response to `session/prompt` never "
                      "received: oneshot canceled\"")
      << text;
  // After the crash, the core reports its background task closed, and disconnect still succeeds.
  EXPECT_EQ(error_text(run([&] { return core->new_session({}, {}, {}); })),
            "connection error: background task closed");
  EXPECT_TRUE(run([&] { return core->disconnect(); }));
}

// A graceful disconnect closes the agent's input first, then sends SIGTERM,
// then SIGKILL; the wait status says which one ended the agent.
TEST_F(Client, GracefulDisconnectEscalatesOnlyAsFarAsNeeded) {
  // A script, the grace period given to the graceful disconnect, and the signal expected to have
  // ended the agent.
  struct Case {
    const char* name;
    const char* script;
    std::chrono::milliseconds grace;
    int signal;  // 0: exited by itself with status 0
  };
  // exits-on-eof gets 5 s to leave on its own. no-grace gives 0 ms, so even an agent that would
  // exit on EOF is killed with SIGKILL.
  const Case cases[] = {
      {"exits-on-eof", R"({})", std::chrono::milliseconds(5000), 0},
      {"ignores-eof", R"({"ignore_eof":true})", std::chrono::milliseconds(300), SIGTERM},
      {"ignores-eof-and-sigterm", R"({"ignore_eof":true,"ignore_sigterm":true})",
       std::chrono::milliseconds(300), SIGKILL},
      {"no-grace", R"({})", std::chrono::milliseconds(0), SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = core_for(c.script);
    ASSERT_TRUE(run([&] { return core->connect(nullptr); }));
    EXPECT_TRUE(run([&] { return core->disconnect_gracefully(c.grace); }));
    std::optional<int> status;
    // Polls up to 500 × 10 ms = 5 s for the wait status, since the exit is observed
    // asynchronously.
    for (int i = 0; i < 500 && !(status = core->agent_exit_status()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status);
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
    }
    EXPECT_EQ(error_text(run([&] { return core->new_session({}, {}, {}); })),
              "connection error: background task closed");
    EXPECT_TRUE(run([&] { return core->disconnect_gracefully(c.grace); }));  // again: nothing to do
  }
}
