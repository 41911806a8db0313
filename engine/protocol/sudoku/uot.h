#pragma once
// Datagrams over one handshaken stream: address length (2), payload length (2), the address in
// the Sudoku address form, the payload. Every record names its own address (the destination on
// the way out, the source on the way back).

#include "common/net/conn.h"
#include "common/net/waiters.h"

namespace vantorel::sudoku {

Task<Result<void>> WriteDatagram(net::Conn& w, std::string_view addr, std::span<const std::byte> payload);
struct Datagram {
  std::string addr;
  std::vector<std::byte> payload;
};
Task<Result<Datagram>> ReadDatagram(net::Conn& r);

// Writes are serialised here (tunnel replies come from several tasks).
class UoTPacketConn final : public net::PacketConn {
 public:
  explicit UoTPacketConn(net::ConnPtr c) : conn_(std::move(c)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }
  const net::ConnPtr& Stream() const { return conn_; }

 private:
  net::ConnPtr conn_;
  net::AsyncMutex writeMu_;
};

}  // namespace vantorel::sudoku
