// ByteStreams over real pipes: the test writes the agent's output and reads
// the agent's input.
#include "vantle/jsonrpc.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <atomic>
#include <thread>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace vantle;
using namespace std::chrono_literals;

namespace {

// Two pipes between the test and a connection that plays the client side: the connection writes
// into one and reads from the other, while the test reads the first and writes the second as if it
// were the agent.
struct Pipes {
  int agent_stdin_r, agent_stdin_w;    // connection writes, test reads
  int agent_stdout_r, agent_stdout_w;  // test writes, connection reads
  Pipes() {
    // Ignoring SIGPIPE turns a write into a pipe whose reader has gone into a -1 return with errno
    // EPIPE instead of a signal that ends the process;
    // AnnouncedEndStopsReadingWhileTheWriterStaysOpen checks for exactly that return.
    std::signal(SIGPIPE, SIG_IGN);
    int a[2], b[2];
    // O_CLOEXEC keeps these descriptors out of any process started while the tests run; by the
    // POSIX pipe convention index 0 of each pair is the read end and index 1 the write end.
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    agent_stdin_r = a[0];
    agent_stdin_w = a[1];
    agent_stdout_r = b[0];
    agent_stdout_w = b[1];
  }
  ByteStreams streams(asio::io_context& io) {
    // The stream descriptors take the connection's two ends, and asio closes a descriptor it holds
    // when it is destroyed, so the destructor closes only the test's reading end and close_output
    // the test's writing end.
    return ByteStreams(asio::posix::stream_descriptor(io, agent_stdin_w),
                       asio::posix::stream_descriptor(io, agent_stdout_r));
  }
  void write(std::string_view bytes) const {
    // The write blocks until every byte fits in the pipe, so one call must stay under the pipe's
    // capacity unless the connection reads meanwhile; the tests that send a lot pump the
    // io_context between pieces or use a non-blocking descriptor.
    ASSERT_EQ(::write(agent_stdout_w, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Closing the only write end of the agent's output is what the connection's reader sees as end
  // of input; most tests need it before wait_for_end can see the serve task finish.
  void close_output() { ::close(agent_stdout_w); }
  // Everything the connection wrote, up to the end of its stream.
  std::string read_all() const {
    std::string out;
    char buf[4096];
    // read returns 0 only once every write end of the agent's input is closed, which here means
    // the connection has dropped its writer, so this loop blocks until then; it is called only
    // after the connection has ended.
    for (;;) {
      ssize_t n = ::read(agent_stdin_r, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // Only agent_stdin_r is still the test's to close: the two connection ends belong to the stream
  // descriptors and agent_stdout_w is closed by close_output.
  ~Pipes() { ::close(agent_stdin_r); }
};

Outcome wait_for_end(asio::io_context& io, velnor::rt::OneshotReceiver<Outcome>& ended) {
  // Drives the io_context one handler at a time, for at most five seconds, until the serve task
  // has sent its Outcome; restart is needed before each run because an io_context that ran out of
  // work stays stopped.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended.is_ready() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(50ms);
  }
  // Fifty further polls let handlers queued around the end, such as the writer finishing, run
  // before the test reads the pipe; if the outcome never arrived the result is a -1 "timed out"
  // error, so the test fails instead of hanging.
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.poll();
  }
  auto v = ended.try_recv();
  if (!v) return std::unexpected(AcpError::from_code(-1, "timed out"));
  return *v;
}

void pump(asio::io_context& io) {
  // Runs whatever the last write made ready for up to 20 ms, long enough for the reader, the
  // dispatch and any handler to react in these small tests.
  io.restart();
  io.run_for(20ms);
}

}  // namespace

TEST(ByteStreamsTest, LinesAreSplitJoinedAndTerminatedLikeText) {
  asio::io_context io;
  Pipes p;
  std::vector<std::string> seen;
  auto conn = JrHandlerChain()
                  .with_notification_handler<UntypedMessage>([&](UntypedMessage m, JrConnectionCx) -> Task {
                    seen.push_back(m.method);
                    co_return Outcome{};
                  })
                  .connect_to(p.streams(io));
  ASSERT_TRUE(conn);
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  // One write carries a line ended by CR LF, an empty line, and the first half of the next
  // message; the CR goes with the LF, the empty line is a line of its own, and the half message
  // stays buffered until the next write completes it.
  p.write("{\"method\":\"n1\"}\r\n\n{\"method\":");
  pump(io);
  p.write("\"n2\"}\n{\"method\":\"n3\"}");  // the last line has no line feed
  pump(io);
  // The end of input is what lets the final unterminated n3 line count as a line, and r being a
  // success shows that ending the input is a normal end for the connection.
  p.close_output();
  Outcome r = wait_for_end(io, ended);
  EXPECT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<std::string>{"n1", "n2", "n3"}));
  // The empty line was answered; the connection's end closed the agent's input.
  EXPECT_EQ(p.read_all(), "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n");
}

TEST(ByteStreamsTest, LongLineAcrossManyReads) {
  asio::io_context io;
  Pipes p;
  std::string got;
  auto conn = JrHandlerChain()
                  .with_notification_handler<UntypedMessage>([&](UntypedMessage m, JrConnectionCx) -> Task {
                    got = m.params.at("text").get<std::string>();
                    co_return Outcome{};
                  })
                  .connect_to(p.streams(io));
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  std::string text(50000, 'x');
  // The line is 34 bytes of prefix, 50000 of text and 4 of closing, 50038 in all, so the 7000-byte
  // pieces below make eight writes, the last of 1038 bytes, and the message must be joined from
  // all of them.
  std::string line = R"({"method":"big","params":{"text":")" + text + "\"}}\n";
  for (std::size_t i = 0; i < line.size(); i += 7000) {
    p.write(std::string_view(line).substr(i, 7000));
    pump(io);
  }
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  EXPECT_EQ(got, text);
}

TEST(ByteStreamsTest, InvalidUtf8IsReplacedAndTheConnectionGoesOn) {
  asio::io_context io;
  Pipes p;
  std::vector<std::string> seen;
  auto conn = JrHandlerChain()
                  .with_notification_handler<UntypedMessage>([&](UntypedMessage m, JrConnectionCx) -> Task {
                    seen.push_back(m.method + "|" + (m.params.is_object() ? m.params.value("t", "") : ""));
                    co_return Outcome{};
                  })
                  .connect_to(p.streams(io));
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  // A stray byte, a truncated sequence and an encoded surrogate: each
  // invalid sequence reads as one U+FFFD, the rest of the line as sent.
  p.write("{\"method\":\"a\xff\",\"params\":{\"t\":\"x\xe2\x82y\"}}\n"
          "{\"method\":\"b\",\"params\":{\"t\":\"\xed\xa0\x80\"}}\n"
          "{\"method\":\"c\"}\n");
  pump(io);
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  EXPECT_EQ(seen, (std::vector<std::string>{"a\xEF\xBF\xBD|x\xEF\xBF\xBDy",
                                            "b|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "c|"}));
  // The replaced lines still read as notifications, so nothing is answered and the agent's input
  // receives no bytes at all.
  EXPECT_EQ(p.read_all(), "");
}

TEST(ByteStreamsTest, UnreadableRequestsAreAnsweredWithTheirId) {
  asio::io_context io;
  Pipes p;
  std::vector<std::string> seen;
  auto conn = JrHandlerChain()
                  .with_notification_handler<UntypedMessage>([&](UntypedMessage m, JrConnectionCx) -> Task {
                    seen.push_back(m.method);
                    co_return Outcome{};
                  })
                  .connect_to(p.streams(io));
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  // Two hundred nested empty lists go past the reader's nesting limit, as the "recursion limit
  // exceeded" data checked below shows, while the escaped lone surrogate in the next two lines is
  // not valid JSON text.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  p.write(R"({"jsonrpc":"2.0","id":7,"method":"x","params":{"d":)" + deep + "}}\n" +
          R"({"jsonrpc":"2.0","id":"s","method":"x","params":{"t":"\ud800"}})" "\n" +
          R"({"jsonrpc":"2.0","method":"x","params":{"t":"\ud800"}})" "\n" +
          R"({"method":"after"})" "\n");
  pump(io);
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  // None of the three broken lines reaches a handler, and the "after" line behind them still does,
  // so an unreadable line does not end the connection.
  EXPECT_EQ(seen, std::vector<std::string>{"after"});
  std::vector<Json> answers;
  std::string out = p.read_all();
  // Splits the agent's input at each line feed; the connection ended first, so every answer is
  // complete and followed by its line feed.
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    answers.push_back(Json::parse(out.substr(at, nl - at)));
  }
  ASSERT_EQ(answers.size(), 3u);
  // A request whose body could not be read still has its id recovered, and it is answered with
  // -32600 and the reader's complaint in data, not the -32700 used when no id can be found.
  EXPECT_EQ(answers[0]["id"], 7);
  EXPECT_EQ(answers[0]["error"]["code"], -32600);
  EXPECT_TRUE(answers[0]["error"]["data"].get<std::string>().starts_with("recursion limit exceeded"));
  EXPECT_EQ(answers[1]["id"], "s");
  EXPECT_EQ(answers[1]["error"]["code"], -32600);
  EXPECT_TRUE(answers[1]["error"]["data"].get<std::string>().starts_with("invalid JSON"));
  // A notification has no id to answer with.
  EXPECT_EQ(answers[2], Json::parse(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})"));
}

TEST(ByteStreamsTest, LineLongerThanTheMaximumEndsTheConnection) {
  asio::io_context io;
  Pipes p;
  int seen = 0;
  auto conn = JrHandlerChain()
                  .with_notification_handler<UntypedMessage>([&](UntypedMessage, JrConnectionCx) -> Task {
                    ++seen;
                    co_return Outcome{};
                  })
                  .connect_to(p.streams(io).max_line_length(64));
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  p.write(R"({"method":"short","params":{}})" "\n");
  p.write(R"({"method":"long","params":{"text":")" + std::string(100, 'x') + "\"}}\n");
  Outcome r = wait_for_end(io, ended);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), -32603);
  EXPECT_EQ(r.error().data, Json("a line is longer than the maximum of 64 bytes"));
  EXPECT_EQ(seen, 1);
  p.close_output();
}

