// Control lines. The input is read two ways: whole, as an incoming line for
// the classifier (after the reader's own UTF-8 check and trimming); and
// split at its first two line feeds into request id, subtype and data for the
// line builders, whose lines the reader must then take back.
#include "fuzz_common.hpp"

#include "control/control_message.hpp"

#include <cstddef>
#include <cstdint>

namespace {

namespace control = velnor::control;
using fuzz::check;
using fuzz::fail;
using fuzz::Json;

// Counts the levels of arrays and objects in a value. A scalar is 0, [] and {} are 1, and [[1]] is
// 2: the inner array gives 1 and the outer adds one. A builder's refusal is judged against
// kJsonNestingLimit with this count.
std::size_t nesting(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const Json& item : value) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

void classify(std::string_view raw) {
  std::string_view trimmed = control::trim_white_space(raw);
  // The trimmed view must lie inside the raw bytes, so trimming only narrows the view and never
  // points elsewhere.
  check(trimmed.data() >= raw.data() && trimmed.data() + trimmed.size() <= raw.data() + raw.size(),
        "trimming left the line");
  // Trimming must be idempotent: a second pass over its own result changes nothing.
  check(control::trim_white_space(trimmed) == trimmed, "trimming twice trims more");
  if (!velnor::is_valid_utf8(raw)) return;  // the reader skips such lines

  // A conversation line must carry the trimmed text unchanged. A control message must come from a
  // JSON object whose "type", "request_id" and "subtype" match what the classifier extracted.
  auto classified = control::classify_message(trimmed);
  if (const auto* line = std::get_if<control::ConversationLine>(&classified)) {
    check(line->text == trimmed, "a conversation line changed");
    return;
  }
  const auto& message = std::get<control::ControlMessage>(classified);
  auto document = velnor::parse_json(trimmed);
  check(document && document->is_object(), "a control message that is not a JSON object");
  check((*document)["type"] == "control", "a control message of another type");
  check((*document)["request_id"] == message.request_id, "request id changed");
  check((*document)["subtype"] == message.subtype, "subtype changed");
  // The extracted data is text and must itself parse as JSON. When the object has no "data"
  // member, the classifier supplies "{}".
  auto data = velnor::parse_json(message.data);
  if (!data) fail("control data is not JSON", message.data);
  auto it = document->find("data");
  if (it == document->end()) {
    check(message.data == "{}", "absent data is not {}", message.data);
  } else {
    check(fuzz::same_json(*it, *data), "control data changed", message.data);
  }
}

// What the reader makes of a built line.
void check_built(const velnor::Result<std::string>& line, std::string_view type,
                 std::string_view request_id, std::string_view subtype, std::string_view data) {
  // The data is parsed up front because it decides two things: whether a refusal is acceptable,
  // and how "data" must appear in the built line.
  auto parsed_data = velnor::parse_json(data);
  if (!line) {
    check(line.error().kind() == velnor::VelnorError::Kind::Protocol, "builder failed oddly",
          line.error().message());
    // Only data that is JSON, nested one level short of the limit or more.
    check(parsed_data && nesting(*parsed_data) >= velnor::kJsonNestingLimit,
          "builder refused data it could send", line.error().message());
    return;
  }
  const std::string& text = *line;
  // The reader splits on line feeds and trims, so a built line must be a single, already trimmed
  // line of valid UTF-8.
  check(velnor::is_valid_utf8(text), "built line is not UTF-8", text);
  check(text.find('\n') == std::string::npos && text.find('\r') == std::string::npos,
        "built line spans lines", text);
  check(control::trim_white_space(text) == text, "built line has white space around it", text);

  auto document = velnor::parse_json(text);
  if (!document) fail("built line is not JSON", text);
  check(document->is_object() && (*document)["type"] == type, "built line has another type", text);
  // Bad bytes in the texts handed in are replaced; everything else arrives exact.
  const std::string id_sent = velnor::lossy_utf8(request_id);
  const std::string subtype_sent = velnor::lossy_utf8(subtype);
  check((*document)["request_id"] == id_sent && (*document)["subtype"] == subtype_sent,
        "built line names another request", text);
  const Json& sent = (*document)["data"];
  // Data that parses is embedded as that JSON value, and any other text is embedded as a string of
  // its lossy UTF-8 form. For example, data "42" arrives as the number 42, and data "abc" arrives
  // as the string "abc".
  if (parsed_data) {
    check(fuzz::same_json(sent, *parsed_data), "JSON data changed on the way", text);
  } else {
    check(sent.is_string() && sent.get_ref<const std::string&>() == velnor::lossy_utf8(data),
          "text data changed on the way", text);
  }

  // Built lines go back through the classifier. A "control" line must return as a ControlMessage
  // with the same id, subtype and data, and a "control_response" line must stay a conversation
  // line.
  auto classified = control::classify_message(text);
  if (type == "control") {
    const auto* message = std::get_if<control::ControlMessage>(&classified);
    if (!message) fail("the reader does not take a built request line", text);
    check(message->request_id == id_sent && message->subtype == subtype_sent,
          "the reader names another request", text);
    auto read = velnor::parse_json(message->data);
    check(read && fuzz::same_json(*read, sent), "the reader sees other data", text);
  } else {
    check(std::holds_alternative<control::ConversationLine>(classified),
          "a response line reads as a request", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  // The whole input is classified first, then split into three parts for the builders.
  classify(input);

  // "a\nb\nc\nd" splits into request_id "a", subtype "b" and data "c\nd". With no line feed the
  // whole input is the id and the other two parts are empty. "a\nb" gives subtype "b" because
  // substr clamps its oversized count at the end.
  std::size_t first = input.find('\n');
  std::size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  std::string_view request_id = input.substr(0, first);
  std::string_view subtype =
      first == std::string_view::npos ? std::string_view() : input.substr(first + 1, second - first - 1);
  std::string_view data =
      second == std::string_view::npos ? std::string_view() : input.substr(second + 1);
  // Both builders get the same three parts, and check_built is told which "type" each must write.
  check_built(control::control_request_line(request_id, subtype, data), "control", request_id,
              subtype, data);
  check_built(control::control_response_line(request_id, subtype, data), "control_response",
              request_id, subtype, data);
  return 0;
}
