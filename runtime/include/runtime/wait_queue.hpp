// Suspension points for the runtime's synchronisation primitives.
//
// A WaitQueue is a list of suspended coroutines waiting for some condition on a
// state guarded by an external std::mutex. A waiter is enqueued atomically with
// the check of its condition (both under the mutex), so no wake-up is lost.
// Waiters honour Asio per-operation cancellation: a cancelled waiter completes
// with asio::error::operation_aborted (thrown as asio::system_error when awaited
// with asio::use_awaitable).
//
// Completion is always posted to the waiter's associated executor; the
// cancellation slot is cleared there too, so a coroutine running on a strand
// never sees its slot touched from another thread.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace velnor::rt {

namespace detail {

struct WaitOpBase {
  WaitOpBase* prev = nullptr;
  WaitOpBase* next = nullptr;
  bool queued = false;
  // Hands the outcome to the waiter's executor; the op deletes itself there.
  virtual void post_completion(std::error_code ec) = 0;
  virtual ~WaitOpBase() = default;
};

}  // namespace detail

class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() { notify_all_locked(asio::error::operation_aborted); }

  bool empty_locked() const { return head_ == nullptr; }

  // Wakes one waiter. The caller holds the guarding mutex.
  bool notify_one_locked() {
    detail::WaitOpBase* op = pop_front();
    if (op == nullptr) return false;
    op->post_completion({});
    return true;
  }

  // Wakes every waiter. The caller holds the guarding mutex.
  void notify_all_locked(std::error_code ec = {}) {
    while (detail::WaitOpBase* op = pop_front()) op->post_completion(ec);
  }

  // Suspends until `ready()` holds or a notification arrives. `ready` is
  // evaluated under `mutex` when the wait starts; the caller re-checks its
  // condition after waking (wake-ups may be spurious). `keep_alive` owns the
  // mutex and this queue, so a cancellation arriving late stays safe.
  template <class Ready, class Token = asio::use_awaitable_t<>>
  auto async_wait(std::shared_ptr<void> keep_alive, std::mutex& mutex, Ready ready,
                  Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, &mutex, keep_alive = std::move(keep_alive),
         ready = std::move(ready)](auto handler) mutable {
          this->start(std::move(keep_alive), mutex, ready, std::move(handler));
        },
        token);
  }

 private:
  template <class Handler>
  struct Op final : detail::WaitOpBase {
    Handler handler;
    explicit Op(Handler h) : handler(std::move(h)) {}
    void post_completion(std::error_code ec) override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, [this, ec]() {
        Handler h = std::move(handler);
        asio::get_associated_cancellation_slot(h).clear();
        delete this;
        std::move(h)(ec);
      });
    }
  };

  template <class Ready, class Handler>
  void start(std::shared_ptr<void> keep_alive, std::mutex& mutex, Ready& ready,
             Handler handler) {
    auto* op = new Op<Handler>(std::move(handler));
    std::lock_guard lock(mutex);
    if (ready()) {
      op->post_completion({});
      return;
    }
    push_back(op);
    auto slot = asio::get_associated_cancellation_slot(op->handler);
    if (slot.is_connected()) {
      slot.template emplace<Canceller>(this, &mutex, op, std::move(keep_alive));
    }
  }

  struct Canceller {
    WaitQueue* queue;
    std::mutex* mutex;
    detail::WaitOpBase* op;
    std::shared_ptr<void> keep_alive;
    Canceller(WaitQueue* q, std::mutex* m, detail::WaitOpBase* o, std::shared_ptr<void> k)
        : queue(q), mutex(m), op(o), keep_alive(std::move(k)) {}
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      std::lock_guard lock(*mutex);
      if (!op->queued) return;  // already woken; its completion is on its way
      queue->unlink(op);
      op->post_completion(asio::error::operation_aborted);
    }
  };

  void push_back(detail::WaitOpBase* op) {
    op->queued = true;
    op->prev = tail_;
    op->next = nullptr;
    if (tail_) tail_->next = op; else head_ = op;
    tail_ = op;
  }
  void unlink(detail::WaitOpBase* op) {
    if (op->prev) op->prev->next = op->next; else head_ = op->next;
    if (op->next) op->next->prev = op->prev; else tail_ = op->prev;
    op->prev = op->next = nullptr;
    op->queued = false;
  }
  detail::WaitOpBase* pop_front() {
    detail::WaitOpBase* op = head_;
    if (op) unlink(op);
    return op;
  }

  detail::WaitOpBase* head_ = nullptr;
  detail::WaitOpBase* tail_ = nullptr;
};

}  // namespace velnor::rt
