// Components: anything that can sit at the far end of a connection. Every
// component is seen as a Channel (a pair of message queues) plus a task that
// keeps it working. ByteStreams turns a writable and a readable byte stream
// (an agent's stdin and stdout) into a line transport.
#pragma once

#include "vantle/jsonrpc/message.hpp"
#include "vantle/line_framer.hpp"
#include "vantle/util/task.hpp"

#include "runtime/channel.hpp"

#include <asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace vantle {

class DynComponent;

// Two unbounded queues of transport items: `rx` receives, `tx` sends.
class Channel {
 public:
  velnor::rt::Receiver<TransportItem> rx;
  velnor::rt::Sender<TransportItem> tx;
  // Whoever consumes `rx` holds this as long as it reads. A transport that
  // fails parks its sending end here, so the reader of `rx` does not see a
  // clean end of input before the failure has ended the connection.
  std::shared_ptr<void> keep_alive;
  // When set, a user may write its messages as lines here instead of
  // sending them on `tx` (all of them: the two are not ordered with each
  // other). `tx` still tells the end: the transport finishes writing once
  // every sender of `tx` is gone.
  std::shared_ptr<LineSink> sink;
  // When set, the reader behind `rx` may handle some items itself while
  // the consumer of `rx` has nothing left in hand (see ReaderShortcut); the
  // consumer then reports each item it finishes there.
  std::shared_ptr<ReaderShortcut> shortcut;

  // Two channels crossed over: what one sends, the other receives. The first
  // channel's receiving direction holds at most `first_capacity` items
  // (0: unbounded); the other direction is unbounded.
  static std::pair<Channel, Channel> duplex(std::size_t first_capacity = 0);

  // Itself, and a task that succeeds at once.
  std::pair<Channel, Task> into_server() &&;
  // Forwards items both ways between this channel and `client`'s, while
  // running the client's task; the first error of any of the three ends it,
  // success once all three have finished.
  Task serve(DynComponent client) &&;

  // Moves every item (message or error alike) from `from` to `to` until
  // `from` is exhausted; internal_error with the queue's failure text when a
  // send fails.
  static Task copy(velnor::rt::Receiver<TransportItem> from, velnor::rt::Sender<TransportItem> to);
};

// The type-erased form of a component.
class ErasedComponent {
 public:
  virtual ~ErasedComponent() = default;
  virtual std::pair<Channel, Task> into_server_erased() = 0;
  virtual Task serve_erased(DynComponent client) = 0;
};

template <class C>
concept Component = std::move_constructible<C> && requires(C c) {
  { std::move(c).into_server() } -> std::same_as<std::pair<Channel, Task>>;
};

// Owns any component behind a pointer; itself a component.
class DynComponent {
 public:
  template <class C>
    requires(!std::same_as<std::decay_t<C>, DynComponent> && Component<std::decay_t<C>>)
  DynComponent(C component);  // NOLINT: implicit on purpose
  explicit DynComponent(std::unique_ptr<ErasedComponent> inner) : inner_(std::move(inner)) {}

  std::pair<Channel, Task> into_server() && { return inner_->into_server_erased(); }
  Task serve(DynComponent client) && { return inner_->serve_erased(std::move(client)); }

 private:
  std::unique_ptr<ErasedComponent> inner_;
};

namespace detail {
template <class C>
class ErasedModel final : public ErasedComponent {
 public:
  explicit ErasedModel(C c) : c_(std::move(c)) {}
  std::pair<Channel, Task> into_server_erased() override { return std::move(c_).into_server(); }
  Task serve_erased(DynComponent client) override { return std::move(c_).serve(std::move(client)); }

 private:
  C c_;
};
}  // namespace detail

template <class C>
  requires(!std::same_as<std::decay_t<C>, DynComponent> && Component<std::decay_t<C>>)
DynComponent::DynComponent(C component)
    : inner_(std::make_unique<detail::ErasedModel<std::decay_t<C>>>(std::move(component))) {}

