#pragma once
// Small connection wrappers. Each forwards what it does not change and answers the capability
// queries, so that copy loops can step over it once it adds nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/net/conn.h"
#include "common/net/forward_conn.h"
#include "common/net/waiters.h"

namespace vantorel::net {

// Returns bytes obtained before the connection existed (early data carried in a header), then
// the connection's own bytes.
class CachedConn final : public ForwardConn<> {
 public:
  CachedConn(ConnPtr c, std::span<const std::byte> data);
  CachedConn(ConnPtr c, buf::Buffer data) : ForwardConn(std::move(c)), data_(std::move(data)) {}

  // Cached bytes are never mixed with the connection's in one read.
  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  // All cached bytes, once.
  std::optional<buf::Buffer> ReadCached() override;
  bool ReaderReplaceable() const override { return data_.Empty(); }
  bool WriterReplaceable() const override { return true; }

 private:
  buf::Buffer data_;
};

inline ConnPtr NewCachedConn(ConnPtr c, std::span<const std::byte> data) {
  return std::make_shared<CachedConn>(std::move(c), data);
}
// The bytes not yet read of data (from its read position on).
inline ConnPtr NewCachedConn(ConnPtr c, buf::Buffer data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

// Writes go out at once; the first read first reads and checks the peer's answer to the
// handshake (fast-open style upgrades). A failed answer fails every read with its error.
class EarlyConn final : public ForwardConn<> {
 public:
  using ResponseFunc = std::function<Task<Result<void>>()>;
  EarlyConn(ConnPtr c, ResponseFunc f) : ForwardConn(std::move(c)), s_(std::make_shared<State>()) {
    s_->f = std::move(f);
  }

  // Runs the response function once for the life of the connection; concurrent callers wait.
  Task<Result<void>> Response();
  // Whether the response has completed successfully (does not wait).
  bool Success() const;

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool ReaderPossiblyReplaceable() const override { return !Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  struct State {
    std::mutex mu;
    ResponseFunc f;
    bool running = false;
    bool done = false;
    std::optional<Error> err;
    Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

inline ConnPtr NewEarlyConn(ConnPtr c, EarlyConn::ResponseFunc f) {
  return std::make_shared<EarlyConn>(std::move(c), std::move(f));
}

// Keeps another object alive for as long as the connection is in use (a client whose clean-up
// closes it when nothing refers to it any more).
class RefConn final : public ForwardConn<> {
 public:
  RefConn(ConnPtr c, std::shared_ptr<void> ref) : ForwardConn(std::move(c)), ref_(std::move(ref)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<void> ref_;
};

inline ConnPtr NewRefConn(ConnPtr c, std::shared_ptr<void> ref) {
  return std::make_shared<RefConn>(std::move(c), std::move(ref));
}

// A packet connection with one fixed peer, used as a stream: Read takes the next datagram from
// any sender, Write sends to the peer. It is also the packet connection itself.
class BindPacketConn final : public Conn, public PacketConn {
 public:
  BindPacketConn(PacketConnPtr pc, NetAddr peer) : pc_(std::move(pc)), peer_(std::move(peer)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override;
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override { return pc_->WriteTo(b, to); }
  Task<Result<Packet>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override {
    return pc_->WritePacket(std::move(b), to);
  }
  Result<void> Close() override { return pc_->Close(); }
  // The inner connection's local address, or udp 0.0.0.0:0 when it has none.
  NetAddr LocalAddr() const override;
  NetAddr RemoteAddr() const override { return peer_; }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }
  // The inner packet connection (the stream side's Upstream would have to be a stream).
  PacketConn* Inner() const { return pc_.get(); }

 private:
  PacketConnPtr pc_;
  NetAddr peer_;
};

inline std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, NetAddr peer) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(peer));
}

}  // namespace vantorel::net