TEST(ByteStreamsTest, ReaderStopsWhileItsMessagesAreNotTaken) {
  asio::io_context io;
  Pipes p;
  ::fcntl(p.agent_stdout_w, F_SETFL, O_NONBLOCK);
  // into_server yields the raw channel of parsed messages and the task that fills it, with no
  // handler chain, so nothing takes messages unless the test does.
  auto [channel, task] = p.streams(io).into_server();
  asio::co_spawn(io, std::move(task), asio::detached);
  // Far more than the queue, a pipe buffer and one read chunk together.
  const std::string line = R"({"method":"n","params":{"text":")" + std::string(200, 'x') + "\"}}\n";
  const std::size_t total = 20'000;
  std::string pending;
  std::size_t written = 0;
  for (int round = 0; round < 200; ++round) {
    // Tops up what waits to be written to at least 64 KiB while lines remain: on the first round
    // 278 lines of 236 bytes, 65608 bytes.
    while (pending.size() < (1 << 16) && written < total) {
      pending += line;
      ++written;
    }
    ssize_t n = ::write(p.agent_stdout_w, pending.data(), pending.size());
    if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
    pump(io);
    // Filling stops once the reader's queue holds its full capacity and the pipe has refused a
    // write, the state the test wants to observe; the 200 rounds bound the loop if that never
    // happens.
    if (channel.rx.size() >= ByteStreams::kIncomingCapacity && n <= 0) break;
  }
  // Nobody takes messages: the reader holds at most the queue's worth and
  // leaves the rest in the pipe, where the writer is blocked.
  for (int i = 0; i < 5; ++i) pump(io);
  EXPECT_EQ(channel.rx.size(), ByteStreams::kIncomingCapacity);
  // With the queue full the reader no longer drains the pipe, so one more line cannot fit and the
  // non-blocking write fails with EAGAIN.
  EXPECT_EQ(::write(p.agent_stdout_w, line.data(), line.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Taking them lets it go on.
  std::size_t taken = 0;
  // Each round empties the queue, writes until the pipe refuses more or all lines are out, and
  // lets the reader run; every item taken must be a parsed message, and the final count shows none
  // was lost while the reader waited.
  for (int round = 0; round < 2000 && taken < total; ++round) {
    while (channel.rx.size() > 0) {
      auto item = channel.rx.try_recv();
      ASSERT_TRUE(item && *item);
      ++taken;
    }
    while (!pending.empty() || written < total) {
      while (pending.size() < (1 << 16) && written < total) {
        pending += line;
        ++written;
      }
      ssize_t n = ::write(p.agent_stdout_w, pending.data(), pending.size());
      if (n <= 0) break;
      pending.erase(0, static_cast<std::size_t>(n));
    }
    pump(io);
  }
  EXPECT_EQ(taken, total);
  // Both ends finish: the reader at the end of its input, the writer once
  // nothing can be sent any more.
  p.close_output();
  // Assigning an empty Channel drops the test's ends of the queues, so the server task is left
  // with no one to send to or receive from.
  channel = Channel{};
  for (int i = 0; i < 10; ++i) pump(io);
}

TEST(ByteStreamsTest, MessagesAreWrittenAsLinesInQueueOrder) {
  asio::io_context io;
  Pipes p;
  auto conn = JrHandlerChain().connect_to(p.streams(io));
  JrConnectionCx cx = conn->cx();
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  EXPECT_TRUE(cx.send_notification(UntypedMessage{"first", Json{{"b", 1}, {"a", 2}}}));
  EXPECT_TRUE(cx.send_notification(UntypedMessage{"second", Json()}));
  EXPECT_TRUE(cx.send_error_notification(internal_error("x")));
  pump(io);
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  // Members appear in key order, "a" before "b", whatever order the Json was built in; a
  // notification with null params is written without a params member, and an error notification
  // carries no id member.
  EXPECT_EQ(p.read_all(),
            "{\"jsonrpc\":\"2.0\",\"method\":\"first\",\"params\":{\"a\":2,\"b\":1}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"second\"}\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"Internal error\",\"data\":\"x\"}}\n");
}

TEST(ByteStreamsTest, UnserialisableResponseIsReplacedByInternalError) {
  asio::io_context io;
  Pipes p;
  auto conn = JrHandlerChain()
                  .with_request_handler<UntypedMessage>([](UntypedMessage, JrRequestCx<Json> cx) -> Task {
                    // The response holds a string the JSON writer cannot encode, so the connection
                    // sends a plain -32603 Internal error in its place, keeping the id 3 so the
                    // agent's request is still answered.
                    co_return std::move(cx).respond(Json(std::string("\xff")));
                  })
                  .connect_to(p.streams(io));
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  p.write("{\"method\":\"m\",\"id\":3}\n");
  pump(io);
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  EXPECT_EQ(p.read_all(), "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32603,\"message\":\"Internal error\"},\"id\":3}\n");
}

TEST(ByteStreamsTest, AMessageWithNoJsonTextFailsAtOnceAndNothingIsWritten) {
  asio::io_context io;
  Pipes p;
  auto conn = JrHandlerChain().connect_to(p.streams(io));
  JrConnectionCx cx = conn->cx();
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  const double nan = std::nan("");
  std::optional<JrResult<Json>> result;
  // block_task turns the request into a task whose completion handler receives the result; storing
  // it lets the test see that it arrived within a single pump.
  asio::co_spawn(io, cx.send_request(UntypedMessage{"m", Json{{"x", nan}}}).block_task(),
                 [&](std::exception_ptr, JrResult<Json> r) { result = std::move(r); });
  // A notification has no answer to wait for, so its failure comes back directly from
  // send_notification.
  auto note = cx.send_notification(UntypedMessage{"n", Json::array({1, nan})});
  pump(io);
  ASSERT_TRUE(result.has_value());  // not waiting for an answer to a line never sent
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, AcpErrorCode::InternalError);
  EXPECT_EQ(result->error().to_string(), "Internal error: \"cannot write `m`: NaN has no JSON form\"");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().to_string(), "Internal error: \"cannot write `n`: NaN has no JSON form\"");
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  EXPECT_EQ(p.read_all(), "");
}

