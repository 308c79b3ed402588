// The control engine driven through pipes, with the test playing the agent.
#include "base/json.hpp"
#include "base/log.hpp"
#include "control/control_message.hpp"
#include "control/control_protocol.hpp"
#include "runtime/runtime.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velnor::control {
namespace {

using namespace std::chrono_literals;

// Runs `aw` on the runtime and waits for it, failing fast instead of hanging.
template <class T>
T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 10s) {
  // Each call runs on a fresh strand and throws after the limit, so a hang becomes a test failure.
  auto fut = asio::co_spawn(rt::Runtime::get()->make_strand(), std::move(aw), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
  return fut.get();
}

// Polls `cond` until it holds or the bound passes.
template <class Cond>
bool eventually(Cond cond) {
  // Up to 500 tries 10 ms apart, about 5 s, then one final check after the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// ---- classification and line building ----

struct ClassifyCase {
  // data is the expected normalised JSON text of the data member, and is used only when control is
  // true.
  std::string line;
  bool control;
  std::string request_id;
  std::string subtype;
  std::string data;
};

class Classify : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, RecognisesControlLinesOnly) {
  const ClassifyCase& c = GetParam();
  ClassifiedLine result = classify_message(c.line);
  // A line that is not a control message must come back unchanged as a conversation line.
  if (!c.control) {
    auto* conv = std::get_if<ConversationLine>(&result);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->text, c.line);
    return;
  }
  auto* msg = std::get_if<ControlMessage>(&result);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->request_id, c.request_id);
  EXPECT_EQ(msg->subtype, c.subtype);
  EXPECT_EQ(msg->data, c.data);
}

// Builds a control line whose data is `depth` nested empty arrays, one level deeper overall
// because of the outer object.
std::string nested(int depth) {
  return R"({"type":"control","request_id":"r","subtype":"s","data":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Missing data reads as "{}" and member order does not matter. Data is re-serialised with sorted
// keys, so 1e2 becomes 100.0 while 2^64−1 stays exact. Surrounding spaces are accepted. type must
// match exactly, request_id and subtype must be strings, and trailing text rejects the line. Depth
// 100 passes while 300 does not. 1e-400 underflows to 0.0 but 1e400 rejects.
INSTANTIATE_TEST_SUITE_P(
    Lines, Classify,
    ::testing::Values(
        ClassifyCase{"not json", false, "", "", ""},
        ClassifyCase{"", false, "", "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r1","subtype":"s"})", true, "r1", "s",
                     "{}"},
        ClassifyCase{R"({"subtype":"s","extra":1,"request_id":"r","type":"control","data":null})",
                     true, "r", "s", "null"},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":"x"})", true,
                     "r", "s", R"("x")"},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":)"
                     R"({"b":{"d":1,"c":2},"a":[1e2,-5,18446744073709551615,0.1]}})",
                     true, "r", "s",
                     R"({"a":[100.0,-5,18446744073709551615,0.1],"b":{"c":2,"d":1}})"},
        ClassifyCase{"{\"type\":\"control\",\"request_id\":\"r\",\"subtype\":\"s\","
                     "\"data\":\"\\u001f\\u00e9\\n\\\"\"}",
                     true, "r", "s", "\"\\u001f\xc3\xa9\\n\\\"\""},
        ClassifyCase{R"( {"type":"control","request_id":"","subtype":""} )", true, "", "", "{}"},
        ClassifyCase{R"({"type":"Control","request_id":"r","subtype":"s"})", false, "", "", ""},
        ClassifyCase{R"({"type":"control_response","request_id":"r","subtype":"s"})", false, "",
                     "", ""},
        ClassifyCase{R"({"type":"control","request_id":7,"subtype":"s"})", false, "", "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r"})", false, "", "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":null})", false, "", "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s"} trailing)", false, "",
                     "", ""},
        ClassifyCase{R"([{"type":"control","request_id":"r","subtype":"s"}])", false, "", "", ""},
        ClassifyCase{R"("control")", false, "", "", ""},
        ClassifyCase{nested(100), true, "r", "s", std::string(100, '[') + std::string(100, ']')},
        ClassifyCase{nested(300), false, "", "", ""},
        // Strict JSON only: what JSON cannot hold makes the whole line a
        // conversation line, as any other text that does not parse.
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":NaN})", false, "", "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":[Infinity]})", false,
                     "", "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":{"x":-Infinity}})",
                     false, "", "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":1e400})", false, "",
                     "", ""},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":"NaN"})", true, "r",
                     "s", R"("NaN")"},
        ClassifyCase{R"({"type":"control","request_id":"r","subtype":"s","data":1e-400})", true, "r",
                     "s", "0.0"}));

