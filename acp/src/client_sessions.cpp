// The client core's session requests (new, load, resume, fork, list, mode,
// config, authenticate, cancel) and any request or notification.
#include "acp/client_core.hpp"
#include "client_core_shared.hpp"

#include <asio/use_awaitable.hpp>

#include <utility>

namespace velnor::client {

// ---------------------------------------------------------------- session commands

void ClientCore::start_new_session(std::optional<std::string> cwd,
                                   std::optional<std::string> meta_json,
                                   std::optional<std::string> mcp_servers_json,
                                   Done<std::string> done) {
  // cwd falls back to current_directory() when the caller gives none.
  schema::NewSessionRequest request;
  request.cwd = cwd ? std::move(*cwd) : current_directory();
  // meta_json that is absent, does not parse, or is not a JSON object leaves request.meta unset
  // without reporting anything.
  if (auto meta = parse_json_if(meta_json); meta && meta->is_object()) request.meta = std::move(*meta);
  // The same goes for the servers, which must form an array; each element is copied into
  // request.mcp_servers.
  if (auto servers = parse_json_if(mcp_servers_json); servers && servers->is_array()) {
    request.mcp_servers.assign(servers->begin(), servers->end());
  }
  // The serial is read when the request starts, under turns_mutex_, and is handed to
  // remember_session_now together with the new id once the reply arrives.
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

// Awaitable form of start_new_session: awaited hands the lambda a Done, and this coroutine resumes
// with whatever result that Done receives.
asio::awaitable<Result<std::string>> ClientCore::new_session(
    std::optional<std::string> cwd, std::optional<std::string> meta_json,
    std::optional<std::string> mcp_servers_json) {
  co_return co_await awaited<std::string>([&](Done<std::string> done) {
    start_new_session(std::move(cwd), std::move(meta_json), std::move(mcp_servers_json),
                      std::move(done));
  });
}

// No ticket is passed, unlike load_session_history, so the updates the load produces are not
// collected here.
asio::awaitable<Result<std::string>> ClientCore::load_session(std::string session_id,
                                                              std::optional<std::string> cwd) {
  auto r = co_await request<std::string>(
      [&](TextReply reply) {
        return AcpCommand(cmd::LoadSession{std::move(session_id),
                                           cwd ? std::move(*cwd) : current_directory(),
                                           std::move(reply), nullptr});
      },
      "load session reply dropped");
  // Only a successful load is remembered, and it is awaited here, unlike the start_ variants,
  // which call remember_session_now from their reply callback.
  if (r) co_await remember_session(*r);
  co_return r;
}

// Sends LoadSession with a ticket and reads the update channel, collecting every update as history
// until the Loaded marker that carries this ticket's seq; only then does it wait for the reply.
asio::awaitable<Result<std::pair<std::string, std::vector<Event>>>> ClientCore::load_session_history(
    std::string session_id, std::optional<std::string> cwd) {
  auto entered = co_await enter();
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  // false marks the ticket as a non-prompt run, so abandon() sends no cancel notification for it.
  auto ticket = std::make_shared<TurnTicket>(session_id, false);
  auto [tx, rx] = rt::oneshot<Result<std::string>>();
  AcpCommand command{cmd::LoadSession{std::move(session_id),
                                      cwd ? std::move(*cwd) : current_directory(), std::move(tx),
                                      ticket}};
  // A failed send means the command task has closed.
  if (!co_await entered->command_tx.send(std::move(command))) {
    co_return std::unexpected(connection_error(kTaskClosed));
  }
  // Holds the ticket while the history is read; it is reset only once the reply has come in.
  RunGuard run{this, ticket};
  std::vector<Event> history;
  {
    auto guard = co_await update_mutex_.lock();
    if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
    // Leftovers of abandoned runs are drained first, so they are not taken for this run's history.
    co_await discard_abandoned();
    co_await read_run(ticket, [&](StreamEvent& item) {
      // Returning true ends read_run, and only this ticket's Loaded marker does so. Other markers
      // and Done are skipped; Raw items keep their JSON text, and everything else is converted to
      // a SessionUpdate.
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
  // session_id was moved into the command, so the ticket's copy is the one remembered.
  co_await remember_session(ticket->session_id);
  co_return std::pair{std::move(**reply), std::move(history)};
}

void ClientCore::start_resume_session(std::string session_id, std::optional<std::string> cwd,
                                      Done<std::string> done) {
  // The id is sent under both spellings, and it is copied rather than moved because it is captured
  // again for the reply.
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
  // The last use of session_id can move it.
  Json params{{"cwd", cwd ? std::move(*cwd) : current_directory()},
              {"sessionId", session_id},
              {"session_id", std::move(session_id)}};
  start_request<std::string>(
      vantle::UntypedMessage{"session/fork", std::move(params)}, "fork session reply dropped",
      [](Json r) -> Result<std::string> {
        // The new id is read under either spelling; a reply with neither yields an empty string,
        // not an error.
        auto id = string_member(r, "sessionId");
        if (!id) id = string_member(r, "session_id");
        return id.value_or(std::string());
      },
      std::move(done));
}

void ClientCore::start_list_sessions(std::optional<std::string> cwd, Done<std::string> done) {
  // With no cwd the params are an empty object, not null.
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
  // Only success or failure matters here, so the typed reply is discarded.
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
  // Unlike the session calls, only the camelCase methodId is sent.
  start_request<std::monostate>(
      vantle::UntypedMessage{"authenticate", Json{{"methodId", std::move(method_id)}}},
      "authenticate reply dropped", [](Json) -> Result<std::monostate> { return std::monostate{}; },
      std::move(done));
}

asio::awaitable<Result<std::monostate>> ClientCore::cancel_session(std::string session_id) {
  // The connection handle is copied under inner_mutex_, and the notification is sent after that
  // lock is released.
  std::optional<vantle::JrConnectionCx> cx;
  {
    auto guard = co_await inner_mutex_.lock();
    if (!inner_) co_return std::unexpected(connection_error(kNotConnected));
    // A command task that has closed counts as a failure even though the notification bypasses the
    // queue.
    if (inner_->command_tx.is_closed()) co_return std::unexpected(connection_error(kTaskClosed));
    cx = inner_->cx;
  }
  // Straight to the connection: a prompt in flight holds the command queue,
  // and the cancel is what should end it. A failure to queue is not reported.
  (void)cx->send_notification(schema::CancelNotification{std::move(session_id), std::nullopt});
  co_return std::monostate{};
}

// ---------------------------------------------------------------- any request

void ClientCore::start_raw_request(std::string method, std::string params_json,
                                   Done<std::string> done) {
  // Invalid params are reported through done at once, and no request is sent.
  auto params = velnor::parse_json(params_json);
  if (!params) {
    done(std::unexpected(VelnorError::protocol("params are not valid JSON")));
    return;
  }
  start_request<std::string>(
      vantle::UntypedMessage{std::move(method), std::move(*params)}, nullptr,
      [](Json r) -> Result<std::string> {
        // The result goes back as text; a result that cannot be written becomes a protocol error.
        auto text = velnor::to_python_json_text(r);
        if (!text) return std::unexpected(VelnorError::protocol("unwritable result"));
        return std::move(*text);
      },
      std::move(done));
}

// Synchronous: it uses cx_, copied under turns_mutex_, rather than inner_, which cancel_session
// reads.
Result<std::monostate> ClientCore::notify(std::string method, std::string params_json) {
  auto params = velnor::parse_json(params_json);
  if (!params) return std::unexpected(VelnorError::protocol("params are not valid JSON"));
  std::optional<vantle::JrConnectionCx> cx;
  {
    std::lock_guard lock(turns_mutex_);
    cx = cx_;
  }
  if (!cx) return std::unexpected(connection_error(kNotConnected));
  // A false return from send_notification is reported as a closed task.
  if (!cx->send_notification(vantle::UntypedMessage{std::move(method), std::move(*params)})) {
    return std::unexpected(connection_error(kTaskClosed));
  }
  return std::monostate{};
}

}  // namespace velnor::client
