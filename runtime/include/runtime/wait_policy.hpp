// When a thread waits awake (polls, spins) instead of sleeping.
//
// A thread about to wait for something expected within microseconds (a reply
// to a short request, a hook's answer) may poll for it: on a virtual machine
// an idle CPU's wake-up costs about as much as the rest of a round trip. That
// is worth it only on a CPU nobody else wants, so every such wait here asks
// the same three questions:
//   - is waiting awake switched on (set_wait_awake; VELNOR_WAIT_AWAKE=0 turns
//     it off for the process);
//   - are the CPUs free (one process-wide sample of the machine's load);
//   - is one of the few slots for threads waiting awake at once free.
// A thread that gets a "no" sleeps as it would have without any of this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velnor::rt {

// How long each kind of wait stays awake.
namespace wait {
// A worker polling its context for the reply to a short request it has just
// sent, and again after the reply came (for the caller's next request).
inline constexpr std::chrono::microseconds kReply{250};
// The caller of a hook dispatch waiting in place for a plain hook, and the
// hook's thread watching for the next dispatch afterwards.
inline constexpr std::chrono::microseconds kHookAnswer{100};
// How old the shared load sample may get before a waiting thread reads it anew.
inline constexpr std::chrono::microseconds kSampleAge{1000};
// Crowded readings in a row before the CPUs count as crowded.
inline constexpr int kCrowdedReadings = 4;
}  // namespace wait

// The process-wide switch, on unless VELNOR_WAIT_AWAKE=0 (read at first use).
// Read at every wait, so it takes effect at once, before or after the runtime
// starts; a thread already polling stops at its next check.
void set_wait_awake(bool enabled);
bool wait_awake_enabled();

// The rule, on the text of /proc/loadavg ("0.12 0.10 0.09 2/345 6789": the
// fourth field is running/total): more running than `cpus`, or unreadable.
bool crowded_by_loadavg(std::string_view text, long cpus);

// A "CPUs crowded" sample shared by every thread that asks: whichever asks
// first once it is older than wait::kSampleAge reads it anew (one thread per
// period; the others use the sample as it is). Crowded only after
// wait::kCrowdedReadings crowded readings in a row: tasks that run for a
// moment and sleep again (a caller that has just sent its request, the peer
// answering it) are not a crowd; a machine busy with other work is.
class CrowdSample {
 public:
  // One reading: true when crowded. Normally one thread at a time calls it,
  // but a reading that outlasts a period may overlap the next one.
  using Reader = bool (*)(void* arg);

  CrowdSample(Reader reader, void* arg) : reader_(reader), arg_(arg) {}
  // `now_ns`: the caller's steady-clock reading (passed in so that it is read
  // once per check, and so that tests control time).
  bool crowded(std::int64_t now_ns);
  // Reads with `reader` from now on, starting afresh (tests make the machine
  // look free or crowded). Threads asking meanwhile may still get one reading
  // of the old reader, with the new `arg`: a reader must cope with that.
  void set_reader(Reader reader, void* arg);

 private:
  std::atomic<Reader> reader_;
  std::atomic<void*> arg_;
  std::atomic<std::int64_t> read_at_{0};  // when last read; 0: never
  std::atomic<int> in_a_row_{0};          // crowded readings, up to kCrowdedReadings
};

// True while more tasks on this machine are ready to run than there are CPUs
// this process may use (the process-wide CrowdSample on /proc/loadavg; true
// when it cannot be read).
bool cpus_crowded();
// That sample, and its own reader (one reading of /proc/loadavg; `arg` unused).
CrowdSample& crowd_sample();
bool read_loadavg(void* arg);

// Counts the threads waiting awake at once, up to a cap.
class AwakeSlots {
 public:
  bool try_take(std::size_t cap);
  void give_back() { taken_.fetch_sub(1, std::memory_order_release); }
  std::size_t taken() const { return taken_.load(std::memory_order_relaxed); }
  // In a forked child: the threads that held slots stayed in the parent.
  void forget() { taken_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> taken_{0};
};

// The process's slots, and how many of them there are: half the CPUs this
// process may use, at least one, so that the threads waiting awake leave
// CPUs for the threads they wait for.
AwakeSlots& awake_slots();
std::size_t awake_cap();
// The CPUs the cap and the load rule weigh against: read at first use, or
// told by the runtime as it starts.
long cpus_for_waiting();
void set_cpus_for_waiting(long cpus);

// Leave to wait awake: one of the process's slots, taken while the switch is
// on and one is free, given back on release or destruction. A thread without
// one sleeps as usual.
class AwakeSlot {
 public:
  AwakeSlot() = default;
  AwakeSlot(const AwakeSlot&) = delete;
  AwakeSlot& operator=(const AwakeSlot&) = delete;
  ~AwakeSlot() { release(); }
  // True when held (already, or taken now).
  bool take() {
    if (!held_) held_ = wait_awake_enabled() && awake_slots().try_take(awake_cap());
    return held_;
  }
  bool held() const { return held_; }
  void release() {
    if (held_) awake_slots().give_back();
    held_ = false;
  }

 private:
  bool held_ = false;
};

// One step of a busy wait: tells the CPU this thread is spinning. Not a
// yield to the scheduler: that can hand the CPU to any other runnable task
// for a whole time slice (milliseconds), far longer than the waits here.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Busy-waits until `ready()` is true, `how_long` has passed, the CPUs are
// crowded or the switch is turned off; returns the last `ready()`. For a
// thread that holds an AwakeSlot.
template <class Ready>
bool spin_with_slot(std::chrono::microseconds how_long, Ready ready) {
  const std::int64_t until =
      steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(how_long).count();
  for (;;) {
    if (ready()) return true;
    if (steady_now_ns() >= until || cpus_crowded() || !wait_awake_enabled()) return ready();
    for (int i = 0; i < 16; ++i) cpu_relax();
  }
}

// The same, taking a slot for the wait; without one it returns `ready()` at
// once. For waits expected to end within microseconds, shorter than what
// putting a thread to sleep and waking it costs.
template <class Ready>
bool spin_for(std::chrono::microseconds how_long, Ready ready) {
  if (ready()) return true;
  AwakeSlot slot;
  if (!slot.take()) return ready();
  return spin_with_slot(how_long, ready);
}

}  // namespace velnor::rt
