#include "acp/transcript.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process_id.hpp"
#include "runtime/runtime.hpp"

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
#include <pthread.h>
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
// A read that leaves this much to write is written by the job: a wake-up
// of another thread costs about what formatting and writing a few dozen
// lines does here.
constexpr std::size_t kHandOffAt = 16 * 1024;
// While the job writes, readers queue up to this much before they wait
// for it (and write what is left themselves).
constexpr std::size_t kQueueAtMost = 4 * 1024 * 1024;
// Once the job has written all there was, it looks again after this long
// and ends only when nothing came meanwhile: a stream at full speed is
// written a nap's worth at a time, and its reader never pays for waking
// the job (which costs it more than queueing the lines does).
constexpr auto kJobNap = std::chrono::milliseconds(1);

// Each byte's text in a JSON string and its length, 8 bytes in all (copied
// whole, only `size` kept): itself, or its escape.
struct Escaped {
  char text[7];
  std::uint8_t size;
};
constexpr std::array<Escaped, 256> kEscaped = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escaped, 256> t{};
  for (int c = 0; c < 256; ++c) {
    auto& e = t[static_cast<std::size_t>(c)];
    if (c < 0x20) {
      e = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf], 0}, 6};
    } else {
      e = {{static_cast<char>(c)}, 1};
    }
  }
  t['"'] = {{'\\', '"'}, 2};
  t['\\'] = {{'\\', '\\'}, 2};
  t['\n'] = {{'\\', 'n'}, 2};
  t['\r'] = {{'\\', 'r'}, 2};
  t['\t'] = {{'\\', 't'}, 2};
  return t;
}();

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `p` needs an escape.
inline unsigned escape_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), _mm_setzero_si128()));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// Escapes the 16 bytes at `in` to `o`, of which only the first `count`
// are text; returns the end of what was written. Reads up to 31 bytes from
// `in` and writes up to 16 bytes past the end it returns: callers leave
// that much room on both sides. Lines are mostly JSON, a quote every few
// bytes, so each escape costs a copy of 16 bytes and a table entry, with no
// loop over the bytes between.
inline char* escape_block(const char* in, unsigned count, char* o) {
  unsigned mask = escape_mask(in) & (count >= 16 ? 0xffffu : (1u << count) - 1);
  unsigned from = 0;
  while (mask) {
    const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
    mask &= mask - 1;
    std::memcpy(o, in + from, 16);
    o += at - from;
    const Escaped& e = kEscaped[static_cast<unsigned char>(in[at])];
    std::memcpy(o, &e, 8);  // the size byte lands past it, overwritten next
    o += e.size;
    from = at + 1;
  }
  std::memcpy(o, in + from, 16);
  return o + (count - from);
}

// Whether the 16 bytes at `a` and at `b` are the same.
inline bool same_block(const char* a, const char* b) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) == 0xffff;
}
#endif

// Writes texts as JSON strings one after another into one buffer. Lines of
// a stream mostly begin alike (the envelope of a session/update up to its
// text): the blocks a text shares with the one before are copied from that
// one's escaped form instead of escaped again.
class Escaper {
 public:
  // Writes `text` as a JSON string at `o`; returns its end. Needs room for
  // 6 bytes a byte and 34 more at `o`; what earlier calls wrote must stay
  // where it is.
  char* write(char* o, std::string_view text) {
    *o++ = '"';
    const char* in = text.data();
    std::size_t left = text.size();
#if defined(__SSE2__)
    char* const content = o;
    unsigned block = 0;
    const unsigned shared =
        std::min<std::size_t>(blocks_, std::min(previous_.size(), text.size()) / 16);
    while (block < shared && same_block(in, previous_.data() + 16 * block)) {
      in += 16;
      ++block;
    }
    if (block) {
      std::memcpy(o, escaped_, at_[block]);
      o += at_[block];
      left -= 16 * block;
    }
    for (; left >= 32; in += 16, left -= 16, ++block) {
      if (block <= kBlocks) at_[block] = static_cast<std::uint32_t>(o - content);
      o = escape_block(in, 16, o);
    }
    if (block <= kBlocks) at_[block] = static_cast<std::uint32_t>(o - content);
    blocks_ = std::min(block, kBlocks);
    previous_ = text;
    escaped_ = content;
    // The last bytes from a copy with room around them.
    char tail[48] = {};
    std::memcpy(tail, in, left);
    if (left > 16) o = escape_block(tail, 16, o);
    o = escape_block(tail + (left > 16 ? 16 : 0),
                     static_cast<unsigned>(left > 16 ? left - 16 : left), o);
#else
    for (; left; ++in, --left) {
      const Escaped& e = kEscaped[static_cast<unsigned char>(*in)];
      std::memcpy(o, e.text, e.size);
      o += e.size;
    }
#endif
    *o++ = '"';
    return o;
  }

