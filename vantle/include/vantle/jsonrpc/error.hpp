// AcpError: the error value of the whole JSON-RPC layer, and what travels in
// error responses.
#pragma once

#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantle {

// Every message value is JSON; the library names the type as its own.
using velnor::Json;

enum class AcpErrorCode {
  ParseError,              // -32700
  InvalidRequest,          // -32600
  MethodNotFound,          // -32601
  InvalidParams,           // -32602
  InternalError,           // -32603
  RequestCancelled,        // -32800
  AuthenticationRequired,  // -32000
  ResourceNotFound,        // -32002
  Other,                   // any other wire code, carried in AcpError::other_code
};

// Wire code of a kind (0 for Other, whose code travels with the error).
std::int32_t wire_code(AcpErrorCode kind) noexcept;
// "Parse error", "Method not found", ..., "Unknown error" for Other.
std::string_view standard_text(AcpErrorCode kind) noexcept;

struct AcpError {
  AcpErrorCode kind = AcpErrorCode::InternalError;
  std::int32_t other_code = 0;  // meaningful only for Other
  std::string message;
  std::optional<Json> data;
  // Set where the connection itself failed a request rather than the peer
  // answering with an error, so callers tell these apart without reading
  // the text. Never on the wire.
  enum class Local : std::uint8_t {
    No,
    NotSent,     // the connection was gone before the request went out
    NoResponse,  // it went out; the connection ended before its response
  };
  Local local = Local::No;

  // The wire code: the kind's, or the carried one for Other.
  std::int32_t code() const noexcept {
    return kind == AcpErrorCode::Other ? other_code : wire_code(kind);
  }

  // A code equal to one of the eight listed numbers becomes that kind; any
  // other number becomes Other carrying it. Message and data are kept as is.
  static AcpError from_code(std::int32_t code, std::string message,
                            std::optional<Json> data = std::nullopt);
  // The kind with its standard text and no data.
  static AcpError of(AcpErrorCode kind);

  AcpError with_data(Json value) && {
    data = std::move(value);
    return std::move(*this);
  }

  // Text form: the message (or the decimal code when the message is empty),
  // then, when data is present, ": " and the data as JSON indented by two.
  std::string to_string() const;

  friend bool operator==(const AcpError&, const AcpError&) = default;
};

template <class T>
using JrResult = std::expected<T, AcpError>;
// The outcome of a task, an actor or a connection.
using Outcome = std::expected<void, AcpError>;

// Failure texts of the queues.
inline constexpr std::string_view kSendFailedReceiverGone = "send failed because receiver is gone";
inline constexpr std::string_view kSendFailedChannelFull = "send failed because channel is full";
inline constexpr std::string_view kOneshotCanceled = "oneshot canceled";

// -32700 "Parse error", no data.
AcpError parse_error();
// -32601 "Method not found", no data.
AcpError method_not_found();
// -32602 "Invalid params" with the converter's message as JSON text.
AcpError invalid_params(std::string_view converter_message);
// -32603 "Internal error" with `text` as JSON string data.
AcpError internal_error(std::string_view text);
// -32000 with the queue's failure text as message and no data: what the
// connection's handle returns when an item cannot be queued.
AcpError queue_error(std::string_view message);
// queue_error "failed to send outgoing request `<method>" marked NotSent.
AcpError request_not_sent(std::string_view method);
// internal_error "response to `<method>` never received: oneshot canceled"
// marked NoResponse.
AcpError response_never_received(std::string_view method);

}  // namespace vantle
