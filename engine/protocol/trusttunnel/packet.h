#pragma once
// The two ends of a TrustTunnel UDP session over one "_udp2" tunnel: the client writes uplink
// records and reads downlink ones, the server the other way round. Addresses must be IPs.

#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "protocol/trusttunnel/conn.h"

namespace vantorel::trusttunnel {

class PacketConn final : public net::PacketConn {
 public:
  // server: the service's end (reads uplink records, writes downlink ones).
  PacketConn(HttpConnPtr conn, bool server) : conn_(std::move(conn)), server_(server) {}
  ~PacketConn() override { (void)conn_->Close(); }

  // The first datagram, read by the service before handing the session on, comes out first.
  void SetFirst(buf::Buffer b, NetAddr from);

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  // With the header's room in front of the payload the record goes out in one write, else in two.
  Task<Result<void>> WritePacket(buf::Buffer b, const NetAddr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  NetAddr RemoteAddr() const { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return conn_->SetDeadline(t); }
  asio::any_io_executor Executor() const override { return conn_->Executor(); }

  size_t FrontHeadroom() const;
  const HttpConnPtr& Tunnel() const { return conn_; }

 private:
  size_t headerSize() const;
  void putHeader(std::span<std::byte> out, const AddrPort& a, size_t payloadLen) const;

  HttpConnPtr conn_;
  bool server_;
  std::optional<net::Packet> first_;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace vantorel::trusttunnel