namespace {
// Keeps every log event, with its fields flattened into text as " name=value" pairs after the
// message, so tests can compare whole lines.
struct RecordingSink : velnor::log::Sink {
  struct Record {
    velnor::log::Level level;
    std::string target;
    std::string text;  // message and fields
  };
  // Guards records, which event appends to and at reads.
  std::mutex m;
  std::vector<Record> records;
  void event(const velnor::log::Event& e) override {
    std::string text(e.message);
    for (const auto& f : e.fields) text += " " + std::string(f.name) + "=" + f.value;
    std::lock_guard l(m);
    records.push_back({e.level, std::string(e.target), std::move(text)});
  }
  // Returns the texts logged at exactly this level, in the order logged; an empty target matches
  // every target.
  std::vector<std::string> at(velnor::log::Level level, std::string_view target = {}) {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (const auto& r : records) {
      if (r.level == level && (target.empty() || r.target == target)) out.push_back(r.text);
    }
    return out;
  }
};

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  // For example "a", line feed, "b" gives "a" and "b"; "a" with a trailing line feed gives only
  // "a"; empty text gives no lines; with no line feed left, substr clamps npos - at to the rest of
  // the text.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    out.emplace_back(text.substr(at, nl - at));
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}
}  // namespace

TEST(ByteStreamsTest, TrafficIsLoggedOneLinePerMessageAndDirection) {
  auto sink = std::make_shared<RecordingSink>();
  // Trace is the most verbose level, so every wire and warning line reaches the sink; the sink is
  // removed again before the checks, while the shared pointer keeps its records readable.
  velnor::log::set_sink(sink, velnor::log::Level::Trace);
  asio::io_context io;
  Pipes p;
  auto conn = JrHandlerChain().connect_to(p.streams(io));
  JrConnectionCx cx = conn->cx();
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  std::optional<JrResult<Json>> result;
  asio::co_spawn(io,
                 cx.send_request(UntypedMessage{"ping", Json{{"sessionId", "s1"}, {"pad", std::string(300, 'x')}}})
                     .block_task(),
                 [&](std::exception_ptr, JrResult<Json> r) { result = std::move(r); });
  pump(io);
  std::string ping;
  {
    char buf[4096];
    ssize_t n = ::read(p.agent_stdin_r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The ping request is under 4096 bytes, so one read takes it whole; its last byte, the line
    // feed, is dropped so that its size matches what the log reports.
    ping.assign(buf, static_cast<std::size_t>(n) - 1);
  }
  const std::string id = Json::parse(ping)["id"].get<std::string>();
  // Four lines from the agent: the ping's response, a request for a method nobody handles, a line
  // that is not JSON, and a notification nobody handles with a non-ASCII member name.
  const std::vector<std::string> read = {
      R"({"jsonrpc":"2.0","result":{"stopReason":"end_turn"},"id":")" + id + "\"}",
      R"({"jsonrpc":"2.0","method":"agent/ask","params":{"session_id":"s2"},"id":7})",
      "not json",
      R"({"jsonrpc":"2.0","method":"agent/note","params":{"sessionId":"s3","é":1}})",
  };
  for (const auto& line : read) p.write(line + "\n");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The ping's response arrives among other lines, so the io_context runs until the request has
  // its result rather than for a fixed time.
  while (!result && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(50ms);
  }
  ASSERT_TRUE(result && *result);
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  std::vector<std::string> written = lines_of(p.read_all());
  // The ping was read off the pipe earlier, so it goes first among what the connection wrote, to
  // line up with the "->" log lines in order.
  written.insert(written.begin(), ping);
  velnor::log::set_sink(nullptr);

  // One DEBUG line per message each way, in order, with its size.
  std::vector<std::string> out, in;
  for (const auto& text : sink->at(velnor::log::Level::Debug, kWireTarget)) {
    (text.starts_with("-> ") ? out : in).push_back(text);
  }
  ASSERT_EQ(out.size(), written.size());  // ping, the refusal, two errors without id
  ASSERT_EQ(in.size(), read.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each outgoing log line gives the byte size of the line it describes, without the line feed.
    EXPECT_NE(out[i].find("(" + std::to_string(written[i].size()) + " bytes) "), std::string::npos) << out[i];
  }
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_TRUE(in[i].starts_with("<- ")) << in[i];
    // Incoming lines are logged with their size and, being short, their full text.
    EXPECT_NE(in[i].find("(" + std::to_string(read[i].size()) + " bytes) " + read[i]), std::string::npos) << in[i];
  }
  EXPECT_TRUE(out[0].starts_with("-> ping id=\"" + id + "\" session=s1 (")) << out[0];
  // A long message shows its first 200 characters.
  std::string shown = out[0].substr(out[0].find(" bytes) ") + 8);
  // The ping is over 300 bytes, so the log shows its first 197 characters followed by "...", 200
  // characters in all.
  EXPECT_EQ(shown, ping.substr(0, 197) + "...");
  EXPECT_TRUE(out[1].starts_with("-> response id=7 (")) << out[1];
  EXPECT_TRUE(in[0].starts_with("<- response id=\"" + id + "\" (")) << in[0];
  // The session is taken from session_id here just as it is from sessionId in the notification
  // below.
  EXPECT_TRUE(in[1].starts_with("<- agent/ask id=7 session=s2 (")) << in[1];
  // "not json" is 8 bytes, and a line that cannot be read is logged as such together with its
  // text.
  EXPECT_TRUE(in[2].starts_with("<- unreadable line (8 bytes) not json")) << in[2];
  EXPECT_TRUE(in[3].starts_with("<- agent/note session=s3 (")) << in[3];

  // One WARN line per refusal: the request, the unreadable line, the notification.
  auto warnings = sink->at(velnor::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "answering agent/ask (id 7) with error -32601: Method not found");
  EXPECT_EQ(warnings[1], "an unreadable line; the peer is sent a Parse error");
  EXPECT_EQ(warnings[2], "no handler takes the notification agent/note; the peer is sent a Method not found error");

  // Nothing anywhere reads like the library's insides.
  std::lock_guard l(sink->m);
  for (const auto& r : sink->records) {
    // Internal type names and raw result spellings must not appear in any record, at any level.
    for (std::string_view inside : {"velnor::", "vantle::", "Request {", "Notification {", "UntypedMessage", "(null)", "Ok(", "Err("}) {
      EXPECT_EQ(r.text.find(inside), std::string::npos) << r.text;
    }
  }
}

