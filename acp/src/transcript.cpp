#include "acp/transcript.hpp"

#include "vantle/util/json.hpp"
#include "vantle/util/log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velnor {

namespace {
constexpr std::string_view kTarget = "client";
// A reader that sees many lines at once writes them out before its buffer
// grows past this, even within one read.
constexpr std::size_t kFlushAt = 256 * 1024;
}  // namespace

std::shared_ptr<TranscriptRecorder> TranscriptRecorder::open(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return std::shared_ptr<TranscriptRecorder>(new TranscriptRecorder(own));
}

TranscriptRecorder::TranscriptRecorder(int fd) : fd_(fd) {
  struct stat st {};
  regular_file_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

TranscriptRecorder::~TranscriptRecorder() {
  {
    std::unique_lock lock(mutex_);
    if (!stderr_partial_.empty()) stderr_line_locked(std::exchange(stderr_partial_, {}));
    flush_locked(lock);
  }
  ::close(fd_);
}

void TranscriptRecorder::append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void TranscriptRecorder::open_record_locked(std::string_view type) {
  char head[96];
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count();
  int n = std::snprintf(head, sizeof head, "{\"seq\":%llu,\"time\":%.6f,\"type\":\"",
                        static_cast<unsigned long long>(seq_++), seconds);
  buffer_.append(head, static_cast<std::size_t>(n));
  buffer_ += type;
  buffer_ += '"';
}

void TranscriptRecorder::close_record_locked() {
  buffer_ += "}\n";
  ++buffered_;
}

void TranscriptRecorder::message_locked(std::string_view direction, std::string_view line) {
  if (failed_.load(std::memory_order_relaxed)) return;
  open_record_locked("message");
  buffer_ += ",\"direction\":\"";
  buffer_ += direction;
  buffer_ += "\",\"line\":";
  append_json_string(buffer_, line);
  close_record_locked();
}

void TranscriptRecorder::sent(std::string_view line) {
  std::unique_lock lock(mutex_);
  message_locked("send", line);
  // A sender may hold locks of its own (an interpreter's, a caller's): it
  // writes only where a write cannot wait for a reader (nor for a batch
  // being written to one). Otherwise the line goes out with the next read's
  // batch, an exit or a disconnect.
  if (regular_file_) flush_locked(lock);
}

void TranscriptRecorder::received(std::string_view line) {
  std::unique_lock lock(mutex_);
  message_locked("receive", line);
  if (buffer_.size() >= kFlushAt) flush_locked(lock);
}

void TranscriptRecorder::flush() {
  std::unique_lock lock(mutex_);
  flush_locked(lock);
}

void TranscriptRecorder::flush_locked(std::unique_lock<std::mutex>& lock) {
  if (buffer_.empty()) return;
  // The descriptor is written outside the buffer's lock, so that whoever
  // adds a record never waits for a slow reader; the writing lock keeps the
  // batches in order.
  std::string batch;
  std::uint64_t records = 0;
  lock.unlock();
  {
    std::lock_guard writing(write_mutex_);
    lock.lock();
    batch.swap(buffer_);
    records = std::exchange(buffered_, 0);
    lock.unlock();
    write_out(batch, records);
  }
  lock.lock();
}

void TranscriptRecorder::write_out(std::string_view rest, std::uint64_t records) {
  if (failed_.load(std::memory_order_relaxed)) return;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor that is full: wait for room rather than
      // lose records.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      (void)::select(fd_ + 1, nullptr, &set, nullptr, nullptr);
      continue;
    }
    failed_.store(true, std::memory_order_relaxed);
    VANTLE_LOG(vantle::log::Level::Error, kTarget,
               std::string("recording stopped: writing the transcript failed: ") +
                   std::strerror(n < 0 ? errno : EIO));
    return;
  }
  written_.fetch_add(records, std::memory_order_release);
}

std::uint64_t TranscriptRecorder::start(const std::vector<std::string>& command,
                                        const std::optional<std::string>& cwd) {
  std::unique_lock lock(mutex_);
  // What an earlier agent left unterminated on stderr was its last line.
  if (!stderr_partial_.empty()) stderr_line_locked(std::exchange(stderr_partial_, {}));
  std::uint64_t connection = ++connections_;
  if (failed_.load(std::memory_order_relaxed)) return connection;
  open_record_locked("start");
  buffer_ += ",\"version\":1,\"command\":[";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) buffer_ += ',';
    append_json_string(buffer_, vantle::lossy_utf8(command[i]));
  }
  buffer_ += "],\"cwd\":";
  if (cwd) {
    append_json_string(buffer_, vantle::lossy_utf8(*cwd));
  } else {
    buffer_ += "null";
  }
  close_record_locked();
  flush_locked(lock);
  return connection;
}

void TranscriptRecorder::exit(std::uint64_t connection, int wait_status) {
  std::unique_lock lock(mutex_);
  if (!exited_.insert(connection).second || failed_.load(std::memory_order_relaxed)) return;
  open_record_locked("exit");
  if (WIFEXITED(wait_status)) {
    buffer_ += ",\"status\":" + std::to_string(WEXITSTATUS(wait_status)) + ",\"signal\":null";
  } else if (WIFSIGNALED(wait_status)) {
    buffer_ += ",\"status\":null,\"signal\":" + std::to_string(WTERMSIG(wait_status));
  } else {
    buffer_ += ",\"status\":null,\"signal\":null";
  }
  close_record_locked();
  flush_locked(lock);
}

void TranscriptRecorder::stderr_line_locked(std::string_view line) {
  if (failed_.load(std::memory_order_relaxed)) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  open_record_locked("stderr");
  buffer_ += ",\"line\":";
  if (vantle::is_valid_utf8(line)) {
    append_json_string(buffer_, line);
  } else {
    append_json_string(buffer_, vantle::lossy_utf8(line));
  }
  close_record_locked();
}

void TranscriptRecorder::stderr_chunk(std::optional<std::string_view> chunk) {
  std::unique_lock lock(mutex_);
  if (!chunk) {
    if (!stderr_partial_.empty()) stderr_line_locked(std::exchange(stderr_partial_, {}));
    flush_locked(lock);
    return;
  }
  std::string_view rest = *chunk;
  for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
    if (stderr_partial_.empty()) {
      stderr_line_locked(rest.substr(0, nl));
    } else {
      stderr_partial_.append(rest.substr(0, nl));
      stderr_line_locked(std::exchange(stderr_partial_, {}));
    }
    rest.remove_prefix(nl + 1);
  }
  stderr_partial_.append(rest);
  flush_locked(lock);
}

}  // namespace velnor
