#include "acp/update_line.hpp"

#include "acp/inbound.hpp"
#include "acp/schema.hpp"
#include "acp/transcript.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace velnor::client {

namespace {

// Deeper documents are left to the full reader and its nesting limit.
constexpr std::size_t kMaxDepth = 64;
// Integers longer than this may not fit the full reader's 64-bit integers;
// exponents longer than this may overflow or underflow a double. Either way
// the full reader's text of the number could differ from the agent's.
constexpr std::size_t kMaxIntegerDigits = 18;
constexpr std::size_t kMaxExponentDigits = 2;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict JSON reader over one line (already known to be valid UTF-8). Every
// method returns false on anything it does not accept; the caller then gives
// the line up.
struct Reader {
  const char* p;
  const char* end;
  // Numbers as Python's json reads them (any length, NaN and infinities):
  // in full mode the params go on as the agent wrote them, to be read there.
  bool lenient = false;

  // Skips white space; false at the end of the text.
  bool more() {
    while (p < end && is_space(*p)) ++p;
    return p < end;
  }
  bool expect(char c) {
    if (!more() || *p != c) return false;
    ++p;
    return true;
  }
  bool at(char c) { return more() && *p == c; }

  std::uint32_t hex4() {  // after "\u"; UINT32_MAX when not four hex digits
    if (end - p < 4) return UINT32_MAX;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p[i]);
      if (h < 0) return UINT32_MAX;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p += 4;
    return v;
  }

  // A string at `p` (its opening quote). Decoded into `out` when given.
  // Without escapes its text is also `raw` (the bytes between the quotes).
  bool string(std::string* out, std::string_view* raw = nullptr) {
    if (!more() || *p != '"') return false;
    ++p;
    const char* run = p;
    bool escaped = false;
    for (;;) {
      while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p;
      }
      if (p >= end) return false;
      if (out) out->append(run, p);
      char c = *p;
      if (c == '"') {
        if (raw && !escaped) *raw = std::string_view(run, static_cast<std::size_t>(p - run));
        ++p;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      escaped = true;
      ++p;
      if (p >= end) return false;
      char e = *p++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp == UINT32_MAX) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            std::uint32_t low = hex4();
            if (low == UINT32_MAX || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
      if (plain && out) *out += plain;
      run = p;
    }
  }

  std::size_t digits() {
    const char* from = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return static_cast<std::size_t>(p - from);
  }

  bool number() {
    if (p < end && *p == '-') ++p;
    if (lenient && word("Infinity")) return true;
    std::size_t whole;
    if (p < end && *p == '0') {
      ++p;
      whole = 1;
    } else {
      whole = digits();
      if (whole == 0) return false;
    }
    bool integer = true;
    if (p < end && *p == '.') {
      ++p;
      if (digits() == 0) return false;
      integer = false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      std::size_t n = digits();
      if (n == 0 || (n > kMaxExponentDigits && !lenient)) return false;
      integer = false;
    }
    return lenient || !(integer && whole > kMaxIntegerDigits);
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end - p) < w.size() || std::string_view(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }

  // Any value, checked and skipped.
  bool value(std::size_t depth) {
    if (!more()) return false;
    switch (*p) {
      case '"':
        return string(nullptr);
      case '{':
        return depth < kMaxDepth && members(depth + 1);
      case '[':
        return depth < kMaxDepth && elements(depth + 1);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      case 'N':
        return lenient && word("NaN");
      default:
        return number();
    }
  }

  bool members(std::size_t depth) {  // at '{'
    ++p;
    if (at('}')) {
      ++p;
      return true;
    }
    for (;;) {
      if (!string(nullptr) || !expect(':') || !value(depth)) return false;
      if (!more()) return false;
      if (*p == '}') {
        ++p;
        return true;
      }
      if (*p++ != ',') return false;
    }
  }

  bool elements(std::size_t depth) {  // at '['
    ++p;
    if (at(']')) {
      ++p;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (!more()) return false;
      if (*p == ']') {
        ++p;
        return true;
      }
      if (*p++ != ',') return false;
    }
  }

