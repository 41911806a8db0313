#include <gtest/gtest.h>

#include <set>

#include "common/log/log.h"
#include "protocol/hysteria/conns/udp.h"
#include "protocol/hysteria/conns/wechat.h"
#include "protocol/hysteria/transport/transport.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::hysteria::conns {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;
using namespace std::chrono_literals;

TEST(ParsePortsTest, Table) {
  struct Case {
    std::string text;
    std::vector<uint16_t> ports;
    std::string err;
  } cases[] = {
      {"20000-20002,443", {20000, 20001, 20002, 443}, ""},
      {"20002-20000", {20000, 20001, 20002}, ""},
      {"443,443", {443, 443}, ""},
      {"0-1,65535", {0, 1, 65535}, ""},
      {"1-2-3", {}, "invalid port range"},
      {"a-5", {}, "invalid port range"},
      {"5-", {}, "invalid port range"},
      {"1-65536", {}, "invalid port range"},
      {"443,", {}, "invalid port"},
      {"x", {}, "invalid port"},
      {"", {}, "invalid port"},
      {"65536", {}, "invalid port"},
      {"+443", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = ParsePorts(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.ports) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.err) << c.text;
    }
  }
}

TEST(XPlusTest, SaltedRoundTripAndEmptyPayload) {
  obfs::XPlusObfuscator x(std::string_view("secret"));
  std::byte a[64], b[64], out[64];
  auto payload = Bytes("hello hysteria");
  size_t na = x.Obfuscate(payload, a), nb = x.Obfuscate(payload, b);
  ASSERT_EQ(na, payload.size() + 16);
  ASSERT_EQ(nb, na);
  EXPECT_NE(Str({a, na}), Str({b, nb}));  // fresh salt each time
  ASSERT_EQ(x.Deobfuscate({a, na}, out), payload.size());
  EXPECT_EQ(Str({out, payload.size()}), "hello hysteria");
  // An empty payload becomes a bare salt that decodes to nothing.
  EXPECT_EQ(x.Obfuscate({}, a), 16u);
  EXPECT_EQ(x.Deobfuscate({a, 16}, out), 0u);
  // Too small an output is refused rather than overrun.
  EXPECT_EQ(x.Deobfuscate({b, nb}, {out, payload.size() - 1}), 0u);
  // A different key reads garbage of the right length (XPlus has no integrity check).
  obfs::XPlusObfuscator other(std::string_view("other"));
  ASSERT_EQ(other.Deobfuscate({a, na}, out), payload.size());
  // The pad is SHA-256(key || salt): for key "k", an all-zero salt and a zero payload byte the
  // decoded byte is the pad's first, 0x5d (python3: hashlib.sha256(b"k" + bytes(16))).
  std::byte dg[17] = {};
  std::byte one{};
  ASSERT_EQ(obfs::XPlusObfuscator(std::string_view("k")).Deobfuscate(dg, {&one, 1}), 1u);
  EXPECT_EQ(uint8_t(one), 0x5d);
}

TEST(WeChatTest, HeaderAndShortDatagrams) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto raw = quic::iotest::LoopbackUdp(ex);
    auto peer = quic::iotest::LoopbackUdp(ex);
    auto wc = std::make_shared<ObfsWeChatUDPConn>(raw, std::make_shared<obfs::DummyObfuscator>());
    const NetAddr to = peer->LocalAddr(), back = raw->LocalAddr();
    CO_ASSERT_TRUE(co_await wc->WriteTo(Bytes("a"), to));
    CO_ASSERT_TRUE(co_await wc->WriteTo(Bytes("b"), to));
    std::byte d1[64], d2[64];
    auto r1 = co_await peer->ReadFrom(d1);
    auto r2 = co_await peer->ReadFrom(d2);
    CO_ASSERT_TRUE(r1 && r2);
    CO_ASSERT_EQ(r1->first, 14u);
    CO_ASSERT_EQ(r2->first, 14u);
    const uint8_t fixed[] = {0xA1, 0x08, 0, 0, 0, 0, 0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    auto sn = [](const std::byte* d) {
      return uint32_t(d[2]) << 24 | uint32_t(d[3]) << 16 | uint32_t(d[4]) << 8 | uint32_t(d[5]);
    };
    for (int i = 0; i < 13; ++i) {
      if (i >= 2 && i <= 5) continue;
      EXPECT_EQ(uint8_t(d1[i]), fixed[i]) << i;
      EXPECT_EQ(uint8_t(d2[i]), fixed[i]) << i;
    }
    EXPECT_LE(sn(d1), 0xFFFFu);
    EXPECT_EQ(sn(d2), sn(d1) + 1);
    EXPECT_EQ(char(d1[13]), 'a');

    // A 13-byte datagram reads as 0 bytes without error; a longer one loses its header.
    CO_ASSERT_TRUE(co_await peer->WriteTo({d1, 13}, back));
    CO_ASSERT_TRUE(co_await peer->WriteTo({d2, 14}, back));
    std::byte in[64];
    auto a = co_await wc->ReadFrom(in);
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(a->first, 0u);
    auto b = co_await wc->ReadFrom(in);
    CO_ASSERT_TRUE(b);
    CO_ASSERT_EQ(b->first, 1u);
    EXPECT_EQ(char(in[0]), 'b');
    (void)wc->Close();
    (void)peer->Close();
  });
}

