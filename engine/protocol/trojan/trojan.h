#pragma once
// The Trojan wire format: the password key, the request header that opens every Trojan stream,
// the UDP packet framing inside a stream, and the packet connection that speaks that framing over
// an established stream. Everything but PacketConn keeps no state.
//
// Header: key (56) CR LF command (1) address (SOCKS5 form) CR LF.
// Packet: address (SOCKS5 form) length (2, big-endian) CR LF payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/waiters.h"
#include "transport/socks5/socks5.h"

namespace vantorel::trojan {

inline constexpr size_t kKeyLength = 56;
// The most payload one packet carries when written; longer datagrams are split.
inline constexpr size_t kMaxPacketPayload = 8192;

// Lower-case hexadecimal SHA-224 of a password.
using PasswordKey = std::array<std::byte, kKeyLength>;

enum class Command : uint8_t {
  Connect = 1,
  UDP = 3,
  Mux = 0x7F,  // accepted by servers only
};

// Fixed texts of the readers (each a sentinel: test with Is).
const Error& ErrReadAddr();       // "read addr error"
const Error& ErrParseAddr();      // "parse addr error"
const Error& ErrReadLength();     // "read length error"
const Error& ErrPacketInvalid();  // "packet invalid"
const Error& ErrReadCRLF();       // "read crlf error"
const Error& ErrReadPacket();     // "read packet error"

PasswordKey Key(std::string_view password);

// Writes the request header in one write call; the writer's error is returned.
Task<Result<void>> WriteHeader(net::Conn& w, const PasswordKey& key, Command command, const socks5::Addr& target);

// Writes one datagram as packets of at most 8192 payload bytes, each in one write call, and
// returns the payload length. On a failed write the error is returned and *written (when given)
// holds the payload bytes of the packets written whole before it; nothing is written after.
Task<Result<size_t>> WritePacket(net::Conn& w, const socks5::Addr& addr, std::span<const std::byte> payload,
                                 size_t* written = nullptr);

struct ReadPacketResult {
  NetAddr from;
  size_t n = 0;       // bytes read into the buffer
  size_t remain = 0;  // payload bytes of this packet still in the stream
};

// Reads one packet (or as much of its payload as fits) into buf, which must hold at least 259
// bytes (the address is read into its front first). Lengths above 8192 are refused. The error
// texts are the whole error: the stream's cause is not attached.
Task<Result<ReadPacketResult>> ReadPacket(net::Conn& r, std::span<std::byte> buf);

// The packet connection of a UDP association over a Trojan stream (after a UDP header). It owns
// the stream: Close closes it. One reader at a time: ReadFrom and WaitReadFrom hold a read lock
// for their whole duration. Writes take no lock; every packet is one write call.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(net::ConnPtr stream) : stream_(std::move(stream)) {}

  // A datagram longer than b is delivered in pieces by the following calls, each with the
  // datagram's source.
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override;
  // One whole packet in a pooled 16384-byte buffer (lengths up to 16384 are accepted here). An
  // empty packet gives no buffer and the source.
  Task<Result<net::Packet>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override;

  Result<void> Close() override { return stream_->Close(); }
  NetAddr LocalAddr() const override { return stream_->LocalAddr(); }
  NetAddr RemoteAddr() const { return stream_->RemoteAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return stream_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return stream_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return stream_->Executor(); }

  // Raw bytes of the stream, without packet framing.
  Task<Result<size_t>> Read(std::span<std::byte> b) { return stream_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) { return stream_->Write(b); }

 private:
  net::ConnPtr stream_;
  size_t remain_ = 0;
  NetAddr remainFrom_;
  net::AsyncMutex readMu_;
};

}  // namespace vantorel::trojan
