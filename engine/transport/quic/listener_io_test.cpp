// The listener's stateless answers, seen from a raw UDP socket: version negotiation, Retry with a
// token that checks out only for its client, and stateless resets smaller than their trigger.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/listener.h"
#include "transport/quic/quic.h"

namespace vantorel::quic {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

ConnectionID cid(uint8_t fill, size_t len = 8) {
  std::vector<uint8_t> b(len, fill);
  return *ConnectionID::From(b);
}

// A long-header datagram of `size` bytes: an Initial of `version` whose payload is filler.
std::vector<std::byte> initial(uint32_t version, const ConnectionID& dcid, const ConnectionID& scid,
                               std::span<const uint8_t> token, size_t size = 1200) {
  std::vector<uint8_t> p;
  p.push_back(0xc3);  // long header, Initial, 4-byte packet number
  for (int i = 3; i >= 0; --i) p.push_back(uint8_t(version >> (8 * i)));
  p.push_back(dcid.len);
  p.insert(p.end(), dcid.Span().begin(), dcid.Span().end());
  p.push_back(scid.len);
  p.insert(p.end(), scid.Span().begin(), scid.Span().end());
  p.push_back(uint8_t(0x40 | (token.size() >> 8)));  // token length, 2-byte varint
  p.push_back(uint8_t(token.size()));
  p.insert(p.end(), token.begin(), token.end());
  size_t rest = size - p.size() - 2;
  p.push_back(uint8_t(0x40 | (rest >> 8)));
  p.push_back(uint8_t(rest));
  p.resize(size, 0x11);
  return std::vector<std::byte>(reinterpret_cast<std::byte*>(p.data()), reinterpret_cast<std::byte*>(p.data()) + p.size());
}

struct Peer {
  std::shared_ptr<net::UdpConn> sock;
  NetAddr server;
  Task<Result<std::vector<uint8_t>>> exchange(std::span<const std::byte> d) {
    auto w = co_await sock->WriteTo(d, server);
    if (!w) co_return Fail(w.error());
    (void)sock->SetReadDeadline(Clock::now() + 10s);
    std::vector<uint8_t> b(2048);
    auto r = co_await sock->ReadFrom(std::as_writable_bytes(std::span(b)));
    if (!r) co_return Fail(r.error());
    b.resize(r->first);
    co_return b;
  }
  // True when nothing comes back within a short wait (the listener stays silent).
  Task<bool> silent(std::span<const std::byte> d) {
    (void)co_await sock->WriteTo(d, server);
    (void)sock->SetReadDeadline(Clock::now() + 300ms);
    std::vector<uint8_t> b(2048);
    auto r = co_await sock->ReadFrom(std::as_writable_bytes(std::span(b)));
    co_return !r;
  }
};

TEST(QuicListenerTest, StatelessAnswers) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = iotest::LoopbackUdp(ex);
    auto cfg = std::make_shared<Config>();
    cfg->RequireAddressValidation = true;
    cfg->StatelessResetKey = Bytes(32, 7);
    auto l = Listen(srv, std::make_shared<tls::ServerConfig>(), cfg);
    CO_ASSERT_TRUE(l);
    Peer peer{iotest::LoopbackUdp(ex), srv->LocalAddr()};

    // An unknown version: the list of ours, the IDs swapped.
    auto vn = co_await peer.exchange(initial(0x1a2a3a4a, cid(1), cid(2, 5), {}));
    CO_ASSERT_TRUE(vn);
    Header h;
    CO_ASSERT_EQ(ParseHeader(*vn, kOurConnectionIDLength, h), ParseStatus::kOk);
    EXPECT_EQ(h.type, PacketType::kVersionNegotiation);
    EXPECT_EQ(h.dcid, cid(2, 5));
    EXPECT_EQ(h.scid, cid(1));
    EXPECT_TRUE(VersionNegotiationOffers(h, kVersion1));
    // Too small to be a first flight: no answer (no amplification).
    EXPECT_TRUE(co_await peer.silent(initial(0x1a2a3a4a, cid(1), cid(2), {}, 1100)));
    EXPECT_TRUE(co_await peer.silent(initial(kVersion1, cid(1), cid(2), {}, 1100)));

