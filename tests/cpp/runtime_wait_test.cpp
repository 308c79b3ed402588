// The waiting-awake policy: the shared load sample, the cap on threads
// waiting awake, the off switch, and the runtime's waits keeping to them.
#include "runtime/runtime.hpp"
#include "runtime/wait_policy.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace rt = velnor::rt;

namespace {

constexpr std::int64_t kAge = std::chrono::nanoseconds(rt::wait::kSampleAge).count();

// A reader that counts its readings and answers what it is told.
struct FakeLoad {
  std::atomic<int> reads{0};
  std::atomic<bool> crowded{false};
  static bool read(void* self) {
    auto* load = static_cast<FakeLoad*>(self);
    load->reads.fetch_add(1);
    return load->crowded.load();
  }
};

// Starts `n` threads together (as far as a start flag can) running `fn(i)`.
template <class Fn>
void together(int n, Fn fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&go, &fn, i] {
      while (!go.load()) std::this_thread::yield();
      fn(i);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
}

// Makes the machine look free to every waiting thread, for one test.
struct MachineLooksFree {
  MachineLooksFree() { rt::crowd_sample().set_reader([](void*) { return false; }, nullptr); }
  ~MachineLooksFree() { rt::crowd_sample().set_reader(rt::read_loadavg, nullptr); }
};

// Sets the switch for a test and puts it back on afterwards.
struct SwitchedTo {
  explicit SwitchedTo(bool on) { rt::set_wait_awake(on); }
  ~SwitchedTo() { rt::set_wait_awake(true); }
};

}  // namespace

// Many threads asking within one period share one reading; the next period's
// first asker reads again. Times are given, not taken from the clock.
TEST(RuntimeWait, ThreadsAskingWithinAPeriodShareOneReading) {
  struct Row {
    std::int64_t from;  // thread i asks at from + i * step, in any order
    std::int64_t step;
    int fewest, most;  // new readings
  };
  const std::int64_t t0 = 5 * kAge;
  FakeLoad load;
  rt::CrowdSample sample(FakeLoad::read, &load);
  for (const Row& row : {Row{t0, 0, 1, 1},                  // all at once
                         Row{t0, kAge / 16 - 1, 0, 0},      // later in the same period
                         Row{t0 + kAge, 0, 1, 1},           // the next period
                         Row{t0 + kAge - 1, 0, 0, 0},       // a clock read earlier
                         Row{t0 + 3 * kAge, kAge / 8, 1, 2}}) {  // spans two periods
    const int before = load.reads.load();
    together(16, [&](int i) { (void)sample.crowded(row.from + i * row.step); });
    const int reads = load.reads.load() - before;
    EXPECT_GE(reads, row.fewest) << "from " << row.from << " step " << row.step;
    EXPECT_LE(reads, row.most) << "from " << row.from << " step " << row.step;
  }
}

// Crowded only after four crowded readings in a row; one free reading
// clears it.
TEST(RuntimeWait, CrowdedAfterFourCrowdedReadingsInARow) {
  struct Step {
    bool reading;
    bool crowded;
  };
  FakeLoad load;
  rt::CrowdSample sample(FakeLoad::read, &load);
  std::int64_t now = kAge;
  int i = 0;
  for (const Step& step : {Step{true, false}, Step{true, false}, Step{true, false},
                           Step{true, true}, Step{true, true}, Step{false, false},
                           Step{true, false}, Step{true, false}, Step{true, false},
                           Step{true, true}}) {
    load.crowded.store(step.reading);
    EXPECT_EQ(sample.crowded(now), step.crowded) << "reading " << i;
    // Within the period the answer stands, whatever the machine does meanwhile.
    load.crowded.store(!step.reading);
    EXPECT_EQ(sample.crowded(now + kAge / 2), step.crowded) << "reading " << i;
    now += kAge;
    ++i;
  }
  EXPECT_EQ(load.reads.load(), 10);
}

// However many threads ask at once, no more than the cap get a slot; a slot
// given back can be taken again.
TEST(RuntimeWait, NoMoreThreadsWaitAwakeThanTheCapAllows) {
  for (std::size_t cap : {1u, 2u, 5u}) {
    rt::AwakeSlots slots;
    std::atomic<int> granted{0};
    together(12, [&](int) {
      for (int round = 0; round < 100; ++round) {
        if (slots.try_take(cap)) granted.fetch_add(1);
      }
    });
    EXPECT_EQ(granted.load(), static_cast<int>(cap)) << "cap " << cap;
    EXPECT_EQ(slots.taken(), cap);
    slots.give_back();
    EXPECT_TRUE(slots.try_take(cap));
    EXPECT_FALSE(slots.try_take(cap));
  }
}