  // The members of an object at `p`, each handed to `member(name)` with `p`
  // at its value; `member` reads the value or returns false.
  template <class Member>
  bool object(Member member) {
    if (!expect('{')) return false;
    if (at('}')) {
      ++p;
      return true;
    }
    std::string scratch;
    for (;;) {
      std::string_view name;
      scratch.clear();
      if (!string(&scratch, &name)) return false;
      if (name.data() == nullptr) name = scratch;
      if (!expect(':') || !member(name)) return false;
      if (!more()) return false;
      if (*p == '}') {
        ++p;
        return true;
      }
      if (*p++ != ',') return false;
    }
  }
};

// Marks `bit` in `seen`; false when it was marked already (a repeated name,
// which the usual path resolves its own way).
bool first_time(unsigned& seen, unsigned bit) {
  if (seen & bit) return false;
  seen |= bit;
  return true;
}

}  // namespace

bool decode_update_line(std::string_view line, bool full, std::vector<StreamEvent>& out) {
  Reader r{line.data(), line.data() + line.size(), full};
  enum : unsigned { kJsonrpc = 1, kMethod = 2, kParams = 4 };
  unsigned top = 0;
  bool is_update = false;
  const char* params_start = nullptr;
  const char* params_end = nullptr;

  // What the params hold, as far as a plain chunk goes.
  enum : unsigned { kSession = 1, kUpdate = 2, kKind = 4, kContent = 8, kType = 16, kText = 32 };
  unsigned seen = 0;
  bool extra = false;  // a member other than those of a plain chunk, or one of another type
  bool thought = false;
  std::string text;

  auto content = [&](std::string_view name) {
    if (name == "type") {
      if (!first_time(seen, kType)) return false;
      if (!r.at('"')) {
        extra = true;
        return r.value(3);
      }
      std::string type;
      if (!r.string(&type)) return false;
      if (type != "text") extra = true;
      return true;
    }
    if (name == "text") {
      if (!first_time(seen, kText)) return false;
      if (!r.at('"')) {
        extra = true;
        return r.value(3);
      }
      return r.string(&text);
    }
    extra = true;
    return r.value(3);
  };
  auto update = [&](std::string_view name) {
    if (name == "sessionUpdate") {
      if (!first_time(seen, kKind)) return false;
      if (!r.at('"')) {
        extra = true;
        return r.value(2);
      }
      std::string kind;
      if (!r.string(&kind)) return false;
      if (kind == "agent_thought_chunk") thought = true;
      else if (kind != "agent_message_chunk") extra = true;
      return true;
    }
    if (name == "content") {
      if (!first_time(seen, kContent)) return false;
      if (!r.at('{')) {
        extra = true;
        return r.value(2);
      }
      return r.object(content);
    }
    extra = true;
    return r.value(2);
  };
  bool session_is_text = false;
  std::string session;
  auto params = [&](std::string_view name) {
    if (name == "sessionId") {
      if (!first_time(seen, kSession)) return false;
      session_is_text = r.at('"');
      return session_is_text ? r.string(&session) : r.value(1);
    }
    if (name == "update") {
      if (!first_time(seen, kUpdate)) return false;
      if (!r.at('{')) {
        extra = true;
        return r.value(1);
      }
      return r.object(update);
    }
    extra = true;
    return r.value(1);
  };
  auto message = [&](std::string_view name) {
    if (name == "jsonrpc") {
      return first_time(top, kJsonrpc) && r.at('"') && r.string(nullptr);
    }
    if (name == "method") {
      std::string method;
      if (!first_time(top, kMethod) || !r.at('"') || !r.string(&method)) return false;
      is_update = method == schema::SessionNotification::kMethod;
      return is_update;
    }
    if (name == "params") {
      if (!first_time(top, kParams) || !r.at('{')) return false;
      params_start = r.p;
      if (!r.object(params)) return false;
      params_end = r.p;
      return true;
    }
    return false;  // "id" (a request), "version", anything else
  };
  if (!r.object(message) || r.more()) return false;
  if (!is_update || !params_start) return false;

  constexpr unsigned kPlain = kSession | kUpdate | kKind | kContent | kType | kText;
  // A chunk is attributed to the session it names, so it must name one.
  if (!extra && seen == kPlain && session_is_text) {
    if (!full) session.clear();  // the plain mode's events carry no session
    if (thought) out.emplace_back(ev::ThoughtDelta{std::move(text), std::move(session)});
    else out.emplace_back(ev::TextDelta{std::move(text), std::move(session)});
    return true;
  }
  if (!full) return false;
  // What the usual path hands on, {"method": ..., "params": ...}, with the
  // params as the agent wrote them.
  std::string_view params_text(params_start, static_cast<std::size_t>(params_end - params_start));
  constexpr std::string_view kHead = "{\"method\":\"session/update\",\"params\":";
  std::string json;
  json.reserve(kHead.size() + params_text.size() + 1);
  json += kHead;
  json += params_text;
  json += '}';
  out.emplace_back(ev::Raw{std::move(json)});
  return true;
}

