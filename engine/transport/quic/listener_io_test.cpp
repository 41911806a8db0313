// The listener's stateless answers, seen from a raw UDP socket: version negotiation, Retry with a
// token that checks out only for its client, and stateless resets smaller than their trigger; its
// bounds under a flood of Initials; and one listener serving a connection on several ports.

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstring>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "tests/support/netns.h"
#include "transport/quic/connection.h"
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
  return std::vector<std::byte>(reinterpret_cast<std::byte*>(p.data()),
                                reinterpret_cast<std::byte*>(p.data()) + p.size());
}

// A UDP socket of 127.0.0.1 or another loopback address (any 127.x.y.z is local).
std::shared_ptr<net::UdpConn> udpAt(asio::any_io_executor ex, const std::string& ip) {
  asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
  return net::UdpConn::New(std::move(s));
}

// The first datagram of a client connection to `to` (fresh connection IDs), never followed up.
std::vector<std::byte> forgedInitial(const NetAddr& to) {
  ClientOptions o;
  o.TLS = iotest::ClientTLS();
  o.Config = std::make_shared<Config>();
  o.Remote = to;
  auto core = ConnectionCore::NewClient(Now(), std::move(o));
  std::vector<std::byte> out(1500);
  if (!core) return {};
  auto r = (*core)->Send(Now(), out, 1);
  out.resize(r.bytes);
  return out;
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

    // An Initial that does not open with the keys of its DCID: not even a Retry.
    EXPECT_TRUE(co_await peer.silent(initial(kVersion1, cid(3), cid(4), {})));
    // A client's first Initial: a Retry with the integrity tag over the original DCID and a token.
    auto first = forgedInitial(srv->LocalAddr());
    Header fh;
    CO_ASSERT_EQ(ParseHeader(std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()),
                             kOurConnectionIDLength, fh),
                 ParseStatus::kOk);
    const ConnectionID odcid = fh.dcid, clientSCID = fh.scid;
    auto retry = co_await peer.exchange(first);
    CO_ASSERT_TRUE(retry);
    CO_ASSERT_EQ(ParseHeader(*retry, kOurConnectionIDLength, h), ParseStatus::kOk);
    CO_ASSERT_EQ(h.type, PacketType::kRetry);
    EXPECT_TRUE(VerifyRetry(*retry, odcid));
    EXPECT_EQ(h.dcid, clientSCID);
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
    EXPECT_EQ(opened->odcid, odcid);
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

struct Counts {
  size_t conns, handshaking, unvalidated, retries;
};
Task<Counts> countsOf(const ListenerPtr& l) {
  auto* impl = dynamic_cast<ListenerImpl*>(l.get());
  co_await asio::post(impl->Executor(), asio::use_awaitable);  // after what the socket has read so far
  co_return Counts{impl->Connections(), impl->Handshaking(), impl->Unvalidated(), impl->RetriesSent()};
}

// Waits until the listener has read everything sent to it so far: a probe Initial of a version it
// does not speak is answered in order behind the datagrams before it.
Task<bool> drained(const std::shared_ptr<net::UdpConn>& probe, const NetAddr& server) {
  std::vector<std::byte> vn(1200, std::byte{0});
  const uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
  std::memcpy(vn.data(), head, sizeof head);
  (void)co_await probe->WriteTo(vn, server);
  (void)probe->SetReadDeadline(Clock::now() + 10s);
  std::vector<std::byte> b(2048);
  co_return bool(co_await probe->ReadFrom(b));
}

