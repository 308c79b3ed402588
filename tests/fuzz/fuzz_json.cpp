// vantle's JSON reader on arbitrary bytes: it must never crash, must refuse
// with one of its two messages, and whatever it reads must survive a round
// trip through the writer.
#include "fuzz_common.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = vantle::parse_json(text);
  if (!value) {
    const auto& m = value.error().message;
    fuzz::check(m == "invalid JSON" || m == "recursion limit exceeded", "unexpected refusal", m);
    return 0;
  }
  // Only valid UTF-8 reads as JSON: strings are checked, and everything
  // outside them is ASCII syntax.
  fuzz::check(vantle::is_valid_utf8(text), "parse_json read invalid UTF-8");
  fuzz::check_round_trip(*value);
  return 0;
}
