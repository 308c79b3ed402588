#include "vantle/component.hpp"
#include "vantle/line_intake.hpp"

#include "base/log.hpp"
#include "base/process_id.hpp"

#include "runtime/wait_queue.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace vantle {

namespace {
constexpr std::string_view kActors = "vantle::jsonrpc::actors";

Task ready_task() { co_return Outcome{}; }

Task holding([[maybe_unused]] std::shared_ptr<void> keep_alive, Task task) {
  co_return co_await std::move(task);
}

Task run_together(std::vector<Task> tasks, GroupMode mode) {
  auto [index, result] = co_await run_group(std::move(tasks), mode);
  (void)index;
  co_return std::move(result);
}

// Reads what a DrivenInput's user has not taken over yet, then waits for
// the input's end and ends it as the runtime's reader does.
Task driven_reader(std::shared_ptr<DrivenInput::State> state, std::optional<InputEnd> end);

template <class... T>
std::vector<Task> task_list(T&&... tasks) {
  std::vector<Task> v;
  (v.push_back(std::move(tasks)), ...);
  return v;
}
}  // namespace

std::pair<Channel, Channel> Channel::duplex(std::size_t first_capacity) {
  auto [tx1, rx1] = velnor::rt::channel<TransportItem>(first_capacity);
  auto [tx2, rx2] = velnor::rt::channel<TransportItem>(0);
  Channel a{std::move(rx1), std::move(tx2), nullptr, nullptr, nullptr};
  Channel b{std::move(rx2), std::move(tx1), nullptr, nullptr, nullptr};
  return {std::move(a), std::move(b)};
}

std::pair<Channel, Task> Channel::into_server() && { return {std::move(*this), ready_task()}; }

Task Channel::serve(DynComponent client) && {
  auto [client_channel, client_task] = std::move(client).into_server();
  return run_together(task_list(holding(std::move(keep_alive), copy(std::move(rx), std::move(client_channel.tx))),
                                holding(std::move(client_channel.keep_alive),
                                        copy(std::move(client_channel.rx), std::move(tx))),
                                std::move(client_task)),
                      GroupMode::FirstErrorOrAll);
}

Task Channel::copy(velnor::rt::Receiver<TransportItem> from, velnor::rt::Sender<TransportItem> to) {
  while (auto item = co_await from.recv()) {
    if (!co_await to.send(std::move(*item))) {
      co_return std::unexpected(internal_error(kSendFailedReceiverGone));
    }
  }
  co_return Outcome{};
}

std::pair<Channel, Task> ByteStreams::into_server() && {
  auto [mine, theirs] = Channel::duplex(kIncomingCapacity);
  auto reader_tx = std::make_shared<velnor::rt::Sender<TransportItem>>(std::move(theirs.tx));
  mine.keep_alive = reader_tx;
  mine.hooks = hooks_ ? std::move(hooks_) : std::make_shared<LineHooks>();
  mine.sink = make_descriptor_sink(std::move(outgoing_), mine.hooks);
  if (driven_) {
    Task task = run_together(
        task_list(transport_outgoing_actor(mine.sink, std::move(theirs.rx)),
                  driven_reader(driven_->attach(std::move(incoming_), std::move(reader_tx),
                                                max_line_length_, mine.hooks),
                                std::move(input_end_))),
        GroupMode::FirstErrorOrAll);
    return {std::move(mine), std::move(task)};
  }
  Task task = run_together(task_list(transport_outgoing_actor(mine.sink, std::move(theirs.rx)),
                                     transport_incoming_actor(std::move(incoming_), std::move(reader_tx),
                                                              std::move(input_end_), max_line_length_,
                                                              mine.hooks)),
                           GroupMode::FirstErrorOrAll);
  return {std::move(mine), std::move(task)};
}

Task ByteStreams::serve(DynComponent client) && {
  auto [channel, task] = std::move(*this).into_server();
  return run_together(task_list(std::move(client).serve(DynComponent(std::move(channel))), std::move(task)),
                      GroupMode::FirstToFinish);
}