// Loopback sockets; RemoteAddr resolves "host:port" literally. Counts the sockets it opened.
class LoopbackDialer final : public PacketDialer {
 public:
  std::vector<std::shared_ptr<net::UdpConn>> opened;
  bool fail = false;
  Task<Result<net::PacketConnPtr>> ListenPacket(const NetAddr&) override {
    if (fail) co_return Fail(Error::New("no socket"));
    auto ex = co_await asio::this_coro::executor;
    auto s = quic::iotest::LoopbackUdp(ex);
    opened.push_back(s);
    co_return net::PacketConnPtr(s);
  }
  Context DialContext() const override { return Context::Background(); }
  Task<Result<NetAddr>> RemoteAddr(std::string address) override {
    auto ap = AddrPort::Parse(address);
    if (!ap) co_return Fail(Error::New("no such host"));
    co_return NetAddr::Udp(*ap);
  }
};

// Three server sockets on three ports. The hopping connection sends to one of them, and every
// reply, including one that arrives on the previous socket after a hop, comes back from the stable
// "udp-hop" address. After a hop the previous socket still receives; after the next one it is
// closed. With XPlus the servers see salted datagrams.
TEST(HopConnTest, StableSenderAcrossHops) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<net::UdpConn>> servers;
    std::string ports;
    for (int i = 0; i < 3; ++i) {
      servers.push_back(quic::iotest::LoopbackUdp(ex));
      ports += (i ? "," : "") + std::to_string(servers.back()->LocalAddr().ap.port);
    }
    auto dialer = std::make_shared<LoopbackDialer>();
    PacketDialerPtr pd = dialer;
    auto key = std::make_shared<obfs::XPlusObfuscator>(std::string_view("pw"));
    obfs::ObfuscatorPtr ob = key;
    std::string server = "127.0.0.1:" + std::to_string(servers[0]->LocalAddr().ap.port);
    auto hop = co_await ObfsUDPHopClientPacketConn::New(server, ports, 1h, ob, pd);
    CO_ASSERT_TRUE(hop);
    auto c = *hop;
    EXPECT_EQ(c->ServerAddr().network, "udp-hop");
    EXPECT_EQ(c->ServerAddr().ap.String(), server);

    // Finds which server got the datagram, checks it, and answers from there.
    auto roundTrip = [&](const std::string& msg, net::UdpConn* replyFrom,
                         const NetAddr& replyTo0) -> Task<std::string> {
      NetAddr replyTo = replyTo0;
      std::byte in[256], out[256];
      if (!replyFrom) {
        const NetAddr ignored = NetAddr::Udp(*AddrPort::Parse("192.0.2.1:9"));
        auto sent = co_await c->WriteTo(Bytes(msg), ignored);
        if (!sent) co_return "send failed: " + sent.error().Message();
        // Exactly one server receives it: try each with a short deadline.
        for (auto& s : servers) {
          (void)s->SetReadDeadline(Clock::now() + 300ms);
          auto r = co_await s->ReadFrom(in);
          if (!r) continue;
          EXPECT_EQ(r->first, msg.size() + 16);
          size_t n = key->Deobfuscate({in, r->first}, out);
          EXPECT_EQ(Str({out, n}), msg);
          replyFrom = s.get();
          replyTo = r->second;
          break;
        }
      }
      if (!replyFrom) co_return "";
      const std::string reply = "re:" + msg;
      size_t n = key->Obfuscate(Bytes(reply), in);
      (void)co_await replyFrom->WriteTo({in, n}, replyTo);
      auto got = co_await c->ReadFrom(out);
      if (!got) co_return "";
      EXPECT_EQ(got->second, c->ServerAddr());
      co_return Str({out, got->first});
    };

    const NetAddr none;
    std::string m = "one";
    std::string got = co_await roundTrip(m, nullptr, none);
    EXPECT_EQ(got, "re:one");
    CO_ASSERT_EQ(dialer->opened.size(), 1u);
    auto firstLocal = dialer->opened[0]->LocalAddr();
    co_await c->Hop();
    CO_ASSERT_EQ(dialer->opened.size(), 2u);
    EXPECT_NE(c->LocalAddr(), firstLocal);
    // A reply to the previous socket still arrives, from the stable address.
    m = "late";
    got = co_await roundTrip(m, servers[0].get(), firstLocal);
    EXPECT_EQ(got, "re:late");
    m = "two";
    got = co_await roundTrip(m, nullptr, none);
    EXPECT_EQ(got, "re:two");
    co_await c->Hop();
    // The first socket is closed at the hop after next.
    std::byte scratch[8];
    EXPECT_FALSE(co_await dialer->opened[0]->ReadFrom(scratch));

    // A failed hop keeps the current socket.
    auto before = c->LocalAddr();
    dialer->fail = true;
    co_await c->Hop();
    EXPECT_EQ(c->LocalAddr(), before);
    m = "three";
    got = co_await roundTrip(m, nullptr, none);
    EXPECT_EQ(got, "re:three");

    (void)c->Close();
    EXPECT_TRUE(c->Close());  // a second close is a no-op
    auto r = co_await c->ReadFrom(scratch);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(net::ErrClosed()));
    const NetAddr nowhere;
    auto w = co_await c->WriteTo(Bytes("x"), nowhere);
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(net::ErrClosed()));
    for (auto& s : servers) (void)s->Close();
  });
}

