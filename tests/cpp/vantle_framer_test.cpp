// The line framer on its own: bytes in, lines out, no I/O.
#include "vantle/line_framer.hpp"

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
