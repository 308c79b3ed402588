// The ACP background task. It performs the initialize handshake, then runs
// what must keep its place among the turns (prompts and session loads, whose
// updates it brackets on the update queue) strictly one after another. Other
// requests do not pass through it: they go straight to the connection.
#pragma once

#include "acp/events.hpp"
#include "acp/values.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

#include "vantle/jsonrpc/connection.hpp"
#include "vantle/util/task.hpp"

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

using HandshakeSender = rt::OneshotSender<Result<Handshake>>;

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
  SeqCounter seq;  // null: a counter of the task's own
  ClientIdentity identity;
};

// Ends with the handshake's error, or with success once Shutdown arrives or
// every command sender is gone.
vantle::Task acp_task(vantle::JrConnectionCx cx, rt::Receiver<AcpCommand> commands,
                      rt::Sender<StreamEvent> updates, HandshakeSender handshake,
                      TaskOptions options = {});

}  // namespace velnor::client
