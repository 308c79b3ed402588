#include "process/child_process.hpp"

#include "base/process_id.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_queue.hpp"

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <expected>
#include <map>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velnor {

namespace {

std::string os_error_text(int err) { return std::strerror(err); }

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Closes a descriptor on every exit path of spawn().
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

// The child is a process group leader, and is left unreaped (a zombie, once
// it has exited) until its handle is dropped or killed: while it is not
// reaped its pid, and so its group id, cannot be reused, so signalling the
// group never reaches a stranger. Its exit status is read without reaping.
struct ChildProcess::Child : std::enable_shared_from_this<Child> {
  asio::any_io_executor ex;
  pid_t pid = -1;    // also the id of its process group
  pid_t owner = -1;  // the process that started it; a forked copy leaves it alone
  int pidfd_raw = -1;  // owned by `pidfd`; kept apart for signalling from any thread
  std::unique_ptr<asio::posix::stream_descriptor> pidfd;  // readable when the child exits

  std::mutex mutex;
  std::optional<int> status;              // set once exited
  bool reaped = false;                    // gone, by us or someone else: the group is not ours now
  bool reap_when_exited = false;          // no handle left: nothing will ask for the status
  std::optional<std::string> wait_error;  // set when watching the child failed
  bool watching = false;
  rt::WaitQueue exit_waiters;             // woken when status or wait_error is set
  std::vector<std::function<void(int)>> exit_callbacks;  // posted the status once exited
  std::atomic<std::uint64_t> exit_entry{0};  // kill-at-exit registration, 0 when none

  bool ours() const { return velnor::this_process() == owner; }

  // The wait status waitpid() would give, from what waitid() reports.
  static int wait_status_of(const siginfo_t& info) {
    switch (info.si_code) {
      case CLD_EXITED: return (info.si_status & 0xff) << 8;
      case CLD_KILLED: return info.si_status & 0x7f;
      case CLD_DUMPED: return (info.si_status & 0x7f) | 0x80;
      default: return 0;
    }
  }

  void reap_locked() {
    if (reaped || !ours()) return;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
  }

  // Records the exit status once the child has exited; true once it has.
  bool try_exit() {
    std::lock_guard lock(mutex);
    if (status) return true;
    siginfo_t info{};
    int r = 0;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r == 0 && info.si_pid == pid) {
      status = wait_status_of(info);
      if (reap_when_exited) reap_locked();
    } else if (r < 0 && errno == ECHILD) {  // reaped by someone else
      status = 0;
      reaped = true;
    } else {
      return false;
    }
    exit_waiters.notify_all_locked();
    post_exit_callbacks_locked();
    return true;
  }

  void post_exit_callbacks_locked() {
    for (auto& done : exit_callbacks) asio::post(ex, [done = std::move(done), st = *status] { done(st); });
    exit_callbacks.clear();
  }

  void on_exit(std::function<void(int)> done) {
    {
      std::lock_guard lock(mutex);
      exit_callbacks.push_back(std::move(done));
      if (status) {
        post_exit_callbacks_locked();
        return;
      }
    }
    if (!try_exit()) watch();
  }

