#pragma once
// The datagrams of a VLESS UDP request (command 2), both directions: a 2-byte big-endian length,
// then that many payload bytes. No address travels: the request fixed the destination.

#include <memory>

#include "common/net/conn.h"

namespace vantorel::vless {

// A datagram cannot be longer than the 16-bit length.
inline constexpr size_t kMaxDatagram = 65535;

// The packet connection of a command-2 stream. It owns the stream: Close closes it. One reader
// at a time; each datagram is written as its length and then its payload.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::ConnPtr stream, NetAddr remote);

  // "short buffer" when b is shorter than the datagram (which then stays unread).
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  // The address is ignored. A datagram over kMaxDatagram bytes fails before anything is sent.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

  const net::ConnPtr& Stream() const { return stream_; }

 private:
  net::ConnPtr stream_;
  NetAddr remote_;
};

}  // namespace vantorel::vless
