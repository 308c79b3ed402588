// LineFramer: cuts a byte stream into lines without doing any I/O, so every
// reader of line-based input (the JSON-RPC transport, the control engine)
// frames the same way, and tests feed it bytes directly.
//
// A line is the bytes before a '\n' (the '\n' is not part of it; a '\r'
// before it is left to the caller). Bytes after the last '\n' form one more
// line at the end of the input. A line longer than the maximum is an error:
// the framer hands out nothing more until skip_line() (a reader that goes on
// drops that line), so a peer cannot make a reader hold more than about that
// much for one line.
//
// Memory: a line that ends in the chunk it started in is handed out as a view
// into that chunk. The start of a line split across chunks is kept in pieces
// of up to kPieceSize bytes and joined once, to its exact size, when its end
// arrives (each piece is freed as it is copied), so one long line costs about
// twice its length at the peak, not the four or five times a doubling buffer
// and its copies cost.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

inline constexpr std::size_t kDefaultMaxLineLength = std::size_t{64} << 20;  // 64 MiB

class LineFramer {
 public:
  static constexpr std::size_t kPieceSize = 64 * 1024;

  explicit LineFramer(std::size_t max_line_length = kDefaultMaxLineLength)
      : max_(max_line_length) {}

  // Hands the framer the next chunk of input. The chunk must stay alive and
  // unchanged until next_line() has returned nullopt for it.
  void feed(std::string_view chunk) { input_ = chunk; }

  // The next complete line of what was fed, or nullopt once the rest of the
  // chunk has been kept for later (or the line is too long: see too_long()).
  // The view is valid until the next call.
  std::optional<std::string_view> next_line() {
    release_joined();
    if (too_long_) return std::nullopt;
    if (skipping_ && !skip_rest()) return std::nullopt;
    const void* nl = input_.empty() ? nullptr : std::memchr(input_.data(), '\n', input_.size());
    if (!nl) {
      keep(input_);
      input_ = {};
      return std::nullopt;
    }
    auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - input_.data());
    std::string_view head = input_.substr(0, n);
    input_.remove_prefix(n + 1);
    if (pending_ + n > max_) {
      fail(/*line_ended=*/true);
      return std::nullopt;
    }
    if (pending_ == 0) return head;
    join(head);
    return std::string_view(joined_);
  }

  // At the end of the input: the last line when bytes without a line feed
  // remain. Valid until the next call.
  std::optional<std::string_view> finish() {
    release_joined();
    if (too_long_ || skipping_ || pending_ == 0) return std::nullopt;
    join({});
    return std::string_view(joined_);
  }

  // True once a line longer than max_line_length() was met.
  bool too_long() const { return too_long_; }

  // After too_long(): drops the long line (what is left of it up to its line
  // feed, in this chunk or later ones) and frames the lines after it.
  void skip_line() {
    if (!too_long_) return;
    too_long_ = false;
    skipping_ = !long_line_ended_;
  }
  std::size_t max_line_length() const { return max_; }
  // Bytes of an incomplete line held.
  std::size_t pending_bytes() const { return pending_; }

 private:
  void keep(std::string_view part) {
    if (part.empty()) return;
    if (pending_ + part.size() > max_) {
      fail(/*line_ended=*/false);
      return;
    }
    pending_ += part.size();
    // Small reads are gathered into pieces of kPieceSize, so a line arriving
    // a few bytes at a time does not cost an allocation per read.
    if (!pieces_.empty() && pieces_.back().size() + part.size() <= kPieceSize) {
      pieces_.back().append(part);
      return;
    }
    pieces_.emplace_back(part);
  }

  void join(std::string_view tail) {
    joined_.reserve(pending_ + tail.size());
    for (auto& piece : pieces_) {
      joined_.append(piece);
      std::string().swap(piece);
    }
    pieces_.clear();
    joined_.append(tail);
    pending_ = 0;
  }

  // A long joined line is not kept around once it has been handed out.
  void release_joined() {
    if (joined_.capacity() > kPieceSize) {
      std::string().swap(joined_);
    } else {
      joined_.clear();
    }
  }

  // `input_` keeps what follows the long line when its end was seen; when
  // not, the rest of this chunk belongs to it.
  void fail(bool line_ended) {
    too_long_ = true;
    long_line_ended_ = line_ended;
    pieces_.clear();
    pieces_.shrink_to_fit();
    pending_ = 0;
    if (!line_ended) input_ = {};
  }

  // Drops input up to and including the long line's line feed; true once it
  // has been passed.
  bool skip_rest() {
    const void* nl = input_.empty() ? nullptr : std::memchr(input_.data(), '\n', input_.size());
    if (!nl) {
      input_ = {};
      return false;
    }
    input_.remove_prefix(static_cast<std::size_t>(static_cast<const char*>(nl) - input_.data()) + 1);
    skipping_ = false;
    return true;
  }

  std::size_t max_;
  std::string_view input_;
  std::vector<std::string> pieces_;
  std::size_t pending_ = 0;
  std::string joined_;
  bool too_long_ = false;
  bool long_line_ended_ = false;
  bool skipping_ = false;
};

}  // namespace vantle
