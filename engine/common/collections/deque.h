#pragma once
// A double-ended queue on a ring buffer whose length is a power of two, so indices wrap with a
// mask. No lock: the holder serialises every call.

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vantorel::collections {

template <class T>
class Deque {
 public:
  void PushBack(T v) {
    growIfFull();
    buf_[tail_] = std::move(v);
    tail_ = next(tail_);
    ++count_;
  }
  // Removes the first element; popping an empty deque is a programming error.
  T PopFront() {
    if (count_ == 0) throw std::out_of_range("deque: PopFront() called on empty queue");
    T v = std::exchange(buf_[head_], T{});
    head_ = next(head_);
    --count_;
    shrinkIfExcess();
    return v;
  }
  // Removes the last element; popping an empty deque is a programming error.
  T PopBack() {
    if (count_ == 0) throw std::out_of_range("deque: PopBack() called on empty queue");
    tail_ = prev(tail_);
    T v = std::exchange(buf_[tail_], T{});
    --count_;
    shrinkIfExcess();
    return v;
  }
  // Exchanges the elements at positions i and j counted from the front.
  void Swap(size_t i, size_t j) {
    checkRange(i);
    checkRange(j);
    if (i == j) return;
    using std::swap;
    swap(buf_[(head_ + i) & mask()], buf_[(head_ + j) & mask()]);
  }
  // Empties the deque but keeps its buffer.
  void Clear() {
    for (size_t k = 0; k < count_; ++k) buf_[(head_ + k) & mask()] = T{};
    head_ = tail_ = count_ = 0;
  }
  size_t Len() const { return count_; }
  // Length of the ring buffer.
  size_t Cap() const { return buf_.size(); }

 private:
  static constexpr size_t kMinCapacity = 8;

  size_t mask() const { return buf_.size() - 1; }
  size_t next(size_t i) const { return (i + 1) & mask(); }
  size_t prev(size_t i) const { return (i - 1) & mask(); }

  void checkRange(size_t i) const {
    if (i >= count_) throw std::out_of_range(fmt::format("deque: index out of range {} with length {}", i, count_));
  }
  void growIfFull() {
    if (count_ != buf_.size()) return;
    if (buf_.empty()) {
      if (minCap_ == 0) minCap_ = kMinCapacity;
      buf_.resize(minCap_);
      return;
    }
    resize(buf_.size() * 2);
  }
  void shrinkIfExcess() {
    if (buf_.size() > minCap_ && count_ * 4 == buf_.size()) resize(buf_.size() / 2);
  }
  // Copies the elements in order into a fresh buffer of n slots.
  void resize(size_t n) {
    std::vector<T> nb(n);
    for (size_t k = 0; k < count_; ++k) nb[k] = std::move(buf_[(head_ + k) & mask()]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & mask();
  }

  std::vector<T> buf_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t count_ = 0;
  size_t minCap_ = 0;
};

}  // namespace vantorel::collections
