#pragma once
// The streams of quic.h: net::Conns over one stream of the core. Reads and writes run on the
// connection's executor (callers from elsewhere are carried over and back) and wait there for the
// core's StreamReadable / StreamWritable events; deadlines are kept here and wake the waiter when
// they move. A unidirectional stream is the same object with one direction absent.

#include <atomic>
#include <memory>

#include "transport/quic/conn_impl.h"

namespace vantorel::quic {

class StreamImpl final : public Stream, public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> conn, StreamID id, bool canRead, bool canWrite);
  ~StreamImpl() override;

  StreamID ID() const override { return id_; }
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<size_t>> Peek(std::span<std::byte> b) override;
  Result<void> Close() override;
  Result<void> CloseWrite() override;
  void CancelRead(uint64_t code) override;
  void CancelWrite(uint64_t code) override;

  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override;
  Result<void> SetReadDeadline(net::TimePoint t) override;
  Result<void> SetWriteDeadline(net::TimePoint t) override;
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 private:
  Task<Result<size_t>> read(std::span<std::byte> b, bool peek);
  Task<Result<size_t>> write(std::span<const std::byte> b);
  void closeOn();
  static void setDeadline(std::atomic<Clock::rep>& d, net::TimePoint t);
  static net::TimePoint deadline(const std::atomic<Clock::rep>& d);

  std::shared_ptr<ConnImpl> conn_;
  StreamID id_;
  bool canRead_, canWrite_;
  std::shared_ptr<ConnImpl::StreamSlot> slot_;
  std::atomic<bool> closed_{false};
  std::atomic<Clock::rep> rd_{net::kNoDeadline.time_since_epoch().count()};
  std::atomic<Clock::rep> wd_{net::kNoDeadline.time_since_epoch().count()};
  // Executor only.
  bool eof_ = false;
  std::optional<uint64_t> readCanceled_, writeCanceled_;
  bool finSent_ = false;
};

// A stream error of ours or the peer's.
Error StreamErr(StreamID id, uint64_t code, bool remote);

}  // namespace vantorel::quic
