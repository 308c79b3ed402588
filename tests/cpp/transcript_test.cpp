// The transcript recorder: record texts, batching, stderr lines and exits.
#include "acp/transcript.hpp"

#include "acp/update_line.hpp"
#include "base/json.hpp"
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using velnor::TranscriptRecorder;
using velnor::Json;

namespace {

// An unlinked temporary file for a recorder to write; -1 on failure.
int temporary_file() {
  char name[] = "/tmp/transcript_testXXXXXX";
  int fd = ::mkstemp(name);
  if (fd >= 0) ::unlink(name);
  return fd;
}

// Everything in the file behind `fd`, which is then closed.
std::string read_and_close(int fd) {
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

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

// The escapes written byte by byte, the slow way.
std::string reference_json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char u[7];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Blocks are escaped 16 bytes at a time, the last ones from a copy: every
// ASCII byte at every place of every length up to four blocks, on plain
// text and on text dense with quotes, writes what escaping byte by byte
// does, and nothing beyond it.
TEST(Transcript, EscapesEveryAsciiByteAtEveryPlace) {
  for (const char fill : {'a', '"'}) {
    for (std::size_t length = 1; length <= 64; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        for (int byte = 0; byte < 128; ++byte) {
          std::string text(length, fill);
          text[at] = static_cast<char>(byte);
          std::string out = "prefix";
          TranscriptRecorder::append_json_string(out, text);
          ASSERT_EQ(out, "prefix" + reference_json_string(text))
              << "fill " << fill << " length " << length << " at " << at << " byte " << byte;
        }
      }
    }
  }
}

// Characters of two to four bytes cut by a block's edge pass through whole.
TEST(Transcript, KeepsMultibyteCharactersAcrossBlockEdges) {
  for (std::string_view character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (std::size_t at = 0; at <= 64; ++at) {
      std::string text(70, 'a');
      text[at / 2] = '"';
      text.insert(at, character);
      std::string out;
      TranscriptRecorder::append_json_string(out, text);
      ASSERT_EQ(out, reference_json_string(text)) << at;
      ASSERT_EQ(Json::parse(out).get<std::string>(), text) << at;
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

// A reader keeps its read's lines to itself until one is handed on: an
// answer sent after that, from any thread, is recorded after the line it
// answers; one sent on the reader's own thread mid-read, after the lines
// read before it.
TEST(Transcript, AnAnswerIsRecordedAfterTheLineItAnswers) {
  Pipe pipe;
  auto recorder = TranscriptRecorder::open(pipe.write_end);
  ASSERT_TRUE(recorder);
  recorder->received("update 1");
  recorder->received("request");
  recorder->handing_on();
  std::thread([&] { recorder->sent("answer from elsewhere"); }).join();
  recorder->received("update 2");
  recorder->sent("sent by the reader");
  recorder->received("update 3");
  recorder->flush();
  // Another thread reading while lines are staged keeps its own in order.
  recorder->received("staged");
  std::thread([&] {
    recorder->received("other reader");
    recorder->flush();
  }).join();
  recorder->flush();
  std::vector<std::string> lines;
  std::uint64_t seq = 0;
  for (auto& r : pipe.records()) {
    EXPECT_EQ(r["seq"], seq++);
    lines.push_back(r["direction"].get<std::string>() + " " + r["line"].get<std::string>());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "receive update 1", "receive request", "send answer from elsewhere",
                       "receive update 2", "send sent by the reader", "receive update 3",
                       "receive other reader", "receive staged"}));
}

// The client's connection hooks show the recorder every line, and hand a
// line on (so that what is sent after it is recorded after it) where the
// decoder declines it and where what it took goes on as a batch.
TEST(Transcript, ClientHooksRecordALineBeforeWhatIsSentAfterIt) {
  const std::string update =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":)"
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})";
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{}})";
  struct Case {
    const char* name;
    bool declined;  // the request, else the update and its batch
  };
  for (const Case& c : {Case{"declined", true}, Case{"taken", false}}) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    auto recorder = TranscriptRecorder::open(pipe.write_end);
    ASSERT_TRUE(recorder);
    auto [tx, rx] = velnor::rt::channel<velnor::client::StreamEvent>(0);
    velnor::client::ClientLineHooks hooks(std::move(tx), false, recorder);
    const std::string& line = c.declined ? request : update;
    EXPECT_EQ(hooks.read(line), !c.declined);
    if (!c.declined) {
      EXPECT_NE(hooks.taken(), nullptr);
    }
    std::thread([&] { hooks.written("answer"); }).join();
    hooks.read_done();
    std::vector<std::string> lines;
    for (auto& r : pipe.records()) {
      lines.push_back(r["direction"].get<std::string>() + " " + r["line"].get<std::string>());
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"receive " + line, "send answer"}));
  }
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
      recorder->drain();
      for (auto& r : pipe.records()) records.push_back(std::move(r));
    }
  }
  recorder->drain();
  for (auto& r : pipe.records()) records.push_back(std::move(r));
  ASSERT_EQ(records.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(records[i]["seq"], i);
    EXPECT_EQ(records[i]["line"], lines[i]);
  }
  EXPECT_TRUE(pipe.pending.empty());
}

