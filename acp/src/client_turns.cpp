// The client core's turns: prompts and the readers of their updates, the
// routed (in-order) reading, and discarding what nobody reads any more.
#include "acp/client_core.hpp"
#include "client_core_shared.hpp"

#include "acp/update_line.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace velnor::client {

// ---------------------------------------------------------------- prompt turns

asio::awaitable<Result<std::pair<rt::Sender<AcpCommand>, std::string>>> ClientCore::select_session(
    std::optional<std::string> session_id) {
  // Needs an entered, initialized connection. The session falls back to the current session, and
  // then to a newly created one.
  auto entered = co_await enter();
  if (!entered) co_return std::unexpected(std::move(entered.error()));
  if (!entered->initialized) co_return std::unexpected(connection_error("client not initialized"));
  if (!session_id) session_id = entered->current_session;
  if (!session_id) {
    // start_new_session remembers the created session, so later prompts select it as the current
    // one.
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
  // prompt=true. The ticket is written through the out parameter before the send, so the caller
  // holds the run the command carries.
  ticket = std::make_shared<TurnTicket>(selected->second, true);
  auto [tx, rx] = rt::oneshot<Result<std::monostate>>();
  AcpCommand command{cmd::Prompt{std::move(selected->second), std::move(text),
                                 std::move(content_json), std::move(tx), ticket}};
  if (!co_await selected->first.send(std::move(command))) {
    co_return std::unexpected(connection_error(kTaskClosed));
  }
  // The caller gets back the receiver for the prompt's reply.
  co_return std::move(rx);
}

// Reads this prompt's run itself and returns at most one assistant message built from the text it
// streamed.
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
    // Trace: thought "a", then text "b", then thought "c" gives the buffer "ab".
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
  // With no text at all the result is an empty vector even on success, and the stop reason is not
  // returned.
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

// Queues the prompt and returns without reading; recv_update and recv_events consume its run
// through turns_ and pending_prompt_.
asio::awaitable<Result<std::monostate>> ClientCore::send_prompt(
    std::string text, std::optional<std::string> session_id,
    std::optional<std::string> content_json) {
  TicketPtr ticket;
  auto reply_rx = co_await queue_prompt(std::move(text), std::move(session_id),
                                        std::move(content_json), ticket);
  if (!reply_rx) co_return std::unexpected(std::move(reply_rx.error()));
  // Declared outside the block, so the replaced reply is destroyed only after turns_mutex_ is
  // released.
  std::optional<PromptReply> earlier;  // an earlier turn's reply is discarded
  {
    std::lock_guard lock(turns_mutex_);
    earlier = std::exchange(pending_prompt_, std::move(*reply_rx));
    // expect() registers the ticket, so the readers treat its updates as part of the current turn.
    turns_.expect(std::move(ticket));
  }
  co_return std::monostate{};
}

asio::awaitable<Result<std::optional<SessionUpdate>>> ClientCore::connection_gone() {
  // The connection is gone. A turn that was still running never ended:
  // say so instead of passing its end off as a normal one.
  std::optional<PromptReply> pending = take_pending().second;
  // With no pending reply, a closed channel simply means the end, and nullopt is returned.
  if (pending) {
    auto reply = co_await pending->recv();
    if (!reply) co_return std::unexpected(connection_error("prompt reply dropped"));
    if (!*reply) co_return std::unexpected(std::move(reply->error()));
  }
  co_return std::nullopt;
}

// Waits for the pending reply, if any; unlike connection_gone, a dropped reply is not an error
// here. A Done without a stop reason gives no update.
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

// Delivers one visible update. Hidden items are skipped, a closed channel goes to connection_gone,
// and a Done goes through end_of_turn.
asio::awaitable<Result<std::optional<SessionUpdate>>> ClientCore::recv_update() {
  auto guard = co_await update_mutex_.lock();
  if (!update_rx_) co_return std::unexpected(connection_error(kNoUpdates));
  co_await discard_abandoned();
  std::optional<StreamEvent> item;
  do {
    item = co_await update_rx_->recv();
    // Every item is noted before the hidden check, so the turn bookkeeping sees hidden ones too.
    if (item) note_taken(*item);
  } while (item && is_hidden(*item));
  if (!item) co_return co_await connection_gone();
  auto* done = std::get_if<ev::Done>(&*item);
  if (!done) co_return to_session_update(std::move(*item));
  co_return co_await end_of_turn(std::move(*done));
}

// Non-blocking: nothing is returned while another reader holds the lock, there is no channel, or
// abandoned runs are still being discarded.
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

// The caller holds update_mutex_ and has checked update_rx_. Example: with max 3, three items are
// taken and one falls outside the turn, so out holds 2 and the loop asks for 1 more. It stops once
// try_recv_many returns false.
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
      // Items outside the turn are consumed and dropped, not returned.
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

// The caller must already hold turns_mutex_.
bool ClientCore::belongs_to_turn_locked(const StreamEvent& item) {
  if (turns_.belongs_to_turn(item)) return true;
  // Sent outside any turn the reader started: before its turn began (even
  // before initialize), or after the turn ended.
  if (!is_marker(item)) {
    VELNOR_LOG(velnor::log::Level::Info, "client", "an update outside any turn was dropped");
  }
  return false;
}

// Returns what is ready without waiting. Otherwise it waits for the first Done or in-turn item,
// then tops up. nullopt means the channel closed.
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
      // The turn is marked ended before end_of_turn waits for the prompt's reply.
      turns_.turn_ended();
    }
    auto end = co_await end_of_turn(std::move(*done));
    if (!end) co_return std::unexpected(std::move(end.error()));
    // out is empty here, so a turn that ends with no stop reason yields an empty vector, not
    // nullopt, which keeps it apart from the end of the connection.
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
  // The same test drives take_routed and recv_routed, so markers and Done are consumed there and
  // never passed on.
  return !is_marker(item) && !std::holds_alternative<ev::Done>(item);
}

}  // namespace

