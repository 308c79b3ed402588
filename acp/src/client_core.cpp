#include "acp/client_core.hpp"

#include "runtime/runtime.hpp"

#include "acp/schema.hpp"
#include "acp/update_line.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "vantle/component.hpp"
#include "vantle/jsonrpc/handlers.hpp"

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <limits>
#include <asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace velnor::client {

namespace schema = velnor::schema;
using vantle::Json;

namespace {

constexpr const char* kNotConnected = "client not connected";
constexpr const char* kTaskClosed = "background task closed";
constexpr const char* kNoUpdates = "update channel not initialized";

VelnorError connection_error(const char* text) { return VelnorError::connection(text); }

using vantle::python_json_text_or;
using vantle::parse_json_if;

// A JSON object member that is a string, if any.
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One write, so the line is not interleaved with other output.
void write_stderr_line(const std::string& line) {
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
  auto status = co_await std::move(exited);
  if (!status) (void)co_await vantle::pending_forever();
  co_return vantle::Outcome{};
}

// The run an item ends (0 for any other item).
std::uint64_t run_ended_by(const StreamEvent& item) {
  if (auto* d = std::get_if<ev::Done>(&item)) return d->seq;
  if (auto* l = std::get_if<ev::Loaded>(&item)) return l->seq;
  return 0;
}

struct TaskStart {
  rt::Receiver<AcpCommand> commands;
  rt::Sender<StreamEvent> updates;
  HandshakeSender handshake;
  TaskOptions options;
};

}  // namespace

// ---------------------------------------------------------------- helpers

std::string current_directory() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return vantle::lossy_utf8(buf);
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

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
          u.kind = UpdateKind::RateLimit;
          auto params = vantle::parse_json_lenient(e.params_json);
          Json j{{"method", e.method}, {"params", params ? std::move(*params) : Json()}};
          u.rate_limit_json = vantle::to_python_json_text(j).value_or("{}");
        }
        // Begin and Loaded are markers that readers skip.
      },
      event);
  return u;
}

// ---------------------------------------------------------------- building blocks

asio::awaitable<Result<ClientCore::Entered>> ClientCore::enter() {
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
  std::optional<std::string> session;
  {
    std::lock_guard lock(turns_mutex_);
    session = current_session_;
  }
  co_return Entered{inner_->command_tx, std::move(session), inner_->initialized};
}

asio::awaitable<void> ClientCore::remember_session(const std::string& id) {
  std::lock_guard lock(turns_mutex_);
  if (connected_) current_session_ = id;
  co_return;
}

void ClientCore::remember_session_now(std::uint64_t serial, const std::string& id) {
  std::lock_guard lock(turns_mutex_);
  if (connected_ && serial == connection_serial_) current_session_ = id;
}

Result<vantle::JrConnectionCx> ClientCore::live_connection() {
  std::lock_guard lock(turns_mutex_);
  if (!connected_) return std::unexpected(connection_error(kNotConnected));
  if (!cx_ || cx_->is_closed()) return std::unexpected(connection_error(kTaskClosed));
  return *cx_;
}

template <class T, class R, class Map>
void ClientCore::start_request(const R& request, const char* dropped_text, Map map, Done<T> done,
                               bool short_wait) {
  auto cx = live_connection();
  if (!cx) {
    done(std::unexpected(std::move(cx.error())));
    return;
  }
  // The reply is read on this client's worker: it polls for it rather than
  // sleeping through the short wait.
  std::shared_ptr<rt::AwakeReplyWait> reply_wait;
  // Not for a long wait (a turn), nor where the caller reads the reply:
  // then no worker has anything to poll for.
  rt::Runtime* runtime = short_wait && !loop_taken_.load(std::memory_order_relaxed)
                             ? rt::Runtime::peek()
                             : nullptr;
  if (runtime) {
    reply_wait = std::make_shared<rt::AwakeReplyWait>(worker_.get(*runtime));
  }
  auto response = cx->send_request(request);
  std::move(response).then([dropped_text, map = std::move(map),
                            done = std::move(done),
                            reply_wait = std::move(reply_wait)](auto outcome) mutable {
    reply_wait.reset();
    if (outcome) {
      done(map(std::move(*outcome)));
      return;
    }
    // Failures of the connection rather than of the request read as they
    // did when requests went through the background task.
    const vantle::AcpError& e = outcome.error();
    if (e.local == vantle::AcpError::Local::NotSent) {
      done(std::unexpected(connection_error(kTaskClosed)));
    } else if (dropped_text && e.local == vantle::AcpError::Local::NoResponse) {
      done(std::unexpected(connection_error(dropped_text)));
    } else {
      done(std::unexpected(protocol_error(e)));
    }
  });
}

template <class T, class Start>
asio::awaitable<Result<T>> ClientCore::awaited(Start start) {
  auto [tx, rx] = rt::oneshot<Result<T>>();
  auto sender = std::make_shared<rt::OneshotSender<Result<T>>>(std::move(tx));
  start(Done<T>([sender](Result<T> r) { sender->send(std::move(r)); }));
  sender.reset();
  auto reply = co_await rx.recv();
  // `done` is always called; a reply that vanished means the runtime is going.
  if (!reply) co_return std::unexpected(connection_error(kTaskClosed));
  co_return std::move(*reply);
}

