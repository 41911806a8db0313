#pragma once
// The datagrams of a VLESS UDP request (command 2), both directions: a 2-byte big-endian length,
// then that many payload bytes. No address travels: the request fixed the destination.

#include <array>
#include <memory>

#include "common/net/conn.h"

namespace vantorel::vless {

// A datagram cannot be longer than the 16-bit length.
inline constexpr size_t kMaxDatagram = 65535;

// The packet connection of a command-2 stream. It owns the stream: Close closes it. One reader
// at a time; each datagram is written as its length and then its payload.
class PacketConn final : public net::PacketConn {
 public:
  // Unbound (the packet-address encoding above it carries each datagram's address in-band), the
  // address a datagram is written to is not checked.
  PacketConn(net::ConnPtr stream, NetAddr remote, bool bound = true);

  // "short buffer" when b is shorter than the datagram (which then stays, for the next read).
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  // Every datagram goes to the request's destination: when bound, one to another address fails
  // with "udp packet dropped due to mismatched remote address"; one over kMaxDatagram bytes fails
  // too, before anything is sent. Length and payload leave in one write.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

  const net::ConnPtr& Stream() const { return stream_; }

 private:
  // The next datagram into datagram_, going on where a failed read stopped.
  Task<Result<void>> readDatagram();

  net::ConnPtr stream_;
  NetAddr remote_;
  bool bound_;
  std::array<std::byte, 2> len_{};
  size_t lenGot_ = 0;
  buf::Buffer datagram_;
};

}  // namespace vantorel::vless
