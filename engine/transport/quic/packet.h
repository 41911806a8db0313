#pragma once
// QUIC packets on the wire: long and short headers, packet numbers, version negotiation, Retry,
// stateless resets, coalesced packets and whole-packet protection (header protection + AEAD).
// Sans-I/O and allocation-free: parsing yields views into the datagram; writing fills a span.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "component/tls/quic_keys.h"
#include "transport/quic/varint.h"

namespace vantorel::quic {

inline constexpr size_t kMaxCIDLen = 20;
inline constexpr size_t kStatelessResetTokenLen = 16;
// The smallest datagram carrying a client Initial, and the smallest that could be a stateless reset.
inline constexpr size_t kMinInitialDatagramSize = 1200;
inline constexpr size_t kMinStatelessResetSize = 21;
// A packet number no packet has (no packet received or acknowledged yet).
inline constexpr uint64_t kNoPacketNumber = ~uint64_t{0};
inline constexpr uint64_t kMaxPacketNumber = (uint64_t{1} << 62) - 1;

// A connection ID of 0..20 bytes, held by value.
struct ConnectionID {
  uint8_t len = 0;
  std::array<uint8_t, kMaxCIDLen> bytes{};

  ConnectionID() = default;
  // False (and empty) when b is longer than 20 bytes.
  static std::optional<ConnectionID> From(std::span<const uint8_t> b) {
    if (b.size() > kMaxCIDLen) return std::nullopt;
    ConnectionID c;
    c.len = uint8_t(b.size());
    if (!b.empty()) std::memcpy(c.bytes.data(), b.data(), b.size());
    return c;
  }
  std::span<const uint8_t> Span() const { return {bytes.data(), len}; }
  size_t Size() const { return len; }
  bool Empty() const { return len == 0; }
  friend bool operator==(const ConnectionID& a, const ConnectionID& b) {
    return a.len == b.len && std::memcmp(a.bytes.data(), b.bytes.data(), a.len) == 0;
  }
};

enum class PacketType : uint8_t { kInitial, k0RTT, kHandshake, kRetry, kVersionNegotiation, kOneRTT };

enum class ParseStatus : uint8_t {
  kOk,
  kMalformed,           // drop the packet (and, in a datagram, the rest after it)
  kUnsupportedVersion,  // a long header of another version: IDs are read, nothing else
};

// A parsed header, before header protection is removed (packet number bits still masked).
struct Header {
  PacketType type = PacketType::kOneRTT;
  uint8_t first = 0;     // the first byte as received (masked)
  uint32_t version = 0;  // 0 for short headers and version negotiation
  ConnectionID dcid;
  ConnectionID scid;                  // long headers only
  std::span<const uint8_t> token;     // Initial: the token; Retry: the retry token
  std::span<const uint8_t> retryTag;  // Retry: the 16-byte integrity tag
  std::span<const uint8_t> versions;  // version negotiation: the 4-byte versions offered
  size_t pnOffset = 0;                // where the packet number starts (Initial, 0-RTT, Handshake, 1-RTT)
  size_t packetLen = 0;               // the bytes of this packet in the datagram
};

// Parses the first packet of `datagram`. Short headers carry a destination connection ID of
// `shortHeaderCIDLen` bytes (ours). Long-header Length fields are checked against the datagram.
// Packets without the fixed bit (0x40) are malformed unless `fixedBitMayBeClear` (the peer was
// told it may grease that bit, the grease_quic_bit transport parameter).
ParseStatus ParseHeader(std::span<const uint8_t> datagram, size_t shortHeaderCIDLen, Header& out,
                        bool fixedBitMayBeClear = false);

// The destination connection ID of a datagram's first packet, for routing; none when the datagram
// is too short or the ID too long. No other field is checked.
std::optional<ConnectionID> PeekDestinationConnectionID(std::span<const uint8_t> datagram, size_t shortHeaderCIDLen);

// Walks the packets coalesced in one datagram: each Next yields one packet's bytes and header.
// Stops (Next false) at the end or at a packet that does not parse (Status tells which).
class CoalescedPackets {
 public:
  CoalescedPackets(std::span<const uint8_t> datagram, size_t shortHeaderCIDLen, bool fixedBitMayBeClear = false)
      : rest_(datagram), cidLen_(shortHeaderCIDLen), fixedBitMayBeClear_(fixedBitMayBeClear) {}
  bool Next(std::span<const uint8_t>& packet, Header& header);
  ParseStatus Status() const { return status_; }
  // Offset of the next packet within the original datagram's remainder.
  std::span<const uint8_t> Rest() const { return rest_; }

