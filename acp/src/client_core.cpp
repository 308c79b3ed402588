// The client core's connection: connect and the handshake, settings, the
// agent's terminals and stderr, the state readers and disconnect.
#include "acp/client_core.hpp"
#include "client_core_shared.hpp"

#include "acp/update_line.hpp"
#include "base/log.hpp"
#include "vantle/component.hpp"
#include "vantle/jsonrpc/handlers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <limits>
#include <unistd.h>

namespace velnor::client {

namespace {

// One write, so the line is not interleaved with other output.
void write_stderr_line(const std::string& line) {
  // A partial write continues from where it stopped and an interrupted write is retried. Any other
  // error, or a write of zero bytes, drops the rest of the line without reporting it.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Completes once the agent has exited; never when its exit cannot be watched.
vantle::Task agent_exit(asio::awaitable<Result<int>> exited) {
  // A failed wait has no status, so the task parks for good and end_input_after never fires. An
  // exit with any status completes with an empty outcome.
  auto status = co_await std::move(exited);
  if (!status) (void)co_await vantle::pending_forever();
  co_return vantle::Outcome{};
}

// The channel ends and options acp_task needs. They are held behind a shared_ptr that the
// with_spawned lambda captures, and are moved out once when the connection spawns its task.
struct TaskStart {
  rt::Receiver<AcpCommand> commands;
  rt::Sender<StreamEvent> updates;
  HandshakeSender handshake;
  TaskOptions options;
};

}  // namespace

// ---------------------------------------------------------------- helpers

std::string current_directory() {
  // Tries 256 bytes first and doubles on ERANGE. The stop test comes before doubling, so sizes run
  // 256, 512, …, 1 MiB, then one last try at 2 MiB. After that, or on any other error, it returns
  // an empty string.
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      // getcwd leaves a NUL-terminated path in a larger buffer, so the string is cut back to the
      // path's own length before conversion.
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return velnor::lossy_utf8(buf);
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

// The event is taken by value, so each field can be moved. Each variant sets the kind and only the
// fields that kind uses. Begin and Loaded return a default SessionUpdate.
SessionUpdate to_session_update(StreamEvent event) {
  SessionUpdate u;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::TextDelta>) {
          u.kind = UpdateKind::TextDelta;
          u.text = std::move(e.text);
        } else if constexpr (std::is_same_v<T, ev::ThoughtDelta>) {
          u.kind = UpdateKind::ThoughtDelta;
          u.text = std::move(e.text);
        } else if constexpr (std::is_same_v<T, ev::ToolUseStart>) {
          u.kind = UpdateKind::ToolUseStart;
          u.tool_use_id = std::move(e.tool_use_id);
          u.tool_name = std::move(e.tool_name);
          u.tool_input = std::move(e.tool_input);
          u.tool_kind = std::move(e.tool_kind);
          u.tool_status = std::move(e.tool_status);
        } else if constexpr (std::is_same_v<T, ev::ToolUseUpdate>) {
          u.kind = UpdateKind::ToolUseUpdate;
          u.tool_use_id = std::move(e.tool_use_id);
          u.tool_status = std::move(e.tool_status);
          u.tool_content = std::move(e.tool_content);
          u.tool_locations = std::move(e.tool_locations);
        } else if constexpr (std::is_same_v<T, ev::ToolUseEnd>) {
          u.kind = UpdateKind::ToolUseEnd;
          u.tool_use_id = std::move(e.tool_use_id);
        } else if constexpr (std::is_same_v<T, ev::ModeChange>) {
          u.kind = UpdateKind::ModeChange;
          u.mode_id = std::move(e.mode_id);
        } else if constexpr (std::is_same_v<T, ev::Plan>) {
          u.kind = UpdateKind::Plan;
          u.plan_json = std::move(e.plan_json);
        } else if constexpr (std::is_same_v<T, ev::ConfigUpdate>) {
          u.kind = UpdateKind::ConfigUpdate;
          u.config_json = std::move(e.config_json);
        } else if constexpr (std::is_same_v<T, ev::CommandsUpdate>) {
          u.kind = UpdateKind::CommandsUpdate;
          u.commands_json = std::move(e.commands_json);
        } else if constexpr (std::is_same_v<T, ev::Usage>) {
          u.kind = UpdateKind::Usage;
          u.usage_json = std::move(e.usage_json);
        } else if constexpr (std::is_same_v<T, ev::SessionInfo>) {
          u.kind = UpdateKind::SessionInfo;
          u.session_info_json = std::move(e.session_info_json);
        } else if constexpr (std::is_same_v<T, ev::Done>) {
          u.kind = UpdateKind::Done;
          u.stop_reason = std::move(e.stop_reason);
        } else if constexpr (std::is_same_v<T, ev::Extension>) {
          // Extension events come out as the RateLimit kind. Params that do not parse become null.
          // For example, method "m" with params "oops" gives {"method":"m","params":null}. If
          // serialization fails, the text "{}" is used.
          u.kind = UpdateKind::RateLimit;
          auto params = velnor::parse_json_lenient(e.params_json);
          Json j{{"method", e.method}, {"params", params ? std::move(*params) : Json()}};
          u.rate_limit_json = velnor::to_python_json_text(j).value_or("{}");
        }
        // Begin and Loaded are markers that readers skip.
      },
      event);
  return u;
}