// Data text that parses as JSON is embedded normalised. Anything else, including empty text,
// trailing text or NaN, is embedded as a JSON string. Whole lines come out with sorted keys, and
// the request id's quote is escaped.
TEST(ControlLines, RequestAndResponseLines) {
  struct Case {
    std::string data;
    std::string wire_data;
  };
  const std::vector<Case> cases = {
      {"{}", "{}"},
      {"null", "null"},
      {R"("s")", R"("s")"},
      {R"( {"b": 1, "a": {"y": [1e2], "x": true}} )", R"({"a":{"x":true,"y":[100.0]},"b":1})"},
      {"not json", R"("not json")"},
      {"", R"("")"},
      {R"({"a":1} x)", R"("{\"a\":1} x")"},
      {"line\nbreak\x01", R"("line\nbreak\u0001")"},
      // Text JSON cannot hold goes as the string it is, never as a bare word.
      {"NaN", R"("NaN")"},
      {"Infinity", R"("Infinity")"},
      {"-Infinity", R"("-Infinity")"},
      {"1e400", R"("1e400")"},
      {R"({"a": [1, NaN]})", R"("{\"a\": [1, NaN]}")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control_request_line("sdk_1", "sub", c.data).value(),
              R"({"data":)" + c.wire_data +
                  R"(,"request_id":"sdk_1","subtype":"sub","type":"control"})")
        << c.data;
    EXPECT_EQ(control_response_line("id\"", "sub", c.data).value(),
              R"({"data":)" + c.wire_data +
                  R"(,"request_id":"id\"","subtype":"sub","type":"control_response"})")
        << c.data;
  }
}

// Whatever the builders produce, the engine's own reader can read back: data
// one level short of the limit fits, data at the limit would put the line over
// it and is refused, data past it is not JSON to the parser and goes as text.
TEST(ControlLines, DataAtTheNestingLimitIsRefusedNotMadeUnreadable) {
  // Depths one below, at and one past the limit, checked against the engine's own reader.
  const std::size_t limit = velnor::kJsonNestingLimit;
  for (std::size_t depth : {limit - 1, limit, limit + 1}) {
    std::string data = std::string(depth, '[') + std::string(depth, ']');
    auto request = control_request_line("r", "s", data);
    auto response = control_response_line("r", "s", data);
    if (depth == limit) {
      for (const auto* line : {&request, &response}) {
        ASSERT_FALSE(line->has_value());
        EXPECT_EQ(line->error(), VelnorError::protocol("control data nests deeper than 127 levels"));
      }
      continue;
    }
    ASSERT_TRUE(request.has_value()) << depth;
    ClassifiedLine read_back = classify_message(*request);
    auto* read = std::get_if<ControlMessage>(&read_back);
    ASSERT_NE(read, nullptr) << depth;
    // Past the limit, the data does not parse as JSON, so it went as a string. It reads back as
    // that string's JSON form, Json(data).dump().
    EXPECT_EQ(read->data, depth < limit ? data : velnor::Json(data).dump());
    ASSERT_TRUE(response.has_value()) << depth;
    EXPECT_TRUE(velnor::parse_json(*response).has_value());
  }
}

