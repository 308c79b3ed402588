// JSON reading and writing for every layer that reads or writes JSON (the
// JSON-RPC library, the ACP client, the control protocol).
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

namespace velnor {

using Json = nlohmann::json;

// A document may nest arrays and objects at most this many levels; deeper
// documents are refused before they reach the recursive parser.
inline constexpr std::size_t kJsonNestingLimit = 128;

struct JsonParseError {
  std::string message;  // "invalid JSON" or "recursion limit exceeded"
  std::string detail;   // where and why, for diagnostics (may be empty)
  // The text is JSON but for a number JSON cannot hold (NaN, Infinity,
  // -Infinity, or one too large for a double); `detail` then names the first
  // one and where it is: "NaN is not valid JSON (at line 1 column 12)".
  bool non_finite = false;
};

// Parses one JSON document, strictly (RFC 8259): whitespace around it is
// allowed; anything else after it, invalid UTF-8 inside strings, nesting
// beyond the limit, NaN, Infinity and numbers too large for a double are
// errors. Every text we are handed to send on is read with this.
std::expected<Json, JsonParseError> parse_json(std::string_view text);

// The same, reading also what Python's json module writes and reads: the
// literals NaN, Infinity and -Infinity, and numbers too large for a double
// (1e400), as the doubles nan, +inf, -inf. For what a peer sends us only.
std::expected<Json, JsonParseError> parse_json_lenient(std::string_view text);

// Compact text (no spaces, no newlines), object keys sorted. Fails (with the
// converter's message) when a string holds invalid UTF-8, and when a double
// is NaN or infinite ("NaN has no JSON form"): such a value has no JSON text.
std::expected<std::string, std::string> to_json_text(const Json& value);

// Appends the compact text of `value` to `out` (same rules); throws a
// std::exception on invalid UTF-8 or a non-finite double (the part already
// appended is then unspecified).
void append_json_text(std::string& out, const Json& value);

// The text handed to Python for a value a peer sent: as to_json_text, but a
// non-finite double read leniently is written as Python's json module writes
// it (NaN, Infinity, -Infinity), so json.loads gets the value back. Never
// for a line written to a peer.
std::expected<std::string, std::string> to_python_json_text(const Json& value);

// Appends to_python_json_text of `value` to `out`; throws a std::exception
// on invalid UTF-8 (the part already appended is then unspecified).
void append_python_json_text(std::string& out, const Json& value);

// The value `text` holds when there is a text and it reads as (strict) JSON.
std::optional<Json> parse_json_if(const std::optional<std::string>& text);

// to_python_json_text of `value`, or `fallback` when it cannot be written.
std::string python_json_text_or(const Json& value, const char* fallback);

// True when `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (the longest
// valid prefix of a broken sequence becomes one replacement character).
std::string lossy_utf8(std::string_view bytes);

}  // namespace velnor
