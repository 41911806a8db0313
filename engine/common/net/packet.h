#pragma once
// Packet connection adapters. Every PacketConn already reads datagrams into pooled buffers with
// WaitReadFrom (the buffer is the receiver's until it destroys it, exactly once), so the adapters
// here only add what their callers need: keeping an owner alive, or serialising writes.

#include <memory>

#include "common/net/conn.h"
#include "common/net/waiters.h"

namespace vantorel::net {

// The packet connection with the waiting read: pc itself, since every PacketConn offers it.
inline PacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) { return pc; }

// Keeps `ref` alive for as long as the wrapper lives, and across each call.
class RefPacketConn final : public PacketConn {
 public:
  RefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref) : pc_(std::move(pc)), ref_(std::move(ref)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Task<Result<Packet>> WaitReadFrom() override;
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  PacketConn* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  PacketConnPtr pc_;
  std::shared_ptr<void> ref_;
};

inline PacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<void> ref) {
  return std::make_shared<RefPacketConn>(std::move(pc), std::move(ref));
}

// Serialises every write (WriteTo and WritePacket) of one connection, for packet connections
// whose datagrams share one stream. Reads take no lock. Writes never skip this wrapper.
class ThreadSafePacketConn final : public PacketConn {
 public:
  explicit ThreadSafePacketConn(PacketConnPtr pc) : pc_(std::move(pc)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Task<Result<Packet>> WaitReadFrom() override { return pc_->WaitReadFrom(); }
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override;
  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  PacketConn* Upstream() const override { return pc_.get(); }
  bool ReaderReplaceable() const override { return true; }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  PacketConnPtr pc_;
  AsyncMutex access_;
};

inline PacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  return std::make_shared<ThreadSafePacketConn>(std::move(pc));
}

}  // namespace vantorel::net
