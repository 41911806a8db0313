#pragma once
// The forwarding that every stream wrapper shares: each operation goes to the wrapped connection.
// A wrapper derives from it and overrides what it changes; it answers the replace queries itself,
// since only the wrapper knows whether a copy loop may step over it.

#include <memory>
#include <utility>

#include "common/net/conn.h"

namespace vantorel::net {

// Base: the interface the wrapper implements (Conn or an interface derived from it); Inner: the
// type of the wrapped connection.
template <class Base = Conn, class Inner = Conn>
class ForwardConn : public Base {
 public:
  explicit ForwardConn(std::shared_ptr<Inner> c) : conn_(std::move(c)) {}

  Task<Result<size_t>> Read(std::span<std::byte> b) override { return conn_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return conn_->Write(b); }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return conn_->ReadBuffer(b); }
  Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  // A reset goes to the wrapped connection as well: a wrapper that does more in its Close (a
  // callback, a pool, an end frame) overrides Abort too, or a reset would skip that work.
  Result<void> Abort() override { return conn_->Abort(); }
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Conn* Upstream() const override { return conn_.get(); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

 protected:
  std::shared_ptr<Inner> conn_;
};

// The same for datagram wrappers: everything but the reads and writes goes to the wrapped one.
class ForwardPacketConn : public PacketConn {
 public:
  explicit ForwardPacketConn(PacketConnPtr pc) : pc_(std::move(pc)) {}

  Result<void> Close() override { return pc_->Close(); }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  PacketConn* Upstream() const override { return pc_.get(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 protected:
  PacketConnPtr pc_;
};

}  // namespace vantorel::net