template <class Reply, class MakeCommand>
asio::awaitable<Result<Reply>> ClientCore::request(MakeCommand make, const char* dropped_text) {
  auto entered = co_await enter();
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  auto [tx, rx] = rt::oneshot<Result<Reply>>();
  AcpCommand command = make(std::move(tx));
  if (!co_await entered->command_tx.send(std::move(command))) {
    co_return std::unexpected(connection_error(kTaskClosed));
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return std::unexpected(connection_error(dropped_text));
  co_return std::move(*reply);
}

// ---------------------------------------------------------------- connect

void ClientCore::set_full_updates(bool enabled) {
  std::lock_guard lock(turns_mutex_);
  full_updates_ = enabled;
}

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

asio::awaitable<Result<Capabilities>> ClientCore::connect(std::shared_ptr<PermissionAsker> asker,
                                                          std::shared_ptr<RequestAnswerer> answerer) {
  rt::Runtime* runtime = rt::Runtime::get();
  if (!runtime) co_return std::unexpected(VelnorError::other("runtime unavailable"));
  // The agent's pipes and the connection live on the client's worker.
  auto ex = worker_.executor(*runtime);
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
  auto spawned = ChildProcess::spawn(ex, config_.command, config_.cwd, config_.env,
                                     capture ? ChildProcess::Stderr::Pipe
                                             : ChildProcess::Stderr::Inherit);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  ChildProcess process = std::move(*spawned);
  std::uint64_t recorded_as = 0;
  if (recorder) {
    recorded_as = recorder->start(config_.command, config_.cwd);
    // However the agent ends (a failed handshake, a crash, a disconnect).
    asio::co_spawn(
        ex,
        [recorder, recorded_as, exited = process.wait_exit()]() mutable -> asio::awaitable<void> {
          if (auto status = co_await std::move(exited)) recorder->exit(recorded_as, *status);
        },
        asio::detached);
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
  if (capture) {
    auto err = process.take_stderr();
    if (err) {
      std::lock_guard lock(turns_mutex_);
      stderr_ = std::make_shared<ChildProcess::Pipe>(std::move(*err));
      stderr_recorder_ = recorder;
    }
  }

  auto [command_tx, command_rx] = rt::channel<AcpCommand>(kCommandCapacity);
  auto [update_tx, update_rx] = rt::channel<StreamEvent>(kUpdateCapacity);
  auto [handshake_tx, handshake_rx] = rt::oneshot<Result<Handshake>>();

  TaskOptions options;
  bool full = false;
  {
    std::lock_guard lock(turns_mutex_);
    options = TaskOptions{seq_, identity_};
    full = full_updates_;
  }
  rt::Sender<StreamEvent> session_updates = update_tx;
  rt::Sender<StreamEvent> ext_updates = update_tx;
  rt::Sender<StreamEvent> answers = update_tx;
  // The common updates are read straight off the agent's lines.
  std::shared_ptr<vantle::LineTap> tap = update_tap(update_tx, full);
  std::shared_ptr<vantle::DrivenInput> driven;
  {
    std::lock_guard lock(turns_mutex_);
    if (loop_reading_) driven = std::make_shared<vantle::DrivenInput>();
  }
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
                        .with_line_tap(std::move(tap))
                        .with_recorder(recorder)
                        .driven_by(driven));
  };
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
  if (!conn) {
    co_return std::unexpected(
        connection_error("ACP background task dropped before sending capabilities"));
  }
  vantle::JrConnectionCx cx = conn->cx();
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
                     VANTLE_LOG(vantle::log::Level::Error, "client",
                                "ACP background task error: " + text);
                   }
                 });

  auto handshake = co_await handshake_rx.recv();
  if (!handshake) {
    // Most often the agent has exited; its status says why, so it is kept
    // for the caller (the connection's end comes before the exit is seen).
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, std::chrono::milliseconds(500));
    auto exited = co_await (process.wait_exit() || timer.async_wait(asio::use_awaitable));
    std::optional<int> status;
    if (auto* s = std::get_if<0>(&exited); s && *s) status = **s;
    {
      std::lock_guard lock(turns_mutex_);
      failed_agent_status_ = status;
    }
    co_return std::unexpected(
        connection_error("ACP background task dropped before sending capabilities"));
  }
  if (!*handshake) co_return std::unexpected(std::move(handshake->error()));

  // How the agent ended, for whoever reports a turn it cut short.
  asio::co_spawn(
      ex,
      [weak = weak_from_this(), exited = process.wait_exit()]() mutable -> asio::awaitable<void> {
        auto status = co_await std::move(exited);
        if (auto self = weak.lock(); self && status) {
          std::lock_guard lock(self->turns_mutex_);
          self->agent_exit_status_ = *status;
        }
      },
      asio::detached);
  {
    auto guard = co_await update_mutex_.lock();
    update_rx_ = std::move(update_rx);
    std::lock_guard lock(turns_mutex_);
    ended_up_to_ = abandoned_up_to_;  // nothing of an earlier connection is left to discard
    cx_ = cx;
    answers_ = std::move(answers);
    driven_ = std::move(driven);
    loop_taken_.store(false);
    connected_ = true;
    ++connection_serial_;
    current_session_.reset();
  }
  Capabilities caps = (*handshake)->capabilities;
  {
    auto guard = co_await inner_mutex_.lock();
    inner_.reset();
    inner_.emplace(ClientInner{std::move(process), caps, std::move((*handshake)->agent_info), std::move(command_tx), true,
                               std::move((*handshake)->auth_methods_json), std::move(cx),
                               exit_entry, std::move((*handshake)->result_json), recorder,
                               recorded_as});
  }
  co_return caps;
}