  // `sig` (SIGKILL unless said) to the child's process group, and to the
  // child itself through its pidfd (which cannot reach a process that reused
  // the pid) in case it left its group; nothing once it is reaped. A signal
  // the child may handle goes to it directly only when the group could not
  // be signalled, so that it arrives once. 0 or the errno.
  int kill_group_locked(int sig = SIGKILL) const {
    if (reaped || !ours()) return 0;
    const int group_err = ::kill(-pid, sig) == 0 ? 0 : errno;
    if (sig != SIGKILL && group_err == 0) return 0;
    int leader_err = 0;
#ifdef SYS_pidfd_send_signal
    if (pidfd_raw >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd_raw, sig, nullptr, 0) != 0) {
      leader_err = errno;
    }
#endif
    if (pidfd_raw < 0 || leader_err == ENOSYS) leader_err = ::kill(pid, sig) == 0 ? 0 : errno;
    if (leader_err != 0 && leader_err != ESRCH) return leader_err;
    // EPERM: the group holds only processes that changed their user.
    if (group_err != 0 && group_err != ESRCH && group_err != EPERM) return group_err;
    return 0;
  }
  int kill_group(int sig = SIGKILL) {
    std::lock_guard lock(mutex);
    return kill_group_locked(sig);
  }

  // No handle is left: reaped now if it has exited, else as soon as it does.
  void reap_once_exited() {
    std::lock_guard lock(mutex);
    reap_when_exited = true;
    if (status) reap_locked();
  }

  void reap() {
    std::lock_guard lock(mutex);
    if (status) reap_locked();
  }

  void fail_watch(std::string text) {
    std::lock_guard lock(mutex);
    if (!status) wait_error = std::move(text);
    exit_waiters.notify_all_locked();
    exit_callbacks.clear();  // never called now: what they hold is let go
  }

  // Starts the one coroutine that watches for the exit, if not yet running.
  void watch() {
    {
      std::lock_guard lock(mutex);
      if (watching || status) return;
      watching = true;
    }
    asio::co_spawn(ex, watch_loop(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> watch_loop(std::shared_ptr<Child> self) {
    while (!self->try_exit()) {
      if (self->pidfd) {
        std::error_code ec;
        co_await self->pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          self->fail_watch(ec.message());
          co_return;
        }
      } else {
        pid_t pid = self->pid;
        int err = co_await rt::run_blocking([pid] {
          siginfo_t info{};
          int r = 0;
          do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
          } while (r < 0 && errno == EINTR);
          return r == 0 ? 0 : errno;
        });
        if (err != 0 && err != ECHILD) {
          self->fail_watch(os_error_text(err));
          co_return;
        }
      }
    }
  }

  // Waits until the child has exited: its wait status, or the reason
  // watching failed.
  static asio::awaitable<std::expected<int, std::string>> wait(std::shared_ptr<Child> self) {
    // Known at once when it has exited, or is not this process's child (a
    // forked copy's): no watcher is started for that.
    if (!self->try_exit()) self->watch();
    for (;;) {
      {
        std::lock_guard lock(self->mutex);
        if (self->status) co_return *self->status;
        if (self->wait_error) co_return std::unexpected(*self->wait_error);
      }
      Child* raw = self.get();
      co_await self->exit_waiters.async_wait(self, self->mutex,
                                             [raw] { return raw->status || raw->wait_error; });
    }
  }
};

ChildProcess::ChildProcess(std::shared_ptr<Child> child, Pipe in, Pipe out, std::optional<Pipe> err)
    : child_(std::move(child)), stdin_(std::move(in)), stdout_(std::move(out)),
      stderr_(std::move(err)) {}

