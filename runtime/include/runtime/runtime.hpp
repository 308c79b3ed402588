// The one process-wide asynchronous runtime.
//
// One worker thread per CPU this process may use (affinity mask and cgroup
// quota, see cpus.hpp), each running an Asio io_context of its own,
// plus a growable pool of threads for blocking work. A context per worker
// keeps the work of one connection (its pipes' readiness, its reader, the
// replies it completes) on one thread: an event is handled by the thread that
// saw it, without waking another thread to take over the reactor meanwhile.
// Work is spread across the workers as it starts (see io()). It is created on first use and
// never shut down: its threads live until the process exits, so nothing here
// has a destructor that could run while a worker still uses it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/wait_policy.hpp"

namespace velnor::rt {

class Runtime {
 public:
  // The runtime, created on the first call. Returns nullptr when its threads
  // could not be started (the caller reports that as an error).
  static Runtime* get();
  // The runtime if it already exists; never creates it.
  static Runtime* peek();

  // The context new work goes to. On a worker it is the worker's own, so
  // that what a task starts (a connection and its agent's pipes, say) stays
  // on its thread; from any other thread each worker's in turn.
  asio::io_context& io();
  asio::any_io_executor executor() { return io().get_executor(); }
  asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io()); }
  std::size_t worker_count() const { return workers_.size(); }
  // Every worker's context (for work that must reach each of them).
  const std::vector<std::unique_ptr<asio::io_context>>& contexts() const { return workers_; }

  // Runs `job` on a blocking thread (never on a worker).
  void spawn_blocking(std::function<void()> job);

  struct Worker;  // what a worker's thread and the threads waking it share

 private:
  friend class AwakeReplyWait;
  Runtime() = default;
  bool start();
  Worker* worker_of(const asio::io_context& io) const;

  std::vector<std::unique_ptr<asio::io_context>> workers_;
  std::vector<std::unique_ptr<Worker>> states_;  // one per context, in the same order
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> next_{0};
};

// The worker an object's work sticks to (a client's connection, the calls
// waiting on it), so that handing work between them stays on one thread.
// Chosen on first use; chosen again in a forked child, whose runtime is new.
class StickyWorker {
 public:
  asio::io_context& get(Runtime& runtime);
  asio::any_io_executor executor(Runtime& runtime) { return get(runtime).get_executor(); }

 private:
  std::mutex mutex_;
  Runtime* runtime_ = nullptr;
  asio::io_context* io_ = nullptr;
};

// A wait for a reply that a worker's context reads, which the worker may
// spend awake: the request for it has just been sent. For wait::kReply after
// this is made, and again after it is dropped (the reply came), the worker
// polls its context instead of sleeping, as far as the wait policy allows (wait_policy.hpp): the reply, and the next
// one of a caller sending requests one after another, is read at once
// instead of after the wake-up of an idle CPU, which on a virtual machine
// costs about as much as the rest of a round trip. A worker already asleep
// is left asleep. Spends at most about two wait::kReply of CPU per request;
// only for short requests, never for one whose reply takes the agent long
// (a prompt).
class AwakeReplyWait {
 public:
  AwakeReplyWait() = default;
  explicit AwakeReplyWait(asio::io_context& io);
  AwakeReplyWait(AwakeReplyWait&& other) noexcept
      : worker_(std::exchange(other.worker_, nullptr)) {}
  AwakeReplyWait& operator=(AwakeReplyWait&& other) noexcept;
  AwakeReplyWait(const AwakeReplyWait&) = delete;
  AwakeReplyWait& operator=(const AwakeReplyWait&) = delete;
  ~AwakeReplyWait();

 private:
  Runtime::Worker* worker_ = nullptr;
};

// True on one of the runtime's worker threads (they live as long as the process).
bool on_worker_thread();
// True on one of the runtime's blocking threads (they retire when idle).
bool on_blocking_thread();
// Called from a job on a blocking thread: runs `fn` once the job has returned
// and the thread counts as idle again. For a job's last step that wakes
// whoever queues the next job (a result handed back), so that the next job
// finds this thread free instead of starting another. Elsewhere `fn` runs now.
// `fn` must not block.
void after_blocking_job(std::function<void()> fn);

// Called from a job on a blocking thread whose caller is likely to queue the
// next job at once (one callback after another): once the job is done, the
// thread watches for that job for up to `how_long` before it sleeps, so the
// job starts without an idle CPU's wake-up first, as far as the wait policy
// allows (wait_policy.hpp); the slot it watches with goes back as soon as a
// job is handed to it. Elsewhere it does nothing.
void linger_after_job(std::chrono::microseconds how_long);

// Runs `fn` on a blocking thread and resumes the awaiting coroutine on its own
// executor with the result.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
  using R = std::invoke_result_t<Fn>;
  auto ex = co_await asio::this_coro::executor;
  // The initiation is named and the result taken before co_return: written as
  // a temporary inside `co_return co_await`, g++ 12 released the captured
  // strand executor twice.
  auto initiation = [ex, fn = std::move(fn)](auto handler) mutable {
    // std::function needs a copyable target: share the move-only handler.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    Runtime::get()->spawn_blocking([ex, fn = std::move(fn), shared]() mutable {
      auto result = std::make_shared<R>(fn());
      asio::post(ex, [shared, result]() mutable { std::move (*shared)(std::move(*result)); });
    });
  };
  R result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      std::move(initiation), asio::use_awaitable);
  co_return result;
}

}  // namespace velnor::rt