// ---------------------------------------------------------------- runs

template <class Take>
asio::awaitable<void> ClientCore::read_run(const TicketPtr& ticket, Take take) {
  bool begun = false;
  std::vector<StreamEvent> items;
  for (;;) {
    // What is queued, in one go, up to the first end of a run: whatever
    // follows an end may belong to a later reader.
    items.clear();
    bool ended = false;
    update_rx_->try_recv_many(items, 256, [&ended](const StreamEvent& e) {
      if (ended) return false;
      ended = std::holds_alternative<ev::Done>(e) || std::holds_alternative<ev::Loaded>(e);
      return true;
    });
    if (items.empty()) {
      auto item = co_await update_rx_->recv();
      if (!item) co_return;
      items.push_back(std::move(*item));
    }
    for (auto& item : items) {
      note_taken(item);
      if (auto* b = std::get_if<ev::Begin>(&item)) {
        begun = begun || b->seq == ticket->seq.load();
        continue;
      }
      // Anything before the run began belongs to no run of this reader.
      if (begun && take(item)) co_return;
    }
  }
}

// ---------------------------------------------------------------- session commands

void ClientCore::start_new_session(std::optional<std::string> cwd,
                                   std::optional<std::string> meta_json,
                                   std::optional<std::string> mcp_servers_json,
                                   Done<std::string> done) {
  schema::NewSessionRequest request;
  request.cwd = cwd ? std::move(*cwd) : current_directory();
  if (auto meta = parse_json_if(meta_json); meta && meta->is_object()) request.meta = std::move(*meta);
  if (auto servers = parse_json_if(mcp_servers_json); servers && servers->is_array()) {
    request.mcp_servers.assign(servers->begin(), servers->end());
  }
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(turns_mutex_);
    serial = connection_serial_;
  }
  // Remembered before the caller hears of it, so that its next prompt uses it.
  start_request<std::string>(
      request, "session reply dropped",
      [self = shared_from_this(), serial](schema::NewSessionResponse r) -> Result<std::string> {
        self->remember_session_now(serial, r.session_id);
        return std::move(r.session_id);
      },
      std::move(done));
}

asio::awaitable<Result<std::string>> ClientCore::new_session(
    std::optional<std::string> cwd, std::optional<std::string> meta_json,
    std::optional<std::string> mcp_servers_json) {
  co_return co_await awaited<std::string>([&](Done<std::string> done) {
    start_new_session(std::move(cwd), std::move(meta_json), std::move(mcp_servers_json),
                      std::move(done));
  });
}

asio::awaitable<Result<std::string>> ClientCore::load_session(std::string session_id,
                                                              std::optional<std::string> cwd) {
  auto r = co_await request<std::string>(
      [&](TextReply reply) {
        return AcpCommand(cmd::LoadSession{std::move(session_id),
                                           cwd ? std::move(*cwd) : current_directory(),
                                           std::move(reply), nullptr});
      },
      "load session reply dropped");
  if (r) co_await remember_session(*r);
  co_return r;
}

asio::awaitable<Result<std::pair<std::string, std::vector<Event>>>> ClientCore::load_session_history(
    std::string session_id, std::optional<std::string> cwd) {
  auto entered = co_await enter();
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  auto ticket = std::make_shared<TurnTicket>(session_id, false);
  auto [tx, rx] = rt::oneshot<Result<std::string>>();
  AcpCommand command{cmd::LoadSession{std::move(session_id),
                                      cwd ? std::move(*cwd) : current_directory(), std::move(tx),
                                      ticket}};
  if (!co_await entered->command_tx.send(std::move(command))) {
    co_return std::unexpected(connection_error(kTaskClosed));
  }
  RunGuard run{this, ticket};
  std::vector<Event> history;
  {
    auto guard = co_await update_mutex_.lock();
    if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
    co_await discard_abandoned();
    co_await read_run(ticket, [&](StreamEvent& item) {
      if (auto* l = std::get_if<ev::Loaded>(&item)) return l->seq == ticket->seq.load();
      if (is_marker(item) || std::holds_alternative<ev::Done>(item)) return false;
      if (auto* raw = std::get_if<ev::Raw>(&item)) history.emplace_back(std::move(raw->message_json));
      else history.emplace_back(to_session_update(std::move(item)));
      return false;
    });
  }
  auto reply = co_await rx.recv();
  run.ticket.reset();
  if (!reply) co_return std::unexpected(connection_error("load session reply dropped"));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));
  co_await remember_session(ticket->session_id);
  co_return std::pair{std::move(**reply), std::move(history)};
}

