// The task actor: runs the tasks queued on a connection concurrently.
#pragma once

#include "vantle/jsonrpc/connection.hpp"
#include "vantle/util/task.hpp"

#include "runtime/channel.hpp"

#include <functional>

namespace vantle {

// Runs every task taken from `task_rx` at once, concurrently with the others.
// The first task that fails ends the actor with its error; after the queue has
// ended the actor finishes successfully when no task is left. Cancelling the
// actor cancels every running task.
Task task_actor(velnor::rt::Receiver<Task> task_rx);

// A task registered before the connection exists; built with the handle.
struct PendingTask {
  std::function<Task(JrConnectionCx)> make;
  Task into_task(JrConnectionCx cx) && { return make(std::move(cx)); }
};

}  // namespace vantle
