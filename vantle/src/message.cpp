/*
 * Converts between wire lines and RpcMessage values. parse_rpc_message tries the request shape
 * before the response shape. When both fail, unreadable_request and unreadable_response salvage an
 * id from the line, even from text that is not JSON, so the peer's request can be answered or a
 * waiting request ended. write_rpc_message builds the text by hand in a fixed member order.
 * encode_line and message_line add the newline, put an Internal error in place of a response that
 * cannot be written, and log the line.
 */
#include "vantle/jsonrpc/message.hpp"

#include "base/log.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <limits>

namespace vantle {

RpcErrorObject to_error_object(const AcpError& error) {
  return RpcErrorObject{error.code(), error.message, error.data};
}

AcpError from_error_object(const RpcErrorObject& object) {
  return AcpError::from_code(object.code, object.message, object.data);
}

namespace {

// A member, with JSON null counting as absent.
const Json* member(const Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

bool read_id(const Json& object, std::optional<RpcId>& out) {
  const Json* id = member(object, "id");
  if (!id) return true;
  // Only strings and unsigned integers are ids. An id of -1, 1.5 or an object makes the whole
  // message fail to read, while an absent or null id succeeds and leaves out untouched.
  if (id->is_string() || id->is_number_unsigned()) {
    out = *id;
    return true;
  }
  return false;
}

bool read_text(const Json& object, std::string_view name, std::optional<std::string>& out) {
  const Json* v = member(object, name);
  if (!v) return true;
  // A present non-string value fails the read; an absent or null one is fine.
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Takes params over from `doc` once the request shape is known to fit.
std::optional<RpcRequest> read_request(Json& doc) {
  auto m = doc.find("method");
  if (m == doc.end() || !m->is_string()) return std::nullopt;
  RpcRequest req;
  if (!read_text(doc, "jsonrpc", req.jsonrpc) || !read_text(doc, "version", req.version))
    return std::nullopt;
  // Params are only located here and moved after every check has passed, because a failed read
  // hands the same document on to read_response untouched.
  Json* params = nullptr;
  // Null params count as absent; anything else must be an array or an object.
  if (auto p = doc.find("params"); p != doc.end() && !p->is_null()) {
    if (!p->is_array() && !p->is_object()) return std::nullopt;
    params = &*p;
  }
  if (!read_id(doc, req.id)) return std::nullopt;
  req.method = std::move(m->get_ref<std::string&>());
  if (params) req.params = std::move(*params);
  return req;
}

bool read_i32(const Json& v, std::int32_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Example: 4294967296 is out of range and fails, while 2147483647 fits.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() ||
        i > std::numeric_limits<std::int32_t>::max())
      return false;
    out = static_cast<std::int32_t>(i);
    return true;
  }
  return false;
}

// Takes the result over from `doc`. A line naming a method is a request
// gone wrong, never a response: it must not be dropped as an answer to
// nothing when the peer waits for its reply.
std::optional<RpcResponse> read_response(Json& doc) {
  // A method member that is JSON null does not count here, so such a line can still read as a
  // response.
  if (member(doc, "method")) return std::nullopt;
  RpcResponse resp;
  if (!read_text(doc, "jsonrpc", resp.jsonrpc) || !read_text(doc, "version", resp.version))
    return std::nullopt;
  Json* result = nullptr;
  // This uses find, not member, so "result": null is kept; outcome_of completes such a response
  // with null.
  if (auto r = doc.find("result"); r != doc.end()) result = &*r;
  // A null error counts as absent. A present one needs a code that fits in 32 bits and a string
  // message, and a null data is dropped.
  if (const Json* e = member(doc, "error")) {
    if (!e->is_object()) return std::nullopt;
    auto code = e->find("code");
    auto msg = e->find("message");
    if (code == e->end() || msg == e->end() || !msg->is_string()) return std::nullopt;
    RpcErrorObject obj;
    if (!read_i32(*code, obj.code)) return std::nullopt;
    obj.message = msg->get<std::string>();
    if (const Json* d = member(*e, "data")) obj.data = *d;
    resp.error = std::move(obj);
  }
  if (!read_id(doc, resp.id)) return std::nullopt;
  if (result) resp.result = std::move(*result);
  // A response with both result and error, or with neither, is still accepted here.
  return resp;
}

void append_error_object(std::string& out, const RpcErrorObject& e) {
  out += "{\"code\":";
  out += std::to_string(e.code);
  out += ",\"message\":";
  velnor::append_json_text(out, Json(e.message));
  if (e.data) {
    out += ",\"data\":";
    velnor::append_json_text(out, *e.data);
  }
  out += '}';
}

void append_header(std::string& out, const std::optional<std::string>& jsonrpc,
                   const std::optional<std::string>& version) {
  // Opens the object and writes any header members, leaving a trailing comma whenever one was
  // written, so the caller can append the next member without checking.
  out += '{';
  bool first = true;
  if (jsonrpc) {
    if (*jsonrpc == "2.0") {
      out += "\"jsonrpc\":\"2.0\"";
    } else {
      out += "\"jsonrpc\":";
      velnor::append_json_text(out, Json(*jsonrpc));
    }
    first = false;
  }
  if (version) {
    if (!first) out += ',';
    out += "\"version\":";
    velnor::append_json_text(out, Json(*version));
    first = false;
  }
  if (!first) out += ',';
}

}  // namespace

JrResult<RpcMessage> rpc_message_from_json(Json&& doc) {
  // A request is tried first; read_response also refuses anything with a non-null method, so a
  // broken request never passes as a response.
  if (!doc.is_object()) return std::unexpected(parse_error());
  if (auto req = read_request(doc)) return RpcMessage(std::move(*req));
  if (auto resp = read_response(doc)) return RpcMessage(std::move(*resp));
  return std::unexpected(parse_error());
}

JrResult<RpcMessage> rpc_message_from_json(const Json& doc) { return rpc_message_from_json(Json(doc)); }

JrResult<RpcMessage> parse_rpc_message(std::string_view line) {
  auto doc = velnor::parse_json_lenient(line);
  if (!doc) return std::unexpected(parse_error());
  // The tree is taken over, not copied: a request's params may be most of a
  // very long line.
  return rpc_message_from_json(std::move(*doc));
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What can be told of the top-level object of a line that is not JSON: its
// last "id" when that is a string or an unsigned integer, and whether it has
// a "method". Reading stops at the first member it cannot delimit.
struct TopLevel {
  std::optional<RpcId> id;
  bool method = false;
};

TopLevel scan_top_level(std::string_view t) {
  TopLevel out;
  const std::size_t n = t.size();
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < n && is_space(t[i])) ++i;
  };
  auto skip_string = [&] {  // at the opening quote
    // Past the opening quote, a backslash skips the character after it, so an escaped quote does
    // not end the string.
    ++i;
    while (i < n && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    // An unterminated string leaves i at n + 1, which callers test as i > n.
    i = i < n ? i + 1 : n + 1;  // past n: unterminated
  };
  skip_space();
  if (i >= n || t[i] != '{') return out;
  ++i;
  for (;;) {
    skip_space();
    if (i >= n || t[i] != '"') return out;
    std::size_t key_start = i;
    skip_string();
    if (i > n) return out;
    // The key is decoded as JSON, so an escaped spelling of id or method still matches.
    auto key = velnor::parse_json(t.substr(key_start, i - key_start));
    if (!key || !key->is_string()) return out;
    skip_space();
    if (i >= n || t[i] != ':') return out;
    ++i;
    skip_space();
    std::size_t value_start = i;
    // A value is a string, a bracketed value whose depth is tracked, or a scalar that runs to the
    // next comma, closing brace or space.
    if (i < n && t[i] == '"') {
      skip_string();
      if (i > n) return out;
    } else if (i < n && (t[i] == '{' || t[i] == '[')) {
      // Brackets inside nested strings are skipped; an unterminated string exits the loop with
      // depth still above zero and ends the scan.
      std::size_t depth = 0;
      do {
        char c = t[i];
        if (c == '"') {
          skip_string();
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        ++i;
      } while (i < n && depth > 0);
      if (depth > 0) return out;
    } else {
      while (i < n && t[i] != ',' && t[i] != '}' && !is_space(t[i])) ++i;
    }
    const auto& name = key->get_ref<const std::string&>();
    if (name == "method") {
      out.method = true;
    } else if (name == "id") {
      // Each id member replaces the one before it, and an unusable one clears it: {"id":1,"id":-2}
      // ends with no id.
      out.id.reset();
      auto id = velnor::parse_json(t.substr(value_start, i - value_start));
      if (id && (id->is_string() || id->is_number_unsigned())) out.id = std::move(*id);
    }
    skip_space();
    // A member not followed by a comma ends the scan, including the member before the closing
    // brace.
    if (i >= n || t[i] != ',') return out;
    ++i;
  }
}

// Why a JSON object without "method" is not a valid response.
std::string response_fault(const Json& doc) {
  // The caller has already found no method and a usable id, so only the header strings or the
  // error member can have failed.
  for (const char* name : {"jsonrpc", "version"}) {
    if (const Json* v = member(doc, name); v && !v->is_string()) {
      return "\"" + std::string(name) + "\" is not a string";
    }
  }
  return "malformed \"error\" member";
}

// Why a JSON object with a "method" is not a valid request.
std::string request_fault(const Json& doc) {
  if (const Json* m = member(doc, "method"); m && !m->is_string()) return "\"method\" is not a string";
  if (const Json* p = member(doc, "params"); p && !p->is_array() && !p->is_object()) {
    return "\"params\" is neither an array nor an object";
  }
  for (const char* name : {"jsonrpc", "version"}) {
    if (const Json* v = member(doc, name); v && !v->is_string()) {
      return "\"" + std::string(name) + "\" is not a string";
    }
  }
  return "not a valid request";
}

std::string parse_failure_text(const velnor::JsonParseError& error) {
  std::string why = error.message;
  if (!error.detail.empty()) why += " (" + error.detail + ")";
  return why;
}

}  // namespace

std::optional<UnreadableRequest> unreadable_request(std::string_view line) {
  std::optional<RpcId> id;
  std::string why;
  if (auto doc = velnor::parse_json(line)) {
    // A line without a non-null method, or without a usable id, is not a request that can be
    // answered.
    if (!doc->is_object() || !member(*doc, "method")) return std::nullopt;
    if (!read_id(*doc, id) || !id) return std::nullopt;
    why = request_fault(*doc);
  } else {
    TopLevel top = scan_top_level(line);
    // Without valid JSON, the scan must find both a method member and a usable id.
    if (!top.method || !top.id) return std::nullopt;
    id = std::move(top.id);
    why = parse_failure_text(doc.error());
  }
  // The reason goes through lossy_utf8 so that the strict serializer can later write it back as
  // error data without throwing.
  return UnreadableRequest{std::move(*id), velnor::lossy_utf8(why)};
}

std::optional<RpcResponse> unreadable_response(std::string_view line) {
  std::optional<RpcId> id;
  std::string why;
  if (auto doc = velnor::parse_json_lenient(line)) {
    // contains also sees a null method, so any method member rules the line out as a response.
    if (!doc->is_object() || doc->contains("method")) return std::nullopt;
    if (!read_id(*doc, id) || !id) return std::nullopt;
    why = response_fault(*doc);
  } else {
    TopLevel top = scan_top_level(line);
    if (top.method || !top.id) return std::nullopt;
    id = std::move(top.id);
    why = parse_failure_text(doc.error());
  }
  // The synthetic response carries a Parse error with the reason in its message, ready to end the
  // request waiting on that id.
  RpcResponse response;
  response.jsonrpc = "2.0";
  response.error = RpcErrorObject{wire_code(AcpErrorCode::ParseError), "unreadable response: " + velnor::lossy_utf8(why),
                                  std::nullopt};
  response.id = std::move(id);
  return response;
}

std::expected<void, std::string> write_rpc_message(const RpcMessage& message, std::string& out) {
  // Taken lines and unreadable requests have no wire form of their own and are refused.
  if (std::holds_alternative<TakenLinesPtr>(message)) {
    return std::unexpected(std::string("lines taken on the reader are not written back"));
  }
  if (std::holds_alternative<UnreadableRequest>(message)) {
    return std::unexpected(std::string("an unreadable request is answered, not written back"));
  }
  // The strict serializer can throw on invalid UTF-8 partway through, leaving partial text in out;
  // encode_line clears its buffer before retrying.
  try {
    if (const auto* req = std::get_if<RpcRequest>(&message)) {
      // Members go out as method, params, id, after any header.
      append_header(out, req->jsonrpc, req->version);
      out += "\"method\":";
      velnor::append_json_text(out, Json(req->method));
      if (req->params) {
        out += ",\"params\":";
        velnor::append_json_text(out, *req->params);
      }
      if (req->id) {
        out += ",\"id\":";
        velnor::append_json_text(out, *req->id);
      }
      out += '}';
    } else {
      const auto& resp = std::get<RpcResponse>(message);
      append_header(out, resp.jsonrpc, resp.version);
      bool need_comma = false;
      if (resp.result) {
        out += "\"result\":";
        velnor::append_json_text(out, *resp.result);
        need_comma = true;
      }
      if (resp.error) {
        if (need_comma) out += ',';
        out += "\"error\":";
        append_error_object(out, *resp.error);
        need_comma = true;
      }
      if (resp.id) {
        if (need_comma) out += ',';
        out += "\"id\":";
        velnor::append_json_text(out, *resp.id);
        need_comma = true;
      }
      // With no result, error or id, the comma left by the header is removed; with no header
      // either, out ends in the opening brace and the object is {}.
      if (!need_comma && out.back() == ',') out.pop_back();
      out += '}';
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

std::expected<std::string, std::string> rpc_message_text(const RpcMessage& message) {
  std::string out;
  if (auto r = write_rpc_message(message, out); !r) return std::unexpected(r.error());
  return out;
}

namespace {

// Random bytes come from getrandom(2) in blocks, so that ids cost one system
// call per 256 requests rather than one each.
struct RandomPool {
  unsigned char bytes[4096];
  // used starts at the end, so the first fill draws a full block.
  std::size_t used = sizeof(bytes);

  void fill(unsigned char* out, std::size_t n) {
    // What is left of the block is discarded when a request does not fit, and the whole block is
    // refilled.
    if (used + n > sizeof(bytes)) {
      std::size_t got = 0;
      // getrandom may return fewer bytes than asked, so the loop repeats until the block is full,
      // retrying on EINTR and aborting on any other error.
      while (got < sizeof(bytes)) {
        ssize_t r = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          std::perror("vantle: getrandom");
          std::abort();
        }
        got += static_cast<std::size_t>(r);
      }
      used = 0;
    }
    std::memcpy(out, bytes + used, n);
    // Never hand the same bytes out twice.
    std::memset(bytes + used, 0, n);
    used += n;
  }
};

}  // namespace

std::string new_uuid_v4() {
  // There is one pool per thread, so fills need no lock.
  thread_local RandomPool pool;
  unsigned char b[16];
  pool.fill(b, sizeof(b));
  // The top four bits of byte 6 hold the version and the top two bits of byte 8 hold the variant,
  // leaving 122 random bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
  static constexpr char kHex[] = "0123456789abcdef";
  // Hyphens are pre-filled, and pos steps over one before bytes 4, 6, 8 and 10, giving the
  // 8-4-4-4-12 layout of 32 hex digits and 4 hyphens.
  std::string out(36, '-');
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[b[i] >> 4];
    out[pos++] = kHex[b[i] & 0x0F];
  }
  return out;
}

std::string UntypedMessage::to_string() const {
  std::string out = "UntypedMessage { method: ";
  velnor::append_json_text(out, Json(method));
  out += ", params: ";
  out += params.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += " }";
  return out;
}

std::optional<std::string> encode_line(const RpcMessage& message, std::string& failure) {
  std::string buffer;
  buffer.reserve(128);
  // A response that cannot be written is swapped for an Internal error with the same id, so the
  // peer still gets an answer; any other message is dropped with failure set.
  if (auto written = write_rpc_message(message, buffer); !written) {
    failure = written.error();
    const auto* resp = std::get_if<RpcResponse>(&message);
    if (!resp) return std::nullopt;
    RpcResponse replacement;
    replacement.jsonrpc = "2.0";
    replacement.error =
        RpcErrorObject{wire_code(AcpErrorCode::InternalError), "Internal error", std::nullopt};
    replacement.id = resp->id;
    buffer.clear();
    (void)write_rpc_message(RpcMessage(std::move(replacement)), buffer);
  }
  buffer += '\n';
  return buffer;
}

void log_line_written(const RpcMessage& message, std::string_view failure, std::string_view line) {
  constexpr std::string_view kActors = "vantle::jsonrpc::actors";
  // A nonempty failure means encode_line replaced or dropped the message.
  if (!failure.empty()) {
    if (const auto* resp = std::get_if<RpcResponse>(&message)) {
      VELNOR_LOG(velnor::log::Level::Error, kActors,
                 "a response could not be written; an Internal error is sent in its place",
                 velnor::log::field("serialization_error", failure),
                 velnor::log::field("id", resp->id ? *resp->id : Json()));
    } else {
      VELNOR_LOG(velnor::log::Level::Error, kActors, "a message could not be written and is not sent",
                 velnor::log::field("serialization_error", failure));
    }
  }
  // An empty line means nothing was sent, so only the failure is logged.
  if (line.empty()) return;
  log_wire_line("->", line);
  if (line.back() == '\n') line.remove_suffix(1);
  VELNOR_LOG(velnor::log::Level::Trace, kActors, "Sending JSON-RPC message", velnor::log::field("message", line));
}

std::optional<std::string> message_line(const RpcMessage& message) {
  std::string failure;
  auto line = encode_line(message, failure);
  log_line_written(message, failure, line ? std::string_view(*line) : std::string_view());
  return line;
}

namespace {

// `text` cut to at most `max` characters (max > 3), "..." marking a cut;
// never inside a UTF-8 sequence.
std::string preview(std::string_view text, std::size_t max) {
  // A byte starts a character unless it is a continuation byte of the form 10xxxxxx.
  auto starts_char = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  std::size_t chars = 0;
  std::size_t cut = text.size();  // where character max - 3 begins
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!starts_char(i)) continue;
    // Example: with max 200 and 201 characters, cut is set at index 197, and the result is the
    // first 197 characters plus "...", 200 in all.
    if (chars == max - 3) cut = i;
    if (++chars > max) return std::string(text.substr(0, cut)) + "...";
  }
  return std::string(text);
}

}  // namespace

