#include "client/exit_kill.hpp"

#include <csignal>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velnor::client {

namespace {

// A pidfd names the child itself, not its number: signalling it can never hit
// an unrelated process that reused the pid.
struct Registry {
  std::mutex mutex;
  std::map<std::uint64_t, int> pidfds;
  std::uint64_t next = 1;
};

// Leaked: consulted from exit hooks while static destructors may run.
Registry*& registry_slot() {
  static Registry* current = nullptr;
  return current;
}

// In a forked child: the entries are inherited but the agents are the
// parent's, which the child must never kill. Its copy is dropped for a fresh
// one (its lock may have been held by a thread the child does not have).
void drop_inherited_registry() {
  if (Registry* inherited = registry_slot()) {
    for (auto& [id, fd] : inherited->pidfds) ::close(fd);
  }
  registry_slot() = new Registry;
}

Registry& registry() {
  static std::once_flag once;
  std::call_once(once, [] {
    registry_slot() = new Registry;
    ::pthread_atfork(nullptr, nullptr, drop_inherited_registry);
  });
  return *registry_slot();
}

bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::uint64_t track_agent(pid_t pid) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return 0;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.pidfds.begin(); it != r.pidfds.end();) {
    if (exited(it->second)) {
      ::close(it->second);
      it = r.pidfds.erase(it);
    } else {
      ++it;
    }
  }
  std::uint64_t id = r.next++;
  r.pidfds.emplace(id, fd);
  return id;
#else
  (void)pid;
  return 0;
#endif
}

void untrack_agent(std::uint64_t entry) {
  if (entry == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.pidfds.find(entry);
  if (it == r.pidfds.end()) return;
  ::close(it->second);
  r.pidfds.erase(it);
}

void kill_tracked_agents() {
#if defined(SYS_pidfd_send_signal)
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [id, fd] : r.pidfds) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  }
  r.pidfds.clear();
#endif
}

}  // namespace velnor::client
