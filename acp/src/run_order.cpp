/*
 * Turns client commands into agent protocol messages and maps the agent's answers back into events
 * and replies. `initialize` builds the first request, and `handshake` reads its answer into a
 * `Handshake`. For each `Prompt` or `LoadSession` command, `start` gives it a sequence number and
 * builds its request. `cancel_after_sending` may add a cancel notice, `end` turns the answer into
 * a stream event, and `reply` sends the outcome down the command's reply channel. The counter in
 * `options_.seq` is shared state, and several `RunOrder` objects may hold the same one.
 */
#include "acp/run_order.hpp"

#include "acp/inbound.hpp"
#include "acp/schema.hpp"

#include "vantle/jsonrpc/traits.hpp"

#include <utility>

namespace velnor::client {

namespace schema = velnor::schema;
using velnor::Json;

// Keeps the RPC code, and renders any error data as text; data that fails to render becomes the
// text "null".
VelnorError protocol_error(const vantle::AcpError& e) {
  std::optional<std::string> data;
  if (e.data) data = velnor::to_python_json_text(*e.data).value_or("null");
  return VelnorError::protocol(e.to_string()).with_rpc(e.code(), std::move(data));
}

namespace {

// `tools` is always set to true and `proxy` to false. A missing title is written as JSON null.
// `authMethods` is taken from the raw result, not the typed one, and only when it is an array.
Handshake handshake_of(const schema::InitializeResponse& response, const Json& raw) {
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
  h.result_json = velnor::python_json_text_or(raw, "{}");
  return h;
}

// The prompt content: the content_json blocks when they parse, else one text block.
std::vector<schema::ContentBlock> prompt_content(const cmd::Prompt& p) {
  // Any failure drops the whole array: content that is not an array, or one block that fails
  // validation (such as an unknown type), gives a single text block built from `p.text`.
  if (auto j = velnor::parse_json_if(p.content_json); j && j->is_array()) {
    try {
      return j->get<std::vector<schema::ContentBlock>>();
    } catch (const std::exception&) {
    }
  }
  return {schema::ContentBlock::text_block(p.text)};
}

const TicketPtr& ticket_of(const AcpCommand& command) {
  // Lets a reference be returned for commands with no ticket; callers test it as a null pointer.
  static const TicketPtr none;
  if (auto* p = std::get_if<cmd::Prompt>(&command)) return p->ticket;
  if (auto* l = std::get_if<cmd::LoadSession>(&command)) return l->ticket;
  return none;
}

}  // namespace

RunOrder::RunOrder(TaskOptions options) : options_(std::move(options)) {
  // Without a shared counter a fresh one starts at 0, so the first run gets number 1.
  if (!options_.seq) options_.seq = std::make_shared<std::atomic<std::uint64_t>>(0);
}

vantle::UntypedMessage RunOrder::initialize() const {
  const ClientIdentity& identity = options_.identity;
  schema::InitializeRequest init;
  init.protocol_version = 1;
  init.client_info = schema::Implementation{identity.name, identity.title, identity.version,
                                            std::nullopt};
  Json params(init);
  // The given capabilities replace the serialized defaults only when they parse to a JSON object;
  // otherwise the defaults from `init` stay.
  if (identity.capabilities_json) {
    if (auto caps = velnor::parse_json(*identity.capabilities_json); caps && caps->is_object()) {
      params["clientCapabilities"] = std::move(*caps);
    }
  }
  return vantle::UntypedMessage{std::string(schema::InitializeRequest::kMethod), std::move(params)};
}

vantle::JrResult<Handshake> RunOrder::handshake(vantle::JrResult<Json> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Read from the whole result, which keeps what the typed form drops.
  auto typed = vantle::json_cast<schema::InitializeResponse>(*answer);
  if (!typed) return std::unexpected(std::move(typed.error()));
  return handshake_of(*typed, *answer);
}

std::optional<RunOrder::Run> RunOrder::start(AcpCommand& command) {
  // `fetch_add` returns the old value, so the numbers run 1, 2, 3. A number is used up even if the
  // ticket check below refuses the run, which leaves a gap.
  const std::uint64_t seq = options_.seq->fetch_add(1) + 1;
  // A ticket given up while its run was queued is never numbered.
  if (const TicketPtr& ticket = ticket_of(command)) {
    std::uint64_t expected = 0;
    // The exchange stores `seq` only while the ticket still reads 0. Any other value makes the
    // command answer "cancelled", and nothing is sent.
    if (!ticket->seq.compare_exchange_strong(expected, seq)) {
      if (auto* p = std::get_if<cmd::Prompt>(&command)) {
        p->reply.send(std::unexpected(VelnorError::cancelled()));
      } else if (auto* l = std::get_if<cmd::LoadSession>(&command)) {
        l->reply.send(std::unexpected(VelnorError::cancelled()));
      }
      return std::nullopt;
    }
  }
  if (auto* p = std::get_if<cmd::Prompt>(&command)) {
    schema::PromptRequest request;
    request.session_id = p->session_id;
    request.prompt = prompt_content(*p);
    return Run{seq, {std::string(schema::PromptRequest::kMethod), Json(request)}};
  }
  // Any command that is not a `Prompt` is read as a `LoadSession` here, and `std::get` throws if
  // it is neither.
  auto& load = std::get<cmd::LoadSession>(command);
  // The agent replays the session's history before it answers: the
  // replayed updates lie between Begin and Loaded.
  schema::LoadSessionRequest request;
  request.session_id = load.session_id;
  request.cwd = load.cwd;
  return Run{seq, {std::string(schema::LoadSessionRequest::kMethod), Json(request)}};
}

std::optional<vantle::UntypedMessage> RunOrder::cancel_after_sending(const AcpCommand& command) {
  auto* p = std::get_if<cmd::Prompt>(&command);
  // Only a prompt whose ticket is marked abandoned gets a cancel notification for its session.
  if (!p || !p->ticket || !p->ticket->abandoned.load()) return std::nullopt;
  return vantle::UntypedMessage{std::string(schema::CancelNotification::kMethod),
                                Json(schema::CancelNotification{p->session_id, std::nullopt})};
}

RunOrder::End RunOrder::end(const AcpCommand& command, const Run& run,
                            vantle::JrResult<Json> answer) {
  if (!std::holds_alternative<cmd::Prompt>(command)) {
    // A load's answer passes through unchanged and ends with `Loaded`.
    return End{StreamEvent{ev::Loaded{run.seq}}, std::move(answer)};
  }
  std::optional<std::string> stop;
  if (answer) {
    // If the answer does not parse as a `PromptResponse`, the parse error replaces it. `Done` then
    // has no stop reason, and `reply` reports a failure.
    if (auto typed = vantle::json_cast<schema::PromptResponse>(*answer)) {
      stop = std::string(stop_reason_name(typed->stop_reason));
    } else {
      answer = std::unexpected(std::move(typed.error()));
    }
  }
  return End{StreamEvent{ev::Done{std::move(stop), run.seq}}, std::move(answer)};
}

void RunOrder::reply(AcpCommand& command, End end) {
  if (auto* p = std::get_if<cmd::Prompt>(&command)) {
    // A successful prompt replies with an empty value; the answer's content is not passed on.
    if (end.answer) p->reply.send(std::monostate{});
    else p->reply.send(std::unexpected(protocol_error(end.answer.error())));
    return;
  }
  auto& load = std::get<cmd::LoadSession>(command);
  if (!end.answer) {
    load.reply.send(std::unexpected(protocol_error(end.answer.error())));
  } else if (load.ticket) {
    // With a ticket the caller wants the whole answer (modes, options).
    load.reply.send(velnor::python_json_text_or(*end.answer, "{}"));
  } else {
    // Without a ticket, a successful load replies with only the session id it was asked for.
    load.reply.send(std::move(load.session_id));
  }
}

}  // namespace velnor::client
