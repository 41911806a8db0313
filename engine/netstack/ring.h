#pragma once
// A byte ring that grows on demand (powers of two) up to a bound set by its user. Bytes may be
// written past the committed content (out-of-order data) and committed later.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vantorel::netstack::tcpip {

class Ring {
 public:
  size_t Size() const { return size_; }
  size_t Cap() const { return cap_; }

  // Makes room for n bytes from the front (n bounded by the caller).
  void Reserve(size_t n) {
    if (n <= cap_) return;
    size_t cap = std::max<size_t>(std::bit_ceil(n), 4096);
    auto b = std::make_unique_for_overwrite<uint8_t[]>(cap);  // every byte is written before it is read
    // Everything the old ring holds may matter (bytes written past the content too).
    if (cap_ > 0) {
      std::memcpy(b.get(), buf_.get() + head_, cap_ - head_);
      std::memcpy(b.get() + (cap_ - head_), buf_.get(), head_);
    }
    buf_ = std::move(b);
    cap_ = cap;
    head_ = 0;
  }
  // Writes src at offset off from the front; off + src.size() <= Cap().
  void WriteAt(size_t off, std::span<const uint8_t> src) {
    size_t pos = (head_ + off) & (cap_ - 1);
    size_t first = std::min(src.size(), cap_ - pos);
    std::memcpy(buf_.get() + pos, src.data(), first);
    if (first < src.size()) std::memcpy(buf_.get(), src.data() + first, src.size() - first);
  }
  void Commit(size_t n) { size_ += n; }
  // The n bytes at offset off, as one or two spans.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> At(size_t off, size_t n) const {
    if (n == 0) return {};
    size_t pos = (head_ + off) & (cap_ - 1);
    size_t first = std::min(n, cap_ - pos);
    return {{buf_.get() + pos, first}, {buf_.get(), n - first}};
  }
  void Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    if (cap_) head_ = (head_ + n) & (cap_ - 1);
  }
  // Copies up to dst.size() bytes from the front and consumes them.
  size_t Read(std::span<uint8_t> dst) {
    size_t n = std::min(dst.size(), size_);
    auto [a, b] = At(0, n);
    if (!a.empty()) std::memcpy(dst.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(dst.data() + a.size(), b.data(), b.size());
    Consume(n);
    return n;
  }
  // Frees the storage of an empty ring (nothing written past the content either).
  void Shrink() {
    if (size_ != 0) return;
    buf_.reset();
    cap_ = head_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0, head_ = 0, size_ = 0;
};

}  // namespace vantorel::netstack::tcpip