TEST(ControlLines, TrimsUnicodeWhiteSpace) {
  // Trims ASCII and Unicode white space, including no-break, ideographic, separator and NEL
  // characters. The zero-width space is kept, and all-blank input becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  x  ", "x"},
      {"\t\r\n\v\fx y\r", "x y"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},             // no-break space, ideographic space
      {"\xe2\x80\xa8\xc2\x85x\xe2\x80\xa9", "x"},  // line/paragraph separators, NEL
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero-width space stays
      {"\xc3\xa9", "\xc3\xa9"},
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(PendingRequestTest, KeepsAReplyThatArrivesBeforeTheWait) {
  // complete before any wait must be kept for the later wait.
  auto entry = std::make_shared<PendingRequest>();
  entry->complete("early");
  EXPECT_EQ(run(entry->wait(5s)), "early");

  auto silent = std::make_shared<PendingRequest>();
  // With no completion, wait ends after its 20 ms bound with nullopt.
  EXPECT_EQ(run(silent->wait(20ms)), std::nullopt);
}

// ---- the engine over pipes ----

class Agent {
 public:
  // Two close-on-exec pipes. The engine writes to engine_stdin and the test reads stdin_read. The
  // test writes stdout_write and the engine reads engine_stdout. The engine-side ends are left to
  // whoever takes them.
  Agent() {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    stdin_read = in[0];
    engine_stdin = in[1];
    engine_stdout = out[0];
    stdout_write = out[1];
  }
  // Closes only the test's own ends. The engine-side descriptors belong to the engine once
  // started.
  ~Agent() {
    close_fd(stdin_read);
    close_fd(stdout_write);
  }

  void write(std::string_view text) {
    // write may be partial, so it loops until all is written. An error or zero written throws.
    while (!text.empty()) {
      ssize_t n = ::write(stdout_write, text.data(), text.size());
      if (n <= 0) throw std::runtime_error("agent write failed");
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next line the engine wrote, without its line feed; "<eof>" at end of
  // input, "<timeout>" when nothing came.
  std::string read_line() {
    // A complete line already buffered is returned before any read. Otherwise it polls up to 5 s
    // and appends what arrives.
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{stdin_read, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return "<timeout>";
      char chunk[4096];
      ssize_t n = ::read(stdin_read, chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The request id of the next request line the engine wrote.
  std::string read_request_id() {
    // Finds "request_id":" and returns the text up to the next quote. 14 is the length of that
    // marker.
    std::string line = read_line();
    auto at = line.find(R"("request_id":")");
    if (at == std::string::npos) return "<none: " + line + ">";
    at += 14;
    return line.substr(at, line.find('"', at) - at);
  }

  // Resets to -1, so closing twice or closing an unused descriptor does nothing.
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int stdin_read = -1;
  int engine_stdin = -1;  // handed to the engine
  int engine_stdout = -1;  // handed to the engine
  int stdout_write = -1;

 private:
  std::string buffer_;
};

// A control reply line ending in a line feed. Passing "" drops data, which the engine then reports
// as "{}".
std::string reply(const std::string& id, const std::string& data_member = R"(,"data":{"ok":1})") {
  return R"({"type":"control","request_id":")" + id + R"(","subtype":"r")" + data_member + "}\n";
}

class Engine : public ::testing::Test {
 protected:
  // Ignores SIGPIPE so writes after a pipe's reader has gone fail with EPIPE instead of ending the
  // test process.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

  void start(std::chrono::milliseconds timeout = 5s,
             std::size_t max_line_length = vantle::kDefaultMaxLineLength) {
    // Hands the engine the agent's engine-side descriptors. The ASSERT only ends this helper, not
    // the calling test.
    engine = std::make_shared<ControlProtocol>(timeout, max_line_length);
    ASSERT_TRUE(run(engine->start(agent.engine_stdin, agent.engine_stdout)).has_value());
  }
  void TearDown() override {
    // Tests that reset or never create the engine skip the stop.
    if (engine) run(engine->stop());
  }

  using Request = std::future<Result<std::string>>;
  Request request(std::string subtype, std::string data) {
    // Each request runs on its own strand and returns a future, so the test can play the agent
    // while the request waits for its reply.
    return asio::co_spawn(rt::Runtime::get()->make_strand(),
                          engine->send_control_request(std::move(subtype), std::move(data)),
                          asio::use_future);
  }
  static Result<std::string> get(Request& r) {
    if (r.wait_for(10s) != std::future_status::ready) throw std::runtime_error("timed out");
    return r.get();
  }
  // An empty result means no more conversation lines. value() throws if receiving itself failed.
  std::optional<std::string> recv() { return run(engine->recv_message()).value(); }

  Agent agent;
  std::shared_ptr<ControlProtocol> engine;
};

TEST_F(Engine, BeforeStart) {
  // Without start, sends fail as not started, recv yields nothing and stop succeeds. The test
  // closes the descriptors itself because the engine never took them.
  engine = std::make_shared<ControlProtocol>();
  auto req = run(engine->send_control_request("s", "{}"));
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error(), VelnorError::protocol("control protocol not started"));
  auto resp = run(engine->send_control_response("x", "s", "{}"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), VelnorError::protocol("control protocol not started"));
  EXPECT_EQ(recv(), std::nullopt);
  EXPECT_FALSE(run(engine->is_running()).value());
  EXPECT_TRUE(run(engine->stop()).has_value());
  EXPECT_EQ(engine->pending_count(), 0u);
  engine.reset();
  Agent::close_fd(agent.engine_stdin);
  Agent::close_fd(agent.engine_stdout);
}

TEST_F(Engine, RoundTripAndNumbering) {
  engine = std::make_shared<ControlProtocol>(5s);
  // A call that fails still uses up its number.
  ASSERT_FALSE(run(engine->send_control_request("s", "{}")).has_value());
  ASSERT_TRUE(run(engine->start(agent.engine_stdin, agent.engine_stdout)).has_value());
  EXPECT_TRUE(run(engine->is_running()).value());

  // The failed call before start used sdk_1, so this first real request is sdk_2. Its data's keys
  // are sorted on the wire.
  auto r = request("ping", R"({"b":2,"a":1})");
  EXPECT_EQ(agent.read_line(),
            R"({"data":{"a":1,"b":2},"request_id":"sdk_2","subtype":"ping","type":"control"})");
  agent.write(R"({"type":"control","subtype":"any","request_id":"sdk_2","data":{"z":[],"y":1}})"
              "\n");
  auto result = get(r);
  ASSERT_TRUE(result.has_value());
  // The request resolves to the reply's data, normalised with sorted keys and compact.
  EXPECT_EQ(*result, R"({"y":1,"z":[]})");
  // The reply also reaches the conversation, as received.
  EXPECT_EQ(recv(),
            R"({"type":"control","subtype":"any","request_id":"sdk_2","data":{"z":[],"y":1}})");

  // The reply has no data member, so the request resolves to "{}".
  auto bare = request("s", "x");
  EXPECT_EQ(agent.read_request_id(), "sdk_3");
  agent.write(reply("sdk_3", ""));
  EXPECT_EQ(get(bare), "{}");
  EXPECT_EQ(engine->pending_count(), 0u);
}

TEST_F(Engine, RepliesInReverseOrderReachTheirOwnRequests) {
  start();
  std::vector<Request> requests;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    requests.push_back(request("s", std::to_string(i)));
    ids.push_back(agent.read_request_id());  // one at a time, so numbering is known
  }
  ASSERT_EQ(ids, (std::vector<std::string>{"sdk_1", "sdk_2", "sdk_3"}));
  // Replies are written in reverse, each with data i*10, so a mismatch would show a wrong number.
  for (int i = 2; i >= 0; --i) agent.write(reply(ids[i], ",\"data\":" + std::to_string(i * 10)));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(requests[i]), std::to_string(i * 10));
}

TEST_F(Engine, TimedOutRequestLeavesNoEntryAndItsLateReplyIsPassedOn) {
  // A 100 ms timeout makes the request fail before the test replies.
  start(100ms);
  auto r = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  auto result = get(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), VelnorError::timeout("control request \"sdk_1\" timed out"));
  EXPECT_EQ(result.error().display(), "timeout: control request \"sdk_1\" timed out");
  EXPECT_EQ(engine->pending_count(), 0u);

  agent.write(reply("sdk_1"));
  // The late reply is passed on as a conversation line, without its line feed.
  EXPECT_EQ(recv(), reply("sdk_1").substr(0, reply("sdk_1").size() - 1));
}

TEST_F(Engine, ControlResponseLinesDoNotResolveRequests) {
  // A control_response line never resolves a request. It only reaches the conversation, and the
  // request then times out after 200 ms.
  start(200ms);
  auto r = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  std::string line = R"({"type":"control_response","request_id":"sdk_1","subtype":"s","data":1})";
  agent.write(line + "\n");
  EXPECT_EQ(recv(), line);
  auto result = get(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), VelnorError::Kind::Timeout);
}

TEST_F(Engine, CancelledRequestLeavesNoEntry) {
  start();
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto strand = rt::Runtime::get()->make_strand();
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  // The completion handler sets true when the coroutine ended with an exception, which is how
  // cancellation surfaces here.
  asio::co_spawn(strand, engine->send_control_request("s", "{}"),
                 asio::bind_cancellation_slot(
                     signal->slot(), [signal, done](std::exception_ptr e, Result<std::string>) {
                       done->set_value(e != nullptr);
                     }));
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  EXPECT_EQ(engine->pending_count(), 1u);
  // Emitted through the strand the request runs on, not from the test thread.
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(finished.get());  // ended by cancellation, not by a result
  EXPECT_EQ(engine->pending_count(), 0u);

  agent.write(reply("sdk_1"));
  EXPECT_EQ(recv(), reply("sdk_1").substr(0, reply("sdk_1").size() - 1));
  // Numbering continues at sdk_2 after the cancelled request.
  auto next = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_2");
  agent.write(reply("sdk_2", R"(,"data":2)"));
  EXPECT_EQ(get(next), "2");
}

TEST_F(Engine, SendsFailOnceTheWriteLoopHasEnded) {
  start(50ms);
  Agent::close_fd(agent.stdin_read);  // the next write fails and ends the write loop
  // A request queued before the loop noticed times out; after that, sends are refused.
  Result<std::string> result = std::unexpected(VelnorError::other(""));
  ASSERT_TRUE(eventually([&] {
    // Each attempt may still time out after 50 ms until the write loop notices the failure. The
    // loop repeats until a Protocol error appears.
    result = run(engine->send_control_request("s", "{}"));
    return !result && result.error().kind() == VelnorError::Kind::Protocol;
  }));
  EXPECT_EQ(result.error(), VelnorError::protocol("failed to send control request"));
  EXPECT_EQ(engine->pending_count(), 0u);
  auto resp = run(engine->send_control_response("x", "s", "{}"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(), VelnorError::protocol("failed to send control response"));
  EXPECT_TRUE(run(engine->is_running()).value());  // the flag does not follow the loops
}

TEST_F(Engine, ResponsesAreWrittenAsGiven) {
  start();
  // The response needs no matching request. Its data, not JSON, goes as a string.
  ASSERT_TRUE(run(engine->send_control_response("nobody_asked", "can_use_tool", "not json")));
  EXPECT_EQ(agent.read_line(),
            R"({"data":"not json","request_id":"nobody_asked","subtype":"can_use_tool",)"
            R"("type":"control_response"})");
}

TEST_F(Engine, LinesAreTrimmedBlankLinesSkippedAndEndOfInputDrains) {
  start();
  // CR LF endings and a leading no-break space are trimmed, blank and white-space-only lines are
  // skipped, and a last line without a line feed is delivered at end of input.
  agent.write("  first \r\n\n \t \r\n\xc2\xa0second\n");
  agent.write("last without line feed ");
  Agent::close_fd(agent.stdout_write);
  EXPECT_EQ(recv(), "first");
  EXPECT_EQ(recv(), "second");
  EXPECT_EQ(recv(), "last without line feed");
  // After the end, every further recv keeps returning nothing.
  EXPECT_EQ(recv(), std::nullopt);
  EXPECT_EQ(recv(), std::nullopt);
}

TEST_F(Engine, TryRecvAnswersOnlyWhatIsKnownAtOnce) {
  using Ready = std::optional<std::optional<std::string>>;
  engine = std::make_shared<ControlProtocol>(5s);
  // Three answers: outer empty means it would have to wait, inner empty means no more lines, and a
  // value is a line ready now.
  EXPECT_EQ(engine->try_recv_message(), Ready(std::optional<std::string>()));  // no queue: None
  ASSERT_TRUE(run(engine->start(agent.engine_stdin, agent.engine_stdout)).has_value());
  EXPECT_EQ(engine->try_recv_message(), std::nullopt);  // would have to wait

  agent.write("one\ntwo\n");
  EXPECT_EQ(recv(), "one");
  Ready got;
  // Polled because "two" may not be queued yet when recv for "one" returns.
  ASSERT_TRUE(eventually([&] { return (got = engine->try_recv_message()).has_value(); }));
  EXPECT_EQ(got, Ready(std::optional<std::string>("two")));
  Agent::close_fd(agent.stdout_write);
  ASSERT_TRUE(eventually([&] { return (got = engine->try_recv_message()).has_value(); }));
  EXPECT_EQ(got, Ready(std::optional<std::string>()));
}

TEST_F(Engine, LongLinesSpanningManyReads) {
  start();
  // Lines larger than the read buffer must be assembled across several reads.
  std::string big(3 * kReadBufferSize + 17, 'x');
  agent.write(big + "\n" + big + "y\nz\n");
  EXPECT_EQ(recv(), big);
  EXPECT_EQ(recv(), big + "y");
  EXPECT_EQ(recv(), "z");
}

// Collects the warnings the engine logs.
struct WarningSink : velnor::log::Sink {
  // Guards messages, since the engine may log from the runtime's threads.
  std::mutex mutex;
  std::vector<std::string> messages;
  void event(const velnor::log::Event& e) override {
    // Keeps only warnings aimed at the "control" target.
    if (e.level != velnor::log::Level::Warn || e.target != "control") return;
    std::lock_guard lock(mutex);
    messages.emplace_back(e.message);
  }
};

TEST_F(Engine, InvalidUtf8LineIsSkippedWithAWarningAndReadingGoesOn) {
  auto sink = std::make_shared<WarningSink>();
  velnor::log::set_sink(sink, velnor::log::Level::Warn);
  start();
  // The middle line holds invalid bytes and is dropped. "three" still arrives.
  agent.write("one\ntw\xff\xfeo\nthree\n");
  EXPECT_EQ(recv(), "one");
  EXPECT_EQ(recv(), "three");
  // The sink is removed before its messages are read, so no new event arrives during the check.
  velnor::log::set_sink(nullptr);
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->messages,
            std::vector<std::string>{"skipped an incoming line that is not valid UTF-8"});
}

TEST_F(Engine, LineLongerThanTheMaximumIsSkippedWithAWarning) {
  auto sink = std::make_shared<WarningSink>();
  velnor::log::set_sink(sink, velnor::log::Level::Warn);
  // A maximum line length of 100. The 100-character line below still arrives, so the maximum is
  // inclusive, while the long line spanning several reads is skipped with one warning.
  start(5s, 100);
  std::string big(3 * kReadBufferSize, 'x');
  agent.write("one\n" + big + "\n" + std::string(100, 'y') + "\n");
  EXPECT_EQ(recv(), "one");
  EXPECT_EQ(recv(), std::string(100, 'y'));
  velnor::log::set_sink(nullptr);
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->messages, std::vector<std::string>{"skipping a line longer than the maximum"});
}

