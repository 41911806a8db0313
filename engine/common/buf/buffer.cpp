#include "common/buf/buffer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vantorel::buf {

// Placeholder storage until the size-class pool lands.
Buffer Buffer::New(size_t capacity) {
  Buffer b;
  b.data_ = static_cast<std::byte*>(std::malloc(capacity));
  b.cap_ = capacity;
  return b;
}

Buffer Buffer::WithHeadroom(size_t headroom, size_t capacity) {
  Buffer b = New(capacity);
  b.start_ = b.end_ = headroom;
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), start_(o.start_), end_(o.end_), cap_(std::exchange(o.cap_, 0)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = std::exchange(o.data_, nullptr);
    start_ = o.start_;
    end_ = o.end_;
    cap_ = std::exchange(o.cap_, 0);
  }
  return *this;
}

size_t Buffer::Write(std::span<const std::byte> b) {
  size_t n = std::min(b.size(), FreeLen());
  if (n) std::memcpy(data_ + end_, b.data(), n);
  end_ += n;
  return n;
}

void Buffer::Release() {
  if (data_) std::free(data_);
  data_ = nullptr;
  start_ = end_ = cap_ = 0;
}

}  // namespace vantorel::buf
