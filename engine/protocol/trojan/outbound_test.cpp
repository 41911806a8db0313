// The Trojan outbound's construction from a proxy entry: the checks and their order, and the
// defaults it applies (server name, ALPN per transport, server address). Traffic runs in the
// end-to-end tests against real servers.

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "protocol/trojan/outbound.h"

namespace vantorel::outbound {
namespace {

// An entry for example.com:443 with the keys of `yaml` added or replaced.
Result<std::shared_ptr<Trojan>> build(const std::string& yaml) {
  auto v = structure::FromYAML("{name: t, type: trojan, server: example.com, port: 443, password: pw}");
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  TrojanOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewTrojan(opt);
}

TEST(TrojanOutbound, RefusedEntries) {
  struct Case {
    std::string yaml;
    std::string err;
  } cases[] = {
      {"ss-opts: {enabled: true}", "empty password"},
      {"ss-opts: {enabled: true, method: rot13, password: x}", "cipher not supported"},
      {"reality-opts: {public-key: short}", "invalid REALITY public key"},
      {"ech-opts: {enable: true, config: '%%%'}", "base64 decode ech config string failed"},
      // REALITY is parsed before ss-opts: the first failure is the one reported.
      {"reality-opts: {public-key: short}, ss-opts: {enabled: true}", "invalid REALITY public key"},
  };
  for (const auto& c : cases) {
    auto t = build(c.yaml);
    ASSERT_FALSE(t) << c.yaml;
    EXPECT_NE(t.error().Message().find(c.err), std::string::npos) << c.yaml << ": " << t.error().Message();
  }
  auto missing = structure::FromYAML("{name: t, type: trojan, server: example.com, port: 443}");
  auto p = adapter::ParseProxy(*missing->If<structure::ValueMap>());
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("password"), std::string::npos) << p.error().Message();
}

TEST(TrojanOutbound, AcceptedInnerLayers) {
  // Disabled ss-opts is ignored whatever it holds; an empty method is AES-128-GCM; a stream
  // cipher is accepted (with a warning in the log).
  for (const char* yaml : {"ss-opts: {enabled: false, method: rot13}", "ss-opts: {enabled: true, password: x}",
                           "ss-opts: {enabled: true, method: aes-128-cfb, password: x}"}) {
    auto t = build(yaml);
    EXPECT_TRUE(t) << yaml << ": " << t.error().Message();
  }
}

TEST(TrojanOutbound, ServerNameAddressAndALPN) {
  using Protos = std::vector<std::string>;
  struct Case {
    std::string yaml;
    std::string addr, host;
    Protos alpn;
  } cases[] = {
      {"", "example.com:443", "example.com", {"h2", "http/1.1"}},
      {"sni: cdn.example", "example.com:443", "cdn.example", {"h2", "http/1.1"}},
      {"server: '2001:db8::1'", "[2001:db8::1]:443", "2001:db8::1", {"h2", "http/1.1"}},
      {"alpn: []", "example.com:443", "example.com", {}},
      {"alpn: [http/1.1]", "example.com:443", "example.com", {"http/1.1"}},
      // Every network but ws and grpc is TLS on TCP.
      {"network: tcp", "example.com:443", "example.com", {"h2", "http/1.1"}},
      {"network: h2", "example.com:443", "example.com", {"h2", "http/1.1"}},
      {"network: http", "example.com:443", "example.com", {"h2", "http/1.1"}},
      {"network: quic", "example.com:443", "example.com", {"h2", "http/1.1"}},
  };
  for (const auto& c : cases) {
    auto t = build(c.yaml);
    ASSERT_TRUE(t) << c.yaml << ": " << t.error().Message();
    EXPECT_EQ((*t)->Addr(), c.addr) << c.yaml;
    EXPECT_EQ((*t)->TLSConfig().Host, c.host) << c.yaml;
    EXPECT_EQ((*t)->TLSConfig().NextProtos, c.alpn) << c.yaml;
  }
}

TEST(TrojanOutbound, AdapterAnswers) {
  auto t = build("udp: true, dialer-proxy: other");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Type(), constant::AdapterType::Trojan);
  EXPECT_TRUE((*t)->SupportUDP());
  EXPECT_TRUE((*t)->SupportUOT());
  EXPECT_EQ((*t)->ProxyInfo().DialerProxy, "other");
  EXPECT_FALSE((*t)->ProxyInfo().SMUX);
  EXPECT_EQ(boost::json::value_to<std::string>((*t)->MarshalJSON()->at("type")), "Trojan");
  EXPECT_TRUE((*t)->Close());
}

}  // namespace
}  // namespace vantorel::outbound
