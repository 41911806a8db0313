// The transport settings the V2Ray-family outbounds derive from their keys, for the rows Trojan
// does not exercise itself (VMess and VLESS: the `tls` switch, `servername`, ALPN per network,
// the gRPC host and TLS), and the gRPC limits and h2 hosts every outbound shares.

#include <gtest/gtest.h>

#include <algorithm>

#include "adapter/outbound/v2ray_transport.h"

namespace vantorel::outbound {
namespace {

using Protos = std::vector<std::string>;

TEST(V2RayTransport, VmessTLSStep) {
  struct Case {
    const char* name;
    V2RayTLS t;
    std::string network;
    std::string host;
    Protos alpn;
  } cases[] = {
      {"servername wins", {.TLS = true, .ServerName = "sni.example"}, "", "sni.example", {}},
      {"server host without servername", {.TLS = true}, "tcp", "server.example", {}},
      {"alpn as given", {.TLS = true, .ALPN = Protos{"http/1.1"}}, "http", "server.example", {"http/1.1"}},
      {"h2 offers only h2", {.TLS = true, .ALPN = Protos{"http/1.1"}}, "h2", "server.example", {"h2"}},
      {"h2 without alpn", {.TLS = true}, "h2", "server.example", {"h2"}},
  };
  // An absent ALPN has to arrive as an empty NextProtos here, which is why the first two rows
  // expect an empty list; Trojan's function has a default for the same input.
  for (const auto& c : cases) {
    auto cfg = VmessTLSConfig(c.t, "server.example", c.network);
    EXPECT_EQ(cfg.Host, c.host) << c.name;
    EXPECT_EQ(cfg.NextProtos, c.alpn) << c.name;
  }
}

TEST(V2RayTransport, TrojanTLSDefaultsALPN) {
  V2RayTLS t{.TLS = true,
             .ServerName = "sni.example",
             .SkipCertVerify = true,
             .Fingerprint = "ab",
             .ClientFingerprint = "chrome"};
  auto cfg = TrojanTLSConfig(t);
  EXPECT_EQ(cfg.Host, "sni.example");
  EXPECT_EQ(cfg.NextProtos, (Protos{"h2", "http/1.1"}));
  EXPECT_TRUE(cfg.SkipCertVerify);
  EXPECT_EQ(cfg.FingerPrint, "ab");
  EXPECT_EQ(cfg.ClientFingerprint, "chrome");
  t.ALPN = Protos{};
  EXPECT_EQ(TrojanTLSConfig(t).NextProtos, Protos{}) << "an empty list offers no ALPN";
}

// Covers the three gRPC derivations together: the TLS configuration, the tunnel's host and the
// connection limits.
TEST(V2RayTransport, GrpcSettings) {
  // Without tls, VMess and VLESS tunnels run over clear-text HTTP/2; Trojan always has TLS.
  V2RayTLS clear;
  EXPECT_FALSE(GrpcTLSConfig(V2RayKind::VMess, clear, "server.example"));
  EXPECT_FALSE(GrpcTLSConfig(V2RayKind::VLESS, clear, "server.example"));
  // TLS is left false on purpose: the configuration must come from the kind alone. The present but
  // empty ALPN checks that h2 is forced even where Trojan's TCP path would offer nothing.
  auto trojan = GrpcTLSConfig(V2RayKind::Trojan, {.ServerName = "sni.example", .ALPN = Protos{}}, "server.example");
  // A fatal check, because the next lines dereference the optional.
  ASSERT_TRUE(trojan);
  EXPECT_EQ(trojan->Host, "sni.example");
  EXPECT_EQ(trojan->NextProtos, Protos{"h2"});
  // No servername is given, so the host falls back to the server's, and the configured http/1.1
  // must not survive since gRPC runs over HTTP/2.
  auto vless = GrpcTLSConfig(V2RayKind::VLESS, {.TLS = true, .ALPN = Protos{"http/1.1"}}, "server.example");
  ASSERT_TRUE(vless);
  EXPECT_EQ(vless->Host, "server.example");
  EXPECT_EQ(vless->NextProtos, Protos{"h2"});

  // A server name is used bare, while the fallback keeps the port, so 443 appears only in the
  // second result.
  EXPECT_EQ(GrpcTunnelHost({.ServerName = "sni.example"}, "server.example:443"), "sni.example");
  EXPECT_EQ(GrpcTunnelHost({}, "server.example:443"), "server.example:443");

  // The default of one connection applies only if all three limits are 0. With MinStreams = 2
  // alone, MaxConnections stays 0 and is not raised to 1.
  struct Limits {
    GrpcOptions o;
    int maxConns, minStreams, maxStreams;
  } limits[] = {
      {{}, 1, 0, 0},
      {{.MaxConnections = 4}, 4, 0, 0},
      {{.MinStreams = 2}, 0, 2, 0},
      {{.MaxConnections = 3, .MinStreams = 2, .MaxStreams = 8}, 3, 2, 8},
  };
  for (const auto& l : limits) {
    auto got = GrpcLimitsOf(l.o);
    EXPECT_EQ(got.MaxConnections, l.maxConns);
    EXPECT_EQ(got.MinStreams, l.minStreams);
    EXPECT_EQ(got.MaxStreams, l.maxStreams);
  }
}

// Both configurations are mostly copies of the options, so the checks look for values that pass
// through unaltered, including an empty method.
TEST(V2RayTransport, HTTPAndH2Configs) {
  HTTPOptions h{.Method = "PUT", .Path = {"/a", "/b"}, .Headers = {{"Accept", {"x", "y"}}}};
  auto hc = NewHTTPConfig(h, "server.example");
  EXPECT_EQ(hc.Host, "server.example");
  EXPECT_EQ(hc.Method, "PUT");
  EXPECT_EQ(hc.Path, (Protos{"/a", "/b"}));
  EXPECT_EQ(hc.Headers.at("Accept"), (Protos{"x", "y"}));
  EXPECT_EQ(NewHTTPConfig({}, "server.example").Method, "") << "the transport picks the default";

  HTTP2Options empty{.Path = "/p"};
  // Has to run before NewH2Config, as an outbound does at construction; the configuration below
  // then carries the placeholder that this call put into the options.
  DefaultH2Hosts(empty);
  EXPECT_EQ(empty.Host, Protos{kH2PlaceholderHost});
  auto h2 = NewH2Config(empty);
  EXPECT_EQ(h2.Hosts, Protos{kH2PlaceholderHost});
  EXPECT_EQ(h2.Path, "/p");
  HTTP2Options given{.Host = {"a.example", "b.example"}};
  DefaultH2Hosts(given);
  EXPECT_EQ(given.Host, (Protos{"a.example", "b.example"}));
}

TEST(V2RayTransport, WebsocketConfig) {
  struct Case {
    const char* name;
    V2RayKind kind;
    V2RayTLS t;
    std::map<std::string, std::string> headers;
    bool tls;
    std::string host, serverName;  // serverName: of the TLS configuration, when on
    Protos alpn;
  } cases[] = {
      {"trojan",
       V2RayKind::Trojan,
       {.ServerName = "sni.example"},
       {},
       true,
       "sni.example",
       "sni.example",
       {"http/1.1"}},
      {"trojan alpn",
       V2RayKind::Trojan,
       {.ServerName = "sni.example", .ALPN = Protos{"h2"}},
       {},
       true,
       "sni.example",
       "sni.example",
       {"h2"}},
      {"trojan empty alpn",
       V2RayKind::Trojan,
       {.ServerName = "sni.example", .ALPN = Protos{}},
       {},
       true,
       "sni.example",
       "sni.example",
       {}},
      {"vmess servername",
       V2RayKind::VMess,
       {.TLS = true, .ServerName = "sni.example", .ALPN = Protos{"h2"}},
       {{"host", "h.example"}},
       true,
       "server.example",
       "sni.example",
       {"http/1.1"}},
      {"vmess host header",
       V2RayKind::VMess,
       {.TLS = true},
       {{"host", "h.example"}},
       true,
       "server.example",
       "h.example",
       {"http/1.1"}},
      {"vless server host",
       V2RayKind::VLESS,
       {.TLS = true},
       {},
       true,
       "server.example",
       "server.example",
       {"http/1.1"}},
      {"vmess clear", V2RayKind::VMess, {}, {}, false, "server.example", "", {}},
  };
  for (const auto& c : cases) {
    WSOptions o{.Path = "/ws?ed=2048", .Headers = c.headers, .MaxEarlyData = 10};
    auto cfg = NewWebsocketConfig(c.kind, o, c.t, "server.example:8443");
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Message();
    EXPECT_EQ(cfg->Host, c.host) << c.name;
    EXPECT_EQ(cfg->Port, "8443") << c.name;
    EXPECT_EQ(cfg->Path, "/ws?ed=2048") << c.name;
    EXPECT_EQ(cfg->MaxEarlyData, 10) << c.name;
    EXPECT_EQ(cfg->TLS, c.tls) << c.name;
    ASSERT_EQ(cfg->TLSConfig != nullptr, c.tls) << c.name;
    if (c.tls) {
      EXPECT_EQ(cfg->TLSConfig->ServerName, c.serverName) << c.name;
      EXPECT_EQ(cfg->TLSConfig->NextProtos, c.alpn) << c.name;
    }
    EXPECT_EQ(cfg->Headers.count("User-Agent"), 0u) << c.name;
  }
}

// Header handling on its own: merging of names, the made-up VLESS headers, and configured headers
// taking their place.
TEST(V2RayTransport, WebsocketHeaders) {
  // Names are canonical; two spellings of one name keep both values.
  WSOptions o{.Headers = {{"x-token", "a"}, {"X-TOKEN", "b"}}};
  auto cfg = NewWebsocketConfig(V2RayKind::VMess, o, {}, "server.example:80");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->Headers.size(), 1u);
  auto values = cfg->Headers.at("X-Token");
  // Sorted so that the check depends on both values being kept and not on the order in which they
  // were merged.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (Protos{"a", "b"}));
  // VLESS in the clear sends a made-up host and a browser's User-Agent, unless given.
  auto vless = NewWebsocketConfig(V2RayKind::VLESS, {}, {}, "server.example:80");
  ASSERT_TRUE(vless);
  ASSERT_EQ(vless->Headers.count("Host"), 1u);
  EXPECT_FALSE(vless->Headers.at("Host").front().empty());
  // The host is random, so the test can only require that it is not empty and not the real server
  // name.
  EXPECT_NE(vless->Headers.at("Host").front(), "server.example");
  EXPECT_EQ(vless->Headers.count("User-Agent"), 1u);
  auto given = NewWebsocketConfig(V2RayKind::VLESS, {.Headers = {{"Host", "h.example"}, {"User-Agent", "me"}}}, {},
                                  "server.example:80");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->Headers.at("Host"), Protos{"h.example"});
  EXPECT_EQ(given->Headers.at("User-Agent"), Protos{"me"});
  // A bad pin fails the TLS settings, hence the dial.
  EXPECT_FALSE(NewWebsocketConfig(V2RayKind::Trojan, {}, {.ServerName = "s", .Fingerprint = "zz"}, "s:443"));
}

}  // namespace
}  // namespace vantorel::outbound
