#include "control/control_protocol.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "runtime/runtime.hpp"
#include "vantle/line_framer.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <utility>

namespace velnor::control {

// ---- PendingRequest ----

void PendingRequest::complete(std::string payload) {
  std::lock_guard lock(mutex_);
  response_ = std::move(payload);
  waiters_.notify_all_locked();
}

void PendingRequest::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  waiters_.notify_all_locked();
}

bool PendingRequest::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

std::optional<std::string> PendingRequest::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(response_, std::nullopt);
}

asio::awaitable<void> PendingRequest::signalled() {
  auto self = shared_from_this();
  auto ready = [this] { return response_.has_value() || abandoned_; };
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ready()) co_return;
    }
    co_await waiters_.async_wait(self, mutex_, ready);
  }
}

asio::awaitable<std::optional<std::string>> PendingRequest::wait(
    std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto which = co_await (signalled() || timer.async_wait(asio::use_awaitable));
  if (which.index() != 0) co_return std::nullopt;
  co_return take();
}

// ---- LoopHandle ----

LoopHandle::LoopHandle(LoopStrand s, std::shared_ptr<Descriptor> d)
    : strand(std::move(s)),
      descriptor(std::move(d)),
      signal(std::make_shared<asio::cancellation_signal>()),
      aborted(std::make_shared<std::atomic<bool>>(false)) {}

asio::awaitable<void> LoopHandle::abort() {
  // The flag covers a loop caught between two operations; the signal wakes one
  // that waits on a queue, closing the descriptor one that waits on I/O. Both
  // belong to the loop's strand, so that is where they are touched.
  aborted->store(true);
  asio::post(strand, [sig = signal, d = descriptor] {
    sig->emit(asio::cancellation_type::terminal);
    if (d) {
      std::error_code ignored;
      d->close(ignored);
    }
  });
  // A strand runs its handlers in order: once this one has run, so has the close.
  co_await asio::post(strand, asio::use_awaitable);
}

