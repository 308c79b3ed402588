// The runtime's primitives: one-shot, channels, async mutex, cancellation.
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/cpus.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/ring.hpp"
#include "runtime/runtime.hpp"
#include "run_async.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using velnor::rt::AsyncMutex;

namespace {

template <class F>
auto run(F make) {
  return velnor::testing::run_pooled(std::move(make), 4);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(RuntimeOneshot, DeliversValueOrEndWhenSenderDropped) {
  auto got = run([]() -> asio::awaitable<std::vector<std::optional<int>>> {
    std::vector<std::optional<int>> out;
    {
      auto [tx, rx] = velnor::rt::oneshot<int>();
      auto ex = co_await asio::this_coro::executor;
      asio::post(ex, [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(7)); });
      out.push_back(co_await rx.recv());
    }
    {
      auto [tx, rx] = velnor::rt::oneshot<int>();
      { auto gone = std::move(tx); }
      out.push_back(co_await rx.recv());
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 7);
  EXPECT_EQ(got[1], std::nullopt);
}

TEST(RuntimeOneshot, SendFailsWhenReceiverGone) {
  auto [tx, rx] = velnor::rt::oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("late"));
}

TEST(RuntimeChannel, BoundedSendWaitsForRoomAndKeepsOrder) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = velnor::rt::channel<int>(2);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> sent{0};
    asio::co_spawn(ex, [tx = std::move(tx), &sent]() mutable -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
        ++sent;
      }
    }, asio::detached);
    co_await sleep_for(20ms);
    EXPECT_EQ(sent.load(), 2);  // capacity reached: the producer waits
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

// A batch respects the bound like single sends; a blocked sender is woken
// only once the queue has drained to half; try_recv_many stops at the first
// item refused and leaves it first in line.
TEST(RuntimeChannel, BatchesKeepTheBoundAndOrder) {
  auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = velnor::rt::channel<int>(4);
    auto ex = co_await asio::this_coro::executor;
    std::atomic<bool> done{false};
    asio::co_spawn(ex, [tx = std::move(tx), &done]() mutable -> asio::awaitable<void> {
      std::vector<int> batch;
      for (int i = 0; i < 10; ++i) batch.push_back(i);
      EXPECT_TRUE(co_await tx.send_all(std::move(batch)));
      done = true;
    }, asio::detached);
    co_await sleep_for(20ms);
    EXPECT_EQ(rx.size(), 4u);  // the bound holds for a batch too
    std::vector<int> out;
    EXPECT_EQ(rx.try_recv_many(out, 1, [](int) { return true; }), 1u);
    co_await sleep_for(20ms);
    EXPECT_EQ(rx.size(), 3u);  // above half: the sender still waits
    EXPECT_EQ(rx.try_recv_many(out, 8, [](int v) { return v != 3; }), 2u);
    co_await sleep_for(20ms);
    EXPECT_EQ(rx.size(), 4u);  // woken at half, it refilled in one go
    EXPECT_FALSE(done.load());
    while (!done.load() || rx.size() > 0) {
      if (rx.try_recv_many(out, 100, [](int) { return true; }) == 0) co_await sleep_for(1ms);
    }
    co_return out;
  });
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], i);
}

TEST(RuntimeChannel, DrainsAfterLastSenderAndRefusesAfterReceiverGone) {
  auto got = run([]() -> asio::awaitable<std::vector<std::optional<int>>> {
    auto [tx, rx] = velnor::rt::channel<int>(0);
    auto tx2 = tx;
    EXPECT_EQ(tx.try_send(1), velnor::rt::TrySend::Sent);
    EXPECT_EQ(tx2.try_send(2), velnor::rt::TrySend::Sent);
    { auto a = std::move(tx); }
    { auto b = std::move(tx2); }
    std::vector<std::optional<int>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await rx.recv());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt}));

  auto [tx, rx] = velnor::rt::channel<int>(1);
  EXPECT_EQ(tx.try_send(1), velnor::rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), velnor::rt::TrySend::Full);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(3), velnor::rt::TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeChannel, BlockedSenderWakesWhenReceiverGoes) {
  bool result = run([]() -> asio::awaitable<bool> {
    auto [tx, rx] = velnor::rt::channel<int>(1);
    co_await tx.send(1);
    auto ex = co_await asio::this_coro::executor;
    auto holder = std::make_shared<velnor::rt::Receiver<int>>(std::move(rx));
    asio::post(ex, [holder]() mutable { holder.reset(); });
    holder.reset();
    co_return co_await tx.send(2);
  });
  EXPECT_FALSE(result);
}

