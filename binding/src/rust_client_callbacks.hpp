// The Python callbacks of a RustClient as the client core's small
// interfaces: the permission callback decides the agent's permission
// requests, the request handler answers its other requests.
#pragma once

#include "py/bridge.hpp"
#include "py/held.hpp"

#include "acp/inbound.hpp"

#include <memory>

namespace velnor {

// The permission callback; replaced at any time, read at every request.
struct CallbackSlot : py::HeldSlot {
  bool with_request = false;  // called with the PermissionRequest record alone
};

// Asks the permission callback in `slot` (none: allowed), on the event loop
// of `lc`; one that cannot decide denies.
std::shared_ptr<client::PermissionAsker> python_permission_asker(std::shared_ptr<CallbackSlot> slot,
                                                                 py::LoopContext lc);
// Answers with the request handler in `slot` (none: "Method not found"), on
// the event loop of `lc`.
std::shared_ptr<client::RequestAnswerer> python_request_answerer(std::shared_ptr<CallbackSlot> slot,
                                                                 py::LoopContext lc);

// What serves the agent's requests on the loop that reads its output: the
// two slots above, and the loop and contextvars of the code that connected.
struct ServedCallbacks {
  std::shared_ptr<CallbackSlot> permission;
  std::shared_ptr<CallbackSlot> requests;
  py::LoopContext lc;
};

// A Python callable that, called on that loop's thread, serves `request` as
// the runtime's askers would (same callbacks, same answers, a callback that
// cannot decide denies), without a runtime thread: its callback runs there
// and then, and an awaitable it returns as a task of the loop. GIL held.
PyObject* served_to_py(std::shared_ptr<client::ServedRequest> request,
                       std::shared_ptr<const ServedCallbacks> with);

}  // namespace velnor
