// The wire layer against a real QUIC client: gtlsclient (ngtcp2) sends its first Initial to a UDP
// socket of ours; we route it, unprotect it, walk its frames, reassemble the ClientHello and
// decode the client's transport parameters from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "transport/quic/frame.h"
#include "transport/quic/packet.h"
#include "transport/quic/transport_params.h"
#include "tests/support/peers.h"

namespace vantorel::quic {
namespace {

using Bytes = std::vector<uint8_t>;
namespace tq = tls::quic;

// The quic_transport_parameters extension (57) of a ClientHello handshake message; empty when absent.
std::span<const uint8_t> transportParamsExtension(std::span<const uint8_t> hello) {
  Reader r(hello);
  uint8_t type, b;
  uint64_t len;
  uint16_t n16;
  if (!r.Byte(type) || type != 1 || !r.UintN(3, len) || !r.Skip(2 + 32)) return {};
  if (!r.Byte(b) || !r.Skip(b) || !r.U16(n16) || !r.Skip(n16) || !r.Byte(b) || !r.Skip(b) || !r.U16(n16)) return {};
  std::span<const uint8_t> all;
  if (!r.Bytes(n16, all)) return {};
  Reader ext(all);
  uint16_t et, el;
  while (ext.U16(et) && ext.U16(el)) {
    std::span<const uint8_t> body;
    if (!ext.Bytes(el, body)) return {};
    if (et == 57) return body;
  }
  return {};
}

TEST(QuicPeerWire, ClientInitialFromGtlsclient) {
  std::string prog = testing::FindProgram("gtlsclient");
  if (prog.empty()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t alen = sizeof(addr);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen), 0);
  timeval tv{.tv_sec = 30, .tv_usec = 0};  // a generous bound on a loaded machine, not a timing check
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  testing::TempDir dir;
  testing::Process client({prog, "-q", "127.0.0.1", std::to_string(ntohs(addr.sin_port)), "https://127.0.0.1/"},
                          dir.Path() + "/gtlsclient.log");

  // CRYPTO data by offset, from the first datagrams, until the ClientHello is whole.
  std::map<uint64_t, Bytes> crypto;
  Bytes hello;
  ConnectionID scid;
  for (int datagrams = 0; datagrams < 4 && hello.empty(); ++datagrams) {
    Bytes dgram(65536);
    ssize_t n = ::recv(fd, dgram.data(), dgram.size(), 0);
    ASSERT_GT(n, 0) << "no datagram from gtlsclient: " << client.Log();
    dgram.resize(size_t(n));
    EXPECT_GE(dgram.size(), kMinInitialDatagramSize);

    CoalescedPackets walk(dgram, 0);
    std::span<const uint8_t> pkt;
    Header h;
    ASSERT_TRUE(walk.Next(pkt, h));
    ASSERT_EQ(h.type, PacketType::kInitial);
    EXPECT_GE(h.dcid.Size(), 8u);  // the client's first destination ID is at least 8 bytes
    EXPECT_EQ(PeekDestinationConnectionID(dgram, 0), h.dcid);
    scid = h.scid;

    tq::InitialKeys keys;
    ASSERT_TRUE(tq::MakeInitialKeys(tq::kVersion1, h.dcid.Span(), keys));
    Bytes work(pkt.begin(), pkt.end());
    Unmasked u;
    std::span<uint8_t> plain;
    ASSERT_TRUE(RemoveHeaderProtection(work, h.pnOffset, kNoPacketNumber, keys.client.header, u));
    ASSERT_TRUE(OpenPayload(work, u, keys.client.packet, plain));
    EXPECT_FALSE(u.reservedBitsSet);

    FrameDecoder d(plain, PacketType::kInitial);
    Frame f;
    while (d.Next(f))
      if (auto* c = std::get_if<CryptoFrame>(&f)) crypto[c->offset] = Bytes(c->data.begin(), c->data.end());
    ASSERT_TRUE(d.Ok()) << d.Failure().reason;

    Bytes joined;
    for (auto& [off, data] : crypto) {
      if (off != joined.size()) break;
      joined.insert(joined.end(), data.begin(), data.end());
    }
    if (joined.size() >= 4 && joined.size() >= 4 + (size_t(joined[1]) << 16 | size_t(joined[2]) << 8 | joined[3]))
      hello = joined;
  }
  ::close(fd);
  ASSERT_FALSE(hello.empty()) << "no whole ClientHello in the first datagrams";

  auto ext = transportParamsExtension(hello);
  ASSERT_FALSE(ext.empty()) << "the ClientHello has no transport parameters";
  auto tp = DecodeTransportParameters(ext, Perspective::kClient);
  ASSERT_TRUE(tp) << tp.error().Message();
  // The client names the source ID of its packets, and offers credit for streams and data.
  ASSERT_TRUE(tp->initialSourceConnectionID);
  EXPECT_EQ(*tp->initialSourceConnectionID, scid);
  EXPECT_GT(tp->initialMaxData, 0u);
  EXPECT_GE(tp->maxUDPPayloadSize, 1200u);
  EXPECT_GE(tp->activeConnectionIDLimit, 2u);
  // What we encode of the peer's values decodes to the same.
  auto enc = EncodeTransportParameters(*tp, Perspective::kClient);
  ASSERT_TRUE(enc);
  auto again = DecodeTransportParameters(*enc, Perspective::kClient);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->initialMaxData, tp->initialMaxData);
  EXPECT_EQ(again->maxIdleTimeout, tp->maxIdleTimeout);
  EXPECT_EQ(again->initialMaxStreamsBidi, tp->initialMaxStreamsBidi);
}

}  // namespace
}  // namespace vantorel::quic
