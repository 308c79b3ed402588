// A child process and its pipes: the one way this library starts, signals,
// reaps and kills a process, for the agent and the commands run for it alike.
//
// The child is started with piped stdin/stdout and the host's stderr (or its
// stderr merged into stdout, or piped too). The pipes are handed out once
// each, to whoever talks to the child (the agent's connection, say).
// Exit is observed through a pidfd on the I/O driver, so no thread waits for
// the child. The child leads a process group of its own, and every kill
// signals that whole group: an agent started through a wrapper or a shell
// leaves nothing running. A handle dropped kills the group and reaps the
// child in the background: a failed or abandoned connect never leaves an
// agent running. The child is reaped only then (or by kill()): until it is,
// its group id cannot be taken by another process.
#pragma once

#include "base/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velnor {

class ChildProcess {
 public:
  using Pipe = asio::posix::stream_descriptor;

  // Starts `command` (program first; looked up on PATH) in `cwd` (or the host's
  // directory) with the host environment plus `env` (overriding). Completes
  // without suspending the caller.
  // Where the child's stderr goes: the host's (the default), its stdout pipe
  // (for commands whose whole output is wanted), or a pipe of its own
  // handed out by take_stderr().
  enum class Stderr { Inherit, Merge, Pipe };
  static Result<ChildProcess> spawn(asio::any_io_executor ex,
                                    const std::vector<std::string>& command,
                                    const std::optional<std::string>& cwd,
                                    const std::map<std::string, std::string>& env,
                                    Stderr stderr_mode = Stderr::Inherit);

  ChildProcess(ChildProcess&&) noexcept = default;
  // The child this handle held before is dropped as by the destructor.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the pipes still held; the child's process group gets SIGKILL
  // unless the child was reaped, and the child is reaped in the background.
  ~ChildProcess();

  Result<Pipe> take_stdin();
  Result<Pipe> take_stdout();
  Result<Pipe> take_stderr();

  // SIGKILL to the process group, close stdin, wait for the exit, reap.
  // Succeeds on an already reaped child.
  asio::awaitable<Result<std::monostate>> kill();
  // SIGKILL to the process group without waiting: 0 or the errno. Does
  // nothing once the child is reaped.
  int kill_now();
  // The same with SIGTERM: asks the group to end (the agent may clean up).
  int terminate_now();
  // Gives the child up to `grace` to exit by itself; then asks its group to
  // end (SIGTERM) and gives it up to `grace` again. Kills nothing: kill()
  // follows. The timers run on `ex`.
  asio::awaitable<void> wait_then_terminate(asio::any_io_executor ex,
                                            std::chrono::milliseconds grace);

  // Completes with the wait status once the child has exited on its own or
  // been killed. The awaitable holds the child, not this handle, so it may
  // outlive a moved-from or destroyed handle; any number may wait at once.
  asio::awaitable<Result<int>> wait_exit() const;
  // Calls `exited` with the wait status once the child has exited, from the
  // executor it was spawned on; never when watching it fails. Lighter than a
  // coroutine kept waiting, for whoever only wants to be told.
  void on_exit(std::function<void(int)> exited) const;

  pid_t pid() const;

  // Agents still connected when the host process exits are killed, so that
  // none of them outlives the process or holds up whoever waits for its
  // pipes. track_for_exit() remembers the child until untrack_for_exit() is
  // given the entry it returned (0: nothing to track; ignored when untracked).
  // kill_tracked() SIGKILLs the process group of every tracked child not yet
  // reaped, the same way kill() does, and forgets them all; it makes only
  // system calls, so an exit hook may call it. kill() and dropping the handle
  // untrack the child themselves. A forked process starts with an empty
  // registry, and never signals or reaps a child through a handle it
  // inherited: those are its parent's.
  std::uint64_t track_for_exit() const;
  static void untrack_for_exit(std::uint64_t entry);
  static void kill_tracked();

  // The wait status once the child has exited.
  std::optional<int> exit_status() const;

 private:
  struct Child;
  struct ExitTracking;
  explicit ChildProcess(std::shared_ptr<Child> child, Pipe in, Pipe out,
                        std::optional<Pipe> err = std::nullopt);
  void drop_child() noexcept;

  std::shared_ptr<Child> child_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
  std::optional<Pipe> stderr_;
};

// The next piece of what `pipe` brings (at most `max` bytes); nothing once it
// has ended.
asio::awaitable<Result<std::optional<std::string>>> read_some(ChildProcess::Pipe& pipe,
                                                               std::size_t max);

}  // namespace velnor
