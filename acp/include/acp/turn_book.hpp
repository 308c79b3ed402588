// The native client's one-turn model, with no I/O and no lock of its own:
// which events taken off the update queue belong to the turn its reader
// reads (the run of the last send_prompt, from its Begin on), and which
// runs nobody reads any more, whose events are discarded up to their end.
// The client core calls it under its bookkeeping lock, on whatever thread
// takes events off the queue.
#pragma once

#include "acp/events.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace velnor::client {

// The run an event ends (Done of a turn, Loaded of a load); 0 for others.
inline std::uint64_t run_ended_by(const StreamEvent& item) {
  if (auto* d = std::get_if<ev::Done>(&item)) return d->seq;
  if (auto* l = std::get_if<ev::Loaded>(&item)) return l->seq;
  return 0;
}

class TurnBook {
 public:
  // The run of `ticket` is the turn read from now on; it begins with its
  // Begin marker.
  void expect(TicketPtr ticket) {
    expected_ = std::move(ticket);
    begun_ = false;
  }
  // The expected turn's ticket, which is no longer expected.
  TicketPtr take_expected() { return std::exchange(expected_, nullptr); }

  // Every event a reader takes off the queue, for whatever reader.
  void taken(const StreamEvent& item) {
    if (std::uint64_t seq = run_ended_by(item)) ended_up_to_ = std::max(ended_up_to_, seq);
  }
  // Whether a taken event is an update of the expected turn: the turn's
  // Begin starts it, markers never are, and nothing outside it is.
  bool belongs_to_turn(const StreamEvent& item) {
    if (auto* b = std::get_if<ev::Begin>(&item)) {
      if (expected_ && expected_->seq.load() == b->seq) begun_ = true;
      return false;
    }
    if (is_marker(item)) return false;
    return begun_;
  }
  // The turn's end was read: later events belong to no turn until the
  // next one begins.
  void turn_ended() { begun_ = false; }

  // The run numbered `seq` (started, so its events may be queued) is given
  // up: false when its end was read already and there is nothing to discard.
  bool abandon(std::uint64_t seq) {
    if (seq <= ended_up_to_) return false;
    abandoned_up_to_ = std::max(abandoned_up_to_, seq);
    return true;
  }
  // Whether the queue still holds events of a given-up run: readers take
  // them off, unread, until its end.
  bool discarding() const { return ended_up_to_ < abandoned_up_to_; }
  // The queue is over: nothing given up is left in it. Also for a new
  // connection's queue, which holds nothing of an earlier one.
  void queue_ended() { ended_up_to_ = std::max(ended_up_to_, abandoned_up_to_); }

 private:
  TicketPtr expected_;
  bool begun_ = false;
  std::uint64_t abandoned_up_to_ = 0;  // runs up to this one are discarded...
  std::uint64_t ended_up_to_ = 0;      // ...until a reader has passed this far
};

}  // namespace velnor::client
