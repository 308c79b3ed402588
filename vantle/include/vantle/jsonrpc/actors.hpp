// The actors of a running connection. Each is one coroutine that owns its
// state and talks only through queues; JrConnection::with_client runs them.
// Outgoing messages have no actor: JrConnectionCx writes them itself.
#pragma once

#include "vantle/jsonrpc/connection.hpp"
#include "vantle/jsonrpc/message.hpp"
#include "vantle/util/task.hpp"

#include "runtime/channel.hpp"

#include <memory>

namespace vantle {

// Handles transport items one after another: answers unreadable lines with
// an error without id, hands requests and notifications to the handler chain
// (answering unclaimed ones with "Method not found"), and completes the
// requests that responses answer (through `cx`). A handler error ends it
// with that error.
Task incoming_protocol_actor(velnor::rt::Receiver<TransportItem> transport_rx,
                             std::unique_ptr<JrMessageHandler> handler, JrConnectionCx cx,
                             std::shared_ptr<LineHooks> hooks = nullptr);

}  // namespace vantle
