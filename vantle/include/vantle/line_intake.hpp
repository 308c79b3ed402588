// LineIntake: what a reader of the peer's output makes of the bytes it read,
// with no I/O of its own. The framer cuts them into lines; each line is
// shown to the transport's hooks and, unless they take it, parsed into the
// message to hand on. The runtime's reader and a reader on a caller's thread
// (DrivenInput) feed one alike, so a line means the same whoever reads it,
// and tests feed it bytes directly.
#pragma once

#include "vantle/jsonrpc/message.hpp"
#include "vantle/line_framer.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vantle {

class LineIntake {
 public:
  LineIntake(std::size_t max_line_length, LineHooks& hooks)
      : framer_(max_line_length), max_line_length_(max_line_length), hooks_(&hooks) {}

  // The bytes of one read. They must stay alive and unchanged until next()
  // has returned nothing for them.
  void feed(std::string_view bytes) { framer_.feed(bytes); }
  // The input has ended: what followed the last line feed is one more line.
  void finish() { finishing_ = true; }
  // Drops what the last read still holds (the connection is ending), so that
  // nothing keeps a view of its buffer.
  void drop() { framer_.feed({}); }

  // What one line that the hooks did not take comes to: the message parsed
  // from it (or the error read in its place) and, for a reply nobody can
  // read, the failed response that still ends the request waiting for it.
  struct Message {
    TransportItem item;
    std::optional<RpcResponse> unreadable;
  };
  // The next such line's message; nothing once what was fed is used up.
  // `on_runtime`: a runtime thread reads it (counted in LineHooks::on_runtime).
  std::optional<Message> next(bool on_runtime);

  // A line was longer than the maximum: the reader must end, with this error.
  bool too_long() const { return framer_.too_long(); }
  AcpError too_long_error() const;

  // A response that may complete its request where it was read: while the
  // connection has nothing of the reader's in hand (LineHooks::idle), an
  // answer takes effect at once instead of waking the connection for it.
  // True when `item` was one and has been handed to LineHooks::complete.
  static bool completed_here(TransportItem& item, LineHooks& hooks);
  // A request or notification of the peer's that the owner serves where it
  // was read, under the same rule (see LineHooks::serve); only a reader on
  // the thread that consumes the output asks. True when `item` was taken.
  static bool served_here(TransportItem& item, LineHooks& hooks);

 private:
  LineFramer framer_;
  std::size_t max_line_length_;
  LineHooks* hooks_;
  std::size_t repaired_lines_ = 0;  // lines read with invalid UTF-8 replaced
  bool finishing_ = false;
};

}  // namespace vantle
