#include "base/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace velnor {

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

// Non-standard number tokens replaced by empty strings before parsing, and
// the value they stand for; `ordinal` counts value strings (not member names)
// in document order. `at` and `length` place the token in the original text.
struct Substitute {
  std::size_t ordinal;
  double value;
  std::size_t at;
  std::size_t length;
};

// nlohmann's own DOM builder, with two additions: the parser's error text is
// kept, and listed value strings become the doubles they stand for.
class DomBuilder {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  DomBuilder(Json& root, const std::vector<Substitute>* subs) : dom_(root, false), subs_(subs) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) {
    if (subs_ && next_ < subs_->size() && (*subs_)[next_].ordinal == strings_++) {
      return dom_.number_float((*subs_)[next_++].value, v);
    }
    return dom_.string(v);
  }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    detail_ = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": the tag says nothing useful.
    if (auto tag_end = detail_.find("] "); detail_.starts_with("[json.exception") && tag_end != std::string::npos) {
      detail_.erase(0, tag_end + 2);
    }
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  // Every substitute landed where a value string was expected.
  bool all_substituted() const { return !subs_ || next_ == subs_->size(); }
  std::string take_detail() { return std::move(detail_); }

 private:
  Dom dom_;
  const std::vector<Substitute>* subs_;
  std::size_t strings_ = 0;
  std::size_t next_ = 0;
  bool failed_ = false;
  std::string detail_;
};

bool parse_into(std::string_view text, const std::vector<Substitute>* subs, Json& out,
                std::string& detail) {
  DomBuilder builder(out, subs);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                            /*strict=*/true);
  if (ok && !builder.failed() && builder.all_substituted()) return true;
  detail = builder.take_detail();
  return false;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view t) {
  std::size_t i = 0, n = t.size();
  auto digits = [&] {
    std::size_t from = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && t[i] == '-') ++i;
  if (i < n && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// Replaces, outside strings, the tokens NaN, Infinity and -Infinity and the
// numbers that overflow a double with "" and lists them in `subs`. Returns
// false when there is none (the text is then broken for another reason).
bool rewrite_non_finite(std::string_view text, std::string& out, std::vector<Substitute>& subs) {
  std::size_t copied = 0;
  std::size_t ordinal = 0;  // value strings seen so far
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool as_name = false;  // a token in a member name's place: not ours to fix
  auto substitute = [&](std::size_t at, std::size_t len, double value) {
    std::size_t k = at + len;
    while (k < n && is_space(text[k])) ++k;
    if (k < n && text[k] == ':') as_name = true;
    out.append(text.substr(copied, at - copied));
    out += "\"\"";
    copied = at + len;
    subs.push_back({ordinal++, value, at, len});
  };
  auto word_at = [&](std::size_t at, std::string_view word) {
    return text.substr(at, word.size()) == word &&
           (at + word.size() == n || !is_word_char(text[at + word.size()]));
  };
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
      std::size_t k = i;
      while (k < n && is_space(text[k])) ++k;
      if (k >= n || text[k] != ':') ++ordinal;  // a value, not a member name
    } else if (c == '-' && word_at(i + 1, "Infinity")) {
      substitute(i, 9, -std::numeric_limits<double>::infinity());
      i += 9;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i;
      while (j < n && (std::strchr("+-.eE", text[j]) != nullptr || (text[j] >= '0' && text[j] <= '9'))) ++j;
      std::string_view token = text.substr(i, j - i);
      if (is_json_number(token)) {
        double value = std::strtod(std::string(token).c_str(), nullptr);
        if (std::isinf(value)) substitute(i, token.size(), value);
      }
      i = j;
    } else if (is_word_char(c)) {
      std::size_t j = i;
      while (j < n && is_word_char(text[j])) ++j;
      std::string_view word = text.substr(i, j - i);
      if (word == "NaN") substitute(i, 3, std::numeric_limits<double>::quiet_NaN());
      else if (word == "Infinity") substitute(i, 8, std::numeric_limits<double>::infinity());
      i = j;
    } else {
      ++i;
    }
  }
  if (subs.empty() || as_name) return false;
  if (copied < n) out.append(text.substr(copied));
  return true;
}

}  // namespace

