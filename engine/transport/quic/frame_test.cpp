/*
 * Checks the varint reader and writer, the frame decoder and the frame encoders against byte
 * strings written out in hex. Varints go both ways through Reader and Writer; payloads run through
 * FrameDecoder by way of decodeAll, and the encoders write into one scratch buffer whose prefix is
 * compared with the expected bytes. Decoded frames hold views, so a payload has to outlive the
 * frames taken from it. Refusals are checked down to the error code and frame type, and through
 * ToError to the TransportError detail.
 */
#include "transport/quic/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/sniffer/testdata/hello.h"
#include "transport/quic/quic.h"
#include "transport/quic/varint.h"

namespace vantorel::quic {
namespace {

using Bytes = std::vector<uint8_t>;
using sniffer::testing::FromHex;

// Copies a view into an owning vector, because std::span has no operator== and EXPECT_EQ needs
// values it can compare.
Bytes B(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 9000 appendix A.1's examples, the size boundaries, and reads that would pass the end.
TEST(QuicVarint, EncodingsAndBounds) {
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes, and the remaining bits are the
  // value. The rows sit on both sides of a size change: 63 is the last one-byte value (3f) and 64
  // the first two-byte one (4040); likewise 2^30 - 1 takes four bytes and 2^30 takes eight.
  struct {
    std::string_view hex;
    uint64_t v;
  } cases[] = {{"c2197c5eff14e88c", 151288809941952652u},
               {"9d7f3e7d", 494878333},
               {"7bbd", 15293},
               {"25", 37},
               {"3f", 63},
               {"4040", 64},
               {"bfffffff", (1u << 30) - 1},
               {"c000000040000000", 1u << 30},
               {"ffffffffffffffff", kMaxVarint}};
  for (const auto& c : cases) {
    Bytes in = FromHex(c.hex);
    Reader r(in);
    uint64_t v;
    ASSERT_TRUE(r.Varint(v)) << c.hex;
    EXPECT_EQ(v, c.v);
    EXPECT_TRUE(r.Empty());
    // Eight bytes hold the longest form. The buffer is then cut to the length written, so the
    // comparison also proves that the writer picked the shortest encoding.
    Bytes out(8);
    Writer w(out);
    w.Varint(c.v);
    ASSERT_TRUE(w.Ok());
    out.resize(w.Len());
    EXPECT_EQ(out, in);
  }
  // The two-byte form of 37 reads as 37 too (only frame types insist on the shortest form).
  Bytes two = FromHex("4025");
  // The leading 01 bits of 0x40 announce two bytes, leaving 0x0025 = 37.
  Reader r2(two);
  uint64_t v;
  ASSERT_TRUE(r2.Varint(v));
  EXPECT_EQ(v, 37u);
  // Truncated: the cursor stays put.
  Bytes cut = FromHex("9d7f3e");
  // 0x9d starts with bits 10, which announce four bytes, but three are there. Left() still being 3
  // shows that the failed read consumed nothing.
  Reader r3(cut);
  EXPECT_FALSE(r3.Varint(v));
  EXPECT_EQ(r3.Left(), 3u);
  // Too large to encode, or no room: the writer reports it and writes nothing.
  Bytes small(1);
  Writer w1(small);
  w1.Varint(kMaxVarint + 1);
  EXPECT_FALSE(w1.Ok());
  Writer w2(small);
  // 64 is in range but needs two bytes, and the buffer has one.
  w2.Varint(64);
  EXPECT_FALSE(w2.Ok());
  EXPECT_EQ(w2.Len(), 0u);
}

// Collects frames until Next returns false. The frames point into `payload`, so pass a named
// buffer if their data is looked at afterwards. Without `err` the payload is expected to decode
// completely; with `err` the caller judges the failure, and the frames before it are still
// returned.
std::vector<Frame> decodeAll(const Bytes& payload, PacketType t, FrameError* err = nullptr) {
  FrameDecoder d(payload, t);
  std::vector<Frame> out;
  Frame f;
  while (d.Next(f)) out.push_back(f);
  // Next returns false both at the end and on an error, so the decoder's state has to be asked
  // which one it was.
  if (err) {
    *err = d.Failure();
  } else {
    EXPECT_TRUE(d.Ok()) << d.Failure().reason;
  }
  return out;
}

// A 1-RTT payload holding every frame type, written by hand from the wire formats.
TEST(QuicFrame, DecodesEveryType) {
  // The order matters, since the checks below pick frames by index. The closing STREAM has no
  // length and takes all that remains, so a new frame must go before it, and the indexes and the
  // count must follow.
  std::string hex =
      "000000"               // PADDING x3
      "01"                   // PING
      "02406405010201 03"    // ACK largest 100, delay 5, 1 more range, first 2, gap 1, len 3
      "03050000000102 03"    // ACK_ECN largest 5, ECN 1 2 3
      "0404410 00a"          // RESET_STREAM 4, code 0x100, final size 10
      "050807"               // STOP_SENDING 8, code 7
      "060003616263"         // CRYPTO offset 0 "abc"
      "0702aabb"             // NEW_TOKEN
      "0f04100 26869"        // STREAM id 4, offset 16, "hi", FIN
      "104400"               // MAX_DATA 1024
      "110420"               // MAX_STREAM_DATA 4 32
      "120a130b"             // MAX_STREAMS bidi 10, uni 11
      "1401150402160317 04"  // DATA_BLOCKED, STREAM_DATA_BLOCKED, STREAMS_BLOCKED x2
      "1802010401020304000102030405060708090a0b0c0d0e0f"  // NEW_CONNECTION_ID seq 2, retire 1
      "1901"                                              // RETIRE_CONNECTION_ID 1
      "1a0102030405060708"                                // PATH_CHALLENGE
      "1b0807060504030201"                                // PATH_RESPONSE
      "1c0a0803626164"                                    // CONNECTION_CLOSE PROTOCOL_VIOLATION, frame 8, "bad"
      "1d0000"                                            // CONNECTION_CLOSE (application) 0
      "1e"                                                // HANDSHAKE_DONE
      "31027879"                                          // DATAGRAM with length "xy"
      "08007a7a";                                         // STREAM id 0 without length: to the end "zz"
  // The spaces in the literals just group the digits, some of them splitting a byte, and have to
  // go before the hex is parsed.
  std::erase(hex, ' ');
  const Bytes payload = FromHex(hex);  // the frames' views point into it
  auto frames = decodeAll(payload, PacketType::kOneRTT);
  // Stops the test on a wrong count, as the indexing below would otherwise run past the vector.
  // The three padding bytes count as one frame.
  ASSERT_EQ(frames.size(), 26u);
  EXPECT_EQ(std::get<PaddingFrame>(frames[0]).length, 3u);
  auto& ack = std::get<AckFrame>(frames[2]);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  AckFrame::Ranges it(ack);
  for (AckRange r; it.Next(r);) ranges.emplace_back(r.smallest, r.largest);
  // The first range is 100 - 2 = 98 up to 100. The next one ends at 98 - gap 1 - 2 = 95 and, with
  // length 3, starts at 92. The extra 2 comes from the wire format, where a gap of 0 still means
  // one missing packet.
  EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{98, 100}, {92, 95}}));
  EXPECT_EQ(ack.ackDelay, 5u);
  EXPECT_FALSE(ack.hasECN);
  auto& ecn = std::get<AckFrame>(frames[3]);
  EXPECT_TRUE(ecn.hasECN);
  // Weighting the counts 1, 10 and 100 gives 1 + 20 + 300 = 321, so two swapped counters fail as
  // well as a wrong one.
  EXPECT_EQ(ecn.ecn.ect0 + ecn.ecn.ect1 * 10 + ecn.ecn.ce * 100, 321u);
  auto& rs = std::get<ResetStreamFrame>(frames[4]);
  // The code is on the wire as 4100, a two-byte varint, so this also shows that the final size is
  // read from the right place after it.
  EXPECT_EQ(rs.errorCode, 0x100u);
  EXPECT_EQ(rs.finalSize, 10u);
  EXPECT_EQ(B(std::get<CryptoFrame>(frames[6]).data), S("abc"));
  auto& st = std::get<StreamFrame>(frames[8]);
  EXPECT_EQ(st.streamID, 4u);
  EXPECT_EQ(st.offset, 16u);
  EXPECT_TRUE(st.fin);
  EXPECT_EQ(B(st.data), S("hi"));
  EXPECT_EQ(std::get<MaxDataFrame>(frames[9]).maximum, 1024u);
  EXPECT_FALSE(std::get<MaxStreamsFrame>(frames[12]).bidi);
  auto& ncid = std::get<NewConnectionIDFrame>(frames[17]);
  EXPECT_EQ(ncid.sequence, 2u);
  EXPECT_EQ(ncid.retirePriorTo, 1u);
  EXPECT_EQ(B(ncid.cid.Span()), FromHex("01020304"));
  // The token bytes run from 00 to 0f, so the last one being 0x0f shows that the token starts and
  // ends where it should.
  EXPECT_EQ(ncid.resetToken[15], 0x0f);
  auto& cc = std::get<ConnectionCloseFrame>(frames[21]);
  EXPECT_EQ(cc.errorCode, uint64_t(kProtocolViolation));
  EXPECT_EQ(cc.frameType, 8u);
  EXPECT_EQ(B(cc.reason), S("bad"));
  EXPECT_TRUE(std::get<ConnectionCloseFrame>(frames[22]).application);
  EXPECT_EQ(B(std::get<DatagramFrame>(frames[24]).data), S("xy"));
  auto& last = std::get<StreamFrame>(frames[25]);
  EXPECT_EQ(B(last.data), S("zz"));
  // Compares addresses, not contents: the data must be a view of the payload's last two bytes and
  // not a copy.
  EXPECT_EQ(last.data.data(), payload.data() + payload.size() - 2);
  EXPECT_FALSE(last.fin);
  EXPECT_FALSE(IsAckEliciting(frames[0]));
  EXPECT_FALSE(IsAckEliciting(frames[2]));
  EXPECT_TRUE(IsAckEliciting(frames[1]));
}

