#include <gtest/gtest.h>

#include "common/structure/value.h"
#include "frame/kind.h"
#include "listener/listener.h"
#include "protocol/hysteria2_realm/options.h"
#include "protocol/mieru/options.h"
#include "protocol/shadowsocks/options.h"
#include "protocol/snell/options.h"
#include "protocol/sudoku/options.h"
#include "protocol/trojan/options.h"
#include "protocol/tuic/options.h"
#include "tests/support/direct_tunnel.h"

namespace vantorel::protocol {
namespace {

Result<constant::InboundListenerPtr> parse(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return listener::ParseListener(*v->If<structure::ValueMap>());
}

template <class Opt>
const Opt& optionOf(const constant::InboundListenerPtr& l) {
  return dynamic_cast<const Opt&>(*l->Config());
}

// Decoding, defaults and the constructors' checks of the protocol-server kinds, one entry each.
TEST(ServerKinds, ConstructionTable) {
  struct Case {
    const char* yaml;
    std::string error;             // "" succeeds; "?" fails with any decoding error
    std::string listenError = "";  // for a constructed entry: what Listen says ("" starts)
  };
  const Case cases[] = {
      {"{type: vmess, name: v, port: 1}", "?"},
      {"{type: vmess, name: v, listen: 127.0.0.1, port: 0, users: [], ws-path: nope}", "",
       "ws-path \"nope\": a path must begin with \"/\""},
      {"{type: vless, name: v, listen: 127.0.0.1, users: [{uuid: u}], decryption: none}", "",
       "disallow using Vless without any certificates/reality/decryption config"},
      {"{type: vless, name: v, listen: 127.0.0.1, users: [], xhttp-config: {mode: packet-down}, decryption: none}", "",
       "unsupported xhttp mode"},
      {"{type: anytls, name: a, private-key: k}", "?"},
      {"{type: trusttunnel, name: t, listen: 127.0.0.1, certificate: '', private-key: ''}", "",
       "disallow using TrustTunnel without certificates config"},
      {"{type: snell, name: s, listen: 127.0.0.1, psk: p, obfs-opts: {mode: bad, host: h}}", "",
       "snell inbound obfs mode error: bad"},
      {"{type: snell, name: s, psk: p, version: 3}", "snell inbound version 3 is not supported"},
      {"{type: snell, name: s, psk: p, obfs-opts: {mode: tls}}", "?"},
      {"{type: mieru, name: m, port: 1, transport: tcp, users: {u: p}}",
       "failed to build mieru server config: failed to validate mieru option: transport must be TCP or UDP"},
      {"{type: mieru, name: m, transport: TCP, users: {u: p}}", "failed to build mieru server config: port is not set"},
      {"{type: mieru, name: m, port: 1, transport: UDP, users: {u: ''}}",
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {"{type: sudoku, name: s, key: ''}", "sudoku inbound requires key"},
      {"{type: shadowsocks, name: s, cipher: none}", "?"},
      {"{type: shadowsocks, name: s, password: p, cipher: aes-128-gcm, shadow-tls: {version: 3}}", "?"},
      {"{type: shadowsocks, name: s, listen: 127.0.0.1, password: p, cipher: aes-128-gcm, "
       "simple-obfs: {enable: true, mode: TLS}}",
       "", "unsupported simple obfs mode: TLS"},
      {"{type: trojan, name: t, listen: 127.0.0.1, users: [{password: p}]}", "",
       "disallow using Trojan without both certificates/reality/ss config"},
  };
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto l = parse(c.yaml);
    if (!c.error.empty()) {
      ASSERT_FALSE(l);
      if (c.error != "?") {
        EXPECT_EQ(l.error().Message(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_TRUE((*l)->Close()) << "closing a listener that never listened does nothing";
    auto r = (*l)->Listen(tunnel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.listenError);
    EXPECT_EQ((*l)->Address(), "");
    EXPECT_TRUE((*l)->Close());
  }
}

TEST(ServerKinds, Defaults) {
  auto tuic = parse("{type: tuic, name: t, port: 1, certificate: c, private-key: k}");
  ASSERT_TRUE(tuic) << tuic.error().Message();
  const auto& t = optionOf<vantorel::tuic::server::TuicOption>(*tuic);
  EXPECT_EQ(t.CongestionController, "bbr");
  EXPECT_EQ(t.MaxIdleTime, 15000);
  EXPECT_EQ(t.AuthenticationTimeout, 1000);
  EXPECT_EQ(t.ALPN, std::vector<std::string>{"h3"});
  EXPECT_EQ(t.MaxUdpRelayPacketSize, 1500);

  auto realm = parse("{type: hysteria2-realm, name: r, port: 1, token: t}");
  ASSERT_TRUE(realm) << realm.error().Message();
  const auto& r = optionOf<vantorel::hysteria2_realm::Hysteria2RealmServerOption>(*realm);
  EXPECT_EQ(r.MaxRealms, 65536);
  EXPECT_EQ(r.MaxRealmsPerIP, 4);
  EXPECT_EQ(r.RealmNamePattern, "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$");
  EXPECT_EQ(r.ALPN, (std::vector<std::string>{"h2", "http/1.1"}));

  auto snell = parse("{type: snell, name: s, psk: p}");
  ASSERT_TRUE(snell);
  EXPECT_EQ(optionOf<vantorel::snell::server::SnellOption>(*snell).Version, 4);

  auto ss = parse("{type: shadowsocks, name: s, port: '1,2', password: p, cipher: aes-128-gcm}");
  ASSERT_TRUE(ss);
  const auto& so = optionOf<vantorel::shadowsocks::server::ShadowSocksOption>(*ss);
  auto settings = vantorel::shadowsocks::server::ShadowsocksServerOf(so, (*ss)->RawAddress());
  EXPECT_TRUE(settings.Udp);
  EXPECT_EQ(settings.Listen, "0.0.0.0:1,0.0.0.0:2");

  auto sudoku = parse(
      "{type: sudoku, name: s, key: k, path-root: ' /a ', disable-http-mask: true, "
      "httpmask: {disable: false, path-root: '  '}}");
  ASSERT_TRUE(sudoku);
  const auto& su = optionOf<vantorel::sudoku::server::SudokuOption>(*sudoku);
  EXPECT_EQ(su.PathRoot, "/a");
  EXPECT_FALSE(su.DisableHTTPMask);

  mieru::MieruOption m;
  m.Transport = "TCP";
  m.Users = {{"u", "p"}};
  auto ports = frame::ParsePorts("8000-8002,9000");
  ASSERT_TRUE(ports);
  auto b = mieru::BuildMieruPortBindings(m, *ports);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].PortRange, "8000-8002");
  EXPECT_EQ((*b)[1].Port, 9000);
}

// The two kinds this build serves open one socket per configured port and report them.
TEST(ServerKinds, ShadowsocksAndTrojanListenOnEveryPort) {
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  auto ss = parse(
      "{type: shadowsocks, name: s, listen: 127.0.0.1, port: '0', password: p, cipher: aes-128-gcm, "
      "udp: false}");
  ASSERT_TRUE(ss) << ss.error().Message();
  ASSERT_TRUE((*ss)->Listen(tunnel));
  EXPECT_NE((*ss)->Address().find("127.0.0.1:"), std::string::npos);
  EXPECT_TRUE((*ss)->Close());

  auto trojan = parse(
      "{type: trojan, name: t, listen: 127.0.0.1, port: '0', users: [{password: p}], "
      "ss-option: {enabled: true, password: x}}");
  ASSERT_TRUE(trojan) << trojan.error().Message();
  ASSERT_TRUE((*trojan)->Listen(tunnel));
  EXPECT_EQ(vantorel::trojan::server::TrojanServerOf(optionOf<vantorel::trojan::server::TrojanOption>(*trojan),
                                                     (*trojan)->RawAddress())
                .Listen,
            "127.0.0.1:0");
  EXPECT_NE((*trojan)->Address(), "");
  EXPECT_TRUE((*trojan)->Close());
}

}  // namespace
}  // namespace vantorel::protocol
