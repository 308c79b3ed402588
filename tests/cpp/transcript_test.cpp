// The transcript recorder: record texts, batching, stderr lines and exits.
#include "acp/transcript.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using velnor::TranscriptRecorder;
using vantle::Json;

namespace {

// A pipe whose read end the test drains without blocking.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  std::vector<Json> records() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(read_end, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<Json> out;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      out.push_back(Json::parse(pending.substr(0, nl)));
      pending.erase(0, nl + 1);
    }
    return out;
  }
  std::string pending;
};

struct Escape {
  std::string text;
  std::string json;
};

class TranscriptEscape : public ::testing::TestWithParam<Escape> {};

TEST_P(TranscriptEscape, WritesStrictJsonStrings) {
  std::string out;
  TranscriptRecorder::append_json_string(out, GetParam().text);
  EXPECT_EQ(out, GetParam().json);
  EXPECT_EQ(Json::parse(out).get<std::string>(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TranscriptEscape,
    ::testing::Values(Escape{"", "\"\""}, Escape{"plain", "\"plain\""},
                      Escape{"a\"b\\c", "\"a\\\"b\\\\c\""},
                      Escape{"\n\r\t", "\"\\n\\r\\t\""},
                      Escape{std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                      Escape{"\xc3\xa9\xe2\x98\x83\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x98\x83\xf0\x9f\x98\x80\""},
                      Escape{"{\"jsonrpc\":\"2.0\"}", "\"{\\\"jsonrpc\\\":\\\"2.0\\\"}\""}));

// Every length around the 16-byte blocks, every special byte at every place.
TEST(Transcript, EscapesLongTextAtAnyOffset) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\xc3\xa9", "x"};
  for (std::size_t length = 0; length < 70; ++length) {
    for (const auto& special : specials) {
      for (std::size_t at = 0; at <= length; at += 3) {
        std::string text(length, 'a');
        for (std::size_t i = 5; i < length; i += 7) text[i] = '"';  // a JSON-like density
        text.insert(at, special);
        std::string out = "prefix";
        TranscriptRecorder::append_json_string(out, text);
        ASSERT_EQ(out.substr(0, 6), "prefix");
        ASSERT_EQ(Json::parse(out.substr(6)).get<std::string>(), text) << length << " " << at;
      }
    }
  }
}

TEST(Transcript, RecordsInOrderAndWritesReceivedLinesPerBatch) {
  Pipe pipe;
  auto recorder = TranscriptRecorder::open(pipe.write_end);
  ASSERT_TRUE(recorder);
  std::uint64_t first = recorder->start({"agent", "--flag"}, std::nullopt);
  recorder->sent("{\"id\":0}");
  recorder->received("{\"id\":0,\"result\":{}}");
  recorder->received("second");
  // Only start is out: lines wait for the end of their read (a pipe is not a
  // regular file, so the sent one waits too).
  EXPECT_EQ(recorder->written(), 1u);
  EXPECT_EQ(pipe.records().size(), 1u);
  recorder->flush();
  EXPECT_EQ(recorder->written(), 4u);
  auto records = pipe.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["direction"], "send");
  EXPECT_EQ(records[0]["line"], "{\"id\":0}");
  EXPECT_EQ(records[1]["direction"], "receive");
  EXPECT_EQ(records[2]["line"], "second");
  std::uint64_t second = recorder->start({"b"}, std::string("/w"));
  EXPECT_EQ(second, first + 1);
  recorder->exit(first, 3 << 8);
  recorder->exit(first, 0);  // a second report of the same connection is left out
  recorder->exit(second, SIGKILL);
  records = pipe.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["type"], "start");
  EXPECT_EQ(records[0]["cwd"], "/w");
  EXPECT_EQ(records[0]["version"], 1);
  EXPECT_EQ(records[1]["type"], "exit");
  EXPECT_EQ(records[1]["status"], 3);
  EXPECT_TRUE(records[1]["signal"].is_null());
  EXPECT_TRUE(records[2]["status"].is_null());
  EXPECT_EQ(records[2]["signal"], SIGKILL);
  EXPECT_EQ(records[2]["seq"], 6);
  EXPECT_EQ(recorder->written(), 7u);
}

