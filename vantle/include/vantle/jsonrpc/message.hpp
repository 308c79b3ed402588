// The JSON-RPC 2.0 message model, its line framing, and the items the
// connection's actors pass to each other.
#pragma once

#include "base/json.hpp"
#include "vantle/jsonrpc/error.hpp"
#include "vantle/util/task.hpp"

#include "runtime/oneshot.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantle {

// A request id: a JSON string, an unsigned 64-bit JSON number, or JSON null.
// Ids are compared as JSON values: text equals only the same text, a number
// only the same number.
using RpcId = Json;

struct RpcErrorObject {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;
  friend bool operator==(const RpcErrorObject&, const RpcErrorObject&) = default;
};

RpcErrorObject to_error_object(const AcpError& error);
AcpError from_error_object(const RpcErrorObject& object);

// A request, or a notification when `id` is absent.
struct RpcRequest {
  std::optional<std::string> jsonrpc;
  std::optional<std::string> version;
  std::string method;
  std::optional<Json> params;  // an array or an object
  std::optional<RpcId> id;
};

struct RpcResponse {
  std::optional<std::string> jsonrpc;
  std::optional<std::string> version;
  // Present when the line had a "result" member. A JSON null result is kept
  // as a present null (so the waiting request completes with null).
  std::optional<Json> result;
  std::optional<RpcErrorObject> error;
  std::optional<RpcId> id;
};

// Lines a transport's hooks took on the reader (see LineHooks::read), in their place in the stream: the
// connection's incoming actor runs `deliver` when it reaches them, so what
// they stand for keeps its order with the messages around them.
class TakenLines {
 public:
  virtual ~TakenLines() = default;
  virtual Task deliver() = 0;
};
using TakenLinesPtr = std::shared_ptr<TakenLines>;

// A line that names a request (a top-level "method", and an "id" that is a
// string or an unsigned integer) but cannot be read as one: too deep, a
// lone surrogate, params that are neither an array nor an object. The
// connection answers it with Invalid Request and that id, so the peer is
// not left waiting; `reason` goes along as the error's data.
struct UnreadableRequest {
  RpcId id;
  std::string reason;
};

using RpcMessage = std::variant<RpcRequest, RpcResponse, TakenLinesPtr, UnreadableRequest>;

// What a transport tells the side that owns its connection about the lines
// it moves, through this one object: the transport knows nothing of what
// stands behind it (a transcript, a decoder that takes some lines ahead of
// the parse, ...). The reader and the writer call it from the threads that
// move the lines, so every call must be cheap and must not wait for long.
// The defaults take nothing and see nothing.
class LineHooks {
 public:
  virtual ~LineHooks() = default;

  // A line written, as it is written (without its line feed, in the order
  // of the wire).
  virtual void written(std::string_view /*line*/) {}
  // A line read (without its line feed, its invalid UTF-8 already
  // replaced), before anything else looks at it. True when it was taken
  // ahead of the JSON-RPC parse: for the few shapes that make up most of the
  // traffic one pass over the line can stand for the parse, the dispatch and
  // the decoding above it. What it stands for then travels in taken()'s
  // item, in its place in the stream, so order and backpressure stay as for
  // any message. False: the line is parsed and handed on as usual, so what
  // was read up to it is about to take effect elsewhere.
  virtual bool read(std::string_view /*line*/) { return false; }
  // What was taken since the last call, as one item about to be handed on
  // (so what was read up to it is about to take effect elsewhere); null
  // when nothing was.
  virtual TakenLinesPtr taken() { return nullptr; }
  // What one read brought has been seen (and what it took is on its way).
  virtual void read_done() {}
  // The reader has stopped for good: what the hooks hold for its reads may
  // go (the counts below stay).
  virtual void reader_ended() {}

  // While everything the reader queued has been handled, nothing stands
  // between the next line and its effect: the reader may then complete a
  // response (through `complete`) or deliver a batch itself, in stream
  // order, instead of waking the connection for it. Requests and
  // notifications still go through the queue (their handlers belong to the
  // connection).
  bool idle() const { return in_flight.load(std::memory_order_acquire) == 0; }
  // The reader counts an item up before it queues it, the connection down
  // once the item's effect has happened.
  void queued() { in_flight.fetch_add(1, std::memory_order_relaxed); }
  void finished() { in_flight.fetch_sub(1, std::memory_order_release); }

  // Items the reader queued that the connection has not finished handling.
  std::atomic<std::size_t> in_flight{0};
  // Lines a runtime thread read, and items handed to the connection by a
  // reader on another thread: what woke the runtime for the peer's output.
  std::atomic<std::uint64_t> on_runtime{0};
  // Completes the request a response answers; set by the connection before
  // the reader starts. Unset: every response is queued.
  std::function<void(RpcResponse)> complete;
  // Serves a request or notification of the peer's on the thread that read
  // it; set by the owner before the reader starts. Offered only by a reader
  // that runs on the thread consuming the connection's output (DrivenInput),
  // and only while idle, so the message keeps its place in the stream. True:
  // it was taken (a request is then answered by whoever took it); false
  // leaves it, unchanged, to the connection. Unset: every message is queued.
  std::function<bool(RpcRequest&)> serve;
};