// ---------------------------------------------------------------- building blocks

asio::awaitable<Result<ClientCore::Entered>> ClientCore::enter() {
  // Lock order is inner_mutex_ first, then turns_mutex_ while it is still held. The result copies
  // the command sender, the current session and the initialized flag, so the caller can send
  // without holding either lock.
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
  std::optional<std::string> session;
  {
    std::lock_guard lock(turns_mutex_);
    session = current_session_;
  }
  co_return Entered{inner_->command_tx, std::move(session), inner_->initialized};
}

// Without a live connection the id is dropped. The coroutine never suspends, so the lock_guard
// does not span a suspension.
asio::awaitable<void> ClientCore::remember_session(const std::string& id) {
  std::lock_guard lock(turns_mutex_);
  if (connected_) current_session_ = id;
  co_return;
}

// connect increments connection_serial_. An id learned on an earlier connection is therefore
// ignored once a newer one is up.
void ClientCore::remember_session_now(std::uint64_t serial, const std::string& id) {
  std::lock_guard lock(turns_mutex_);
  if (connected_ && serial == connection_serial_) current_session_ = id;
}

// Two distinct errors: never connected or already torn down (kNotConnected), versus connected but
// with the connection gone or closed (kTaskClosed). The caller gets its own copy of the connection
// handle.
Result<vantle::JrConnectionCx> ClientCore::live_connection() {
  std::lock_guard lock(turns_mutex_);
  if (!connected_) return std::unexpected(connection_error(kNotConnected));
  if (!cx_ || cx_->is_closed()) return std::unexpected(connection_error(kTaskClosed));
  return *cx_;
}

// ---------------------------------------------------------------- connect

void ClientCore::set_full_updates(bool enabled) {
  // connect reads this when it picks the handler chain, so a change applies from the next connect
  // on.
  std::lock_guard lock(turns_mutex_);
  full_updates_ = enabled;
}

// Copied into TaskOptions at connect, so it reaches the agent in the next handshake.
void ClientCore::set_identity(std::string name, std::string version,
                              std::optional<std::string> title) {
  std::lock_guard lock(turns_mutex_);
  identity_.name = std::move(name);
  identity_.version = std::move(version);
  identity_.title = std::move(title);
}

void ClientCore::set_capabilities(std::optional<std::string> capabilities_json) {
  std::lock_guard lock(turns_mutex_);
  identity_.capabilities_json = std::move(capabilities_json);
}