TEST(Transcript, StderrChunksBecomeLines) {
  Pipe pipe;
  auto recorder = TranscriptRecorder::open(pipe.write_end);
  ASSERT_TRUE(recorder);
  recorder->stderr_chunk("one\ntw");
  recorder->stderr_chunk("o\r\nthree \xc3");  // a character cut between chunks
  recorder->stderr_chunk("\xa9\n\xff\n");
  recorder->stderr_chunk("last");
  recorder->stderr_chunk(std::nullopt);
  std::vector<std::string> lines;
  for (auto& r : pipe.records()) {
    EXPECT_EQ(r["type"], "stderr");
    lines.push_back(r["line"].get<std::string>());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three \xc3\xa9", "\xef\xbf\xbd", "last"}));
}

TEST(Transcript, AFailedWriteEndsTheRecordingOnly) {
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  auto recorder = TranscriptRecorder::open(pipe.write_end);
  ASSERT_TRUE(recorder);
  ::close(pipe.read_end);
  pipe.read_end = -1;
  recorder->start({"a"}, std::nullopt);
  recorder->received("x");
  recorder->flush();
  recorder->exit(recorder->start({"a"}, std::nullopt), 0);
  EXPECT_EQ(recorder->written(), 0u);
}

// Senders and readers on several threads, a slow reader of the pipe: every
// record arrives whole, numbered without a gap, each thread's in its order.
TEST(Transcript, ThreadsRecordingAtOnceKeepTheOrder) {
  Pipe pipe;
  ::fcntl(pipe.read_end, F_SETFL, 0);  // the drain below blocks
  auto recorder = TranscriptRecorder::open(pipe.write_end);
  ASSERT_TRUE(recorder);
  ::close(pipe.write_end);
  pipe.write_end = -1;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::string drained;
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipe.read_end, buf, sizeof buf);
      if (n <= 0) break;
      drained.append(buf, static_cast<std::size_t>(n));
    }
  });
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&recorder, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
          if (t % 2) {
            recorder->sent(line);
          } else {
            recorder->received(line);
          }
          if (i % 50 == 0) recorder->flush();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  recorder.reset();  // writes the rest and closes the pipe
  drain.join();
  std::vector<int> next(kThreads, 0);
  std::uint64_t seq = 0;
  std::size_t start = 0;
  for (auto nl = drained.find('\n'); nl != std::string::npos; nl = drained.find('\n', start)) {
    Json record = Json::parse(drained.substr(start, nl - start));
    start = nl + 1;
    ASSERT_EQ(record["seq"].get<std::uint64_t>(), seq++);
    Json message = Json::parse(record["line"].get<std::string>());
    int t = message["t"].get<int>();
    EXPECT_EQ(record["direction"], t % 2 ? "send" : "receive");
    ASSERT_EQ(message["i"].get<int>(), next[static_cast<std::size_t>(t)]++);
  }
  EXPECT_EQ(start, drained.size());
  EXPECT_EQ(seq, static_cast<std::uint64_t>(kThreads * kLines));
}

// The buffer grows at every place of a record: each stays whole (a grown
// buffer must not keep room it was not written as text).
TEST(Transcript, RecordsOfEverySizeStayWhole) {
  Pipe pipe;
  auto recorder = TranscriptRecorder::open(pipe.write_end);
  ASSERT_TRUE(recorder);
  std::vector<std::string> lines;
  std::vector<Json> records;
  for (std::size_t n = 0; n < 3000; n += 7) {
    lines.push_back(std::string(n, 'q'));
    recorder->received(lines.back());
    if (lines.size() % 13 == 0) {
      recorder->flush();
      for (auto& r : pipe.records()) records.push_back(std::move(r));
    }
  }
  recorder->flush();
  for (auto& r : pipe.records()) records.push_back(std::move(r));
  ASSERT_EQ(records.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(records[i]["seq"], i);
    EXPECT_EQ(records[i]["line"], lines[i]);
  }
  EXPECT_TRUE(pipe.pending.empty());
}

TEST(Transcript, ABadDescriptorIsRefused) {
  EXPECT_EQ(TranscriptRecorder::open(-1), nullptr);
}

TEST(Transcript, ARegularFileGetsSentLinesAtOnce) {
  char name[] = "/tmp/transcript_testXXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  {
    auto recorder = TranscriptRecorder::open(fd);
    ASSERT_TRUE(recorder);
    recorder->sent("a");
    EXPECT_EQ(recorder->written(), 1u);
    recorder->received("b");  // written when the recorder goes
  }
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  std::string text(buf, static_cast<std::size_t>(n));
  EXPECT_NE(text.find("\"line\":\"a\""), std::string::npos);
  EXPECT_NE(text.find("\"line\":\"b\""), std::string::npos);
}

}  // namespace
