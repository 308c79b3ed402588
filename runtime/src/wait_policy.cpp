/*
 * Decides whether waiting threads may stay awake, and how many may. It does this with a
 * process-wide switch, a cached CPU count, a cap on awake slots and a periodic sample of the
 * system's run queue. The switch comes from VELNOR_WAIT_AWAKE unless set_wait_awake runs first.
 * The CPU count comes from usable_cpus unless set_cpus_for_waiting overrides it. CrowdSample lets
 * at most one thread per wait::kSampleAge period run its reader, and it reports crowded only after
 * wait::kCrowdedReadings crowded readings in a row. The loadavg reader compares the running-task
 * count with the CPU count.
 */
#include "runtime/wait_policy.hpp"

#include "runtime/cpus.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace velnor::rt {

namespace {

// -1 until decided: the environment is read once, unless the application
// has set the switch first.
std::atomic<int> g_wait_awake{-1};

// Unset, or any text other than the four words (compared case-insensitively), means on: "OFF"
// gives 0, while "yes" or "1" give 1.
int wait_awake_from_environment() {
  const char* value = std::getenv("VELNOR_WAIT_AWAKE");
  if (!value) return 1;
  for (const char* off : {"0", "false", "off", "no"}) {
    if (::strcasecmp(value, off) == 0) return 0;
  }
  return 1;
}

// 0 means not yet looked up; cpus_for_waiting fills it on first use.
std::atomic<long> g_cpus{0};

// Never destroyed: threads may still ask while the process exits.
CrowdSample* const g_sample = new CrowdSample(read_loadavg, nullptr);
AwakeSlots* const g_slots = new AwakeSlots;

}  // namespace

bool read_loadavg(void*) {
  // Opened once for the whole process; a failed open is kept too, so every later call then reports
  // crowded.
  static const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text, 0);
  // A failed or empty read counts as crowded, as does any text crowded_by_loadavg cannot parse.
  return n <= 0 ||
         crowded_by_loadavg(std::string_view(text, static_cast<std::size_t>(n)), cpus_for_waiting());
}

// Storing 0 or 1 means the environment is never consulted afterwards.
void set_wait_awake(bool enabled) { g_wait_awake.store(enabled ? 1 : 0, std::memory_order_relaxed); }

bool wait_awake_enabled() {
  int on = g_wait_awake.load(std::memory_order_relaxed);
  if (on < 0) {
    int expected = -1;
    on = wait_awake_from_environment();
    // If set_wait_awake or another thread stored a value first, the exchange fails, expected
    // receives that value, and every caller ends up with the same answer.
    if (!g_wait_awake.compare_exchange_strong(expected, on, std::memory_order_relaxed)) on = expected;
  }
  return on != 0;
}

// Reads the fourth field, "running/total". For example, "0.50 0.40 0.30 5/300 1234" with cpus 4
// gives 5 > 4, so it is crowded. Too few spaces, a non-number, or a number not followed directly
// by '/' all count as crowded.
bool crowded_by_loadavg(std::string_view text, long cpus) {
  // Past three load averages, each followed by a space.
  std::size_t at = 0;
  for (int fields = 0; fields < 3; ++fields) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return true;
    ++at;
  }
  long running = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), running);
  if (ec != std::errc() || end == text.data() + text.size() || *end != '/') return true;
  return running > cpus;
}

bool CrowdSample::crowded(std::int64_t now_ns) {
  constexpr std::int64_t kAge = std::chrono::nanoseconds(wait::kSampleAge).count();
  std::int64_t at = read_at_.load(std::memory_order_relaxed);
  // Taking the sample's time first makes this thread the one reader of this
  // period; 0 stays "never read".
  if ((at == 0 || now_ns - at >= kAge) &&
      read_at_.compare_exchange_strong(at, now_ns == 0 ? 1 : now_ns, std::memory_order_relaxed)) {
    if (reader_.load(std::memory_order_acquire)(arg_.load(std::memory_order_acquire))) {
      int row = in_a_row_.load(std::memory_order_relaxed);
      // Saturates at kCrowdedReadings, so repeated crowded readings never grow the count past the
      // threshold.
      while (row < wait::kCrowdedReadings &&
             !in_a_row_.compare_exchange_weak(row, row + 1, std::memory_order_relaxed)) {
      }
    } else {
      // A single uncrowded reading ends the streak.
      in_a_row_.store(0, std::memory_order_relaxed);
    }
  }
  return in_a_row_.load(std::memory_order_relaxed) >= wait::kCrowdedReadings;
}

void CrowdSample::set_reader(Reader reader, void* arg) {
  // arg is released before reader, so a thread that acquires the new reader also sees its
  // argument.
  arg_.store(arg, std::memory_order_release);
  reader_.store(reader, std::memory_order_release);
  in_a_row_.store(0, std::memory_order_relaxed);
  // Resetting the time to 0 makes the next crowded() call read at once with the new reader.
  read_at_.store(0, std::memory_order_relaxed);
}

bool cpus_crowded() { return g_sample->crowded(steady_now_ns()); }

CrowdSample& crowd_sample() { return *g_sample; }

bool AwakeSlots::try_take(std::size_t cap) {
  std::size_t taken = taken_.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads taken, so the loop retries until it claims a slot or
  // finds all cap slots taken.
  while (taken < cap) {
    if (taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

AwakeSlots& awake_slots() { return *g_slots; }

long cpus_for_waiting() {
  long cpus = g_cpus.load(std::memory_order_relaxed);
  // Two first callers may both compute and store; either result is then kept.
  if (cpus == 0) {
    cpus = usable_cpus();
    g_cpus.store(cpus, std::memory_order_relaxed);
  }
  return cpus;
}

// Clamped to at least 1, so a 0 or negative override never brings back the lazy lookup.
void set_cpus_for_waiting(long cpus) { g_cpus.store(std::max(1L, cpus), std::memory_order_relaxed); }

// Half the CPUs, at least one: 8 CPUs give 4, and 1 CPU gives 0, which is raised to 1.
std::size_t awake_cap() { return static_cast<std::size_t>(std::max(1L, cpus_for_waiting() / 2)); }

}  // namespace velnor::rt