namespace {

// The descriptor sink: the caller's thread writes while the stream has room;
// what it cannot take waits in `backlog` for the writer task, and every later
// line queues behind it. The descriptor is written and closed only under the
// mutex, so no thread writes to a closed (or reused) descriptor number.
class DescriptorSink final : public LineSink, public std::enable_shared_from_this<DescriptorSink> {
 public:
  DescriptorSink(asio::posix::stream_descriptor out, std::shared_ptr<LineHooks> hooks)
      : out_(std::move(out)), hooks_(std::move(hooks)) {
    asio::error_code ignored;
    out_.non_blocking(true, ignored);
  }

  bool write_line(std::string line) override {
    std::lock_guard lock(mutex_);
    if (closed_ || failed_ || finishing_) return false;
    // Under the sink's lock, so what the hooks see is in the wire's order.
    if (hooks_) {
      std::string_view text = line;
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      hooks_->written(text);
    }
    if (backlog_.empty()) {
      std::string_view rest = line;
      if (!write_some_locked(rest)) return false;
      if (rest.empty()) return true;
      line.erase(0, line.size() - rest.size());
    }
    backlog_ += line;
    wake_.notify_all_locked();
    return true;
  }

  // No more lines: the writer task ends once the backlog is out.
  void finish() {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    wake_.notify_all_locked();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    asio::error_code ignored;
    out_.close(ignored);  // the peer sees the end of its input
    wake_.notify_all_locked();
  }

  // Writes the backlog as the stream takes it, until finish() (success) or
  // a write error.
  static Task flush(std::shared_ptr<DescriptorSink> self) { return self->flush_loop(self); }

