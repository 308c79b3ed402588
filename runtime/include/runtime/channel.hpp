// Multi-producer queues between tasks.
//
// `channel<T>(capacity)` returns a Sender and a Receiver sharing one queue.
// Capacity 0 means unbounded. Senders are copyable; when the last Sender is
// gone (or close() is called) the Receiver drains what is queued and then sees
// std::nullopt. When the Receiver is gone, sends fail and queued items are
// dropped. All operations are thread-safe and cancellable.
#pragma once

#include "runtime/ring.hpp"
#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velnor::rt {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  Ring<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool closed = false;         // no more sends accepted
  bool receiver_alive = true;  // items still wanted
  WaitQueue receivers;         // waiting for an item or the end
  WaitQueue senders_waiting;   // waiting for room

  bool has_room() const { return capacity == 0 || items.size() < capacity; }

  // Refuses further sends; queued items can still be received.
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    receivers.notify_all_locked();
    senders_waiting.notify_all_locked();
  }
  bool send_refused() const { return closed || !receiver_alive; }

  // After items were taken: a sender blocked on a full bounded queue is only
  // woken once it has drained to half, so that it refills in one go rather
  // than one item per wake-up. Unbounded queues wake at once (wait_until's
  // conditions there are the caller's own).
  void taken_locked() {
    if (senders_waiting.empty_locked()) return;
    if (capacity == 0 || items.size() <= capacity / 2) senders_waiting.notify_all_locked();
  }
};

}  // namespace detail

