// The TUIC server inbound: its datagram sizes, and our outbound of both versions at once (token and
// users, a users key that is no UUID among them) through it to loopback echoes, TCP and UDP, with a
// generated certificate and two sockets; client certificates required and checked.

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "constant/metadata.h"
#include "protocol/tuic/outbound.h"
#include "protocol/tuic/server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/echo_check.h"
#include "tests/support/peers.h"
#include "tests/support/tunnel_doubles.h"

namespace vantorel::tuic::server {
namespace {

using namespace std::chrono_literals;

TEST(TuicServer, DatagramSizes) {
  struct Case {
    int64_t requested;
    // 1373 is the largest request that is met in full, as 1373 + 27 = 1400. 1000 stays below the
    // cap, while 1500 and 2000 are cut to it.
    size_t frame, relay;
  } cases[] = {{0, 1400, 1373}, {1500, 1400, 1373}, {1000, 1027, 1000}, {2000, 1400, 1373}, {1373, 1400, 1373}};
  for (const auto& c : cases) {
    auto d = DatagramSizesOf(c.requested);
    EXPECT_EQ(d.Frame, c.frame) << c.requested;
    EXPECT_EQ(d.Relay, c.relay) << c.requested;
  }
}

// Builds an outbound the way a configuration would, by decoding a YAML record. `auth` is pasted in
// as further keys of that record, and skip-cert-verify lets the client accept the server's
// generated certificate.
Result<std::shared_ptr<outbound::Tuic>> client(uint16_t port, const std::string& auth) {
  auto v = structure::FromYAML("{name: t, type: tuic, server: 127.0.0.1, port: " + std::to_string(port) +
                               ", skip-cert-verify: true, " + auth + "}");
  if (!v) return Fail(v.error());
  outbound::TuicOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &opt); !r) return Fail(r.error());
  return outbound::NewTuic(opt);
}

TEST(TuicServer, BothVersionsTcpAndUdp) {
  vantorel::testing::TestLoop loop;
  vantorel::testing::EchoServer tcpEcho(loop.Io());
  vantorel::testing::UDPEchoServer udpEcho(loop.Io());
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  TuicServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0,127.0.0.1:0";
  cfg.Token = {"tkn"};
  cfg.Users = {{"2dd61d93-75d8-4da4-ac0e-6aece7eac365", "pw"}, {"not-a-uuid", "zero"}};
  cfg.CongestionController = "bbr";
  auto srv = New(cfg, tunnel, {});
  ASSERT_TRUE(srv) << srv.error().Message();
  auto addrs = (*srv)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0].ap.port, addrs[1].ap.port);

  struct Case {
    std::string auth;
    size_t socket;
    std::string user;  // the inbound user the server reports ("" for version 4)
  } cases[] = {
      {"token: tkn", 0, ""},
      {"uuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365, password: pw", 1, "2dd61d93-75d8-4da4-ac0e-6aece7eac365"},
      {"uuid: 00000000-0000-0000-0000-000000000000, password: zero, udp-relay-mode: quic", 0,
       "00000000-0000-0000-0000-000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto t = client(addrs[c.socket].ap.port, c.auth);
    ASSERT_TRUE(t) << t.error().Message();
    size_t before = tunnel->Count();
    loop.Run([&]() -> Task<> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.DstIP = *IPAddr::Parse("127.0.0.1");
      m.DstPort = tcpEcho.Port();
      auto conn = co_await (*t)->DialContext(ctx, m);
      EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
      if (conn) {
        std::string data = "ping through tuic";
        EXPECT_TRUE(co_await (*conn)->Write(std::as_bytes(std::span(data))));
        std::string got;
        std::array<std::byte, 64> b{};
        while (got.size() < data.size()) {
          auto r = co_await (*conn)->Read(b);
          if (!r) break;
          got.append(reinterpret_cast<const char*>(b.data()), *r);
        }
        EXPECT_EQ(got, data);
        (void)(*conn)->Close();
      }
      constant::Metadata um;
      um.NetWork = constant::NetWork::UDP;
      um.DstIP = *IPAddr::Parse("127.0.0.1");
      um.DstPort = udpEcho.Port();
      auto pc = co_await (*t)->ListenPacketContext(ctx, um);
      EXPECT_TRUE(pc) << (pc ? "" : pc.error().Message());
      if (pc) {
        (void)(*pc)->SetReadDeadline(Clock::now() + 20s);
        std::string payload(1200, 'u');
        auto to = NetAddr::Udp(AddrPort{um.DstIP, um.DstPort});
        EXPECT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(payload)), to));
        std::vector<std::byte> b(4096);
        auto r = co_await (*pc)->ReadFrom(b);
        EXPECT_TRUE(r && r->first == payload.size()) << (r ? "" : r.error().Message());
        (void)(*pc)->Close();
      }
      cancel();
    });
    (void)(*t)->Close();
    auto seen = tunnel->Seen();
    ASSERT_GE(seen.size(), before + 2);
    for (size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i]->Type, constant::Type::TUIC);
      EXPECT_EQ(seen[i]->InName, "DEFAULT-TUIC");
      EXPECT_EQ(seen[i]->InUser, c.user);
    }
  }
  EXPECT_TRUE((*srv)->Close());
}

