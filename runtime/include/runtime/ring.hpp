// A first-in, first-out queue in one circular buffer that grows by doubling.
//
// The channels queue items one thread pushes and another pops. With a node
// or block per few items, every pop freed memory the other thread had
// allocated, and the allocator's lock for that memory kept the two threads
// waiting for each other. Here nothing is allocated or freed while the queue
// holds no more than it held before; the buffer is let go when the queue
// drains after holding many items, so an idle queue stays small.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace velnor::rt {

template <class T>
class Ring {
  static_assert(std::is_nothrow_move_constructible_v<T>, "items move between buffers as they grow");

 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& other) noexcept { swap(other); }
  Ring& operator=(Ring&& other) noexcept {
    Ring(std::move(other)).swap(*this);
    return *this;
  }
  ~Ring() {
    clear();
    release();
  }

  void swap(Ring& other) noexcept {
    std::swap(buf_, other.buf_);
    std::swap(cap_, other.cap_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Slots held (for tests).
  std::size_t capacity() const { return cap_; }

  T& front() { return buf_[head_]; }
  const T& front() const { return buf_[head_]; }

  void push_back(T&& value) {
    if (size_ == cap_) grow();
    ::new (static_cast<void*>(buf_ + ((head_ + size_) & (cap_ - 1)))) T(std::move(value));
    ++size_;
  }
  void push_back(const T& value) { push_back(T(value)); }

  void pop_front() {
    std::destroy_at(buf_ + head_);
    head_ = (head_ + 1) & (cap_ - 1);
    if (--size_ == 0) {
      head_ = 0;
      if (cap_ > kKeptSlots) release();
    }
  }

  void clear() {
    while (size_ != 0) pop_front();
  }

 private:
  // What an empty queue keeps: enough for the usual trickle of items.
  static constexpr std::size_t kKeptSlots = 64;

  void grow() {
    std::size_t cap = cap_ ? cap_ * 2 : 8;
    T* buf = std::allocator<T>().allocate(cap);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = buf_ + ((head_ + i) & (cap_ - 1));
      ::new (static_cast<void*>(buf + i)) T(std::move(*from));
      std::destroy_at(from);
    }
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = buf;
    cap_ = cap;
    head_ = 0;
  }

  void release() {
    if (buf_) std::allocator<T>().deallocate(buf_, cap_);
    buf_ = nullptr;
    cap_ = 0;
    head_ = 0;
  }

  T* buf_ = nullptr;
  std::size_t cap_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace velnor::rt
