#include "vantle/line_intake.hpp"

#include "base/log.hpp"

#include <string>
#include <utility>

namespace vantle {

namespace {

constexpr std::string_view kActors = "vantle::jsonrpc::actors";

}  // namespace

std::optional<LineIntake::Message> LineIntake::next(bool on_runtime) {
  for (;;) {
    std::optional<std::string_view> line = framer_.next_line();
    if (!line && finishing_) {
      finishing_ = false;
      line = framer_.finish();
    }
    if (!line) return std::nullopt;
    if (on_runtime) hooks_->on_runtime.fetch_add(1, std::memory_order_relaxed);
    std::string_view text = *line;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // A stray byte is no reason to lose the connection, nor the rest of the
    // line: every invalid sequence reads as U+FFFD, as a lenient decoder
    // would. The first such line is a warning, later ones are only debug
    // noise (a peer that keeps doing it would flood the log).
    std::string repaired;
    if (!velnor::is_valid_utf8(text)) {
      repaired = velnor::lossy_utf8(text);
      text = repaired;
      const auto level =
          repaired_lines_++ == 0 ? velnor::log::Level::Warn : velnor::log::Level::Debug;
      VELNOR_LOG(level, kActors,
                 "Read a line that is not valid UTF-8; invalid bytes replaced by U+FFFD",
                 velnor::log::field("lines_so_far", repaired_lines_));
    }
    // One call shows the line and offers it: taking a line has no effect
    // until its batch is handed on, so the log may follow.
    const bool taken = hooks_->read(text);
    if (velnor::log::level_enabled(velnor::log::Level::Debug)) log_wire_line("<-", text);
    VELNOR_LOG(velnor::log::Level::Trace, kActors, "Received JSON-RPC message",
               velnor::log::field("message", text));
    if (taken) continue;
    Message message{parse_rpc_message(text), std::nullopt};
    // A reply nobody can read still ends the request waiting for it: after
    // the usual parse error, the response it names, failed with the reason.
    if (!message.item) {
      if (auto request = unreadable_request(text)) {
        message.item = TransportItem(RpcMessage(std::move(*request)));
      } else {
        message.unreadable = unreadable_response(text);
      }
    }
    return message;
  }
}

AcpError LineIntake::too_long_error() const {
  return internal_error("a line is longer than the maximum of " +
                        std::to_string(max_line_length_) + " bytes");
}

bool LineIntake::completed_here(TransportItem& item, LineHooks& hooks) {
  if (!item || !hooks.idle() || !hooks.complete) return false;
  auto* response = std::get_if<RpcResponse>(&*item);
  if (!response) return false;
  hooks.complete(std::move(*response));
  return true;
}

bool LineIntake::served_here(TransportItem& item, LineHooks& hooks) {
  if (!item || !hooks.idle() || !hooks.serve) return false;
  auto* message = std::get_if<RpcRequest>(&*item);
  return message && hooks.serve(*message);
}

}  // namespace vantle
