/*
 * Checks the packet layer from both ends: published sample packets are parsed, unmasked and
 * opened, and packets built here are compared byte for byte with expected ones. A received packet
 * goes through ParseHeader, which finds the packet number offset, then RemoveHeaderProtection,
 * which recovers the packet number, then OpenPayload, which needs both results. Sending runs the
 * other way, from a header writer to ProtectPacket. The rest covers Retry, packet number
 * arithmetic, rejected headers, coalesced datagrams, version negotiation and stateless resets.
 * Each test builds its own buffers and keys, so none depends on another.
 */
#include "transport/quic/packet.h"

#include <gtest/gtest.h>

#include <vector>

#include "component/sniffer/testdata/hello.h"
#include "component/tls/testdata/quic_rfc9001.h"

namespace vantorel::quic {
namespace {

using Bytes = std::vector<uint8_t>;
using sniffer::testing::FromHex;
using namespace tls::quic::testdata;
namespace tq = tls::quic;

// The hex must decode to at most 20 bytes, because the optional from From is dereferenced
// unchecked.
ConnectionID CID(std::string_view hex) { return *ConnectionID::From(FromHex(hex)); }

// The client Initial of the sample appendix: parsed, unprotected and opened by the server side,
// then written again from its plaintext by our header writer and ProtectPacket, byte for byte.
TEST(QuicPacket, RFC9001ClientInitialBothWays) {
  Bytes pkt = FromHex(kRFC9001ClientInitial);
  Header h;
  // The 8 has no effect here: a long header carries its own ID lengths, and the argument serves
  // short headers only.
  ASSERT_EQ(ParseHeader(pkt, 8, h), ParseStatus::kOk);
  EXPECT_EQ(h.type, PacketType::kInitial);
  EXPECT_EQ(h.version, tq::kVersion1);
  EXPECT_EQ(h.dcid, CID(kRFC9001DCID));
  EXPECT_TRUE(h.scid.Empty());
  EXPECT_TRUE(h.token.empty());
  // 1 first byte + 4 version + 1 + 8 destination ID + 1 empty source ID + 1 empty token + 2 Length
  // = 18.
  EXPECT_EQ(h.pnOffset, 18u);
  EXPECT_EQ(h.packetLen, 1200u);
  EXPECT_EQ(PeekDestinationConnectionID(pkt, 8), CID(kRFC9001DCID));

  tq::InitialKeys keys;
  ASSERT_TRUE(tq::MakeInitialKeys(tq::kVersion1, h.dcid.Span(), keys));
  // Unmasking and opening both rewrite their buffer, so they run on a copy; pkt stays intact for
  // the comparison and the tampering below.
  Bytes work = pkt;
  Unmasked u;
  ASSERT_TRUE(RemoveHeaderProtection(work, h.pnOffset, kNoPacketNumber, keys.client.header, u));
  EXPECT_EQ(u.pn, 2u);
  EXPECT_EQ(u.pnLen, 4u);
  EXPECT_FALSE(u.reservedBitsSet);
  EXPECT_EQ(Bytes(work.begin(), work.begin() + u.headerLen), FromHex(kRFC9001ClientHeader));
  std::span<uint8_t> plain;
  ASSERT_TRUE(OpenPayload(work, u, keys.client.packet, plain));
  // 22 is the header (18 + 4 packet number bytes) and 16 the AEAD tag, which leaves 1162 bytes of
  // plaintext.
  ASSERT_EQ(plain.size(), 1200u - 22 - 16);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), FromHex("060040f1"));  // CRYPTO, offset 0, 241 bytes

  // Again from the plaintext.
  Bytes out(1300);
  size_t pnOffset = 0;
  // Version, source ID and token keep their defaults, which match the sample. pnLen must be 4
  // although 2 would fit in one byte, or the output would differ.
  LongHeader lh{.type = PacketType::kInitial, .dcid = h.dcid, .pn = 2, .pnLen = 4};
  size_t hl = WriteLongHeader(out, lh, pnOffset);
  ASSERT_EQ(hl, 22u);
  EXPECT_EQ(pnOffset, 18u);
  std::copy(plain.begin(), plain.end(), out.begin() + hl);
  // The full packet number is passed again because the AEAD nonce depends on it, while the header
  // holds only its truncated form. The Length field is also still open until this call.
  size_t n = ProtectPacket(out, pnOffset, 4, plain.size(), 2, keys.client.packet, keys.client.header);
  ASSERT_EQ(n, 1200u);
  out.resize(n);
  EXPECT_EQ(out, pkt);

