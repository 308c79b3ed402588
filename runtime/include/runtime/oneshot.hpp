// One value from one producer to one consumer.
//
// The receiver sees std::nullopt when the sender is dropped without sending;
// the sender learns from send() whether the receiver was still there.
#pragma once

#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velnor::rt {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_alive = true;
  WaitQueue waiter;
  // Set by OneshotReceiver::then: called with the outcome where it arrives.
  std::function<void(std::optional<T>)> callback;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      st_ = std::move(other.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  explicit operator bool() const { return st_ != nullptr; }

  // Delivers the value. False when the receiver is already gone (or the value
  // was already sent).
  bool send(T value) { return finish(std::optional<T>(std::move(value))); }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!st_) return false;
    bool delivered = false;
    std::function<void(std::optional<T>)> callback;
    {
      std::lock_guard lock(st_->mutex);
      if (st_->callback) {
        callback = std::move(st_->callback);
        st_->callback = nullptr;
        delivered = value.has_value();
      } else if (st_->receiver_alive && value) {
        st_->value = std::move(value);
        delivered = true;
      }
      st_->sender_done = true;
      st_->waiter.notify_all_locked();
    }
    st_.reset();
    // Outside the lock: the callback may send on other oneshots.
    if (callback) callback(std::move(value));
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  // The value, or std::nullopt when the sender was dropped without one.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->sender_done) co_return std::move(st->value);
      }
      co_await st->waiter.async_wait(st, st->mutex, [s = st.get()] { return s->sender_done; });
    }
  }

  // Hands the outcome to `fn` instead of a waiting task: at once (on this
  // thread) when it is already there, else on the thread that sends it or
  // drops the sender. std::nullopt when the sender was dropped without a
  // value. Consumes the receiver.
  template <class Fn>
  void then(Fn fn) && {
    auto st = std::move(st_);
    if (!st) {
      fn(std::optional<T>());
      return;
    }
    std::optional<T> ready;
    {
      std::lock_guard lock(st->mutex);
      if (!st->sender_done) {
        st->callback = std::move(fn);
        return;
      }
      ready.swap(st->value);
    }
    fn(std::move(ready));
  }

  // Non-blocking look: the value if it is there (taken), else std::nullopt.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mutex);
    return std::exchange(st_->value, std::nullopt);
  }

  bool is_ready() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->sender_done;
  }

 private:
  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace velnor::rt
