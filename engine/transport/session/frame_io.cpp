#include "transport/session/frame_io.h"

#include <cstring>
#include <utility>

namespace vantorel::session {

namespace {
constexpr size_t kReadAhead = 64 * 1024;
constexpr size_t kAfterLarge = 4096;
constexpr size_t kBatch = 16 * 1024;
}  // namespace

size_t RecvQueue::Take(std::span<std::byte> b) {
  size_t n = 0;
  while (n < b.size() && head_ < q_.size()) {
    auto& f = q_[head_];
    size_t k = std::min(f.Len(), b.size() - n);
    std::memcpy(b.data() + n, f.Bytes().data(), k);
    f.Advance(k);
    n += k;
    if (f.Empty()) q_[head_++] = buf::Buffer{};
  }
  compact();
  buffered_ -= n;
  return n;
}

size_t RecvQueue::TakeWhole(buf::Buffer& b) {
  if (head_ == q_.size()) return 0;
  auto& f = q_[head_];
  size_t n = f.Len();
  // A small payload is copied instead, so that several of them leave in one write.
  if (n == 0 || n > b.FreeLen() || n < b.FreeLen() / 2) return 0;
  b = std::move(f);
  q_[head_++] = buf::Buffer{};
  compact();
  buffered_ -= n;
  return n;
}

void RecvQueue::compact() {
  if (head_ == q_.size()) {
    q_.clear();
    head_ = 0;
  } else if (head_ > 32 && head_ * 2 > q_.size()) {
    q_.erase(q_.begin(), q_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

Task<Result<void>> FrameReader::ReadFull(std::span<std::byte> b) {
  size_t got = 0;
  while (got < b.size()) {
    if (!rb_.Empty()) {
      size_t n = std::min(rb_.Len(), b.size() - got);
      std::memcpy(b.data() + got, rb_.Bytes().data(), n);
      rb_.Advance(n);
      got += n;
      continue;
    }
    if (b.size() - got >= kReadAhead / 2) {
      auto r = co_await c_.Read(b.subspan(got));
      if (!r) co_return Fail(r.error());
      got += *r;
      large_ = true;
      continue;
    }
    if (rb_.IsNull()) rb_ = buf::Buffer::New(kReadAhead);
    rb_.Reset();
    // Behind a large payload comes another, most likely: the read-ahead then takes little of it,
    // so that the rest goes straight into its own buffer instead of being copied there.
    size_t fill = std::exchange(large_, false) ? kAfterLarge : kReadAhead;
    auto r = co_await c_.Read(rb_.Free().first(fill));
    if (!r) co_return Fail(r.error());
    rb_.Extend(*r);
  }
  co_return Result<void>{};
}

Task<Result<void>> FrameReader::Discard(size_t n) {
  std::byte tmp[4096];
  while (n > 0) {
    size_t k = std::min(n, sizeof tmp);
    // Skipped bytes go through ReadFull so that read-ahead data is used up first; 10000 bytes take
    // rounds of 4096, 4096 and 1808.
    if (auto r = co_await ReadFull({tmp, k}); !r) co_return Fail(r.error());
    n -= k;
  }
  co_return Result<void>{};
}

Task<Result<void>> SendFrames(Channel<buf::Buffer>& out, net::Conn& conn) {
  for (;;) {
    auto f = co_await out.Receive();
    if (!f) co_return Result<void>{};
    buf::Buffer batch = std::move(*f);
    while (batch.Len() < kBatch) {
      // Does not wait, so a lone frame leaves at once.
      auto more = out.TryReceive();
      if (!more) break;
      if (batch.FreeLen() < more->Len()) {
        // Growing to at least 64 KiB leaves room for later frames without another copy.
        auto grown = buf::Buffer::New(std::max<size_t>(batch.Len() + more->Len(), 4 * kBatch));
        grown.Write(batch.Bytes());
        batch = std::move(grown);
      }
      batch.Write(more->Bytes());
    }
    if (auto r = co_await conn.WriteBuffer(std::move(batch)); !r) co_return Fail(r.error());
  }
}

}  // namespace vantorel::session