// A run of padding is one frame of its length, whether it ends inside a word, on a word's edge or
// at the end of the packet, and the frame after it is read whole.
TEST(QuicFrame, PaddingRunsOfAnyLength) {
  // The lengths lie on and around multiples of eight, where a scan by 8-byte words changes from
  // whole words to single bytes. The two long runs cover many words, with and without a remainder.
  for (size_t n : {1, 2, 7, 8, 9, 15, 16, 17, 24, 1000, 1001}) {
    for (bool pingAfter : {false, true}) {
      Bytes payload(n, 0);
      if (pingAfter) payload.push_back(0x01);
      auto frames = decodeAll(payload, PacketType::kInitial);
      ASSERT_EQ(frames.size(), pingAfter ? 2u : 1u) << n;
      EXPECT_EQ(std::get<PaddingFrame>(frames[0]).length, n) << n;
      if (pingAfter) EXPECT_TRUE(std::holds_alternative<PingFrame>(frames[1])) << n;
    }
  }
  // A non-zero byte in the middle of a word ends the run there.
  Bytes mixed = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The 01 at index 3 is a PING. The second run then starts at index 4, off a word's edge, and
  // covers the 9 bytes to the end.
  auto frames = decodeAll(mixed, PacketType::kInitial);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(std::get<PaddingFrame>(frames[0]).length, 3u);
  EXPECT_EQ(std::get<PaddingFrame>(frames[2]).length, 9u);
}

