// The MASQUE outbound against the test CONNECT-IP service (tests/support/masque_server.h), over
// HTTP/3 and HTTP/2. With root, the service's far side is a network namespace with nginx and
// dnsmasq: curl and a DNS datagram go through the engine's mixed port, the service sends an
// ADDRESS_ASSIGN capsule that the client skips, and the tunnel is reopened after the service ended
// it. Without root only the refusals run: a key that is not enrolled, a foreign server key, 204.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "protocol/masque/outbound.h"
#include "tests/support/masque_server.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/proxy_client.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using structure::ValueMap;
using testing::MasqueFarSide;
using testing::MasqueKey;
using testing::MasqueServer;

std::string masqueDnsQuery() {
  std::string q("\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  q += std::string("\x03web\x04test\x00", 10);
  q += std::string("\x00\x01\x00\x01", 4);
  return q;
}

class MasqueE2E : public ::testing::TestWithParam<bool> {  // true: HTTP/2
 protected:
  bool h2() const { return GetParam(); }

  ValueMap option(const MasqueServer& s, const std::string& serverKey = "") const {
    ValueMap m{{"name", "mq"},
               {"type", "masque"},
               {"server", "127.0.0.1"},
               {"port", static_cast<int>(s.Port())},
               {"private-key", client_.privateSEC1},
               {"public-key", serverKey.empty() ? s.PublicKey() : serverKey},
               {"ip", std::string(MasqueFarSide::kClient)},
               {"uri", "https://masque.test/"},
               {"sni", "masque.test"},
               {"udp", true}};
    if (h2()) m.Set("network", "h2");
    return m;
  }

  // The first dial's error text ("" when it succeeded).
  // Runs on the fixture's loop: the proxy's tunnel stays bound to it after the dial, and its close
  // later goes through that loop.
  std::string dialError(const constant::ProxyPtr& p) {
    return net::nettest::RunTask(io_, [p]() -> Task<std::string> {
      constant::Metadata m;
      m.DstIP = *IPAddr::Parse(MasqueFarSide::kAddress);
      m.DstPort = 80;
      auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
      auto c = co_await p->DialContext(ctx, m);
      if (c) (void)(*c)->Close();
      co_return c ? std::string() : c.error().Message();
    });
  }

  MasqueKey client_ = MasqueKey::Make();
  asio::io_context io_;
};

TEST_P(MasqueE2E, Refusals) {
  auto other = MasqueKey::Make();
  struct Case {
    const char* name;
    ca::PKeyPtr enrolled;
    int status;
    std::string serverKey;  // "" the service's own
    bool skipVerify;
    std::string err;  // a prefix
  };
  const Case cases[] = {
      {"key not enrolled", other.key, 200, "", false,
       "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service"},
      {"foreign server key", client_.key, 200, other.publicSPKI, false,
       "remote endpoint has a different public key than what we trust"},
      {"status 204", client_.key, 204, "", false, "failed to dial connect-ip: 204 No Content"},
      // The request went out and its answer never came: over HTTP/3 reading the response failed;
      // over HTTP/2 the send and the wait for the head are one step.
      {"request reset unanswered", client_.key, 0, "", false,
       h2() ? "failed to dial connect-ip over HTTP/2: connect-ip: failed to send request: "
            : "failed to dial connect-ip: connect-ip: failed to read response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasqueServer s({.H2 = h2(), .Status = c.status, .Enrolled = c.enrolled});
    ASSERT_TRUE(s.Ok());
    auto p = adapter::ParseProxy(option(s, c.serverKey));
    ASSERT_TRUE(p) << p.error().Message();
    auto err = dialError(*p);
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (std::string(c.name) == "key not enrolled") EXPECT_GE(s.Refused(), 1);
    if (std::string(c.name) == "status 204") EXPECT_EQ(s.Tunnels(), 1);
    // The next connection tries again.
    auto again = dialError(*p);
    EXPECT_NE(again.find(c.err), std::string::npos) << again;
    (void)(*p)->Close();
  }
  // skip-cert-verify accepts the foreign key: the tunnel comes up.
  MasqueServer s({.H2 = h2(), .Enrolled = client_.key});
  auto opt = option(s, other.publicSPKI);
  opt.Set("skip-cert-verify", true);
  auto p = adapter::ParseProxy(opt);
  ASSERT_TRUE(p);
  (void)dialError(*p);
  EXPECT_EQ(s.Tunnels(), 1);
  (void)(*p)->Close();
}

TEST_P(MasqueE2E, CurlDnsAndReconnect) {
  if (auto why = MasqueFarSide::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto far = MasqueFarSide::Create();
  ASSERT_TRUE(far);
  MasqueServer s({.H2 = h2(), .SendAddressAssign = true, .Enrolled = client_.key, .TunFd = far->TunFd()});
  ASSERT_TRUE(s.Ok());
  testing::MixedEngine engine{testing::MixedEngine::WithUDP{}};
  ASSERT_TRUE(engine.Ok());
  auto opt = option(s);
  opt.Set("remote-dns-resolve", true);
  opt.Set("dns", structure::Value::List{std::string(MasqueFarSide::kAddress)});
  auto p = adapter::ParseProxy(opt);
  ASSERT_TRUE(p) << p.error().Message();
  engine.RouteAllTo(*p);
  auto curl = [&](const std::string& url) {
    int st = 0;
    auto out = testing::RunCurl("-x socks5h://127.0.0.1:" + std::to_string(engine.Port()) + " " + url, &st, 20);
    return st == 0 ? out : "curl exit " + std::to_string(st);
  };
  EXPECT_EQ(curl("http://10.88.0.1/"), MasqueFarSide::kPage);
  EXPECT_EQ(curl("http://web.test/"), MasqueFarSide::kPage);  // asked of dnsmasq through the tunnel
  auto answers = testing::SocksUdpExchange(engine.Port(), 53, masqueDnsQuery(), 1, {10, 88, 0, 1});
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.front().substr(0, 2), "\x42\x42");
  EXPECT_EQ(answers.front().substr(answers.front().size() - 4), std::string("\x0a\x58\x00\x01", 4));
  EXPECT_GT(s.PacketsIn(), 0);
  EXPECT_LT(s.MinTTL(), 64);                             // one hop taken by the tunnel
  if (!h2()) EXPECT_TRUE(s.CapsuleTypes().count(0x03));  // ROUTE_ADVERTISEMENT
  EXPECT_EQ(s.Tunnels(), 1);

  // The service ends the tunnel: the next connection opens a new one.
  auto ac = std::dynamic_pointer_cast<outbound::AutoCloseProxyAdapter>((*p)->Adapter());
  ASSERT_TRUE(ac);
  auto* m = dynamic_cast<outbound::Masque*>(ac->Inner().get());
  ASSERT_NE(m, nullptr);
  s.EndTunnels();
  for (int i = 0; i < 200 && m->Running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(m->Running());
  EXPECT_EQ(curl("http://10.88.0.1/"), MasqueFarSide::kPage);
  EXPECT_EQ(s.Tunnels(), 2);
  EXPECT_EQ(m->Tunnels(), 2);
}

INSTANTIATE_TEST_SUITE_P(Carriers, MasqueE2E, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "H2" : "H3"; });

}  // namespace
}  // namespace vantorel