    // A first Initial: a Retry with the integrity tag over the original DCID and a token.
    auto retry = co_await peer.exchange(initial(kVersion1, cid(3), cid(4), {}));
    CO_ASSERT_TRUE(retry);
    CO_ASSERT_EQ(ParseHeader(*retry, kOurConnectionIDLength, h), ParseStatus::kOk);
    CO_ASSERT_EQ(h.type, PacketType::kRetry);
    EXPECT_TRUE(VerifyRetry(*retry, cid(3)));
    EXPECT_EQ(h.dcid, cid(4));
    EXPECT_FALSE(h.token.empty());
    Bytes token(h.token.begin(), h.token.end());
    // The token names the original DCID for this client (address and port), and only for it;
    // a NEW_TOKEN token binds the address alone (a later connection has another port).
    TokenSealer sealer(cfg->StatelessResetKey);
    auto now = std::chrono::system_clock::now();
    auto me = peer.sock->LocalAddr();
    auto otherPort = NetAddr::Udp({me.ap.addr, uint16_t(me.ap.port + 1)});
    auto opened = sealer.Open(token, me, now);
    CO_ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->kind, TokenKind::Retry);
    EXPECT_EQ(opened->odcid, cid(3));
    EXPECT_FALSE(sealer.Open(token, otherPort, now));
    EXPECT_FALSE(sealer.Open(token, me, now + 60s));
    auto forged = token;
    forged[20] ^= 1;
    EXPECT_FALSE(sealer.Open(forged, me, now));
    auto kindSwapped = token;
    kindSwapped[0] = uint8_t(TokenKind::NewToken);
    EXPECT_FALSE(sealer.Open(kindSwapped, me, now));
    EXPECT_FALSE(sealer.Open(std::span(token).first(5), me, now));
    EXPECT_FALSE(TokenSealer(Bytes(32, 8)).Open(token, me, now));  // another server's key
    auto later = sealer.Seal(TokenKind::NewToken, me, cid(3), now);
    auto laterOpened = sealer.Open(later, otherPort, now + 3600s);
    CO_ASSERT_TRUE(laterOpened.has_value());
    EXPECT_EQ(laterOpened->kind, TokenKind::NewToken);
    EXPECT_FALSE(sealer.Open(later, otherPort, now + 48h));

    // A short-header packet of a connection the listener does not know: a stateless reset,
    // smaller than the packet, carrying the token the reset key gives that connection ID.
    std::vector<std::byte> shortPkt(60, std::byte{0x22});
    shortPkt[0] = std::byte{0x41};
    auto dcid = cid(9);
    std::memcpy(shortPkt.data() + 1, dcid.bytes.data(), 8);
    auto reset = co_await peer.exchange(shortPkt);
    CO_ASSERT_TRUE(reset);
    EXPECT_LT(reset->size(), shortPkt.size());
    EXPECT_GE(reset->size(), kMinStatelessResetSize);
    auto want = MakeStatelessResetToken(cfg->StatelessResetKey, dcid);
    EXPECT_TRUE(IsStatelessReset(*reset, want));
    // Too small to answer with a smaller reset: silence.
    EXPECT_TRUE(co_await peer.silent(std::span(shortPkt).first(kMinStatelessResetSize)));

    // Closed: a pending Accept and later ones fail.
    auto l2 = *l;
    Spawn(ex, [l2]() -> Task<> {
      co_await Sleep(50ms);
      (void)l2->Close();
    });
    auto a = co_await l2->Accept(Context::Background());
    CO_ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().Is(ErrServerClosed()));
    (void)srv->Close();
    (void)peer.sock->Close();
  });
}

}  // namespace
}  // namespace vantorel::quic