// What a transport hands over: a message, or the error read in its place
// (for instance the ParseError of an unreadable line).
using TransportItem = std::expected<RpcMessage, AcpError>;

// Reads one line (without its line feed). An unreadable line gives the
// ParseError error ("Parse error", no data).
JrResult<RpcMessage> parse_rpc_message(std::string_view line);
// The same, from an already parsed JSON document (moved from: params and
// results are taken over, not copied).
JrResult<RpcMessage> rpc_message_from_json(Json&& document);
JrResult<RpcMessage> rpc_message_from_json(const Json& document);

// For a line parse_rpc_message refuses that still names the response it was
// meant to be (a top-level "id" that is a string or an unsigned integer, and
// no "method"): that response, failed with ParseError
// "unreadable response: <why>", so the request waiting for it completes.
// Without such an id, nothing. The id is found by a light scan when the line
// is not JSON at all (too deep, cut short, a bad token).
std::optional<RpcResponse> unreadable_response(std::string_view line);

// For a line parse_rpc_message refuses that still names the request it was
// meant to be (see UnreadableRequest): that request. Without such an id,
// nothing (the line is answered with a Parse error and a null id).
std::optional<UnreadableRequest> unreadable_request(std::string_view line);

// Appends the compact JSON text of `message` (members in wire order, no line
// feed) to `out`. On failure (a string that is not valid UTF-8) returns the
// converter's message; `out` is then unspecified.
std::expected<void, std::string> write_rpc_message(const RpcMessage& message, std::string& out);
// Convenience: the text itself.
std::expected<std::string, std::string> rpc_message_text(const RpcMessage& message);

// The line a transport writes for `message`, line feed included, logged as
// log_line_written does. A request or notification that cannot be written
// gives nothing; a response that cannot be written is replaced by an
// "Internal error" response with the same id.
std::optional<std::string> message_line(const RpcMessage& message);

// message_line without the logging, for callers that log later (outside a
// lock): `failure` says why `message` could not be written as it was.
std::optional<std::string> encode_line(const RpcMessage& message, std::string& failure);

// Logs what encode_line made of `message`: its failure at ERROR, and the
// line written (`line`, empty for none) as traffic (see log_wire_line).
void log_line_written(const RpcMessage& message, std::string_view failure, std::string_view line);

// The traffic log, target "vantle::jsonrpc::wire": at DEBUG one line per
// message and direction ("->" written, "<-" read) saying what it is (the
// method of a request or notification, or "response"), its id, the session
// its params name, its size and the start of its text; at TRACE its whole
// text too. `line` is the message's text, with or without its line feed.
inline constexpr std::string_view kWireTarget = "vantle::jsonrpc::wire";
bool wire_log_enabled();
void log_wire_line(std::string_view direction, std::string_view line);

// Where a transport lets its users write lines themselves, in the caller's
// thread, instead of handing each message to its writer task. Lines are
// written whole and in the order of the calls; a line that does not fit the
// stream at once is kept and written by the transport's task, before any
// later one. Never blocks.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // False once the sink is closed or has failed (the line is dropped; the
  // transport's task reports a failure).
  virtual bool write_line(std::string line) = 0;
};

// A fresh random version-4 UUID in canonical lowercase text form, from the
// operating system's randomness.
std::string new_uuid_v4();

// The neutral form of any request or notification: a method name and its
// params (JSON null when the message had none).
struct UntypedMessage {
  std::string method;
  Json params;

  // Converts any payload that can be turned into JSON; on failure the
  // InvalidParams error with the converter's message.
  template <class Payload>
  static JrResult<UntypedMessage> make(std::string method, const Payload& payload) {
    try {
      return UntypedMessage{std::move(method), Json(payload)};
    } catch (const std::exception& e) {
      return std::unexpected(invalid_params(e.what()));
    }
  }

  std::string to_string() const;
  friend bool operator==(const UntypedMessage&, const UntypedMessage&) = default;
};

// The params rule for outgoing messages: an object or an array is sent as
// "params", anything else is left out.
inline std::optional<Json> to_rpc_params(Json value) {
  if (value.is_object() || value.is_array()) return std::optional<Json>(std::move(value));
  return std::nullopt;
}

using ResponseSender = velnor::rt::OneshotSender<JrResult<Json>>;
using ResponseReceiver = velnor::rt::OneshotReceiver<JrResult<Json>>;

// Items of the outgoing queue, in this order.
struct OutgoingRequest {
  std::string method;
  std::optional<Json> params;
  ResponseSender response_tx;
};
struct OutgoingNotification {
  std::string method;
  std::optional<Json> params;
};
struct OutgoingResponse {  // the answer to an incoming request
  RpcId id;
  JrResult<Json> response;
  std::string method;  // the request's, for the log
};
struct OutgoingError {  // an error that belongs to no request
  AcpError error;
  // With "id": null, as JSON-RPC answers a line whose id cannot be told.
  bool null_id = false;
};
using OutgoingMessage =
    std::variant<OutgoingRequest, OutgoingNotification, OutgoingResponse, OutgoingError>;



}  // namespace vantle