namespace {

// `fd` (owned) set up for asynchronous I/O on `strand`; null when there is no
// descriptor or it cannot be served (it is then closed).
std::shared_ptr<Descriptor> adopt(const LoopStrand& strand, int fd) {
  if (fd < 0) return nullptr;
  auto d = std::make_shared<Descriptor>(strand);
  std::error_code ec;
  d->assign(fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return d;
}

// Closes a loop's descriptor when the loop ends, however it ends.
struct CloseOnExit {
  std::shared_ptr<Descriptor> d;
  ~CloseOnExit() {
    std::error_code ignored;
    if (d) d->close(ignored);
  }
};

asio::awaitable<void> write_loop(std::shared_ptr<Descriptor> out, rt::Receiver<std::string> rx,
                                 std::shared_ptr<std::atomic<bool>> aborted) {
  CloseOnExit closer{out};
  if (!out) co_return;
  for (;;) {
    auto line = co_await rx.recv();
    if (!line || aborted->load()) co_return;
    line->push_back('\n');
    std::error_code ec;
    co_await asio::async_write(*out, asio::buffer(*line),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || aborted->load()) co_return;
  }
}

// Handles one line as read (before trimming). Never waits: the conversation
// queue takes every line, and flow control happens before reading (below).
void handle_line(std::string_view raw, ProtocolInner& inner,
                 rt::Sender<std::string>& conversation) {
  if (!velnor::is_valid_utf8(raw)) {
    // One garbled line from the agent must not end the conversation.
    VELNOR_LOG(velnor::log::Level::Warn, "control",
               "skipped an incoming line that is not valid UTF-8",
               velnor::log::field("bytes", raw.size()));
    return;
  }
  std::string_view line = trim_white_space(raw);
  if (line.empty()) return;
  auto classified = classify_message(line);
  if (auto* control = std::get_if<ControlMessage>(&classified)) {
    std::shared_ptr<PendingRequest> entry;
    {
      std::lock_guard lock(inner.mutex);
      auto it = inner.pending.find(control->request_id);
      if (it != inner.pending.end()) {
        entry = std::move(it->second);
        inner.pending.erase(it);
        inner.awaiting.store(inner.pending.size());
      }
    }
    if (entry) entry->complete(std::move(control->data));
  }
  // Every line reaches Python, replies included; a closed queue drops it.
  conversation.try_send(std::string(line));
}

asio::awaitable<void> read_loop(std::shared_ptr<Descriptor> in,
                                std::shared_ptr<ProtocolInner> inner,
                                rt::Sender<std::string> conversation,
                                std::shared_ptr<std::atomic<bool>> aborted) {
  CloseOnExit closer{in};
  if (!in) co_return;
  std::array<char, kReadBufferSize> chunk;
  vantle::LineFramer framer(inner->max_line_length);
  for (;;) {
    // Backpressure: with kQueueCapacity lines unread, wait for Python to take
    // some before reading on. Not while a request waits for its reply, which
    // may come after those lines: then reading goes on and the queue grows.
    co_await conversation.wait_until([&inner = *inner](std::size_t queued) {
      return queued < kQueueCapacity || inner.awaiting.load() > 0;
    });
    if (aborted->load()) co_return;
    std::error_code ec;
    std::size_t n = co_await in->async_read_some(asio::buffer(chunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (aborted->load()) co_return;
    if (ec == asio::error::eof) break;
    if (ec) co_return;
    framer.feed(std::string_view(chunk.data(), n));
    for (;;) {
      while (auto line = framer.next_line()) handle_line(*line, *inner, conversation);
      if (!framer.too_long()) break;
      // One oversized line is dropped, as lines that are not UTF-8 are; the
      // conversation goes on after it.
      VELNOR_LOG(velnor::log::Level::Warn, "control", "skipping a line longer than the maximum",
                 velnor::log::field("max", framer.max_line_length()));
      framer.skip_line();
    }
  }
  if (auto last = framer.finish()) handle_line(*last, *inner, conversation);  // no line feed
}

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
  std::shared_ptr<PendingRequest> entry;

  // True when the entry was still there (no reply has claimed it).
  bool drop() const {
    std::lock_guard lock(inner->mutex);
    auto it = inner->pending.find(id);
    if (it == inner->pending.end() || it->second != entry) return false;
    inner->pending.erase(it);
    inner->awaiting.store(inner->pending.size());
    return true;
  }
  ~DropPending() { drop(); }
};

VelnorError not_started() { return VelnorError::protocol("control protocol not started"); }

}  // namespace

// ---- ControlProtocol ----

ControlProtocol::ControlProtocol(std::chrono::steady_clock::duration request_timeout,
                                 std::size_t max_line_length)
    : request_timeout_(request_timeout), inner_(std::make_shared<ProtocolInner>()) {
  inner_->max_line_length = max_line_length;
}

asio::awaitable<void> ControlProtocol::halt() {
  std::map<std::string, std::shared_ptr<PendingRequest>> abandoned;
  {
    std::optional<rt::Sender<std::string>> old_outgoing;  // released after unlocking
    std::lock_guard lock(inner_->mutex);
    std::swap(inner_->outgoing, old_outgoing);
    abandoned.swap(inner_->pending);
    inner_->awaiting.store(0);
  }
  // Their replies could only come through the loops ending here.
  for (auto& [id, entry] : abandoned) entry->abandon();
  std::optional<LoopHandle> reader;
  {
    std::lock_guard lock(read_task_mutex_);
    std::swap(reader, read_task_);
  }
  std::optional<LoopHandle> writer;
  {
    std::lock_guard lock(write_task_mutex_);
    std::swap(writer, write_task_);
  }
  if (reader) co_await reader->abort();
  if (writer) co_await writer->abort();
}

asio::awaitable<Result<std::monostate>> ControlProtocol::start(int stdin_fd, int stdout_fd) {
  // A restart first ends what the earlier start set going: one set of loops
  // and descriptors at a time.
  co_await halt();
  rt::Runtime* runtime = rt::Runtime::get();
  LoopStrand write_strand = asio::make_strand(worker_.get(*runtime));
  LoopStrand read_strand = asio::make_strand(worker_.get(*runtime));
  // Both duplicates are made before either original is closed, and a number
  // handed in twice is closed once.
  int in_copy = ::fcntl(stdin_fd, F_DUPFD_CLOEXEC, 0);
  int in_errno = errno;
  int out_copy = ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 0);
  int out_errno = errno;
  if (in_copy >= 0 || in_errno != EBADF) ::close(stdin_fd);
  if (stdout_fd != stdin_fd && (out_copy >= 0 || out_errno != EBADF)) ::close(stdout_fd);
  LoopHandle writer(write_strand, adopt(write_strand, in_copy));
  LoopHandle reader(read_strand, adopt(read_strand, out_copy));

  // The conversation queue is unbounded: the read loop holds back by itself.
  auto [out_tx, out_rx] = rt::channel<std::string>(kQueueCapacity);
  auto [conv_tx, conv_rx] = rt::channel<std::string>();
  auto conversation = std::make_shared<Conversation>();
  conversation->rx = std::move(conv_rx);
  {
    // The replaced ends are released after unlocking.
    std::optional<rt::Sender<std::string>> old_outgoing(std::move(out_tx));
    std::shared_ptr<Conversation> old_conversation = conversation;
    {
      std::lock_guard lock(inner_->mutex);
      std::swap(inner_->outgoing, old_outgoing);
      std::swap(inner_->conversation, old_conversation);
      inner_->running = true;
    }
  }
  spawn_loop(writer, write_loop(writer.descriptor, std::move(out_rx), writer.aborted));
  spawn_loop(reader, read_loop(reader.descriptor, inner_, std::move(conv_tx), reader.aborted));
  // A start running at the same time may have installed its loops meanwhile;
  // the ones replaced here are ended.
  std::optional<LoopHandle> replaced_reader(std::move(reader));
  {
    std::lock_guard lock(read_task_mutex_);
    std::swap(replaced_reader, read_task_);
  }
  std::optional<LoopHandle> replaced_writer(std::move(writer));
  {
    std::lock_guard lock(write_task_mutex_);
    std::swap(replaced_writer, write_task_);
  }
  if (replaced_reader) co_await replaced_reader->abort();
  if (replaced_writer) co_await replaced_writer->abort();
  co_return std::monostate{};
}

asio::awaitable<Result<std::monostate>> ControlProtocol::stop() {
  {
    std::lock_guard lock(inner_->mutex);
    inner_->running = false;
  }
  co_await halt();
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
  auto guard = co_await conversation->lock.lock();
  std::optional<std::string> line = co_await conversation->rx.recv();
  co_return line;
}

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
  auto entry = std::make_shared<PendingRequest>();
  std::string id;
  std::optional<rt::Sender<std::string>> tx;
  std::shared_ptr<Conversation> conversation;
  {
    std::lock_guard lock(inner_->mutex);
    // The number is used up even when the call fails below.
    id = "sdk_" + std::to_string(inner_->next_id++);
    if (inner_->outgoing) {
      tx = inner_->outgoing;
      inner_->pending.emplace(id, entry);
      inner_->awaiting.store(inner_->pending.size());
      conversation = inner_->conversation;
    }
  }
  if (!tx) co_return std::unexpected(not_started());
  DropPending cleanup{inner_, id, entry};
  // A read loop held back by a full conversation queue reads on now.
  if (conversation) conversation->rx.wake_senders();
  conversation.reset();
  auto line = control_request_line(id, subtype, data);
  if (!line) co_return std::unexpected(std::move(line.error()));
  bool queued = co_await tx->send(std::move(*line));
  tx.reset();  // a waiting request must not keep the write loop alive
  if (!queued) co_return std::unexpected(VelnorError::protocol("failed to send control request"));
  std::optional<std::string> reply = co_await entry->wait(request_timeout_);
  // A reply that lands just as the wait times out has already left `pending`.
  if (!reply && !cleanup.drop()) reply = entry->take();
  if (!reply && entry->abandoned()) {
    co_return std::unexpected(
        VelnorError::protocol("control request " + quoted(id) + " abandoned: the protocol stopped"));
  }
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
    tx = inner_->outgoing;
  }
  if (!tx) co_return std::unexpected(not_started());
  auto line = control_response_line(request_id, subtype, data);
  if (!line) co_return std::unexpected(std::move(line.error()));
  if (!co_await tx->send(std::move(*line))) {
    co_return std::unexpected(VelnorError::protocol("failed to send control response"));
  }
  co_return std::monostate{};
}

std::size_t ControlProtocol::pending_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->pending.size();
}

}  // namespace velnor::control