TEST(RuntimeChannel, CancelledRecvUnwindsAndLeavesChannelUsable) {
  auto got = run([]() -> asio::awaitable<std::optional<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = velnor::rt::channel<int>(4);
    auto shared_rx = std::make_shared<velnor::rt::Receiver<int>>(std::move(rx));
    auto strand = asio::make_strand(ex);
    asio::cancellation_signal signal;
    std::promise<bool> aborted;
    asio::co_spawn(strand, [shared_rx]() -> asio::awaitable<std::optional<int>> {
      co_return co_await shared_rx->recv();
    }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::optional<int>) {
      aborted.set_value(e != nullptr);
    }));
    co_await sleep_for(10ms);
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(aborted.get_future().get());
    co_await tx.send(5);
    co_return co_await shared_rx->recv();
  });
  EXPECT_EQ(got, 5);
}

TEST(RuntimeAsyncMutex, SerialisesCriticalSectionsAcrossThreads) {
  int total = run([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto mutex = std::make_shared<AsyncMutex>();
    auto counter = std::make_shared<int>(0);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto [done_tx, done_rx] = velnor::rt::channel<int>(0);
    for (int t = 0; t < 8; ++t) {
      asio::co_spawn(ex, [=, tx = done_tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto guard = co_await mutex->lock();
          EXPECT_EQ(inside->fetch_add(1), 0);
          int v = *counter;
          if (i % 50 == 0) co_await sleep_for(1ms);  // suspend while holding it
          *counter = v + 1;
          inside->fetch_sub(1);
        }
        co_await tx.send(1);
      }, asio::detached);
    }
    { auto drop = std::move(done_tx); }
    int finished = 0;
    while (co_await done_rx.recv()) ++finished;
    EXPECT_EQ(finished, 8);
    co_return *counter;
  });
  EXPECT_EQ(total, 8 * 200);
}

TEST(RuntimeAsyncMutex, CancelledWaiterDoesNotStrandTheLock) {
  bool relocked = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto mutex = std::make_shared<AsyncMutex>();
    auto held = co_await mutex->lock();
    auto strand = asio::make_strand(ex);
    asio::cancellation_signal signal;
    std::promise<void> ended;
    asio::co_spawn(strand, [mutex]() -> asio::awaitable<void> {
      auto g = co_await mutex->lock();
    }, asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    co_await sleep_for(10ms);
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    ended.get_future().wait();
    held.unlock();
    auto again = mutex->try_lock();
    co_return again.has_value();
  });
  EXPECT_TRUE(relocked);
}

// Items keep their order through wrap-arounds and growth, and the buffer is
// let go once the queue drains after holding many items.
TEST(RuntimeRing, KeepsOrderAcrossGrowthAndReleasesAfterALargeBacklog) {
  velnor::rt::Ring<std::unique_ptr<int>> ring;
  int next_in = 0, next_out = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) ring.push_back(std::make_unique<int>(next_in++));
  };
  auto pop = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(ring.empty());
      EXPECT_EQ(*ring.front(), next_out++);
      ring.pop_front();
    }
  };
  // A trickle wraps around the small buffer without growing it.
  for (int round = 0; round < 50; ++round) {
    push(5);
    pop(3);
  }
  EXPECT_EQ(ring.size(), 100u);
  // Growth in the middle of a wrapped queue keeps the order.
  push(300);
  pop(400);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(ring.capacity(), 0u);  // drained after a backlog: nothing kept
  push(3);
  pop(3);
  EXPECT_EQ(ring.capacity(), 8u);  // a small queue keeps its buffer

  velnor::rt::Ring<std::unique_ptr<int>> other;
  push(20);
  other.swap(ring);
  EXPECT_TRUE(ring.empty());
  EXPECT_EQ(*other.front(), next_out);
  other.clear();
  EXPECT_TRUE(other.empty());
}

TEST(RuntimeRuntime, RunsBlockingWorkOffTheWorkers) {
  auto* rt = velnor::rt::Runtime::get();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt, velnor::rt::Runtime::get());
  EXPECT_GE(rt->worker_count(), 1u);
  std::promise<std::pair<int, bool>> done;
  asio::co_spawn(rt->executor(), []() -> asio::awaitable<std::pair<int, bool>> {
    auto worker = std::this_thread::get_id();
    int v = co_await velnor::rt::run_blocking([worker] {
      std::this_thread::sleep_for(5ms);
      return std::this_thread::get_id() == worker ? -1 : 42;
    });
    co_return std::pair{v, true};
  }, [&](std::exception_ptr, std::pair<int, bool> r) { done.set_value(r); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get().first, 42);
}