namespace {

class UpdateBatch final : public vantle::TakenLines {
 public:
  UpdateBatch(std::shared_ptr<rt::Sender<StreamEvent>> updates, std::vector<StreamEvent> events)
      : updates_(std::move(updates)), events_(std::move(events)) {}

  vantle::Task deliver() override {
    // A closed channel means nobody reads updates any more: the events go.
    co_await updates_->send_all(std::move(events_));
    co_return vantle::Outcome{};
  }

 private:
  std::shared_ptr<rt::Sender<StreamEvent>> updates_;
  std::vector<StreamEvent> events_;
};

}  // namespace

ClientLineHooks::ClientLineHooks(rt::Sender<StreamEvent> updates, bool full,
                                 std::shared_ptr<TranscriptRecorder> recorder)
    : updates_(std::make_shared<rt::Sender<StreamEvent>>(std::move(updates))),
      full_(full),
      recorder_(std::move(recorder)) {}

void ClientLineHooks::written(std::string_view line) {
  if (!recorder_) return;
  recorder_->sent(line);
  recorder_->flush();
}

bool ClientLineHooks::read(std::string_view line) {
  // The transcript sees the line before the decoder looks at it.
  if (!recorder_) return decode_update_line(line, full_, events_);
  recorder_->received(line);
  if (decode_update_line(line, full_, events_)) return true;
  // Declined: the line takes effect elsewhere, ahead of what the read's
  // later lines bring (see TranscriptRecorder::handing_on).
  recorder_->handing_on();
  return false;
}

vantle::TakenLinesPtr ClientLineHooks::taken() {
  if (events_.empty()) return nullptr;
  if (!updates_) {
    events_.clear();
    return nullptr;
  }
  // The batch takes effect elsewhere (see TranscriptRecorder::handing_on).
  if (recorder_) recorder_->handing_on();
  auto batch = std::make_shared<UpdateBatch>(updates_, std::move(events_));
  events_ = {};
  events_.reserve(64);
  return batch;
}

void ClientLineHooks::read_done() {
  if (recorder_) recorder_->flush();
}

void ClientLineHooks::reader_ended() {
  updates_.reset();
  events_.clear();
}

void ClientLineHooks::serve_here(vantle::JrConnectionCx cx) {
  serve = [this, cx = std::move(cx)](vantle::RpcRequest& message) {
    if (!message.id) {
      // A notification the full mode passes on as it came (the connection's
      // handler would make the same event of it); any other is the
      // connection's to refuse.
      if (!full_) return false;
      auto note = RawNotification::parse_notification(message.method, message.params ? *message.params : Json());
      if (!note) return false;
      if (*note) {
        if (auto event = event_of_raw(std::move(**note))) events_.push_back(std::move(*event));
      }
      return true;
    }
    // Answered already when it cannot be served; taken either way.
    if (auto served = serve_request(message, cx)) events_.emplace_back(ev::Served{std::move(served)});
    return true;
  };
}

void ClientLineHooks::take_events(std::vector<StreamEvent>& out) {
  if (out.empty()) {
    out.swap(events_);
  } else {
    for (auto& e : events_) out.push_back(std::move(e));
  }
  events_.clear();
}

}  // namespace velnor::client
