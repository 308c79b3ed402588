// The state behind one RustClient and the bodies of its methods, free of
// Python: the Python class only checks arguments and hands them over.
#pragma once

#include "acp/acp_task.hpp"
#include "acp/events.hpp"
#include "acp/inbound.hpp"
#include "acp/transcript.hpp"
#include "acp/turn_book.hpp"
#include "acp/values.hpp"
#include "process/child_process.hpp"
#include "process/commands.hpp"
#include "base/error.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

#include "vantle/component.hpp"
#include "vantle/jsonrpc/connection.hpp"
#include "vantle/line_framer.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velnor::client {

class ClientLineHooks;

// The state of one connection.
struct ClientInner {
  ChildProcess process;
  std::optional<Capabilities> capabilities;
  std::optional<std::string> agent_info;
  rt::Sender<AcpCommand> command_tx;
  bool initialized = false;
  std::optional<std::string> auth_methods_json;
  // A cancel must reach the agent while a prompt still occupies the command
  // queue, so it goes straight to the connection.
  vantle::JrConnectionCx cx;
  std::uint64_t exit_entry = 0;  // kill-at-exit registration, 0 once killed
  std::string initialize_json;   // the agent's whole initialize result
  // Where this connection is recorded, and its number there.
  std::shared_ptr<TranscriptRecorder> recorder = nullptr;
  std::uint64_t recorded_as = 0;
};

// What a full-mode reader hands out: a SessionUpdate (text chunks and the end
// of a turn) or a notification's JSON text.
using Event = std::variant<SessionUpdate, std::string>;

// The text of a stream event for recv_update; `Done` has no such form.
SessionUpdate to_session_update(StreamEvent event);

// The process's working directory, invalid UTF-8 replaced by U+FFFD; empty
// when it cannot be determined.
std::string current_directory();

