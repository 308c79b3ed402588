// The hook dispatcher's and the tool registry's bookkeeping, without Python.
#include "run_async.hpp"
#include "registries/hook_dispatcher.hpp"
#include "registries/tool_registry.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using velnor::HookDispatcher;
using velnor::HookType;

namespace {

// Runs `make()` (an awaitable) on a small pool; a deadlock fails fast.
template <class F>
auto run(F make) {
  // Uses a pool of two threads with a five-second limit; on timeout `run_pooled` fails the test
  // and aborts the process instead of hanging.
  return velnor::testing::run_pooled(std::move(make), 2, 5s);
}

// A hook that appends its label to the context.
using Hooks = HookDispatcher<std::string>;

// Never returns `std::nullopt`, so every hook's label is appended, and the final string spells out
// the order in which the hooks ran.
asio::awaitable<std::optional<std::string>> append(const std::string& label,
                                                   const std::string& context) {
  co_return context + label;
}

}  // namespace

// Sorting is ascending by priority, with ties kept in registration order: c(-1), b(0), d(0), a(5),
// e(5) gives ">cbdae".
TEST(HookDispatcher, RunsByPriorityThenRegistrationOrderPerType) {
  auto got = run([]() -> asio::awaitable<std::vector<std::string>> {
    Hooks d;
    co_await d.add(HookType::Connected, "a", 5);
    co_await d.add(HookType::Connected, "b", 0);
    co_await d.add(HookType::Disconnected, "x", 0);
    co_await d.add(HookType::Connected, "c", -1);
    co_await d.add(HookType::Connected, "d", 0);  // after "b", whatever came between
    co_await d.add(HookType::Connected, "e", 5);
    std::vector<std::string> out;
    // Each hook's returned value becomes the context for the next hook, starting from ">".
    out.push_back(co_await d.dispatch(HookType::Connected, ">", append));
    out.push_back(co_await d.dispatch(HookType::Disconnected, ">", append));
    // A type with no hooks hands the context back untouched; the dispatcher does not parse it.
    out.push_back(co_await d.dispatch(HookType::PreToolUse, "not json", append));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{">cbdae", ">x", "not json"}));
}

// Once PreToolUse is cleared it yields just the starting "". PostToolUse keeps b(0), a(1), c(3) in
// priority order, giving "bac".
TEST(HookDispatcher, ClearRemovesOneTypeAndKeepsTheOthersInOrder) {
  auto got = run([]() -> asio::awaitable<std::vector<std::string>> {
    Hooks d;
    co_await d.add(HookType::PreToolUse, "1", 2);
    co_await d.add(HookType::PostToolUse, "a", 1);
    co_await d.add(HookType::PreToolUse, "2", 0);
    co_await d.add(HookType::PostToolUse, "b", 0);
    co_await d.add(HookType::PostToolUse, "c", 3);
    co_await d.clear(HookType::PreToolUse);
    co_await d.clear(HookType::Connected);  // none of that type: no change
    std::vector<std::string> out;
    out.push_back(co_await d.dispatch(HookType::PreToolUse, "", append));
    out.push_back(co_await d.dispatch(HookType::PostToolUse, "", append));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"", "bac"}));
}

// A hook returning `std::nullopt` leaves the context as it was. The trace is "" to "a", then "a"
// after the skip, then "ab", then "ab" again.
TEST(HookDispatcher, AHookThatKeepsTheContextPassesTheLatestOneOn) {
  auto got = run([]() -> asio::awaitable<std::string> {
    Hooks d;
    for (const char* label : {"a", "skip", "b", "skip"}) {
      co_await d.add(HookType::Connected, label, 0);
    }
    co_return co_await d.dispatch(
        HookType::Connected, "",
        [](const std::string& label,
           const std::string& context) -> asio::awaitable<std::optional<std::string>> {
          if (label == "skip") co_return std::nullopt;
          co_return context + label;
        });
  });
  EXPECT_EQ(got, "ab");
}

