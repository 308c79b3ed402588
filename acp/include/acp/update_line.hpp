// Reading session/update lines straight into the events the client queues.
//
// Nearly all of a turn's traffic is session/update notifications of a few
// shapes. For those, one pass over the line stands for the JSON-RPC parse,
// the connection's dispatch, the typed decode and the conversion to events;
// everything else takes the usual path.
#pragma once

#include "acp/events.hpp"
#include "runtime/channel.hpp"
#include "vantle/component.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace velnor::client {

// The events `line` stands for, appended to `out`, when it is a session/update
// notification of a shape read here: a plain text or thought chunk (both
// modes), and in full mode any session/update whose params are plain JSON,
// passed on as the params' own text. True when it took the line; false leaves
// `out` as it was and the line to the usual path, which gives the same
// events. A line it takes is valid JSON, except that in full mode its params
// may hold numbers as Python's json reads them (NaN, infinities, any length),
// which go on exactly as written; anything else unusual (other members,
// repeated names, deep nesting) is left to the usual path.
// `line` must be valid UTF-8, as the reader checks before.
bool decode_update_line(std::string_view line, bool full, std::vector<StreamEvent>& out);

// The connection reader's tap of one client: takes the lines
// decode_update_line takes, and delivers the events of each read to
// `updates` in one go, waiting for room there as any update does.
std::shared_ptr<vantle::LineTap> update_tap(rt::Sender<StreamEvent> updates, bool full);

// Moves the events `tap` (made by update_tap) took since its last batch to
// `out`, for a reader that hands them out itself.
void take_tap_events(vantle::LineTap& tap, std::vector<StreamEvent>& out);

}  // namespace velnor::client