enum class TrySend { Sent, Full, Closed };

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.st_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // Waits for room, then queues `value`. False when the channel is closed or
  // its receiver is gone (the value is dropped).
  asio::awaitable<bool> send(T value) {
    auto st = st_;
    if (!st) co_return false;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->send_refused()) co_return false;
        if (st->has_room()) {
          st->items.push_back(std::move(value));
          st->receivers.notify_all_locked();
          co_return true;
        }
      }
      co_await st->senders_waiting.async_wait(
          st, st->mutex, [s = st.get()] { return s->has_room() || s->send_refused(); });
    }
  }

  // Queues every item of `values` in order, waiting for room as send does;
  // each stretch queued under one lock wakes the receiver once. False when
  // the channel refused them (what was not queued yet is dropped).
  asio::awaitable<bool> send_all(std::vector<T> values) {
    auto st = st_;
    if (!st) co_return false;
    std::size_t next = 0;
    while (next < values.size()) {
      {
        std::lock_guard lock(st->mutex);
        if (st->send_refused()) co_return false;
        std::size_t before = next;
        while (next < values.size() && st->has_room()) st->items.push_back(std::move(values[next++]));
        if (next != before) st->receivers.notify_all_locked();
        if (next == values.size()) break;
      }
      co_await st->senders_waiting.async_wait(
          st, st->mutex, [s = st.get()] { return s->has_room() || s->send_refused(); });
    }
    co_return true;
  }

  // Queues `value` without waiting. On Full or Closed the value is untouched.
  TrySend try_send(T& value) {
    if (!st_) return TrySend::Closed;
    std::lock_guard lock(st_->mutex);
    if (st_->send_refused()) return TrySend::Closed;
    if (!st_->has_room()) return TrySend::Full;
    st_->items.push_back(std::move(value));
    st_->receivers.notify_all_locked();
    return TrySend::Sent;
  }
  TrySend try_send(T&& value) { return try_send(value); }

  // Queues `value` at once, past the capacity if need be: for the few items
  // that must keep their place and cannot wait (one per request in flight).
  // False when the channel refused it.
  bool push(T value) {
    if (!st_) return false;
    std::lock_guard lock(st_->mutex);
    if (st_->send_refused()) return false;
    st_->items.push_back(std::move(value));
    st_->receivers.notify_all_locked();
    return true;
  }

  // Stops the channel for every sender; the receiver still drains what is queued.
  void close() {
    if (st_) st_->close();
  }

  // Waits until `ready(queued)` holds (`queued` being the number of items
  // waiting) or sends are refused. Re-checked whenever an item is taken and
  // on Receiver::wake_senders(), so a condition on other state can be woken.
  template <class Ready>
  asio::awaitable<void> wait_until(Ready ready) {
    auto st = st_;
    if (!st) co_return;
    auto check = [s = st.get(), &ready] { return s->send_refused() || ready(s->items.size()); };
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (check()) co_return;
      }
      co_await st->senders_waiting.async_wait(st, st->mutex, check);
    }
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->send_refused();
  }

 private:
  void release() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mutex);
      if (--st_->senders == 0) {
        st_->closed = true;
        st_->receivers.notify_all_locked();
      }
    }
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The next item; std::nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (!st->items.empty()) {
          T value = std::move(st->items.front());
          st->items.pop_front();
          st->taken_locked();
          co_return std::optional<T>(std::move(value));
        }
        if (st->closed) co_return std::nullopt;
      }
      co_await st->receivers.async_wait(
          st, st->mutex, [s = st.get()] { return !s->items.empty() || s->closed; });
    }
  }

  // Waits, taking nothing, until an item is queued (true) or the channel is
  // closed and drained (false). It holds the queue itself, not this receiver.
  asio::awaitable<bool> ready() const { return ready_of(st_); }

  // The next item if one is queued; otherwise std::nullopt (check is_finished()).
  std::optional<T> try_recv() {
    return try_recv_if([](const T&) { return true; });
  }

  // The next item if one is queued and `take(item)` accepts it; otherwise
  // std::nullopt and the item stays first in line.
  template <class Pred>
  std::optional<T> try_recv_if(Pred take) {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mutex);
    if (st_->items.empty() || !take(std::as_const(st_->items.front()))) return std::nullopt;
    T value = std::move(st_->items.front());
    st_->items.pop_front();
    st_->taken_locked();
    return value;
  }

  // Moves queued items to `out` under one lock, from the front while
  // `take(item)` accepts them, at most `max`; the first refused stays first
  // in line. The number moved.
  template <class Pred>
  std::size_t try_recv_many(std::vector<T>& out, std::size_t max, Pred take) {
    if (!st_) return 0;
    std::lock_guard lock(st_->mutex);
    std::size_t n = 0;
    while (n < max && !st_->items.empty() && take(std::as_const(st_->items.front()))) {
      out.push_back(std::move(st_->items.front()));
      st_->items.pop_front();
      ++n;
    }
    if (n) st_->taken_locked();
    return n;
  }

  // True once the channel is closed and nothing is left to receive.
  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->closed && st_->items.empty();
  }

  // Refuses further sends; queued items can still be received.
  void close() {
    if (st_) st_->close();
  }

  // Another sender of this channel. Once the channel is closed it refuses
  // every send, as the others do.
  Sender<T> sender() const { return Sender<T>(st_); }

  // Wakes the senders waiting for room or in wait_until(), to re-check.
  void wake_senders() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->senders_waiting.notify_all_locked();
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mutex);
    return st_->items.size();
  }

 private:
  void release() {
    if (!st_) return;
    Ring<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_alive = false;
      dropped.swap(st_->items);
      st_->senders_waiting.notify_all_locked();
    }
    st_.reset();
  }

  static asio::awaitable<bool> ready_of(std::shared_ptr<detail::ChannelState<T>> st) {
    if (!st) co_return false;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (!st->items.empty()) co_return true;
        if (st->closed) co_return false;
      }
      co_await st->receivers.async_wait(
          st, st->mutex, [s = st.get()] { return !s->items.empty() || s->closed; });
    }
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity;
  Sender<T> tx(st);
  Receiver<T> rx(std::move(st));
  return {std::move(tx), std::move(rx)};
}

}  // namespace velnor::rt
