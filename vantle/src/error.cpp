/*
 * Maps AcpErrorCode kinds to their JSON-RPC wire codes and standard texts and back, and builds the
 * AcpError values used elsewhere. Plain kinds take their standard text as the message, the helpers
 * attach a text as data, and the not-sent and never-received errors also set the local marker.
 */
#include "vantle/jsonrpc/error.hpp"

namespace vantle {

std::int32_t wire_code(AcpErrorCode kind) noexcept {
  switch (kind) {
    case AcpErrorCode::ParseError: return -32700;
    case AcpErrorCode::InvalidRequest: return -32600;
    case AcpErrorCode::MethodNotFound: return -32601;
    case AcpErrorCode::InvalidParams: return -32602;
    case AcpErrorCode::InternalError: return -32603;
    case AcpErrorCode::RequestCancelled: return -32800;
    case AcpErrorCode::AuthenticationRequired: return -32000;
    case AcpErrorCode::ResourceNotFound: return -32002;
    // Other has no wire code of its own; from_code keeps the real code in other_code.
    case AcpErrorCode::Other: return 0;
  }
  return 0;
}

std::string_view standard_text(AcpErrorCode kind) noexcept {
  switch (kind) {
    case AcpErrorCode::ParseError: return "Parse error";
    case AcpErrorCode::InvalidRequest: return "Invalid request";
    case AcpErrorCode::MethodNotFound: return "Method not found";
    case AcpErrorCode::InvalidParams: return "Invalid params";
    case AcpErrorCode::InternalError: return "Internal error";
    case AcpErrorCode::RequestCancelled: return "Request cancelled";
    case AcpErrorCode::AuthenticationRequired: return "Authentication required";
    case AcpErrorCode::ResourceNotFound: return "Resource not found";
    case AcpErrorCode::Other: return "Unknown error";
  }
  return "Unknown error";
}

AcpError AcpError::from_code(std::int32_t code, std::string message, std::optional<Json> data) {
  static constexpr AcpErrorCode kKinds[] = {
      AcpErrorCode::ParseError,       AcpErrorCode::InvalidRequest,
      AcpErrorCode::MethodNotFound,   AcpErrorCode::InvalidParams,
      AcpErrorCode::InternalError,    AcpErrorCode::RequestCancelled,
      AcpErrorCode::AuthenticationRequired, AcpErrorCode::ResourceNotFound};
  // Unknown codes stay Other with the code kept, and a match clears other_code. Example: -32601
  // gives MethodNotFound, while -32001 gives Other with other_code -32001.
  AcpError e;
  e.kind = AcpErrorCode::Other;
  e.other_code = code;
  for (auto k : kKinds) {
    if (wire_code(k) == code) {
      e.kind = k;
      e.other_code = 0;
      break;
    }
  }
  e.message = std::move(message);
  e.data = std::move(data);
  return e;
}

AcpError AcpError::of(AcpErrorCode kind) {
  AcpError e;
  e.kind = kind;
  // The message is the kind's standard text, and data stays empty.
  e.message = std::string(standard_text(kind));
  return e;
}

std::string AcpError::to_string() const {
  // An empty message falls back to the numeric code.
  std::string out = message.empty() ? std::to_string(code()) : message;
  if (data) {
    out += ": ";
    // Pretty printing with indent 2 can throw on invalid UTF-8 in a string; the retry replaces
    // such bytes instead.
    try {
      out += data->dump(2);
    } catch (const std::exception&) {
      out += data->dump(2, ' ', false, Json::error_handler_t::replace);
    }
  }
  return out;
}

AcpError parse_error() { return AcpError::of(AcpErrorCode::ParseError); }
AcpError method_not_found() { return AcpError::of(AcpErrorCode::MethodNotFound); }
AcpError invalid_params(std::string_view converter_message) {
  return AcpError::of(AcpErrorCode::InvalidParams).with_data(Json(std::string(converter_message)));
}
AcpError internal_error(std::string_view text) {
  return AcpError::of(AcpErrorCode::InternalError).with_data(Json(std::string(text)));
}
AcpError queue_error(std::string_view message) {
  // -32000 is the code of AuthenticationRequired, so from_code resolves this error to that kind,
  // carrying the given message.
  return AcpError::from_code(-32000, std::string(message));
}

AcpError request_not_sent(std::string_view method) {
  AcpError e = queue_error("failed to send outgoing request `" + std::string(method));
  e.local = AcpError::Local::NotSent;
  return e;
}

AcpError response_never_received(std::string_view method) {
  AcpError e = internal_error("response to `" + std::string(method) + "` never received: " +
                              std::string(kOneshotCanceled));
  e.local = AcpError::Local::NoResponse;
  return e;
}

}  // namespace vantle
