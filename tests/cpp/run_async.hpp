// Runs an awaitable to completion from a test, bounded in time so that a
// deadlock fails the test instead of hanging the suite.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <type_traits>

namespace velnor::testing {

// Runs `make()` on `ex` and returns its result (rethrowing its exception).
// A run that outlives `limit` fails the test and aborts the process: the
// stuck coroutine still references the test's frame.
template <class Executor, class F>
auto run_on(const Executor& ex, F make, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto fut = asio::co_spawn(ex, make(), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    std::abort();
  }
  return fut.get();
}

// The same on a private pool of `threads` threads, joined before returning.
template <class F>
auto run_pooled(F make, std::size_t threads = 4,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  asio::thread_pool pool(threads);
  auto result = run_on(pool.get_executor(), std::move(make), limit);
  pool.join();
  return result;
}

}  // namespace velnor::testing
