// Throughput of the JSON-RPC layer against a raw baseline, in one run.
//
//   incoming: N "session/update" lines through a pipe -> reader -> incoming
//             actor -> typed SessionNotification handler; baseline: read the
//             same lines from a pipe and only parse them with nlohmann.
//   outgoing: N requests through send_request -> outgoing actor -> writer ->
//             pipe; baseline: build and dump the same messages and write them.
//
// Usage: vantle_bench [messages]   (prints figures; asserts nothing)
#include "vantle/jsonrpc.hpp"
#include "acp/schema.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vantle;
namespace schema = velnor::schema;
using Clock = std::chrono::steady_clock;

namespace {

// Each line is one session/update notification carrying an agent_message_chunk whose text embeds
// the index, so every line differs.
std::string make_lines(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1234","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"chunk )";
    out += std::to_string(i);
    out += R"( of the streamed answer, a few words long"}}}})";
    out += '\n';
  }
  return out;
}

// Writes in pieces of at most 64 KiB on its own thread and closes fd afterwards, which is what
// gives the reader end-of-file; bytes is held by reference, so the caller must keep it alive until
// join.
std::thread feed(int fd, const std::string& bytes) {
  return std::thread([fd, &bytes] {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + off, std::min<std::size_t>(65536, bytes.size() - off));
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    ::close(fd);
  });
}

// Counts bytes until end-of-file or an error; total is written by the thread, so read it only
// after join.
std::thread drain(int fd, std::size_t& total) {
  return std::thread([fd, &total] {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) break;
      total += static_cast<std::size_t>(r);
    }
    ::close(fd);
  });
}

double rate(std::size_t n, Clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

// Splits each read on newlines, carrying a partial line in pending to the next read, and counts
// parsed objects; the clock stops at end-of-file, before the writer is joined.
double raw_incoming(const std::string& bytes, std::size_t expect) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  auto start = Clock::now();
  auto writer = feed(p[1], bytes);
  std::size_t parsed = 0;
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(p[0], buf, sizeof buf);
    if (r <= 0) break;
    const char* s = buf;
    const char* end = buf + r;
    while (s < end) {
      const char* nl = static_cast<const char*>(std::memchr(s, '\n', static_cast<std::size_t>(end - s)));
      if (!nl) {
        pending.append(s, end);
        break;
      }
      pending.append(s, nl);
      Json j = Json::parse(pending);
      parsed += j.is_object();
      pending.clear();
      s = nl + 1;
    }
  }
  auto d = Clock::now() - start;
  writer.join();
  ::close(p[0]);
  if (parsed != expect) std::fprintf(stderr, "raw: parsed %zu of %zu\n", parsed, expect);
  return rate(parsed, d);
}

double layer_incoming(const std::string& bytes, std::size_t expect) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  asio::io_context io;
  // text_bytes gives the handler real work on the decoded content; its total is never reported.
  std::size_t handled = 0, text_bytes = 0;
  auto conn = JrHandlerChain()
                  .with_notification_handler<schema::SessionNotification>(
                      [&](schema::SessionNotification n, JrConnectionCx) -> Task {
                        if (auto* c = std::get_if<schema::AgentMessageChunk>(&n.update)) {
                          if (auto t = c->content.text()) text_bytes += t->size();
                        }
                        ++handled;
                        co_return Outcome{};
                      })
                  .connect_to(ByteStreams(asio::posix::stream_descriptor(io, out[1]),
                                          asio::posix::stream_descriptor(io, in[0])));
  std::size_t written = 0;
  // The connection's output goes to out[1]; draining out[0] keeps that pipe from filling and
  // blocking the connection.
  auto drainer = drain(out[0], written);
  auto start = Clock::now();
  auto writer = feed(in[1], bytes);
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  while (!ended.is_ready()) io.run_one();
  auto d = Clock::now() - start;
  io.run();
  writer.join();
  drainer.join();
  if (handled != expect) std::fprintf(stderr, "layer: handled %zu of %zu\n", handled, expect);
  (void)text_bytes;
  return rate(handled, d);
}