bool wire_log_enabled() { return velnor::log::enabled(velnor::log::Level::Debug, kWireTarget); }

void log_wire_line(std::string_view direction, std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!wire_log_enabled()) return;
  constexpr std::size_t kPreview = 200;
  std::string what = "unreadable line";
  std::string id;
  std::string session;
  if (auto doc = velnor::parse_json_lenient(line); doc && doc->is_object()) {
    auto method = doc->find("method");
    // An object without a string method is labelled response, and a line that does not parse as an
    // object keeps the label unreadable line.
    what = method != doc->end() && method->is_string() ? method->get<std::string>() : "response";
    if (auto it = doc->find("id"); it != doc->end() && !it->is_null()) {
      id = " id=" + it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (auto params = doc->find("params"); params != doc->end() && params->is_object()) {
      // sessionId is tried before session_id, and only a string value is shown.
      for (const char* key : {"sessionId", "session_id"}) {
        if (auto sid = params->find(key); sid != params->end() && sid->is_string()) {
          session = " session=" + sid->get<std::string>();
          break;
        }
      }
    }
  }
  // Example: a request with method x and id 3 yields "-> x id=3 (n bytes)" followed by the
  // preview.
  std::string text = std::string(direction) + " " + what + id + session + " (" +
                     std::to_string(line.size()) + " bytes) " + preview(line, kPreview);
  velnor::log::emit(velnor::log::Level::Debug, kWireTarget, text);
}

}  // namespace vantle