// The process's cap leaves CPUs to the threads waited for.
TEST(RuntimeWait, TheProcessCapIsHalfTheCpusAndAtLeastOne) {
  const std::size_t cpus = static_cast<std::size_t>(rt::cpus_for_waiting());
  EXPECT_EQ(rt::awake_cap(), std::max<std::size_t>(1, cpus / 2));
}

// Switched off: no slot, and a busy wait returns at once (its condition
// read once before and once after deciding not to wait); switched on again
// it waits as before.
TEST(RuntimeWait, SwitchedOffNothingWaitsAwake) {
  MachineLooksFree free;
  {
    SwitchedTo off(false);
    EXPECT_FALSE(rt::wait_awake_enabled());
    rt::AwakeSlot slot;
    EXPECT_FALSE(slot.take());
    int asked = 0;
    EXPECT_FALSE(rt::spin_for(10s, [&asked] {
      ++asked;
      return false;
    }));
    EXPECT_EQ(asked, 2);
  }
  EXPECT_TRUE(rt::wait_awake_enabled());
  int asked = 0;
  EXPECT_TRUE(rt::spin_for(10s, [&asked] { return ++asked == 100; }));
  EXPECT_EQ(asked, 100);
  rt::AwakeSlot slot;
  EXPECT_TRUE(slot.take());
  slot.release();
  EXPECT_EQ(rt::awake_slots().taken(), 0u);
}

// With the switch off the runtime's own waits (a worker awaiting replies, a
// blocking thread lingering for the next job) take no slot, and the work
// still all runs.
TEST(RuntimeWait, SwitchedOffTheRuntimesWaitsTakeNoSlot) {
  SwitchedTo off(false);
  auto* runtime = rt::Runtime::get();
  ASSERT_NE(runtime, nullptr);
  rt::StickyWorker worker;
  asio::io_context& io = worker.get(*runtime);
  constexpr int kJobs = 200;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto most_taken = std::make_shared<std::atomic<std::size_t>>(0);
  auto note = [most_taken] {
    std::size_t taken = rt::awake_slots().taken();
    std::size_t seen = most_taken->load();
    while (taken > seen && !most_taken->compare_exchange_weak(seen, taken)) {
    }
  };
  for (int i = 0; i < kJobs; ++i) {
    rt::AwakeReplyWait reply_wait(io);
    std::promise<void> done;
    runtime->spawn_blocking([&done, ran, note] {
      note();
      ran->fetch_add(1);
      rt::linger_after_job(200ms);
      rt::after_blocking_job([&done] { done.set_value(); });
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    std::promise<void> posted;
    asio::post(io, [&posted, ran, note] {
      note();
      ran->fetch_add(1);
      posted.set_value();
    });
    ASSERT_EQ(posted.get_future().wait_for(5s), std::future_status::ready);
    note();
  }
  EXPECT_EQ(ran->load(), 2 * kJobs);
  EXPECT_EQ(most_taken->load(), 0u);
}

// A blocking thread watching for the next job gives its slot back as the job
// is handed to it: the thread handing it over can wait awake for the result
// at once, even when one slot is all there is.
TEST(RuntimeWait, AThreadHandedAJobGivesItsSlotBackAtOnce) {
  MachineLooksFree free;
  auto* runtime = rt::Runtime::get();
  ASSERT_NE(runtime, nullptr);
  // All slots but one are this test's: the lingering thread takes the last.
  const std::size_t cap = rt::awake_cap();
  for (std::size_t i = 1; i < cap; ++i) ASSERT_TRUE(rt::awake_slots().try_take(cap));
  for (int round = 0; round < 5; ++round) {
    std::promise<void> idle;
    runtime->spawn_blocking([&idle] {
      rt::linger_after_job(10s);
      rt::after_blocking_job([&idle] { idle.set_value(); });
    });
    ASSERT_EQ(idle.get_future().wait_for(5s), std::future_status::ready);
    bool held = false;
    for (int spins = 0; spins < 500 && !(held = rt::awake_slots().taken() == cap); ++spins) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(held) << "round " << round;
    std::promise<void> ran;
    // Done once its thread is idle again, so that the next round's job goes
    // to that thread rather than to a new one.
    runtime->spawn_blocking([&ran] { rt::after_blocking_job([&ran] { ran.set_value(); }); });
    const bool taken = rt::awake_slots().try_take(cap);
    EXPECT_TRUE(taken) << "round " << round;
    if (taken) rt::awake_slots().give_back();
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }
  for (std::size_t i = 1; i < cap; ++i) rt::awake_slots().give_back();
}
