/*
 * Serves reads from one buffer of unread bytes and refills it from the inner connection when it
 * runs short. Peek, Discard and small reads refill through fill, while large reads on an empty
 * buffer bypass it. lastByte_ remembers the last byte read for UnreadByte, and operations that
 * make it stale set it to -1. ReadCached ends the buffering in two steps: it hands the bytes over,
 * then a call that finds none switches to direct reads.
 */
#include "common/net/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace vantorel::net {

const Error& ErrBufferFull() {
  static const Error& e = *new Error(Error::New("bufio: buffer full"));
  return e;
}
const Error& ErrInvalidUnreadByte() {
  static const Error& e = *new Error(Error::New("bufio: invalid use of UnreadByte"));
  return e;
}

BufferedConnPtr NewBufferedConn(ConnPtr c) {
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  return std::make_shared<BufferedConn>(std::move(c));
}

ConnPtr WarpConnWithBioReader(ConnPtr c, std::span<const std::byte> buffered) {
  if (buffered.empty()) return c;
  auto b = std::make_shared<BufferedConn>(std::move(c));
  // Sized so that the Write below fits whole: 6000 held bytes get a buffer of 6000, not 4096.
  b->rb_ = buf::Buffer::New(std::max(BufferedConn::kSize, buffered.size()));
  b->rb_.Write(buffered);
  b->peeked_ = true;
  return b;
}

void BufferedConn::ensureStorage() {
  if (rb_.IsNull()) rb_ = buf::Buffer::New(size_);
}

void BufferedConn::SetBufferSize(size_t n) {
  size_ = n;
  // Storage is only ever enlarged here; a smaller n counts when the next buffer is made.
  if (rb_.IsNull() || rb_.Cap() >= n) return;
  auto b = buf::Buffer::New(n);
  b.Write(rb_.Bytes());
  rb_ = std::move(b);
}

// Slides the unread bytes to the front first, so that the free space is all the capacity they
// leave. This invalidates spans from Peek. Callers must not call it with a full buffer, as the
// read would have no room.
Task<Result<void>> BufferedConn::fill() {
  ensureStorage();
  if (rb_.Start() > 0) {
    size_t n = rb_.Len();
    std::memmove(rb_.Raw(), rb_.Bytes().data(), n);
    rb_.Resize(0, n);
  }
  auto r = co_await conn_->Read(rb_.Free());
  if (!r) co_return Fail(r.error());
  rb_.Extend(*r);
  co_return Result<void>{};
}

Task<PeekResult> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  lastByte_ = -1;
  ensureStorage();
  std::optional<Error> err;
  while (rb_.Len() < n && rb_.Len() < rb_.Cap()) {
    auto r = co_await fill();
    if (!r) {
      err = r.error();
      break;
    }
  }
  // With a capacity of 4096, asking for 5000 fills the buffer, then returns 4096 bytes with this
  // error. A read error met earlier takes precedence.
  if (!err && n > rb_.Cap()) err = ErrBufferFull();
  size_t avail = std::min(n, rb_.Len());
  co_return PeekResult{rb_.Bytes().first(avail), std::move(err)};
}

Task<Result<size_t>> BufferedConn::Discard(size_t n) {
  lastByte_ = -1;
  size_t done = 0;
  for (;;) {
    size_t skip = std::min(n - done, rb_.Len());
    rb_.Advance(skip);
    done += skip;
    if (done == n) co_return done;
    auto r = co_await fill();
    if (!r) co_return Fail(r.error());
  }
}

bool BufferedConn::AppendData(std::span<const std::byte> d) {
  if (dropped_) return false;
  ensureStorage();
  size_t unread = rb_.Len();
  // Counts the space of consumed bytes too. With capacity 4096 and 50 unread bytes at offset 4000,
  // only 46 bytes are free behind them, but 100 more fit after the move below.
  if (rb_.Cap() - unread < d.size()) return false;
  if (rb_.FreeLen() < d.size()) {
    std::memmove(rb_.Raw(), rb_.Bytes().data(), unread);
    rb_.Resize(0, unread);
  }
  rb_.Write(d);
  return true;
}

Task<Result<size_t>> BufferedConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return 0;
  if (rb_.Empty()) {
    // Nothing buffered: a large read (or any read once the buffer is dropped) goes straight in.
    if (dropped_ || b.size() >= kSize) {
      auto r = co_await conn_->Read(b);
      if (r && *r > 0) lastByte_ = static_cast<int>(b[*r - 1]);
      co_return r;
    }
    rb_.Reset();
    auto r = co_await fill();
    if (!r) co_return Fail(r.error());
  }
  // n is at least 1, because a successful Read on a Conn yields at least one byte; the index n - 1
  // below relies on that.
  size_t n = std::min(b.size(), rb_.Len());
  std::memcpy(b.data(), rb_.Bytes().data(), n);
  rb_.Advance(n);
  lastByte_ = static_cast<int>(b[n - 1]);
  co_return n;
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  std::byte c{};
  auto r = co_await Read(std::span(&c, 1));
  if (!r) co_return Fail(r.error());
  co_return c;
}

Result<void> BufferedConn::UnreadByte() {
  // Unread bytes that start at offset 0 leave no room in front for the returned byte.
  if (lastByte_ < 0 || (rb_.Start() == 0 && !rb_.Empty())) return Fail(ErrInvalidUnreadByte());
  ensureStorage();
  if (rb_.Start() > 0) {
    rb_.Resize(rb_.Start() - 1, rb_.End());
  } else {
    rb_.Resize(0, 1);
  }
  // Written even after stepping back, since a direct read never put the byte into this buffer.
  rb_.Bytes()[0] = static_cast<std::byte>(lastByte_);
  lastByte_ = -1;
  return {};
}

Task<Result<void>> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (rb_.Empty()) co_return co_await conn_->ReadBuffer(b);
  size_t n = b.Write(rb_.Bytes());
  rb_.Advance(n);
  if (n) lastByte_ = -1;
  co_return Result<void>{};
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  lastByte_ = -1;
  if (!dropped_ && !rb_.Empty()) return std::move(rb_);
  dropped_ = true;
  rb_.Release();
  return std::nullopt;
}

}  // namespace vantorel::net
