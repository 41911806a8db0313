#include "adapter/outbound/v2ray_transport.h"

#include "common/log/log.h"

namespace vantorel::outbound {

void DefaultH2Hosts(HTTP2Options& o) {
  if (o.Host.empty()) o.Host.emplace_back(kH2PlaceholderHost);
}

void WarnTLSKeys(std::string_view name, const V2RayTLS& t) {
  if (t.Reality) {
    std::string ignored;
    auto add = [&](const char* key) { ignored += ignored.empty() ? key : std::string(", ") + key; };
    if (!t.Fingerprint.empty()) add("fingerprint");
    if (!t.Certificate.empty() || !t.PrivateKey.empty()) add("certificate");
    if (t.ALPN) add("alpn");
    if (!ignored.empty()) log::Warnln("[%s] REALITY ignores %s: they have no effect", name, ignored);
  }
  if (t.SkipCertVerify) {
    log::Warnln("[%s] skip-cert-verify is on: the server's certificate is not checked", name);
  }
}

vmess::TLSConfig VmessTLSConfig(const V2RayTLS& t, std::string_view serverHost, std::string_view network) {
  vmess::TLSConfig c;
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
  vmess::TLSConfig c = VmessTLSConfig(t, serverHost, network);
  co_return co_await vmess::StreamTLSConn(ctx, std::move(conn), c);
}

vmess::TLSConfig TrojanTLSConfig(const V2RayTLS& t) {
  vmess::TLSConfig c;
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

GrpcLimits GrpcLimitsOf(const GrpcOptions& o) {
  GrpcLimits l{o.MaxConnections, o.MinStreams, o.MaxStreams};
  if (l.MaxConnections == 0 && l.MinStreams == 0 && l.MaxStreams == 0) l.MaxConnections = 1;
  return l;
}

std::optional<vmess::TLSConfig> GrpcTLSConfig(V2RayKind kind, const V2RayTLS& t, std::string_view serverHost) {
  if (kind != V2RayKind::Trojan && !t.TLS) return std::nullopt;
  vmess::TLSConfig c = VmessTLSConfig(t, serverHost, "h2");
  return c;
}

std::string GrpcTunnelHost(const V2RayTLS& t, std::string_view serverAddr) {
  return t.ServerName.empty() ? std::string(serverAddr) : t.ServerName;
}

}  // namespace vantorel::outbound