void ClientCore::start_resume_session(std::string session_id, std::optional<std::string> cwd,
                                      Done<std::string> done) {
  Json params{{"cwd", cwd ? std::move(*cwd) : current_directory()},
              {"sessionId", session_id},
              {"session_id", session_id}};
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(turns_mutex_);
    serial = connection_serial_;
  }
  start_request<std::string>(
      vantle::UntypedMessage{"session/resume", std::move(params)}, "resume session reply dropped",
      [self = shared_from_this(), serial, id = std::move(session_id)](Json) -> Result<std::string> {
        self->remember_session_now(serial, id);
        return id;
      },
      std::move(done));
}

void ClientCore::start_fork_session(std::string session_id, std::optional<std::string> cwd,
                                    Done<std::string> done) {
  Json params{{"cwd", cwd ? std::move(*cwd) : current_directory()},
              {"sessionId", session_id},
              {"session_id", std::move(session_id)}};
  start_request<std::string>(
      vantle::UntypedMessage{"session/fork", std::move(params)}, "fork session reply dropped",
      [](Json r) -> Result<std::string> {
        auto id = string_member(r, "sessionId");
        if (!id) id = string_member(r, "session_id");
        return id.value_or(std::string());
      },
      std::move(done));
}

void ClientCore::start_list_sessions(std::optional<std::string> cwd, Done<std::string> done) {
  Json params = Json::object();
  if (cwd) params["cwd"] = std::move(*cwd);
  start_request<std::string>(
      vantle::UntypedMessage{"session/list", std::move(params)}, "list sessions reply dropped",
      [](Json r) -> Result<std::string> { return python_json_text_or(r, "[]"); }, std::move(done));
}

void ClientCore::start_set_session_mode(std::string session_id, std::string mode_id,
                                        Done<std::monostate> done) {
  schema::SetSessionModeRequest request;
  request.session_id = std::move(session_id);
  request.mode_id = std::move(mode_id);
  start_request<std::monostate>(
      request, "set mode reply dropped",
      [](schema::SetSessionModeResponse) -> Result<std::monostate> { return std::monostate{}; },
      std::move(done));
}

void ClientCore::start_set_config_option(std::string session_id, std::string config_id,
                                         std::string value, Done<std::string> done) {
  // Both spellings of each member: agents differ in which one they read.
  Json params{{"configId", config_id}, {"config_id", config_id},
              {"sessionId", session_id}, {"session_id", session_id},
              {"value", std::move(value)}};
  start_request<std::string>(
      vantle::UntypedMessage{"session/set_config_option", std::move(params)},
      "set config reply dropped", [](Json r) -> Result<std::string> { return python_json_text_or(r, "{}"); },
      std::move(done));
}

void ClientCore::start_authenticate(std::string method_id, Done<std::monostate> done) {
  start_request<std::monostate>(
      vantle::UntypedMessage{"authenticate", Json{{"methodId", std::move(method_id)}}},
      "authenticate reply dropped", [](Json) -> Result<std::monostate> { return std::monostate{}; },
      std::move(done));
}

asio::awaitable<Result<std::monostate>> ClientCore::cancel_session(std::string session_id) {
  std::optional<vantle::JrConnectionCx> cx;
  {
    auto guard = co_await inner_mutex_.lock();
    if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
    if (inner_->command_tx.is_closed()) co_return std::unexpected(connection_error(kTaskClosed));
    cx = inner_->cx;
  }
  // Straight to the connection: a prompt in flight holds the command queue,
  // and the cancel is what should end it. A failure to queue is not reported.
  (void)cx->send_notification(schema::CancelNotification{std::move(session_id), std::nullopt});
  co_return std::monostate{};
}

// ---------------------------------------------------------------- prompt turns

asio::awaitable<Result<std::pair<rt::Sender<AcpCommand>, std::string>>> ClientCore::select_session(
    std::optional<std::string> session_id) {
  auto entered = co_await enter();
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  if (!entered->initialized) co_return std::unexpected(connection_error("client not initialized"));
  if (!session_id) session_id = entered->current_session;
  if (!session_id) {
    auto created = co_await new_session(std::nullopt, std::nullopt, std::nullopt);
    if (!created) co_return std::unexpected(std::move(created.error()));
    session_id = std::move(*created);
  }
  co_return std::pair{std::move(entered->command_tx), std::move(*session_id)};
}