// A hook may use the dispatcher it runs in; the running dispatch keeps its
// snapshot, so a hook added meanwhile runs only from the next dispatch on.
TEST(HookDispatcher, HooksMayReenterTheDispatcher) {
  // `d` is shared so the hook lambda can capture it and call back into the same dispatcher. The
  // hooks run as register(0), clear(1), nested(2). In the first dispatch, "late" is added too late
  // to run, and PreToolUse is emptied before "nested" dispatches it, giving "registerclear|". The
  // second dispatch runs late(-5) first.
  auto got = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto d = std::make_shared<Hooks>();
    co_await d->add(HookType::Connected, "register", 0);
    co_await d->add(HookType::Connected, "clear", 1);
    co_await d->add(HookType::Connected, "nested", 2);
    co_await d->add(HookType::PreToolUse, "p", 0);
    auto hook = [d](const std::string& label,
                    const std::string& context) -> asio::awaitable<std::optional<std::string>> {
      // Every run of "register" adds another "late". The copy added during the second dispatch
      // would only show in a third one.
      if (label == "register") co_await d->add(HookType::Connected, "late", -5);
      if (label == "clear") co_await d->clear(HookType::PreToolUse);
      if (label == "nested") {
        // A nested dispatch from inside a running hook must not block; if it did, the test would
        // fail on the time limit in `run`.
        std::string inner = co_await d->dispatch(HookType::PreToolUse, "|", append);
        co_return context + inner;
      }
      co_return context + label;
    };
    std::vector<std::string> out;
    out.push_back(co_await d->dispatch(HookType::Connected, "", hook));
    out.push_back(co_await d->dispatch(HookType::Connected, "", hook));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"registerclear|", "lateregisterclear|"}));
}

namespace {

// Tools are matched by name: adding a second "a" below replaces the first rather than adding
// beside it.
struct Definition {
  std::string name;
  std::string description;
};

// The callback records its own lifetime, to see when the registry lets go.
using Callback = std::shared_ptr<int>;
using Tools = velnor::ToolRegistry<Definition, Callback>;

// Built outside the coroutine: g++ 12 corrupts a braced aggregate temporary
// that lives across a co_await.
Definition def(const char* name, const char* description = "") { return {name, description}; }

}  // namespace

// A lookup of an unregistered name fails with a `Kind::Tool` error. Its text is "tool error: tool
// not found: " followed by the name exactly as given.
TEST(ToolRegistry, MissingToolIsAToolErrorNamingIt) {
  auto got = run([]() -> asio::awaitable<velnor::Result<Tools::ToolPtr>> {
    Tools t;
    co_await t.add(def("known"), std::make_shared<int>(1));
    // The name holds quotes and spaces to show that it is embedded verbatim, with no escaping.
    co_return co_await t.find("Unknown tool \"x\"");
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), velnor::VelnorError::Kind::Tool);
  EXPECT_EQ(got.error().display(), "tool error: tool not found: Unknown tool \"x\"");
}

TEST(ToolRegistry, SameNameReplacesAndReleasesTheOldTool) {
  // `first` is moved into the registry inside the coroutine. The weak_ptr is checked only after
  // `run` returns, when the registry itself has been destroyed too.
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> first_alive = first;
  struct Got {
    std::vector<std::string> names;
    std::string description;
    int callback;
  };
  auto got = run([&first]() -> asio::awaitable<Got> {
    Tools t;
    co_await t.add(def("b", "other"), std::make_shared<int>(0));
    co_await t.add(def("a", "first"), std::move(first));
    co_await t.add(def("a", "second"), std::make_shared<int>(2));
    auto found = co_await t.find("a");
    Got got;
    got.names = co_await t.names();
    got.description = (*found)->definition.description;
    got.callback = *(*found)->callback;
    co_return got;
  });
  // Names come back as "a", "b" even though "b" was added first.
  EXPECT_EQ(got.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.description, "second");
  EXPECT_EQ(got.callback, 2);
  EXPECT_TRUE(first_alive.expired());
}

// A tool that is running when it is unregistered (or replaced) keeps its
// callback until it finishes.
TEST(ToolRegistry, AFoundToolOutlivesItsRemoval) {
  // `alive` watches the callback's lifetime from outside the coroutine.
  std::weak_ptr<int> alive;
  auto got = run([&alive]() -> asio::awaitable<std::vector<std::string>> {
    Tools t;
    auto cb = std::make_shared<int>(7);
    alive = cb;
    co_await t.add(def("a"), std::move(cb));
    auto found = co_await t.find("a");
    // Removing a registered name and then one that was never added are both awaited without any
    // result to check.
    co_await t.remove("a");
    co_await t.remove("never registered");
    // The ToolPtr held in `found` still owns the callback after removal, so it stays alive and
    // readable.
    EXPECT_FALSE(alive.expired());
    EXPECT_EQ(*(*found)->callback, 7);
    // New lookups fail at once, even while the removed tool is still held.
    EXPECT_FALSE(co_await t.find("a"));
    co_return co_await t.names();
  });
  EXPECT_TRUE(got.empty());
  // The last owner, `found`, goes away with the coroutine frame, so the callback expires only
  // then.
  EXPECT_TRUE(alive.expired());
}