// Starts any request whose answer is read in line with the updates. The number comes from
// ++in_order_count_, so the first is 1, and the Sent marker for it is queued before the request
// starts.
Result<std::uint64_t> ClientCore::start_in_order(std::string method, std::string params_json) {
  auto params = velnor::parse_json(params_json);
  if (!params) return std::unexpected(VelnorError::protocol("params are not valid JSON"));
  auto cx = live_connection();
  if (!cx) return std::unexpected(std::move(cx.error()));
  std::shared_ptr<rt::Sender<StreamEvent>> answers;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(turns_mutex_);
    if (!answers_) return std::unexpected(connection_error(kTaskClosed));
    // The callback owns its own copy of the answers sender, which outlives this call.
    answers = std::make_shared<rt::Sender<StreamEvent>>(*answers_);
    number = ++in_order_count_;
  }
  const bool prompt = method == schema::PromptRequest::kMethod;
  const char* dropped = prompt ? "prompt reply dropped" : "reply dropped";
  // Where the caller reads the agent's output and nothing of it waits, the
  // marker waits for that reader alone, and no runtime thread wakes for it.
  bool placed = false;
  std::shared_ptr<vantle::DrivenInput> input;
  // loop_taken_ is set by take_over_reading when the caller reads the agent's output itself.
  if (loop_taken_.load()) {
    std::lock_guard lock(turns_mutex_);
    input = driven_;
  }
  if (input) {
    auto guard = update_mutex_.try_lock();
    // The marker goes to front_ only when the driven input is idle and the update channel is
    // empty; otherwise it is pushed onto answers as usual.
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
        auto text = velnor::to_python_json_text(r);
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

// Takes everything up to max but keeps only routed items; the rest are consumed and lost. The
// caller holds update_mutex_.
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

// Unlike the turn readers, this neither discards abandoned runs nor notes taken items. It returns
// nullopt only when the channel closes with nothing read.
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

// Returns -1 with no driven input. loop_taken_ is set only when a descriptor of 0 or above comes
// back.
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

// front_ is emptied first, so markers placed there come before anything still in the channel.
void ClientCore::drain_routed(std::vector<StreamEvent>& out) {
  {
    std::lock_guard lock(front_mutex_);
    for (auto& item : front_) out.push_back(std::move(item));
    front_.clear();
  }
  take_routed(out, std::numeric_limits<std::size_t>::max());
}

// nullopt means there is no driven input, or the input has closed and nothing was gathered. A busy
// queue lock gives an empty vector.
std::optional<std::vector<StreamEvent>> ClientCore::read_available() {
  std::shared_ptr<vantle::DrivenInput> input;
  std::shared_ptr<ClientLineHooks> hooks;
  {
    std::lock_guard lock(turns_mutex_);
    input = driven_;
    hooks = driven_hooks_;
  }
  if (!input || !hooks) return std::nullopt;
  std::vector<StreamEvent> out;
  // The queue is only ever waited on elsewhere, and briefly held.
  auto guard = update_mutex_.try_lock();
  if (!guard || !update_rx_) return out;
  // Drains once under the input's lock, then again inside read_some, together with the hooks'
  // events.
  input->locked([&] { drain_routed(out); });
  bool open = input->read_some([&] {
    drain_routed(out);
    hooks->take_events(out);
  });
  if (!open && out.empty()) return std::nullopt;
  return out;
}

// The readiness awaitable is taken under the lock and awaited after it is released.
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
    driven_hooks_.reset();
  }
  // Cleared after the input is released, so start_in_order no longer places markers in front_.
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
  // The input is copied under turns_mutex_ and queried after that lock is released.
  return input->on_runtime();
}

