// The agent child process and its two pipes.
//
// The child is started with piped stdin/stdout and the host's stderr. The
// pipes are handed out once each, to the connection that talks to the agent.
// Exit is observed through a pidfd on the I/O driver, so no thread waits for
// the child and a dropped handle still reaps it once it exits.
#pragma once

#include "error/error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velnor {

class AgentProcess {
 public:
  using Pipe = asio::posix::stream_descriptor;

  // Starts `command` (program first; looked up on PATH) in `cwd` (or the host's
  // directory) with the host environment plus `env` (overriding). Completes
  // without suspending the caller.
  static Result<AgentProcess> spawn(asio::any_io_executor ex,
                                    const std::vector<std::string>& command,
                                    const std::optional<std::string>& cwd,
                                    const std::map<std::string, std::string>& env);

  AgentProcess(AgentProcess&&) noexcept = default;
  AgentProcess& operator=(AgentProcess&&) noexcept = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  // Closes the pipes still held; an unwaited child is reaped in the
  // background once it exits (it is not killed).
  ~AgentProcess();

  Result<Pipe> take_stdin();
  Result<Pipe> take_stdout();

  // SIGKILL, close stdin, wait for the exit. Succeeds on an already reaped child.
  asio::awaitable<Result<std::monostate>> kill();

  pid_t pid() const;
  // The wait status once the child has been reaped.
  std::optional<int> exit_status() const;

 private:
  struct Child;
  explicit AgentProcess(std::shared_ptr<Child> child, Pipe in, Pipe out);

  std::shared_ptr<Child> child_;
  std::optional<Pipe> stdin_;
  std::optional<Pipe> stdout_;
};

}  // namespace velnor
