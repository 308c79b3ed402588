// How many CPUs this process may use: the machine's online CPUs are the
// wrong figure under an affinity mask (taskset, a cpuset) or a cgroup CPU
// quota (a container), where threads sized to the machine only take turns on
// the few CPUs they get.
//
// The readers of the kernel's texts are pure functions, so that each format
// is tested on its own; usable_cpus() puts them together on the live files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::rt {

// Whole CPUs a cgroup v2 `cpu.max` allows ("50000 100000": half a CPU, so 1;
// "150000 100000": 2). nullopt for no limit ("max 100000") and for a text
// that is not understood, which then limits nothing.
std::optional<long> cpus_of_cpu_max(std::string_view text);
// The same for a cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us`
// ("-1": no limit).
std::optional<long> cpus_of_cfs_quota(std::string_view quota, std::string_view period);

// The process's cgroup in one hierarchy, from the text of /proc/self/cgroup:
// the unified (v2) one when `controller` is empty ("0::/a/b"), else the v1
// one that holds `controller` ("4:cpu,cpuacct:/a/b").
std::optional<std::string> cgroup_path(std::string_view proc_cgroup, std::string_view controller);

// Where that hierarchy is mounted, from the text of /proc/self/mountinfo:
// the mount point and the cgroup at its root (not "/" when the mount shows
// only part of the hierarchy, as in some containers).
struct CgroupMount {
  std::string point;
  std::string root;
};
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view controller);

// The directories whose limits apply to the cgroup at `path`: its own, then
// each parent's up to the mount point (a limit on any of them holds for the
// process). Empty when `path` lies outside what the mount shows.
std::vector<std::string> cgroup_dirs(const CgroupMount& mount, std::string_view path);

// The rule: the CPUs the affinity mask allows (the online ones when it could
// not be read: 0), no more than the quota allows, and at least one.
long usable_cpus(long affinity, long online, std::optional<long> quota);

// The rule on the live affinity mask and cgroup files, read at each call.
long usable_cpus();

}  // namespace velnor::rt