TEST_F(Engine, StopFailsWaitingRequestsAtOnce) {
  start(60s);  // far beyond the bound of get(): only the stop can end the wait
  auto r = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  // stop fails the waiting request at once with an "abandoned" error.
  ASSERT_TRUE(run(engine->stop()).has_value());
  auto result = get(r);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            VelnorError::protocol("control request \"sdk_1\" abandoned: the protocol stopped"));
  EXPECT_EQ(engine->pending_count(), 0u);
}

TEST_F(Engine, ReplyBehindAFullConversationQueueIsFound) {
  // Four queue capacities of unread lines sit ahead of the reply. The reply must still resolve its
  // request, and every line then comes through in order, with the reply last.
  start(60s);
  // Enough lines for several reads, all left unread.
  std::string lines;
  const std::size_t count = 4 * kQueueCapacity;
  for (std::size_t i = 0; i < count; ++i) lines += "line " + std::to_string(i) + " " + std::string(40, '.') + "\n";
  agent.write(lines);
  auto r = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  agent.write(reply("sdk_1"));
  EXPECT_EQ(get(r), R"({"ok":1})");
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(recv(), "line " + std::to_string(i) + " " + std::string(40, '.'));
  }
  EXPECT_EQ(recv(), reply("sdk_1").substr(0, reply("sdk_1").size() - 1));
}