// A hop whose socket sent and heard nothing until the next hop is logged at debug level with the
// port and the datagrams; one that was answered, and the first socket (not a hop), are not.
TEST(HopConnTest, AHopThatGetsNoAnswerIsLogged) {
  auto sub = log::Subscribe();
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto answering = quic::iotest::LoopbackUdp(ex), silent = quic::iotest::LoopbackUdp(ex);
    auto dialer = std::make_shared<LoopbackDialer>();
    for (auto server : {answering, silent}) {
      const std::string port = std::to_string(server->LocalAddr().ap.port);
      auto hop = co_await ObfsUDPHopClientPacketConn::New("127.0.0.1:" + port, port, 1h, nullptr, dialer);
      CO_ASSERT_TRUE(hop);
      auto c = *hop;
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) (void)co_await c->WriteTo(Bytes("hello"), c->ServerAddr());
        if (server == answering) {
          std::byte in[64];
          for (int i = 0; i < 3; ++i) {
            auto r = co_await server->ReadFrom(in);
            CO_ASSERT_TRUE(r);
            (void)co_await server->WriteTo(std::span(in, r->first), r->second);
            (void)co_await c->ReadFrom(in);
          }
        }
        co_await c->Hop();
      }
      (void)c->Close();
    }
    (void)answering->Close();
    (void)silent->Close();
  });
  std::vector<std::string> lines;
  while (auto ev = sub->TryReceive())
    if (ev->Payload.find("port hopping") != std::string::npos) lines.push_back(ev->Payload);
  log::UnSubscribe(sub);
  // The silent server: the sockets of the two hops (each reported at the next hop), not the first.
  ASSERT_EQ(lines.size(), 2u) << (lines.empty() ? "" : lines[0]);
  for (const auto& l : lines) {
    EXPECT_EQ(l.rfind("[Hysteria] port hopping: no answer from 127.0.0.1:", 0), 0u) << l;
    EXPECT_NE(l.find(" to 3 datagrams in "), std::string::npos) << l;
  }
}

TEST(ClientTransportTest, ProtocolChoice) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto dialer = std::make_shared<LoopbackDialer>();
    PacketDialerPtr pd = dialer;
    const std::string none, range = "1000-1002", trailing = "1000,", tcpName = "tcp", fakeName = "faketcp",
                            wechat = "wechat-video", udp = "udp";
    auto remote = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:443"));
    auto tcp = co_await transport::QuicPacketConn(tcpName, remote, none, nullptr, 1s, pd);
    CO_ASSERT_FALSE(tcp);
    EXPECT_EQ(tcp.error().Message(), "unsupported protocol: tcp");
    auto fake = co_await transport::QuicPacketConn(fakeName, remote, none, nullptr, 1s, pd);
    CO_ASSERT_FALSE(fake);
    EXPECT_EQ(fake.error().Message(), "faketcp is not supported on this platform");
    // wechat-video ignores a port list: one plain socket, no hopping.
    auto wc = co_await transport::QuicPacketConn(wechat, remote, range, nullptr, 1s, pd);
    CO_ASSERT_TRUE(wc);
    EXPECT_NE(dynamic_cast<ObfsWeChatUDPConn*>(wc->get()), nullptr);
    auto hop = co_await transport::QuicPacketConn(none, remote, range, nullptr, 1s, pd);
    CO_ASSERT_TRUE(hop);
    EXPECT_NE(dynamic_cast<ObfsUDPHopClientPacketConn*>(hop->get()), nullptr);
    auto bad = co_await transport::QuicPacketConn(udp, remote, trailing, nullptr, 1s, pd);
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "invalid port");
    (void)(*wc)->Close();
    (void)(*hop)->Close();
  });
}

}  // namespace
}  // namespace vantorel::hysteria::conns
