// The commands a client runs for its agent (its terminals), by number: each
// started with stdout and stderr in one pipe and no input, killed (as a
// group) when released, when all are killed, or when the host exits.
#pragma once

#include "base/error.hpp"
#include "process/child_process.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velnor {

class Commands {
 public:
  // Starts `command` with its pipe on `ex`; its number, never 0.
  Result<std::uint64_t> spawn(asio::any_io_executor ex, const std::vector<std::string>& command,
                              const std::optional<std::string>& cwd,
                              const std::map<std::string, std::string>& env);
  // The next piece of output (at most `max` bytes); nothing at its end.
  asio::awaitable<Result<std::optional<std::string>>> read(std::uint64_t handle, std::size_t max);
  // The wait status once the command has exited.
  asio::awaitable<Result<int>> wait(std::uint64_t handle);
  Result<std::monostate> kill(std::uint64_t handle);
  void release(std::uint64_t handle);
  std::size_t count();
  // Every command is forgotten and its group killed.
  void kill_all();

 private:
  struct Command {
    ChildProcess process;
    ChildProcess::Pipe out;
  };
  std::shared_ptr<Command> find(std::uint64_t handle);

  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Command>> commands_;
  std::uint64_t next_ = 0;
};

}  // namespace velnor
