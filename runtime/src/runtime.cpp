#include "runtime/runtime.hpp"

#include "runtime/cpus.hpp"
#include "runtime/wait_policy.hpp"

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace velnor::rt {

namespace {

std::atomic<Runtime*> g_runtime{nullptr};
thread_local bool t_worker = false;
// The context of the worker this thread is (null elsewhere).
thread_local asio::io_context* t_context = nullptr;

// One thread of the blocking pool, as the pool and the job it runs see it.
struct BlockingThread {
  std::condition_variable cv;
  std::function<void()> job;  // handed over while idle
  std::atomic<bool> handed{false};
  // Set by the running job (after_blocking_job, linger_after_job), taken by
  // the pool once the job has returned.
  std::function<void()> after_job;
  std::chrono::microseconds linger{};
  // Holding an awake slot while watching for the next job; the pool's mutex
  // guards it, so that whoever hands a job over gives the slot back at once.
  bool holds_slot = false;
};

// The pool thread this is (null elsewhere).
thread_local BlockingThread* t_blocking = nullptr;

// Threads for blocking work: grows on demand (a job may block for as long as a
// descriptor stays open), and idle threads retire after a while. A job goes
// straight to the thread that became idle last: jobs that come one after
// another keep one thread busy, and the others retire, instead of each job
// waking the thread that has slept longest.
class BlockingPool {
 public:
  void spawn(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (!idle_.empty()) {
      // Handed over under the lock: a thread that took a job is no longer
      // idle, so jobs queued in a row each get a thread of their own.
      BlockingThread* taker = idle_.back();
      idle_.pop_back();
      // A thread watching for this job gives up its slot now rather than
      // when it notices: the caller handing it over may want to wait awake
      // for the job's result.
      if (std::exchange(taker->holds_slot, false)) awake_slots().give_back();
      taker->job = std::move(job);
      taker->handed.store(true, std::memory_order_release);
      taker->cv.notify_one();
      return;
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "velnor-blocking");
        loop();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the job waits for one of the running threads.
    }
  }

 private:
  void loop() {
    BlockingThread self;
    t_blocking = &self;
    bool listed = false;  // in idle_
    std::chrono::microseconds linger{};  // what the last job asked for
    std::unique_lock lock(mutex_);
    for (;;) {
      std::function<void()> job;
      if (self.job) {
        // Handed over while this thread finished its last job.
        job = std::move(self.job);
        self.job = nullptr;
        listed = false;
      } else if (!jobs_.empty()) {
        if (listed) idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        listed = false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else {
        if (!listed) idle_.push_back(&self);
        const std::chrono::microseconds watch = std::exchange(linger, {});
        if (watch.count() > 0 && wait_awake_enabled() && awake_slots().try_take(awake_cap())) {
          // Listed as idle, so the next job is handed here, and watched for
          // without sleeping for a while (see linger_after_job).
          self.holds_slot = true;
          lock.unlock();
          spin_with_slot(watch, [&self] { return self.handed.load(std::memory_order_acquire); });
          lock.lock();
          // Unless spawn() gave it back as it handed a job over.
          if (std::exchange(self.holds_slot, false)) awake_slots().give_back();
          if (self.job) continue;
        }
        bool woke = self.cv.wait_for(lock, std::chrono::seconds(10), [&] { return bool(self.job); });
        if (!woke) {
          idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
          return;
        }
        job = std::move(self.job);
        self.job = nullptr;
        listed = false;
      }
      self.handed.store(false, std::memory_order_relaxed);
      lock.unlock();
      job();
      job = nullptr;
      std::function<void()> then = std::exchange(self.after_job, nullptr);
      linger = std::exchange(self.linger, {});
      lock.lock();
      if (then) {
        idle_.push_back(&self);
        listed = true;
        lock.unlock();
        then();
        then = nullptr;
        lock.lock();
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;  // waiting for a thread being started
  std::vector<BlockingThread*> idle_;       // the thread idle longest first
};

BlockingPool* g_blocking = nullptr;

// Process exit. The workers are never joined, so when exit() starts running
// static destructors they must no longer run handlers: a handler touching a
// destroyed static (an error category, say) would crash the exiting process.
// An atexit hook queues one parking handler per worker and waits briefly for
// all of them to park: a parked worker sleeps inside that handler until the
// process is gone, so no later handler runs.
struct Parking {
  std::mutex mutex;
  std::condition_variable cv;
  bool requested = false;
  std::size_t parked = 0;
};
Parking* g_parking = new Parking;

[[noreturn]] void park_forever() {
  {
    std::lock_guard lock(g_parking->mutex);
    ++g_parking->parked;
  }
  g_parking->cv.notify_all();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool parking_requested() {
  std::lock_guard lock(g_parking->mutex);
  return g_parking->requested;
}

void park_runtime() {
  Runtime* rt = Runtime::peek();
  if (!rt) return;
  {
    std::lock_guard lock(g_parking->mutex);
    g_parking->requested = true;
  }
  for (const auto& io : rt->contexts()) asio::post(*io, [] { park_forever(); });
  std::unique_lock lock(g_parking->mutex);
  g_parking->cv.wait_for(lock, std::chrono::seconds(2),
                         [&] { return g_parking->parked >= rt->worker_count(); });
}

std::mutex* g_init_mutex = new std::mutex;

// A forked child has only the thread that forked: the runtime's workers and
// blocking threads, and any lock one of them held, stayed in the parent. The
// child drops all of it (leaked: its destructors would wait for threads that
// are not there) and the next Runtime::get() starts a fresh runtime.
void forget_runtime_in_child() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_blocking = nullptr;
  g_parking = new Parking;
  g_init_mutex = new std::mutex;
  t_worker = false;
  t_context = nullptr;
  awake_slots().forget();
}

}  // namespace

struct Runtime::Worker {
  // Until when the worker polls its context instead of sleeping (steady
  // clock, ns); 0 once that has passed.
  std::atomic<std::int64_t> busy_until{0};

  void keep_busy() {
    if (!wait_awake_enabled()) return;
    busy_until.store(steady_now_ns() + std::chrono::nanoseconds(wait::kReply).count(),
                     std::memory_order_relaxed);
  }
};

namespace {
// Runs the worker's context until it stops: polling it while kept busy (see
// AwakeReplyWait) and the wait policy allows, waiting for events otherwise. A slot
// is held only while polling, never while asleep.
void serve(asio::io_context& io, Runtime::Worker& self) {
  AwakeSlot slot;
  while (!io.stopped()) {
    std::int64_t until = self.busy_until.load(std::memory_order_relaxed);
    if (until != 0) {
      if (steady_now_ns() < until && wait_awake_enabled() && !cpus_crowded() && slot.take()) {
        if (!io.poll_one()) {
          for (int i = 0; i < 16; ++i) cpu_relax();
        }
        continue;
      }
      // Passed (or not allowed), unless renewed meanwhile.
      self.busy_until.compare_exchange_strong(until, 0, std::memory_order_relaxed);
    }
    slot.release();
    io.run_one();
  }
}
}  // namespace

Runtime::Worker* Runtime::worker_of(const asio::io_context& io) const {
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (workers_[i].get() == &io) return states_[i].get();
  }
  return nullptr;
}

AwakeReplyWait::AwakeReplyWait(asio::io_context& io) {
  Runtime* rt = Runtime::peek();
  worker_ = rt ? rt->worker_of(io) : nullptr;
  // A worker asleep is not woken for this: woken now it would compete for a
  // CPU with the peer that is about to answer.
  if (worker_) worker_->keep_busy();
}

AwakeReplyWait& AwakeReplyWait::operator=(AwakeReplyWait&& other) noexcept {
  if (this != &other) {
    if (worker_) worker_->keep_busy();
    worker_ = std::exchange(other.worker_, nullptr);
  }
  return *this;
}

AwakeReplyWait::~AwakeReplyWait() {
  if (worker_) worker_->keep_busy();
}

bool Runtime::start() {
  // Statics the handlers use are constructed before the exit hook is
  // registered, so that exit() destroys them only after the hook has parked
  // the workers.
  (void)asio::error::get_system_category();
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  (void)std::generic_category();
  (void)std::system_category();
  std::atexit(park_runtime);
  // As many workers as CPUs this process may use: more would only take
  // turns on them, and each spinning one would keep another off its CPU.
  const long cpus = usable_cpus();
  set_cpus_for_waiting(cpus);
  const auto wanted = static_cast<std::size_t>(cpus);
  for (std::size_t i = 0; i < wanted; ++i) {
    // One thread runs each context: the hint lets Asio run what a handler
    // posts on the same thread, and never wake another one for the reactor.
    workers_.push_back(std::make_unique<asio::io_context>(1));
    states_.push_back(std::make_unique<Worker>());
    // Keeps the worker running for the life of the process.
    work_.push_back(asio::make_work_guard(*workers_.back()));
  }
  std::size_t started = 0;
  try {
    for (; started < wanted; ++started) {
      asio::io_context* io = workers_[started].get();
      Worker* state = states_[started].get();
      std::thread([io, state] {
        ::pthread_setname_np(::pthread_self(), "velnor-worker");
        t_worker = true;
        t_context = io;
        for (;;) {
          try {
            serve(*io, *state);
          } catch (...) {
            // A handler threw: the failure belongs to that handler; keep serving.
          }
          if (parking_requested()) park_forever();
        }
      }).detach();
    }
  } catch (const std::system_error&) {
    if (started == 0) return false;
    // Contexts without a thread go before anything was handed to them.
    while (work_.size() > started) work_.pop_back();
    while (workers_.size() > started) workers_.pop_back();
    while (states_.size() > started) states_.pop_back();
  }
  return true;
}

Runtime* Runtime::get() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  static const bool fork_handler = ::pthread_atfork(nullptr, nullptr, forget_runtime_in_child) == 0;
  (void)fork_handler;
  std::lock_guard lock(*g_init_mutex);
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return rt;
  // Deliberately leaked: the runtime lives until the process exits.
  auto* rt = new Runtime();
  g_blocking = new BlockingPool();
  if (!rt->start()) {
    delete rt;
    return nullptr;
  }
  g_runtime.store(rt, std::memory_order_release);
  return rt;
}

bool on_worker_thread() { return t_worker; }

bool on_blocking_thread() { return t_blocking != nullptr; }

void after_blocking_job(std::function<void()> fn) {
  if (!t_blocking) {
    fn();
    return;
  }
  std::function<void()>& after = t_blocking->after_job;
  if (after) {
    // A second step is kept in order after the first.
    after = [first = std::move(after), second = std::move(fn)] {
      first();
      second();
    };
    return;
  }
  after = std::move(fn);
}

void linger_after_job(std::chrono::microseconds how_long) {
  if (t_blocking) t_blocking->linger = std::max(t_blocking->linger, how_long);
}

asio::io_context& Runtime::io() {
  if (t_context) return *t_context;
  return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

asio::io_context& StickyWorker::get(Runtime& runtime) {
  std::lock_guard lock(mutex_);
  if (runtime_ != &runtime) {
    runtime_ = &runtime;
    io_ = &runtime.io();
  }
  return *io_;
}

Runtime* Runtime::peek() { return g_runtime.load(std::memory_order_acquire); }

void Runtime::spawn_blocking(std::function<void()> job) { g_blocking->spawn(std::move(job)); }

}  // namespace velnor::rt