// Spawns the agent and wires its stdin and stdout into a JSON-RPC connection with handlers. It
// spawns acp_task, which runs the handshake, and waits for that result on a oneshot. Only after a
// good handshake is the connection's state published into the client. Every early return leaves
// the agent with `process`.
asio::awaitable<Result<Capabilities>> ClientCore::connect(std::shared_ptr<PermissionAsker> asker,
                                                          std::shared_ptr<RequestAnswerer> answerer) {
  rt::Runtime* runtime = rt::Runtime::get();
  if (!runtime) co_return std::unexpected(VelnorError::other("runtime unavailable"));
  // The agent's pipes and the connection live on the client's worker.
  auto ex = worker_.executor(*runtime);
  // Settings are snapshotted under one lock. The previous connection's end error and exit status
  // are cleared so they are not reported for this one.
  bool capture = false;
  std::size_t max_line_length = 0;
  std::shared_ptr<TranscriptRecorder> recorder;
  {
    std::lock_guard lock(turns_mutex_);
    capture = capture_stderr_;
    recorder = recorder_;
    max_line_length = max_line_length_;
    end_error_.reset();
    agent_exit_status_.reset();
  }
  // The agent's stderr is piped only when capture is on. Otherwise it shares this process's
  // stderr.
  auto spawned = ChildProcess::spawn(ex, config_.command, config_.cwd, config_.env,
                                     capture ? ChildProcess::Stderr::Pipe
                                             : ChildProcess::Stderr::Inherit);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  ChildProcess process = std::move(*spawned);
  // Stays 0 without a recorder.
  std::uint64_t recorded_as = 0;
  if (recorder) {
    recorded_as = recorder->start(config_.command, config_.cwd);
    // However the agent ends (a failed handshake, a crash, a disconnect).
    process.on_exit([recorder, recorded_as](int status) { recorder->exit(recorded_as, status); });
  }
  // Until it is handed to the client state, `process` kills and reaps the
  // agent on every way out of here, a cancelled connect included; an
  // interpreter exit meanwhile kills it through this entry.
  std::uint64_t exit_entry = process.track_for_exit();
  auto in = process.take_stdin();
  if (!in) {
    co_return std::unexpected(std::move(in.error()));
  }
  auto out = process.take_stdout();
  if (!out) {
    co_return std::unexpected(std::move(out.error()));
  }
  // The stderr recorder is stored next to the pipe, so read_stderr records chunks into the same
  // recorder that recorded this agent's start.
  if (capture) {
    auto err = process.take_stderr();
    if (err) {
      std::lock_guard lock(turns_mutex_);
      stderr_ = std::make_shared<ChildProcess::Pipe>(std::move(*err));
      stderr_recorder_ = recorder;
    }
  }

  // Commands flow to acp_task. Stream events flow from acp_task and the notification handlers to
  // the readers. The oneshot carries the handshake's single result back here.
  auto [command_tx, command_rx] = rt::channel<AcpCommand>(kCommandCapacity);
  auto [update_tx, update_rx] = rt::channel<StreamEvent>(kUpdateCapacity);
  auto [handshake_tx, handshake_rx] = rt::oneshot<Result<Handshake>>();

  // The sequence counter and identity are copied under the lock. acp_task then owns its copy with
  // no further locking.
  TaskOptions options;
  bool full = false;
  {
    std::lock_guard lock(turns_mutex_);
    options = TaskOptions{seq_, identity_};
    full = full_updates_;
  }
  // These three senders and update_tx feed one queue. `answers` is kept in answers_ after a good
  // handshake.
  rt::Sender<StreamEvent> session_updates = update_tx;
  rt::Sender<StreamEvent> ext_updates = update_tx;
  rt::Sender<StreamEvent> answers = update_tx;
  // The common updates are read straight off the agent's lines.
  auto hooks = std::make_shared<ClientLineHooks>(update_tx, full, recorder);
  // Only with loop_reading_ set. The hooks then serve the agent's requests and notifications on
  // the loop that reads its output (see serve_here below).
  std::shared_ptr<vantle::DrivenInput> driven;
  {
    std::lock_guard lock(turns_mutex_);
    if (loop_reading_) driven = std::make_shared<vantle::DrivenInput>();
  }
  // start is released right after the chain is built, so only the spawned lambda keeps it alive.
  auto start = std::make_shared<TaskStart>(TaskStart{std::move(command_rx), std::move(update_tx),
                                                     std::move(handshake_tx), std::move(options)});
  // The parts every client has: agent requests and the background task.
  auto finish = [&](auto chain) {
    return std::move(chain)
        .template with_request_handler<schema::RequestPermissionRequest>(
            [asker](schema::RequestPermissionRequest r,
                    vantle::JrRequestCx<schema::RequestPermissionResponse> rcx) {
              return spawn_permission_request(asker, std::move(r), std::move(rcx));
            })
        .template with_request_handler<RawRequest>(
            [answerer](RawRequest r, vantle::JrRequestCx<Json> rcx) {
              return spawn_raw_request(answerer, std::move(r), std::move(rcx));
            })
        .with_spawned([start](vantle::JrConnectionCx cx) {
          return acp_task(std::move(cx), std::move(start->commands), std::move(start->updates),
                          std::move(start->handshake), std::move(start->options));
        })
        // An agent that exits while something it started still holds its
        // output open has said all it will: its output ends shortly after.
        .connect_to(vantle::ByteStreams(std::move(*in), std::move(*out))
                        .end_input_after(agent_exit(process.wait_exit()), std::chrono::seconds(2))
                        .max_line_length(max_line_length)
                        .with_hooks(hooks)
                        .driven_by(driven));
  };
  // With full updates on, one raw handler passes every notification through. Otherwise session
  // updates and agent notifications each get a typed handler.
  auto conn =
      full ? finish(vantle::JrHandlerChain().name("velnor-sdk").with_notification_handler<RawNotification>(
                 [session_updates](RawNotification n, vantle::JrConnectionCx) {
                   return on_raw_notification(session_updates, std::move(n));
                 }))
           : finish(vantle::JrHandlerChain()
                        .name("velnor-sdk")
                        .with_notification_handler<schema::SessionNotification>(
                            [session_updates](schema::SessionNotification n, vantle::JrConnectionCx) {
                              return on_session_update(session_updates, std::move(n));
                            })
                        .with_notification_handler<schema::AgentNotification>(
                            [ext_updates](schema::AgentNotification n, vantle::JrConnectionCx) {
                              return on_agent_notification(ext_updates, std::move(n));
                            }));
  start.reset();
  // An empty connection gets the same error text as a handshake that never arrives.
  if (!conn) {
    co_return std::unexpected(
        connection_error("ACP background task dropped before sending capabilities"));
  }
  vantle::JrConnectionCx cx = conn->cx();
  // A loop that reads the agent's output serves its requests and
  // notifications there too.
  if (driven) hooks->serve_here(cx.without_tasks());
  // The completion handler holds only a weak pointer, so serving never keeps the client alive.
  // error_line_ is captured by value so the flag can still be read after the client is gone. When
  // serving ends, answers_ is dropped; on failure the error text is stored, optionally written to
  // stderr, and logged.
  asio::co_spawn(asio::make_strand(ex), std::move(*conn).serve(),
                 [weak = weak_from_this(), error_line = error_line_](std::exception_ptr,
                                                                     vantle::Outcome r) {
                   if (auto self = weak.lock()) {
                     // Answers still due are queued by their requests' own
                     // senders; none is sent any more.
                     std::lock_guard lock(self->turns_mutex_);
                     self->answers_.reset();
                   }
                   if (!r) {
                     std::string text = r.error().to_string();
                     if (auto self = weak.lock()) {
                       std::lock_guard lock(self->turns_mutex_);
                       self->end_error_ = text;
                     }
                     if (error_line->load()) {
                       write_stderr_line("velnor-sdk: ACP background task error: " + text + "\n");
                     }
                     VELNOR_LOG(velnor::log::Level::Error, "client",
                                "ACP background task error: " + text);
                   }
                 });

  // acp_task returns without sending when the handshake failed on the connection itself (local
  // kind not No). That drops the sender, and recv then yields nothing here.
  auto handshake = co_await handshake_rx.recv();
  if (!handshake) {
    // Most often the agent has exited; its status says why, so it is kept
    // for the caller (the connection's end comes before the exit is seen).
    using namespace asio::experimental::awaitable_operators;
    // Waits up to 500 ms for the exit. Whichever finishes first wins.
    asio::steady_timer timer(ex, std::chrono::milliseconds(500));
    auto exited = co_await (process.wait_exit() || timer.async_wait(asio::use_awaitable));
    std::optional<int> status;
    // Index 0 is the exit wait. A status is kept only when the exit came first and its wait
    // succeeded; a timeout leaves none.
    if (auto* s = std::get_if<0>(&exited); s && *s) status = **s;
    {
      std::lock_guard lock(turns_mutex_);
      failed_agent_status_ = status;
    }
    co_return std::unexpected(
        connection_error("ACP background task dropped before sending capabilities"));
  }
  // Protocol failures that acp_task sent through the handshake channel.
  if (!*handshake) co_return std::unexpected(std::move(handshake->error()));

  // How the agent ended, for whoever reports a turn it cut short.
  process.on_exit([weak = weak_from_this()](int status) {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->turns_mutex_);
      self->agent_exit_status_ = status;
    }
  });
  {
    // Lock order is update_mutex_, then turns_mutex_. The queue, connection, answers, driven state
    // and flags are all published under both. The serial bump makes remember_session_now ignore
    // ids from older connections, and the session id starts empty.
    auto guard = co_await update_mutex_.lock();
    update_rx_ = std::move(update_rx);
    std::lock_guard lock(turns_mutex_);
    turns_.queue_ended();  // nothing of an earlier connection is left to discard
    cx_ = cx;
    answers_ = std::move(answers);
    driven_hooks_ = driven ? hooks : nullptr;
    driven_ = std::move(driven);
    loop_taken_.store(false);
    connected_ = true;
    ++connection_serial_;
    current_session_.reset();
  }
  // Copied before the handshake's other fields are moved into ClientInner.
  Capabilities caps = (*handshake)->capabilities;
  {
    auto guard = co_await inner_mutex_.lock();
    // Any earlier connection's state is destroyed before the new one is emplaced.
    inner_.reset();
    inner_.emplace(ClientInner{std::move(process), caps, std::move((*handshake)->agent_info), std::move(command_tx), true,
                               std::move((*handshake)->auth_methods_json), std::move(cx),
                               exit_entry, std::move((*handshake)->result_json), recorder,
                               recorded_as});
  }
  co_return caps;
}

