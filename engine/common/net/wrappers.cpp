/*
 * Implements wrappers that each alter one aspect of an inner connection: bytes served ahead of it,
 * a check awaited before reads, an object held during its calls, or a packet connection used as a
 * stream. A call does the wrapper's own step and then goes on to conn_ or pc_. EarlyConn alone
 * coordinates concurrent callers, through a mutex-guarded state that one of them runs while the
 * others wait.
 */
#include "common/net/wrappers.h"

#include <algorithm>
#include <cstring>

namespace vantorel::net {

CachedConn::CachedConn(ConnPtr c, std::span<const std::byte> data) : ForwardConn(std::move(c)) {
  if (!data.empty()) {
    data_ = buf::Buffer::New(data.size());
    data_.Write(data);
  }
}

Task<Result<size_t>> CachedConn::Read(std::span<std::byte> b) {
  if (data_.Empty()) co_return co_await conn_->Read(b);
  size_t n = std::min(b.size(), data_.Len());
  if (n) std::memcpy(b.data(), data_.Bytes().data(), n);
  data_.Advance(n);
  if (data_.Empty()) data_.Release();
  co_return n;
}

Task<Result<void>> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (data_.Empty()) co_return co_await conn_->ReadBuffer(b);
  // Advances by what b accepted, so bytes that did not fit stay for the next read.
  data_.Advance(b.Write(data_.Bytes()));
  if (data_.Empty()) data_.Release();
  co_return Result<void>{};
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (data_.Empty()) return std::nullopt;
  return std::move(data_);
}

Task<Result<void>> EarlyConn::Response() {
  // The coroutine's own reference keeps the state alive even if the connection is destroyed while
  // this is suspended.
  auto s = s_;
  std::unique_lock lk(s->mu);
  while (s->running) co_await s->waiters.Wait(lk);
  // Still false after an abandoned run, in which case a woken waiter falls through and becomes the
  // runner.
  if (s->done) {
    if (s->err) co_return Fail(*s->err);
    co_return Result<void>{};
  }
  s->running = true;
  // The lock must not be held across the co_await: other callers need it to start waiting, and the
  // coroutine may resume on another thread.
  lk.unlock();
  Result<void> r = Fail(ErrClosed());
  try {
    r = co_await s->f();
  } catch (...) {
    lk.lock();
    s->running = false;  // an abandoned run (cancelled): the next caller tries again
    s->waiters.NotifyAll();
    throw;
  }
  lk.lock();
  s->running = false;
  s->done = true;
  if (!r) s->err = r.error();
  s->f = nullptr;
  s->waiters.NotifyAll();
  co_return r;
}

bool EarlyConn::Success() const {
  std::lock_guard lk(s_->mu);
  return s_->done && !s_->err;
}

Task<Result<size_t>> EarlyConn::Read(std::span<std::byte> b) {
  if (auto r = co_await Response(); !r) co_return Fail(r.error());
  co_return co_await conn_->Read(b);
}

Task<Result<void>> EarlyConn::ReadBuffer(buf::Buffer& b) {
  if (auto r = co_await Response(); !r) co_return Fail(r.error());
  co_return co_await conn_->ReadBuffer(b);
}

Task<Result<size_t>> RefConn::Read(std::span<std::byte> b) {
  auto keep = ref_;
  co_return co_await conn_->Read(b);
}
Task<Result<size_t>> RefConn::Write(std::span<const std::byte> b) {
  auto keep = ref_;
  co_return co_await conn_->Write(b);
}
Task<Result<void>> RefConn::ReadBuffer(buf::Buffer& b) {
  auto keep = ref_;
  co_return co_await conn_->ReadBuffer(b);
}
Task<Result<void>> RefConn::WriteBuffer(buf::Buffer b) {
  auto keep = ref_;
  co_return co_await conn_->WriteBuffer(std::move(b));
}

Task<Result<size_t>> BindPacketConn::Read(std::span<std::byte> b) {
  auto r = co_await pc_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  co_return r->first;
}

Task<Result<size_t>> BindPacketConn::Write(std::span<const std::byte> b) { co_return co_await pc_->WriteTo(b, peer_); }

NetAddr BindPacketConn::LocalAddr() const {
  auto a = pc_->LocalAddr();
  if (!a.IsValid()) return NetAddr::Udp({IPAddr::V4(0u), 0});
  return a;
}

}  // namespace vantorel::net
