#include "base/process_id.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace velnor {

namespace {

std::atomic<pid_t> g_pid{0};

void refresh() { g_pid.store(::getpid(), std::memory_order_relaxed); }

// Set up before main, or at the library's load: a handler registered later
// than a fork would leave that child with its parent's id.
const bool g_registered = [] {
  refresh();
  return ::pthread_atfork(nullptr, nullptr, &refresh) == 0;
}();

}  // namespace

pid_t this_process() {
  if (!g_registered) return ::getpid();
  return g_pid.load(std::memory_order_relaxed);
}

}  // namespace velnor