asio::awaitable<Result<ClientCore::PromptReply>> ClientCore::queue_prompt(
    std::string text, std::optional<std::string> session_id,
    std::optional<std::string> content_json, TicketPtr& ticket) {
  auto selected = co_await select_session(std::move(session_id));
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  ticket = std::make_shared<TurnTicket>(selected->second, true);
  auto [tx, rx] = rt::oneshot<Result<std::monostate>>();
  AcpCommand command{cmd::Prompt{std::move(selected->second), std::move(text),
                                 std::move(content_json), std::move(tx), ticket}};
  if (!co_await selected->first.send(std::move(command))) {
    co_return std::unexpected(connection_error(kTaskClosed));
  }
  co_return std::move(rx);
}

asio::awaitable<Result<std::vector<Message>>> ClientCore::prompt(
    std::string text, std::optional<std::string> session_id,
    std::optional<std::string> content_json) {
  TicketPtr ticket;
  auto reply_rx = co_await queue_prompt(std::move(text), std::move(session_id),
                                        std::move(content_json), ticket);
  if (!reply_rx) co_return std::unexpected(std::move(reply_rx.error()));
  RunGuard run{this, ticket};

  std::string buffer;
  bool saw_text = false;
  std::optional<std::string> stop_reason;
  {
    auto guard = co_await update_mutex_.lock();
    if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
    co_await discard_abandoned();
    co_await read_run(ticket, [&](StreamEvent& item) {
      if (auto* t = std::get_if<ev::TextDelta>(&item)) {
        buffer += t->text;
        saw_text = true;
      } else if (auto* th = std::get_if<ev::ThoughtDelta>(&item)) {
        // Thoughts stand in for the answer only until real text arrives.
        if (!saw_text) buffer += th->text;
      } else if (auto* d = std::get_if<ev::Done>(&item); d && d->seq == ticket->seq.load()) {
        stop_reason = std::move(d->stop_reason);
        return true;
      }
      return false;
    });
  }
  auto reply = co_await reply_rx->recv();
  run.ticket.reset();
  if (!reply) co_return std::unexpected(connection_error("prompt reply dropped"));
  if (!*reply) co_return std::unexpected(std::move(reply->error()));

  std::vector<Message> messages;
  if (!buffer.empty()) {
    Message m;
    m.role = MessageRole::Assistant;
    ContentBlock block;
    block.content_type = ContentType::Text;
    block.text = std::move(buffer);
    m.content.push_back(std::move(block));
    m.session_id = ticket->session_id;
    m.stop_reason = std::move(stop_reason);
    messages.push_back(std::move(m));
  }
  co_return messages;
}

asio::awaitable<Result<std::monostate>> ClientCore::send_prompt(
    std::string text, std::optional<std::string> session_id,
    std::optional<std::string> content_json) {
  TicketPtr ticket;
  auto reply_rx = co_await queue_prompt(std::move(text), std::move(session_id),
                                        std::move(content_json), ticket);
  if (!reply_rx) co_return std::unexpected(std::move(reply_rx.error()));
  std::optional<PromptReply> earlier;  // an earlier turn's reply is discarded
  {
    std::lock_guard lock(turns_mutex_);
    earlier = std::exchange(pending_prompt_, std::move(*reply_rx));
    pending_ticket_ = std::move(ticket);
    turn_begun_ = false;
  }
  co_return std::monostate{};
}

asio::awaitable<Result<std::optional<SessionUpdate>>> ClientCore::connection_gone() {
  // The connection is gone. A turn that was still running never ended:
  // say so instead of passing its end off as a normal one.
  std::optional<PromptReply> pending = take_pending().second;
  if (pending) {
    auto reply = co_await pending->recv();
    if (!reply) co_return std::unexpected(connection_error("prompt reply dropped"));
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
  }
  co_return std::nullopt;
}

asio::awaitable<Result<std::optional<SessionUpdate>>> ClientCore::end_of_turn(ev::Done done) {
  std::optional<PromptReply> pending = take_pending().second;
  if (pending) {
    auto reply = co_await pending->recv();
    if (reply && !*reply) co_return std::unexpected(std::move(reply->error()));
  }
  if (!done.stop_reason) co_return std::nullopt;
  StreamEvent event{ev::Done{std::move(done.stop_reason)}};
  co_return to_session_update(std::move(event));
}

asio::awaitable<Result<std::optional<SessionUpdate>>> ClientCore::recv_update() {
  auto guard = co_await update_mutex_.lock();
  if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
  co_await discard_abandoned();
  std::optional<StreamEvent> item;
  do {
    item = co_await update_rx_->recv();
    if (item) note_taken(*item);
  } while (item && is_hidden(*item));
  if (!item) co_return co_await connection_gone();
  auto* done = std::get_if<ev::Done>(&*item);
  if (!done) co_return to_session_update(std::move(*item));
  co_return co_await end_of_turn(std::move(*done));
}

std::optional<SessionUpdate> ClientCore::try_recv_update() {
  auto guard = update_mutex_.try_lock();
  if (!guard || !update_rx_ || discarding()) return std::nullopt;
  for (;;) {
    // A Done stays queued: ending a turn waits for the prompt's reply.
    auto item = update_rx_->try_recv_if(
        [](const StreamEvent& e) { return !std::holds_alternative<ev::Done>(e); });
    if (!item) return std::nullopt;
    note_taken(*item);
    if (!is_hidden(*item)) return to_session_update(std::move(*item));
  }
}

