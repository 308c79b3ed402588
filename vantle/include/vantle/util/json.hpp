// JSON reading and writing shared by vantle and the control protocol.
//
// Values are nlohmann::json: objects are std::map, so every object is written
// with its keys in ascending byte order, and integers keep their exact signed
// or unsigned 64-bit value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantle {

using Json = nlohmann::json;

// A document may nest arrays and objects at most this many levels; deeper
// documents are refused before they reach the recursive parser.
inline constexpr std::size_t kJsonNestingLimit = 128;

struct JsonParseError {
  std::string message;  // "invalid JSON" or "recursion limit exceeded"
  std::string detail;   // where and why, for diagnostics (may be empty)
};

// Parses one JSON document. Whitespace around it is allowed; anything else
// after it, invalid UTF-8 inside strings, or nesting beyond the limit
// is an error. Like Python's json module, it also reads the literals NaN,
// Infinity and -Infinity, and numbers too large for a double (1e400), as
// doubles: nan, +inf, -inf.
std::expected<Json, JsonParseError> parse_json(std::string_view text);

// Compact text (no spaces, no newlines), object keys sorted. Fails (with the
// converter's message) only when a string holds invalid UTF-8. Non-finite
// doubles are written as NaN, Infinity and -Infinity, as Python's json
// module writes and reads them, so they survive a round trip.
std::expected<std::string, std::string> to_json_text(const Json& value);

// Appends the compact text of `value` to `out` (same rules); throws
// nlohmann::json::exception on invalid UTF-8 (the part already appended is
// then unspecified).
void append_json_text(std::string& out, const Json& value);

// The value `text` holds when there is a text and it reads as JSON.
std::optional<Json> parse_json_if(const std::optional<std::string>& text);

// The compact text of `value`, or `fallback` when it cannot be written.
std::string json_text_or(const Json& value, const char* fallback);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (the longest
// valid prefix of a broken sequence becomes one replacement character).
std::string lossy_utf8(std::string_view bytes);

}  // namespace vantle
