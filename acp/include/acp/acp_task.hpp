// The ACP background task: the runtime's driver of a connection's RunOrder.
// It performs the initialize handshake, then runs what must keep its place
// among the turns (prompts and session loads, whose updates it brackets on
// the update queue) strictly one after another. Other requests do not pass
// through it: they go straight to the connection.
#pragma once

#include "acp/events.hpp"
#include "acp/run_order.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"

#include "vantle/jsonrpc/connection.hpp"
#include "vantle/util/task.hpp"

namespace velnor::client {

using HandshakeSender = rt::OneshotSender<Result<Handshake>>;

// Ends with the handshake's error, or with success once Shutdown arrives or
// every command sender is gone.
vantle::Task acp_task(vantle::JrConnectionCx cx, rt::Receiver<AcpCommand> commands,
                      rt::Sender<StreamEvent> updates, HandshakeSender handshake,
                      TaskOptions options = {});

}  // namespace velnor::client
