// The line framer and the intake built on it, on their own: bytes in, lines
// and messages out, no I/O.
#include "vantle/line_framer.hpp"
#include "vantle/line_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vantle::LineFramer;

namespace {

struct Framed {
  std::vector<std::string> lines;
  bool too_long = false;
};

// Feeds `chunks` in order, then ends the input; after a too-long line the
// reader either stops or (with `skip`) drops it and goes on.
Framed frame(const std::vector<std::string>& chunks, std::size_t max, bool skip = false) {
  LineFramer framer(max);
  Framed out;
  for (const auto& chunk : chunks) {
    framer.feed(chunk);
    for (;;) {
      while (auto line = framer.next_line()) out.lines.emplace_back(*line);
      if (!framer.too_long()) break;
      out.too_long = true;
      if (!skip) return out;
      framer.skip_line();
    }
  }
  if (auto last = framer.finish()) out.lines.emplace_back(*last);
  return out;
}

}  // namespace

TEST(LineFramerTest, SplitsJoinsAndBoundsLines) {
  const std::string big(200'000, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::size_t max;
    bool skip;
    std::vector<std::string> lines;
    bool too_long;
  };
  const Case cases[] = {
      {"lines in one chunk", {"a\nbb\n\nccc\n"}, 100, false, {"a", "bb", "", "ccc"}, false},
      {"last line without line feed", {"a\nlast"}, 100, false, {"a", "last"}, false},
      {"carriage return is left to the caller", {"a\r\n"}, 100, false, {"a\r"}, false},
      {"line split across chunks", {"he", "ll", "o\nwor", "ld"}, 100, false, {"hello", "world"}, false},
      {"one byte at a time", {"a", "b", "\n", "c", "\n"}, 100, false, {"ab", "c"}, false},
      {"line of exactly the maximum", {"12345\n"}, 5, false, {"12345"}, false},
      {"split line of exactly the maximum", {"123", "45\n6"}, 5, false, {"12345", "6"}, false},
      {"too long in one chunk", {"ok\n123456\nafter\n"}, 5, false, {"ok"}, true},
      {"too long before its line feed", {"ok\n1234", "56"}, 5, false, {"ok"}, true},
      {"too long at the end of input", {"ok\n123456"}, 5, false, {"ok"}, true},
      {"skipped when complete", {"ok\n123456\nafter\n"}, 5, true, {"ok", "after"}, true},
      {"skipped across chunks", {"ok\n1234", "5678", "90\nafter", "\n"}, 5, true, {"ok", "after"}, true},
      {"long line joined from pieces", {big.substr(0, 70'000), big.substr(70'000), "\nz"},
       1 << 20, false, {big, "z"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framed got = frame(c.chunks, c.max, c.skip);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.too_long, c.too_long);
  }
}

TEST(LineFramerTest, HoldsOnlyTheIncompleteLine) {
  LineFramer framer(1 << 20);
  std::string chunk(100'000, 'x');
  framer.feed(chunk);
  EXPECT_FALSE(framer.next_line());
  EXPECT_EQ(framer.pending_bytes(), chunk.size());
  std::string tail = "x\nnext";
  framer.feed(tail);
  auto line = framer.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), chunk.size() + 1);
  EXPECT_FALSE(framer.next_line());
  EXPECT_EQ(framer.pending_bytes(), 4u);  // "next"
}

namespace {

// Hooks that take every line starting with "T" and count the lines seen.
struct TakingHooks : vantle::LineHooks {
  std::vector<std::string> seen;
  bool read(std::string_view line) override {
    seen.emplace_back(line);
    return !line.empty() && line.front() == 'T';
  }
};

}  // namespace

TEST(LineIntakeTest, MakesTheMessageOfEachLineTheHooksLeave) {
  TakingHooks hooks;
  vantle::LineIntake intake(1024, hooks);
  // Lines split across reads, a CR before the LF, a taken line, invalid
  // UTF-8, an unreadable reply, and a last line without its line feed.
  std::string first = "{\"jsonrpc\":\"2.0\",\"id\":1,\"res";
  std::string second = "ult\":7}\r\nTAKEN\n{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"x\":\"\xff\"}}\n"
                       "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":[}\n";
  std::string last = "{\"jsonrpc\":\"2.0\",\"method\":\"end\"}";
  std::vector<vantle::LineIntake::Message> out;
  for (const std::string* chunk : {&first, &second, &last}) {
    intake.feed(*chunk);
    while (auto m = intake.next(/*on_runtime=*/true)) out.push_back(std::move(*m));
  }
  intake.finish();
  while (auto m = intake.next(/*on_runtime=*/false)) out.push_back(std::move(*m));

  ASSERT_EQ(out.size(), 4u);
  auto* response = std::get_if<vantle::RpcResponse>(&*out[0].item);
  ASSERT_TRUE(response);
  EXPECT_EQ(*response->result, 7);
  auto* note = std::get_if<vantle::RpcRequest>(&*out[1].item);
  ASSERT_TRUE(note);
  EXPECT_EQ((*note->params)["x"], "\uFFFD");
  // The reply nobody can read: a parse error, and the failed answer to id 2.
  EXPECT_FALSE(out[2].item);
  ASSERT_TRUE(out[2].unreadable);
  EXPECT_EQ(*out[2].unreadable->id, 2);
  EXPECT_TRUE(out[2].unreadable->error);
  EXPECT_EQ(std::get<vantle::RpcRequest>(*out[3].item).method, "end");
  // Every line was shown to the hooks, repaired and without its CR; the
  // lines read on the runtime are counted.
  ASSERT_EQ(hooks.seen.size(), 5u);
  EXPECT_EQ(hooks.seen[0].back(), '}');
  EXPECT_EQ(hooks.seen[1], "TAKEN");
  EXPECT_EQ(hooks.on_runtime.load(), 4u);
  EXPECT_FALSE(intake.too_long());
}

TEST(LineIntakeTest, AnAnswerCompletesWhereItWasReadOnlyWhileNothingIsInFlight) {
  vantle::LineHooks hooks;
  std::vector<vantle::RpcResponse> completed;
  hooks.complete = [&](vantle::RpcResponse r) { completed.push_back(std::move(r)); };
  auto answer = [] {
    vantle::RpcResponse r;
    r.id = 1;
    r.result = vantle::Json(true);
    return vantle::TransportItem(vantle::RpcMessage(std::move(r)));
  };
  hooks.queued();  // the connection still has an item of the reader's in hand
  auto busy = answer();
  EXPECT_FALSE(vantle::LineIntake::completed_here(busy, hooks));
  hooks.finished();
  auto idle = answer();
  EXPECT_TRUE(vantle::LineIntake::completed_here(idle, hooks));
  ASSERT_EQ(completed.size(), 1u);
  // Only answers: a request still goes to the connection.
  vantle::RpcRequest request;
  request.method = "m";
  vantle::TransportItem item{vantle::RpcMessage(std::move(request))};
  EXPECT_FALSE(vantle::LineIntake::completed_here(item, hooks));

  // A line past the maximum ends the reader with an error that says so.
  vantle::LineIntake intake(8, hooks);
  intake.feed("0123456789\n");
  EXPECT_FALSE(intake.next(true));
  EXPECT_TRUE(intake.too_long());
  EXPECT_NE(intake.too_long_error().to_string().find("maximum of 8 bytes"), std::string::npos);
}