// How a request started at once reports its outcome: called exactly once,
// in the thread that reads the agent's answer (or at once, in the caller's,
// when the request cannot be sent). It must not wait.
template <class T>
using Done = std::function<void(Result<T>)>;

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  explicit ClientCore(ClientConfig config) : config_(std::move(config)) {}

  // The worker this client's connection and the calls waiting on it run on.
  rt::StickyWorker& worker() { return worker_; }

  // `asker` decides the agent's permission requests (null: all allowed);
  // `answerer` answers its other requests (null: none is known).
  asio::awaitable<Result<Capabilities>> connect(std::shared_ptr<PermissionAsker> asker,
                                                std::shared_ptr<RequestAnswerer> answerer = nullptr);

  // Settings for the next connect.
  void set_full_updates(bool enabled);
  void set_identity(std::string name, std::string version, std::optional<std::string> title);
  void set_capabilities(std::optional<std::string> capabilities_json);

  // Any notification; never waits.
  Result<std::monostate> notify(std::string method, std::string params_json);
  asio::awaitable<Result<std::optional<std::string>>> initialize_result();

  // Commands run for the agent (terminals): started with stdout and stderr
  // in one pipe and no input; killed when released, at disconnect, or when
  // the client goes away. Handles are numbers of this client.
  Result<std::uint64_t> spawn_process(std::vector<std::string> command,
                                      std::optional<std::string> cwd,
                                      std::map<std::string, std::string> env);
  // The next piece of output (at most `max` bytes); nothing at its end.
  asio::awaitable<Result<std::optional<std::string>>> read_process(std::uint64_t handle,
                                                                   std::size_t max);
  // The wait status once the command has exited.
  asio::awaitable<Result<int>> wait_process(std::uint64_t handle);
  Result<std::monostate> kill_process(std::uint64_t handle);
  void release_process(std::uint64_t handle);
  std::size_t process_count();
  // The agent's stderr goes to a pipe read with read_stderr (from the next
  // connect on) instead of the host's.
  void set_capture_stderr(bool enabled);
  // Every connection from the next connect on is recorded there (null: none).
  void set_recorder(std::shared_ptr<TranscriptRecorder> recorder);
  std::shared_ptr<TranscriptRecorder> recorder();
  // The longest line read from the agent, from the next connect() on; a
  // longer one ends the connection.
  void set_max_line_length(std::size_t bytes);
  // Whether a connection that ends with an error also writes the line
  // "velnor-sdk: ACP background task error: ..." to the host's stderr (the
  // default); the error is logged on the target "client" at ERROR either way.
  void set_error_line(bool enabled);
  asio::awaitable<Result<std::optional<std::string>>> read_stderr(std::size_t max);
  // The wait status of the last agent that could not be connected, when it
  // had exited.
  std::optional<int> failed_agent_status();
  // Why the last connection ended, when it ended with an error (the text of
  // that error); nullopt while it runs or after a clean end.
  std::optional<std::string> end_error();

  // Full mode's reader: what is queued (at least one item, at most `max`), up
  // to the end of a turn, which comes alone; nothing once the connection is
  // gone. The end of a turn fails with the prompt's error as recv_update does.
  asio::awaitable<Result<std::optional<std::vector<Event>>>> recv_events(std::size_t max);
  // Its answer when it is at hand without waiting (empty otherwise).
  std::vector<Event> try_recv_events(std::size_t max);

  // For a reader that sorts what the agent streams by session itself (the
  // Python Client): requests whose answers keep their place among the
  // updates, and everything queued in arrival order.
  //
  // Sends a request straight to the connection; its answer is queued as an
  // ev::Answer carrying the returned number, behind every update the agent
  // sent before answering. Fails at once when there is no connection.
  Result<std::uint64_t> start_in_order(std::string method, std::string params_json);
  // What is queued (at least one item, at most `max`) in arrival order: text
  // and thought chunks with their session, notifications as JSON text (full
  // mode), answers of start_in_order. Nothing once the connection is gone.
  asio::awaitable<Result<std::optional<std::vector<StreamEvent>>>> recv_routed(std::size_t max);
  std::vector<StreamEvent> try_recv_routed(std::size_t max);
  // The wait status of the agent of the last connection once it has exited.
  std::optional<int> agent_exit_status();

  // Reading on the caller's thread (an event loop's reader), for a routed
  // reader. From the next connect on, once take_over_reading() has been
  // called, only read_available() reads the agent's output; what the
  // runtime's connection produces (answers read while it had other lines in
  // hand, notifications it decoded, the end) still comes in order.
  void set_loop_reading(bool enabled);
  // The agent's output descriptor (non-blocking) to watch; -1 when there is
  // none (loop reading off, no connection, or its output has ended).
  int take_over_reading();
  // What recv_routed would hand out now, reading what the agent's output
  // holds on the way (once; never waits). Nothing once the output has ended
  // and nothing is left (what the connection still produces after that
  // wakes wait_routed).
  std::optional<std::vector<StreamEvent>> read_available();
  // Waits until the connection has queued something for read_available()
  // (true) or will queue nothing more (false).
  asio::awaitable<Result<bool>> wait_routed();
  // The caller no longer watches the descriptor: it may close once the
  // connection is over.
  void end_loop_reading();
  // Lines of the agent's and items handed to the connection that woke a
  // runtime thread, on this connection when it is loop read.
  std::optional<std::uint64_t> runtime_line_count();

  // Requests other than prompts and loads are written to the agent by the
  // calling thread, before the start_* form returns; they never wait behind
  // a running turn. start_raw_request: any request, its params and result
  // as JSON text.
  void start_new_session(std::optional<std::string> cwd, std::optional<std::string> meta_json,
                         std::optional<std::string> mcp_servers_json, Done<std::string> done);
  void start_set_session_mode(std::string session_id, std::string mode_id,
                              Done<std::monostate> done);
  void start_set_config_option(std::string session_id, std::string config_id, std::string value,
                               Done<std::string> done);
  void start_fork_session(std::string session_id, std::optional<std::string> cwd,
                          Done<std::string> done);
  void start_list_sessions(std::optional<std::string> cwd, Done<std::string> done);
  void start_resume_session(std::string session_id, std::optional<std::string> cwd,
                            Done<std::string> done);
  void start_authenticate(std::string method_id, Done<std::monostate> done);
  void start_raw_request(std::string method, std::string params_json, Done<std::string> done);

  asio::awaitable<Result<std::string>> new_session(std::optional<std::string> cwd,
                                                   std::optional<std::string> meta_json,
                                                   std::optional<std::string> mcp_servers_json);
  asio::awaitable<Result<std::string>> load_session(std::string session_id,
                                                    std::optional<std::string> cwd);
  // Loads a session and returns the updates the agent replayed while loading
  // it (they are not left for recv_update).
  // The agent's answer (JSON text) with the history.
  asio::awaitable<Result<std::pair<std::string, std::vector<Event>>>> load_session_history(
      std::string session_id, std::optional<std::string> cwd);
  asio::awaitable<Result<std::monostate>> cancel_session(std::string session_id);
  asio::awaitable<Result<std::vector<Message>>> prompt(std::string text,
                                                       std::optional<std::string> session_id,
                                                       std::optional<std::string> content_json);
  asio::awaitable<Result<std::monostate>> send_prompt(std::string text,
                                                      std::optional<std::string> session_id,
                                                      std::optional<std::string> content_json);
  asio::awaitable<Result<std::optional<SessionUpdate>>> recv_update();
  // recv_update's answer when it is at hand without waiting: an update other
  // than the end of a turn already queued, and nobody else receiving.
  std::optional<SessionUpdate> try_recv_update();
  // Gives up the turn of the last send_prompt if it is still running: the
  // agent is told to cancel it at once, and its remaining updates are
  // discarded in the background. Never waits.
  void abandon_turn();
  asio::awaitable<Result<std::optional<Capabilities>>> capabilities();
  asio::awaitable<Result<std::optional<std::string>>> agent_info();
  asio::awaitable<Result<std::optional<std::string>>> auth_methods();
  asio::awaitable<Result<std::monostate>> disconnect();
  // Ends the connection, which closes the agent's input, and gives the agent
  // up to `grace` to exit by itself (to save its sessions); then SIGTERM to
  // its process group and up to `grace` again; then what disconnect() does.
  // A zero grace is disconnect().
  asio::awaitable<Result<std::monostate>> disconnect_gracefully(std::chrono::milliseconds grace);

 private:
  rt::StickyWorker worker_;
  struct Entered {
    rt::Sender<AcpCommand> command_tx;
    std::optional<std::string> current_session;
    bool initialized = false;
  };
  // The connection for a request started now: "client not connected" before
  // the first connect, "background task closed" once it has ended.
  Result<vantle::JrConnectionCx> live_connection();
  // Sends `request` and hands `map`'s reading of its answer to `done`. An
  // answer that can no longer come fails with connection error
  // `dropped_text` (with the protocol error when that is null). `short_wait`:
  // the reply is expected within moments, so the client's worker may poll
  // for it (rt::AwakeReplyWait); false for a request the agent takes long over
  // (a prompt), which no thread waits for awake.
  template <class T, class R, class Map>
  void start_request(const R& request, const char* dropped_text, Map map, Done<T> done,
                     bool short_wait = true);
  // A session the agent made or resumed becomes the prompts' default, if it
  // came from the connection numbered `serial`.
  void remember_session_now(std::uint64_t serial, const std::string& id);
  template <class T, class Start>
  static asio::awaitable<Result<T>> awaited(Start start);
  using PromptReply = rt::OneshotReceiver<Result<std::monostate>>;
  // Abandons a run unless dismissed first: a method left halfway (its
  // awaiting task cancelled) must not leave its events to the next reader.
  struct RunGuard {
    ClientCore* core;
    TicketPtr ticket;
    ~RunGuard() {
      if (ticket) core->abandon(ticket);
    }
  };

  asio::awaitable<Result<Entered>> enter();
  asio::awaitable<void> remember_session(const std::string& id);
  // Picks the prompt's session, creating one when there is none yet.
  asio::awaitable<Result<std::pair<rt::Sender<AcpCommand>, std::string>>> select_session(
      std::optional<std::string> session_id);
  asio::awaitable<Result<PromptReply>> queue_prompt(std::string text,
                                                    std::optional<std::string> session_id,
                                                    std::optional<std::string> content_json,
                                                    TicketPtr& ticket);
  template <class Reply, class MakeCommand>
  asio::awaitable<Result<Reply>> request(MakeCommand make, const char* dropped_text);

  // Reads the items of `ticket`'s run, from its Begin on, handing each to
  // `take` until it returns true (the run's end) or the channel closes. The
  // update lock is held by the caller.
  template <class Take>
  asio::awaitable<void> read_run(const TicketPtr& ticket, Take take);

  // Discarding what nobody reads any more. The update lock is held by the
  // caller of discard_abandoned, which every reader calls first.
  void abandon(const TicketPtr& ticket);
  void spawn_discard();
  asio::awaitable<void> discard_abandoned();
  // Bookkeeping for every item a reader takes off the update channel.
  void note_taken(const StreamEvent& item);
  void note_taken_locked(const StreamEvent& item);  // turns_mutex_ held
  bool discarding();
  // The turn of the last send_prompt and its reply, taken out of their slots.
  std::pair<TicketPtr, std::optional<PromptReply>> take_pending();
  // Takes queued items that need no waiting, up to `max` (GIL not needed).
  void take_ready(std::vector<Event>& out, std::size_t max);
  // The end of a turn for the readers: waits for the prompt's reply.
  asio::awaitable<Result<std::optional<SessionUpdate>>> end_of_turn(ev::Done done);
  asio::awaitable<Result<std::optional<SessionUpdate>>> connection_gone();

  const ClientConfig config_;
  rt::AsyncMutex inner_mutex_;
  std::optional<ClientInner> inner_;
  rt::AsyncMutex update_mutex_;
  std::optional<rt::Receiver<StreamEvent>> update_rx_;
  SeqCounter seq_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  // Short bookkeeping, never held across a suspension point.
  std::mutex turns_mutex_;
  std::optional<PromptReply> pending_prompt_;
  // The one-turn model's bookkeeping; the turn it expects is pending_prompt_'s.
  TurnBook turns_;
  std::optional<vantle::JrConnectionCx> cx_;  // to cancel without waiting
  bool connected_ = false;                    // a connect has succeeded
  std::uint64_t connection_serial_ = 0;       // counts the connects that succeeded
  std::optional<std::string> current_session_;  // the prompts' default session
  bool full_updates_ = false;
  ClientIdentity identity_;
  std::optional<int> failed_agent_status_;
  std::optional<int> agent_exit_status_;
  // Where answers of start_in_order are queued, while the connection runs.
  std::optional<rt::Sender<StreamEvent>> answers_;
  std::uint64_t in_order_count_ = 0;
  void take_routed(std::vector<StreamEvent>& out, std::size_t max);
  std::optional<std::string> end_error_;
  bool loop_reading_ = false;
  std::shared_ptr<vantle::DrivenInput> driven_;  // turns_mutex_
  // The hooks of driven_'s connection, whose taken lines a caller reading
  // the input hands out itself.
  std::shared_ptr<ClientLineHooks> driven_hooks_;  // turns_mutex_
  // Whether the caller reads the agent's output (read without the lock by
  // requests, which then leave the runtime's workers sleeping).
  std::atomic<bool> loop_taken_{false};
  // Markers of start_in_order written while nothing of the agent's waited
  // in the queue: read_available hands them out first. Under the driven
  // input's lock, then this.
  std::mutex front_mutex_;
  std::vector<StreamEvent> front_;
  void drain_routed(std::vector<StreamEvent>& out);  // update_mutex_ held

  bool capture_stderr_ = false;
  // Shared with the task that reports a connection's end, which may outlive this.
  std::shared_ptr<std::atomic<bool>> error_line_ = std::make_shared<std::atomic<bool>>(true);
  std::size_t max_line_length_ = vantle::kDefaultMaxLineLength;
  bool belongs_to_turn(const StreamEvent& item);
  bool belongs_to_turn_locked(const StreamEvent& item);  // turns_mutex_ held
  std::shared_ptr<ChildProcess::Pipe> stderr_;
  std::shared_ptr<TranscriptRecorder> recorder_;
  std::shared_ptr<TranscriptRecorder> stderr_recorder_;  // records what stderr_ brings
  Commands commands_;  // the agent's terminals
};

}  // namespace velnor::client
