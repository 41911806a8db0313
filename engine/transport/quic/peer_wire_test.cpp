// The wire layer against real QUIC peers (ngtcp2's gtlsclient and gtlsserver): their packets are
// routed, split, unprotected and their frames walked by our code, and the client's transport
// parameters decoded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peers.h"
#include "transport/quic/frame.h"
#include "transport/quic/packet.h"
#include "transport/quic/transport_params.h"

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

// A UDP socket on 127.0.0.1 with a free port.
int udpSocket(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  socklen_t alen = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  port = ntohs(addr.sin_port);
  return fd;
}

// gtlsclient talks to gtlsserver through a relay of ours that reads every datagram on its way. The
// server's first flight is an Initial coalesced with Handshake packets; both sides' Initials open
// with the keys of the client's first destination ID, and their frames (ACK, CRYPTO, PADDING)
// decode; short-header packets route by the IDs each side chose.
TEST(QuicPeerWire, HandshakeBetweenNgtcp2PeersThroughARelay) {
  std::string client = testing::FindProgram("gtlsclient"), server = testing::FindProgram("gtlsserver"),
              openssl = testing::FindProgram("openssl");
  if (client.empty() || server.empty() || openssl.empty())
    GTEST_SKIP() << "gtlsclient, gtlsserver (ngtcp2) or openssl is not installed";
  testing::TempDir dir;
  std::string key = dir.Path() + "/key.pem", cert = dir.Path() + "/cert.pem";
  {
    testing::Process mk({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"},
                        dir.Path() + "/openssl.log");
    for (int i = 0; i < 600 && mk.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (::access(cert.c_str(), R_OK) != 0) GTEST_SKIP() << "openssl could not make a certificate";

  uint16_t serverPort = 0, relayPort = 0;
  int probe = udpSocket(serverPort);  // a free port for the server, released just before it starts
  ASSERT_GE(probe, 0);
  ::close(probe);
  int relay = udpSocket(relayPort);
  ASSERT_GE(relay, 0);
  testing::Process srv({server, "-q", "127.0.0.1", std::to_string(serverPort), key, cert}, dir.Path() + "/srv.log");
  testing::Process cli(
      {client, "-q", "--exit-on-all-streams-close", "127.0.0.1", std::to_string(relayPort), "https://127.0.0.1/"},
      dir.Path() + "/cli.log");

  sockaddr_in serverAddr{}, clientAddr{};
  serverAddr.sin_family = AF_INET;
  serverAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  serverAddr.sin_port = htons(serverPort);
  bool haveClient = false;
  ConnectionID odcid, clientSCID, serverSCID;
  tq::InitialKeys keys;
  int clientInitials = 0, serverInitials = 0, handshakes = 0, shortPackets = 0, coalesced = 0, acks = 0;
  bool serverHello = false;
  bool greaseAgreed = false;
  std::map<uint64_t, Bytes> clientCrypto;
  bool clientParams = false;

  // Until both sides sent short-header packets and the server's Initial was read (generous bounds:
  // the peers retransmit, and a lost start is retried by the client itself).
  for (int rounds = 0; rounds < 400 && !(shortPackets >= 2 && serverHello); ++rounds) {
    pollfd pfd{.fd = relay, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    Bytes dgram(65536);
    sockaddr_in from{};
    socklen_t flen = sizeof(from);
    ssize_t n = ::recvfrom(relay, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    dgram.resize(size_t(n));
    const bool fromServer = from.sin_port == serverAddr.sin_port;
    if (!fromServer) {
      clientAddr = from;
      haveClient = true;
    }
    if (fromServer && !haveClient) continue;
    const sockaddr_in& to = fromServer ? clientAddr : serverAddr;
    ::sendto(relay, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));

    // Short headers carry the ID the receiver chose: the client's source ID towards the client.
    const size_t shortCIDLen = fromServer ? clientSCID.Size() : serverSCID.Size();
    // Both offer grease_quic_bit (checked below), so either may clear the fixed bit.
    CoalescedPackets walk(dgram, shortCIDLen, greaseAgreed);
    std::span<const uint8_t> pkt;
    Header h;
    int packets = 0;
    while (walk.Next(pkt, h)) {
      ++packets;
      if (packets == 1) {
        EXPECT_EQ(PeekDestinationConnectionID(dgram, shortCIDLen), h.dcid);
      }
      if (h.type == PacketType::kOneRTT) {
        ++shortPackets;
        EXPECT_EQ(h.dcid, fromServer ? clientSCID : serverSCID);
        continue;
      }
      if (h.type == PacketType::kHandshake) {
        ++handshakes;
        continue;
      }
      if (h.type != PacketType::kInitial) continue;
      if (!fromServer && clientInitials == 0) {
        odcid = h.dcid;
        clientSCID = h.scid;
        ASSERT_TRUE(tq::MakeInitialKeys(tq::kVersion1, odcid.Span(), keys));
      }
      if (fromServer) serverSCID = h.scid;
      Bytes work(pkt.begin(), pkt.end());
      Unmasked u;
      std::span<uint8_t> plain;
      tq::DirectionKeys& k = fromServer ? keys.server : keys.client;
      ASSERT_TRUE(RemoveHeaderProtection(work, h.pnOffset, kNoPacketNumber, k.header, u));
      ASSERT_TRUE(OpenPayload(work, u, k.packet, plain)) << (fromServer ? "server" : "client") << " Initial";
      FrameDecoder d(plain, PacketType::kInitial);
      Frame f;
      while (d.Next(f)) {
        if (std::holds_alternative<AckFrame>(f)) ++acks;
        auto* c = std::get_if<CryptoFrame>(&f);
        if (c && fromServer && c->offset == 0 && !c->data.empty())
          serverHello = serverHello || c->data[0] == 2;  // ServerHello
        if (c && !fromServer) clientCrypto[c->offset] = Bytes(c->data.begin(), c->data.end());
      }
      ASSERT_TRUE(d.Ok()) << d.Failure().reason;
      if (!fromServer && !clientParams) {
        Bytes hello;
        for (auto& [off, data] : clientCrypto) {
          if (off != hello.size()) break;
          hello.insert(hello.end(), data.begin(), data.end());
        }
        auto ext = transportParamsExtension(hello);
        if (!ext.empty()) {
          auto tp = DecodeTransportParameters(ext, Perspective::kClient);
          ASSERT_TRUE(tp) << tp.error().Message();
          clientParams = true;
          greaseAgreed = tp->greaseQuicBit;
        }
      }
      ++(fromServer ? serverInitials : clientInitials);
    }
    EXPECT_EQ(walk.Status(), ParseStatus::kOk);
    if (packets > 1) ++coalesced;
  }
  ::close(relay);
  EXPECT_TRUE(clientParams);
  EXPECT_GE(clientInitials, 1);
  EXPECT_GE(serverInitials, 1);
  EXPECT_TRUE(serverHello) << "server log: " << srv.Log();
  EXPECT_GE(handshakes, 1);
  EXPECT_GE(coalesced, 1);  // the server's Initial and Handshake packets share a datagram
  EXPECT_GE(acks, 1);
  EXPECT_GE(shortPackets, 2) << "client log: " << cli.Log();
}

}  // namespace
}  // namespace vantorel::quic
