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
#include "vantle/jsonrpc/connection.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace velnor {
class TranscriptRecorder;
}  // namespace velnor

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

// The hooks of one client's connection (see vantle::LineHooks): they take
// the lines decode_update_line takes and deliver the events of each read to
// `updates` in one go, waiting for room there as any update does; and they
// show every line written or read to `recorder`, when there is one.
class ClientLineHooks final : public vantle::LineHooks {
 public:
  ClientLineHooks(rt::Sender<StreamEvent> updates, bool full,
                  std::shared_ptr<TranscriptRecorder> recorder);

  void written(std::string_view line) override;
  bool read(std::string_view line) override;
  vantle::TakenLinesPtr taken() override;
  void read_done() override;
  // Lets the update queue go, so that it ends once its other senders have.
  void reader_ended() override;

  // What the agent sends on its own initiative, read where the events are
  // handed out, is served there too (see LineHooks::serve): each request
  // comes out as an ev::Served in its place among the events, answered
  // through `cx`, and in full mode each notification the connection's
  // handler would pass on as its event.
  void serve_here(vantle::JrConnectionCx cx);

  // Moves the events taken since the last batch to `out`, for a reader that
  // hands them out itself.
  void take_events(std::vector<StreamEvent>& out);

 private:
  std::shared_ptr<rt::Sender<StreamEvent>> updates_;  // null once the reader has ended
  bool full_;
  std::vector<StreamEvent> events_;
  std::shared_ptr<TranscriptRecorder> recorder_;
};

}  // namespace velnor::client