// What a task starts stays on its worker's thread, and an object's sticky
// worker is one worker for all of its calls: handing work between them never wakes
// another thread.
TEST(RuntimeRuntime, WorkStaysOnTheWorkerThatStartedIt) {
  auto* rt = velnor::rt::Runtime::get();
  ASSERT_NE(rt, nullptr);
  velnor::rt::StickyWorker worker;
  auto on_worker = [&] {
    std::promise<std::thread::id> seen;
    asio::post(worker.executor(*rt), [&] { seen.set_value(std::this_thread::get_id()); });
    return seen.get_future().get();
  };
  const auto worker_thread = on_worker();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(on_worker(), worker_thread);

  std::promise<std::pair<std::thread::id, std::thread::id>> done;
  asio::co_spawn(worker.executor(*rt), [rt]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto parent = std::this_thread::get_id();
    auto [tx, rx] = velnor::rt::oneshot<std::thread::id>();
    asio::co_spawn(rt->make_strand(), [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
      tx.send(std::this_thread::get_id());
      co_return;
    }, asio::detached);
    auto child = co_await rx.recv();
    co_return std::pair{parent, child.value_or(std::thread::id{})};
  }, [&](std::exception_ptr, std::pair<std::thread::id, std::thread::id> r) { done.set_value(r); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto [parent, child] = fut.get();
  EXPECT_EQ(parent, worker_thread);
  EXPECT_EQ(child, parent);

  // From other threads, work is spread over the workers in turn.
  std::vector<velnor::rt::StickyWorker> workers(rt->worker_count());
  std::set<asio::io_context*> contexts;
  for (auto& h : workers) contexts.insert(&h.get(*rt));
  EXPECT_EQ(contexts.size(), rt->worker_count());
}

// The state of one of this process's threads in /proc (R running, S
// sleeping, ...), once it is S or after a bounded wait for that.
static char state_once_settled(pid_t tid) {
  auto state = [tid] {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
  };
  char seen = '?';
  for (int spins = 0; spins < 500 && (seen = state()) != 'S'; ++spins) {
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// A worker kept awake for a reply still runs everything posted to it, from
// any thread, and goes back to sleep once nothing is awaited any more: it
// must not go on polling (spending a CPU) for good.
TEST(RuntimeRuntime, AWorkerAwaitingRepliesRunsEverythingAndThenSleepsAgain) {
  auto* rt = velnor::rt::Runtime::get();
  ASSERT_NE(rt, nullptr);
  velnor::rt::StickyWorker sticky;
  asio::io_context& io = sticky.get(*rt);
  std::promise<pid_t> tid;
  asio::post(io, [&] { tid.set_value(static_cast<pid_t>(::gettid())); });
  const pid_t worker = tid.get_future().get();

  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  auto ran = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&io, ran] {
      std::vector<velnor::rt::AwakeReplyWait> held;
      for (int i = 0; i < kPosts; ++i) {
        // Kept, moved, dropped and replaced in every order they can be.
        held.emplace_back(io);
        if (i % 3 == 0) held.erase(held.begin());
        if (i % 7 == 0 && !held.empty()) held.back() = velnor::rt::AwakeReplyWait(io);
        asio::post(io, [ran] { ran->fetch_add(1); });
      }
    });
  }
  for (auto& t : senders) t.join();
  for (int spins = 0; spins < 1000 && ran->load() < kThreads * kPosts; ++spins) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ran->load(), kThreads * kPosts);

  // Not a worker's context: nothing to keep awake, nothing happens.
  asio::io_context other;
  { velnor::rt::AwakeReplyWait inert(other); }

  // Asleep: the worker thread's state in /proc is S (waiting for an event).
  EXPECT_EQ(state_once_settled(worker), 'S');
}

// Busy waits stop when the machine has no CPU to spare; anything unreadable
// counts as crowded, so that a change in the kernel's format only stops the
// spinning.
TEST(RuntimeRuntime, CpusCountAsCrowdedWhenMoreTasksRunThanThereAreCpus) {
  struct Row {
    const char* text;
    long cpus;
    bool crowded;
  };
  for (const Row& row : {Row{"0.12 0.10 0.09 2/345 6789\n", 2, false},
                         Row{"0.12 0.10 0.09 3/345 6789\n", 2, true},
                         Row{"9.00 8.00 7.00 17/900 1\n", 16, true},
                         Row{"9.00 8.00 7.00 1/900 1\n", 16, false},
                         Row{"0.12 0.10 0.09 2", 2, true},
                         Row{"0.12 0.10 0.09 x/345 6789", 2, true},
                         Row{"0.12 0.10", 2, true},
                         Row{"", 2, true}}) {
    EXPECT_EQ(velnor::rt::crowded_by_loadavg(row.text, row.cpus), row.crowded) << row.text;
  }
}