// Terminals are tracked by commands_ on the same worker executor as the agent. The handle it
// returns is what the read, wait, kill and release calls below take.
Result<std::uint64_t> ClientCore::spawn_process(std::vector<std::string> command,
                                                std::optional<std::string> cwd,
                                                std::map<std::string, std::string> env) {
  rt::Runtime* runtime = rt::Runtime::get();
  if (!runtime) return std::unexpected(VelnorError::other("runtime unavailable"));
  return commands_.spawn(worker_.executor(*runtime), command, cwd, env);
}

asio::awaitable<Result<std::optional<std::string>>> ClientCore::read_process(std::uint64_t handle,
                                                                             std::size_t max) {
  return commands_.read(handle, max);
}

asio::awaitable<Result<int>> ClientCore::wait_process(std::uint64_t handle) {
  return commands_.wait(handle);
}

Result<std::monostate> ClientCore::kill_process(std::uint64_t handle) {
  return commands_.kill(handle);
}

void ClientCore::release_process(std::uint64_t handle) { commands_.release(handle); }

std::size_t ClientCore::process_count() { return commands_.count(); }

void ClientCore::set_capture_stderr(bool enabled) {
  std::lock_guard lock(turns_mutex_);
  capture_stderr_ = enabled;
}

void ClientCore::set_recorder(std::shared_ptr<TranscriptRecorder> recorder) {
  std::lock_guard lock(turns_mutex_);
  recorder_ = std::move(recorder);
}