 private:
  std::span<const uint8_t> rest_;
  size_t cidLen_;
  bool fixedBitMayBeClear_;
  ParseStatus status_ = ParseStatus::kOk;
};

// ---- Packet numbers --------------------------------------------------------------------------
// The full packet number of a truncated one of pnLen bytes, given the largest packet number
// received in its space (kNoPacketNumber when none).
uint64_t DecodePacketNumber(uint64_t largestReceived, uint64_t truncated, size_t pnLen);
// The bytes (1..4) to send pn in, given the largest packet number the peer acknowledged in its space
// (kNoPacketNumber when none).
size_t PacketNumberLength(uint64_t pn, uint64_t largestAcked);

// ---- Writing headers -------------------------------------------------------------------------
// A long header: Initial (with token), 0-RTT or Handshake. The Length field is written in a fixed
// 2 bytes (payloads up to 16,383 - pnLen bytes) so that it can be filled in once the payload is
// known: see ProtectPacket.
struct LongHeader {
  PacketType type = PacketType::kInitial;
  uint32_t version = tls::quic::kVersion1;
  ConnectionID dcid;
  ConnectionID scid;
  std::span<const uint8_t> token;  // Initial only
  uint64_t pn = 0;
  size_t pnLen = 4;
};
inline constexpr size_t kLongHeaderLengthFieldSize = 2;
// Writes the header; returns its size (0 when it does not fit) and the packet number offset.
size_t WriteLongHeader(std::span<uint8_t> out, const LongHeader& h, size_t& pnOffset);

struct ShortHeader {
  ConnectionID dcid;
  uint64_t pn = 0;
  size_t pnLen = 4;
  bool keyPhase = false;
  bool spin = false;
};
size_t WriteShortHeader(std::span<uint8_t> out, const ShortHeader& h, size_t& pnOffset);

// The smallest payload (plaintext) a packet needs so that the header-protection sample exists.
constexpr size_t MinPayloadForSample(size_t pnLen) { return pnLen >= 4 ? 0 : 4 - pnLen; }

// Seals a packet in place: packet[0, pnOffset + pnLen) is the header written above, followed by
// `payloadLen` plaintext bytes and room for the 16-byte tag. For long headers, fills in the
// Length field (the 2 bytes before pnOffset). Then applies header protection. Returns the packet
// size, 0 when the packet does not fit, the payload is too short to sample, or sealing fails.
size_t ProtectPacket(std::span<uint8_t> packet, size_t pnOffset, size_t pnLen, size_t payloadLen, uint64_t pn,
                     tls::quic::PacketKey& packetKey, tls::quic::HeaderKey& headerKey);

// Removes header protection in place from one packet (`packet` as found by ParseHeader, its
// packetLen bytes): restores the first byte and the packet number and decodes the full number.
// False when the packet is too short to sample.
struct Unmasked {
  uint8_t first = 0;  // unprotected first byte (reserved bits, key phase, pn length)
  size_t pnLen = 0;
  uint64_t pn = 0;
  size_t headerLen = 0;  // pnOffset + pnLen: the associated data
  // Long headers: the reserved bits (0x0c) are set; short headers: 0x18. A connection error of type
  // PROTOCOL_VIOLATION once the packet opened.
  bool reservedBitsSet = false;
  bool keyPhase = false;  // short headers
};
[[nodiscard]] bool RemoveHeaderProtection(std::span<uint8_t> packet, size_t pnOffset, uint64_t largestReceived,
                                          tls::quic::HeaderKey& headerKey, Unmasked& out);
// Opens the payload in place after RemoveHeaderProtection; the plaintext is returned as a view
// into `packet`. False when authentication fails (drop the packet).
[[nodiscard]] bool OpenPayload(std::span<uint8_t> packet, const Unmasked& u, tls::quic::PacketKey& packetKey,
                               std::span<uint8_t>& plaintext);

// ---- Version negotiation, Retry, stateless reset ---------------------------------------------
// A version negotiation packet answering a client: its IDs swapped (dcid = the client's scid).
// `unusedBits` fills the first byte's low 7 bits. Returns the size, 0 when it does not fit.
size_t WriteVersionNegotiation(std::span<uint8_t> out, const ConnectionID& dcid, const ConnectionID& scid,
                               std::span<const uint32_t> versions, uint8_t unusedBits);
// True when the parsed version negotiation packet's list holds `version`.
bool VersionNegotiationOffers(const Header& vn, uint32_t version);

// A Retry packet with its integrity tag over `originalDCID`. Returns the size, 0 when it does not
// fit or the token is empty.
size_t WriteRetry(std::span<uint8_t> out, uint32_t version, const ConnectionID& dcid, const ConnectionID& scid,
                  std::span<const uint8_t> token, const ConnectionID& originalDCID);
// Checks a parsed Retry's integrity tag (`packet` is the whole Retry packet).
bool VerifyRetry(std::span<const uint8_t> packet, const ConnectionID& originalDCID);

// True when the datagram can be a stateless reset carrying `token` in its last 16 bytes
// (compared in constant time).
bool IsStatelessReset(std::span<const uint8_t> datagram, std::span<const uint8_t, kStatelessResetTokenLen> token);
// A stateless reset of `size` bytes (at least kMinStatelessResetSize): a short-header-looking
// first byte, unpredictable bytes, then the token. Returns the size, 0 when it does not fit.
size_t WriteStatelessReset(std::span<uint8_t> out, size_t size,
                           std::span<const uint8_t, kStatelessResetTokenLen> token);

}  // namespace vantorel::quic
