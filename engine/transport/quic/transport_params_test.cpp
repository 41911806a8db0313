#include "transport/quic/transport_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/sniffer/testdata/hello.h"
#include "transport/quic/frame.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {
namespace {

using Bytes = std::vector<uint8_t>;
using sniffer::testing::FromHex;

// Takes the text by value because it strips the spaces from its own copy; the literals can then be
// grouped as ID, length and value.
Bytes H(std::string hex) {
  std::erase(hex, ' ');
  return FromHex(hex);
}

// The leading 0d and 2d are the ID and the length: 4 + 2 + 16 + 2 + 1 + 4 + 16 = 45, the single
// byte being the connection ID's own length. Changing the ID's size means changing both lengths.
const std::string kPreferred =  // 45 bytes: IPv4 + port, IPv6 + port, ID aabbccdd, token ff x16
    "0d2d 01020304 01bb 20010db8000000000000000000000001 01bb 04aabbccdd ffffffffffffffffffffffffffffffff";

TEST(QuicTransportParams, DecodesWhatPeersSend) {
  // Written by hand from the wire format, with an unassigned ID and a reserved (GREASE) one.
  Bytes body =
      H("0104 80007530"                           // max_idle_timeout 30000
        "0302 45c0"                               // max_udp_payload_size 1472
        "0402 4400"                               // initial_max_data 1024
        "0802 4064"                               // initial_max_streams_bidi 100
        "0a01 05 0b01 0a"                         // ack_delay_exponent 5, max_ack_delay 10
        "0c00"                                    // disable_active_migration
        "0e01 04"                                 // active_connection_id_limit 4
        "0f04 01020304"                           // initial_source_connection_id
        "1101 00"                                 // unassigned
        "4059 03 aabbcc"                          // GREASE 31*2+27
        "2002 4100"                               // max_datagram_frame_size 256
        "6ab2 00"                                 // grease_quic_bit
        "0010 8394c8f03e515708 8394c8f03e515708"  // original_destination_connection_id (16 bytes)
        "0210 000102030405060708090a0b0c0d0e0f"   // stateless_reset_token
        + kPreferred);
  auto p = DecodeTransportParameters(body, Perspective::kServer);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->maxIdleTimeout, 30000u);
  EXPECT_EQ(p->maxUDPPayloadSize, 1472u);
  EXPECT_EQ(p->initialMaxData, 1024u);
  EXPECT_EQ(p->initialMaxStreamsBidi, 100u);
  EXPECT_EQ(p->initialMaxStreamsUni, 0u);
  EXPECT_EQ(p->ackDelayExponent, 5u);
  EXPECT_EQ(p->maxAckDelay, 10u);
  EXPECT_TRUE(p->disableActiveMigration);
  EXPECT_EQ(p->activeConnectionIDLimit, 4u);
  EXPECT_EQ(p->initialSourceConnectionID, ConnectionID::From(FromHex("01020304")));
  EXPECT_EQ(p->maxDatagramFrameSize, 256u);
  EXPECT_TRUE(p->greaseQuicBit);
  EXPECT_EQ(p->originalDestinationConnectionID->Size(), 16u);
  EXPECT_EQ((*p->statelessResetToken)[15], 0x0f);
  ASSERT_TRUE(p->preferredAddress);
  EXPECT_EQ(p->preferredAddress->ipv4Port, 443);
  EXPECT_EQ(p->preferredAddress->ipv6[15], 1);
  EXPECT_EQ(p->preferredAddress->cid, ConnectionID::From(FromHex("aabbccdd")));
  EXPECT_FALSE(p->retrySourceConnectionID);

  // Absent parameters take the protocol's defaults.
  auto empty = DecodeTransportParameters({}, Perspective::kClient);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->maxUDPPayloadSize, 65527u);
  EXPECT_EQ(empty->ackDelayExponent, 3u);
  EXPECT_EQ(empty->maxAckDelay, 25u);
  EXPECT_EQ(empty->activeConnectionIDLimit, 2u);
  EXPECT_FALSE(empty->maxDatagramFrameSize);

  // The encoder writes the server's set back; decoding that gives the same values.
  auto enc = EncodeTransportParameters(*p, Perspective::kServer);
  ASSERT_TRUE(enc);
  auto again = DecodeTransportParameters(*enc, Perspective::kServer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->preferredAddress->cid, p->preferredAddress->cid);
  EXPECT_EQ(again->maxDatagramFrameSize, 256u);
  EXPECT_TRUE(again->greaseQuicBit);
  EXPECT_EQ(again->activeConnectionIDLimit, 4u);
  EXPECT_EQ(again->originalDestinationConnectionID, p->originalDestinationConnectionID);

  TransportParameters small;
  small.initialMaxData = 1024;
  small.initialSourceConnectionID = ConnectionID::From(FromHex("0102"));
  auto smallEnc = EncodeTransportParameters(small, Perspective::kClient);
  ASSERT_TRUE(smallEnc);
  EXPECT_EQ(*smallEnc, H("0402 4400 0f02 0102"));
}

