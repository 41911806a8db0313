/*
 * Moves storage between the pool and Buffer. New keeps both the requested capacity and the block's
 * own, since Release must hand both back. Moves and Release leave a null data_, so a later
 * destructor returns nothing twice.
 */
#include "common/buf/buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/pool/alloc.h"

namespace vantorel::buf {

Buffer Buffer::New(size_t capacity) {
  Buffer b;
  if (capacity == 0) return b;
  pool::Block blk = pool::Get(static_cast<int64_t>(capacity));
  b.data_ = blk.data;
  b.cap_ = capacity;
  b.storeCap_ = blk.cap;
  return b;
}

Buffer Buffer::WithHeadroom(size_t headroom, size_t capacity) {
  // Needs headroom <= capacity, or the unsigned FreeLen wraps; 16 of 100 leaves 84 bytes free.
  Buffer b = New(capacity);
  b.start_ = b.end_ = headroom;
  return b;
}

Buffer::Buffer(Buffer&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      start_(std::exchange(o.start_, 0)),
      end_(std::exchange(o.end_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      storeCap_(std::exchange(o.storeCap_, 0)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  // Without this check, self-assignment would release the storage and lose the content.
  if (this != &o) {
    Release();
    data_ = std::exchange(o.data_, nullptr);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    cap_ = std::exchange(o.cap_, 0);
    storeCap_ = std::exchange(o.storeCap_, 0);
  }
  return *this;
}

size_t Buffer::Write(std::span<const std::byte> b) {
  size_t n = std::min(b.size(), FreeLen());
  // With n of 0 either pointer may be null, which memcpy does not allow.
  if (n) std::memcpy(data_ + end_, b.data(), n);
  end_ += n;
  return n;
}

void Buffer::Release() {
  if (data_) (void)pool::Put({data_, cap_, storeCap_});
  data_ = nullptr;
  start_ = end_ = cap_ = storeCap_ = 0;
}

void ReleaseMulti(std::vector<Buffer>& bs) {
  for (auto& b : bs) b.Release();
  bs.clear();
}

}  // namespace vantorel::buf