Json request_params(std::size_t i) {
  return Json{{"sessionId", "sess-1234"},
              {"prompt", Json::array({Json{{"type", "text"}, {"text", "prompt number " + std::to_string(i)}}})}};
}

double raw_outgoing(std::size_t n) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  std::size_t total = 0;
  auto drainer = drain(p[0], total);
  auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    // Each message gets a fresh id from new_uuid_v4.
    Json msg{{"jsonrpc", "2.0"}, {"method", "session/prompt"}, {"params", request_params(i)}, {"id", new_uuid_v4()}};
    std::string line = msg.dump();
    line += '\n';
    std::size_t off = 0;
    while (off < line.size()) off += static_cast<std::size_t>(::write(p[1], line.data() + off, line.size() - off));
  }
  ::close(p[1]);
  drainer.join();
  return rate(n, Clock::now() - start);
}

double layer_outgoing(std::size_t n) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  asio::io_context io;
  std::size_t total = 0;
  auto drainer = drain(out[0], total);
  auto conn = JrHandlerChain().connect_to(ByteStreams(asio::posix::stream_descriptor(io, out[1]),
                                                      asio::posix::stream_descriptor(io, in[0])));
  JrConnectionCx cx = conn->cx();
  std::vector<JrResponse<Json>> pending;
  pending.reserve(n);
  auto start = Clock::now();
  auto ended = serve_detached(io.get_executor(), std::move(*conn));
  for (std::size_t i = 0; i < n; ++i) {
    // Polling every 256 sends lets the actor and writer run while requests queue up; 200000
    // messages give 781 polls in this loop.
    pending.push_back(cx.send_request(UntypedMessage{"session/prompt", request_params(i)}));
    if (i % 256 == 255) io.poll();
  }
  // Run until every line has reached the pipe.
  std::size_t expected_lines = n;
  (void)expected_lines;
  for (;;) {
    io.poll();
    // When poll runs out of ready work the context counts as stopped, and restart is needed before
    // later poll or run_one calls do anything.
    if (io.stopped()) io.restart();
    // The writer has nothing left once the outgoing queue and transport are empty.
    static std::size_t last = 0;
    // The output is taken as finished once total is nonzero and stays the same across a 1 ms pause
    // with one more poll; the timing ends there.
    if (total == last && total > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      io.poll();
      if (total == last) break;
    }
    last = total;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto d = Clock::now() - start;
  ::close(in[1]);  // the agent's output ends: the connection finishes
  while (!ended.is_ready()) {
    io.restart();
    io.run_one();
  }
  // The pending responses are released only after the connection has ended, then run() settles
  // whatever work that leaves.
  pending.clear();
  io.restart();
  io.run();
  drainer.join();
  return rate(n, d);
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE turns a write to a pipe with no reader into an error return instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The optional argument is the message count, 200000 by default; std::stoul throws on text that
  // is not a number.
  std::size_t n = argc > 1 ? std::stoul(argv[1]) : 200000;
  std::string lines = make_lines(n);
  std::printf("vantle_bench: %zu messages, %.1f MB of session/update lines\n", n,
              static_cast<double>(lines.size()) / 1e6);
  // Two rounds run all four measurements in the same order; each ratio is layer rate over raw
  // rate, so 0.50 means the layer handles half as many messages per second.
  for (int round = 0; round < 2; ++round) {
    double raw_in = raw_incoming(lines, n);
    double lay_in = layer_incoming(lines, n);
    double raw_out = raw_outgoing(n);
    double lay_out = layer_outgoing(n);
    std::printf("round %d\n", round + 1);
    std::printf("  incoming  raw nlohmann parse: %10.0f msg/s   layer (reader+actor+typed handler): %10.0f msg/s   ratio %.2f\n",
                raw_in, lay_in, lay_in / raw_in);
    std::printf("  outgoing  raw build+dump+write: %8.0f msg/s   layer (send_request+actor+writer):  %10.0f msg/s   ratio %.2f\n",
                raw_out, lay_out, lay_out / raw_out);
  }
  return 0;
}