  // A changed byte anywhere fails: in the header (AAD) or in the payload.
  for (size_t i : {size_t(6), size_t(700)}) {
    // Byte 6 is the first of the destination ID and byte 700 is ciphertext. Neither lies in the
    // header-protection sample (bytes 22 to 37), so unmasking still succeeds and the failure comes
    // from authentication.
    Bytes bad = pkt;
    bad[i] ^= 0x10;
    Unmasked ub;
    std::span<uint8_t> p;
    ASSERT_TRUE(RemoveHeaderProtection(bad, 18, kNoPacketNumber, keys.client.header, ub));
    EXPECT_FALSE(OpenPayload(bad, ub, keys.client.packet, p)) << i;
  }
}

TEST(QuicPacket, RFC9001ServerInitialAndChaChaShortHeader) {
  {
    Bytes pkt = FromHex(kRFC9001ServerInitial);
    Header h;
    ASSERT_EQ(ParseHeader(pkt, 0, h), ParseStatus::kOk);
    EXPECT_TRUE(h.dcid.Empty());
    EXPECT_EQ(h.scid, CID("f067a5502a4262b5"));
    tq::InitialKeys keys;
    // Both directions' Initial keys derive from the client's first destination ID. It has to be
    // supplied here, since this packet's own destination ID is empty.
    ASSERT_TRUE(tq::MakeInitialKeys(tq::kVersion1, FromHex(kRFC9001DCID), keys));
    Unmasked u;
    std::span<uint8_t> plain;
    ASSERT_TRUE(RemoveHeaderProtection(pkt, h.pnOffset, kNoPacketNumber, keys.server.header, u));
    ASSERT_TRUE(OpenPayload(pkt, u, keys.server.packet, plain));
    EXPECT_EQ(u.pn, 1u);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), FromHex(kRFC9001ServerPayload));
  }
  {
    Bytes pkt = FromHex(kRFC9001ChaChaPacket);
    Header h;
    ASSERT_EQ(ParseHeader(pkt, 0, h), ParseStatus::kOk);
    EXPECT_EQ(h.type, PacketType::kOneRTT);
    EXPECT_EQ(h.pnOffset, 1u);
    tq::DirectionKeys k;
    ASSERT_TRUE(k.InitFromSecret(tq::Aead::kChaCha20Poly1305, FromHex(kRFC9001ChaChaSecret)));
    Unmasked u;
    std::span<uint8_t> plain;
    // Three bytes carry only the low 24 bits of the number; the largest received supplies the
    // rest. Passing the predecessor makes this packet the expected next one.
    ASSERT_TRUE(RemoveHeaderProtection(pkt, h.pnOffset, kRFC9001ChaChaPN - 1, k.header, u));
    EXPECT_EQ(u.pn, kRFC9001ChaChaPN);
    EXPECT_EQ(u.pnLen, 3u);
    EXPECT_FALSE(u.keyPhase);
    ASSERT_TRUE(OpenPayload(pkt, u, k.packet, plain));
    // One byte is the least a 3-byte packet number allows: MinPayloadForSample(3) = 4 - 3 = 1.
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), Bytes{0x01});
  }
}

TEST(QuicPacket, RetryBuildParseVerify) {
  Bytes want = FromHex(kRFC9001Retry);
  ConnectionID odcid = CID(kRFC9001DCID);
  Bytes token = {'t', 'o', 'k', 'e', 'n'};
  Bytes out(100);
  size_t n = WriteRetry(out, tq::kVersion1, ConnectionID{}, CID("f067a5502a4262b5"), token, odcid);
  out.resize(n);
  EXPECT_EQ(out, want);

  Header h;
  ASSERT_EQ(ParseHeader(want, 0, h), ParseStatus::kOk);
  EXPECT_EQ(h.type, PacketType::kRetry);
  EXPECT_EQ(Bytes(h.token.begin(), h.token.end()), token);
  EXPECT_EQ(h.retryTag.size(), 16u);
  EXPECT_TRUE(VerifyRetry(want, odcid));
  // The original ID is not a field of the Retry packet but enters its tag, so unchanged bytes fail
  // against another ID.
  EXPECT_FALSE(VerifyRetry(want, CID("8394c8f03e515709")));
  Bytes bad = want;
  // The token starts at byte 15 (1 + 4 + 1 + 1 + 8), so this flips a bit in its second character.
  bad[16] ^= 1;
  EXPECT_FALSE(VerifyRetry(bad, odcid));
  // A Retry without a token cannot be built; one without room for a tag does not parse.
  EXPECT_EQ(WriteRetry(out, tq::kVersion1, {}, {}, {}, odcid), 0u);
  // 15 header bytes and the 5 token bytes: the cut falls exactly where the tag would begin.
  Bytes tagless(want.begin(), want.begin() + 20);
  EXPECT_EQ(ParseHeader(tagless, 0, h), ParseStatus::kMalformed);
}

