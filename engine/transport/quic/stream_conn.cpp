#include "transport/quic/stream_conn.h"

namespace vantorel::quic {

quicStreamConn::~quicStreamConn() {
  // A wrapper dropped without Close still ends its stream and gives its place back.
  (void)Close();
}

Task<Result<size_t>> quicStreamConn::Read(std::span<std::byte> b) { return stream_->Read(b); }

Task<Result<size_t>> quicStreamConn::Write(std::span<const std::byte> b) {
  co_await lock_.Lock();
  {
    std::lock_guard lk(mu_);
    if (closeErr_) {
      lock_.Unlock();
      co_return Fail(net::ErrClosed());
    }
    writing_ = true;
  }
  auto r = co_await stream_->Write(b);
  bool fin = false;
  {
    std::lock_guard lk(mu_);
    writing_ = false;
    fin = std::exchange(finDue_, false);
  }
  if (fin) (void)stream_->CloseWrite();
  lock_.Unlock();
  co_return r;
}

Result<void> quicStreamConn::Close() { return end(false); }

Result<void> quicStreamConn::Abort() { return end(true); }

Result<void> quicStreamConn::end(bool reset) {
  std::function<void()> deferFn;
  Result<void> result;
  {
    std::lock_guard lk(mu_);
    if (closeErr_) return *closeErr_;
    if (reset) {
      // The reset fails a write in progress at once, blocked or not.
      stream_->CancelWrite(resetCode_);
      stream_->CancelRead(resetCode_);
    } else {
      // A write blocked on flow control returns at once with a deadline error.
      (void)stream_->SetWriteDeadline(Clock::now());
      stream_->CancelRead(0);
      if (writing_) {
        finDue_ = true;  // after the write in progress
      } else {
        result = stream_->CloseWrite();
      }
    }
    closeErr_ = result;
    deferFn = std::move(closeDeferFn_);
  }
  if (deferFn) deferFn();
  return result;
}

std::shared_ptr<quicStreamConn> NewQuicStreamConn(quic::StreamPtr stream, NetAddr lAddr, NetAddr rAddr,
                                                  uint64_t resetCode, std::function<void()> closeDeferFn) {
  return std::make_shared<quicStreamConn>(std::move(stream), std::move(lAddr), std::move(rAddr), resetCode,
                                          std::move(closeDeferFn));
}

}  // namespace vantorel::quic
