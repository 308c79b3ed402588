/*
 * Parses, writes and checks JSON text. parse_json rejects documents nested deeper than
 * kJsonNestingLimit before the parser sees them, and it reports bad input as an error value rather
 * than an exception. to_json_text turns serializer exceptions into errors, and is_valid_utf8
 * checks byte sequences in place.
 */
#include "vantle/util/json.hpp"

#include <cstdint>
#include <cstring>

namespace vantle {

namespace {

// Nesting depth of the document, stopping early once the limit is reached.
// Brackets inside strings are skipped.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    char c = *p++;
    switch (c) {
      case '"':
        while (p < end) {
          char s = *p++;
          if (s == '\\') {
            if (p < end) ++p;
          } else if (s == '"') {
            break;
          }
        }
        break;
      case '[':
      case '{':
        // Only opening brackets count against the limit, so the scan stops at the first one that
        // is too deep; unmatched closers never push depth below zero.
        if (++depth > kJsonNestingLimit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::expected<Json, JsonParseError> parse_json(std::string_view text) {
  if (!nesting_within_limit(text)) {
    return std::unexpected(JsonParseError{"recursion limit exceeded"});
  }
  // With exceptions off, a parse failure comes back as a discarded value.
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(JsonParseError{"invalid JSON"});
  return value;
}

void append_json_text(std::string& out, const Json& value) {
  // nlohmann's serializer writes through an output adapter; a string adapter
  // appends in place.
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                        Json::error_handler_t::strict);
  // No pretty printing, no ASCII escaping and indent 0; the strict handler throws on invalid
  // UTF-8, which to_json_text reports.
  s.dump(value, false, false, 0);
}

std::expected<std::string, std::string> to_json_text(const Json& value) {
  std::string out;
  try {
    append_json_text(out, value);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII fast path, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
      // A two-byte lead of C0 or C1 can only encode values below 0x80.
      if (cp < 2) return false;  // overlong
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence needs n bytes after its lead byte; fewer bytes left means it is cut short.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Example: E2 82 AC builds 0x2, then 0x82, then 0x20AC, which is at least 0x800 and not a
    // surrogate, so it passes.
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    // Lead bytes F5 to F7 get past the mask test but always decode above 0x10FFFF, so they are
    // rejected here.
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace vantle