TEST(QuicFrame, RefusedFramesReportCodeAndType) {
  // Rows hold the failing frame, the packet type and the expected error. In "ACK gap below zero"
  // the first range is just 5, and a gap of 5 would put the next largest at 5 - 5 - 2 = -2. In
  // "ACK range length below zero" the next largest is 10 - 1 - 2 = 7, less than the length 8. In
  // "MAX_STREAMS above 2^60" the two top bits of d0 are the size, which leaves 2^60 + 1.
  struct {
    const char* name;
    std::string_view hex;
    PacketType packet;
    uint64_t code, type;
  } cases[] = {
      {"unknown type", "21", PacketType::kOneRTT, kFrameEncodingError, 0x21},
      {"unknown two-byte type", "4100", PacketType::kOneRTT, kFrameEncodingError, 0x100},
      {"PING not in its shortest form", "4001", PacketType::kOneRTT, kProtocolViolation, 0x01},
      {"ACK first range below zero", "0205000006", PacketType::kOneRTT, kFrameEncodingError, 0x02},
      {"ACK gap below zero", "02050001000500", PacketType::kOneRTT, kFrameEncodingError, 0x02},
      {"ACK range length below zero", "020a0001000108", PacketType::kOneRTT, kFrameEncodingError, 0x02},
      {"ACK range count past the packet", "020500bfffffff00", PacketType::kOneRTT, kFrameEncodingError, 0x02},
      {"ACK without ECN counts", "03050000000102", PacketType::kOneRTT, kFrameEncodingError, 0x03},
      {"STREAM past 2^62-1", "0e00ffffffffffffffff0100", PacketType::kOneRTT, kFrameEncodingError, 0x0e},
      {"STREAM length past the packet", "0a00056162", PacketType::kOneRTT, kFrameEncodingError, 0x0a},
      {"CRYPTO length past the packet", "0600056162", PacketType::kInitial, kFrameEncodingError, 0x06},
      {"CRYPTO past 2^62-1", "06ffffffffffffffff0100", PacketType::kOneRTT, kFrameEncodingError, 0x06},
      {"NEW_TOKEN empty", "0700", PacketType::kOneRTT, kFrameEncodingError, 0x07},
      {"NEW_CONNECTION_ID of length 0", "18010000000102030405060708090a0b0c0d0e0f", PacketType::kOneRTT,
       kFrameEncodingError, 0x18},
      {"NEW_CONNECTION_ID of length 21", "18010015", PacketType::kOneRTT, kFrameEncodingError, 0x18},
      {"NEW_CONNECTION_ID retiring past itself", "180102 01aa000102030405060708090a0b0c0d0e0f", PacketType::kOneRTT,
       kFrameEncodingError, 0x18},
      {"NEW_CONNECTION_ID without token", "18010001aa0001", PacketType::kOneRTT, kFrameEncodingError, 0x18},
      {"MAX_STREAMS above 2^60", "12d000000000000001", PacketType::kOneRTT, kFrameEncodingError, 0x12},
      {"STREAMS_BLOCKED above 2^60", "17d000000000000001", PacketType::kOneRTT, kFrameEncodingError, 0x17},
      {"PATH_CHALLENGE short", "1a01020304", PacketType::kOneRTT, kFrameEncodingError, 0x1a},
      {"reason past the packet", "1c00000561", PacketType::kOneRTT, kFrameEncodingError, 0x1c},
      {"DATAGRAM length past the packet", "310561", PacketType::kOneRTT, kFrameEncodingError, 0x31},
      {"STREAM in an Initial", "080061", PacketType::kInitial, kProtocolViolation, 0x08},
      {"application close in a Handshake", "1d0000", PacketType::kHandshake, kProtocolViolation, 0x1d},
      {"ACK in 0-RTT", "0200000000", PacketType::k0RTT, kProtocolViolation, 0x02},
      {"CRYPTO in 0-RTT", "060000", PacketType::k0RTT, kProtocolViolation, 0x06},
      {"NEW_TOKEN in 0-RTT", "0701aa", PacketType::k0RTT, kProtocolViolation, 0x07},
      {"HANDSHAKE_DONE in a Handshake", "1e", PacketType::kHandshake, kProtocolViolation, 0x1e},
      {"PATH_RESPONSE in 0-RTT", "1b0102030405060708", PacketType::k0RTT, kProtocolViolation, 0x1b},
      {"DATAGRAM in an Initial", "3061", PacketType::kInitial, kProtocolViolation, 0x30},
      {"empty payload", "", PacketType::kOneRTT, kProtocolViolation, 0},
  };
  for (const auto& c : cases) {
    // Copied because the row is a string_view, and erasing spaces needs a string of its own.
    std::string hex(c.hex);
    std::erase(hex, ' ');
    FrameError err;
    // A valid PING first: the error comes after frames already yielded.
    Bytes payload = hex.empty() ? Bytes{} : FromHex("01" + hex);
    auto frames = decodeAll(payload, c.packet, &err);
    // The type must be that of the refused frame, not of the PING before it. For the empty payload
    // no type was read, so 0 is expected. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(err.code, c.code) << c.name;
    EXPECT_EQ(err.frameType, c.type) << c.name;
    Error e = ToError(err);
    // Fatal, unlike the checks above, because the pointer is dereferenced next.
    ASSERT_NE(e.As<TransportError>(), nullptr) << c.name;
    EXPECT_EQ(e.As<TransportError>()->Code, c.code) << c.name;
    EXPECT_EQ(e.As<TransportError>()->FrameType, c.type) << c.name;
  }
  // What each packet type admits, beyond the refusals above.
  EXPECT_TRUE(FrameAllowed(kFrameStream, PacketType::k0RTT));
  EXPECT_TRUE(FrameAllowed(kFrameConnectionClose, PacketType::kInitial));
  EXPECT_TRUE(FrameAllowed(kFrameRetireConnectionID, PacketType::k0RTT));
  EXPECT_TRUE(FrameAllowed(kFrameHandshakeDone, PacketType::kOneRTT));
  // PING is admitted in the other packet types used here, so this shows that a Retry packet, which
  // carries no frames, is refused by its packet type.
  EXPECT_FALSE(FrameAllowed(kFramePing, PacketType::kRetry));
}