// Run in a namespace with only loopback: a flood that turned into connections could reach nothing.
// Random payloads in the shape of Initials leave no state and get no answer; forged Initials that
// do open are bounded per source and in all, past which clients get a Retry, which real clients
// answer and are then served; when the forged handshakes end, nothing of them is left.
TEST(QuicListenerTest, FloodsOfInitialsAreBounded) {
  using dialer::nstest::Netns;
  if (auto why = dialer::nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto ns = Netns::Create("quicflood");
  ASSERT_TRUE(ns);
  dialer::nstest::Enter in(*ns);
  ASSERT_TRUE(in.Ok());
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = iotest::LoopbackUdp(ex);
    auto cfg = std::make_shared<Config>();
    // Forged handshakes end soon, but not while the Initials below are still being answered: each
    // opened one costs a signature, and under the sanitizers on a loaded machine 64 of them took
    // more than a second, so the first ended and let later ones in instead of their Retries.
    cfg->HandshakeIdleTimeout = 5s;
    auto ln = Listen(srv, iotest::ServerTLS(), cfg);
    CO_ASSERT_TRUE(ln);
    auto l = *ln;
    const NetAddr server = srv->LocalAddr();
    auto probe = iotest::LoopbackUdp(ex);
    auto dial = [&]() -> Task<Result<ConnectionPtr>> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      net::PacketConnPtr pc = iotest::LoopbackUdp(ex);
      auto c = co_await quic::Dial(ctx, pc, true, server, iotest::ClientTLS(), std::make_shared<Config>(), false);
      cancel();
      co_return c;
    };
    std::vector<ConnectionPtr> keep;
    auto served = [&]() -> Task<bool> {
      auto c = co_await dial();
      if (!c) co_return false;
      auto a = co_await l->Accept(Context::Background());
      if (!a) co_return false;
      keep.push_back(*c);
      keep.push_back(*a);
      co_return true;
    };

    // 2,000 random Initials from 64 ports: no state, and nothing comes back to any of them.
    std::vector<std::shared_ptr<net::UdpConn>> flood;
    for (int i = 0; i < 64; ++i) flood.push_back(iotest::LoopbackUdp(ex));
    for (int i = 0; i < 2000; ++i) {
      auto d = initial(kVersion1, cid(uint8_t(i), 8), cid(uint8_t(i >> 8), 8), {});
      RAND_bytes(reinterpret_cast<uint8_t*>(d.data()) + 40, int(d.size() - 40));
      (void)co_await flood[size_t(i) % flood.size()]->WriteTo(d, server);
    }
    CO_ASSERT_TRUE(co_await drained(probe, server));
    auto c = co_await countsOf(l);
    EXPECT_EQ(c.conns, 0u);
    EXPECT_EQ(c.handshaking, 0u);
    EXPECT_EQ(c.retries, 0u);
    for (auto& f : flood) {
      (void)f->SetReadDeadline(Clock::now() + 10ms);
      std::vector<std::byte> b(2048);
      EXPECT_FALSE(co_await f->ReadFrom(b));
    }
    EXPECT_TRUE(co_await served());

    // Twelve forged Initials from one address: eight handshakes, then Retries.
    auto one = udpAt(ex, "127.0.0.100");
    for (int i = 0; i < 12; ++i) (void)co_await one->WriteTo(forgedInitial(server), server);
    CO_ASSERT_TRUE(co_await drained(probe, server));
    c = co_await countsOf(l);
    EXPECT_EQ(c.unvalidated, ListenerImpl::kMaxUnvalidatedPerSource);
    EXPECT_EQ(c.retries, 12 - ListenerImpl::kMaxUnvalidatedPerSource);

    // Eight each from twenty more addresses: at most kMaxUnvalidated in all, the rest Retries.
    const size_t before = c.retries;
    std::vector<std::shared_ptr<net::UdpConn>> sources;
    for (int a = 0; a < 20; ++a) {
      sources.push_back(udpAt(ex, "127.0.1." + std::to_string(a + 1)));
      for (int i = 0; i < 8; ++i) (void)co_await sources.back()->WriteTo(forgedInitial(server), server);
      // Served before the next source's: 160 Initials at once can overflow the server socket's
      // receive buffer on a loaded machine, and a dropped one is neither a handshake nor a Retry.
      CO_ASSERT_TRUE(co_await drained(probe, server));
    }
    c = co_await countsOf(l);
    EXPECT_EQ(c.unvalidated, ListenerImpl::kMaxUnvalidated);
    EXPECT_EQ(c.retries - before, 160 - (ListenerImpl::kMaxUnvalidated - ListenerImpl::kMaxUnvalidatedPerSource));
    // A real client now gets a Retry, answers it and is served.
    EXPECT_TRUE(co_await served());
    c = co_await countsOf(l);
    EXPECT_GT(c.retries, before + 160 - (ListenerImpl::kMaxUnvalidated - ListenerImpl::kMaxUnvalidatedPerSource));

    // The forged handshakes end with their idle time; only the real connections stay.
    for (int i = 0; i < 300; ++i) {
      c = co_await countsOf(l);
      if (c.handshaking == 0) break;
      co_await Sleep(50ms);
    }
    EXPECT_EQ(c.handshaking, 0u);
    EXPECT_EQ(c.unvalidated, 0u);
    EXPECT_EQ(c.conns, 2u);
    for (auto& k : keep) (void)k->CloseWithError(0, "");
    (void)l->Close();
    (void)srv->Close();
  });
}

