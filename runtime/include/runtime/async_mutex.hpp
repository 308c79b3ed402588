// An asynchronous mutex: waiting for it suspends the task, not the thread.
//
// `co_await m.lock()` yields a guard that unlocks when destroyed. Waiters are
// served in arrival order. Cancelling a waiting lock() leaves the mutex as it was.
#pragma once

#include "runtime/wait_queue.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velnor::rt {

class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool locked = false;
    WaitQueue waiters;
  };

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> st) : st_(std::move(st)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        st_ = std::move(other.st_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!st_) return;
      {
        std::lock_guard lock(st_->mutex);
        st_->locked = false;
        st_->waiters.notify_one_locked();
      }
      st_.reset();
    }
    explicit operator bool() const { return st_ != nullptr; }

   private:
    std::shared_ptr<State> st_;
  };

  AsyncMutex() : st_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (!st->locked) {
          st->locked = true;
          co_return Guard(st);
        }
      }
      try {
        co_await st->waiters.async_wait(st, st->mutex, [s = st.get()] { return !s->locked; });
      } catch (...) {
        // A cancelled waiter may have been the one woken by an unlock: pass the
        // wake-up on so nobody is left waiting on a free mutex.
        std::lock_guard lock(st->mutex);
        if (!st->locked) st->waiters.notify_one_locked();
        throw;
      }
    }
  }

  // Takes the mutex if it is free, without waiting.
  std::optional<Guard> try_lock() {
    std::lock_guard lock(st_->mutex);
    if (st_->locked) return std::nullopt;
    st_->locked = true;
    return Guard(st_);
  }

 private:
  std::shared_ptr<State> st_;
};

}  // namespace velnor::rt
