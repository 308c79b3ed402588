/*
 * Moves newline-terminated text lines between this process and a peer over two descriptors, and
 * pairs outgoing control requests with their replies. start creates two bounded queues, publishes
 * their ends in the shared ProtocolInner under its mutex, and spawns a writer loop and a reader
 * loop. The writer drains the outgoing queue into one descriptor. The reader splits the other
 * descriptor into lines, completes any PendingRequest whose id matches a ControlMessage, then
 * forwards every line to the conversation queue that recv_message reads. stop clears the outgoing
 * sender and aborts both loops through their LoopHandles.
 */
#include "control/control_protocol.hpp"

#include "runtime/runtime.hpp"
#include "types/quote.hpp"
#include "vantle/util/json.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

namespace velnor::control {

// ---- PendingRequest ----

void PendingRequest::complete(std::string payload) {
  // Wakes every waiter while the mutex is still held. A second complete before take overwrites the
  // first payload.
  std::lock_guard lock(mutex_);
  response_ = std::move(payload);
  waiters_.notify_all_locked();
}

// Hands the payload out at most once: exchange leaves response_ empty, so a second call returns
// nullopt.
std::optional<std::string> PendingRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(response_, std::nullopt);
}

asio::awaitable<void> PendingRequest::signalled() {
  // Keeps this entry alive while suspended. shared_from_this requires the entry to be owned by a
  // shared_ptr, as send_control_request arranges with make_shared.
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Checked under the mutex before waiting, so a payload stored before signalled began ends it
      // at once instead of waiting for a notification that has already happened.
      if (response_) co_return;
    }
    // The outer loop re-checks after each wake-up, so returning depends on response_ being set and
    // not on a notification alone.
    co_await waiters_.async_wait(self, mutex_, [this] { return response_.has_value(); });
  }
}

asio::awaitable<std::optional<std::string>> PendingRequest::wait(
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Both operands run and the first to finish wins, cancelling the other. Index 0 means signalled
  // won. With a 5 s timeout and a reply at 2 s, index is 0 and take() yields the reply; if the
  // timer fires first, nullopt is returned even though a reply may still land.
  auto which = co_await (signalled() || timer.async_wait(asio::use_awaitable));
  if (which.index() != 0) co_return std::nullopt;
  co_return take();
}

// ---- LoopHandle ----

LoopHandle::LoopHandle(asio::strand<asio::io_context::executor_type> s)
    : strand(std::move(s)),
      signal(std::make_shared<asio::cancellation_signal>()),
      aborted(std::make_shared<std::atomic<bool>>(false)) {}

void LoopHandle::abort() {
  // The flag covers a loop caught between two operations; the signal wakes one
  // that waits. The signal belongs to the loop's strand, so it is raised there.
  aborted->store(true);
  // The lambda holds its own copy of the shared signal, so the emit stays valid even if this
  // handle is destroyed before the posted work runs.
  asio::post(strand, [sig = signal] { sig->emit(asio::cancellation_type::terminal); });
}

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Adopts `fd` for asynchronous I/O. On failure the descriptor is closed, unless
// it was not open at all or is already served by another loop.
std::optional<Descriptor> adopt(const asio::any_io_executor& ex, int fd) {
  // Bound to the executor the calling loop runs on, which is that loop's strand.
  Descriptor d(ex);
  std::error_code ec;
  d.assign(fd, ec);
  if (ec) {
    if (ec != std::errc::bad_file_descriptor && ec != std::errc::file_exists) ::close(fd);
    return std::nullopt;
  }
  return d;
}