// Lines of one batch that begin alike share their escaped beginning: lines
// differing from the one before at every place, in escapes or not, past the
// part that may be shared, each written exactly as escaped alone.
TEST(Transcript, LinesBeginningAlikeAreEachWrittenExactly) {
  int fd = temporary_file();
  ASSERT_GE(fd, 0);
  auto recorder = TranscriptRecorder::open(fd);
  ASSERT_TRUE(recorder);
  std::string base;
  while (base.size() < 1200) base += "{\"k\":\"a\\\\b\",\"n\":[1,2]}\t";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < base.size(); at += 3) {
    for (char c : {'z', '"', '\x01'}) {
      lines.push_back(base);
      lines.back()[at] = c;
      lines.push_back(base.substr(0, at));  // a shorter line between
    }
  }
  for (const auto& line : lines) recorder->received(line);
  recorder->drain();
  std::string text = read_and_close(fd);
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::size_t nl = text.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << i;
    std::string_view record(text.data() + start, nl - start);
    start = nl + 1;
    std::string tail = ",\"direction\":\"receive\",\"line\":" + reference_json_string(lines[i]) + "}";
    ASSERT_GE(record.size(), tail.size()) << i;
    ASSERT_EQ(record.substr(record.size() - tail.size()), tail) << i;
  }
  EXPECT_EQ(start, text.size());
}

// Long reads are written by a job while the reader goes on and a sender
// adds lines: once the agent's exit is recorded, every record is out, in
// order, no time before the one of the record ahead of it, and the lines of
// one read (with no sent line among them) share its time.
TEST(Transcript, LongReadsAreAllWrittenInOrderByTheExit) {
  int fd = temporary_file();
  ASSERT_GE(fd, 0);
  auto recorder = TranscriptRecorder::open(fd);
  ASSERT_TRUE(recorder);
  constexpr int kReads = 120;
  constexpr int kLinesPerRead = 100;  // about 20 KiB a read
  constexpr int kAlone = 40;          // reads before the sender starts
  constexpr int kSent = 500;
  const std::string padding(180, 'p');
  const std::uint64_t connection = recorder->start({"agent"}, std::nullopt);
  auto read = [&](int r) {
    for (int i = 0; i < kLinesPerRead; ++i) {
      recorder->received("{\"r\":" + std::to_string(r) + ",\"i\":" + std::to_string(i) + ",\"p\":\"" +
                         padding + "\"}");
    }
    recorder->flush();
  };
  for (int r = 0; r < kAlone; ++r) read(r);
  std::thread sender([&] {
    for (int i = 0; i < kSent; ++i) recorder->sent("{\"s\":" + std::to_string(i) + "}");
  });
  for (int r = kAlone; r < kReads; ++r) read(r);
  sender.join();
  recorder->exit(connection, 0);
  const std::uint64_t total = 1 + kReads * kLinesPerRead + kSent + 1;
  EXPECT_EQ(recorder->written(), total);
  std::string text = read_and_close(fd);
  std::uint64_t seq = 0;
  double last_time = 0;
  int next_sent = 0;
  std::vector<int> next_line(kReads, 0);
  std::vector<double> read_time(kReads, -1);
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    Json record = Json::parse(text.substr(start, nl - start));
    start = nl + 1;
    ASSERT_EQ(record["seq"].get<std::uint64_t>(), seq++);
    const double time = record["time"].get<double>();
    ASSERT_GE(time, last_time);
    last_time = time;
    if (record["type"] != "message") continue;
    Json line = Json::parse(record["line"].get<std::string>());
    if (record["direction"] == "send") {
      ASSERT_EQ(line["s"].get<int>(), next_sent++);
      continue;
    }
    const int r = line["r"].get<int>();
    ASSERT_EQ(line["i"].get<int>(), next_line[static_cast<std::size_t>(r)]++);
    if (r >= kAlone) continue;
    double& shared = read_time[static_cast<std::size_t>(r)];
    if (shared < 0) shared = time;
    ASSERT_EQ(time, shared) << "read " << r;
  }
  EXPECT_EQ(seq, total);
  EXPECT_EQ(next_sent, kSent);
}

// A process that exits while a job still has reads to write (its recorder
// never destroyed) leaves them all in the file.
TEST(Transcript, TheProcessExitWritesWhatAJobHasLeft) {
  int fd = temporary_file();
  ASSERT_GE(fd, 0);
  constexpr int kReads = 50;
  constexpr int kLinesPerRead = 200;  // about 40 KiB a read
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto recorder = TranscriptRecorder::open(fd);
    if (!recorder) ::_exit(2);
    const std::string line = "{\"p\":\"" + std::string(180, 'p') + "\"}";
    for (int r = 0; r < kReads; ++r) {
      for (int i = 0; i < kLinesPerRead; ++i) recorder->received(line);
      recorder->flush();
    }
    std::exit(0);  // the recorder is still there: only the exit writes the rest
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string text = read_and_close(fd);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kReads * kLinesPerRead);
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
}

TEST(Transcript, ABadDescriptorIsRefused) {
  EXPECT_EQ(TranscriptRecorder::open(-1), nullptr);
}

TEST(Transcript, ARegularFileGetsSentLinesAtOnce) {
  int fd = temporary_file();
  ASSERT_GE(fd, 0);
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
