#include "adapter/outbound/v2ray_transport.h"

#include "adapter/outbound/random_headers.h"
#include "common/log/log.h"
#include "component/http/client.h"
#include "transport/v2ray/gun.h"

namespace vantorel::outbound {

void DefaultH2Hosts(HTTP2Options& o) {
  if (o.Host.empty()) o.Host.emplace_back(kH2PlaceholderHost);
}

void WarnTLSKeys(std::string_view name, const V2RayTLS& t) {
  if (t.Reality) {
    std::string ignored;
    // Joins the names with commas, giving for example "fingerprint, alpn"; a certificate and its
    // key count as one entry.
    auto add = [&](const char* key) { ignored += ignored.empty() ? key : std::string(", ") + key; };
    if (!t.Fingerprint.empty()) add("fingerprint");
    if (!t.Certificate.empty() || !t.PrivateKey.empty()) add("certificate");
    if (t.ALPN) add("alpn");
    if (!ignored.empty()) log::Warnln("[%s] REALITY ignores %s: they have no effect", name, ignored);
  }
  // Independent of the REALITY branch, so both warnings can appear for one entry.
  if (t.SkipCertVerify) {
    log::Warnln("[%s] skip-cert-verify is on: the server's certificate is not checked", name);
  }
}

v2ray::TLSConfig VmessTLSConfig(const V2RayTLS& t, std::string_view serverHost, std::string_view network) {
  v2ray::TLSConfig c;
  c.Host = t.ServerName.empty() ? std::string(serverHost) : t.ServerName;
  c.SkipCertVerify = t.SkipCertVerify;
  c.FingerPrint = t.Fingerprint;
  c.Certificate = t.Certificate;
  c.PrivateKey = t.PrivateKey;
  c.ClientFingerprint = t.ClientFingerprint;
  if (network == "h2") {
    c.NextProtos = {"h2"};
  } else if (t.ALPN) {
    c.NextProtos = *t.ALPN;
  }
  c.ECH = t.ECH;
  c.Reality = t.Reality;
  return c;
}

Task<Result<net::ConnPtr>> StreamVmessTLS(const Context& ctx, net::ConnPtr conn, const V2RayTLS& t,
                                          std::string_view serverHost, std::string_view network) {
  if (!t.TLS) co_return conn;
  v2ray::TLSConfig c = VmessTLSConfig(t, serverHost, network);
  co_return co_await v2ray::StreamTLSConn(ctx, std::move(conn), c);
}

Task<Result<net::ConnPtr>> StreamVmessTransport(const Context& ctx, net::ConnPtr conn, V2RayKind kind,
                                                std::string_view network, const WSOptions& ws, const HTTPOptions& http,
                                                const HTTP2Options& h2, const V2RayTLS& t, std::string_view serverHost,
                                                std::string_view addr) {
  if (network == "ws") {
    auto cfg = NewWebsocketConfig(kind, ws, t, addr);
    if (!cfg) co_return Fail(cfg.error());
    co_return co_await v2ray::StreamWebsocketConn(ctx, conn, *cfg);
  }
  // gRPC and XHTTP streams carry their own TLS below them.
  if (network == "grpc" || network == "xhttp") co_return conn;
  auto s = co_await StreamVmessTLS(ctx, conn, t, serverHost, network);
  if (!s) co_return Fail(s.error());
  if (network == "http") co_return v2ray::NewHTTPConn(std::move(*s), NewHTTPConfig(http, serverHost));
  if (network == "h2") {
    auto cfg = NewH2Config(h2);
    co_return co_await v2ray::StreamH2Conn(ctx, std::move(*s), cfg);
  }
  co_return std::move(*s);
}

v2ray::TLSConfig TrojanTLSConfig(const V2RayTLS& t) {
  v2ray::TLSConfig c;
  c.Host = t.ServerName;
  c.SkipCertVerify = t.SkipCertVerify;
  c.FingerPrint = t.Fingerprint;
  c.Certificate = t.Certificate;
  c.PrivateKey = t.PrivateKey;
  c.ClientFingerprint = t.ClientFingerprint;
  c.NextProtos = t.ALPN ? *t.ALPN : std::vector<std::string>{"h2", "http/1.1"};
  c.ECH = t.ECH;
  c.Reality = t.Reality;
  return c;
}

Result<v2ray::WebsocketConfig> NewWebsocketConfig(V2RayKind kind, const WSOptions& o, const V2RayTLS& t,
                                                  std::string_view serverAddr) {
  v2ray::WebsocketConfig c;
  auto hp = SplitHostPort(serverAddr);
  std::string serverHost = hp ? hp->host : std::string(serverAddr);
  c.Host = serverHost;
  c.Port = hp ? hp->port : std::string();
  c.Path = o.Path;
  c.MaxEarlyData = o.MaxEarlyData;
  c.EarlyDataHeaderName = o.EarlyDataHeaderName;
  c.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
  c.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  c.ClientFingerprint = t.ClientFingerprint;
  c.ECHConfig = t.ECH;
  // Names that differ only in case land under one canonical name, each value kept.
  for (const auto& [name, value] : o.Headers) c.Headers[http::CanonicalHeaderKey(name)].push_back(value);
  auto hostHeader = c.Headers.find("Host");

  auto tlsConfig = [&](std::string serverName, std::vector<std::string> alpn) -> Result<ca::TLSConfigPtr> {
    auto std = std::make_shared<ca::TLSConfig>();
    std->ServerName = std::move(serverName);
    std->InsecureSkipVerify = t.SkipCertVerify;
    std->NextProtos = std::move(alpn);
    return ca::GetTLSConfig(ca::Option{
        .TLSConfig = std::move(std),
        .Fingerprint = t.Fingerprint,
        .ZeroTrust = false,
        .Certificate = t.Certificate,
        .PrivateKey = t.PrivateKey,
    });
  };
  if (kind == V2RayKind::Trojan) {
    c.Host = t.ServerName;
    c.TLS = true;
    auto cfg = tlsConfig(t.ServerName, t.ALPN ? *t.ALPN : std::vector<std::string>{"http/1.1"});
    if (!cfg) return Fail(cfg.error());
    c.TLSConfig = std::move(*cfg);
  } else if (t.TLS) {
    c.TLS = true;
    auto cfg = tlsConfig(serverHost, {"http/1.1"});
    if (!cfg) return Fail(cfg.error());
    if (!t.ServerName.empty()) {
      (*cfg)->ServerName = t.ServerName;
    } else if (hostHeader != c.Headers.end() && !hostHeader->second.empty()) {
      (*cfg)->ServerName = hostHeader->second.front();
    }
    c.TLSConfig = std::move(*cfg);
  } else if (kind == V2RayKind::VLESS) {
    if (hostHeader == c.Headers.end()) c.Headers["Host"] = {RandHost()};
    SetUserAgent(c.Headers);
  }
  return c;
}

v2ray::HTTPConfig NewHTTPConfig(const HTTPOptions& o, std::string_view serverHost) {
  return v2ray::HTTPConfig{.Method = o.Method, .Host = std::string(serverHost), .Path = o.Path, .Headers = o.Headers};
}

v2ray::H2Config NewH2Config(const HTTP2Options& o) { return v2ray::H2Config{.Hosts = o.Host, .Path = o.Path}; }

GrpcLimits GrpcLimitsOf(const GrpcOptions& o) {
  GrpcLimits l{o.MaxConnections, o.MinStreams, o.MaxStreams};
  // With no limit given, one connection carries all streams. Setting any of the three turns this
  // off: MaxStreams = 8 alone leaves MaxConnections at 0.
  if (l.MaxConnections == 0 && l.MinStreams == 0 && l.MaxStreams == 0) l.MaxConnections = 1;
  return l;
}

std::optional<v2ray::TLSConfig> GrpcTLSConfig(V2RayKind kind, const V2RayTLS& t, std::string_view serverHost) {
  if (kind != V2RayKind::Trojan && !t.TLS) return std::nullopt;
  v2ray::TLSConfig c = VmessTLSConfig(t, serverHost, "h2");
  return c;
}

std::string GrpcTunnelHost(const V2RayTLS& t, std::string_view serverAddr) {
  // The fallback keeps the port, as in example.com:443, whereas the TLS name falls back to the
  // bare host.
  return t.ServerName.empty() ? std::string(serverAddr) : t.ServerName;
}

std::shared_ptr<v2ray::gun::Client> NewGrpcClient(V2RayKind kind, const GrpcOptions& o, const V2RayTLS& t,
                                                  const std::string& serverAddr, constant::DialerPtr dialer) {
  auto hp = SplitHostPort(serverAddr);
  std::string serverHost = hp ? hp->host : serverAddr;
  v2ray::gun::DialFunc dial = [dialer, serverAddr](const Context& ctx, const std::string&,
                                                   const std::string&) -> Task<Result<net::ConnPtr>> {
    std::string network = "tcp";
    auto c = co_await dialer->DialContext(ctx, network, serverAddr);
    if (!c) co_return Fail(Errorf("%s connect error: %s", serverAddr, c.error().Message()));
    co_return std::move(*c);
  };
  v2ray::gun::Config cfg{
      .ServiceName = o.GrpcServiceName,
      .UserAgent = o.GrpcUserAgent,
      .Host = GrpcTunnelHost(t, serverAddr),
      .PingInterval = o.PingInterval,
  };
  auto tls = GrpcTLSConfig(kind, t, serverHost);
  GrpcLimits l = GrpcLimitsOf(o);
  return std::make_shared<v2ray::gun::Client>([dial, tls, cfg] { return v2ray::gun::NewTransport(dial, tls, cfg); },
                                              l.MaxConnections, l.MinStreams, l.MaxStreams);
}

}  // namespace vantorel::outbound
