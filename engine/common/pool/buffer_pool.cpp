#include "common/pool/buffer_pool.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace vantorel::pool {
namespace {

// Idle buffers kept; a buffer grown past kMaxKeep is dropped so one large message does not pin
// its memory for the life of the process.
constexpr size_t kMaxIdle = 256;
constexpr size_t kMaxKeep = 64 * 1024;

struct Idle {
  std::mutex mu;
  std::vector<ByteBuffer*> list;
};
Idle& idle() {
  static Idle* i = new Idle;
  return *i;
}

}  // namespace

size_t ByteBuffer::Read(std::span<std::byte> out) {
  size_t n = std::min(out.size(), Len());
  if (n) std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  return n;
}

void PutBufferDeleter::operator()(ByteBuffer* b) const {
  if (!b) return;
  b->Reset();
  if (b->Capacity() <= kMaxKeep) {
    auto& i = idle();
    std::lock_guard lk(i.mu);
    if (i.list.size() < kMaxIdle) {
      i.list.push_back(b);
      return;
    }
  }
  delete b;
}

ByteBufferPtr GetBuffer() {
  auto& i = idle();
  {
    std::lock_guard lk(i.mu);
    if (!i.list.empty()) {
      ByteBuffer* b = i.list.back();
      i.list.pop_back();
      return ByteBufferPtr(b);
    }
  }
  return ByteBufferPtr(new ByteBuffer);
}

}  // namespace vantorel::pool