void ClientCore::take_ready(std::vector<Event>& out, std::size_t max) {
  std::vector<StreamEvent> items;
  while (out.size() < max) {
    // A batch under one lock of the channel and one of the turn bookkeeping.
    items.clear();
    if (!update_rx_->try_recv_many(items, max - out.size(), [](const StreamEvent& e) {
          return !std::holds_alternative<ev::Done>(e);
        })) {
      return;
    }
    std::lock_guard lock(turns_mutex_);
    for (auto& item : items) {
      note_taken_locked(item);
      if (!belongs_to_turn_locked(item)) continue;
      if (auto* raw = std::get_if<ev::Raw>(&item)) out.emplace_back(std::move(raw->message_json));
      else out.emplace_back(to_session_update(std::move(item)));
    }
  }
}

bool ClientCore::belongs_to_turn(const StreamEvent& item) {
  std::lock_guard lock(turns_mutex_);
  return belongs_to_turn_locked(item);
}

bool ClientCore::belongs_to_turn_locked(const StreamEvent& item) {
  if (auto* b = std::get_if<ev::Begin>(&item)) {
    if (pending_ticket_ && pending_ticket_->seq.load() == b->seq) turn_begun_ = true;
    return false;
  }
  if (is_marker(item)) return false;
  // Sent outside any turn the reader started: before its turn began (even
  // before initialize), or after the turn ended.
  if (!turn_begun_) {
    VANTLE_LOG(vantle::log::Level::Info, "client", "an update outside any turn was dropped");
    return false;
  }
  return true;
}

asio::awaitable<Result<std::optional<std::vector<Event>>>> ClientCore::recv_events(
    std::size_t max) {
  auto guard = co_await update_mutex_.lock();
  if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
  co_await discard_abandoned();
  std::vector<Event> out;
  take_ready(out, max);
  if (!out.empty()) co_return std::optional(std::move(out));
  std::optional<StreamEvent> item;
  do {
    item = co_await update_rx_->recv();
    if (item) note_taken(*item);
  } while (item && !std::holds_alternative<ev::Done>(*item) && !belongs_to_turn(*item));
  if (!item) {
    auto gone = co_await connection_gone();
    if (!gone) co_return std::unexpected(std::move(gone.error()));
    co_return std::nullopt;
  }
  if (auto* done = std::get_if<ev::Done>(&*item)) {
    {
      std::lock_guard lock(turns_mutex_);
      turn_begun_ = false;
    }
    auto end = co_await end_of_turn(std::move(*done));
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*end) out.emplace_back(std::move(**end));
    co_return std::optional(std::move(out));
  }
  if (auto* raw = std::get_if<ev::Raw>(&*item)) out.emplace_back(std::move(raw->message_json));
  else out.emplace_back(to_session_update(std::move(*item)));
  take_ready(out, max);
  co_return std::optional(std::move(out));
}

std::vector<Event> ClientCore::try_recv_events(std::size_t max) {
  std::vector<Event> out;
  auto guard = update_mutex_.try_lock();
  if (!guard || !update_rx_ || discarding()) return out;
  take_ready(out, max);
  return out;
}

// ---------------------------------------------------------------- routed reading

namespace {

// What a routed reader is handed: everything but the one-turn reader's
// markers and ends, which only RustClient's own prompts produce.
bool routed(const StreamEvent& item) {
  return !is_marker(item) && !std::holds_alternative<ev::Done>(item);
}

}  // namespace

Result<std::uint64_t> ClientCore::start_in_order(std::string method, std::string params_json) {
  auto params = vantle::parse_json(params_json);
  if (!params) return std::unexpected(VelnorError::protocol("params are not valid JSON"));
  auto cx = live_connection();
  if (!cx) return std::unexpected(std::move(cx.error()));
  std::shared_ptr<rt::Sender<StreamEvent>> answers;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(turns_mutex_);
    if (!answers_) return std::unexpected(connection_error(kTaskClosed));
    answers = std::make_shared<rt::Sender<StreamEvent>>(*answers_);
    number = ++in_order_count_;
  }
  const bool prompt = method == schema::PromptRequest::kMethod;
  const char* dropped = prompt ? "prompt reply dropped" : "reply dropped";
  // Where the caller reads the agent's output and nothing of it waits, the
  // marker waits for that reader alone, and no runtime thread wakes for it.
  bool placed = false;
  std::shared_ptr<vantle::DrivenInput> input;
  if (loop_taken_.load()) {
    std::lock_guard lock(turns_mutex_);
    input = driven_;
  }
  if (input) {
    auto guard = update_mutex_.try_lock();
    if (guard && update_rx_) input->locked([&] {
      if (!input->idle_locked() || update_rx_->size() != 0) return;
      std::lock_guard lock(front_mutex_);
      front_.push_back(StreamEvent{ev::Sent{number}});
      placed = true;
    });
  }
  if (!placed) (void)answers->push(StreamEvent{ev::Sent{number}});
  start_request<std::string>(
      vantle::UntypedMessage{std::move(method), std::move(*params)}, dropped,
      [](Json r) -> Result<std::string> {
        // For Python to read: what the agent sent, as Python's json reads it.
        auto text = vantle::to_python_json_text(r);
        if (!text) return std::unexpected(VelnorError::protocol("unwritable result"));
        return std::move(*text);
      },
      Done<std::string>([answers, number](Result<std::string> r) {
        // Called where the answer is read, after every update before it was
        // queued; it must not wait, so it may go past the queue's capacity.
        (void)answers->push(StreamEvent{ev::Answer{number, std::move(r)}});
      }),
      // A turn's reply comes when the agent is done: nothing polls for it.
      !prompt);
  return number;
}

