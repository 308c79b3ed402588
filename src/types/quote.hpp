// Textual forms shared by the reprs and by messages that quote a value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// The text between double quotes, with \" \\ \t \r \n \0 escaped, and every
// other non-printable character or combining mark written as \u{hex}.
// Input is UTF-8; an invalid byte is shown as U+FFFD.
std::string quoted(std::string_view text);

// "[" quoted items joined by ", " "]".
std::string quoted_list(const std::vector<std::string>& items);

// The first `n` code points of a UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t n);

}  // namespace velnor