TEST_F(Engine, StartAgainEndsTheEarlierLoopsFirst) {
  start(60s);
  auto r = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  Agent second;
  // A second start while a request waits closes the first agent's input and fails that request.
  // Numbering carries on at sdk_2.
  ASSERT_TRUE(run(engine->start(second.engine_stdin, second.engine_stdout)).has_value());
  EXPECT_EQ(agent.read_line(), "<eof>");  // the first agent's input is closed
  EXPECT_EQ(get(r).error().kind(), VelnorError::Kind::Protocol);
  auto r2 = request("s", "{}");
  EXPECT_EQ(second.read_request_id(), "sdk_2");
  second.write(reply("sdk_2"));
  EXPECT_EQ(get(r2), R"({"ok":1})");
}

TEST_F(Engine, StopClosesBothDescriptorsAndDrains) {
  start();
  auto r = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  // Once the reply has resolved the request, the lines before it are queued.
  agent.write("a\nb\n" + reply("sdk_1"));
  ASSERT_TRUE(get(r).has_value());
  ASSERT_TRUE(run(engine->stop()).has_value());
  EXPECT_FALSE(run(engine->is_running()).value());
  EXPECT_EQ(agent.read_line(), "<eof>");
  EXPECT_EQ(run(engine->send_control_request("s", "{}")).error(),
            VelnorError::protocol("control protocol not started"));
  EXPECT_EQ(run(engine->send_control_response("x", "s", "{}")).error(),
            VelnorError::protocol("control protocol not started"));
  EXPECT_EQ(recv(), "a");
  EXPECT_EQ(recv(), "b");
  std::optional<std::string> rest = recv();  // the reply line, unless stop came first
  if (rest) {
    EXPECT_EQ(recv(), std::nullopt);
  }
  // The engine's read end is closed: writing to it now fails.
  EXPECT_TRUE(eventually([&] { return ::write(agent.stdout_write, "x\n", 2) < 0; }));
  // errno is left by the last failed write. With SIGPIPE ignored, the error is EPIPE.
  EXPECT_EQ(errno, EPIPE);
  // A second stop is harmless.
  EXPECT_TRUE(run(engine->stop()).has_value());
}