namespace {

// Line and column (both from 1, the column in characters) of byte `at`.
std::string position_text(std::string_view text, std::size_t at) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// What a strict reader says of the first number JSON cannot hold.
std::string non_finite_detail(std::string_view text, const Substitute& first) {
  std::string_view token = text.substr(first.at, first.length);
  std::string shown =
      token.size() > 24 ? std::string(token.substr(0, 20)) + "..." : std::string(token);
  std::string why = std::isnan(first.value) || token.ends_with("Infinity")
                        ? shown + " is not valid JSON"
                        : shown + " is too large for a double";
  return why + " (at " + position_text(text, first.at) + ")";
}

std::expected<Json, JsonParseError> parse(std::string_view text, bool lenient) {
  // nlohmann's reader takes a NUL byte for the end of input and would accept
  // "1\0garbage"; no JSON text holds a raw NUL, inside strings or out.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(JsonParseError{"invalid JSON", "NUL byte in the text"});
  }
  if (!nesting_within_limit(text)) {
    return std::unexpected(JsonParseError{
        "recursion limit exceeded",
        "nesting deeper than " + std::to_string(kJsonNestingLimit) + " levels"});
  }
  Json value;
  std::string detail;
  if (parse_into(text, nullptr, value, detail)) return value;
  // Rare: only text the strict reader refused pays for the second look.
  std::string rewritten;
  std::vector<Substitute> subs;
  if (rewrite_non_finite(text, rewritten, subs)) {
    Json read;
    std::string ignored;
    if (parse_into(rewritten, &subs, read, ignored)) {
      if (lenient) return read;
      // JSON but for its numbers: say which one, and where.
      return std::unexpected(
          JsonParseError{"invalid JSON", non_finite_detail(text, subs.front()), true});
    }
  }
  return std::unexpected(JsonParseError{"invalid JSON", std::move(detail)});
}

}  // namespace

std::expected<Json, JsonParseError> parse_json(std::string_view text) { return parse(text, false); }

std::expected<Json, JsonParseError> parse_json_lenient(std::string_view text) {
  return parse(text, true);
}

namespace {

// The first double in `value` that JSON cannot hold (NaN or an infinity).
const double* first_non_finite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      const double* d = value.get_ptr<const Json::number_float_t*>();
      return std::isfinite(*d) ? nullptr : d;
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (const Json& item : value) {
        if (const double* d = first_non_finite(item)) return d;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

std::string_view non_finite_name(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "Infinity" : "-Infinity";
}

using Serializer = nlohmann::detail::serializer<Json>;

// The serializer writes non-finite doubles as null; this walk writes them as
// Python does and leaves everything else to the serializer. The serializer
// appends straight to `out`, so both can take turns.
void write_with_non_finite(std::string& out, Serializer& s, const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: {
      double d = value.get<double>();
      if (std::isfinite(d)) s.dump(value, false, false, 0);
      else out += non_finite_name(d);
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        write_with_non_finite(out, s, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        s.dump(Json(it.key()), false, false, 0);
        out += ':';
        write_with_non_finite(out, s, it.value());
      }
      out += '}';
      return;
    }
    default:
      s.dump(value, false, false, 0);
  }
}

}  // namespace

void append_json_text(std::string& out, const Json& value) {
  // A value JSON cannot hold is an error, never text: the serializer would
  // write null in its place, and the literals are not JSON.
  if (const double* d = first_non_finite(value)) {
    throw std::domain_error(std::string(non_finite_name(*d)) + " has no JSON form");
  }
  // nlohmann's serializer writes through an output adapter; a string adapter
  // appends in place.
  Serializer s(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::strict);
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

void append_python_json_text(std::string& out, const Json& value) {
  Serializer s(nlohmann::detail::output_adapter<char>(out), ' ', Json::error_handler_t::strict);
  if (first_non_finite(value)) write_with_non_finite(out, s, value);
  else s.dump(value, false, false, 0);
}

std::expected<std::string, std::string> to_python_json_text(const Json& value) {
  std::string out;
  try {
    append_python_json_text(out, value);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Replace the longest valid prefix of a sequence with one U+FFFD.
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      auto d = static_cast<unsigned char>(s[j]);
      if (d < lo || d > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) out.append(s.substr(i, j - i));
    else out += kReplacement;
    i = j;
  }
  return out;
}

std::optional<Json> parse_json_if(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

std::string python_json_text_or(const Json& value, const char* fallback) {
  auto text = to_python_json_text(value);
  return text ? std::move(*text) : std::string(fallback);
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
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace velnor
