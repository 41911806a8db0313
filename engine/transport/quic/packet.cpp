/*
 * Turns QUIC packets into bytes and back: headers, packet numbers, and the sealing and masking
 * around a payload, plus Version Negotiation, Retry and stateless reset. On receipt, ParseHeader
 * finds where a packet ends and where its packet number starts; RemoveHeaderProtection then
 * unmasks the header and OpenPayload decrypts, in that order and in the same buffer. Sending runs
 * the other way: a header writer reports pnOffset, the caller puts the payload after the header,
 * and ProtectPacket seals and masks it. CoalescedPackets repeats ParseHeader over a datagram that
 * holds several packets. Writers return the byte count, or 0 on failure.
 */
#include "transport/quic/packet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace vantorel::quic {

namespace tq = tls::quic;

namespace {

constexpr uint8_t kLongHeaderBit = 0x80;
constexpr uint8_t kFixedBit = 0x40;

// These two type bits carry this meaning in version 1, so ParseHeader asks only after it has ruled
// out other versions.
PacketType longType(uint8_t first) {
  switch ((first >> 4) & 3) {
    case 0: return PacketType::kInitial;
    case 1: return PacketType::k0RTT;
    case 2: return PacketType::kHandshake;
    default: return PacketType::kRetry;
  }
}

// The inverse of longType. The default also catches types without a long-header code, so
// WriteLongHeader refuses those before it calls this.
uint8_t longTypeBits(PacketType t) {
  switch (t) {
    case PacketType::kInitial: return 0;
    case PacketType::k0RTT: return 1;
    case PacketType::kHandshake: return 2;
    default: return 3;
  }
}

// The length is checked against maxLen before the copy, which keeps a long ID from overrunning
// out.bytes. On failure out is untouched. An empty ID skips memcpy, because the source pointer may
// then be null.
bool readCID(Reader& r, ConnectionID& out, size_t maxLen) {
  uint8_t n;
  std::span<const uint8_t> b;
  if (!r.Byte(n) || n > maxLen || !r.Bytes(n, b)) return false;
  out.len = n;
  if (n) std::memcpy(out.bytes.data(), b.data(), n);
  return true;
}

// The callers ignore the result and ask the writer once, after their last write, whether
// everything fitted.
bool writeCID(Writer& w, const ConnectionID& c) {
  w.Byte(c.len);
  w.Bytes(c.Span());
  return w.Ok();
}

}  // namespace

