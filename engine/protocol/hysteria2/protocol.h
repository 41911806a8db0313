#pragma once
// The Hysteria2 wire messages: the TCP request and response that start a proxied stream, and the
// UDP message that carries one UDP packet (or one fragment of it) in a QUIC datagram, with the
// fragmenter and the per-session reassembly. Integers are big-endian, lengths QUIC varints.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/net/conn.h"
#include "common/netip.h"

namespace vantorel::hysteria2 {

using Bytes = std::vector<uint8_t>;

// The varint that opens every TCP request stream.
inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;
// The code a proxied TCP stream is reset with when its connection broke (either side's): the
// streams are requests of an HTTP/3 connection, and a cut one is a cancelled request there
// (H3_REQUEST_CANCELLED).
inline constexpr uint64_t kStreamResetCode = 0x10c;
// UDP message header before the address: session id, packet id, fragment id and count.
inline constexpr size_t kUDPHeaderFixedSize = 8;

// Errors of the readers; each fails only the stream or datagram it came on.
const Error& ErrInvalidFrameType();   // "hysteria2: invalid frame type"
const Error& ErrFieldTooLong();       // "hysteria2: field too long"
const Error& ErrInvalidUDPMessage();  // "hysteria2: invalid UDP message"

// Random padding: header text from the padding alphabet, stream padding as random bytes, each of
// a length uniformly in [min, max].
std::string PaddingText(size_t min, size_t max);
Bytes PaddingBytes(size_t min, size_t max);

// ---- TCP -------------------------------------------------------------------------------------
// TCPRequest: varint 0x401, varint address length, address "host:port", varint padding length,
// padding.
Bytes EncodeTCPRequest(std::string_view address, std::span<const uint8_t> padding);
// Reads a TCPRequest (server side); the address.
Task<Result<std::string>> ReadTCPRequest(net::Conn& c);

// TCPResponse: status byte (0 OK, 1 error), varint message length, message, varint padding length,
// padding.
struct TCPResponse {
  bool OK = false;
  std::string Message;
};
Bytes EncodeTCPResponse(const TCPResponse& r, std::span<const uint8_t> padding);
Task<Result<TCPResponse>> ReadTCPResponse(net::Conn& c);

// ---- UDP -------------------------------------------------------------------------------------
struct UDPMessage {
  uint32_t SessionID = 0;
  uint16_t PacketID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::string Addr;  // "host:port"
  Bytes Data;

  // The encoded size: header, address and payload.
  size_t Size() const;
  Bytes Encode() const;
};
// Parses one datagram: fragment count 0, fragment id at or past the count, an address longer than
// the bound or running past the end fail with ErrInvalidUDPMessage.
Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b);

// Cuts m (whose FragID and FragCount are ignored) into messages of at most maxSize bytes each.
// A message that fits comes back as it is with count 1; one that cannot be cut (the header and
// address leave no room, or more than 255 fragments) fails.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize);

// The reassembly of one UDP session: Feed gives the whole packet when its last fragment arrives.
// Bounded by the choices (pending packets, age, total size); not thread-safe.
class Defragger {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Defragger(std::function<Clock::time_point()> clock = {});
  std::optional<UDPMessage> Feed(UDPMessage m);
  size_t PendingPackets() const { return pending_.size(); }

 private:
  struct Partial {
    Clock::time_point first;
    uint8_t count = 0;
    uint8_t have = 0;
    size_t bytes = 0;
    std::vector<std::optional<UDPMessage>> frags;
  };
  std::function<Clock::time_point()> clock_;
  std::map<uint16_t, Partial> pending_;
};

// ---- Addresses -------------------------------------------------------------------------------
// A packet address as the wire carries it ("host:port", an IPv6 host in brackets) and back; a
// numeric host gives a numeric address.
std::string AddrText(const NetAddr& a);
std::optional<NetAddr> ParseAddrText(std::string_view s);

}  // namespace vantorel::hysteria2