TEST(ByteStreamsTest, ChannelServedAgainstChannelForwardsBothWays) {
  asio::io_context io;
  // Each duplex pair is two connected ends; serving left_near against right_near forwards what
  // arrives on one to the other.
  auto [left_near, left_far] = Channel::duplex();
  auto [right_near, right_far] = Channel::duplex();
  left_far.tx.try_send(parse_rpc_message(R"({"method":"to-right"})"));
  right_far.tx.try_send(parse_rpc_message(R"({"method":"to-left"})"));
  // Clearing the far senders ends both inputs once their one message is read, which lets serve
  // finish with a success within the 200 ms run.
  left_far.tx = {};
  right_far.tx = {};
  std::optional<Outcome> r;
  asio::co_spawn(io, std::move(left_near).serve(std::move(right_near)),
                 [&](std::exception_ptr, Outcome o) { r = o; });
  io.run_for(200ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  auto a = right_far.rx.try_recv();
  auto b = left_far.rx.try_recv();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(std::get<RpcRequest>(**a).method, "to-right");
  EXPECT_EQ(std::get<RpcRequest>(**b).method, "to-left");
}

TEST(ByteStreamsTest, UnreadableRepliesCompleteTheRequestsTheyName) {
  asio::io_context io;
  Pipes p;
  auto conn = JrHandlerChain().connect_to(p.streams(io));
  JrConnectionCx cx = conn->cx();
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  // Three requests are in flight at once, each completed into its own slot; a slot stays empty
  // until its request completes.
  std::vector<std::optional<JrResult<Json>>> results(3);
  for (std::size_t i = 0; i < results.size(); ++i) {
    asio::co_spawn(io, cx.send_request(UntypedMessage{"m" + std::to_string(i), Json::object()}).block_task(),
                   [&results, i](std::exception_ptr, JrResult<Json> r) { results[i] = std::move(r); });
  }
  pump(io);
  // The three requests as written, one per line.
  std::vector<std::string> ids;
  {
    char buf[4096];
    ssize_t n = ::read(p.agent_stdin_r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string_view all(buf, static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < all.size();) {
      std::size_t nl = all.find('\n', at);
      // The connection gives requests string ids; the test needs them to write replies that name
      // each request.
      ids.push_back(Json::parse(all.substr(at, nl - at))["id"].get<std::string>());
      at = nl + 1;
    }
  }
  ASSERT_EQ(ids.size(), 3u);
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Reply 0 nests too deep to read, reply 1 uses the NaN spelling the reader accepts, and reply 2
  // uses a lowercase spelling it rejects; only the first and third are broken lines.
  p.write(R"({"jsonrpc":"2.0","id":")" + ids[0] + R"(","result":)" + deep + "}\n");
  p.write(R"({"jsonrpc":"2.0","id":")" + ids[1] + R"(","result":{"sessionId":"s","x":NaN}})" "\n");
  p.write(R"({"jsonrpc":"2.0","id":")" + ids[2] + R"(","result":{"x":nan}})" "\n");
  auto deadline = std::chrono::steady_clock::now() + 5s;
  auto all_done = [&] {
    return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
  };
  while (!all_done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(50ms);
  }
  ASSERT_TRUE(all_done());
  ASSERT_FALSE(*results[0]);
  // A broken reply that still names its request completes that request with a ParseError carrying
  // the reader's complaint.
  EXPECT_EQ(results[0]->error().kind, AcpErrorCode::ParseError);
  EXPECT_TRUE(results[0]->error().message.starts_with("unreadable response: recursion limit exceeded"))
      << results[0]->error().message;
  ASSERT_TRUE(*results[1]);
  EXPECT_TRUE(std::isnan((**results[1])["x"].get<double>()));
  ASSERT_FALSE(*results[2]);
  EXPECT_EQ(results[2]->error().kind, AcpErrorCode::ParseError);
  EXPECT_TRUE(results[2]->error().message.starts_with("unreadable response: invalid JSON"));
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  // The agent is still told about each line it broke, as for any other.
  const std::string parse_error_line =
      "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null}\n";
  // Replies 0 and 2 each cost the agent a Parse error line with a null id; reply 1 costs nothing.
  EXPECT_EQ(p.read_all(), parse_error_line + parse_error_line);
}

TEST(ByteStreamsTest, AnnouncedEndStopsReadingWhileTheWriterStaysOpen) {
  asio::io_context io;
  Pipes p;
  // fire stands for the event that announces the end of input; wait_for turns its receiver into
  // the task end_input_after waits on.
  auto [fire, fired] = velnor::rt::oneshot<int>();
  auto wait_for = [](velnor::rt::OneshotReceiver<int> rx) -> Task {
    co_await rx.recv();
    co_return Outcome{};
  };
  std::vector<std::string> seen;
  auto conn = JrHandlerChain()
                  .with_notification_handler<UntypedMessage>([&](UntypedMessage m, JrConnectionCx) -> Task {
                    seen.push_back(m.method);
                    co_return Outcome{};
                  })
                  .connect_to(p.streams(io).end_input_after(wait_for(std::move(fired)), 500ms));
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  p.write("{\"method\":\"before\"}\n");
  pump(io);
  fire.send(1);
  // Written right after the announcement, so it falls inside the grace and is still handled.
  p.write("{\"method\":\"within-grace\"}\n");
  // The test still holds the writing end: only the announced end can stop it.
  EXPECT_TRUE(wait_for_end(io, ended));
  EXPECT_EQ(seen, (std::vector<std::string>{"before", "within-grace"}));
  // The reader let go of its end of the pipe.
  errno = 0;
  // The write fails with EPIPE rather than raising SIGPIPE because Pipes ignores that signal.
  EXPECT_EQ(::write(p.agent_stdout_w, "x\n", 2), -1);
  EXPECT_EQ(errno, EPIPE);
  p.close_output();
}

TEST(ByteStreamsTest, InputThatEndsFirstDropsTheWatcher) {
  asio::io_context io;
  Pipes p;
  // token's use count shows whether the watcher's coroutine frame, which holds a copy, still
  // exists.
  auto token = std::make_shared<int>(0);
  auto never = [](std::shared_ptr<int> held) -> Task {
    (void)held;
    co_return co_await pending_forever();
  };
  // The watcher never finishes, so the 10 ms grace never starts; only the end of input can stop
  // the reader.
  auto conn = JrHandlerChain().connect_to(p.streams(io).end_input_after(never(token), 10ms));
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  pump(io);
  EXPECT_EQ(token.use_count(), 2);  // the watcher waits
  p.close_output();
  EXPECT_TRUE(wait_for_end(io, ended));
  EXPECT_EQ(token.use_count(), 1);  // and was cancelled with the reader
}

TEST(ByteStreamsTest, ConcurrentSendersWriteWholeLinesAndEachGetsItsAnswer) {
  // Senders on several threads write their own lines; with the pipe shrunk
  // to one page most lines wait for the writer task behind earlier ones.
  asio::io_context io;
  Pipes p;
  ::fcntl(p.agent_stdin_w, F_SETPIPE_SZ, 4096);
  auto conn = JrHandlerChain().connect_to(p.streams(io));
  ASSERT_TRUE(conn);
  JrConnectionCx cx = conn->cx();
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  // The work guard keeps both runner threads inside io.run while the connection is idle; resetting
  // it near the end lets run return once the connection's tasks are done.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });

  constexpr int kSenders = 4;
  constexpr int kEach = 60;
  std::atomic<int> right{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // n is unique per request, e.g. sender 2 with i = 5 gives 2005, and the pad grows by 37
        // characters per request, from 200 to 2383, so lines of many sizes interleave.
        const int n = t * 1000 + i;
        Json params{{"n", n}, {"pad", std::string(200 + 37 * i, static_cast<char>('a' + t))}};
        cx.send_request(UntypedMessage{"echo", std::move(params)}).then([&, n](JrResult<Json> r) {
          // A reply counts as right only if it carries back this request's own n, which shows each
          // answer reached the request that sent it.
          if (r && r->is_object() && r->value("n", -1) == n) ++right;
          else ++wrong;
        });
      }
    });
  }
  // The peer answers every line with its params, in the order it reads them.
  int lines = 0;
  int torn = 0;
  std::string pending;
  char buf[8192];
  while (lines < kSenders * kEach) {
    ssize_t n = ::read(p.agent_stdin_r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      ++lines;
      // Parsing without exceptions marks text that is not JSON as discarded; a line spliced from
      // two senders would fail to parse or lack an id and count as torn.
      Json message = Json::parse(line, nullptr, false);
      if (message.is_discarded() || !message.contains("id")) {
        ++torn;
        continue;
      }
      Json reply{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", message["params"]}};
      // Echoes the params back as the result under the same id, which is what the senders check.
      p.write(reply.dump() + "\n");
    }
  }
  for (auto& s : senders) s.join();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Answers complete on the runner threads, so the test waits on the counters instead of driving
  // io itself.
  while (right + wrong < kSenders * kEach && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(right.load(), kSenders * kEach);
  EXPECT_EQ(wrong.load(), 0);
  p.close_output();
  work.reset();
  for (auto& r : runners) r.join();
  auto outcome = ended.try_recv();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

namespace {
// Takes the lines that start with {"u": and hands them on as one batch that
// appends them to `log` when delivered; counts the reader's ends.
class LoggingHooks final : public LineHooks {
 public:
  // Keeps a reference to log, which must outlive the hooks and every batch they hand out.
  explicit LoggingHooks(std::vector<std::string>& log) : log_(log) {}
  // Returning true tells the reader the line is taken here and must not go to the JSON-RPC path;
  // any other line is left to that path.
  bool read(std::string_view line) override {
    if (!line.starts_with(R"({"u":)")) return false;
    taken_.emplace_back(line);
    return true;
  }
  TakenLinesPtr taken() override {
    if (taken_.empty()) return nullptr;
    // std::exchange hands over the lines gathered since the last call and leaves taken_ empty, so
    // each line is in one batch only; with nothing gathered there is no batch to deliver.
    return std::make_shared<Batch>(log_, std::exchange(taken_, {}));
  }
  // What a reader that hands the lines out itself does with them.
  void log_here() {
    for (auto& line : taken_) log_.push_back("here " + line);
    taken_.clear();
  }
  // Counts how often the reader reports its end; the tests expect exactly once.
  void reader_ended() override { ++ended; }
  int ended = 0;

 private:
  // Appends its lines to the shared log, in the order they were read, when the connection delivers
  // it.
  struct Batch final : TakenLines {
    Batch(std::vector<std::string>& log, std::vector<std::string> lines) : log(log), lines(std::move(lines)) {}
    Task deliver() override {
      for (auto& line : lines) log.push_back(line);
      co_return Outcome{};
    }
    std::vector<std::string>& log;
    std::vector<std::string> lines;
  };
  std::vector<std::string>& log_;
  std::vector<std::string> taken_;
};
}  // namespace

// What the agent wrote before a response takes effect before the response
// completes its request: when the connection is idle (the reader may then
// complete it itself) and while a handler still holds an earlier message
// (everything after it waits its turn).
TEST(ByteStreamsTest, UpdatesWrittenBeforeAResponseArriveBeforeItCompletes) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "a handler holds an earlier notification" : "nothing in hand");
    asio::io_context io;
    Pipes p;
    std::vector<std::string> log;
    // The gate holds the notification handler between its two log entries until the test sends on
    // gate_tx.
    auto [gate_tx, gate_rx] = velnor::rt::oneshot<int>();
    auto hooks = std::make_shared<LoggingHooks>(log);
    auto conn = JrHandlerChain()
                    .with_notification_handler<UntypedMessage>(
                        [&log, rx = &gate_rx](UntypedMessage m, JrConnectionCx) -> Task {
                          log.push_back(m.method);
                          (void)co_await rx->recv();
                          log.push_back(m.method + " done");
                          co_return Outcome{};
                        })
                    .connect_to(p.streams(io).with_hooks(hooks));
    JrConnectionCx cx = conn->cx();
    auto ended = serve_detached(io.get_executor(), std::move(*conn));
    bool answered = false;
    // Logged where the response completes the request.
    cx.send_request(UntypedMessage{"m", Json::object()}).then([&](JrResult<Json> r) {
      EXPECT_TRUE(r);
      log.push_back("response");
      answered = true;
    });
    pump(io);
    char buf[4096];
    ssize_t n = ::read(p.agent_stdin_r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The request is small enough to arrive in one read, so the whole buffer is its line.
    std::string id = Json::parse(std::string_view(buf, static_cast<std::size_t>(n)))["id"].get<std::string>();
    if (held) {
      p.write(R"({"jsonrpc":"2.0","method":"hold","params":{}})" "\n");
      pump(io);
    }
    // Four lines in one write, with the response third, so the order in which the updates and the
    // response take effect can be compared with the order they were written.
    p.write(R"({"u":1})" "\n" R"({"u":2})" "\n" R"({"jsonrpc":"2.0","id":")" + id +
            R"(","result":{}})" "\n" R"({"u":3})" "\n");
    pump(io);
    if (held) {
      // Nothing overtakes the notification still in its handler.
      EXPECT_EQ(log, std::vector<std::string>{"hold"});
      gate_tx.send(1);
    }
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Four entries are expected without the held notification and six with it, its start and end
    // added.
    while (log.size() < (held ? 6u : 4u) && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(50ms);
    }
    ASSERT_TRUE(answered);
    std::vector<std::string> expected = {R"({"u":1})", R"({"u":2})", "response", R"({"u":3})"};
    if (held) expected.insert(expected.begin(), {"hold", "hold done"});
    EXPECT_EQ(log, expected);
    p.close_output();
    EXPECT_TRUE(wait_for_end(io, ended));
    // Once, so that what the hooks hold for the reads can go.
    EXPECT_EQ(hooks->ended, 1);
  }
}