// RFC 9000 appendix A.2 and A.3 examples, and the edges of the window.
TEST(QuicPacket, PacketNumbers) {
  // The result is the candidate closest to largest + 1. For 0x100 and 0xff, 0x101 is expected;
  // 0x1ff is more than half a window (0x80) ahead, so 0xff is chosen.
  struct {
    uint64_t largest, truncated;
    size_t len;
    uint64_t want;
  } decode[] = {
      {0xa82f30ea, 0x9b32, 2, 0xa82f9b32},
      {kNoPacketNumber, 0, 1, 0},
      {kNoPacketNumber, 5, 4, 5},
      {0xff, 0x00, 1, 0x100},                             // wraps forward
      {0x100, 0xff, 1, 0xff},                             // slightly behind, not a window ahead
      {0, 0xff, 1, 0xff},                                 // cannot go below zero
      {kMaxPacketNumber - 1, 0xff, 1, kMaxPacketNumber},  // cannot go past 2^62
  };
  for (const auto& c : decode)
    EXPECT_EQ(DecodePacketNumber(c.largest, c.truncated, c.len), c.want) << std::hex << c.largest << " " << c.truncated;

  // The length must span twice the distance to the acknowledged number: 128 needs 256 values and
  // fits one byte, 129 needs 258 and takes two. The last row shows the cap at 4.
  struct {
    uint64_t pn, acked;
    size_t want;
  } length[] = {
      {0xac5c02, 0xabe8b3, 2},   {0xace8fe, 0xabe8b3, 3}, {0, kNoPacketNumber, 1}, {128, 0, 1}, {129, 0, 2},
      {uint64_t{1} << 40, 0, 4},
  };
  for (const auto& c : length) EXPECT_EQ(PacketNumberLength(c.pn, c.acked), c.want) << c.pn;

  // What the sender chooses the receiver decodes, over a spread of distances.
  for (uint64_t acked : {uint64_t{0}, uint64_t{1000}, uint64_t{1} << 33}) {
    for (uint64_t d : {uint64_t{1}, uint64_t{127}, uint64_t{128}, uint64_t{40000}, uint64_t{1} << 22}) {
      uint64_t pn = acked + d;
      size_t len = PacketNumberLength(pn, acked);
      uint64_t truncated = pn & ((uint64_t{1} << (8 * len)) - 1);
      // The receiver has at least the acknowledged packet, so using acked as its largest is the
      // farthest it can lag.
      EXPECT_EQ(DecodePacketNumber(acked, truncated, len), pn) << acked << "+" << d;
    }
  }
}

TEST(QuicPacket, MalformedHeaders) {
  Bytes initial = FromHex(kRFC9001ClientInitial);
  Bytes noFixed = initial;
  noFixed[0] &= ~0x40;
  // Padded to 60 bytes below, so that the ID length is at fault and not a truncated datagram.
  Bytes longCID = FromHex("c00000000115");  // DCID length 21
  longCID.resize(60);
  // Length still claims 1182 bytes after offset 18, which needs 1200, but only 1100 remain.
  Bytes badLength = initial;  // Length beyond the datagram
  badLength.resize(1100);
  struct {
    const char* name;
    Bytes b;
    size_t cidLen;
  } cases[] = {
      {"empty", {}, 0},
      {"short header shorter than its ID", {0x40, 1, 2}, 8},
      {"short header without fixed bit", Bytes(30, 0x00), 0},
      {"truncated version", {0xc0, 0, 0}, 0},
      {"long header without fixed bit", noFixed, 0},
      {"connection ID over 20", longCID, 0},
      {"Length past the datagram", badLength, 0},
      {"version negotiation without versions", FromHex("80000000000000"), 0},
      {"version negotiation, ragged list", FromHex("80000000000000000001"), 0},
      {"Initial too short for a sample", FromHex("c0000000010000000005000000000000"), 0},
  };
  for (const auto& c : cases) {
    Header h;
    EXPECT_EQ(ParseHeader(c.b, c.cidLen, h), ParseStatus::kMalformed) << c.name;
  }
  // A peer told it may grease the fixed bit clears it: then the packets parse.
  Header g;
  EXPECT_EQ(ParseHeader(noFixed, 0, g, true), ParseStatus::kOk);
  EXPECT_EQ(ParseHeader(Bytes(30, 0x00), 0, g, true), ParseStatus::kOk);

  Bytes other = FromHex("c0babababa0401020304020506");
  Header h;
  // The IDs must be readable even for an unknown version, because a version negotiation answer
  // echoes them swapped.
  ASSERT_EQ(ParseHeader(other, 0, h), ParseStatus::kUnsupportedVersion);
  EXPECT_EQ(h.dcid, CID("01020304"));
  EXPECT_EQ(h.scid, CID("0506"));

  // Routing peeks only at the ID.
  EXPECT_EQ(PeekDestinationConnectionID(Bytes{0x40, 9, 8, 7, 6}, 4), CID("09080706"));
  EXPECT_EQ(PeekDestinationConnectionID(Bytes{0x40, 9, 8}, 4), std::nullopt);
  EXPECT_EQ(PeekDestinationConnectionID(longCID, 0), std::nullopt);
  EXPECT_EQ(PeekDestinationConnectionID(Bytes{}, 0), std::nullopt);
}