// A writable byte stream (the agent's stdin) and a readable one (its stdout),
// carrying one JSON-RPC message per line. It owns both; dropping it (or its
// task) closes them. Writes that hit a closed pipe need SIGPIPE ignored, as
// Python processes do by default.
// When the incoming stream counts as ended although its writing end is still
// open: `grace` after `ended` has finished (whatever its outcome). For an
// agent that exited while a process it started still holds its stdout.
struct InputEnd {
  Task ended;
  std::chrono::steady_clock::duration grace;
};

// Decodes some lines on the reader itself, ahead of the JSON-RPC parse: for
// the few shapes that make up most of the traffic, one pass over the line
// can stand for the parse, the connection's dispatch and the decoding above
// it. What it takes still travels through the transport queue (a batch per
// read, in the place of its lines), so order and backpressure stay as for
// any message.
class LineTap {
 public:
  virtual ~LineTap() = default;
  // One complete line, valid UTF-8. True when the tap took it; otherwise the
  // line is parsed and handed on as usual.
  virtual bool take(std::string_view line) = 0;
  // What was taken since the last call, as one item; null when nothing was.
  virtual TakenLinesPtr batch() = 0;
};

// Sees every line a transport writes or reads, as it travels (without its
// line feed; a line read is seen before anything else looks at it, its
// invalid UTF-8 already replaced). Called from the threads that move the
// lines, so it must be cheap and must not wait for long.
class LineRecorder {
 public:
  virtual ~LineRecorder() = default;
  virtual void sent(std::string_view line) = 0;
  virtual void received(std::string_view line) = 0;
  // What the reader has read so far is about to take effect elsewhere (a
  // message or a batch handed on): whatever anyone sends after this must
  // come after those lines. A recorder may hold a read's lines on the
  // reading thread until then.
  virtual void handing_on() {}
  // What one read brought has been seen: a good moment to write it out.
  virtual void flush() = 0;
};

// The peer's output read on a thread of the user's (an event loop's reader
// callback) instead of a runtime task: one wake-up per arrival, on the
// thread that consumes it. Until take_over() a runtime task reads it as for
// any connection (the handshake is read so); from then on only read_some()
// does. Lines keep the order and effects they have when a runtime task reads.
class DrivenInput {
 public:
  DrivenInput();
  ~DrivenInput() = default;
  DrivenInput(const DrivenInput&) = delete;
  DrivenInput& operator=(const DrivenInput&) = delete;

  // Where the tap's lines may take effect on the reading thread: nothing
  // the reader handed to the connection is in flight. Called with the lock
  // held and the reader's tap (null: none); it must take what the tap holds.
  using Here = std::function<void(LineTap*)>;

  // Moves the reading to the caller: the descriptor (non-blocking) to watch
  // for input, or -1 when there is none (not connected, or its input ended).
  int take_over();
  // Reads once what the descriptor holds and handles each line as the
  // runtime's reader does, but with `here` where the tap's lines may take
  // effect at once. False once the input has ended (now or before), and in
  // a forked child.
  bool read_some(const Here& here);
  // Runs `f` under the lock every line is handled under.
  void locked(const std::function<void()>& f);
  // Whether the connection has finished with everything the reader handed
  // it (to be asked under the lock, for an answer that holds).
  bool idle_locked() const;
  // Lines and items that woke a runtime thread (see ReaderShortcut).
  std::uint64_t on_runtime() const;

  struct State;  // the reader's side, shared with the task that ends it

 private:
  friend class ByteStreams;
  // The reader's parts, from the connection that starts it.
  std::shared_ptr<State> attach(asio::posix::stream_descriptor in,
                                std::shared_ptr<velnor::rt::Sender<TransportItem>> slot,
                                std::size_t max_line_length, std::shared_ptr<LineTap> tap,
                                std::shared_ptr<ReaderShortcut> shortcut,
                                std::shared_ptr<LineRecorder> recorder);
  std::shared_ptr<State> state_;
};

class ByteStreams {
 public:
  ByteStreams(asio::posix::stream_descriptor outgoing, asio::posix::stream_descriptor incoming)
      : outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