Result<ChildProcess> ChildProcess::spawn(asio::any_io_executor ex,
                                         const std::vector<std::string>& command,
                                         const std::optional<std::string>& cwd,
                                         const std::map<std::string, std::string>& env,
                                         Stderr stderr_mode) {
  if (command.empty()) return std::unexpected(VelnorError::connection("agent command must not be empty"));
  auto fail = [](int err) {
    return std::unexpected(VelnorError::connection("failed to spawn agent: " + os_error_text(err))
                               .with_reason(VelnorError::Reason::SpawnFailed));
  };

  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd in_read{in_pipe[0]}, in_write{in_pipe[1]};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno);
  Fd out_read{out_pipe[0]}, out_write{out_pipe[1]};
  Fd err_read, err_write;
  if (stderr_mode == Stderr::Pipe) {
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(errno);
    err_read.fd = err_pipe[0];
    err_write.fd = err_pipe[1];
  }

  // argv and envp: the host environment with `env` added or overriding.
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (!env.contains(name)) env_storage.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDOUT_FILENO);
  if (stderr_mode == Stderr::Merge) {
    posix_spawn_file_actions_adddup2(&actions, out_write.fd, STDERR_FILENO);
  } else if (stderr_mode == Stderr::Pipe) {
    posix_spawn_file_actions_adddup2(&actions, err_write.fd, STDERR_FILENO);
  }
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());

  // The child starts with default signal handling and an empty signal mask,
  // whatever the host (Python ignores SIGPIPE) or this thread had.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  // A process group of its own, so that whatever it starts (a wrapper's
  // real program, a shell's background job) is stopped with it; the host
  // terminal's Ctrl-C reaches the host, which stops it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);

  auto child = std::make_shared<Child>();
  child->ex = ex;
  child->pid = pid;
  child->owner = velnor::this_process();
  int pidfd = pidfd_open(pid);
  std::error_code ec;
  if (pidfd >= 0) {
    child->pidfd = std::make_unique<asio::posix::stream_descriptor>(ex);
    child->pidfd->assign(pidfd, ec);
    if (ec) {
      ::close(pidfd);
      child->pidfd.reset();
    } else {
      child->pidfd_raw = pidfd;
    }
  }
  Pipe in(ex);
  Pipe out(ex);
  std::optional<Pipe> err;
  in.assign(in_write.release(), ec);
  if (!ec) out.assign(out_read.release(), ec);
  if (!ec && stderr_mode == Stderr::Pipe) {
    err.emplace(ex);
    err->assign(err_read.release(), ec);
  }
  if (ec) {
    ChildProcess doomed(child, std::move(in), std::move(out));
    (void)doomed;  // killed and reaped as it goes
    return std::unexpected(VelnorError::connection("failed to spawn agent: " + ec.message())
                               .with_reason(VelnorError::Reason::SpawnFailed));
  }
  return ChildProcess(std::move(child), std::move(in), std::move(out), std::move(err));
}