std::optional<int> ClientCore::agent_exit_status() {
  std::lock_guard lock(turns_mutex_);
  return agent_exit_status_;
}

// ---------------------------------------------------------------- abandoned runs

std::pair<TicketPtr, std::optional<ClientCore::PromptReply>> ClientCore::take_pending() {
  // The expected ticket and the pending reply are taken together under one lock, so no reader sees
  // only one of them gone.
  std::lock_guard lock(turns_mutex_);
  return {turns_.take_expected(), std::exchange(pending_prompt_, std::nullopt)};
}

void ClientCore::abandon_turn() {
  auto [ticket, reply] = take_pending();
  if (ticket) abandon(ticket);
}

// A seq of 0 means the command was not sent yet, and it is swapped for kAbandoned. If the swap
// fails, seq receives the run's actual seq, which turns_.abandon then uses.
void ClientCore::abandon(const TicketPtr& ticket) {
  ticket->abandoned.store(true);
  std::uint64_t seq = 0;
  // Still queued: the background task will skip it, nothing reached the agent.
  if (ticket->seq.compare_exchange_strong(seq, TurnTicket::kAbandoned)) return;
  std::optional<vantle::JrConnectionCx> cx;
  {
    std::lock_guard lock(turns_mutex_);
    if (!turns_.abandon(seq)) return;  // its end was read already
    cx = cx_;
  }
  // Only prompt tickets lead to a cancel notification; history loads do not.
  if (ticket->prompt && cx) {
    (void)cx->send_notification(schema::CancelNotification{ticket->session_id, std::nullopt});
  }
  spawn_discard();
}

// Reading for nobody must not wait for a reader: a turn that still has more
// to say than the update channel holds would stall the connection.
void ClientCore::spawn_discard() {
  // Without a runtime nothing is spawned, and the next reader's discard_abandoned drains the run
  // instead.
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

// The caller holds update_mutex_ with update_rx_ set. Items are read and noted until turns_ stops
// discarding; a closed channel ends the discarding through queue_ended.
asio::awaitable<void> ClientCore::discard_abandoned() {
  while (discarding()) {
    auto item = co_await update_rx_->recv();
    if (!item) {
      std::lock_guard lock(turns_mutex_);
      turns_.queue_ended();
      co_return;
    }
    note_taken(*item);
  }
}

bool ClientCore::discarding() {
  std::lock_guard lock(turns_mutex_);
  return turns_.discarding();
}

void ClientCore::note_taken(const StreamEvent& item) {
  // Items that end no run skip the lock altogether.
  if (run_ended_by(item) == 0) return;
  std::lock_guard lock(turns_mutex_);
  note_taken_locked(item);
}

void ClientCore::note_taken_locked(const StreamEvent& item) { turns_.taken(item); }

}  // namespace velnor::client
