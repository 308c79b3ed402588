#include "process/commands.hpp"

#include <utility>

namespace velnor {

Result<std::uint64_t> Commands::spawn(asio::any_io_executor ex,
                                      const std::vector<std::string>& command,
                                      const std::optional<std::string>& cwd,
                                      const std::map<std::string, std::string>& env) {
  auto spawned = ChildProcess::spawn(ex, command, cwd, env, ChildProcess::Stderr::Merge);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  auto out = spawned->take_stdout();
  if (!out) return std::unexpected(std::move(out.error()));
  (void)spawned->take_stdin();  // no input: the command reads end of file
  (void)spawned->track_for_exit();  // killed at exit too; dropping the handle untracks it
  auto command_held = std::make_shared<Command>(Command{std::move(*spawned), std::move(*out)});
  std::lock_guard lock(mutex_);
  commands_.emplace(++next_, std::move(command_held));
  return next_;
}

std::shared_ptr<Commands::Command> Commands::find(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  auto it = commands_.find(handle);
  return it == commands_.end() ? nullptr : it->second;
}

asio::awaitable<Result<std::optional<std::string>>> Commands::read(std::uint64_t handle,
                                                                   std::size_t max) {
  auto command = find(handle);
  if (!command) co_return std::unexpected(VelnorError::other("no such process"));
  co_return co_await read_some(command->out, max);
}

asio::awaitable<Result<int>> Commands::wait(std::uint64_t handle) {
  auto command = find(handle);
  if (!command) co_return std::unexpected(VelnorError::other("no such process"));
  co_return co_await command->process.wait_exit();
}

Result<std::monostate> Commands::kill(std::uint64_t handle) {
  auto command = find(handle);
  if (!command) return std::unexpected(VelnorError::other("no such process"));
  // The whole group, also once the command has exited: what it started in
  // the background is part of it.
  if (command->process.kill_now() != 0) {
    return std::unexpected(VelnorError::transport("failed to kill a command"));
  }
  return std::monostate{};
}

void Commands::release(std::uint64_t handle) {
  std::shared_ptr<Command> command;
  {
    std::lock_guard lock(mutex_);
    auto it = commands_.find(handle);
    if (it == commands_.end()) return;
    command = std::move(it->second);
    commands_.erase(it);
  }
  // Killed now, even while a read or a wait still holds the handle; dropping
  // the last hold reaps it.
  (void)command->process.kill_now();
}

std::size_t Commands::count() {
  std::lock_guard lock(mutex_);
  return commands_.size();
}

void Commands::kill_all() {
  std::map<std::uint64_t, std::shared_ptr<Command>> commands;
  {
    std::lock_guard lock(mutex_);
    commands.swap(commands_);  // each is reaped as its last hold goes
  }
  for (auto& [handle, command] : commands) (void)command->process.kill_now();
}

}  // namespace velnor