asio::awaitable<void> write_loop(int fd, rt::Receiver<std::string> rx,
                                 std::shared_ptr<std::atomic<bool>> aborted) {
  auto out = adopt(co_await asio::this_coro::executor, fd);
  if (!out) co_return;
  // Ends when the queue yields no more lines or abort was requested; a line received after abort
  // is discarded unwritten.
  for (;;) {
    auto line = co_await rx.recv();
    if (!line || aborted->load()) co_return;
    // Queued lines carry no terminator; the line feed is added only here, at the point of writing.
    line->push_back('\n');
    std::error_code ec;
    // Writes the whole line or fails. redirect_error turns failure into ec instead of an
    // exception, so a closed pipe ends the loop quietly.
    co_await asio::async_write(*out, asio::buffer(*line),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || aborted->load()) co_return;
  }
}

// Handles one line as read (before trimming). False ends the read loop.
asio::awaitable<bool> handle_line(std::string_view raw, ProtocolInner& inner,
                                  rt::Sender<std::string>& conversation) {
  // One invalid line stops reading the whole stream; it is not merely skipped.
  if (!vantle::is_valid_utf8(raw)) co_return false;
  std::string_view line = trim_white_space(raw);
  // Blank or all-space lines are neither matched nor forwarded.
  if (line.empty()) co_return true;
  auto classified = classify_message(line);
  if (auto* control = std::get_if<ControlMessage>(&classified)) {
    std::lock_guard lock(inner.mutex);
    // Unknown ids, and repeated replies for an id already answered, find nothing here and are only
    // forwarded.
    auto it = inner.pending.find(control->request_id);
    if (it != inner.pending.end()) {
      // Erased from pending before being completed. DropPending::drop later sees it missing and
      // treats the request as answered.
      auto entry = std::move(it->second);
      inner.pending.erase(it);
      entry->complete(std::move(control->data));
    }
  }
  // Every line reaches Python, replies included; a closed queue drops it.
  co_await conversation.send(std::string(line));
  co_return true;
}

asio::awaitable<void> read_loop(int fd, std::shared_ptr<ProtocolInner> inner,
                                rt::Sender<std::string> conversation,
                                std::shared_ptr<std::atomic<bool>> aborted) {
  auto in = adopt(co_await asio::this_coro::executor, fd);
  if (!in) co_return;
  std::array<char, kReadBufferSize> chunk;
  std::string buffer;  // bytes of lines not yet complete
  bool at_end = false;
  while (!at_end) {
    std::error_code ec;
    std::size_t n = co_await in->async_read_some(asio::buffer(chunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    // Checked right after each read resumes, so data that arrives after stop is never dispatched.
    if (aborted->load()) co_return;
    // Every complete line was erased on the previous pass, so the search resumes at the old size.
    // For example, with "ab" left over and "c\nd" read, the buffer is "abc\nd" and scan is 2. The
    // line feed is found at 3, giving "abc", and start becomes 4. The next find fails, and the
    // erase leaves "d".
    std::size_t scan = buffer.size();  // no line feed before this point
    if (ec == asio::error::eof) {
      // End of stream still lets this pass run, so a final line without a line feed is handled.
      at_end = true;
    } else if (ec) {
      // Any other read error ends the loop, and a buffered partial line is dropped unhandled.
      co_return;
    } else {
      buffer.append(chunk.data(), n);
    }
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = buffer.find('\n', scan);
      std::string_view line;
      if (nl != std::string::npos) {
        line = std::string_view(buffer).substr(start, nl - start);
        start = scan = nl + 1;
      } else if (at_end && start < buffer.size()) {
        line = std::string_view(buffer).substr(start);  // last line, no line feed
        // Moving start to the end makes the next pass break, and at_end then ends the outer loop.
        start = buffer.size();
      } else {
        break;
      }
      if (!co_await handle_line(line, *inner, conversation) || aborted->load()) co_return;
    }
    // Only consumed bytes are removed; a partial line stays for the next read.
    buffer.erase(0, start);
  }
}

// bind_cancellation_slot links the handle's signal to the loop, so abort's emit cancels whatever
// operation the loop is awaiting. The empty handler ignores any exception the loop ends with.
template <class Loop>
void spawn_loop(const LoopHandle& handle, Loop loop) {
  // The completion handler keeps the signal alive as long as the loop may use it.
  asio::co_spawn(handle.strand, std::move(loop),
                 asio::bind_cancellation_slot(handle.signal->slot(),
                                              [sig = handle.signal](std::exception_ptr) {}));
}

// Drops a request's entry from `pending` when the request ends without its
// reply (timed out, not queued, or abandoned by its caller), so entries do not
// pile up in a long-lived engine. A no-op once the read loop has taken it.
struct DropPending {
  std::shared_ptr<ProtocolInner> inner;
  std::string id;
  // Compared as well as the id, so drop removes only the entry this guard was made for.
  std::shared_ptr<PendingRequest> entry;

  // True when the entry was still there (no reply has claimed it).
  bool drop() const {
    std::lock_guard lock(inner->mutex);
    auto it = inner->pending.find(id);
    if (it == inner->pending.end() || it->second != entry) return false;
    inner->pending.erase(it);
    return true;
  }
  // Runs on every exit from send_control_request, including early returns. It does nothing if the
  // reader already claimed the entry.
  ~DropPending() { drop(); }
};

VelnorError not_started() { return VelnorError::protocol("control protocol not started"); }

}  // namespace

