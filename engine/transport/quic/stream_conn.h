#pragma once
// One bidirectional QUIC stream presented as a stream connection. Writes are serialised by a lock
// and never cut by the close: the close first moves the write deadline to now, so that a write
// blocked on flow control returns at once, and the end of the stream goes out after it. An abort
// resets the stream instead (both halves, with the protocol's code), cutting a write in progress.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {

class quicStreamConn final : public net::Conn {
 public:
  // resetCode: the application error code Abort resets the stream with (the protocol's own).
  // closeDeferFn (optional) runs once, after the stream was closed or aborted.
  quicStreamConn(quic::StreamPtr stream, NetAddr lAddr, NetAddr rAddr, uint64_t resetCode,
                 std::function<void()> closeDeferFn = {})
      : stream_(std::move(stream)),
        lAddr_(std::move(lAddr)),
        rAddr_(std::move(rAddr)),
        resetCode_(resetCode),
        closeDeferFn_(std::move(closeDeferFn)) {}
  ~quicStreamConn() override;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Once: stops reading (code 0), sends the end of the stream after what was written, runs
  // closeDeferFn. Every call returns the first result.
  Result<void> Close() override;
  // Once, in place of Close: RESET_STREAM and STOP_SENDING with resetCode, so that the peer
  // reads a broken stream rather than its end; a write in progress fails. Runs closeDeferFn.
  Result<void> Abort() override;
  Result<void> CloseWrite() override { return stream_->CloseWrite(); }
  NetAddr LocalAddr() const override { return lAddr_; }
  NetAddr RemoteAddr() const override { return rAddr_; }
  Result<void> SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

  // The stream's own operations.
  quic::StreamID StreamID() const { return stream_->ID(); }
  void CancelRead(uint64_t code) { stream_->CancelRead(code); }
  void CancelWrite(uint64_t code) { stream_->CancelWrite(code); }
  Task<Result<size_t>> Peek(std::span<std::byte> b) { return stream_->Peek(b); }
  const quic::StreamPtr& Stream() const { return stream_; }

 private:
  Result<void> end(bool reset);

  quic::StreamPtr stream_;
  NetAddr lAddr_;
  NetAddr rAddr_;
  uint64_t resetCode_;
  std::function<void()> closeDeferFn_;
  net::AsyncMutex lock_;  // one writer at a time
  std::mutex mu_;
  bool writing_ = false;                  // a write is in the stream
  bool finDue_ = false;                   // closed while writing: the writer ends the stream
  std::optional<Result<void>> closeErr_;  // set by the first Close or Abort
};

std::shared_ptr<quicStreamConn> NewQuicStreamConn(quic::StreamPtr stream, NetAddr lAddr, NetAddr rAddr,
                                                  uint64_t resetCode, std::function<void()> closeDeferFn = {});

}  // namespace vantorel::quic