ChildProcess::~ChildProcess() { drop_child(); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    drop_child();
    child_ = std::move(other.child_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

void ChildProcess::drop_child() noexcept {
  auto child = std::move(child_);
  if (!child || !child->ours()) return;  // a forked copy leaves its parent's children alone
  untrack_for_exit(child->exit_entry.exchange(0));
  // Nobody waits for this child any more: neither it nor anything it
  // started may outlive its handle.
  (void)child->kill_group();
  child->reap_once_exited();
  child->watch();  // reaps it without holding a thread
}

Result<ChildProcess::Pipe> ChildProcess::take_stdin() {
  if (!stdin_) return std::unexpected(VelnorError::transport("agent stdin already taken"));
  Pipe p = std::move(*stdin_);
  stdin_.reset();
  return p;
}

Result<ChildProcess::Pipe> ChildProcess::take_stderr() {
  if (!stderr_) return std::unexpected(VelnorError::transport("agent stderr not piped or taken"));
  Pipe p = std::move(*stderr_);
  stderr_.reset();
  return p;
}

Result<ChildProcess::Pipe> ChildProcess::take_stdout() {
  if (!stdout_) return std::unexpected(VelnorError::transport("agent stdout already taken"));
  Pipe p = std::move(*stdout_);
  stdout_.reset();
  return p;
}

asio::awaitable<Result<std::monostate>> ChildProcess::kill() {
  if (int err = child_->kill_group(); err != 0) {
    co_return std::unexpected(VelnorError::transport("failed to kill agent: " + os_error_text(err)));
  }
  if (stdin_) {
    std::error_code ignored;
    stdin_->close(ignored);
    stdin_.reset();
  }
  auto waited = co_await Child::wait(child_);
  if (!waited) co_return std::unexpected(VelnorError::transport("failed to kill agent: " + waited.error()));
  child_->reap();
  if (child_->ours()) untrack_for_exit(child_->exit_entry.exchange(0));
  co_return std::monostate{};
}

int ChildProcess::kill_now() { return child_ ? child_->kill_group() : 0; }

int ChildProcess::terminate_now() { return child_ ? child_->kill_group(SIGTERM) : 0; }

asio::awaitable<void> ChildProcess::wait_then_terminate(asio::any_io_executor ex,
                                                        std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  auto exited_within = [&](std::chrono::milliseconds wait) -> asio::awaitable<bool> {
    asio::steady_timer timer(ex, wait);
    auto r = co_await (wait_exit() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  };
  if (!co_await exited_within(grace)) {
    (void)terminate_now();
    (void)co_await exited_within(grace);
  }
}

asio::awaitable<Result<std::optional<std::string>>> read_some(ChildProcess::Pipe& pipe,
                                                               std::size_t max) {
  std::string buffer(std::max<std::size_t>(max, 1), '\0');
  std::error_code ec;
  std::size_t n =
      co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof || (ec && n == 0 && ec != asio::error::operation_aborted)) {
    co_return std::optional<std::string>();
  }
  if (ec) co_return std::unexpected(VelnorError::transport("reading from a child: " + ec.message()));
  buffer.resize(n);
  co_return std::optional(std::move(buffer));
}

namespace {
// The child is taken when wait_exit() is called, not when the awaitable first
// runs: by then the handle may be gone.
template <class Child>
asio::awaitable<Result<int>> wait_for_exit(std::shared_ptr<Child> child) {
  if (!child) co_return std::unexpected(VelnorError::transport("no agent process"));
  auto waited = co_await Child::wait(std::move(child));
  if (!waited) co_return std::unexpected(VelnorError::transport("failed to wait for agent: " + waited.error()));
  co_return *waited;
}
}  // namespace

asio::awaitable<Result<int>> ChildProcess::wait_exit() const { return wait_for_exit(child_); }

void ChildProcess::on_exit(std::function<void(int)> exited) const {
  if (child_) child_->on_exit(std::move(exited));
}

pid_t ChildProcess::pid() const { return child_ ? child_->pid : -1; }

std::optional<int> ChildProcess::exit_status() const {
  if (!child_) return std::nullopt;
  std::lock_guard lock(child_->mutex);
  return child_->status;
}

// ---------------------------------------------------------------- kill at exit

struct ChildProcess::ExitTracking {
  struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<Child>> children;
    std::vector<std::shared_ptr<Child>> kept;  // killed at exit, never released
    std::uint64_t next = 1;
  };

  // Leaked: consulted from exit hooks while static destructors may run. A
  // forked process leaves the inherited registry unused (its lock may have
  // been held by a thread the fork did not copy) and starts a fresh one.
  static Registry*& slot() {
    static Registry* current = nullptr;
    return current;
  }
  static Registry& get() {
    static std::once_flag once;
    std::call_once(once, [] {
      slot() = new Registry;
      ::pthread_atfork(nullptr, nullptr, [] { slot() = new Registry; });
    });
    return *slot();
  }
};

std::uint64_t ChildProcess::track_for_exit() const {
  if (!child_) return 0;
  auto& r = ExitTracking::get();
  std::vector<std::shared_ptr<Child>> gone;  // released outside the lock
  std::lock_guard lock(r.mutex);
  // Children reaped since are dropped as new ones arrive.
  for (auto it = r.children.begin(); it != r.children.end();) {
    bool reaped = false;
    {
      std::lock_guard child_lock(it->second->mutex);
      reaped = it->second->reaped;
    }
    if (reaped) {
      gone.push_back(std::move(it->second));
      it = r.children.erase(it);
    } else {
      ++it;
    }
  }
  std::uint64_t id = r.next++;
  r.children.emplace(id, child_);
  // A handle killed or dropped forgets its own entry.
  child_->exit_entry.store(id);
  return id;
}

void ChildProcess::untrack_for_exit(std::uint64_t entry) {
  if (entry == 0) return;
  std::shared_ptr<Child> dropped;  // released outside the lock
  auto& r = ExitTracking::get();
  std::lock_guard lock(r.mutex);
  if (auto it = r.children.find(entry); it != r.children.end()) {
    dropped = std::move(it->second);
    r.children.erase(it);
  }
}

void ChildProcess::kill_tracked() {
  auto& r = ExitTracking::get();
  std::lock_guard lock(r.mutex);
  for (auto& [id, child] : r.children) {
    // The group even of a child that has exited: what it started may run on.
    (void)child->kill_group();
    // Kept referenced: destroying a child's exit watcher from an exit hook
    // would reach into the runtime's I/O driver.
    r.kept.push_back(std::move(child));
  }
  r.children.clear();
}

}  // namespace velnor
