// Prioritised hooks per lifecycle event, run in order over a JSON context.
//
// The list is generic over the callback so that it knows nothing of Python:
// the Python shell stores references to Python callables, the C++ tests plain
// functions. The mutex guards only the bookkeeping; hooks run from a snapshot
// with the list unlocked, so a hook may register, clear or dispatch on the
// same dispatcher.
#pragma once

#include "runtime/async_mutex.hpp"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velnor {

enum class HookType : std::uint8_t {
  PreToolUse,
  PostToolUse,
  PromptSubmit,
  ResponseReceived,
  SessionCreated,
  SessionDestroyed,
  Connected,
  Disconnected,
};

inline constexpr const char* kHookTypeNames[] = {
    "PreToolUse",     "PostToolUse",      "PromptSubmit", "ResponseReceived",
    "SessionCreated", "SessionDestroyed", "Connected",    "Disconnected",
};

template <class Callback>
class HookDispatcher {
 public:
  // Shared so that a snapshot is taken without copying the callbacks
  // themselves (copying a Python reference would need the interpreter lock).
  using CallbackPtr = std::shared_ptr<const Callback>;

  // Adds the hook after every hook of lower or equal priority, which keeps
  // the list in the order a stable sort by priority gives.
  asio::awaitable<void> add(HookType type, Callback callback, std::int32_t priority) {
    auto entry = Entry{type, std::make_shared<const Callback>(std::move(callback)), priority};
    auto guard = co_await mutex_.lock();
    auto at = std::upper_bound(hooks_.begin(), hooks_.end(), priority,
                               [](std::int32_t p, const Entry& e) { return p < e.priority; });
    hooks_.insert(at, std::move(entry));
  }

  // Removes every hook of `type`, keeping the others in order.
  asio::awaitable<void> clear(HookType type) {
    // Declared before the guard: the removed callbacks are released after
    // unlocking, since releasing one may run arbitrary code.
    std::vector<Entry> removed;
    auto guard = co_await mutex_.lock();
    auto keep = std::stable_partition(hooks_.begin(), hooks_.end(),
                                      [type](const Entry& e) { return e.type != type; });
    removed.assign(std::make_move_iterator(keep), std::make_move_iterator(hooks_.end()));
    hooks_.erase(keep, hooks_.end());
  }

  // The callbacks of `type`, in running order.
  asio::awaitable<std::vector<CallbackPtr>> snapshot(HookType type) {
    std::vector<CallbackPtr> out;
    auto guard = co_await mutex_.lock();
    for (const Entry& e : hooks_) {
      if (e.type == type) out.push_back(e.callback);
    }
    co_return out;
  }

  // The same when the list is free right now; nullopt when it is busy.
  std::optional<std::vector<CallbackPtr>> try_snapshot(HookType type) {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    std::vector<CallbackPtr> out;
    for (const Entry& e : hooks_) {
      if (e.type == type) out.push_back(e.callback);
    }
    return out;
  }

  // Runs the hooks of `type` from a snapshot. `run(callback, context)` is
  // awaited for each and yields the replacement context, or nullopt to keep
  // the current one (a hook that fails keeps it too).
  template <class Run>
  asio::awaitable<std::string> dispatch(HookType type, std::string context, Run run) {
    std::vector<CallbackPtr> hooks = co_await snapshot(type);
    for (const CallbackPtr& hook : hooks) {
      std::optional<std::string> replaced = co_await run(*hook, std::as_const(context));
      if (replaced) context = std::move(*replaced);
    }
    co_return context;
  }

 private:
  struct Entry {
    HookType type;
    CallbackPtr callback;
    std::int32_t priority;
  };

  rt::AsyncMutex mutex_;
  std::vector<Entry> hooks_;
};

}  // namespace velnor
