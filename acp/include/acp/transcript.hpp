// A transcript of connections to agents, as JSON Lines: every line sent and
// received, each connection's start, its agent's stderr lines (when
// captured) and how the agent ended. Records are numbered in the order they
// are made and stamped with the seconds since the recorder was made.
//
// Lines are queued as they are (a copy), and formatted and written in
// batches: a read of a few lines by its reader once it has seen them; a
// read of many (a stream at full speed) by a job on the runtime's blocking
// threads, so that a reader's thread only copies lines while another CPU
// formats and writes them; a sent line at once to a regular file, else with
// the next batch (see sent()). The lines of one read carry its time.
// A reader keeps its read's lines to itself, without the lock, until the
// read ends or one of them is handed on (handing_on()): nothing sent in
// answer to a line can be recorded ahead of it.
// A write that fails ends the recording (logged once); the connection goes on.
#pragma once

#include "vantle/component.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace velnor {

class TranscriptRecorder final : public std::enable_shared_from_this<TranscriptRecorder> {
 public:
  // Writes to a duplicate of `fd` (close-on-exec, so no agent inherits it);
  // null with errno set when it cannot be duplicated.
  static std::shared_ptr<TranscriptRecorder> open(int fd);
  ~TranscriptRecorder();
  TranscriptRecorder(const TranscriptRecorder&) = delete;
  TranscriptRecorder& operator=(const TranscriptRecorder&) = delete;

  // A new connection's first record; returns its number (1, 2, ...), which
  // names it to exit().
  std::uint64_t start(const std::vector<std::string>& command, const std::optional<std::string>& cwd);
  // How the agent of connection `connection` ended (a wait status); only the
  // first report of each connection is written.
  void exit(std::uint64_t connection, int wait_status);
  // A piece of the agent's stderr; complete lines become records. nullopt:
  // its end (a last unterminated line is written).
  void stderr_chunk(std::optional<std::string_view> chunk);

  // A line written or read, as it travels (without its line feed; a line
  // read is seen before anything else looks at it).
  void sent(std::string_view line);
  void received(std::string_view line);
  // What the reader has read so far is about to take effect elsewhere (a
  // message or a batch handed on): whatever anyone sends after this must
  // come after those lines. Until then a reader keeps its read's lines.
  void handing_on();
  // The end of a read: its lines are written now, or by the writing job
  // (see above).
  void flush();
  // Writes out everything recorded so far before it returns.
  void drain();
  // drain() as the process exits (see hand_off_locked).
  void drain_at_exit();

  // Records handed to the descriptor so far.
  std::uint64_t written() const { return written_.load(std::memory_order_acquire); }

  // `text` as a JSON string (quotes included); `text` must be valid UTF-8.
  static void append_json_string(std::string& out, std::string_view text);

 private:
  explicit TranscriptRecorder(int fd);
  struct EntryHead;
  static void append_head(std::string& out, std::uint64_t seq, std::int64_t micros,
                          std::string_view type);
  std::int64_t now_micros() const;
  // The time of a new record; `in_read`: a line of the read under way.
  std::int64_t stamp_locked(bool in_read);
  // Opens a record in scratch_: {"seq":N,"time":T,"type":"<type>" — the
  // caller adds its members and queues it with close_record_locked().
  void open_record_locked(std::string_view type);
  void close_record_locked();
  // Queues a line sent (kind 1) or received (kind 2), unformatted.
  void message_locked(std::uint8_t kind, std::string_view line);
  void push_locked(std::uint8_t kind, std::uint64_t seq, std::int64_t micros, std::string_view text);
  // The records of the entries in `entries`, appended to `out`; their count.
  static std::uint64_t format_entries(std::string_view entries, std::string& out);
  void stderr_line_locked(std::string_view line);
  // Writes out what is buffered; `lock` (on mutex_) is let go meanwhile.
  void flush_locked(std::unique_lock<std::mutex>& lock);
  void write_out(std::string_view batch, std::uint64_t records);
  // Starts the writing job; false when the runtime cannot run it.
  bool hand_off_locked(std::unique_lock<std::mutex>& lock);
  void write_job();
  // Ends the writing job's nap (see write_job) once all is written.
  void end_nap_locked();
  // Whether the calling thread holds lines of a read in staged_.
  bool staging_here() const;
  // Queues the staged lines in their place, numbered; by their reader.
  void publish_locked();
  // publish_locked() when the calling thread is the one staging: a record
  // made while it handles a read comes after the lines read.
  void publish_mine_locked();

  // Held only to add records, never while writing; write_mutex_ is taken
  // before it, never after.
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::condition_variable job_wake_;  // the writing job's nap (mutex_)
  int fd_;
  pid_t owner_;
  bool regular_file_ = false;  // writes never wait for a reader
  std::atomic<bool> failed_{false};
  std::string buffer_;   // entries not yet written (see EntryHead)
  std::string scratch_;  // the record being made (mutex_)
  std::string spare_;    // the entries being written (write_mutex_)
  std::string out_;      // their text (write_mutex_)
  bool writing_job_ = false;  // a job writes until buffer_ is empty
  bool listed_ = false;       // drained at the process's exit
  std::int64_t read_micros_ = -1;  // the time of the read under way
  std::int64_t last_micros_ = 0;   // no record is older than one before it
  std::uint64_t seq_ = 0;
  // The lines of the read under way, kept by its reader until it hands
  // them on: entries as in buffer_, their number and time. Only the thread
  // named in stager_ (0: none) touches them; it takes the name when it
  // finds none and gives it back when it publishes.
  std::atomic<std::uintptr_t> stager_{0};
  std::string staged_;
  std::size_t staged_lines_ = 0;
  std::int64_t staged_micros_ = 0;
  std::uint64_t connections_ = 0;
  std::set<std::uint64_t> exited_;
  std::string stderr_partial_;
  std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace velnor