// ---- ControlProtocol ----

ControlProtocol::ControlProtocol(std::chrono::steady_clock::duration request_timeout)
    : request_timeout_(request_timeout), inner_(std::make_shared<ProtocolInner>()) {}

asio::awaitable<Result<std::monostate>> ControlProtocol::start(int stdin_fd, int stdout_fd) {
  // Bounded queues of kQueueCapacity lines: one for lines to write, one for lines read.
  auto [out_tx, out_rx] = rt::channel<std::string>(kQueueCapacity);
  auto [conv_tx, conv_rx] = rt::channel<std::string>(kQueueCapacity);
  auto conversation = std::make_shared<Conversation>();
  conversation->rx = std::move(conv_rx);
  {
    // The replaced ends are released after unlocking.
    std::optional<rt::Sender<std::string>> old_outgoing(std::move(out_tx));
    // Starts as the new conversation; the swap leaves the previous one here, to be released
    // outside the lock.
    std::shared_ptr<Conversation> old_conversation = conversation;
    {
      std::lock_guard lock(inner_->mutex);
      std::swap(inner_->outgoing, old_outgoing);
      std::swap(inner_->conversation, old_conversation);
      // Set before the loops are spawned, so is_running reports true as soon as the queues are
      // published.
      inner_->running = true;
    }
  }
  rt::Runtime* runtime = rt::Runtime::get();
  LoopHandle writer(runtime->make_strand());
  LoopHandle reader(runtime->make_strand());
  spawn_loop(writer, write_loop(stdin_fd, std::move(out_rx), writer.aborted));
  // The reader gets the only Sender of the conversation queue, and a shared inner_ so it can look
  // up pending requests.
  spawn_loop(reader, read_loop(stdout_fd, inner_, std::move(conv_tx), reader.aborted));
  {
    // Stored so that stop can abort the loops; each handle has its own mutex.
    std::lock_guard lock(read_task_mutex_);
    read_task_ = std::move(reader);
  }
  {
    std::lock_guard lock(write_task_mutex_);
    write_task_ = std::move(writer);
  }
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> ControlProtocol::stop() {
  {
    // Declared before the lock, so the old sender is destroyed after the lock is released.
    std::optional<rt::Sender<std::string>> old_outgoing;
    std::lock_guard lock(inner_->mutex);
    // Once outgoing is empty, new requests and responses fail with not_started. The conversation
    // is kept, so recv_message can still drain lines already read.
    inner_->running = false;
    std::swap(inner_->outgoing, old_outgoing);
  }
  std::optional<LoopHandle> reader;
  {
    std::lock_guard lock(read_task_mutex_);
    // Swapping the handle out means a second stop finds nothing to abort.
    std::swap(reader, read_task_);
  }
  if (reader) reader->abort();
  std::optional<LoopHandle> writer;
  {
    std::lock_guard lock(write_task_mutex_);
    std::swap(writer, write_task_);
  }
  if (writer) writer->abort();
  co_return std::monostate{};
}

asio::awaitable<Result<bool>> ControlProtocol::is_running() {
  bool running = false;
  {
    std::lock_guard lock(inner_->mutex);
    running = inner_->running;
  }
  co_return running;
}

asio::awaitable<Result<std::optional<std::string>>> ControlProtocol::recv_message() {
  std::shared_ptr<Conversation> conversation;
  {
    std::lock_guard lock(inner_->mutex);
    conversation = inner_->conversation;
  }
  if (!conversation) co_return std::optional<std::string>();
  // The guard is held across the await, so only one receiver waits on rx at a time.
  auto guard = co_await conversation->lock.lock();
  std::optional<std::string> line = co_await conversation->rx.recv();
  // Empty when the conversation queue has ended.
  co_return line;
}

// Outer nullopt means nothing is available now, or another receiver is busy. An inner empty
// optional means not started or ended. A string is the next line.
std::optional<std::optional<std::string>> ControlProtocol::try_recv_message() {
  std::shared_ptr<Conversation> conversation;
  {
    std::lock_guard lock(inner_->mutex);
    conversation = inner_->conversation;
  }
  if (!conversation) return std::optional<std::string>();
  auto guard = conversation->lock.try_lock();
  if (!guard) return std::nullopt;
  if (auto line = conversation->rx.try_recv()) return std::optional<std::string>(std::move(*line));
  if (conversation->rx.is_finished()) return std::optional<std::string>();
  return std::nullopt;
}

asio::awaitable<Result<std::string>> ControlProtocol::send_control_request(std::string subtype,
                                                                           std::string data) {
  // Created with make_shared because signalled relies on shared_from_this.
  auto entry = std::make_shared<PendingRequest>();
  std::string id;
  std::optional<rt::Sender<std::string>> tx;
  {
    std::lock_guard lock(inner_->mutex);
    // The number is used up even when the call fails below.
    id = "sdk_" + std::to_string(inner_->next_id++);
    // The entry is registered only when started, and before the line is queued, so even an
    // immediate reply finds it.
    if (inner_->outgoing) {
      tx = inner_->outgoing;
      inner_->pending.emplace(id, entry);
    }
  }
  if (!tx) co_return std::unexpected(not_started());
  // From here on, any exit without a claimed reply removes the entry from pending.
  DropPending cleanup{inner_, id, entry};
  bool queued = co_await tx->send(control_request_line(id, subtype, data));
  tx.reset();  // a waiting request must not keep the write loop alive
  if (!queued) co_return std::unexpected(VelnorError::protocol("failed to send control request"));
  std::optional<std::string> reply = co_await entry->wait(request_timeout_);
  // A reply that lands just as the wait times out has already left `pending`.
  if (!reply && !cleanup.drop()) reply = entry->take();
  if (!reply) {
    co_return std::unexpected(
        VelnorError::timeout("control request " + quoted(id) + " timed out"));
  }
  co_return std::move(*reply);
}

asio::awaitable<Result<std::monostate>> ControlProtocol::send_control_response(
    std::string request_id, std::string subtype, std::string data) {
  std::optional<rt::Sender<std::string>> tx;
  {
    std::lock_guard lock(inner_->mutex);
    // A copy of the sender is taken under the lock; the send itself happens outside it.
    tx = inner_->outgoing;
  }
  if (!tx) co_return std::unexpected(not_started());
  if (!co_await tx->send(control_response_line(request_id, subtype, data))) {
    co_return std::unexpected(VelnorError::protocol("failed to send control response"));
  }
  co_return std::monostate{};
}

// Counts requests that are still registered: those awaiting a reply or not yet dropped.
std::size_t ControlProtocol::pending_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->pending.size();
}

}  // namespace velnor::control
