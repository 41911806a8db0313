#pragma once
// A FIFO over a growable ring: appending to a full ring doubles its capacity (1 when it was 0) and
// restarts it at slot 0 in order; removing from the front clears the slot. Storage is reused, so
// once the ring has grown to what it must hold, appending and removing allocate nothing.
//
// Reading or removing from an empty ring and indexing past its length are programming errors
// (checked by assertions).

#include <cassert>
#include <cstddef>
#include <utility>
#include <vector>

namespace vantorel::congestion::v2 {

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity = 0) : ring_(capacity) {}

  size_t Len() const {
    if (full_) return ring_.size();
    return tail_ >= head_ ? tail_ - head_ : tail_ + ring_.size() - head_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  size_t Capacity() const { return ring_.size(); }

  void PushBack(T value) {
    if (full_ || ring_.empty()) grow();
    ring_[tail_] = std::move(value);
    tail_ = (tail_ + 1) % ring_.size();
    full_ = tail_ == head_;
  }

  T& Front() {
    assert(!Empty());
    return ring_[head_];
  }
  const T& Front() const {
    assert(!Empty());
    return ring_[head_];
  }
  T& Back() {
    assert(!Empty());
    return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
  }
  const T& Back() const {
    assert(!Empty());
    return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
  }
  // The i-th element from the front.
  T& At(size_t i) {
    assert(i < Len());
    return ring_[(head_ + i) % ring_.size()];
  }
  const T& At(size_t i) const {
    assert(i < Len());
    return ring_[(head_ + i) % ring_.size()];
  }

  void PopFront() {
    assert(!Empty());
    ring_[head_] = T{};
    head_ = (head_ + 1) % ring_.size();
    full_ = false;
  }

  // Empties the ring, keeping its capacity.
  void Clear() {
    for (T& slot : ring_) slot = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  void grow() {
    const size_t len = Len();
    std::vector<T> bigger(ring_.empty() ? 1 : ring_.size() * 2);
    for (size_t i = 0; i < len; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
    tail_ = len;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace vantorel::congestion::v2
