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
  if (in_.IsNull()) in_ = buf::Buffer::New(capacity_);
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
  auto take = [this](std::span<std::byte> to) {
    size_t n = std::min(to.size(), pending_.size());
    if (n) std::memcpy(to.data(), pending_.data(), n);  // an empty payload may have no storage
    pending_ = pending_.subspan(n);
    return n;
  };
  for (;;) {
    if (!pending_.empty()) {
      size_t n = take(b);
      // Whole chunks already buffered follow in the same read, without waiting for more: small
      // writes the peer sealed one by one go on as one (one write to the target, one wake-up
      // of its reader). A failure or a zero chunk met here is told by the next read.
      while (n < b.size() && pending_.empty()) {
        auto step = opener_->Next(in_.Bytes());
        if (!step || step->consumed == 0) break;  // a failed opener stays failed
        in_.Advance(step->consumed);
        if (step->zero) {
          zeroNext_ = true;
          break;
        }
        pending_ = step->payload;
        n += take(b.subspan(n));
      }
      // An idle connection holds no buffer.
      if (pending_.empty() && in_.Empty()) in_.Release();
      co_return n;
    }
    auto step = opener_->Next(in_.Bytes());
    if (!step) co_return Fail(step.error());
    if (step->consumed > 0) {
      in_.Advance(step->consumed);
      if (step->zero) co_return Fail(ErrZeroChunk());
      pending_ = step->payload;
      continue;
    }
    if (auto f = co_await Fill(inner, opener_->Want()); !f) co_return Fail(f.error());
  }
}

}  // namespace vantorel::shadowsocks::shadowaead
