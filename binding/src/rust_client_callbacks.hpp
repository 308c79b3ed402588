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

}  // namespace velnor