// Reads only what is visible without keys; the low bits of out.first are still masked for packets
// with header protection. The token and versions in out are views into the datagram, which must
// outlive them. On a failure out can be partly filled, so the status has to be looked at first.
// fixedBitMayBeClear relaxes the fixed-bit check for short headers and version 1 only.
ParseStatus ParseHeader(std::span<const uint8_t> datagram, size_t shortHeaderCIDLen, Header& out,
                        bool fixedBitMayBeClear) {
  out = Header{};
  Reader r(datagram);
  uint8_t first;
  if (!r.Byte(first)) return ParseStatus::kMalformed;
  out.first = first;
  if (!(first & kLongHeaderBit)) {
    // Short header: fixed bit, then our connection ID of known length; the rest is the packet.
    if ((!(first & kFixedBit) && !fixedBitMayBeClear) || shortHeaderCIDLen > kMaxCIDLen) return ParseStatus::kMalformed;
    std::span<const uint8_t> dcid;
    if (!r.Bytes(shortHeaderCIDLen, dcid)) return ParseStatus::kMalformed;
    out.type = PacketType::kOneRTT;
    // Dereferenced without a test, relying on the check of shortHeaderCIDLen against kMaxCIDLen
    // above.
    out.dcid = *ConnectionID::From(dcid);
    out.pnOffset = 1 + shortHeaderCIDLen;
    // A short header has no length field, so the packet takes up the rest of the datagram and
    // nothing can follow it.
    out.packetLen = datagram.size();
    return ParseStatus::kOk;
  }
  uint32_t version;
  if (!r.U32(version)) return ParseStatus::kMalformed;
  out.version = version;
  if (version == 0) {
    // Version negotiation: IDs of up to 255 bytes are allowed here, but ours are never longer than
    // 20, so longer ones cannot be an answer to us.
    out.type = PacketType::kVersionNegotiation;
    if (!readCID(r, out.dcid, kMaxCIDLen) || !readCID(r, out.scid, kMaxCIDLen)) return ParseStatus::kMalformed;
    // The list must hold at least one version and consist of whole 4-byte numbers.
    if (r.Left() == 0 || r.Left() % 4 != 0) return ParseStatus::kMalformed;
    out.versions = r.Rest();
    out.packetLen = datagram.size();
    return ParseStatus::kOk;
  }
  if (version != tq::kVersion1) {
    // Another version: only the invariant fields are known (a server answers with version
    // negotiation; IDs up to 255 bytes are possible, longer than ours are refused).
    if (!readCID(r, out.dcid, kMaxCIDLen) || !readCID(r, out.scid, kMaxCIDLen)) return ParseStatus::kMalformed;
    // Where a packet of an unknown version ends cannot be told, so it claims the whole datagram.
    // The version and both IDs are filled in for the caller although the status is not kOk.
    out.packetLen = datagram.size();
    return ParseStatus::kUnsupportedVersion;
  }
  // Version 1 packets have the fixed bit set unless the peer may grease it; others are dropped.
  if (!(first & kFixedBit) && !fixedBitMayBeClear) return ParseStatus::kMalformed;
  if (!readCID(r, out.dcid, kMaxCIDLen) || !readCID(r, out.scid, kMaxCIDLen)) return ParseStatus::kMalformed;
  out.type = longType(first);
  if (out.type == PacketType::kRetry) {
    // Token up to the 16-byte integrity tag at the end of the datagram.
    if (r.Left() <= tq::kTagLen) return ParseStatus::kMalformed;
    // With 50 bytes left, the first 34 are the token and the last 16 the tag. The check above also
    // refuses a Retry whose token would be empty.
    out.token = r.Rest().first(r.Left() - tq::kTagLen);
    out.retryTag = r.Rest().last(tq::kTagLen);
    out.packetLen = datagram.size();
    return ParseStatus::kOk;
  }
  if (out.type == PacketType::kInitial) {
    uint64_t tokenLen;
    if (!r.Varint(tokenLen) || !r.Bytes(tokenLen, out.token)) return ParseStatus::kMalformed;
  }
  uint64_t length;
  // The comparison with the bytes left comes before the narrowing to size_t below, so an oversized
  // 62-bit length can neither be truncated nor push packetLen past the datagram.
  if (!r.Varint(length) || length > r.Left()) return ParseStatus::kMalformed;
  out.pnOffset = datagram.size() - r.Left();
  // The packet number (1..4 bytes) and at least the sample must follow: 4 + 16 bytes.
  if (length < 4 + tq::kSampleLen) return ParseStatus::kMalformed;
  // The length field counts from the packet number on. In a 1,200-byte datagram with pnOffset 100
  // and length 500 the packet ends at 600, and the other 600 bytes are left for the next one.
  out.packetLen = out.pnOffset + size_t(length);
  return ParseStatus::kOk;
}

// Reads the ID without validating the packet: neither the fixed bit nor the version is looked at,
// so an ID returned here does not mean that ParseHeader will accept the datagram.
std::optional<ConnectionID> PeekDestinationConnectionID(std::span<const uint8_t> datagram, size_t shortHeaderCIDLen) {
  if (datagram.empty()) return std::nullopt;
  if (!(datagram[0] & kLongHeaderBit)) {
    if (shortHeaderCIDLen > kMaxCIDLen || datagram.size() < 1 + shortHeaderCIDLen) return std::nullopt;
    return ConnectionID::From(datagram.subspan(1, shortHeaderCIDLen));
  }
  // A long header starts with the first byte, four version bytes and the ID's length at index 5,
  // so the ID begins at index 6.
  if (datagram.size() < 6) return std::nullopt;
  size_t n = datagram[5];
  if (n > kMaxCIDLen || datagram.size() < 6 + n) return std::nullopt;
  return ConnectionID::From(datagram.subspan(6, n));
}