// The CPUs a process may use: the fewest of what its affinity mask and its
// cgroups' quotas allow. Texts not understood limit nothing.
TEST(RuntimeCpus, QuotasReadAsWholeCpusAndJunkLimitsNothing) {
  struct Row {
    const char* text;
    std::optional<long> cpus;
  };
  for (const Row& row : {Row{"max 100000\n", std::nullopt},
                         Row{"50000 100000\n", 1},
                         Row{"100000 100000\n", 1},
                         Row{"100001 100000\n", 2},
                         Row{"150000 100000", 2},
                         Row{"400000 100000\n", 4},
                         Row{"1000 1000000\n", 1},
                         Row{"", std::nullopt},
                         Row{"\n", std::nullopt},
                         Row{"50000\n", std::nullopt},
                         Row{"50000 100000 7\n", std::nullopt},
                         Row{"0 100000\n", std::nullopt},
                         Row{"-5 100000\n", std::nullopt},
                         Row{"50000 0\n", std::nullopt},
                         Row{"5e4 100000\n", std::nullopt},
                         Row{"50000x 100000\n", std::nullopt},
                         Row{"99999999999999999999999 100000\n", std::nullopt}}) {
    EXPECT_EQ(velnor::rt::cpus_of_cpu_max(row.text), row.cpus) << '"' << row.text << '"';
  }
  struct V1 {
    const char* quota;
    const char* period;
    std::optional<long> cpus;
  };
  for (const V1& row : {V1{"-1\n", "100000\n", std::nullopt},
                        V1{"50000\n", "100000\n", 1},
                        V1{"250000\n", "100000\n", 3},
                        V1{"", "100000\n", std::nullopt},
                        V1{"50000\n", "", std::nullopt},
                        V1{"max\n", "100000\n", std::nullopt}}) {
    EXPECT_EQ(velnor::rt::cpus_of_cfs_quota(row.quota, row.period), row.cpus)
        << row.quota << '/' << row.period;
  }
}

TEST(RuntimeCpus, TheProcessCgroupIsFoundInItsHierarchy) {
  const char* hybrid =
      "9:name=systemd:/\n4:memory:/jobs/42\n2:cpu,cpuacct:/jobs/42\n1:cpuset:/\n0::/user.slice/a.scope\n";
  struct Row {
    const char* text;
    const char* controller;
    std::optional<std::string> path;
  };
  for (const Row& row : {Row{"0::/\n", "", "/"},
                         Row{"0::/user.slice/session-1.scope\n", "", "/user.slice/session-1.scope"},
                         Row{"0::/a:b/c\n", "", "/a:b/c"},  // a colon inside the path
                         Row{hybrid, "", "/user.slice/a.scope"},
                         Row{hybrid, "cpu", "/jobs/42"},
                         Row{hybrid, "cpuacct", "/jobs/42"},
                         Row{hybrid, "pids", std::nullopt},
                         Row{"2:cpu,cpuacct:/x\n", "", std::nullopt},  // v1 only
                         Row{"0::/x\n", "cpu", std::nullopt},         // v2 only
                         Row{"4:cpuset:/x\n", "cpu", std::nullopt},    // a name is not a prefix
                         Row{"0::\n", "", std::nullopt},
                         Row{"garbage", "", std::nullopt},
                         Row{"", "", std::nullopt}}) {
    EXPECT_EQ(velnor::rt::cgroup_path(row.text, row.controller), row.path)
        << row.text << " / " << row.controller;
  }
}

