/*
 * Recognises control lines by parsing each line as JSON, and builds outgoing request and response
 * lines as compact JSON objects with type, request_id, subtype and data. Outgoing data is embedded
 * parsed when it is JSON, and its depth plus the line's own object must stay within
 * kJsonNestingLimit. Trimming walks UTF-8 code points inward from both ends and stops at the first
 * one that is not white space or is malformed.
 */
#include "control/control_message.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <cstdint>

namespace velnor::control {

namespace {

using velnor::Json;

// Compact, key-sorted text. Texts handed in directly may hold invalid UTF-8;
// their bad bytes are replaced first, so every line is built exactly.
std::string compact(const Json& value) {
  // When the text cannot be produced, the result is an empty object, "{}".
  auto text = velnor::to_json_text(value);
  return text ? std::move(*text) : std::string("{}");
}

const std::string* string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing key or a non-string value yields null, so a line whose request_id is a number is not
  // a control line.
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Levels of arrays and objects in `value` (0 for a scalar). Recursion is
// bounded: the value was parsed under the nesting limit.
std::size_t nesting(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  // Example: [1,[2]] gives 0 for the scalar and 1 for the inner array, so 2 in all.
  for (const Json& item : value) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

Result<std::string> outgoing_line(std::string_view type, std::string_view request_id,
                                  std::string_view subtype, std::string_view data) {
  Json line = Json::object();
  line["type"] = std::string(type);
  line["request_id"] = velnor::lossy_utf8(request_id);
  line["subtype"] = velnor::lossy_utf8(subtype);
  // Example: with a limit L, data nested L-1 deep passes, since L-1+1 is not greater than L.
  if (auto parsed = velnor::parse_json(data)) {
    // The line's own object adds one level around the data.
    if (nesting(*parsed) + 1 > velnor::kJsonNestingLimit) {
      return std::unexpected(VelnorError::protocol(
          "control data nests deeper than " + std::to_string(velnor::kJsonNestingLimit - 1) +
          " levels"));
    }
    line["data"] = std::move(*parsed);
  } else {
    line["data"] = velnor::lossy_utf8(data);
  }
  return compact(line);
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at `p` (at most `n` bytes available) and
// returns its length; 0 for a malformed sequence, which ends trimming.
std::size_t decode(const unsigned char* p, std::size_t n, std::uint32_t& cp) {
  // The lead byte gives the length; a continuation byte (10xxxxxx) or a byte from 0xF8 up gives 0.
  std::size_t len = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3
                                  : (p[0] & 0xF8) == 0xF0   ? 4
                                                            : 0;
  if (len == 0 || len > n) return 0;
  // The mask keeps the lead byte's payload bits. Example: C2 A0 gives 0xC2 & 0x1F = 2, then (2 <<
  // 6) | 0x20 = 0xA0.
  cp = len == 1 ? p[0] : p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return len;
}

}  // namespace

ClassifiedLine classify_message(std::string_view line) {
  auto value = velnor::parse_json(line);
  // Invalid JSON, arrays and scalars all fall through to a conversation line.
  if (value && value->is_object()) {
    const std::string* type = string_member(*value, "type");
    const std::string* request_id = string_member(*value, "request_id");
    const std::string* subtype = string_member(*value, "subtype");
    if (type && *type == "control" && request_id && subtype) {
      auto data = value->find("data");
      // A present data member is re-serialised, so string data arrives as quoted JSON text.
      return ControlMessage{*request_id, *subtype,
                            data == value->end() ? std::string("{}") : compact(*data)};
    }
  }
  return ConversationLine{std::string(line)};
}

Result<std::string> control_request_line(std::string_view request_id, std::string_view subtype,
                                         std::string_view data) {
  return outgoing_line("control", request_id, subtype, data);
}

Result<std::string> control_response_line(std::string_view request_id,
                                          std::string_view subtype, std::string_view data) {
  return outgoing_line("control_response", request_id, subtype, data);
}

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::uint32_t cp = 0;
    std::size_t len = decode(bytes + begin, end - begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
    std::uint32_t cp = 0;
    std::size_t len = decode(bytes + start, end - start, cp);
    // A length short of the span means a stray or truncated sequence, which ends trimming.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  // Text made only of white space yields an empty view.
  return text.substr(begin, end - begin);
}

}  // namespace velnor::control