// Read on the test's thread instead of a runtime task: where nothing is in
// flight at the connection, lines take effect right there (the tap's lines
// through the hook, responses completing their requests); otherwise they
// queue behind what the connection holds, in the same order.
TEST(ByteStreamsTest, DrivenInputKeepsTheOrderTheRuntimeReaderGives) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "a handler holds an earlier notification" : "nothing in hand");
    asio::io_context io;
    Pipes p;
    std::vector<std::string> log;
    auto [gate_tx, gate_rx] = velnor::rt::oneshot<int>();
    auto hooks = std::make_shared<LoggingHooks>(log);
    // DrivenInput lets the test thread do the reading the runtime's reader task would otherwise
    // do, once take_over has handed it over.
    auto input = std::make_shared<DrivenInput>();
    auto conn = JrHandlerChain()
                    .with_notification_handler<UntypedMessage>(
                        [&log, rx = &gate_rx](UntypedMessage m, JrConnectionCx) -> Task {
                          log.push_back(m.method);
                          (void)co_await rx->recv();
                          log.push_back(m.method + " done");
                          co_return Outcome{};
                        })
                    .connect_to(p.streams(io).with_hooks(hooks).driven_by(input));
    JrConnectionCx cx = conn->cx();
    auto ended = serve_detached(io.get_executor(), std::move(*conn));
    bool answered = false;
    cx.send_request(UntypedMessage{"m", Json::object()}).then([&](JrResult<Json> r) {
      EXPECT_TRUE(r);
      log.push_back("response");
      answered = true;
    });
    pump(io);
    char buf[4096];
    ssize_t n = ::read(p.agent_stdin_r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::string id = Json::parse(std::string_view(buf, static_cast<std::size_t>(n)))["id"].get<std::string>();
    // take_over is called after the request has gone out; a negative return means the input can no
    // longer be taken over, as after its end below.
    ASSERT_GE(input->take_over(), 0);
    pump(io);
    // Lines the hooks took while nothing was in flight are handed out here on the test thread and
    // marked "here" in the log, so the path each line took shows in the expected list.
    auto here = [&hooks] { hooks->log_here(); };
    if (held) {
      p.write(R"({"jsonrpc":"2.0","method":"hold","params":{}})" "\n");
      // read_some returns true while the input has not ended.
      EXPECT_TRUE(input->read_some(here));
      pump(io);
    }
    p.write(R"({"u":1})" "\n" R"({"u":2})" "\n" R"({"jsonrpc":"2.0","id":")" + id +
            R"(","result":{}})" "\n" R"({"u":3})" "\n");
    EXPECT_TRUE(input->read_some(here));
    std::vector<std::string> expected;
    if (held) {
      pump(io);
      // Nothing overtakes the notification still in its handler.
      EXPECT_EQ(log, std::vector<std::string>{"hold"});
      gate_tx.send(1);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (log.size() < 6u && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(50ms);
      }
      // Held: every line waits behind the held notification and is delivered on the runtime
      // through Batch::deliver, so no "here" prefix appears.
      expected = {"hold", "hold done", R"({"u":1})", R"({"u":2})", "response", R"({"u":3})"};
    } else {
      // Nothing in flight: the hook lines are handed out on the test thread, hence the prefix, and
      // the response completes its request between them.
      expected = {R"(here {"u":1})", R"(here {"u":2})", "response", R"(here {"u":3})"};
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(log, expected);
    // Held: the notification, two batches and the response woke the
    // connection's task; otherwise nothing did.
    EXPECT_EQ(input->on_runtime(), held ? 4u : 0u);
    p.close_output();
    // After close_output the next read sees the end of input and returns false, as does every read
    // after it.
    EXPECT_FALSE(input->read_some(here));
    EXPECT_TRUE(wait_for_end(io, ended));
    EXPECT_FALSE(input->read_some(here));
    // Once the input has ended it can no longer be taken over.
    EXPECT_EQ(input->take_over(), -1);
    EXPECT_EQ(hooks->ended, 1);
  }
}