 private:
  static constexpr unsigned kBlocks = 64;  // how much of a line may be shared
  std::string_view previous_;  // the text written last
  const char* escaped_ = nullptr;  // its escaped form
  unsigned blocks_ = 0;  // its blocks escaped whole, at most kBlocks
  std::uint32_t at_[kBlocks + 1] = {};  // where each of them begins in escaped_
};

inline char* put(char* o, std::string_view s) {
  std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

// The most a record's head takes (see put_head).
constexpr std::size_t kHeadRoom = 96;

// {"seq":N,"time":T,"type":"<type>" at `o`; returns its end. Integers only:
// formatting a double costs more than the rest of a record.
char* put_head(char* o, std::uint64_t seq, std::int64_t micros, std::string_view type) {
  const auto us = static_cast<std::uint64_t>(micros < 0 ? 0 : micros);
  o = put(o, "{\"seq\":");
  o = std::to_chars(o, o + 20, seq).ptr;
  o = put(o, ",\"time\":");
  o = std::to_chars(o, o + 20, us / 1000000).ptr;
  auto rest = static_cast<unsigned>(us % 1000000);
  o[0] = '.';
  for (int i = 6; i >= 1; --i) {
    o[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  o = put(o + 7, ",\"type\":\"");
  o = put(o, type);
  *o++ = '"';
  return o;
}

// Recorders that have handed reads to a job, for the process's exit: a job
// still under way then would be cut short with the threads, so what it has
// not written yet is written by the exiting thread.
struct Live {
  std::mutex mutex;
  std::vector<std::weak_ptr<TranscriptRecorder>> recorders;
};
Live& live() {
  static auto* l = new Live;  // never destroyed: exit handlers may still use it
  return *l;
}
void drain_live_at_exit() {
  std::vector<std::shared_ptr<TranscriptRecorder>> alive;
  {
    std::lock_guard lock(live().mutex);
    for (auto& weak : live().recorders) {
      if (auto r = weak.lock()) alive.push_back(std::move(r));
    }
  }
  for (auto& r : alive) r->drain_at_exit();
}
}  // namespace

std::shared_ptr<TranscriptRecorder> TranscriptRecorder::open(int fd) {
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return nullptr;
  return std::shared_ptr<TranscriptRecorder>(new TranscriptRecorder(own));
}

TranscriptRecorder::TranscriptRecorder(int fd) : fd_(fd), owner_(velnor::this_process()) {
  struct stat st {};
  regular_file_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

TranscriptRecorder::~TranscriptRecorder() {
  {
    std::unique_lock lock(mutex_);
    // No reader is left: whatever one staged is written with the rest.
    publish_locked();
    if (!stderr_partial_.empty()) stderr_line_locked(std::exchange(stderr_partial_, {}));
    flush_locked(lock);
  }
  ::close(fd_);
}

void TranscriptRecorder::append_json_string(std::string& out, std::string_view text) {
  // Room for the worst case, cut to what was used.
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + text.size() * 6 + 34, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(Escaper().write(buf + old, text) - buf);
  });
}

void TranscriptRecorder::append_head(std::string& out, std::uint64_t seq, std::int64_t micros,
                                     std::string_view type) {
  const std::size_t old = out.size();
  // The size handed to the operation may be more than asked for (the room
  // made): the result is what was written.
  out.resize_and_overwrite(old + kHeadRoom + type.size(), [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(put_head(buf + old, seq, micros, type) - buf);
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

std::int64_t TranscriptRecorder::stamp_locked(bool in_read) {
  // The lines of one read arrived together; one look at the clock for all.
  std::int64_t micros = in_read && read_micros_ >= 0 ? read_micros_ : now_micros();
  if (in_read) read_micros_ = micros;
  micros = std::max(micros, last_micros_);
  last_micros_ = micros;
  return micros;
}

void TranscriptRecorder::open_record_locked(std::string_view type) {
  publish_mine_locked();
  scratch_.clear();
  append_head(scratch_, seq_++, stamp_locked(false), type);
}

void TranscriptRecorder::close_record_locked() {
  scratch_ += "}\n";
  push_locked(0, 0, 0, scratch_);
}

void TranscriptRecorder::message_locked(std::uint8_t kind, std::string_view line) {
  if (failed_.load(std::memory_order_relaxed)) return;
  // Only copied here: formatting waits for the write, which a reader (or
  // the writing job) does once its batch of lines is on its way.
  push_locked(kind, seq_++, stamp_locked(kind == 2), line);
}

void TranscriptRecorder::sent(std::string_view line) {
  std::unique_lock lock(mutex_);
  publish_mine_locked();
  message_locked(1, line);
  // A sender may hold locks of its own (an interpreter's, a caller's): it
  // writes only where a write cannot wait for a reader (nor for a batch
  // being written to one). Otherwise the line goes out with the next read's
  // batch, an exit or a disconnect.
  // The writing job, when there is one, takes the line with the rest.
  if (regular_file_ && !writing_job_) flush_locked(lock);
}

namespace {
std::uintptr_t this_thread_name() { return static_cast<std::uintptr_t>(::pthread_self()); }
}  // namespace

bool TranscriptRecorder::staging_here() const {
  return stager_.load(std::memory_order_relaxed) == this_thread_name();
}

void TranscriptRecorder::received(std::string_view line) {
  if (failed_.load(std::memory_order_relaxed)) return;
  const std::uintptr_t self = this_thread_name();
  std::uintptr_t stager = stager_.load(std::memory_order_relaxed);
  if (stager != self) {
    // Another reader's lines are staged (two connections reading at once):
    // this one's go in order under the lock.
    if (stager != 0 || !stager_.compare_exchange_strong(stager, self, std::memory_order_acquire,
                                                        std::memory_order_relaxed)) {
      std::unique_lock lock(mutex_);
      message_locked(2, line);
      if (buffer_.size() >= (writing_job_ ? kQueueAtMost : kFlushAt)) flush_locked(lock);
      return;
    }
    // The lines of one read arrived together; one look at the clock for all.
    staged_micros_ = now_micros();
  }
  EntryHead head{2, 0, 0, line.size()};
  staged_.append(reinterpret_cast<const char*>(&head), sizeof head);
  staged_.append(line);
  ++staged_lines_;
  if (staged_.size() >= kFlushAt) {
    std::unique_lock lock(mutex_);
    publish_locked();
    if (buffer_.size() >= (writing_job_ ? kQueueAtMost : kFlushAt)) flush_locked(lock);
  }
}

void TranscriptRecorder::handing_on() {
  if (!staging_here()) return;
  std::lock_guard lock(mutex_);
  publish_locked();
}

void TranscriptRecorder::publish_mine_locked() {
  if (staging_here()) publish_locked();
}

void TranscriptRecorder::publish_locked() {
  if (staged_lines_) {
    const std::int64_t micros = std::max(staged_micros_, last_micros_);
    last_micros_ = micros;
    // Numbered now, among whatever was recorded meanwhile.
    for (std::size_t at = 0; at < staged_.size();) {
      EntryHead head;
      std::memcpy(&head, staged_.data() + at, sizeof head);
      head.seq = seq_++;
      head.micros = micros;
      std::memcpy(staged_.data() + at, &head, sizeof head);
      at += sizeof head + head.size;
    }
    buffer_.append(staged_);
    staged_.clear();
    staged_lines_ = 0;
    if (staged_.capacity() > 2 * kFlushAt) std::string().swap(staged_);
  }
  stager_.store(0, std::memory_order_release);
}

void TranscriptRecorder::flush() {
  std::unique_lock lock(mutex_);
  publish_mine_locked();
  read_micros_ = -1;
  if (writing_job_) return;
  if (buffer_.size() >= kHandOffAt && hand_off_locked(lock)) return;
  flush_locked(lock);
}

void TranscriptRecorder::drain() {
  std::unique_lock lock(mutex_);
  publish_mine_locked();
  flush_locked(lock);
  end_nap_locked();
}

void TranscriptRecorder::end_nap_locked() {
  // All is written: a napping job need not keep the recorder (and its
  // descriptor) any longer.
  if (writing_job_) job_wake_.notify_one();
}

bool TranscriptRecorder::hand_off_locked(std::unique_lock<std::mutex>& lock) {
  // Only where a write never waits for a reader: at exit nobody may be
  // left to read a pipe, and a wait there would hang the exit.
  if (!regular_file_) return false;
  auto* runtime = velnor::rt::Runtime::get();
  if (!runtime) return false;
  writing_job_ = true;
  if (!listed_) {
    listed_ = true;
    std::lock_guard listing(live().mutex);
    static const bool registered = std::atexit(drain_live_at_exit) == 0;
    (void)registered;
    auto& all = live().recorders;
    std::erase_if(all, [](const auto& weak) { return weak.expired(); });
    all.push_back(weak_from_this());
  }
  lock.unlock();
  bool handed = true;
  try {
    // The job keeps the recorder (and its descriptor) until it is done.
    runtime->spawn_blocking([self = shared_from_this()] { self->write_job(); });
  } catch (...) {
    handed = false;  // no memory for the job: the reader writes, as for a short read
  }
  lock.lock();
  if (!handed) writing_job_ = false;
  return handed;
}

void TranscriptRecorder::drain_at_exit() {
  // A forked child's copy: its job, locks and descriptor are the parent's.
  if (velnor::this_process() != owner_) return;
  drain();
}

void TranscriptRecorder::write_job() {
  std::unique_lock lock(mutex_);
  // What readers add meanwhile is the job's too, until a nap brings nothing.
  for (;;) {
    while (!buffer_.empty()) flush_locked(lock);
    job_wake_.wait_for(lock, kJobNap);
    if (buffer_.empty()) break;
  }
  writing_job_ = false;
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

std::uint64_t TranscriptRecorder::format_entries(std::string_view entries, std::string& out) {
  constexpr std::string_view kSend = ",\"direction\":\"send\",\"line\":";
  constexpr std::string_view kReceive = ",\"direction\":\"receive\",\"line\":";
  // One pass for the room the batch may take, one to write it there: the
  // records go straight into place, and escaped lines stay put for the
  // next line to share (see Escaper).
  auto next = [](std::string_view& rest, EntryHead& head) {
    std::memcpy(&head, rest.data(), sizeof head);
    std::string_view text = rest.substr(sizeof head, head.size);
    rest.remove_prefix(sizeof head + text.size());
    return text;
  };
  std::size_t room = 0;
  EntryHead head;
  for (std::string_view rest = entries; rest.size() >= sizeof head;) {
    std::string_view text = next(rest, head);
    room += head.kind == 0 ? text.size()
                           : kHeadRoom + kReceive.size() + text.size() * 6 + 34 + 2;
  }
  std::uint64_t records = 0;
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + room, [&](char* buf, std::size_t) {
    char* o = buf + old;
    Escaper escaper;
    for (std::string_view rest = entries; rest.size() >= sizeof head;) {
      std::string_view text = next(rest, head);
      ++records;
      if (head.kind == 0) {
        o = put(o, text);
        continue;
      }
      o = put_head(o, head.seq, head.micros, "message");
      o = put(o, head.kind == 1 ? kSend : kReceive);
      o = escaper.write(o, text);
      o = put(o, "}\n");
    }
    return static_cast<std::size_t>(o - buf);
  });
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
    VELNOR_LOG(velnor::log::Level::Error, kTarget,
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
    append_json_string(scratch_, velnor::lossy_utf8(command[i]));
  }
  scratch_ += "],\"cwd\":";
  if (cwd) {
    append_json_string(scratch_, velnor::lossy_utf8(*cwd));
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
  end_nap_locked();
}

void TranscriptRecorder::stderr_line_locked(std::string_view line) {
  if (failed_.load(std::memory_order_relaxed)) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  open_record_locked("stderr");
  scratch_ += ",\"line\":";
  if (velnor::is_valid_utf8(line)) {
    append_json_string(scratch_, line);
  } else {
    append_json_string(scratch_, velnor::lossy_utf8(line));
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