std::shared_ptr<TranscriptRecorder> ClientCore::recorder() {
  std::lock_guard lock(turns_mutex_);
  return recorder_;
}

void ClientCore::set_error_line(bool enabled) { error_line_->store(enabled); }

void ClientCore::set_max_line_length(std::size_t bytes) {
  std::lock_guard lock(turns_mutex_);
  max_line_length_ = bytes;
}

// Not having a pipe is not an error: with stderr capture off (or no pipe taken) this returns an
// empty optional.
asio::awaitable<Result<std::optional<std::string>>> ClientCore::read_stderr(std::size_t max) {
  std::shared_ptr<ChildProcess::Pipe> pipe;
  std::shared_ptr<TranscriptRecorder> recorder;
  {
    std::lock_guard lock(turns_mutex_);
    pipe = stderr_;
    recorder = stderr_recorder_;
  }
  if (!pipe) co_return std::optional<std::string>();
  auto r = co_await read_some(*pipe, max);
  // Only successful reads are recorded. An empty read result reaches the recorder as nullopt.
  if (recorder && r) {
    recorder->stderr_chunk(*r ? std::optional<std::string_view>(**r) : std::nullopt);
  }
  co_return r;
}

// Written by connect when the handshake is lost, with the agent's status if it exited within 500
// ms.
std::optional<int> ClientCore::failed_agent_status() {
  std::lock_guard lock(turns_mutex_);
  return failed_agent_status_;
}