TEST(RuntimeCpus, TheHierarchyIsFoundWhereItIsMounted) {
  const char* hybrid =
      "23 1 0:21 / /sys rw - sysfs sysfs rw\n"
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  const char* container =
      "700 650 0:40 /kubepods/pod1/c1 /sys/fs/cgroup ro,nosuid master:3 - cgroup2 cgroup2 rw\n";
  const char* combined =
      "33 32 0:30 /docker/ab /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
  const char* escaped = "42 32 0:39 / /mnt/cg\\040v2 rw - cgroup2 none rw\n";
  struct Row {
    const char* text;
    const char* controller;
    std::optional<std::pair<std::string, std::string>> mount;  // point, root
  };
  using P = std::pair<std::string, std::string>;
  for (const Row& row : {Row{hybrid, "", P{"/sys/fs/cgroup/unified", "/"}},
                         Row{hybrid, "cpu", P{"/sys/fs/cgroup/cpu", "/"}},
                         Row{hybrid, "cpuacct", std::nullopt},
                         Row{container, "", P{"/sys/fs/cgroup", "/kubepods/pod1/c1"}},
                         Row{container, "cpu", std::nullopt},
                         Row{combined, "cpuacct", P{"/sys/fs/cgroup/cpu,cpuacct", "/docker/ab"}},
                         Row{escaped, "", P{"/mnt/cg v2", "/"}},
                         Row{"42 32 0:39 / /x rw - cgroup2\n", "", std::nullopt},  // cut short
                         Row{"", "", std::nullopt}}) {
    auto found = velnor::rt::cgroup_mount(row.text, row.controller);
    ASSERT_EQ(found.has_value(), row.mount.has_value()) << row.text << " / " << row.controller;
    if (found) {
      EXPECT_EQ(P(found->point, found->root), *row.mount);
    }
  }
}