  // Reading stops, as at a clean end of input, once `ended` has finished and
  // `grace` has passed; lines that arrive within the grace are read as usual.
  ByteStreams end_input_after(Task ended, std::chrono::steady_clock::duration grace) && {
    input_end_.emplace(InputEnd{std::move(ended), grace});
    return std::move(*this);
  }

  // The longest line read (kDefaultMaxLineLength unless set): a longer one
  // ends the reader with an internal error saying so.
  ByteStreams max_line_length(std::size_t bytes) && {
    max_line_length_ = bytes;
    return std::move(*this);
  }

  // Lines `tap` takes skip the parse (see LineTap).
  ByteStreams with_line_tap(std::shared_ptr<LineTap> tap) && {
    tap_ = std::move(tap);
    return std::move(*this);
  }

  // Every line written or read is shown to `recorder` first.
  ByteStreams with_recorder(std::shared_ptr<LineRecorder> recorder) && {
    recorder_ = std::move(recorder);
    return std::move(*this);
  }

  // The output is read as DrivenInput describes, through `input`.
  ByteStreams driven_by(std::shared_ptr<DrivenInput> input) && {
    driven_ = std::move(input);
    return std::move(*this);
  }

  // Messages read but not yet taken by the connection: at most this many
  // wait; then the reader stops reading, the pipe fills and the peer blocks
  // on its own output.
  static constexpr std::size_t kIncomingCapacity = 256;

  // One end of a crossed channel pair, and as task the writer and the reader
  // running together over the other end (first error wins; success when both
  // have finished).
  std::pair<Channel, Task> into_server() &&;
  // Runs client.serve(channel) together with this component's task; the
  // first to finish decides.
  Task serve(DynComponent client) &&;

 private:
  asio::posix::stream_descriptor outgoing_;
  asio::posix::stream_descriptor incoming_;
  std::optional<InputEnd> input_end_;
  std::size_t max_line_length_ = kDefaultMaxLineLength;
  std::shared_ptr<LineTap> tap_;
  std::shared_ptr<LineRecorder> recorder_;
  std::shared_ptr<DrivenInput> driven_;
};

// Writes each message from `rx` as one compact JSON line; closes `out` and
// succeeds when `rx` is exhausted; an error item ends it with that error.
Task transport_outgoing_actor(asio::posix::stream_descriptor out,
                              velnor::rt::Receiver<TransportItem> rx);
// The same, also writing what is handed to `sink` (made by
// make_descriptor_sink over `out`): lines written there go out in the
// writer's thread when the stream has room, else this task writes them.
Task transport_outgoing_actor(std::shared_ptr<LineSink> sink,
                              velnor::rt::Receiver<TransportItem> rx);
// A sink over the descriptor `out`, which it owns (and puts in non-blocking
// mode); it is closed when transport_outgoing_actor ends.
std::shared_ptr<LineSink> make_descriptor_sink(asio::posix::stream_descriptor out,
                                               std::shared_ptr<LineRecorder> recorder = nullptr);
// Reads `in` line by line and sends each message to `tx` (for an unreadable
// line an UnreadableRequest when it names a request's id, else ParseError),
// waiting for room when `tx` is bounded; succeeds at the end of the stream.
// Invalid UTF-8 in a line reads as U+FFFD (logged). A line longer than the
// maximum or a read error ends it with an internal error.
Task transport_incoming_actor(asio::posix::stream_descriptor in,
                              velnor::rt::Sender<TransportItem> tx);
// The same, sending through a shared slot: at a clean end of input the slot
// is emptied; on failure the sender stays there (see Channel::keep_alive).
// With `end`, the input also ends as that describes; the actor must then run
// on a strand (ByteStreams runs it on one).
Task transport_incoming_actor(asio::posix::stream_descriptor in,
                              std::shared_ptr<velnor::rt::Sender<TransportItem>> slot,
                              std::optional<InputEnd> end = std::nullopt,
                              std::size_t max_line_length = kDefaultMaxLineLength,
                              std::shared_ptr<LineTap> tap = nullptr,
                              std::shared_ptr<ReaderShortcut> shortcut = nullptr,
                              std::shared_ptr<LineRecorder> recorder = nullptr);

}  // namespace vantle
