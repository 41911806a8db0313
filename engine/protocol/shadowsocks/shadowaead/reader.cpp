#include "protocol/shadowsocks/shadowaead/reader.h"

#include <algorithm>
#include <cstring>

namespace vantorel::shadowsocks::shadowaead {
namespace {
const Error& errUnexpectedEOF() {
  static const Error& e = *new Error(Error::New("unexpected EOF"));
  return e;
}
}  // namespace

Task<Result<void>> StreamReader::Fill(net::Conn& inner, size_t want) {
  if (in_.IsNull()) {
    // The buffer is taken once bytes are there: a stream waiting for its peer holds none. What
    // the wait fails with the read reports.
    (void)co_await inner.WaitReadable();
    in_ = buf::Buffer::New(capacity_);
  }
  if (in_.Empty()) in_.Reset();
  if (in_.Cap() - in_.Start() < want) {
    size_t n = in_.Len();
    std::memmove(in_.Raw(), in_.Raw() + in_.Start(), n);
    in_.Resize(0, n);
  }
  while (in_.Len() < want) {
    auto r = co_await inner.Read(in_.Free());
    if (!r) {
      if (r.error().Is(net::ErrEOF()) && !in_.Empty()) co_return Fail(errUnexpectedEOF());
      co_return Fail(r.error());
    }
    in_.Extend(*r);
  }
  co_return Result<void>{};
}

Task<Result<size_t>> StreamReader::Read(net::Conn& inner, std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  if (zeroNext_) {
    zeroNext_ = false;
    co_return Fail(ErrZeroChunk());
  }
  // Whole chunks already buffered follow the first in the same read, without waiting for more:
  // small writes the peer sealed one by one go on as one (one write to the target, one wake-up
  // of its reader). A failure or a zero chunk met behind bytes taken is told by the next read
  // (a failed opener stays failed).
  size_t n = 0;
  for (;;) {
    if (!pending_.empty()) {
      size_t k = std::min(b.size() - n, pending_.size());
      std::memcpy(b.data() + n, pending_.data(), k);
      pending_ = pending_.subspan(k);
      n += k;
      if (n == b.size()) break;
      continue;
    }
    auto step = opener_->Next(in_.Bytes());
    if (!step) {
      if (n) break;
      co_return Fail(step.error());
    }
    if (step->consumed > 0) {
      in_.Advance(step->consumed);
      if (step->zero) {
        if (!n) co_return Fail(ErrZeroChunk());
        zeroNext_ = true;
        break;
      }
      pending_ = step->payload;
      continue;
    }
    if (n) break;
    if (auto f = co_await Fill(inner, opener_->Want()); !f) co_return Fail(f.error());
  }
  // An idle connection holds no buffer.
  if (pending_.empty() && in_.Empty()) in_.Release();
  co_return n;
}

}  // namespace vantorel::shadowsocks::shadowaead
