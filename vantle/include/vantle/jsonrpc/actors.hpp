// The actors of a running connection. Each is one coroutine that owns its
// state and talks only through queues; JrConnection::with_client runs them.
#pragma once

#include "vantle/jsonrpc/connection.hpp"
#include "vantle/jsonrpc/message.hpp"
#include "vantle/util/task.hpp"

#include "runtime/channel.hpp"

#include <memory>

namespace vantle {

// Takes outgoing items in queue order, gives each request a fresh UUID id
// (subscribing it with the reply actor before it is sent), and hands the
// messages to the transport.
Task outgoing_protocol_actor(velnor::rt::Receiver<OutgoingMessage> outgoing_rx,
                             velnor::rt::Sender<ReplyMessage> reply_tx,
                             velnor::rt::Sender<TransportItem> transport_tx);

// Handles transport items one after another: answers unreadable lines with
// an error without id, hands requests and notifications to the handler chain
// (answering unclaimed ones with "Method not found"), and routes responses
// to the reply actor. A handler error ends it with that error.
Task incoming_protocol_actor(velnor::rt::Receiver<TransportItem> transport_rx,
                             velnor::rt::Sender<ReplyMessage> reply_tx,
                             std::unique_ptr<JrMessageHandler> handler, JrConnectionCx cx);

// Owns the table of waiting requests and completes them as responses arrive.
Task reply_actor(velnor::rt::Receiver<ReplyMessage> reply_rx);

}  // namespace vantle