// Set when serving ends with an error. connect clears it at the start.
std::optional<std::string> ClientCore::end_error() {
  std::lock_guard lock(turns_mutex_);
  return end_error_;
}

asio::awaitable<Result<std::optional<std::string>>> ClientCore::initialize_result() {
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
  co_return std::optional(inner_->initialize_json);
}

// ---------------------------------------------------------------- state readers

asio::awaitable<Result<std::optional<Capabilities>>> ClientCore::capabilities() {
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
  co_return inner_->capabilities;
}

asio::awaitable<Result<std::optional<std::string>>> ClientCore::agent_info() {
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
  co_return inner_->agent_info;
}

asio::awaitable<Result<std::optional<std::string>>> ClientCore::auth_methods() {
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
  co_return inner_->auth_methods_json;
}

// Zero grace skips the graceful close and goes straight to the kill.
asio::awaitable<Result<std::monostate>> ClientCore::disconnect() {
  co_return co_await disconnect_gracefully(std::chrono::milliseconds(0));
}

asio::awaitable<Result<std::monostate>> ClientCore::disconnect_gracefully(
    std::chrono::milliseconds grace) {
  // inner_mutex_ is held throughout, so connect's emplace and the state readers wait for it.
  // Without a connection, disconnect succeeds and does nothing.
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::monostate{};
  // Closes the connection and the command queue, then lets the agent exit for up to `grace` before
  // it is terminated.
  if (grace.count() > 0) {
    // Closing the connection closes the agent's input: the end an agent sees
    // when its client is done. Turns in flight end with the connection.
    if (auto cx = [&] {
          std::lock_guard lock(turns_mutex_);
          return cx_;
        }()) {
      cx->close();
    }
    inner_->command_tx.close();
    rt::Runtime* runtime = rt::Runtime::get();
    if (runtime) co_await inner_->process.wait_then_terminate(worker_.executor(*runtime), grace);
  }
  // Never wait for room here: a turn that never ends may hold the queue full,
  // and killing the agent ends the task anyway. Closing the queue makes later
  // commands fail at once instead of racing the connection's end.
  AcpCommand shutdown{cmd::Shutdown{}};
  (void)inner_->command_tx.try_send(shutdown);
  inner_->command_tx.close();
  {
    // connected_ stays set. From here, live_connection reports kTaskClosed instead of
    // kNotConnected.
    std::lock_guard lock(turns_mutex_);
    cx_.reset();
    answers_.reset();
  }
  // exit_entry is swapped for 0, so a later disconnect does not untrack the same entry again.
  ChildProcess::untrack_for_exit(std::exchange(inner_->exit_entry, 0));
  // Terminals started through spawn_process end with the agent.
  commands_.kill_all();
  // The kill's result is what disconnect returns.
  auto killed = co_await inner_->process.kill();
  // In the transcript before disconnect returns, not only when the watcher
  // gets to it.
  if (inner_->recorder) {
    if (auto status = inner_->process.exit_status()) inner_->recorder->exit(inner_->recorded_as, *status);
  }
  co_return killed;
}

}  // namespace velnor::client