void ClientCore::take_routed(std::vector<StreamEvent>& out, std::size_t max) {
  std::vector<StreamEvent> items;
  while (out.size() < max) {
    items.clear();
    if (!update_rx_->try_recv_many(items, max - out.size(),
                                   [](const StreamEvent&) { return true; })) {
      return;
    }
    for (auto& item : items) {
      if (routed(item)) out.push_back(std::move(item));
    }
  }
}

asio::awaitable<Result<std::optional<std::vector<StreamEvent>>>> ClientCore::recv_routed(
    std::size_t max) {
  auto guard = co_await update_mutex_.lock();
  if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
  std::vector<StreamEvent> out;
  take_routed(out, max);
  while (out.empty()) {
    auto item = co_await update_rx_->recv();
    if (!item) co_return std::nullopt;
    if (routed(*item)) out.push_back(std::move(*item));
  }
  take_routed(out, max);
  co_return std::optional(std::move(out));
}

std::vector<StreamEvent> ClientCore::try_recv_routed(std::size_t max) {
  std::vector<StreamEvent> out;
  auto guard = update_mutex_.try_lock();
  if (!guard || !update_rx_) return out;
  take_routed(out, max);
  return out;
}

void ClientCore::set_loop_reading(bool enabled) {
  std::lock_guard lock(turns_mutex_);
  loop_reading_ = enabled;
}

int ClientCore::take_over_reading() {
  std::shared_ptr<vantle::DrivenInput> input;
  {
    std::lock_guard lock(turns_mutex_);
    input = driven_;
  }
  if (!input) return -1;
  int fd = input->take_over();
  if (fd >= 0) loop_taken_.store(true);
  return fd;
}

void ClientCore::drain_routed(std::vector<StreamEvent>& out) {
  {
    std::lock_guard lock(front_mutex_);
    for (auto& item : front_) out.push_back(std::move(item));
    front_.clear();
  }
  take_routed(out, std::numeric_limits<std::size_t>::max());
}

std::optional<std::vector<StreamEvent>> ClientCore::read_available() {
  std::shared_ptr<vantle::DrivenInput> input;
  {
    std::lock_guard lock(turns_mutex_);
    input = driven_;
  }
  if (!input) return std::nullopt;
  std::vector<StreamEvent> out;
  // The queue is only ever waited on elsewhere, and briefly held.
  auto guard = update_mutex_.try_lock();
  if (!guard || !update_rx_) return out;
  input->locked([&] { drain_routed(out); });
  bool open = input->read_some([&](vantle::LineTap* tap) {
    drain_routed(out);
    if (tap) take_tap_events(*tap, out);
  });
  if (!open && out.empty()) return std::nullopt;
  return out;
}

asio::awaitable<Result<bool>> ClientCore::wait_routed() {
  std::optional<asio::awaitable<bool>> ready;
  {
    // Not held while waiting: read_available takes the queue meanwhile.
    auto guard = co_await update_mutex_.lock();
    if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
    ready.emplace(update_rx_->ready());
  }
  co_return co_await std::move(*ready);
}

void ClientCore::end_loop_reading() {
  std::shared_ptr<vantle::DrivenInput> input;
  {
    std::lock_guard lock(turns_mutex_);
    input = std::move(driven_);
    driven_.reset();
  }
  loop_taken_.store(false);
}

std::optional<std::uint64_t> ClientCore::runtime_line_count() {
  std::shared_ptr<vantle::DrivenInput> input;
  {
    // Not held while the input's lock is taken: a request completed under
    // that lock may take this one.
    std::lock_guard lock(turns_mutex_);
    input = driven_;
  }
  if (!input) return std::nullopt;
  return input->on_runtime();
}

std::optional<int> ClientCore::agent_exit_status() {
  std::lock_guard lock(turns_mutex_);
  return agent_exit_status_;
}

// ---------------------------------------------------------------- any request

void ClientCore::start_raw_request(std::string method, std::string params_json,
                                   Done<std::string> done) {
  auto params = vantle::parse_json(params_json);
  if (!params) {
    done(std::unexpected(VelnorError::protocol("params are not valid JSON")));
    return;
  }
  start_request<std::string>(
      vantle::UntypedMessage{std::move(method), std::move(*params)}, nullptr,
      [](Json r) -> Result<std::string> {
        auto text = vantle::to_python_json_text(r);
        if (!text) return std::unexpected(VelnorError::protocol("unwritable result"));
        return std::move(*text);
      },
      std::move(done));
}

