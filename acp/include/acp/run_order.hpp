// The ACP rules of a client connection's ordered work, with no I/O of its
// own: the initialize handshake it opens with, then prompts and session
// loads one after another. Each run is numbered and bracketed on the update
// queue (Begin before its request, Done for a turn or Loaded for a load after
// the agent's answer), so that a reader can tell which updates belong to
// which run. What to send, what to queue and what to reply is decided here;
// a driver only moves it (acp_task, on the runtime).
#pragma once

#include "acp/events.hpp"
#include "acp/values.hpp"
#include "base/json.hpp"

#include "vantle/jsonrpc/error.hpp"
#include "vantle/jsonrpc/message.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velnor::client {

// What connect learns from the initialize handshake.
struct Handshake {
  Capabilities capabilities;
  std::optional<std::string> agent_info;         // {"name","title","version"} JSON text
  std::optional<std::string> auth_methods_json;  // the advertised authMethods array
  std::string result_json;                       // the whole initialize result
};

// Client identity sent in initialize.
inline constexpr const char* kClientName = "velnor-agent-sdk";
inline constexpr const char* kClientVersion = "0.1.0";

// A failed request as the module reports it: a protocol error with the
// JSON-RPC code and data.
VelnorError protocol_error(const vantle::AcpError& e);

// Numbers the turns and loads of a client, across its connections.
using SeqCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// How the client introduces itself in initialize.
struct ClientIdentity {
  std::string name = kClientName;
  std::string version = kClientVersion;
  std::optional<std::string> title;
  // What the client offers the agent (a clientCapabilities object as JSON
  // text); the default offers nothing.
  std::optional<std::string> capabilities_json;
};

struct TaskOptions {
  SeqCounter seq;  // null: a counter of the connection's own
  ClientIdentity identity;
};

class RunOrder {
 public:
  explicit RunOrder(TaskOptions options);

  // The initialize request the connection opens with.
  vantle::UntypedMessage initialize() const;
  // What the agent's answer to it says. An error the connection made itself
  // (the answer can no longer come, the request could not be sent) comes
  // back as it is: the connection is ending. An answer that is an error, or
  // no initialize result, fails the handshake.
  static vantle::JrResult<Handshake> handshake(vantle::JrResult<Json> answer);

  // A run under way: its number and the request that starts it.
  struct Run {
    std::uint64_t seq = 0;
    vantle::UntypedMessage request;
  };
  // Numbers `command`'s run and makes its request; the driver queues
  // Begin{seq} and then sends the request. Nothing for a run whose ticket was
  // given up while it was queued: its reply has been told so and nothing is
  // sent. `command` is a prompt or a load.
  std::optional<Run> start(AcpCommand& command);
  // Once the request is on its way: the cancel to send after it when the run
  // was given up between being numbered and sent (a cancel sent then may have
  // reached the agent before the prompt).
  static std::optional<vantle::UntypedMessage> cancel_after_sending(const AcpCommand& command);

  // How a run ended.
  struct End {
    // Queued behind every update the agent sent before its answer.
    StreamEvent marker;
    // The answer as the run reads it (an answer a prompt cannot read fails).
    vantle::JrResult<Json> answer;
  };
  static End end(const AcpCommand& command, const Run& run, vantle::JrResult<Json> answer);
  // Tells the caller of `command` how its run went, once the marker is queued.
  static void reply(AcpCommand& command, End end);

 private:
  TaskOptions options_;
};

}  // namespace velnor::client