// Two packets in one datagram: the client Initial followed by the short-header packet.
TEST(QuicPacket, CoalescedDatagram) {
  Bytes initial = FromHex(kRFC9001ClientInitial);
  Bytes shortPkt = FromHex(kRFC9001ChaChaPacket);
  Bytes dgram = initial;
  dgram.insert(dgram.end(), shortPkt.begin(), shortPkt.end());
  // The first packet ends where its Length field says. A short header has no Length and takes the
  // rest of the datagram, so it can only come last.
  CoalescedPackets walk(dgram, 0);
  std::span<const uint8_t> p;
  Header h;
  ASSERT_TRUE(walk.Next(p, h));
  EXPECT_EQ(h.type, PacketType::kInitial);
  EXPECT_EQ(p.size(), initial.size());
  ASSERT_TRUE(walk.Next(p, h));
  EXPECT_EQ(h.type, PacketType::kOneRTT);
  EXPECT_EQ(Bytes(p.begin(), p.end()), shortPkt);
  EXPECT_FALSE(walk.Next(p, h));
  // Next returns false both at the end and on an error; only Status separates the two.
  EXPECT_EQ(walk.Status(), ParseStatus::kOk);

  // Trailing garbage after a long header stops the walk with an error.
  Bytes junk = initial;
  // A lone byte with the long-header bit set and no version after it. The valid packet before it
  // is still delivered.
  junk.push_back(0x80);
  CoalescedPackets bad(junk, 0);
  ASSERT_TRUE(bad.Next(p, h));
  EXPECT_FALSE(bad.Next(p, h));
  EXPECT_EQ(bad.Status(), ParseStatus::kMalformed);
}

TEST(QuicPacket, VersionNegotiationAndStatelessReset) {
  Bytes out(64);
  uint32_t versions[] = {0x1a2a3a4a, tq::kVersion1};
  size_t n = WriteVersionNegotiation(out, CID("aabb"), CID("cc"), versions, 0x7f);
  out.resize(n);
  // 0xff is the long-header bit plus the seven unused bits; then version 0, each ID behind its
  // length, and the two versions in big-endian order.
  EXPECT_EQ(out, FromHex("ff0000000002aabb01cc1a2a3a4a00000001"));
  Header h;
  ASSERT_EQ(ParseHeader(out, 0, h), ParseStatus::kOk);
  EXPECT_EQ(h.type, PacketType::kVersionNegotiation);
  EXPECT_EQ(h.dcid, CID("aabb"));
  EXPECT_TRUE(VersionNegotiationOffers(h, tq::kVersion1));
  EXPECT_FALSE(VersionNegotiationOffers(h, 2));

  uint8_t token[16], other[16] = {};
  for (int i = 0; i < 16; ++i) token[i] = uint8_t(0xe0 + i);
  Bytes reset(43);
  ASSERT_EQ(WriteStatelessReset(reset, 43, token), 43u);
  // Only the top two bits are fixed (long-header bit clear, fixed bit set); the others are
  // unpredictable and masked out.
  EXPECT_EQ(reset[0] & 0xc0, 0x40);
  EXPECT_TRUE(IsStatelessReset(reset, token));
  EXPECT_FALSE(IsStatelessReset(reset, other));
  // These 20 bytes still end in the right token, so the size alone, one below the minimum of 21,
  // rejects them.
  EXPECT_FALSE(IsStatelessReset(std::span<const uint8_t>(reset).last(20), token));  // too short
  reset[0] |= 0x80;
  EXPECT_FALSE(IsStatelessReset(reset, token));  // long header
  EXPECT_EQ(WriteStatelessReset(reset, 20, token), 0u);
}

}  // namespace
}  // namespace vantorel::quic
