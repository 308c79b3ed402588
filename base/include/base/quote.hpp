// Textual forms shared by the reprs and by messages that quote a value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// The text between double quotes, with \" \\ \t \r \n \0 escaped, and every
// other non-printable character or combining mark written as \u{hex}.
// Input is UTF-8; an invalid byte is shown as U+FFFD.
std::string quote_text(std::string_view text);

// `quoted(text)` is quote_text. It is a function object rather than a
// function so that an unqualified call with a std::string never reaches
// std::quoted (<iomanip>) through argument-dependent lookup, which would
// silently yield a stream manipulator instead of a string.
struct QuotedFn {
  std::string operator()(std::string_view text) const { return quote_text(text); }
};
inline constexpr QuotedFn quoted{};

// "[" quoted items joined by ", " "]".
std::string quoted_list(const std::vector<std::string>& items);

// The first `n` code points of a UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace velnor
