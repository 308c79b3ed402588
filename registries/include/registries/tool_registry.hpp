// Tools by name, each a definition with the callback that implements it.
//
// Generic over both so that it knows nothing of Python: the Python shell
// stores tool definitions with references to Python callables, the C++ tests
// plain values. The mutex guards only the bookkeeping; a tool runs with the
// registry unlocked, so it may call the same registry.
#pragma once

#include "base/error.hpp"
#include "runtime/async_mutex.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velnor {

// `Definition` has a text member `name`, the key the tool is found by.
template <class Definition, class Callback>
class ToolRegistry {
 public:
  struct RegisteredTool {
    Definition definition;
    Callback callback;
  };
  // Shared so that a look-up hands out the tool without copying the callback
  // (copying a Python reference would need the interpreter lock).
  using ToolPtr = std::shared_ptr<const RegisteredTool>;

  // Adds the tool under its definition's name, replacing a tool of that name.
  asio::awaitable<void> add(Definition definition, Callback callback) {
    std::string name = definition.name;
    auto tool = std::make_shared<const RegisteredTool>(
        RegisteredTool{std::move(definition), std::move(callback)});
    // Declared before the guard: a replaced tool is released after unlocking,
    // since releasing its callback may run arbitrary code.
    ToolPtr replaced;
    auto guard = co_await mutex_.lock();
    auto [it, inserted] = tools_.try_emplace(std::move(name), tool);
    if (!inserted) replaced = std::exchange(it->second, std::move(tool));
  }

  // Removes the tool of that name; an unknown name is not an error.
  asio::awaitable<void> remove(std::string name) {
    ToolPtr removed;
    auto guard = co_await mutex_.lock();
    if (auto it = tools_.find(name); it != tools_.end()) {
      removed = std::move(it->second);
      tools_.erase(it);
    }
  }

  // The registered names, in ascending byte order.
  asio::awaitable<std::vector<std::string>> names() {
    std::vector<std::string> out;
    auto guard = co_await mutex_.lock();
    out.reserve(tools_.size());
    for (const auto& [name, tool] : tools_) out.push_back(name);
    co_return out;
  }

  // The tool of that name, or the tool error naming it.
  asio::awaitable<Result<ToolPtr>> find(std::string name) {
    auto guard = co_await mutex_.lock();
    if (auto it = tools_.find(name); it != tools_.end()) co_return it->second;
    co_return std::unexpected(VelnorError::tool("tool not found: " + name));
  }

  // The tool of that name when the registry is free right now and has it;
  // nullopt when it is busy or has no such tool (find() then says which).
  std::optional<ToolPtr> try_find(const std::string& name) {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    if (auto it = tools_.find(name); it != tools_.end()) return it->second;
    return std::nullopt;
  }

 private:
  rt::AsyncMutex mutex_;
  std::map<std::string, ToolPtr> tools_;
};

}  // namespace velnor