 private:
  Task flush_loop(std::shared_ptr<DescriptorSink> self) {
    struct CloseOnExit {
      DescriptorSink* sink;
      ~CloseOnExit() { sink->close(); }
    } guard{self.get()};
    for (;;) {
      asio::error_code ec;
      co_await wake_.async_wait(self, mutex_,
                                [this] { return !backlog_.empty() || failed_ || finishing_ || closed_; },
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(internal_error(ec.message()));
      {
        std::lock_guard lock(mutex_);
        if (failed_) co_return std::unexpected(internal_error(failed_.message()));
        if (closed_ || (backlog_.empty() && finishing_)) co_return Outcome{};
        if (backlog_.empty()) continue;
      }
      co_await out_.async_wait(asio::posix::stream_descriptor::wait_write,
                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(internal_error(ec.message()));
      std::lock_guard lock(mutex_);
      if (closed_) co_return Outcome{};
      std::string_view rest = backlog_;
      if (!write_some_locked(rest)) co_return std::unexpected(internal_error(failed_.message()));
      backlog_.erase(0, backlog_.size() - rest.size());
    }
  }

  // Writes what the stream takes of `rest` now, dropping it from `rest`.
  // False (and failed_ set) on a write error.
  bool write_some_locked(std::string_view& rest) {
    while (!rest.empty()) {
      ssize_t n = ::write(out_.native_handle(), rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      failed_ = asio::error_code(n < 0 ? errno : EIO, asio::error::get_system_category());
      wake_.notify_all_locked();
      return false;
    }
    return true;
  }

  std::mutex mutex_;
  asio::posix::stream_descriptor out_;
  std::shared_ptr<LineHooks> hooks_;
  std::string backlog_;
  bool finishing_ = false;
  bool closed_ = false;
  asio::error_code failed_;
  velnor::rt::WaitQueue wake_;
};

// Hands every item of `rx` to the sink; the end of `rx` finishes it.
Task forward_to_sink(std::shared_ptr<DescriptorSink> sink, velnor::rt::Receiver<TransportItem> rx) {
  while (auto item = co_await rx.recv()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    if (auto line = message_line(**item)) (void)sink->write_line(std::move(*line));
  }
  sink->finish();
  co_return Outcome{};
}

}  // namespace

std::shared_ptr<LineSink> make_descriptor_sink(asio::posix::stream_descriptor out,
                                               std::shared_ptr<LineHooks> hooks) {
  return std::make_shared<DescriptorSink>(std::move(out), std::move(hooks));
}

Task transport_outgoing_actor(asio::posix::stream_descriptor out,
                              velnor::rt::Receiver<TransportItem> rx) {
  return transport_outgoing_actor(make_descriptor_sink(std::move(out)), std::move(rx));
}

Task transport_outgoing_actor(std::shared_ptr<LineSink> sink, velnor::rt::Receiver<TransportItem> rx) {
  auto own = std::static_pointer_cast<DescriptorSink>(std::move(sink));
  auto flushing = DescriptorSink::flush(own);
  return run_together(task_list(forward_to_sink(own, std::move(rx)), std::move(flushing)),
                      GroupMode::FirstErrorOrAll);
}

namespace {
// Sends `item`, waiting for room when the channel is full: while it waits,
// nothing more is read.
asio::awaitable<bool> deliver(velnor::rt::Sender<TransportItem>& tx, TransportItem item) {
  switch (tx.try_send(item)) {
    case velnor::rt::TrySend::Sent:
      co_return true;
    case velnor::rt::TrySend::Closed:
      co_return false;
    case velnor::rt::TrySend::Full:
      break;
  }
  co_return co_await tx.send(std::move(item));
}

constexpr std::size_t kBatchesQueued = 4;

// Where the reader's items go: the transport queue, or, for a response or a
// batch while the connection has nothing of the reader's left in hand, their
// effect right here (see LineHooks::idle).
struct Outlet {
  velnor::rt::Sender<TransportItem>& tx;
  LineHooks& hooks;

  bool idle() const { return hooks.idle(); }

  asio::awaitable<bool> queue(TransportItem item) {
    hooks.queued();
    co_return co_await deliver(tx, std::move(item));
  }
};

// Hands on what the hooks took so far, ahead of whatever follows it; it waits
// for room like any message (in the update queue itself when delivered here).
asio::awaitable<Outcome> flush_taken(Outlet& out) {
  TakenLinesPtr batch = out.hooks.taken();
  if (!batch) co_return Outcome{};
  if (out.idle()) co_return co_await batch->deliver();
  // A batch holds a whole read's worth of lines, so the queue's bound in
  // items would let far more lines wait than it means to: a new batch waits
  // until only a few items are queued.
  co_await out.tx.wait_until([](std::size_t queued) { return queued < kBatchesQueued; });
  if (!co_await out.queue(TransportItem(RpcMessage(std::move(batch))))) {
    co_return std::unexpected(internal_error(kSendFailedReceiverGone));
  }
  co_return Outcome{};
}

// Hands on one line's message, after what the hooks took before it.
asio::awaitable<Outcome> hand_on(LineIntake::Message message, Outlet& out) {
  if (auto r = co_await flush_taken(out); !r) co_return r;
  if (LineIntake::completed_here(message.item, out.hooks)) co_return Outcome{};
  if (!co_await out.queue(std::move(message.item)) ||
      (message.unreadable &&
       !co_await out.queue(TransportItem(RpcMessage(std::move(*message.unreadable)))))) {
    co_return std::unexpected(internal_error(kSendFailedReceiverGone));
  }
  co_return Outcome{};
}

}  // namespace

Task transport_incoming_actor(asio::posix::stream_descriptor in, velnor::rt::Sender<TransportItem> tx) {
  return transport_incoming_actor(std::move(in),
                                  std::make_shared<velnor::rt::Sender<TransportItem>>(std::move(tx)));
}

namespace {

// The reader's descriptor, shared with the watcher that may end its input;
// both run on the reader's strand.
struct Reader {
  explicit Reader(asio::posix::stream_descriptor d) : in(std::move(d)) {}
  asio::posix::stream_descriptor in;
  bool stop = false;  // the input counts as ended
  bool done = false;  // the reader has returned
  asio::cancellation_signal stop_watching;
};

asio::awaitable<void> watch_input_end(std::shared_ptr<Reader> reader, InputEnd end) {
  (void)co_await std::move(end.ended);
  asio::steady_timer grace(co_await asio::this_coro::executor, end.grace);
  co_await grace.async_wait(asio::use_awaitable);
  if (reader->done) co_return;
  VELNOR_LOG(velnor::log::Level::Debug, kActors, "Input still open after its end was announced; ending it");
  reader->stop = true;
  asio::error_code ignored;
  reader->in.cancel(ignored);
}

// Marks the reader done on every exit path and stops its watcher.
struct ReaderDone {
  std::shared_ptr<Reader> reader;
  ~ReaderDone() {
    reader->done = true;
    reader->stop_watching.emit(asio::cancellation_type::terminal);
    asio::error_code ignored;
    reader->in.close(ignored);
  }
};

}  // namespace

Task transport_incoming_actor(asio::posix::stream_descriptor in,
                              std::shared_ptr<velnor::rt::Sender<TransportItem>> slot,
                              std::optional<InputEnd> end, std::size_t max_line_length,
                              std::shared_ptr<LineHooks> hooks) {
  // Reads start small, so that an idle connection stays small, and grow
  // while reads fill the buffer: a busy stream is read in large chunks,
  // which lets the hooks hand over many lines at once.
  constexpr std::size_t kFirstChunk = 8192;
  constexpr std::size_t kLargestChunk = 64 * 1024;
  std::size_t chunk_size = kFirstChunk;
  auto& tx = *slot;
  if (!hooks) hooks = std::make_shared<LineHooks>();
  // However the reader ends (its group may cancel it), the hooks hear of it.
  struct Ended {
    LineHooks* hooks;
    ~Ended() { hooks->reader_ended(); }
  } ended{hooks.get()};
  Outlet out{tx, *hooks};
  auto reader = std::make_shared<Reader>(std::move(in));
  ReaderDone done_guard{reader};
  if (end) {
    asio::co_spawn(co_await asio::this_coro::executor, watch_input_end(reader, std::move(*end)),
                   asio::bind_cancellation_slot(reader->stop_watching.slot(), asio::detached));
  }
  LineIntake intake(max_line_length, *hooks);
  std::unique_ptr<char[]> chunk(new char[chunk_size]);
  for (;;) {
    // A read that completed just before the watcher cancelled it leaves the
    // flag to be seen here.
    if (reader->stop) break;
    asio::error_code ec;
    std::size_t n = co_await reader->in.async_read_some(asio::buffer(chunk.get(), chunk_size),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec == asio::error::operation_aborted && reader->stop) break;
    if (ec) co_return std::unexpected(internal_error(ec.message()));
    intake.feed(std::string_view(chunk.get(), n));
    while (auto message = intake.next(/*on_runtime=*/true)) {
      if (auto r = co_await hand_on(std::move(*message), out); !r) co_return r;
    }
    // One batch per read: what the hooks took is on its way before the next read.
    if (auto r = co_await flush_taken(out); !r) co_return r;
    // Once the batch is on its way, while its reader works on it.
    hooks->read_done();
    if (intake.too_long()) co_return std::unexpected(intake.too_long_error());
    // The framer has kept what it still needs of this chunk.
    if (n == chunk_size && chunk_size < kLargestChunk) {
      chunk_size *= 2;
      chunk.reset(new char[chunk_size]);
    }
  }
  intake.finish();
  while (auto message = intake.next(/*on_runtime=*/true)) {
    if (auto r = co_await hand_on(std::move(*message), out); !r) co_return r;
  }
  if (auto r = co_await flush_taken(out); !r) co_return r;
  hooks->read_done();
  tx = velnor::rt::Sender<TransportItem>();  // a clean end of input
  co_return Outcome{};
}

// ---------------------------------------------------------------- driven input

struct DrivenInput::State {
  ~State() {
    if (!desc && fd >= 0) ::close(fd);
  }
  std::mutex mutex;
  // Until the runtime lets it go (on its strand), the descriptor; then its
  // number, open until the input and its task are both gone (the user may
  // still watch it).
  std::optional<asio::posix::stream_descriptor> desc;
  int fd = -1;
  pid_t owner = velnor::this_process();
  bool taken_over = false;
  bool ended = false;
  std::optional<AcpError> error;
  std::optional<LineIntake> intake;
  std::shared_ptr<velnor::rt::Sender<TransportItem>> slot;
  std::shared_ptr<LineHooks> hooks;  // kept for its counts once the reader has ended
  bool hooks_done = false;
  asio::cancellation_signal stop_watching;  // outlives the watcher's last wait
  velnor::rt::Sender<char> wake;  // tells the task to look again
  velnor::rt::Receiver<char> woken;

  static constexpr std::size_t kChunk = 64 * 1024;

  // What one read brings, on the reading thread: nothing holds a view of it
  // once the read's lines are handled, so one buffer serves every
  // connection that thread reads, and an idle connection holds none.
  static char* scratch() {
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer.reset(new char[kChunk]);
    return buffer.get();
  }

  bool idle() const { return hooks && hooks->idle(); }

  // Tells the hooks, once, that nothing more is read.
  void hooks_done_locked() {
    if (!hooks || hooks_done) return;
    hooks_done = true;
    hooks->reader_ended();
  }

  void end_locked(std::optional<AcpError> why = std::nullopt) {
    if (why && !error) error = std::move(why);
    ended = true;
    (void)wake.push('e');
  }

  bool queue_locked(TransportItem item, bool counted) {
    if (!slot || !hooks) return false;
    hooks->queued();
    if (counted) hooks->on_runtime.fetch_add(1, std::memory_order_relaxed);
    if (!slot->push(std::move(item))) {
      hooks->finished();
      end_locked(internal_error(kSendFailedReceiverGone));
      return false;
    }
    return true;
  }

  // The lines the hooks took so far: where they may take effect at once,
  // `here` takes them; otherwise they queue in their place like any message.
  bool flush_locked(const Here* here) {
    if (here && idle()) {
      (*here)();
      return true;
    }
    if (!hooks) return true;
    TakenLinesPtr batch = hooks->taken();
    if (!batch) return true;
    return queue_locked(TransportItem(RpcMessage(std::move(batch))), here != nullptr);
  }

  // Hands on what the intake has for its lines so far.
  bool hand_on_locked(const Here* here) {
    while (auto message = intake->next(/*on_runtime=*/here == nullptr)) {
      if (!flush_locked(here)) return false;
      if (LineIntake::completed_here(message->item, *hooks)) continue;
      if (here && LineIntake::served_here(message->item, *hooks)) continue;
      if (!queue_locked(std::move(message->item), here != nullptr)) return false;
      if (message->unreadable &&
          !queue_locked(TransportItem(RpcMessage(std::move(*message->unreadable))), here != nullptr)) {
        return false;
      }
    }
    return true;
  }

  // One read of what the descriptor holds. `here` null: on the runtime.
  bool read_locked(const Here* here) {
    if (ended || fd < 0) return false;
    char* chunk = scratch();
    ssize_t n = 0;
    do {
      n = ::read(fd, chunk, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      end_locked(internal_error(asio::error_code(errno, asio::error::get_system_category()).message()));
      return false;
    }
    if (n == 0) {
      end_locked();  // the last line, if unterminated, is handled at the end
      return false;
    }
    intake->feed(std::string_view(chunk, static_cast<std::size_t>(n)));
    const bool handled = hand_on_locked(here);
    // The connection is ending: what the read still held is dropped with
    // it, and the intake keeps no view of a buffer others read into.
    if (!handled) intake->drop();
    // What the read brought is seen whatever became of it.
    hooks->read_done();
    if (!handled || !flush_locked(here)) return false;
    if (intake->too_long()) {
      end_locked(intake->too_long_error());
      return false;
    }
    return true;
  }

  // The end, from the runtime: the last line, the lines the hooks took, and
  // the end of the transport queue the connection reads.
  Outcome finish_locked() {
    if (!error && intake) {
      intake->finish();
      (void)hand_on_locked(nullptr);
    }
    if (hooks) hooks->read_done();
    if (!error && intake) (void)flush_locked(nullptr);
    hooks_done_locked();
    ended = true;
    Outcome outcome = Outcome{};
    if (error) {
      outcome = std::unexpected(*error);
    } else if (slot) {
      *slot = velnor::rt::Sender<TransportItem>();  // a clean end of input
    }
    slot.reset();
    return outcome;
  }

  // Lets the runtime's reactor forget the descriptor; its number stays open.
  void let_go_locked() {
    if (!desc) return;
    fd = desc->release();
    desc.reset();
  }
};

DrivenInput::DrivenInput() : state_(std::make_shared<State>()) {}

void DrivenInput::locked(const std::function<void()>& f) {
  std::lock_guard lock(state_->mutex);
  f();
}

std::shared_ptr<DrivenInput::State> DrivenInput::attach(
    asio::posix::stream_descriptor in, std::shared_ptr<velnor::rt::Sender<TransportItem>> slot,
    std::size_t max_line_length, std::shared_ptr<LineHooks> hooks) {
  auto state = state_;
  std::lock_guard lock(state->mutex);
  asio::error_code ignored;
  in.non_blocking(true, ignored);
  state->fd = in.native_handle();
  state->desc.emplace(std::move(in));
  state->slot = std::move(slot);
  state->hooks = std::move(hooks);
  state->intake.emplace(max_line_length, *state->hooks);
  auto [wake, woken] = velnor::rt::channel<char>(0);
  state->wake = std::move(wake);
  state->woken = std::move(woken);
  return state;
}

int DrivenInput::take_over() {
  std::lock_guard lock(state_->mutex);
  if (state_->ended || state_->fd < 0 || state_->owner != velnor::this_process()) return -1;
  if (!state_->taken_over) {
    state_->taken_over = true;
    (void)state_->wake.push('t');
  }
  return state_->fd;
}

bool DrivenInput::read_some(const Here& here) {
  std::lock_guard lock(state_->mutex);
  if (!state_->taken_over || state_->owner != velnor::this_process()) return false;
  return state_->read_locked(&here);
}

bool DrivenInput::idle_locked() const { return state_->idle(); }

std::uint64_t DrivenInput::on_runtime() const {
  std::lock_guard lock(state_->mutex);
  return state_->hooks ? state_->hooks->on_runtime.load(std::memory_order_relaxed) : 0;
}

namespace {

asio::awaitable<void> watch_driven_end(std::shared_ptr<DrivenInput::State> state, InputEnd end) {
  (void)co_await std::move(end.ended);
  asio::steady_timer grace(co_await asio::this_coro::executor, end.grace);
  co_await grace.async_wait(asio::use_awaitable);
  std::lock_guard lock(state->mutex);
  if (state->ended) co_return;
  VELNOR_LOG(velnor::log::Level::Debug, kActors, "Input still open after its end was announced; ending it");
  state->end_locked();
}

Task driven_reader(std::shared_ptr<DrivenInput::State> state, std::optional<InputEnd> end) {
  using namespace asio::experimental::awaitable_operators;
  // However this ends (its group may cancel it), the reader's parts go and
  // the runtime lets the descriptor go.
  struct Finally {
    std::shared_ptr<DrivenInput::State> state;
    ~Finally() {
      state->stop_watching.emit(asio::cancellation_type::terminal);
      std::lock_guard lock(state->mutex);
      state->let_go_locked();
      state->ended = true;
      state->hooks_done_locked();
      state->slot.reset();
    }
  } fin{state};
  if (end) {
    asio::co_spawn(co_await asio::this_coro::executor, watch_driven_end(state, std::move(*end)),
                   asio::bind_cancellation_slot(state->stop_watching.slot(), asio::detached));
  }
  velnor::rt::Receiver<char> woken = std::move(state->woken);
  // Reads here until the user takes the reading over.
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->taken_over || state->ended) {
        state->let_go_locked();
        break;
      }
    }
    asio::error_code ec;  // a failure shows in the read that follows
    auto r = co_await (state->desc->async_wait(asio::posix::stream_descriptor::wait_read,
                                               asio::redirect_error(asio::use_awaitable, ec)) ||
                       woken.recv());
    if (r.index() != 0) continue;
    std::lock_guard lock(state->mutex);
    if (!state->taken_over) (void)state->read_locked(nullptr);
  }
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->ended) break;
    }
    if (!co_await woken.recv()) break;
  }
  Outcome outcome;
  {
    std::lock_guard lock(state->mutex);
    outcome = state->finish_locked();
  }
  co_return outcome;
}

}  // namespace

}  // namespace vantle