TEST_F(Engine, SecondStartKeepsNumberingAndUsesTheNewDescriptors) {
  start();
  auto r1 = request("s", "{}");
  ASSERT_EQ(agent.read_request_id(), "sdk_1");
  agent.write(reply("sdk_1"));
  ASSERT_TRUE(get(r1).has_value());
  ASSERT_TRUE(run(engine->stop()).has_value());

  Agent second;
  ASSERT_TRUE(run(engine->start(second.engine_stdin, second.engine_stdout)).has_value());
  auto r2 = request("s", "{}");
  // Numbering carries on across stop and start, so the next id is sdk_2.
  EXPECT_EQ(second.read_request_id(), "sdk_2");
  second.write(reply("sdk_2"));
  EXPECT_EQ(get(r2), R"({"ok":1})");
  // The first start's line was drained by no one; the new queue holds only new lines.
  EXPECT_EQ(recv(), reply("sdk_2").substr(0, reply("sdk_2").size() - 1));
}

TEST_F(Engine, LoopsOutliveTheEngineUntilInputEnds) {
  start();
  // Dropping the engine does not end its loops. The poll below times out with no end of input,
  // because the write side is still held open.
  engine.reset();
  // The write loop still holds the descriptor open until the read loop ends.
  pollfd p{agent.stdin_read, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);
  // Closing the agent's output ends the read loop, which then releases the engine's write side.
  Agent::close_fd(agent.stdout_write);
  EXPECT_EQ(agent.read_line(), "<eof>");
}

