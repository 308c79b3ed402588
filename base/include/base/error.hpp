// The module's error value. Operations return it; it becomes a Python
// exception only where an awaitable finishes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velnor {

class VelnorError {
 public:
  enum class Kind : std::uint8_t {
    Connection,
    Session,
    Transport,
    Protocol,
    Tool,
    Hook,
    Proxy,
    Timeout,
    PermissionDenied,
    Cancelled,
    Other,
  };

  // Why, where callers act on it: carried as a value next to the text, so
  // nothing has to read the text to tell these cases apart.
  enum class Reason : std::uint8_t {
    Unspecified,
    SpawnFailed,       // the agent program could not be started
    NotConnected,      // no connection yet, or it was closed by the client
    ConnectionClosed,  // the connection ended (the agent exited or closed its output)
    ReplyLost,         // the request went out, its reply never came back
    TimedOut,
  };

  VelnorError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static VelnorError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
  static VelnorError session(std::string m) { return {Kind::Session, std::move(m)}; }
  static VelnorError transport(std::string m) { return {Kind::Transport, std::move(m)}; }
  static VelnorError protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
  static VelnorError tool(std::string m) { return {Kind::Tool, std::move(m)}; }
  static VelnorError hook(std::string m) { return {Kind::Hook, std::move(m)}; }
  static VelnorError proxy(std::string m) { return {Kind::Proxy, std::move(m)}; }
  static VelnorError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static VelnorError permission_denied(std::string m) {
    return {Kind::PermissionDenied, std::move(m)};
  }
  static VelnorError cancelled() { return {Kind::Cancelled, {}}; }
  static VelnorError other(std::string m) { return {Kind::Other, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // The JSON-RPC error behind a protocol error, when an agent answered with
  // one: its code and its data as JSON text.
  VelnorError with_rpc(std::int32_t code, std::optional<std::string> data_json) && {
    rpc_code_ = code;
    rpc_data_json_ = std::move(data_json);
    return std::move(*this);
  }
  const std::optional<std::int32_t>& rpc_code() const { return rpc_code_; }
  VelnorError with_reason(Reason reason) && {
    reason_ = reason;
    return std::move(*this);
  }
  Reason reason() const { return reason_; }
  // The reason's name as Python sees it ("spawn_failed", …); empty when unspecified.
  static std::string_view reason_name(Reason reason);
  const std::optional<std::string>& rpc_data_json() const { return rpc_data_json_; }

  // The Display text: the only textual form of the error.
  std::string display() const;

  // The name of the exception class in velnor_sdk.exceptions.
  static std::string_view class_name(Kind kind);

  bool operator==(const VelnorError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  std::optional<std::int32_t> rpc_code_;
  std::optional<std::string> rpc_data_json_;
  Reason reason_ = Reason::Unspecified;
};

template <class T>
using Result = std::expected<T, VelnorError>;

}  // namespace velnor
