#include "transport/v2ray/tls.h"

#include "component/tls/client.h"
#include "component/tls/fingerprint.h"

namespace vantorel::v2ray {

const Error& ErrRealityNeedsFingerprint() {
  static const Error& e = *new Error(
      Error::New("REALITY needs a browser fingerprint: set client-fingerprint (\"none\" and unknown names have none)"));
  return e;
}

Result<ca::TLSConfigPtr> TLSConfig::ToStdConfig() const {
  auto std = std::make_shared<ca::TLSConfig>();
  std->ServerName = Host;
  std->InsecureSkipVerify = SkipCertVerify;
  std->NextProtos = NextProtos;
  return ca::GetTLSConfig(ca::Option{
      .TLSConfig = std::move(std),
      .Fingerprint = FingerPrint,
      .ZeroTrust = false,
      .Certificate = Certificate,
      .PrivateKey = PrivateKey,
  });
}

Task<Result<net::ConnPtr>> StreamTLSConn(const Context& ctx, net::ConnPtr conn, const TLSConfig& cfg) {
  auto std = cfg.ToStdConfig();
  if (!std) co_return Fail(std.error());
  auto fp = tls::GetFingerprint(cfg.ClientFingerprint);
  if (cfg.Reality) {
    if (!fp) co_return Fail(ErrRealityNeedsFingerprint());
    // Only the server name is passed on from the standard configuration, so the pin and NextProtos
    // have no effect here.
    auto r = co_await tls::GetRealityConn(ctx, std::move(conn), *fp, (*std)->ServerName, cfg.Reality);
    if (!r) co_return Fail(r.error());
    co_return net::ConnPtr(std::move(*r));
  }
  auto config = tls::UConfig(**std);
  // Must precede the client's creation, which moves config away.
  if (cfg.ECH) {
    auto r = co_await ech::ClientHandle(cfg.ECH, ctx, *config);
    if (!r) co_return Fail(r.error());
  }
  tls::ConnPtr c = fp ? tls::UClient(conn, std::move(config), *fp) : tls::Client(conn, std::move(config));
  auto r = co_await c->HandshakeContext(ctx);
  // A failed layer is dropped without Close, which would close conn: that is the caller's.
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(std::move(c));
}

}  // namespace vantorel::v2ray
