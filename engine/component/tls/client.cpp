#include "component/tls/client.h"

#include <algorithm>

#include "component/ca/tls_conn.h"
#include "component/tls/constants.h"

namespace vantorel::tls {

std::shared_ptr<Config> UConfig(const ca::TLSConfig& config) {
  auto c = std::make_shared<Config>();
  c->Base = config;
  return c;
}

ConnPtr UClient(net::ConnPtr conn, ConfigPtr config, const Fingerprint& fp) {
  return std::make_shared<Conn>(std::move(conn), std::move(config), SpecOf(fp));
}

ConnPtr Client(net::ConnPtr conn, ConfigPtr config) {
  return std::make_shared<Conn>(std::move(conn), std::move(config), DefaultSpec());
}

Result<void> BuildWebsocketHandshakeState(Conn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  auto& spec = conn.Handshake().Spec();
  // A style that already has ALPN keeps the extension at its place in the list.
  if (auto* alpn = spec.Find(ExtKind::ALPN)) {
    alpn->protos = {"http/1.1"};
    alpn->fixed = true;
  } else {
    // At the end, yet before a pre-shared key, which must end the hello.
    auto at = std::find_if(spec.extensions.begin(), spec.extensions.end(),
                           [](const HelloExtension& e) { return e.kind == ExtKind::PreSharedKey; });
    // Without a pre-shared key, at is end() and this appends.
    spec.extensions.insert(at, HelloExtension{.kind = ExtKind::ALPN, .protos = {"http/1.1"}, .fixed = true});
  }
  return conn.Handshake().Rebuild();
}

Result<void> BuildRemovedX25519MLKEM768HandshakeState(Conn& conn) {
  if (auto r = conn.BuildHandshakeState(); !r) return r;
  auto& spec = conn.Handshake().Spec();
  for (auto& e : spec.extensions) {
    if (e.kind == ExtKind::SupportedGroups || e.kind == ExtKind::KeyShare)
      std::erase(e.u16s, uint16_t(kX25519MLKEM768));
  }
  auto& shares = conn.Handshake().Hello().keyShares;
  std::erase_if(shares, [](const auto& k) { return k->Group() == kX25519MLKEM768; });
  return conn.Handshake().Rebuild();
}

ConnectionState GetTLSConnectionState(const net::Conn* conn) {
  if (const auto* std = dynamic_cast<const ca::TLSConn*>(conn)) {
    auto s = std->State();
    ConnectionState out;
    out.HandshakeComplete = true;
    out.ServerName = s.ServerName;
    out.PeerCertificates = s.PeerCertificates;
    out.NegotiatedProtocol = s.NegotiatedProtocol;
    return out;
  }
  if (const auto* u = dynamic_cast<const Conn*>(conn)) return u->State();
  return {};
}

Task<Result<ConnPtr>> Handshake(const Context& ctx, net::ConnPtr conn, ConfigPtr config,
                                const std::optional<Fingerprint>& fp) {
  ConnPtr c = fp ? UClient(conn, std::move(config), *fp) : Client(conn, std::move(config));
  auto r = co_await c->HandshakeContext(ctx);
  // Conn::Close also closes the inner connection, so a failure leaves nothing open.
  if (!r) {
    (void)c->Close();
    co_return Fail(r.error());
  }
  co_return c;
}

}  // namespace vantorel::tls
