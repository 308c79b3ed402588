// The one process-wide asynchronous runtime.
//
// A multi-threaded Asio io_context with one worker thread per CPU core, plus a
// growable pool of threads for blocking work. It is created on first use and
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

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velnor::rt {

class Runtime {
 public:
  // The runtime, created on the first call. Returns nullptr when its threads
  // could not be started (the caller reports that as an error).
  static Runtime* get();
  // The runtime if it already exists; never creates it.
  static Runtime* peek();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::strand<asio::io_context::executor_type> make_strand() { return asio::make_strand(io_); }
  std::size_t worker_count() const { return workers_; }

  // Runs `job` on a blocking thread (never on a worker).
  void spawn_blocking(std::function<void()> job);

 private:
  Runtime() = default;
  bool start();

  asio::io_context io_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::size_t workers_ = 0;
};

// True on one of the runtime's worker threads (they live as long as the process).
bool on_worker_thread();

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