Result<std::monostate> ClientCore::notify(std::string method, std::string params_json) {
  auto params = vantle::parse_json(params_json);
  if (!params) return std::unexpected(VelnorError::protocol("params are not valid JSON"));
  std::optional<vantle::JrConnectionCx> cx;
  {
    std::lock_guard lock(turns_mutex_);
    cx = cx_;
  }
  if (!cx) return std::unexpected(connection_error(kNotConnected));
  if (!cx->send_notification(vantle::UntypedMessage{std::move(method), std::move(*params)})) {
    return std::unexpected(connection_error(kTaskClosed));
  }
  return std::monostate{};
}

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
  if (recorder && r) {
    recorder->stderr_chunk(*r ? std::optional<std::string_view>(**r) : std::nullopt);
  }
  co_return r;
}

std::optional<int> ClientCore::failed_agent_status() {
  std::lock_guard lock(turns_mutex_);
  return failed_agent_status_;
}

std::optional<std::string> ClientCore::end_error() {
  std::lock_guard lock(turns_mutex_);
  return end_error_;
}

asio::awaitable<Result<std::optional<std::string>>> ClientCore::initialize_result() {
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
  co_return std::optional(inner_->initialize_json);
}

// ---------------------------------------------------------------- abandoned runs

std::pair<TicketPtr, std::optional<ClientCore::PromptReply>> ClientCore::take_pending() {
  std::lock_guard lock(turns_mutex_);
  return {std::exchange(pending_ticket_, nullptr), std::exchange(pending_prompt_, std::nullopt)};
}

void ClientCore::abandon_turn() {
  auto [ticket, reply] = take_pending();
  if (ticket) abandon(ticket);
}

void ClientCore::abandon(const TicketPtr& ticket) {
  ticket->abandoned.store(true);
  std::uint64_t seq = 0;
  // Still queued: the background task will skip it, nothing reached the agent.
  if (ticket->seq.compare_exchange_strong(seq, TurnTicket::kAbandoned)) return;
  std::optional<vantle::JrConnectionCx> cx;
  {
    std::lock_guard lock(turns_mutex_);
    if (seq <= ended_up_to_) return;  // its end was read already
    abandoned_up_to_ = std::max(abandoned_up_to_, seq);
    cx = cx_;
  }
  if (ticket->prompt && cx) {
    (void)cx->send_notification(schema::CancelNotification{ticket->session_id, std::nullopt});
  }
  spawn_discard();
}

// Reading for nobody must not wait for a reader: a turn that still has more
// to say than the update channel holds would stall the connection.
void ClientCore::spawn_discard() {
  rt::Runtime* runtime = rt::Runtime::get();
  if (!runtime) return;
  asio::co_spawn(
      worker_.executor(*runtime),
      [self = shared_from_this()]() -> asio::awaitable<void> {
        auto guard = co_await self->update_mutex_.lock();
        if (self->update_rx_) co_await self->discard_abandoned();
      },
      asio::detached);
}

asio::awaitable<void> ClientCore::discard_abandoned() {
  while (discarding()) {
    auto item = co_await update_rx_->recv();
    if (!item) {
      std::lock_guard lock(turns_mutex_);
      ended_up_to_ = std::max(ended_up_to_, abandoned_up_to_);
      co_return;
    }
    note_taken(*item);
  }
}

bool ClientCore::discarding() {
  std::lock_guard lock(turns_mutex_);
  return ended_up_to_ < abandoned_up_to_;
}

void ClientCore::note_taken(const StreamEvent& item) {
  if (run_ended_by(item) == 0) return;
  std::lock_guard lock(turns_mutex_);
  note_taken_locked(item);
}

void ClientCore::note_taken_locked(const StreamEvent& item) {
  std::uint64_t seq = run_ended_by(item);
  if (seq != 0) ended_up_to_ = std::max(ended_up_to_, seq);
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

asio::awaitable<Result<std::monostate>> ClientCore::disconnect() {
  co_return co_await disconnect_gracefully(std::chrono::milliseconds(0));
}

asio::awaitable<Result<std::monostate>> ClientCore::disconnect_gracefully(
    std::chrono::milliseconds grace) {
  auto guard = co_await inner_mutex_.lock();
  if (!inner_) co_return std::monostate{};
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
    std::lock_guard lock(turns_mutex_);
    cx_.reset();
    answers_.reset();
  }
  ChildProcess::untrack_for_exit(std::exchange(inner_->exit_entry, 0));
  commands_.kill_all();
  auto killed = co_await inner_->process.kill();
  // In the transcript before disconnect returns, not only when the watcher
  // gets to it.
  if (inner_->recorder) {
    if (auto status = inner_->process.exit_status()) inner_->recorder->exit(inner_->recorded_as, *status);
  }
  co_return killed;
}

}  // namespace velnor::client