// A wrong password and an unknown token are refused: nothing reaches the tunnel.
TEST(TuicServer, RefusesWrongCredentials) {
  vantorel::testing::TestLoop loop;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  TuicServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Token = {"tkn"};
  cfg.Users = {{"2dd61d93-75d8-4da4-ac0e-6aece7eac365", "pw"}};
  auto srv = New(cfg, tunnel, {vantorel::inbound::WithInName("named")});
  ASSERT_TRUE(srv) << srv.error().Message();
  for (const char* auth : {"token: other", "uuid: 2dd61d93-75d8-4da4-ac0e-6aece7eac365, password: no"}) {
    auto t = client((*srv)->AddrList()[0].ap.port, auth);
    ASSERT_TRUE(t);
    loop.Run([&]() -> Task<> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.Host = "refused.test";
      m.DstPort = 80;
      auto conn = co_await (*t)->DialContext(ctx, m);
      if (conn) {
        std::string data = "x";
        (void)co_await (*conn)->Write(std::as_bytes(std::span(data)));
        std::array<std::byte, 8> b{};
        EXPECT_FALSE(co_await (*conn)->Read(b)) << auth;
        (void)(*conn)->Close();
      }
      cancel();
    });
    (void)(*t)->Close();
  }
  EXPECT_EQ(tunnel->Count(), 0u);
  EXPECT_TRUE((*srv)->Close());
}

// A server that requires client certificates signed by its CA: our outbound gets through with
// one, and is refused without one or with one of another CA.
TEST(TuicServer, ClientCertificates) {
  vantorel::testing::TestLoop loop;
  vantorel::testing::EchoServer tcpEcho(loop.Io());
  auto authority = ca::testing::MakeCert("clients", "", nullptr, true);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  TuicServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.Token = {"tkn"};
  cfg.ClientAuthType = "require-and-verify";
  cfg.ClientAuthCert = authority.certPEM;
  auto srv = New(cfg, tunnel, {});
  ASSERT_TRUE(srv) << srv.error().Message();
  for (const auto& c : ca::testing::ClientCertCases(authority)) {
    SCOPED_TRACE(c.name);
    auto t = client((*srv)->AddrList()[0].ap.port, "token: tkn" + c.options);
    ASSERT_TRUE(t) << t.error().Message();
    bool echoed = false;
    loop.Run([&]() -> Task<> { echoed = co_await testsupport::StreamEchoes(**t, tcpEcho.Port()); });
    (void)(*t)->Close();
    EXPECT_EQ(echoed, c.accepted);
  }
  EXPECT_TRUE((*srv)->Close());
}

}  // namespace
}  // namespace vantorel::tuic::server
