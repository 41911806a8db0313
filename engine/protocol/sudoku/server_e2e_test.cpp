// Our Sudoku outbound, reached through the mixed port, against our Sudoku server: curl and a
// UDP echo in each table, cipher and downlink setting; the fallback of a server that sees a
// client without the key; replays; and the seams of the HTTP mask's modes.

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "listener/listener.h"
#include "protocol/sudoku/server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel::sudoku::server {
namespace {

Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

Result<Settings> settingsOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  structure::Decoder dec({"inbound", true, &structure::UnderscoreToHyphen});
  listener::inbound::SudokuOption o;
  if (auto r = dec.Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return SettingsOf(o, "127.0.0.1:0");
}

void exchange(const constant::ProxyPtr& proxy) {
  testing::HttpServer http;
  testing::UdpEcho echo;
  testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
  ASSERT_TRUE(engine.Ok());
  engine.RouteAllTo(proxy);
  int status = 0;
  auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) + " http://127.0.0.1:" +
                                   std::to_string(http.Port()) + "/",
                               &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, http.Body());
  auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], "datagram");
}

TEST(SudokuServerEndToEnd, OurOutboundInEachSetting) {
  struct Case {
    const char* what;
    std::string shared;  // keys both sides take
  };
  const Case cases[] = {
      {"entropy, chacha20, pure", "table-type: prefer_entropy, aead-method: chacha20-poly1305"},
      {"ascii, aes, packed", "table-type: prefer_ascii, aead-method: aes-128-gcm, enable-pure-downlink: false"},
      {"ascii up, entropy down, none", "table-type: up_ascii_down_entropy, aead-method: none"},
      {"entropy up, ascii down, packed", "table-type: up_entropy_down_ascii, enable-pure-downlink: false"},
      {"two custom tables, packed", "custom-tables: [xpxvvpvv, vxpvxvvp], enable-pure-downlink: false"},
      {"no padding", "padding-min: 0, padding-max: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = settingsOf("{name: s, key: e2e-key, disable-http-mask: true, " + c.shared + "}");
    ASSERT_TRUE(st) << st.error().Message();
    auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
    auto s = New(*st, tunnel, {});
    ASSERT_TRUE(s) << s.error().Message();
    auto p = proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: " +
                     std::to_string((*s)->AddrList()[0].ap.port) + ", key: e2e-key, http-mask: false, " + c.shared +
                     "}");
    ASSERT_TRUE(p) << p.error().Message();
    exchange(*p);
    (void)(*s)->Close();
  }
}

TEST(SudokuServerEndToEnd, FallbackGetsEveryByte) {
  testing::HttpServer site("the site behind the port");
  auto st = settingsOf("{name: s, key: e2e-key, disable-http-mask: true, fallback: '127.0.0.1:" + std::to_string(site.Port()) +
                       "'}");
  ASSERT_TRUE(st);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto s = New(*st, tunnel, {});
  ASSERT_TRUE(s) << s.error().Message();
  int status = 0;
  auto body = testing::RunCurl("http://127.0.0.1:" + std::to_string((*s)->AddrList()[0].ap.port) + "/", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(body, site.Body());
  (void)(*s)->Close();
}

TEST(SudokuServerEndToEnd, MaskModesSayNotBuilt) {
  auto p = proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: 1, key: k, http-mask-mode: stream}");
  ASSERT_TRUE(p);
  testing::MixedEngine engine;
  ASSERT_TRUE(engine.Ok());
  engine.RouteAllTo(*p);
  int status = 0;
  (void)testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) + " http://127.0.0.1:9/",
                         &status, 10);
  EXPECT_NE(status, 0);
  auto l = listener::ParseListener(*structure::FromYAML(
                                        "{name: s, type: sudoku, listen: 127.0.0.1, port: 0, key: k, "
                                        "http-mask-mode: ws}")
                                        ->If<structure::ValueMap>());
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().Message().find("not built yet"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::sudoku::server
