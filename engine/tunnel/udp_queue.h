#pragma once
// Storage for the UDP path's per-packet work, made so that a warm path takes nothing from the
// heap: packet queues over a ring that keeps its storage (the default channel buffer is a
// deque, which allocates a block every few packets). Per-packet records, made on a listener's
// thread and freed on another, come from the pool's lists (pool::Allocator).

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "common/asio.h"
#include "constant/tunnel.h"

namespace vantorel::tunnel {

// A FIFO over one growing ring: push_back, front, pop_front, size, clear. Storage grows by
// doubling and is kept until destruction.
template <class T>
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(RingBuffer&& o) noexcept { *this = std::move(o); }
  RingBuffer& operator=(RingBuffer&& o) noexcept {
    if (this != &o) {
      clear();
      release();
      slots_ = std::exchange(o.slots_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      head_ = std::exchange(o.head_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() {
    clear();
    release();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& front() { return *at(head_); }
  void push_back(T v) {
    if (size_ == cap_) grow();
    new (at((head_ + size_) % cap_)) T(std::move(v));
    ++size_;
  }
  void pop_front() {
    at(head_)->~T();
    head_ = (head_ + 1) % cap_;
    --size_;
  }
  void clear() {
    while (size_ > 0) pop_front();
    head_ = 0;
  }

 private:
  T* at(size_t i) { return std::launder(reinterpret_cast<T*>(slots_ + i * sizeof(T))); }
  void grow() {
    size_t cap = cap_ ? cap_ * 2 : 16;
    auto* slots = static_cast<std::byte*>(::operator new(cap * sizeof(T), std::align_val_t(alignof(T))));
    for (size_t i = 0; i < size_; ++i) {
      T* from = at((head_ + i) % cap_);
      new (slots + i * sizeof(T)) T(std::move(*from));
      from->~T();
    }
    release();
    slots_ = slots;
    cap_ = cap;
    head_ = 0;
  }
  void release() {
    if (slots_) ::operator delete(slots_, std::align_val_t(alignof(T)));
    slots_ = nullptr;
    cap_ = 0;
  }

  std::byte* slots_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Channel traits whose buffer is a RingBuffer.
template <class... Signatures>
struct RingChannelTraits : asio::experimental::channel_traits<Signatures...> {
  template <class... NewSignatures>
  struct rebind {
    using other = RingChannelTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = RingBuffer<Element>;
  };
};

// A bounded queue of packets shared by threads.
using PacketQueue = asio::experimental::basic_concurrent_channel<asio::any_io_executor, RingChannelTraits<>,
                                                                 void(error_code, constant::PacketAdapterPtr)>;

}  // namespace vantorel::tunnel
