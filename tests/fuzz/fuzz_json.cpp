// The JSON readers (base/json.hpp) on arbitrary bytes: they must never crash, must refuse
// with one of their two messages, and agree: the lenient reader takes what
// the strict one does, and more exactly when the strict one names a number
// JSON cannot hold. Whatever is read survives a round trip through the
// writer meant for it, and the strict writer never writes a non-finite number.
#include "fuzz_common.hpp"

#include <cstddef>
#include <cstdint>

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
  fuzz::check(first_non_finite(*lenient) != nullptr, "strict refusal of a finite document",
              strict.error().detail);
  fuzz::check(!velnor::to_json_text(*lenient), "the writer wrote a non-finite number");
  // What is handed to Python reads back the same.
  auto for_python = velnor::to_python_json_text(*lenient);
  if (!for_python) fuzz::fail("to_python_json_text refused a parsed value", for_python.error());
  auto again = velnor::parse_json_lenient(*for_python);
  fuzz::check(again && fuzz::same_json(*lenient, *again), "the text for Python reads back otherwise",
              *for_python);
  return 0;
}