// A client that sends to one of several server ports, the one chosen by `port`, from one socket,
// and takes what comes from any of them as coming from the first (a port-hopping client's view).
class PortSwitcher final : public net::PacketConn {
 public:
  PortSwitcher(std::shared_ptr<net::UdpConn> s, std::vector<NetAddr> ports)
      : s_(std::move(s)), ports_(std::move(ports)) {}
  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await s_->ReadFrom(b);
    if (!r) co_return Fail(r.error());
    for (size_t i = 0; i < ports_.size(); ++i)
      if (r->second.ap == ports_[i].ap) heard |= 1u << i;
    co_return std::pair{r->first, ports_[0]};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr&) override {
    return s_->WriteTo(b, ports_[port % ports_.size()]);
  }
  Result<void> Close() override { return s_->Close(); }
  NetAddr LocalAddr() const override { return s_->LocalAddr(); }
  asio::any_io_executor Executor() const override { return s_->Executor(); }

  size_t port = 0;
  unsigned heard = 0;  // bit i: something came from port i

 private:
  std::shared_ptr<net::UdpConn> s_;
  std::vector<NetAddr> ports_;
};

// Three sockets, one listener: a stream echoes 1 MiB while the client moves between the ports;
// every answer comes back from the port the client sent to last, and the server has one
// connection throughout. Sockets of two executors are refused.
TEST(QuicListenerTest, ThePortsOfOneListenerServeOneConnection) {
  asio::io_context io;
  iotest::IoThread other;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<net::PacketConnPtr> socks;
    std::vector<NetAddr> ports;
    for (int i = 0; i < 3; ++i) {
      auto s = iotest::LoopbackUdp(ex);
      ports.push_back(s->LocalAddr());
      socks.push_back(s);
    }
    auto mixed = socks;
    mixed.push_back(iotest::LoopbackUdp(other.io.get_executor()));
    auto refused = Listen(mixed, iotest::ServerTLS(), nullptr);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "quic: the sockets of a listener must share one executor");
    (void)mixed.back()->Close();

    auto ln = Listen(socks, iotest::ServerTLS(), nullptr);
    CO_ASSERT_TRUE(ln);
    auto l = *ln;
    EXPECT_EQ(l->Addr(), ports[0]);
    auto sw = std::make_shared<PortSwitcher>(iotest::LoopbackUdp(ex), ports);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto c = co_await quic::Dial(ctx, sw, true, ports[0], iotest::ClientTLS(), std::make_shared<Config>(), false);
    cancel();
    if (!c) ADD_FAILURE() << c.error().Message();
    CO_ASSERT_TRUE(c);
    auto a = co_await l->Accept(Context::Background());
    CO_ASSERT_TRUE(a);
    Spawn(ex, [a = *a]() -> Task<> {
      auto s = co_await a->AcceptStream(Context::Background());
      if (s) co_await iotest::EchoStream(*s);
    });
    auto s = co_await (*c)->OpenStreamSync(Context::Background());
    CO_ASSERT_TRUE(s);
    std::vector<std::byte> chunk(64 * 1024), back(chunk.size());
    for (int i = 0; i < 16; ++i) {
      sw->port = size_t(i);  // the next port for every chunk
      std::fill(chunk.begin(), chunk.end(), std::byte(uint8_t(i)));
      CO_ASSERT_TRUE(co_await (*s)->Write(chunk));
      size_t got = 0;
      while (got < back.size()) {
        auto n = co_await (*s)->Read(std::span(back).subspan(got));
        if (!n) ADD_FAILURE() << "chunk " << i << ": " << n.error().Message();
        CO_ASSERT_TRUE(n);
        got += *n;
      }
      EXPECT_EQ(back, chunk) << "chunk " << i;
    }
    EXPECT_EQ(sw->heard, 7u);  // answers came from all three ports
    auto counts = co_await countsOf(l);
    EXPECT_EQ(counts.conns, 1u);
    (void)(*s)->Close();
    (void)(*c)->CloseWithError(0, "");
    (void)l->Close();
    for (auto& p : socks) (void)p->Close();
  });
}

}  // namespace
}  // namespace vantorel::quic