TEST_F(Engine, UnusableDescriptorsEndTheLoopsAtOnce) {
  engine = std::make_shared<ControlProtocol>(5s);
  // start succeeds even with -1 descriptors. The loops end at once, so recv yields nothing and
  // sends soon fail. The test closes the unused pipe ends itself.
  ASSERT_TRUE(run(engine->start(-1, -1)).has_value());
  EXPECT_EQ(recv(), std::nullopt);
  EXPECT_TRUE(eventually([&] {
    return run(engine->send_control_response("x", "s", "{}")).error() ==
           VelnorError::protocol("failed to send control response");
  }));
  Agent::close_fd(agent.engine_stdin);
  Agent::close_fd(agent.engine_stdout);
}

TEST_F(Engine, FullConversationQueueHoldsBackTheReader) {
  start();
  std::string lines;
  // Twice the queue capacity of lines. All must arrive in order, so a full queue makes the reader
  // wait rather than drop lines.
  for (std::size_t i = 0; i < 2 * kQueueCapacity; ++i) lines += "line" + std::to_string(i) + "\n";
  agent.write(lines);
  for (std::size_t i = 0; i < 2 * kQueueCapacity; ++i) {
    ASSERT_EQ(recv(), "line" + std::to_string(i));
  }
}

}  // namespace
}  // namespace velnor::control
