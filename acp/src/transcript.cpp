#include "acp/transcript.hpp"

#include "base/json.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// What follows the backslash in each byte's escape: 0 for none, 'u' for
// \u00XX.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// How many bytes at the start of `p` (of `n`) need no escape.
inline std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_subs_epu8(v, control), _mm_setzero_si128()));
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && !kEscapes[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}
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
  // Room for the worst case, cut to what was used; runs that need no
  // escape are found many bytes at a time and copied whole.
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + text.size() * 6 + 2, [&](char* buf, std::size_t) {
    char* o = buf + old;
    *o++ = '"';
    const char* in = text.data();
    std::size_t left = text.size();
    while (left) {
      std::size_t run = plain_run(in, left);
      std::memcpy(o, in, run);
      o += run;
      in += run;
      left -= run;
      if (!left) break;
      auto c = static_cast<unsigned char>(*in++);
      --left;
      char e = kEscapes[c];
      *o++ = '\\';
      if (e == 'u') {
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 0xf];
      } else {
        *o++ = e;
      }
    }
    *o++ = '"';
    return static_cast<std::size_t>(o - buf);
  });
}

void TranscriptRecorder::append_head(std::string& out, std::uint64_t seq, std::int64_t micros,
                                     std::string_view type) {
  // Integers only, into one piece appended once: formatting a double, or
  // appending bit by bit, costs more than the rest of a record.
  if (micros < 0) micros = 0;
  char number[24];
  char whole[24];
  std::size_t seq_size =
      static_cast<std::size_t>(std::to_chars(number, number + sizeof number, seq).ptr - number);
  std::size_t whole_size = static_cast<std::size_t>(
      std::to_chars(whole, whole + sizeof whole, static_cast<std::uint64_t>(micros) / 1000000).ptr -
      whole);
  char fraction[7] = {'.', '0', '0', '0', '0', '0', '0'};
  auto rest = static_cast<unsigned>(static_cast<std::uint64_t>(micros) % 1000000);
  for (int i = 6; i >= 1; --i) {
    fraction[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  std::string_view parts[] = {"{\"seq\":", {number, seq_size}, ",\"time\":", {whole, whole_size},
                              {fraction, sizeof fraction}, ",\"type\":\"", type, "\""};
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  const std::size_t old = out.size();
  // The size handed to the operation may be more than asked for (the room
  // made): the result is what was written.
  out.resize_and_overwrite(old + total, [&](char* buf, std::size_t) {
    char* p = buf + old;
    for (auto part : parts) {
      std::memcpy(p, part.data(), part.size());
      p += part.size();
    }
    return static_cast<std::size_t>(p - buf);
  });
}

std::int64_t TranscriptRecorder::now_micros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               origin_)
      .count();
}

// An entry of buffer_: its kind, then for a message its number, time and
// line, else the whole record's text.
struct TranscriptRecorder::EntryHead {
  std::uint8_t kind;  // 0: a formatted record; 1: a line sent; 2: a line received
  std::uint64_t seq;
  std::int64_t micros;
  std::uint64_t size;
};

void TranscriptRecorder::push_locked(std::uint8_t kind, std::uint64_t seq, std::int64_t micros,
                                     std::string_view text) {
  EntryHead head{kind, seq, micros, text.size()};
  buffer_.append(reinterpret_cast<const char*>(&head), sizeof head);
  buffer_.append(text);
}

void TranscriptRecorder::open_record_locked(std::string_view type) {
  scratch_.clear();
  append_head(scratch_, seq_++, now_micros(), type);
}

void TranscriptRecorder::close_record_locked() {
  scratch_ += "}\n";
  push_locked(0, 0, 0, scratch_);
}

void TranscriptRecorder::message_locked(std::uint8_t kind, std::string_view line) {
  if (failed_.load(std::memory_order_relaxed)) return;
  // Only copied here: formatting waits for the write, which a reader does
  // once its batch of lines is on its way.
  push_locked(kind, seq_++, now_micros(), line);
}

void TranscriptRecorder::sent(std::string_view line) {
  std::unique_lock lock(mutex_);
  message_locked(1, line);
  // A sender may hold locks of its own (an interpreter's, a caller's): it
  // writes only where a write cannot wait for a reader (nor for a batch
  // being written to one). Otherwise the line goes out with the next read's
  // batch, an exit or a disconnect.
  if (regular_file_) flush_locked(lock);
}

void TranscriptRecorder::received(std::string_view line) {
  std::unique_lock lock(mutex_);
  message_locked(2, line);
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
  std::uint64_t records = 0;
  lock.unlock();
  {
    std::lock_guard writing(write_mutex_);
    lock.lock();
    // The two buffers take turns and keep their room: no batch regrows one.
    spare_.clear();
    spare_.swap(buffer_);
    lock.unlock();
    out_.clear();
    records = format_entries(spare_, out_);
    write_out(out_, records);
    if (out_.capacity() > 8 * kFlushAt) std::string().swap(out_);
    if (spare_.capacity() > 4 * kFlushAt) std::string().swap(spare_);
  }
  lock.lock();
}

std::uint64_t TranscriptRecorder::format_entries(std::string_view rest, std::string& out) {
  std::uint64_t records = 0;
  while (rest.size() >= sizeof(EntryHead)) {
    EntryHead head;
    std::memcpy(&head, rest.data(), sizeof head);
    std::string_view text = rest.substr(sizeof head, head.size);
    rest.remove_prefix(sizeof head + text.size());
    ++records;
    if (head.kind == 0) {
      out += text;
      continue;
    }
    append_head(out, head.seq, head.micros, "message");
    out += head.kind == 1 ? std::string_view(",\"direction\":\"send\",\"line\":")
                          : std::string_view(",\"direction\":\"receive\",\"line\":");
    append_json_string(out, text);
    out += "}\n";
  }
  return records;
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
  scratch_ += ",\"version\":1,\"command\":[";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i) scratch_ += ',';
    append_json_string(scratch_, vantle::lossy_utf8(command[i]));
  }
  scratch_ += "],\"cwd\":";
  if (cwd) {
    append_json_string(scratch_, vantle::lossy_utf8(*cwd));
  } else {
    scratch_ += "null";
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
    scratch_ += ",\"status\":" + std::to_string(WEXITSTATUS(wait_status)) + ",\"signal\":null";
  } else if (WIFSIGNALED(wait_status)) {
    scratch_ += ",\"status\":null,\"signal\":" + std::to_string(WTERMSIG(wait_status));
  } else {
    scratch_ += ",\"status\":null,\"signal\":null";
  }
  close_record_locked();
  flush_locked(lock);
}

void TranscriptRecorder::stderr_line_locked(std::string_view line) {
  if (failed_.load(std::memory_order_relaxed)) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  open_record_locked("stderr");
  scratch_ += ",\"line\":";
  if (vantle::is_valid_utf8(line)) {
    append_json_string(scratch_, line);
  } else {
    append_json_string(scratch_, vantle::lossy_utf8(line));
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
