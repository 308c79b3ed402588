// The JSON readers (base/json.hpp) on arbitrary bytes: they must never crash, must refuse
// with one of their two messages, and agree: the lenient reader takes what
// the strict one does, and more exactly when the strict one names a number
// JSON cannot hold. Whatever is read survives a round trip through the
// writer meant for it, and the strict writer never writes a non-finite number.
#include "fuzz_common.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

const double* first_non_finite(const velnor::Json& v) {
  if (v.is_number_float()) {
    const double* d = v.get_ptr<const double*>();
    return std::isfinite(*d) ? nullptr : d;
  }
  if (v.is_structured()) {
    for (const auto& item : v) {
      if (const double* d = first_non_finite(item)) return d;
    }
  }
  return nullptr;
}

// Whether the strict reader's reason for a refusal, "... (at line L column
// C)", points at a number JSON cannot hold: NaN, an infinity, or a number
// too large for a double. The parsed value may no longer hold it (a later
// duplicate member name replaces what it held), so the text is asked.
bool names_a_non_finite_number(std::string_view text, std::string_view detail) {
  const auto at = detail.rfind("(at line ");
  if (at == std::string_view::npos) return false;
  unsigned long line = 0, column = 0;
  if (std::sscanf(std::string(detail.substr(at)).c_str(), "(at line %lu column %lu)", &line,
                  &column) != 2) {
    return false;
  }
  std::size_t i = 0;
  for (unsigned long l = 1; l < line && i < text.size(); ++i) {
    if (text[i] == '\n') ++l;
  }
  for (unsigned long c = 1; c < column && i < text.size(); ++c) {
    ++i;  // past the character's first byte, then its continuation bytes
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  std::string_view rest = text.substr(std::min(i, text.size()));
  for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
    if (rest.starts_with(word)) return true;
  }
  std::size_t n = 0;
  while (n < rest.size() && (std::strchr("+-.eE", rest[n]) != nullptr ||
                             (rest[n] >= '0' && rest[n] <= '9'))) {
    ++n;
  }
  return n > 0 && std::isinf(std::strtod(std::string(rest.substr(0, n)).c_str(), nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = velnor::parse_json(text);
  auto lenient = velnor::parse_json_lenient(text);
  for (const auto* r : {&strict, &lenient}) {
    if (*r) continue;
    const auto& m = r->error().message;
    fuzz::check(m == "invalid JSON" || m == "recursion limit exceeded", "unexpected refusal", m);
  }
  if (strict) {
    fuzz::check(lenient && fuzz::same_json(*strict, *lenient), "the readers differ on JSON");
    fuzz::check(first_non_finite(*strict) == nullptr, "the strict reader read a non-finite number");
    // Only valid UTF-8 reads as JSON: strings are checked, and everything
    // outside them is ASCII syntax.
    fuzz::check(velnor::is_valid_utf8(text), "parse_json read invalid UTF-8");
    fuzz::check_round_trip(*strict);
    return 0;
  }
  fuzz::check(strict.error().non_finite == lenient.has_value(),
              "the strict reader's reason disagrees with the lenient reader", strict.error().detail);
  if (!lenient) return 0;
  fuzz::check(velnor::is_valid_utf8(text), "parse_json_lenient read invalid UTF-8");
  fuzz::check(names_a_non_finite_number(text, strict.error().detail),
              "strict refusal of a finite document", strict.error().detail);
  // Unless a duplicate member name replaced the value that held it.
  if (first_non_finite(*lenient) != nullptr) {
    fuzz::check(!velnor::to_json_text(*lenient), "the writer wrote a non-finite number");
  }
  // What is handed to Python reads back the same.
  auto for_python = velnor::to_python_json_text(*lenient);
  if (!for_python) fuzz::fail("to_python_json_text refused a parsed value", for_python.error());
  auto again = velnor::parse_json_lenient(*for_python);
  fuzz::check(again && fuzz::same_json(*lenient, *again), "the text for Python reads back otherwise",
              *for_python);
  return 0;
}
