// The quoted form, message_text and the reprs of the value records.
#include "acp/values.hpp"
#include "base/quote.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velnor {
namespace {

// With <iomanip> in scope, an unqualified call must still give our string,
// not std::quoted's manipulator, for every kind of string argument.
static_assert(std::is_same_v<decltype(quoted(std::declval<std::string&>())), std::string>);
// For every string-like argument, argument-dependent lookup also finds std::quoted from <iomanip>,
// so these checks prove that velnor's overload wins overload resolution and that the return type
// is a plain std::string.
static_assert(std::is_same_v<decltype(quoted(std::declval<const std::string&>())), std::string>);
static_assert(std::is_same_v<decltype(quoted(std::declval<std::string>())), std::string>);
static_assert(std::is_same_v<decltype(quoted(std::declval<std::string_view>())), std::string>);
static_assert(std::is_same_v<decltype(quoted("literal")), std::string>);

// One row of the parameterised quoting test; the label becomes the test-name suffix through the
// lambda given to each instantiation.
struct QuoteCase {
  const char* label;
  std::string in;
  std::string out;  // without the surrounding quotes
};

class QuotedTest : public ::testing::TestWithParam<QuoteCase> {};

// The expected body is wrapped in double quotes here, so each row lists only the escaped text; for
// example, "it's" must come out as "\"it's\"".
TEST_P(QuotedTest, WritesTheQuotedForm) {
  EXPECT_EQ(quoted(GetParam().in), "\"" + GetParam().out + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, QuotedTest,
    ::testing::Values(
        QuoteCase{"empty", "", ""},
        QuoteCase{"plain", "hello world", "hello world"},
        QuoteCase{"quote_and_backslash", "say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
        QuoteCase{"single_quote_kept", "it's", "it's"},
        QuoteCase{"named_controls", "a\tb\rc\nd", "a\\tb\\rc\\nd"},
        QuoteCase{"nul", std::string("a\0b", 3), "a\\0b"},
        QuoteCase{"other_c0_controls", "\x1b[0m\x01", "\\u{1b}[0m\\u{1}"},
        QuoteCase{"del", "\x7f", "\\u{7f}"},
        QuoteCase{"c1_control", "\xc2\x85", "\\u{85}"}),
    [](const auto& info) { return std::string(info.param.label); });

// Separators, format characters, private-use, unassigned and noncharacter code points are escaped
// by code point, as the expected column shows, even when they are valid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    NonPrintables, QuotedTest,
    ::testing::Values(
        QuoteCase{"no_break_space", "a\xc2\xa0z", "a\\u{a0}z"},
        QuoteCase{"soft_hyphen", "\xc2\xad", "\\u{ad}"},
        QuoteCase{"zero_width_space", "\xe2\x80\x8b", "\\u{200b}"},
        QuoteCase{"line_separator", "\xe2\x80\xa8", "\\u{2028}"},
        QuoteCase{"paragraph_separator", "\xe2\x80\xa9", "\\u{2029}"},
        QuoteCase{"byte_order_mark", "\xef\xbb\xbf", "\\u{feff}"},
        QuoteCase{"private_use", "\xee\x80\x80", "\\u{e000}"},
        QuoteCase{"unassigned", "\xcd\xb8", "\\u{378}"},
        QuoteCase{"noncharacter", "\xef\xbf\xbf", "\\u{ffff}"},
        QuoteCase{"ideographic_space", "\xe3\x80\x80", "\\u{3000}"},
        QuoteCase{"supplementary_format", "\xf3\xa0\x80\x81", "\\u{e0001}"}),
    [](const auto& info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(
    CombiningMarks, QuotedTest,
    ::testing::Values(
        // e followed by a combining acute accent: the base stays, the mark is escaped
        QuoteCase{"nonspacing", "e\xcc\x81", "e\\u{301}"},
        QuoteCase{"spacing", "\xe0\xa4\x95\xe0\xa4\x83", "\xe0\xa4\x95\\u{903}"},
        QuoteCase{"enclosing", "\xe2\x83\x9d", "\\u{20dd}"},
        QuoteCase{"variation_selector", "\xe2\x9d\xa4\xef\xb8\x8f", "\xe2\x9d\xa4\\u{fe0f}"}),
    [](const auto& info) { return std::string(info.param.label); });

// Printable non-ASCII text is copied byte for byte, including a real U+FFFD, which the
// invalid-UTF-8 rows below also produce.
INSTANTIATE_TEST_SUITE_P(
    UnchangedCharacters, QuotedTest,
    ::testing::Values(
        QuoteCase{"latin", "caf\xc3\xa9 \xc3\x9f", "caf\xc3\xa9 \xc3\x9f"},
        QuoteCase{"precomposed", "\xc3\xa9", "\xc3\xa9"},
        QuoteCase{"greek_cyrillic", "\xce\xbb \xd0\x96", "\xce\xbb \xd0\x96"},
        QuoteCase{"cjk", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        QuoteCase{"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        QuoteCase{"replacement_char", "\xef\xbf\xbd", "\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.label); });

// Each byte that does not start a valid sequence shows as one U+FFFD; the
// text after it is decoded normally.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuotedTest,
    ::testing::Values(
        QuoteCase{"stray_byte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        QuoteCase{"lone_continuation", "\x80z", "\xef\xbf\xbdz"},
        QuoteCase{"truncated_at_end", "x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},
        QuoteCase{"broken_continuation", "\xe2(\xa1", "\xef\xbf\xbd(\xef\xbf\xbd"},
        QuoteCase{"overlong_nul", "\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
        QuoteCase{"surrogate", "\xed\xa0\x80",
                  "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        QuoteCase{"above_max", "\xf4\x90\x80\x80",
                  "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        QuoteCase{"invalid_then_escape", "\xff\n", "\xef\xbf\xbd\\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// Each item is passed through quoted and joined with ", " inside brackets. An empty list gives
// "[]" and an empty item gives a pair of quotes.
TEST(QuotedList, JoinsQuotedItems) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"ask"}), "[\"ask\"]");
  EXPECT_EQ(quoted_list({"a\"b", "", "c\nd"}), "[\"a\\\"b\", \"\", \"c\\nd\"]");
}

// Five two-byte characters cut at 3 keep 6 bytes. A four-byte emoji counts as one, so "ab" plus
// the emoji ends the prefix of 3. A count past the end returns the whole string, and 0 returns an
// empty string.
TEST(Utf8Prefix, CountsCodePointsNotBytes) {
  std::string two_byte;
  for (int i = 0; i < 5; ++i) two_byte += "\xc3\xa9";
  EXPECT_EQ(utf8_prefix(two_byte, 3), "\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(utf8_prefix("ab\xf0\x9f\x98\x80" "cd", 3), "ab\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
  // an incomplete sequence at the end counts as one and is never split further
  EXPECT_EQ(utf8_prefix("a\xe2\x82", 2), "a\xe2");
}

// Sets only the type and optional text; every other ContentBlock field keeps its default.
ContentBlock block(ContentType type, std::optional<std::string> text = std::nullopt) {
  ContentBlock b;
  b.content_type = type;
  b.text = std::move(text);
  return b;
}

// Only Text blocks that carry text contribute, in order. Tool blocks with text, a Text block
// without text, and an empty text add nothing, so the six blocks give "ab". A message with no
// content, or with no Text blocks, gives "".
TEST(MessageText, ConcatenatesOnlyTextBlocksWithText) {
  Message m;
  m.content = {block(ContentType::Text, "a"), block(ContentType::ToolUse, "x"),
               block(ContentType::Text), block(ContentType::ToolResult, "y"),
               block(ContentType::Text, "b"), block(ContentType::Text, "")};
  EXPECT_EQ(message_text(m), "ab");
  EXPECT_EQ(message_text(Message{}), "");
  Message only_tools;
  only_tools.content = {block(ContentType::Image, "img"), block(ContentType::Error, "e")};
  EXPECT_EQ(message_text(only_tools), "");
}

// The role name is followed by the text, cut to 60 code points and then quoted. The "..." is
// appended even when nothing was cut, and a default Message shows role User.
TEST(MessageRepr, CutsAfterSixtyCodePointsBeforeQuoting) {
  auto repr_of = [](std::string text) {
    Message m;
    m.role = MessageRole::Assistant;
    m.content = {block(ContentType::Text, std::move(text))};
    return repr(m);
  };
  EXPECT_EQ(repr_of("Hello"), "Message(role=Assistant, text=\"Hello\"...)");
  EXPECT_EQ(repr(Message{}), "Message(role=User, text=\"\"...)");
  EXPECT_EQ(repr_of(std::string(100, 'x')),
            "Message(role=Assistant, text=\"" + std::string(60, 'x') + "\"...)");
  EXPECT_EQ(repr_of(std::string(60, 'x')),
            "Message(role=Assistant, text=\"" + std::string(60, 'x') + "\"...)");
  // Seventy two-byte characters are cut to 60 code points, which is 120 bytes, not 60 bytes.
  std::string accents, accents60;
  for (int i = 0; i < 70; ++i) accents += "\xc3\xa9";
  for (int i = 0; i < 60; ++i) accents60 += "\xc3\xa9";
  EXPECT_EQ(repr_of(accents), "Message(role=Assistant, text=\"" + accents60 + "\"...)");
  // escapes are applied to the cut text, so they do not count toward the 60
  std::string escaped60;
  // Seventy newlines are cut to 60, and each one is then escaped to two characters, so 120
  // characters sit between the quotes.
  for (int i = 0; i < 60; ++i) escaped60 += "\\n";
  EXPECT_EQ(repr_of(std::string(70, '\n')),
            "Message(role=Assistant, text=\"" + escaped60 + "\"...)");
}

// Booleans print as true or false, lists go through quoted_list and strings through quoted.
// ContentBlock and SessionUpdate show only their enum name and ignore their text, and ClientConfig
// shows its command but not its cwd or env.
TEST(Reprs, RecordsShowTheirKeyFields) {
  Capabilities caps;
  EXPECT_EQ(repr(caps), "Capabilities(sessions=false, tools=false, proxy=false, modes=[], "
                        "models=[])");
  caps.sessions = caps.proxy = true;
  caps.modes = {"ask", "code"};
  caps.models = {"m\"1"};
  EXPECT_EQ(repr(caps), "Capabilities(sessions=true, tools=false, proxy=true, "
                        "modes=[\"ask\", \"code\"], models=[\"m\\\"1\"])");

  EXPECT_EQ(repr(block(ContentType::ToolUse, "ignored")), "ContentBlock(type=ToolUse)");

  SessionUpdate update;
  update.kind = UpdateKind::RateLimit;
  update.text = "ignored";
  EXPECT_EQ(repr(update), "SessionUpdate(kind=RateLimit)");

  ClientConfig config;
  config.command = {"agent", "--flag"};
  config.cwd = "/tmp";
  config.env = {{"K", "V"}};
  EXPECT_EQ(repr(config), "ClientConfig(command=[\"agent\", \"--flag\"])");
  EXPECT_EQ(repr(ClientConfig{}), "ClientConfig(command=[])");

  EXPECT_EQ(repr(ToolDefinition{"t\\1", "d", "{}"}), "ToolDefinition(name=\"t\\\\1\")");
  EXPECT_EQ(repr(PermissionRequest{"Bash", "{}", "id", "s", std::nullopt}), "PermissionRequest(tool=\"Bash\")");
  EXPECT_EQ(repr(PermissionResponse{"maybe", std::nullopt}),
            "PermissionResponse(decision=\"maybe\")");

  // A turn count of 4294967295, the largest 32-bit unsigned value, prints in full rather than
  // wrapping to a negative number.
  ResultMessage result{"result", 5, false, 4294967295u, "s", 0.5, "done"};
  EXPECT_EQ(repr(result), "ResultMessage(subtype=\"result\", turns=4294967295, error=false)");
  result.is_error = true;
  result.num_turns = 0;
  EXPECT_EQ(repr(result), "ResultMessage(subtype=\"result\", turns=0, error=true)");

  EXPECT_EQ(repr(StreamEvent{"u1", "s\"1", "{}"}), "StreamEvent(uuid=\"u1\", session=\"s\\\"1\")");
}

// Names are looked up by enum ordinal, so the size checks tie each table to its enum: 4 roles, 5
// content types, and exactly as many update names as RateLimit's ordinal plus one.
TEST(DisplayNames, FollowOrdinals) {
  EXPECT_EQ(display_name(MessageRole::User), "User");
  EXPECT_EQ(display_name(MessageRole::Tool), "Tool");
  EXPECT_EQ(display_name(ContentType::ToolResult), "ToolResult");
  EXPECT_EQ(display_name(UpdateKind::TextDelta), "TextDelta");
  EXPECT_EQ(display_name(UpdateKind::Plan), "Plan");
  EXPECT_EQ(display_name(UpdateKind::RateLimit), "RateLimit");
  EXPECT_EQ(std::size(kMessageRoleNames), 4u);
  EXPECT_EQ(std::size(kContentTypeNames), 5u);
  EXPECT_EQ(std::size(kUpdateKindNames), static_cast<std::size_t>(UpdateKind::RateLimit) + 1);
}

}  // namespace
}  // namespace velnor
