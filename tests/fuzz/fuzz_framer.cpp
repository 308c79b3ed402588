// The line framer against a plain reference. The input's first two bytes
// choose the maximum line length and the sizes of the chunks the rest is fed
// in; the lines handed out must be exactly those of splitting the rest at
// '\n', up to the first line longer than the maximum, and after skip_line()
// the framer must go on with the line after it.
#include "fuzz_common.hpp"

#include "vantle/line_framer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Framed {
  std::vector<std::string> lines;
  std::size_t too_long = 0;  // oversized lines met (and skipped)
};

// Splits `text` at '\n' the obvious way; a line over `max` counts as too long
// and is dropped.
Framed reference(std::string_view text, std::size_t max) {
  Framed out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - start > max) {
      ++out.too_long;
    } else {
      out.lines.emplace_back(text.substr(start, end - start));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Framed framed(std::string_view text, std::size_t max, std::size_t step) {
  vantle::LineFramer framer(max);
  Framed out;
  std::size_t at = 0;
  std::size_t n = 1;
  while (at < text.size()) {
    // Chunk sizes vary: 1, 1+step, 1+2*step, ... wrapping around.
    std::size_t size = std::min(text.size() - at, n);
    n = n % 61 + step;
    framer.feed(text.substr(at, size));
    for (;;) {
      while (auto line = framer.next_line()) out.lines.emplace_back(*line);
      if (!framer.too_long()) break;
      ++out.too_long;
      framer.skip_line();
    }
    fuzz::check(framer.pending_bytes() <= max, "framer holds more than the maximum");
    at += size;
  }
  if (auto last = framer.finish()) out.lines.emplace_back(*last);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max = data[0] % 64;
  const std::size_t step = data[1] % 17 + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  Framed want = reference(text, max);
  Framed got = framed(text, max, step);
  fuzz::check(got.too_long == want.too_long, "a different number of lines was too long");
  fuzz::check(got.lines == want.lines, "lines differ from splitting at line feeds");
  return 0;
}