// Cases cover the wrong sender, values out of range, repeats, bad lengths and truncation. Some
// turn on the varint prefix: a lone 40 announces two bytes and has one, 44 inside a one-byte
// parameter does the same, and d000000000000001 is an eight-byte form holding 2^60 + 1.
TEST(QuicTransportParams, RefusedWithTransportParameterError) {
  struct {
    const char* name;
    std::string hex;
    Perspective sender;
  } cases[] = {
      {"original_destination_connection_id from a client", "0001 aa", Perspective::kClient},
      {"stateless_reset_token from a client", "0210 000102030405060708090a0b0c0d0e0f", Perspective::kClient},
      {"preferred_address from a client", kPreferred, Perspective::kClient},
      {"retry_source_connection_id from a client", "1001 aa", Perspective::kClient},
      {"max_udp_payload_size 1199", "0302 44af", Perspective::kClient},
      {"ack_delay_exponent 21", "0a01 15", Perspective::kClient},
      {"max_ack_delay 2^14", "0b04 80004000", Perspective::kClient},
      {"active_connection_id_limit 1", "0e01 01", Perspective::kClient},
      {"initial_max_streams_uni above 2^60", "0908 d000000000000001", Perspective::kClient},
      {"repeated parameter", "0401 01 0401 02", Perspective::kClient},
      {"stateless_reset_token of 15 bytes", "020f 000102030405060708090a0b0c0d0e", Perspective::kServer},
      {"connection ID of 21 bytes", "0f15 000102030405060708090a0b0c0d0e0f1011121314", Perspective::kClient},
      {"preferred_address with an empty ID",
       "0d29 01020304 01bb 20010db8000000000000000000000001 01bb 00 ffffffffffffffffffffffffffffffff",
       Perspective::kServer},
      {"preferred_address cut short", "0d05 0102030401", Perspective::kServer},
      {"disable_active_migration with a value", "0c01 00", Perspective::kClient},
      {"integer with a trailing byte", "0403 4400 00", Perspective::kClient},
      {"integer longer than its parameter", "0401 44", Perspective::kClient},
      {"length past the body", "0405 01", Perspective::kClient},
      {"truncated ID", "40", Perspective::kClient},
      {"grease_quic_bit with a value", "6ab2 01 00", Perspective::kClient},
      {"grease_quic_bit repeated", "6ab2 00 6ab2 00", Perspective::kClient},
  };
  for (const auto& c : cases) {
    auto p = DecodeTransportParameters(H(c.hex), c.sender);
    // An ASSERT leaves the whole test, so the first body wrongly accepted hides the cases after
    // it; the name tells which one it was.
    ASSERT_FALSE(p) << c.name;
    const auto* te = p.error().As<TransportError>();
    // The cast result must be non-null before Code is read, and a failure of another error type
    // does not count as a refusal here.
    ASSERT_NE(te, nullptr) << c.name;
    EXPECT_EQ(te->Code, uint64_t(kTransportParameterError)) << c.name;
  }
  // The encoder refuses the same mistakes rather than sending them.
  TransportParameters bad;
  // The ID is set but empty: its presence alone makes the client's set invalid, while the same
  // struct encodes for a server.
  bad.originalDestinationConnectionID = ConnectionID{};
  EXPECT_FALSE(EncodeTransportParameters(bad, Perspective::kClient));
  EXPECT_TRUE(EncodeTransportParameters(bad, Perspective::kServer));
  TransportParameters low;
  // The range check does not depend on the sender, so a server's set is refused too.
  low.maxUDPPayloadSize = 1000;
  EXPECT_FALSE(EncodeTransportParameters(low, Perspective::kServer));
}

}  // namespace
}  // namespace vantorel::quic
