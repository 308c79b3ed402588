#include "acp/acp_task.hpp"

#include "acp/inbound.hpp"

#include "acp/schema.hpp"
#include "base/json.hpp"


#include <utility>

namespace velnor::client {

namespace schema = velnor::schema;
using velnor::Json;

VelnorError protocol_error(const vantle::AcpError& e) {
  std::optional<std::string> data;
  if (e.data) data = velnor::to_python_json_text(*e.data).value_or("null");
  return VelnorError::protocol(e.to_string()).with_rpc(e.code(), std::move(data));
}

namespace {

using velnor::python_json_text_or;
using velnor::parse_json_if;

// Sends a request and waits for its outcome. Temporaries are kept out of the
// co_await expressions: g++ 12 destroys some of them twice.
template <class R>
asio::awaitable<vantle::JrResult<vantle::response_t<R>>> call(const vantle::JrConnectionCx& cx,
                                                              const R& request) {
  auto response = cx.send_request(request);
  auto outcome = co_await std::move(response).block_task();
  co_return outcome;
}

asio::awaitable<vantle::JrResult<Json>> untyped(const vantle::JrConnectionCx& cx,
                                                const char* method, const Json& params) {
  vantle::UntypedMessage message{method, params};
  auto outcome = co_await call(cx, message);
  co_return outcome;
}

Result<Handshake> handshake_of(const schema::InitializeResponse& response, const Json& raw) {
  Handshake h;
  h.capabilities.sessions = response.agent_capabilities.load_session;
  h.capabilities.tools = true;
  h.capabilities.proxy = false;
  if (const auto& info = response.agent_info) {
    Json j{{"name", info->name},
           {"title", info->title ? Json(*info->title) : Json()},
           {"version", info->version}};
    if (auto t = velnor::to_python_json_text(j)) h.agent_info = std::move(*t);
  }
  if (raw.is_object()) {
    auto it = raw.find("authMethods");
    if (it != raw.end() && it->is_array()) {
      if (auto t = velnor::to_python_json_text(*it)) h.auth_methods_json = std::move(*t);
    }
  }
  h.result_json = python_json_text_or(raw, "{}");
  return h;
}

// The prompt content: the content_json blocks when they parse, else one text block.
std::vector<schema::ContentBlock> prompt_content(const cmd::Prompt& p) {
  if (auto j = parse_json_if(p.content_json); j && j->is_array()) {
    try {
      return j->get<std::vector<schema::ContentBlock>>();
    } catch (const std::exception&) {
    }
  }
  return {schema::ContentBlock::text_block(p.text)};
}

// Numbers a run, unless its ticket was abandoned while it was queued (then
// nothing is sent and 0 returned).
std::uint64_t start_run(const SeqCounter& counter, const TicketPtr& ticket) {
  std::uint64_t seq = counter->fetch_add(1) + 1;
  if (!ticket) return seq;
  std::uint64_t expected = 0;
  return ticket->seq.compare_exchange_strong(expected, seq) ? seq : 0;
}

asio::awaitable<void> run_prompt(const vantle::JrConnectionCx& cx, rt::Sender<StreamEvent>& updates,
                                 const SeqCounter& counter, cmd::Prompt& p) {
  const std::uint64_t seq = start_run(counter, p.ticket);
  if (seq == 0) {
    p.reply.send(std::unexpected(VelnorError::cancelled()));
    co_return;
  }
  StreamEvent begin{ev::Begin{seq}};
  co_await updates.send(std::move(begin));
  schema::PromptRequest request;
  request.session_id = p.session_id;
  request.prompt = prompt_content(p);
  auto response = cx.send_request(request);
  // Abandoned between being numbered and sent: the cancel sent then may have
  // reached the agent before the prompt, so it goes again, after it.
  if (p.ticket && p.ticket->abandoned.load()) {
    (void)cx.send_notification(schema::CancelNotification{p.session_id, std::nullopt});
  }
  auto outcome = co_await std::move(response).block_task();
  // Every update the agent sent before its answer is queued by now: the
  // incoming actor hands notifications over one at a time, in line order,
  // before it passes on the response that woke us.
  std::optional<std::string> stop;
  if (outcome) stop = std::string(stop_reason_name(outcome->stop_reason));
  StreamEvent done{ev::Done{std::move(stop), seq}};
  co_await updates.send(std::move(done));
  if (outcome) {
    p.reply.send(std::monostate{});
  } else {
    p.reply.send(std::unexpected(protocol_error(outcome.error())));
  }
}

// Runs one command to completion. False for Shutdown.
asio::awaitable<bool> run_command(const vantle::JrConnectionCx& cx,
                                  rt::Sender<StreamEvent>& updates, const SeqCounter& counter,
                                  AcpCommand& command) {
  if (auto* c = std::get_if<cmd::LoadSession>(&command)) {
    // The agent replays the session's history before it answers: the
    // replayed updates lie between Begin and Loaded.
    const std::uint64_t seq = start_run(counter, c->ticket);
    if (seq == 0) {
      c->reply.send(std::unexpected(VelnorError::cancelled()));
      co_return true;
    }
    StreamEvent begin{ev::Begin{seq}};
    co_await updates.send(std::move(begin));
    schema::LoadSessionRequest request;
    request.session_id = c->session_id;
    request.cwd = c->cwd;
    // With a ticket the caller wants the whole answer (modes, options), so
    // it is read untyped.
    const Json params(request);
    auto r = co_await untyped(cx, "session/load", params);
    StreamEvent loaded{ev::Loaded{seq}};
    co_await updates.send(std::move(loaded));
    if (!r) c->reply.send(std::unexpected(protocol_error(r.error())));
    else if (c->ticket) c->reply.send(python_json_text_or(*r, "{}"));
    else c->reply.send(std::move(c->session_id));
  } else if (auto* c = std::get_if<cmd::Prompt>(&command)) {
    co_await run_prompt(cx, updates, counter, *c);
  } else {
    co_return false;  // Shutdown
  }
  co_return true;
}

}  // namespace

vantle::Task acp_task(vantle::JrConnectionCx cx, rt::Receiver<AcpCommand> commands,
                      rt::Sender<StreamEvent> updates, HandshakeSender handshake,
                      TaskOptions options) {
  SeqCounter seq = options.seq ? options.seq : std::make_shared<std::atomic<std::uint64_t>>(0);
  schema::InitializeRequest init;
  init.protocol_version = 1;
  init.client_info = schema::Implementation{options.identity.name, options.identity.title,
                                            options.identity.version, std::nullopt};
  // Sent untyped so the raw result stays at hand for what the typed form drops.
  Json init_params(init);
  if (options.identity.capabilities_json) {
    if (auto caps = velnor::parse_json(*options.identity.capabilities_json); caps && caps->is_object()) {
      init_params["clientCapabilities"] = std::move(*caps);
    }
  }
  auto raw = co_await untyped(cx, "initialize", init_params);
  vantle::JrResult<schema::InitializeResponse> response =
      raw ? vantle::json_cast<schema::InitializeResponse>(*raw)
          : vantle::JrResult<schema::InitializeResponse>(std::unexpected(raw.error()));
  if (!response) {
    // A response that can no longer arrive, or a request the connection no
    // longer takes (an agent that exits at once may end it first), means the
    // connection is ending: connect reports that, not a protocol failure.
    if (response.error().local != vantle::AcpError::Local::No) {
      co_return std::unexpected(std::move(response.error()));
    }
    handshake.send(std::unexpected(protocol_error(response.error())));
    commands.close();
    co_return std::unexpected(std::move(response.error()));
  }
  handshake.send(handshake_of(*response, *raw));

  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    if (!co_await run_command(cx, updates, seq, *command)) break;
  }
  commands.close();
  co_return vantle::Outcome{};
}

}  // namespace velnor::client
