// Control lines: classification of incoming lines and the outgoing line
// builders. Pure functions over texts; no I/O.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>
#include <variant>

namespace velnor::control {

// A recognised control line (also the Python record of the same name).
struct ControlMessage {
  std::string request_id;
  std::string subtype;
  std::string data;  // compact JSON text of the payload
};

// The Python record for a reply the SDK sends back; the same three texts.
struct ControlResponse {
  std::string request_id;
  std::string subtype;
  std::string data;
};

// Any line that is not a control line, passed through unchanged.
struct ConversationLine {
  std::string text;
};

using ClassifiedLine = std::variant<ControlMessage, ConversationLine>;

// Tells a control line from a conversation line. Never fails: whatever is not
// recognised as a control line is a conversation line holding a copy of `line`.
ClassifiedLine classify_message(std::string_view line);

// The outgoing request line (type "control"), without line feed. `data` is
// embedded as JSON when it parses, otherwise as a JSON string. Data nested so
// deeply that the line would exceed the readers' nesting limit is refused
// (a protocol error): the far side could not read it.
Result<std::string> control_request_line(std::string_view request_id, std::string_view subtype,
                                         std::string_view data);
// The outgoing response line (type "control_response"), same rules.
Result<std::string> control_response_line(std::string_view request_id, std::string_view subtype,
                                          std::string_view data);

// `text` without leading and trailing Unicode white space. `text` is UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace velnor::control