// Encoders against the wire formats, written by hand.
TEST(QuicFrame, Encoders) {
  Bytes out(64);
  // Copies the first n bytes out, so the next encoder can reuse the buffer. An encoder that fails
  // returns 0, which gives an empty vector and a mismatch.
  auto hex = [&](size_t n) { return Bytes(out.begin(), out.begin() + n); };
  AckRange ranges[] = {{98, 100}, {92, 95}, {80, 80}};
  ECNCounts ecn{1, 2, 3};
  // After largest 100 (4064), delay 5, count 2 and first range 2 come the pairs: gap 98 - 95 - 2 =
  // 1 with length 3, then gap 92 - 80 - 2 = 10 (0a) with length 0.
  EXPECT_EQ(hex(WriteAck(out, ranges, 5, nullptr)), FromHex("02406405020201030a00"));
  EXPECT_EQ(hex(WriteAck(out, std::span(ranges, 1), 5, &ecn)), FromHex("034064050002010203"));
  // Only room for the first range and one more: the oldest is left out.
  std::span<uint8_t> tight(out.data(), 8);
  // Exactly eight bytes. The range count must say 1, the pairs really written, and not the 2 that
  // were asked for.
  EXPECT_EQ(hex(WriteAck(tight, ranges, 5, nullptr)), FromHex("0240640501020103"));
  // The first range alone takes six bytes: type, two for largest, delay, count and range.
  EXPECT_EQ(WriteAck(std::span<uint8_t>(out.data(), 4), ranges, 5, nullptr), 0u);
  AckRange adjacent[] = {{98, 100}, {90, 97}};
  // 97 touches 98, so the gap would be 98 - 97 - 2 = -1, which has no encoding. Such ranges have
  // to be merged by the caller.
  EXPECT_EQ(WriteAck(out, adjacent, 0, nullptr), 0u);

  // 0b is 08 with LEN (02) and FIN (01). The offset is 0, so neither its flag nor its field is
  // written.
  EXPECT_EQ(hex(WriteStreamHeader(out, 4, 0, 2, true, true)), FromHex("0b0402"));
  EXPECT_EQ(hex(WriteStreamHeader(out, 4, 16, 2, false, false)), FromHex("0c0410"));
  EXPECT_EQ(StreamFrameHeaderSize(4, 16, 2, true), 4u);
  // The offset alone is still legal, but one byte of data would end past 2^62 - 1.
  EXPECT_EQ(WriteStreamHeader(out, 0, kMaxStreamOffset, 1, false, true), 0u);
  Bytes hi = S("hi");
  EXPECT_EQ(hex(WriteStream(out, {.streamID = 4, .offset = 16, .data = hi, .fin = true}, true)),
            FromHex("0f0410026869"));
  EXPECT_EQ(hex(WriteCrypto(out, 0, S("abc"))), FromHex("060003616263"));
  EXPECT_EQ(hex(WriteMaxStreams(out, false, 11)), FromHex("130b"));
  EXPECT_EQ(WriteMaxStreams(out, true, kMaxStreams + 1), 0u);
  NewConnectionIDFrame n{.sequence = 2, .retirePriorTo = 1, .cid = *ConnectionID::From(FromHex("01020304"))};
  for (int i = 0; i < 16; ++i) n.resetToken[i] = uint8_t(i);
  // The same bytes as in the decoding test, so both directions are held to one layout.
  EXPECT_EQ(hex(WriteNewConnectionID(out, n)), FromHex("1802010401020304000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(hex(WriteDatagram(out, S("xy"), true)), FromHex("31027879"));
  EXPECT_EQ(hex(WritePadding(out, 3)), FromHex("000000"));

  // CONNECTION_CLOSE cuts its reason to the room left.
  Bytes reason = S("bad things happened");
  // The frame keeps just a view of the reason, so `reason` is a named vector that lives through
  // the three calls below.
  ConnectionCloseFrame cc{.errorCode = kProtocolViolation, .frameType = 8, .reason = reason};
  EXPECT_EQ(hex(WriteConnectionClose(out, cc)), FromHex("1c0a0813626164207468696e67732068617070656e6564"));
  // Type, code, frame type and length take four of the seven bytes, leaving three for "bad". The
  // length field has to be the cut length 3, not the 19 of the full text.
  EXPECT_EQ(hex(WriteConnectionClose(std::span<uint8_t>(out.data(), 7), cc)), FromHex("1c0a0803626164"));
  // Three bytes cannot hold the four-byte fixed part, even with an empty reason.
  EXPECT_EQ(WriteConnectionClose(std::span<uint8_t>(out.data(), 3), cc), 0u);

  // Small buffers fail instead of writing past them.
  EXPECT_EQ(WriteCrypto(std::span<uint8_t>(out.data(), 5), 0, S("abc")), 0u);
  // There is plenty of room here: the empty token itself is refused, matching the decoder, which
  // rejects 0700.
  EXPECT_EQ(WriteNewToken(out, {}), 0u);
}

}  // namespace
}  // namespace vantorel::quic