TEST(RuntimeCpus, LimitsApplyFromTheCgroupUpToTheMount) {
  using Dirs = std::vector<std::string>;
  struct Row {
    velnor::rt::CgroupMount mount;
    const char* path;
    Dirs dirs;
  };
  for (const Row& row :
       {Row{{"/sys/fs/cgroup", "/"}, "/", Dirs{"/sys/fs/cgroup"}},
        Row{{"/sys/fs/cgroup", "/"}, "/a/b", Dirs{"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
        Row{{"/sys/fs/cgroup/", "/"}, "/a/", Dirs{"/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
        // A mount that shows only part of the hierarchy: the path is taken
        // from its root, and nothing above it can be read.
        Row{{"/sys/fs/cgroup", "/kubepods/c1"}, "/kubepods/c1", Dirs{"/sys/fs/cgroup"}},
        Row{{"/sys/fs/cgroup", "/kubepods/c1"}, "/kubepods/c1/sub", Dirs{"/sys/fs/cgroup/sub", "/sys/fs/cgroup"}},
        Row{{"/sys/fs/cgroup", "/kubepods/c1"}, "/kubepods/c10", Dirs{}},
        Row{{"/sys/fs/cgroup", "/kubepods/c1"}, "/elsewhere", Dirs{}}}) {
    EXPECT_EQ(velnor::rt::cgroup_dirs(row.mount, row.path), row.dirs) << row.path;
  }
}

TEST(RuntimeCpus, UsableCpusAreTheFewestAllowedAndAtLeastOne) {
  struct Row {
    long affinity;
    long online;
    std::optional<long> quota;
    long usable;
  };
  for (const Row& row : {Row{8, 8, std::nullopt, 8},
                         Row{1, 8, std::nullopt, 1},   // taskset -c 0
                         Row{4, 8, 2, 2},              // quota below the mask
                         Row{2, 8, 6, 2},              // mask below the quota
                         Row{8, 8, 1, 1},              // half a CPU rounds up to one
                         Row{0, 4, std::nullopt, 4},   // mask unreadable: the online CPUs
                         Row{0, 4, 3, 3},
                         Row{0, 0, std::nullopt, 1},   // nothing known
                         Row{0, 0, 0, 1}}) {
    EXPECT_EQ(velnor::rt::usable_cpus(row.affinity, row.online, row.quota), row.usable)
        << row.affinity << ' ' << row.online;
  }
}

// Under an affinity mask of one CPU (taskset -c 0), the runtime starts one
// worker, not one per CPU of the machine.
TEST(RuntimeCpus, AForkedChildPinnedToOneCpuStartsOneWorker) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not support starting threads after fork";
#endif
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &mine)) first = i;
  }
  ASSERT_GE(first, 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(10);
    if (velnor::rt::usable_cpus() != 1) ::_exit(11);
    auto* rt = velnor::rt::Runtime::get();
    ::_exit(!rt ? 12 : rt->worker_count() == 1 ? 0 : 13);
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child did not finish";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A job that lingers leaves its thread watching for the next one: jobs queued
// one after another from elsewhere all run there, and the thread goes to
// sleep once none comes.
TEST(RuntimeRuntime, AThreadLingeringAfterAJobTakesTheNextAndThenSleeps) {
  auto* rt = velnor::rt::Runtime::get();
  ASSERT_NE(rt, nullptr);
  std::set<pid_t> threads;
  for (int i = 0; i < 10; ++i) {
    std::promise<pid_t> ran;
    rt->spawn_blocking([&ran] {
      // Long enough that every next job comes while the thread still watches
      // (unless the machine is too busy for watching: then it sleeps, and
      // the job is handed to it all the same).
      velnor::rt::linger_after_job(200ms);
      // Once the thread counts as idle, so that the next job finds it.
      velnor::rt::after_blocking_job([&ran] { ran.set_value(static_cast<pid_t>(::gettid())); });
    });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    threads.insert(f.get());
  }
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(state_once_settled(*threads.begin()), 'S');
}

// Jobs queued in a row while a thread sits idle each get a thread: they can
// all wait for one another without deadlocking.
TEST(RuntimeRuntime, BlockingJobsQueuedTogetherRunAtTheSameTime) {
  auto* rt = velnor::rt::Runtime::get();
  ASSERT_NE(rt, nullptr);
  std::promise<void> first;
  rt->spawn_blocking([&first] { first.set_value(); });
  ASSERT_EQ(first.get_future().wait_for(5s), std::future_status::ready);  // one thread idles now

  constexpr int kJobs = 4;
  auto arrived = std::make_shared<std::atomic<int>>(0);
  auto all_met = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kJobs; ++i) {
    rt->spawn_blocking([arrived, all_met] {
      arrived->fetch_add(1);
      // Bounded: a job that cannot meet the others gives up instead of hanging.
      for (int spins = 0; spins < 500 && arrived->load() < kJobs; ++spins) {
        std::this_thread::sleep_for(10ms);
      }
      if (arrived->load() == kJobs) all_met->fetch_add(1);
    });
  }
  for (int spins = 0; spins < 1000 && all_met->load() < kJobs; ++spins) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(all_met->load(), kJobs);
}

// A job's last step runs once its thread counts as idle: the job that step
// leads to (the next request of a caller waiting for the result) finds the
// same thread instead of starting another, so a chain of them keeps to one.
TEST(RuntimeRuntime, AJobsLastStepLeavesItsThreadFreeForTheNextJob) {
  auto* rt = velnor::rt::Runtime::get();
  ASSERT_NE(rt, nullptr);
  struct Chain : std::enable_shared_from_this<Chain> {
    velnor::rt::Runtime* rt = nullptr;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    void step(int left) {
      rt->spawn_blocking([self = shared_from_this(), left] {
        {
          std::lock_guard lock(self->mutex);
          self->threads.push_back(std::this_thread::get_id());
        }
        velnor::rt::after_blocking_job([self, left] {
          if (left == 0) self->done.set_value();
          else self->step(left - 1);
        });
      });
    }
  };
  auto chain = std::make_shared<Chain>();
  chain->rt = rt;
  chain->step(9);
  ASSERT_EQ(chain->done.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(chain->mutex);
  ASSERT_EQ(chain->threads.size(), 10u);
  EXPECT_EQ(std::set<std::thread::id>(chain->threads.begin(), chain->threads.end()).size(), 1u);
}

// A forked child has none of the parent's runtime threads: its first use
// starts a runtime of its own, and the parent's keeps working.
TEST(RuntimeRuntime, ForkedChildStartsARuntimeOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not support starting threads after fork";
#endif
  // A worker and a blocking thread each take part once: 0 on success.
  auto round_trip = []() -> int {
    auto* rt = velnor::rt::Runtime::get();
    if (!rt) return 1;
    auto done = std::make_shared<std::promise<int>>();
    auto fut = done->get_future();
    asio::co_spawn(rt->executor(), []() -> asio::awaitable<int> {
      int v = co_await velnor::rt::run_blocking([] { return 7; });
      co_return v;
    }, [done](std::exception_ptr, int v) { done->set_value(v); });
    if (fut.wait_for(5s) != std::future_status::ready) return 2;
    return fut.get() == 7 ? 0 : 3;
  };
  ASSERT_EQ(round_trip(), 0);
  auto* parent_runtime = velnor::rt::Runtime::get();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int r = round_trip();
    ::_exit(r != 0 ? 10 + r : velnor::rt::Runtime::get() == parent_runtime ? 20 : 0);
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the child did not finish";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(round_trip(), 0);
  EXPECT_EQ(velnor::rt::Runtime::get(), parent_runtime);
}
