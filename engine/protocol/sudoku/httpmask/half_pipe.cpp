#include "protocol/sudoku/httpmask/half_pipe.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/net/pipe.h"
#include "common/net/waiters.h"

namespace vantorel::sudoku::httpmask {

namespace detail {

// One direction: what the writing end offers and whether either side of it has been closed.
struct Flow {
  const std::byte* data = nullptr;
  size_t len = 0;
  bool offered = false;
  bool writeClosed = false;  // the writing end's writing side
  bool readClosed = false;   // the reading end's reading side
};

struct HalfPipeState {
  std::mutex mu;
  net::Waiters waiters;
  Flow flow[2];  // flow[i]: written by end i, read by end 1 - i
  net::AsyncMutex writeTurn[2];
  net::TimePoint readDeadline[2] = {net::kNoDeadline, net::kNoDeadline};
  net::TimePoint writeDeadline[2] = {net::kNoDeadline, net::kNoDeadline};
};

}  // namespace detail

std::pair<HalfPipeConnPtr, HalfPipeConnPtr> NewHalfPipe(asio::any_io_executor ex) {
  auto s = std::make_shared<detail::HalfPipeState>();
  return {std::make_shared<HalfPipeConn>(s, 0, ex), std::make_shared<HalfPipeConn>(s, 1, ex)};
}

HalfPipeConn::~HalfPipeConn() { (void)Close(); }

Task<Result<size_t>> HalfPipeConn::Read(std::span<std::byte> b) {
  auto& s = *s_;
  std::unique_lock lk(s.mu);
  auto& f = s.flow[1 - side_];
  for (;;) {
    if (f.readClosed) co_return Fail(net::ErrClosedPipe());
    if (f.offered && f.len > 0 && !b.empty()) {
      size_t n = std::min(b.size(), f.len);
      std::memcpy(b.data(), f.data, n);
      f.data += n;
      f.len -= n;
      s.waiters.NotifyAll();
      co_return n;
    }
    if (f.writeClosed) co_return Fail(net::ErrEOF());
    if (b.empty()) co_return 0;
    auto dl = s.readDeadline[side_];
    if (dl != net::kNoDeadline && Clock::now() >= dl) co_return Fail(net::ErrDeadlineExceeded());
    co_await s.waiters.Wait(lk, dl);
  }
}

Task<Result<size_t>> HalfPipeConn::Write(std::span<const std::byte> b) {
  auto& s = *s_;
  auto& f = s.flow[side_];
  {
    std::lock_guard lk(s.mu);
    if (f.writeClosed || f.readClosed) co_return Fail(net::ErrClosedPipe());
    auto dl = s.writeDeadline[side_];
    if (dl != net::kNoDeadline && Clock::now() >= dl) co_return Fail(net::ErrDeadlineExceeded());
  }
  if (b.empty()) co_return 0;
  co_await s.writeTurn[side_].Lock();
  std::unique_lock lk(s.mu);
  f.data = b.data();
  f.len = b.size();
  f.offered = true;
  s.waiters.NotifyAll();
  std::optional<Error> err;
  for (;;) {
    if (f.len == 0) break;
    if (f.writeClosed || f.readClosed) {
      err = net::ErrClosedPipe();
      break;
    }
    auto dl = s.writeDeadline[side_];
    if (dl != net::kNoDeadline && Clock::now() >= dl) {
      err = net::ErrDeadlineExceeded();
      break;
    }
    co_await s.waiters.Wait(lk, dl);
  }
  size_t done = b.size() - f.len;
  f.data = nullptr;
  f.len = 0;
  f.offered = false;
  lk.unlock();
  s.writeTurn[side_].Unlock();
  if (err) co_return Fail(*err);
  co_return done;
}

Result<void> HalfPipeConn::CloseRead() {
  std::lock_guard lk(s_->mu);
  s_->flow[1 - side_].readClosed = true;
  s_->waiters.NotifyAll();
  return {};
}

Result<void> HalfPipeConn::CloseWrite() {
  std::lock_guard lk(s_->mu);
  s_->flow[side_].writeClosed = true;
  s_->waiters.NotifyAll();
  return {};
}

Result<void> HalfPipeConn::Close() {
  std::lock_guard lk(s_->mu);
  s_->flow[1 - side_].readClosed = true;
  s_->flow[side_].writeClosed = true;
  s_->waiters.NotifyAll();
  return {};
}

NetAddr HalfPipeConn::LocalAddr() const { return NetAddr{"pipe", {}, "pipe", 0}; }

Result<void> HalfPipeConn::SetReadDeadline(net::TimePoint t) {
  std::lock_guard lk(s_->mu);
  s_->readDeadline[side_] = t;
  s_->waiters.NotifyAll();
  return {};
}

Result<void> HalfPipeConn::SetWriteDeadline(net::TimePoint t) {
  std::lock_guard lk(s_->mu);
  s_->writeDeadline[side_] = t;
  s_->waiters.NotifyAll();
  return {};
}

}  // namespace vantorel::sudoku::httpmask
