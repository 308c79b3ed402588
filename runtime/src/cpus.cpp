/*
 * Works out how many CPUs this process may use: the CPUs in its affinity mask (or the machine's
 * count when the mask cannot be read), lowered by the tightest cgroup CPU limit found, and never
 * below one. quota_cpus reads /proc/self/cgroup and /proc/self/mountinfo, finds the cgroup v2
 * mount and the v1 mount carrying the "cpu" controller, places the process's cgroup path under
 * each, and reads the limit files of that directory and of every ancestor up to the mount point.
 * The parsing functions work on text passed in, and read_file supplies it from /proc.
 */
#include "runtime/cpus.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace velnor::rt {

namespace {

// The whitespace-separated words of `text`.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n')) ++at;
    std::size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// A whole word as a number, nothing else.
std::optional<long long> number(std::string_view word) {
  long long value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must parse: "12abc" and "" give nothing; "-1" parses here and is rejected by
  // the caller as not positive.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<long> cpus_of_quota(std::string_view quota_text, std::string_view period_text) {
  auto quota = number(quota_text);
  auto period = number(period_text);
  // A value of "max" in cpu.max, or -1 in cpu.cfs_quota_us, fails here and counts as no limit.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // A share of a CPU still needs a whole thread to run.
  long long whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // Example: quota 150000 over period 100000 gives 1 + 1 = 2 CPUs. The cap keeps the value within
  // long.
  return static_cast<long>(std::min<long long>(whole, 1L << 20));
}

// The lines of `text`, without their line ends.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // With no newline left, substr takes the rest; a trailing newline empties `text`, so no empty
    // last line is passed to `fn`.
    std::string_view line = text.substr(0, end);
    fn(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool has_item(std::string_view list, std::string_view item) {
  for (;;) {
    std::size_t comma = list.find(',');
    // Items match whole: in "cpu,cpuacct" the item "cpu" is found, but "cpuset" never matches
    // "cpu".
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// mountinfo writes space, tab, newline and backslash in paths as \ooo.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded, so "\040" becomes a space; any
    // other backslash is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        const int code = (digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0');
        out.push_back(static_cast<char>(code));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Stops at end of file, on a read error, or once more than 4 MiB has been read.
    if (n <= 0 || text.size() > (4u << 20)) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

long affinity_cpus() {
  // Machines with more CPUs than a cpu_set_t holds need a bigger mask.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (::sched_getaffinity(0, size, set) == 0) {
      long count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return count;
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
  return 0;
}

// The smallest limit of the process's cgroups, v2 and v1 alike (a machine
// may mount both, each with its own controllers).
std::optional<long> quota_cpus() {
  auto cgroups = read_file("/proc/self/cgroup");
  auto mounts = read_file("/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;
  std::optional<long> least;
  // Keeps the smallest limit seen across both hierarchies and all levels.
  auto take = [&least](std::optional<long> cpus) {
    if (cpus && (!least || *cpus < *least)) least = cpus;
  };
  // An empty controller name selects the v2 unified hierarchy.
  auto mount = cgroup_mount(*mounts, "");
  auto path = cgroup_path(*cgroups, "");
  if (mount && path) {
    // A limit on any ancestor also binds this process, so each level from its own cgroup up to the
    // mount point counts.
    for (const auto& dir : cgroup_dirs(*mount, *path)) {
      if (auto text = read_file(dir + "/cpu.max")) take(cpus_of_cpu_max(*text));
    }
  }
  mount = cgroup_mount(*mounts, "cpu");
  path = cgroup_path(*cgroups, "cpu");
  if (mount && path) {
    for (const auto& dir : cgroup_dirs(*mount, *path)) {
      auto quota = read_file(dir + "/cpu.cfs_quota_us");
      auto period = read_file(dir + "/cpu.cfs_period_us");
      if (quota && period) take(cpus_of_cfs_quota(*quota, *period));
    }
  }
  return least;
}

}  // namespace

std::optional<long> cpus_of_cpu_max(std::string_view text) {
  auto w = words(text);
  if (w.size() != 2) return std::nullopt;
  return cpus_of_quota(w[0], w[1]);
}

std::optional<long> cpus_of_cfs_quota(std::string_view quota, std::string_view period) {
  auto q = words(quota);
  auto p = words(period);
  if (q.size() != 1 || p.size() != 1) return std::nullopt;
  return cpus_of_quota(q[0], p[0]);
}

std::optional<std::string> cgroup_path(std::string_view proc_cgroup, std::string_view controller) {
  std::optional<std::string> found;
  for_each_line(proc_cgroup, [&](std::string_view line) {
    // Only the first matching line is used.
    if (found) return;
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) return;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') return;
    // The v2 line has id 0 and an empty controller list ("0::/path"); a v1 line lists its
    // controllers, as in "4:cpu,cpuacct:/path".
    bool match = controller.empty() ? id == "0" && controllers.empty()
                                     : has_item(controllers, controller);
    if (match) found = std::string(path);
  });
  return found;
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view controller) {
  std::optional<CgroupMount> found;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (found) return;
    // id parent major:minor root point options [optional...] - type source super-options
    auto w = words(line);
    // Optional fields begin after the sixth word, so the "-" separator is searched from there;
    // type, source and super options must follow it.
    auto dash = std::find(w.begin() + std::min<std::size_t>(w.size(), 6), w.end(), "-");
    if (w.size() < 6 || dash == w.end() || w.end() - dash < 4) return;
    std::string_view type = dash[1];
    std::string_view super_options = dash[3];
    bool match = controller.empty() ? type == "cgroup2"
                                    : type == "cgroup" && has_item(super_options, controller);
    // The fourth and fifth words are the root within the hierarchy and the mount point, both
    // unescaped.
    if (match) found = CgroupMount{unescape(w[4]), unescape(w[3])};
  });
  return found;
}

std::vector<std::string> cgroup_dirs(const CgroupMount& mount, std::string_view path) {
  std::string_view root = mount.root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  std::string_view rest;
  if (root == "/") {
    rest = path;
  } else if (path.starts_with(root) &&
             (path.size() == root.size() || path[root.size()] == '/')) {
    rest = path.substr(root.size());
  } else {
    return {};
  }
  std::string base = mount.point;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string> dirs;
  // Example: mount point "/sys/fs/cgroup" with rest "/a/b" gives "/sys/fs/cgroup/a/b", then
  // ".../a", then "/sys/fs/cgroup" itself, where the empty rest ends the loop.
  for (;;) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    dirs.push_back(base + std::string(rest));
    if (rest.empty()) break;
    rest = rest.substr(0, rest.rfind('/'));
  }
  return dirs;
}

long usable_cpus(long affinity, long online, std::optional<long> quota) {
  // Example: affinity 8 with quota 2 gives 2; affinity 0, hardware count 0 and no quota give 1
  // through the final max.
  long cpus = affinity > 0 ? affinity : online;
  if (quota && *quota > 0) cpus = std::min(cpus, *quota);
  return std::max(cpus, 1L);
}

long usable_cpus() {
  return usable_cpus(affinity_cpus(), static_cast<long>(std::thread::hardware_concurrency()),
                     quota_cpus());
}

}  // namespace velnor::rt
