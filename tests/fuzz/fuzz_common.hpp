// Shared by the harnesses: failing loudly (so libFuzzer keeps the input) and
// comparing JSON values the way a round trip must preserve them.
#pragma once

#include "base/json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

using velnor::Json;

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Structural equality where a round trip must not change anything: the same
// kinds of number (integral or floating), NaN equal to NaN, and -0.0 distinct
// from 0.0 (both are written and read back as they are).
inline bool same_json(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // signed or unsigned
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) return a_int && b_int && a == b;
  if (a.is_number_float() || b.is_number_float()) {
    if (!a.is_number_float() || !b.is_number_float()) return false;
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

inline std::string show(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A value read by parse_json (hence valid UTF-8) must be written, read back
// to the same value, and written again to the same text. Returns the text.
// A value read leniently that holds NaN or an infinity has no JSON text: the
// writer must refuse it, and the text handed to Python must read back.
inline std::string check_round_trip(const Json& value) {
  auto text = velnor::to_json_text(value);
  if (!text && text.error().ends_with("has no JSON form")) {
    auto for_python = velnor::to_python_json_text(value);
    if (!for_python) fail("to_python_json_text refused a parsed value", for_python.error());
    auto again = velnor::parse_json_lenient(*for_python);
    check(again && same_json(value, *again), "the text for Python reads back otherwise", *for_python);
    return std::move(*for_python);
  }
  if (!text) fail("to_json_text refused a parsed value", text.error());
  auto again = velnor::parse_json(*text);
  if (!again) fail("parse_json refused to_json_text's output", *text + " -- " + again.error().message + ": " + again.error().detail);
  if (!same_json(value, *again)) fail("round trip changed the value", *text + " -> " + show(*again));
  auto text2 = velnor::to_json_text(*again);
  check(text2 && *text2 == *text, "second writing differs", *text);
  return std::move(*text);
}

}  // namespace fuzz
