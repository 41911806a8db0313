#pragma once
// UDP through VMess: the plain form (command 2, each body chunk one datagram), the packet-address
// encoding (datagrams to one special destination, each carrying its own address) and XUDP (mux
// frames of one session over a command-3 request, with a global id for the client's source).

#include <array>
#include <atomic>
#include <string_view>

#include "protocol/vmess/client.h"
#include "transport/v2ray/mux.h"

namespace vantorel::vmess {

// The destination of the packet-address encoding.
inline constexpr std::string_view kPacketAddrDomain = "sp.packet-addr.v2fly.arpa";
inline constexpr uint16_t kPacketAddrPort = 443;
// The largest datagram body a UDP request's reader takes (a 16-bit chunk length).
inline constexpr size_t kUdpReadLimit = 65535;

// The datagrams of one request's body: each chunk read is one datagram from `dest`, each write
// one body write (split above 15000 bytes by the AEAD and CFB kinds). The client's command-2
// connection and the server's packet connection alike.
class RequestPacketConn final : public net::PacketConn {
 public:
  RequestPacketConn(std::shared_ptr<RequestConn> c, NetAddr dest) : c_(std::move(c)), dest_(std::move(dest)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  // The address is ignored: every datagram goes to (or back from) the request's destination.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }
  // The longest datagram that stays one chunk; a longer one arrives as several datagrams.
  size_t MaxUnsplit() const { return c_->MaxPayload(); }

 private:
  std::shared_ptr<RequestConn> c_;
  NetAddr dest_;
};

// A UDP request (command 2) to dest; the header leaves at once, or with the first datagram.
Task<Result<net::PacketConnPtr>> OpenUdpRequest(const VmessClient& client, net::ConnPtr conn, NetAddr dest, bool early);

// The packet address: type 0x01 (IPv4) or 0x02 (IPv6), the address, the port (big-endian).
// A domain name fails with "packetaddr: fqdn unsupported: <name>".
Result<void> AppendPacketAddress(std::vector<std::byte>& out, const NetAddr& addr);
Result<v2ray::ParsedAddress> ParsePacketAddress(std::span<const std::byte> b);

// Datagrams with their own addresses over a packet connection to kPacketAddrDomain.
class PacketAddressConn final : public net::PacketConn {
 public:
  explicit PacketAddressConn(net::PacketConnPtr c) : c_(std::move(c)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  // Refuses a domain name before anything is sent, and a datagram that, with its address, would
  // not stay one chunk of the request below (its later pieces would carry no address).
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  PacketConn* Upstream() const override { return c_.get(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  net::PacketConnPtr c_;
  std::atomic<bool> warnedLong_{false};
};

// The 8-byte XUDP global id of a client source: a keyed hash of its address text, zero for an
// unknown source. The key is the caller's (the outbound draws one at random).
using GlobalId = std::array<std::byte, 8>;
uint64_t MapHash(const Bytes16& key, std::string_view source);
GlobalId GlobalIdOf(const Bytes16& key, const NetAddr& source);

// The header of one XUDP client frame carrying `dataLen` bytes to `to`: the first frame (status
// new, with the global id unless it is zero) or a later one (status keep).
Result<std::vector<std::byte>> XudpFrameHeader(bool first, const NetAddr& to, const GlobalId& id, size_t dataLen);

// XUDP over a mux request (command 3; a VMess request or a VLESS stream): one session (id 0),
// every datagram one frame in one write.
class XudpConn final : public net::PacketConn {
 public:
  XudpConn(net::ConnPtr c, NetAddr dest, GlobalId id) : c_(std::move(c)), dest_(std::move(dest)), id_(id) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  Task<Result<net::Packet>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  net::ConnPtr c_;
  NetAddr dest_;
  GlobalId id_;
  bool firstSent_ = false;
  std::vector<std::byte> scratch_;  // one frame's data (reads are one task's)
};

// An XUDP request to dest (the default destination of datagrams that name none).
Task<Result<net::PacketConnPtr>> OpenXudpRequest(const VmessClient& client, net::ConnPtr conn, NetAddr dest,
                                                 GlobalId id, bool early);

}  // namespace vantorel::vmess