// A failed parse is kept in status_ and ends the iteration for good, since without a valid length
// the start of the next packet is unknown. Packets already handed out stay valid. After an
// unsupported version the result is false too, but header holds the version and IDs.
bool CoalescedPackets::Next(std::span<const uint8_t>& packet, Header& header) {
  if (rest_.empty() || status_ != ParseStatus::kOk) return false;
  status_ = ParseHeader(rest_, cidLen_, header, fixedBitMayBeClear_);
  if (status_ != ParseStatus::kOk) return false;
  packet = rest_.first(header.packetLen);
  rest_ = rest_.subspan(header.packetLen);
  return true;
}

// Picks the number closest to the next expected one whose low bits match. After 1000, a one-byte
// 0x05 first gives 773; that is more than half a window (128) behind 1001, so the result is 1029.
// After 1023, a one-byte 0xFE first gives 1278, which is too far ahead of 1024, so the result is
// 1022.
uint64_t DecodePacketNumber(uint64_t largestReceived, uint64_t truncated, size_t pnLen) {
  uint64_t expected = largestReceived == kNoPacketNumber ? 0 : largestReceived + 1;
  uint64_t win = uint64_t{1} << (pnLen * 8);
  uint64_t hwin = win / 2;
  uint64_t mask = win - 1;
  uint64_t candidate = (expected & ~mask) | truncated;
  // The comparisons are written so that nothing wraps below zero or above 2^62.
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

// The mirror of DecodePacketNumber: enough bytes for a receiver that has seen nothing newer than
// largestAcked. With 800 acknowledged, packet 1000 is 200 ahead, over the 128 that one byte
// covers, and takes 2 bytes. Before any acknowledgement the distance is counted from the start of
// the number space.
size_t PacketNumberLength(uint64_t pn, uint64_t largestAcked) {
  uint64_t unacked = largestAcked == kNoPacketNumber ? pn + 1 : pn > largestAcked ? pn - largestAcked : 1;
  // log2(unacked) + 1 bits: the receiver's window must span twice the unacknowledged numbers.
  if (unacked <= (uint64_t{1} << 7)) return 1;
  if (unacked <= (uint64_t{1} << 15)) return 2;
  if (unacked <= (uint64_t{1} << 23)) return 3;
  return 4;
}

size_t WriteLongHeader(std::span<uint8_t> out, const LongHeader& h, size_t& pnOffset) {
  if (h.pnLen < 1 || h.pnLen > 4 || h.dcid.len > kMaxCIDLen || h.scid.len > kMaxCIDLen) return 0;
  if (h.type != PacketType::kInitial && h.type != PacketType::k0RTT && h.type != PacketType::kHandshake) return 0;
  Writer w(out);
  // The low two bits hold the packet number length minus one: a Handshake packet with a 2-byte
  // number starts with 0xE1. Bits 0x0c stay zero, as RemoveHeaderProtection reports them as
  // reserved.
  w.Byte(uint8_t(kLongHeaderBit | kFixedBit | longTypeBits(h.type) << 4 | (h.pnLen - 1)));
  w.U32(h.version);
  writeCID(w, h.dcid);
  writeCID(w, h.scid);
  if (h.type == PacketType::kInitial) {
    w.Varint(h.token.size());
    w.Bytes(h.token);
  }
  // The field has a fixed width so that ProtectPacket can find it by stepping back from pnOffset,
  // once the payload size is known.
  w.VarintSized(0, kLongHeaderLengthFieldSize);  // filled in by ProtectPacket
  pnOffset = w.Len();
  // Only the low pnLen bytes go out: 0x12345 in two bytes is sent as 0x2345. The full number is
  // still needed by ProtectPacket.
  w.UintN(h.pn & ((uint64_t{1} << (8 * h.pnLen)) - 1), h.pnLen);
  return w.Ok() ? w.Len() : 0;
}

size_t WriteShortHeader(std::span<uint8_t> out, const ShortHeader& h, size_t& pnOffset) {
  if (h.pnLen < 1 || h.pnLen > 4 || h.dcid.len > kMaxCIDLen) return 0;
  Writer w(out);
  w.Byte(uint8_t(kFixedBit | (h.spin ? 0x20 : 0) | (h.keyPhase ? 0x04 : 0) | (h.pnLen - 1)));
  w.Bytes(h.dcid.Span());
  pnOffset = w.Len();
  w.UintN(h.pn & ((uint64_t{1} << (8 * h.pnLen)) - 1), h.pnLen);
  return w.Ok() ? w.Len() : 0;
}

// Expects the header at the start of packet and the plaintext right behind it, with room for the
// tag. The order is fixed: the length is written first because Seal authenticates the header, and
// masking comes last because its sample is taken from the ciphertext.
size_t ProtectPacket(std::span<uint8_t> packet, size_t pnOffset, size_t pnLen, size_t payloadLen, uint64_t pn,
                     tq::PacketKey& packetKey, tq::HeaderKey& headerKey) {
  if (pnLen < 1 || pnLen > 4 || pnOffset < 1) return 0;
  const size_t headerLen = pnOffset + pnLen;
  const size_t total = headerLen + payloadLen + tq::kTagLen;
  if (total > packet.size() || total < headerLen || payloadLen < MinPayloadForSample(pnLen)) return 0;
  const bool longHeader = packet[0] & kLongHeaderBit;
  if (longHeader) {
    if (pnOffset < 1 + kLongHeaderLengthFieldSize) return 0;
    uint64_t length = pnLen + payloadLen + tq::kTagLen;
    // 14 bits are what a two-byte varint can carry.
    if (length >= (uint64_t{1} << 14)) return 0;
    PutVarintSized(packet.data() + pnOffset - kLongHeaderLengthFieldSize, length, kLongHeaderLengthFieldSize);
  }
  auto payload = packet.subspan(headerLen, payloadLen);
  auto tag = packet.subspan(headerLen + payloadLen).first<tq::kTagLen>();
  if (!packetKey.Seal(pn, packet.first(headerLen), payload, tag)) return 0;
  uint8_t mask[5];
  // The sample starts 4 bytes after pnOffset whatever pnLen is, because the receiver has to find
  // it before it knows the real length.
  auto sample = packet.subspan(pnOffset + 4).first<tq::kSampleLen>();
  if (!headerKey.Mask(sample, mask)) return 0;
  // Long headers hide the low four bits, short headers five, which takes in the key phase. The
  // form bit stays readable, since the receiver picks the mask by it.
  packet[0] ^= mask[0] & (longHeader ? 0x0f : 0x1f);
  for (size_t i = 0; i < pnLen; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return total;
}

// Undoes the masking in place, so it must run once per packet. The checks come before the first
// write, and a false result leaves the packet as it was.
bool RemoveHeaderProtection(std::span<uint8_t> packet, size_t pnOffset, uint64_t largestReceived,
                            tq::HeaderKey& headerKey, Unmasked& out) {
  if (packet.empty() || pnOffset + 4 + tq::kSampleLen > packet.size()) return false;
  uint8_t mask[5];
  auto sample = packet.subspan(pnOffset + 4).first<tq::kSampleLen>();
  if (!headerKey.Mask(sample, mask)) return false;
  const bool longHeader = packet[0] & kLongHeaderBit;
  uint8_t first = packet[0] ^ (mask[0] & (longHeader ? 0x0f : 0x1f));
  size_t pnLen = (first & 3) + 1;
  // The tag must follow the packet number.
  if (pnOffset + pnLen + tq::kTagLen > packet.size()) return false;
  packet[0] = first;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLen; ++i) {
    packet[pnOffset + i] ^= mask[1 + i];
    truncated = truncated << 8 | packet[pnOffset + i];
  }
  out.first = first;
  out.pnLen = pnLen;
  out.pn = DecodePacketNumber(largestReceived, truncated, pnLen);
  out.headerLen = pnOffset + pnLen;
  // Only reported, not refused: these bits are not authenticated until OpenPayload has succeeded.
  out.reservedBitsSet = longHeader ? (first & 0x0c) != 0 : (first & 0x18) != 0;
  out.keyPhase = !longHeader && (first & 0x04);
  return true;
}

// Needs a span that ends exactly with this packet, as the tag is taken from its end, and a header
// already unmasked, as that is what the sender authenticated. On success plaintext is a view into
// packet, not a copy; on failure it is not set.
bool OpenPayload(std::span<uint8_t> packet, const Unmasked& u, tq::PacketKey& packetKey,
                 std::span<uint8_t>& plaintext) {
  if (u.headerLen + tq::kTagLen > packet.size()) return false;
  size_t payloadLen = packet.size() - u.headerLen - tq::kTagLen;
  auto payload = packet.subspan(u.headerLen, payloadLen);
  auto tag = packet.last<tq::kTagLen>();
  if (!packetKey.Open(u.pn, packet.first(u.headerLen), payload, tag)) return false;
  plaintext = payload;
  return true;
}

size_t WriteVersionNegotiation(std::span<uint8_t> out, const ConnectionID& dcid, const ConnectionID& scid,
                               std::span<const uint32_t> versions, uint8_t unusedBits) {
  if (versions.empty()) return 0;
  Writer w(out);
  // The caller chooses the seven bits below the form bit; the zero version that follows is what
  // marks the packet as Version Negotiation.
  w.Byte(uint8_t(kLongHeaderBit | (unusedBits & 0x7f)));
  w.U32(0);
  writeCID(w, dcid);
  writeCID(w, scid);
  for (uint32_t v : versions) w.U32(v);
  return w.Ok() ? w.Len() : 0;
}

bool VersionNegotiationOffers(const Header& vn, uint32_t version) {
  Reader r(vn.versions);
  uint32_t v;
  // Ends at a match or when fewer than four bytes remain.
  while (r.U32(v))
    if (v == version) return true;
  return false;
}

size_t WriteRetry(std::span<uint8_t> out, uint32_t version, const ConnectionID& dcid, const ConnectionID& scid,
                  std::span<const uint8_t> token, const ConnectionID& originalDCID) {
  if (token.empty()) return 0;
  Writer w(out);
  // The low four bits are unused: all ones, as in the protocol's own sample Retry.
  w.Byte(uint8_t(kLongHeaderBit | kFixedBit | 3 << 4 | 0x0f));
  w.U32(version);
  writeCID(w, dcid);
  writeCID(w, scid);
  w.Bytes(token);
  if (!w.Ok() || w.Left() < tq::kTagLen) return 0;
  size_t n = w.Len();
  // The tag covers the bytes written so far together with the original destination ID, which is
  // not part of the packet; VerifyRetry must be given the same ID to arrive at the same tag.
  if (!tq::RetryIntegrityTag(originalDCID.Span(), out.first(n), out.subspan(n).first<tq::kTagLen>())) return 0;
  return n + tq::kTagLen;
}

bool VerifyRetry(std::span<const uint8_t> packet, const ConnectionID& originalDCID) {
  if (packet.size() <= tq::kTagLen) return false;
  uint8_t tag[tq::kTagLen];
  if (!tq::RetryIntegrityTag(originalDCID.Span(), packet.first(packet.size() - tq::kTagLen), tag)) return false;
  return CRYPTO_memcmp(tag, packet.data() + packet.size() - tq::kTagLen, tq::kTagLen) == 0;
}

bool IsStatelessReset(std::span<const uint8_t> datagram, std::span<const uint8_t, kStatelessResetTokenLen> token) {
  // The size check also keeps the subtraction below from running past the start of the datagram.
  if (datagram.size() < kMinStatelessResetSize || (datagram[0] & kLongHeaderBit)) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much
  // of a guessed token was right.
  return CRYPTO_memcmp(datagram.data() + datagram.size() - kStatelessResetTokenLen, token.data(),
                       kStatelessResetTokenLen) == 0;
}

size_t WriteStatelessReset(std::span<uint8_t> out, size_t size,
                           std::span<const uint8_t, kStatelessResetTokenLen> token) {
  if (size < kMinStatelessResetSize || size > out.size()) return 0;
  size_t randomLen = size - kStatelessResetTokenLen;
  if (RAND_bytes(out.data(), int(randomLen)) != 1) return 0;
  // Has to follow RAND_bytes, which fills this byte too. The low six bits stay random.
  out[0] = uint8_t((out[0] & 0x3f) | kFixedBit);  // short header form, fixed bit set
  std::memcpy(out.data() + randomLen, token.data(), kStatelessResetTokenLen);
  return size;
}

}  // namespace vantorel::quic
