// The control protocol engine: a write loop and a read loop over two
// descriptors handed over by the caller, and the bookkeeping that pairs the
// SDK's control requests with the agent's replies.
//
// Descriptor I/O goes through non-blocking Asio stream descriptors rather than
// blocking threads: a pending read can then be cancelled, so stop() closes both
// descriptors at once instead of leaving a thread parked in read() until the
// agent writes again. Descriptors epoll refuses (regular files, /dev/null)
// never block, and Asio serves them directly.
//
// The engine works on private duplicates of the descriptors it is handed and
// closes the originals at once: it then only ever closes numbers it owns, even
// when the caller (wrongly) closes a number it handed over and that number is
// reused for something else.
#pragma once

#include "control/control_message.hpp"
#include "base/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"
#include "vantle/line_framer.hpp"

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velnor::control {

inline constexpr std::chrono::steady_clock::duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kQueueCapacity = 256;
inline constexpr std::size_t kReadBufferSize = 8192;

// One outstanding control request, shared by its requester and the read loop.
// The reply is kept until taken, so one that arrives before the requester
// starts waiting is not lost.
class PendingRequest : public std::enable_shared_from_this<PendingRequest> {
 public:
  // Stores the reply payload (replacing an earlier one) and wakes the requester.
  void complete(std::string payload);
  // Ends the wait without a reply: the engine stopped.
  void abandon();
  bool abandoned();
  // Takes the stored reply, if any.
  std::optional<std::string> take();
  // Waits for a reply for at most `timeout`; std::nullopt when none came
  // (timed out or abandoned).
  asio::awaitable<std::optional<std::string>> wait(std::chrono::steady_clock::duration timeout);

 private:
  asio::awaitable<void> signalled();

  std::mutex mutex_;
  std::optional<std::string> response_;
  bool abandoned_ = false;
  rt::WaitQueue waiters_;
};

// The receiving end of the conversation queue; its lock serves concurrent
// readers one line each, in arrival order.
struct Conversation {
  rt::AsyncMutex lock;
  rt::Receiver<std::string> rx;
};

// State shared by the engine, its operations and the read loop. The lock is
// only ever held for bookkeeping, never across a suspension point, so a plain
// mutex serves; it also lets an abandoned request drop its entry on unwinding.
struct ProtocolInner {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PendingRequest>> pending;
  // pending.size(), readable without the mutex (the read loop's backpressure
  // check runs under the conversation queue's lock).
  std::atomic<std::size_t> awaiting{0};
  std::optional<rt::Sender<std::string>> outgoing;
  std::shared_ptr<Conversation> conversation;
  std::uint64_t next_id = 1;
  bool running = false;
  std::size_t max_line_length = vantle::kDefaultMaxLineLength;  // longer lines are skipped
};

using Descriptor = asio::posix::stream_descriptor;
using LoopStrand = asio::strand<asio::io_context::executor_type>;

// A running loop, to abort it. Aborting closes the loop's descriptor and ends
// the loop at its next suspension point; it then releases its queue end.
class LoopHandle {
 public:
  // `descriptor` (null when none could be had) is used on `strand` only.
  LoopHandle(LoopStrand strand, std::shared_ptr<Descriptor> descriptor);
  // Completes once the descriptor is closed.
  asio::awaitable<void> abort();

  LoopStrand strand;
  std::shared_ptr<Descriptor> descriptor;
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<std::atomic<bool>> aborted;
};

class ControlProtocol {
 public:
  explicit ControlProtocol(std::chrono::steady_clock::duration request_timeout = kRequestTimeout,
                           std::size_t max_line_length = vantle::kDefaultMaxLineLength);
  // Does not stop the loops: they hold their own state and end on their own.
  ~ControlProtocol() = default;
  ControlProtocol(const ControlProtocol&) = delete;
  ControlProtocol& operator=(const ControlProtocol&) = delete;

  // The worker the loops and the calls waiting on them run on.
  rt::StickyWorker& worker() { return worker_; }

  // Takes ownership of both descriptors (only their low 32 bits count) and
  // starts the loops on the runtime. Loops of an earlier start are stopped
  // first, as by stop().
  asio::awaitable<Result<std::monostate>> start(int stdin_fd, int stdout_fd);
  // Ends the loops and closes their descriptors before completing; requests
  // still waiting for a reply fail at once. Queued lines stay readable.
  asio::awaitable<Result<std::monostate>> stop();
  asio::awaitable<Result<bool>> is_running();
  // The next incoming line (trimmed), or std::nullopt once the conversation
  // queue is closed and drained (or was never opened).
  asio::awaitable<Result<std::optional<std::string>>> recv_message();
  // recv_message without waiting: the outcome when it is known at once (a
  // queued line, or None for a closed or absent queue), std::nullopt when the
  // caller would have to wait or another reader is ahead of it.
  std::optional<std::optional<std::string>> try_recv_message();
  // Sends a request and resolves to the payload of its reply. The reply is
  // found even while Python leaves the conversation queue full.
  asio::awaitable<Result<std::string>> send_control_request(std::string subtype,
                                                            std::string data);
  asio::awaitable<Result<std::monostate>> send_control_response(std::string request_id,
                                                                std::string subtype,
                                                                std::string data);

  // Requests still waiting for a reply (for tests and diagnostics).
  std::size_t pending_count() const;

 private:
  rt::StickyWorker worker_;
  // Fails the waiting requests, refuses new sends and ends the loops.
  asio::awaitable<void> halt();

  std::chrono::steady_clock::duration request_timeout_;
  std::shared_ptr<ProtocolInner> inner_;
  std::mutex read_task_mutex_;
  std::optional<LoopHandle> read_task_;
  std::mutex write_task_mutex_;
  std::optional<LoopHandle> write_task_;
};

}  // namespace velnor::control
