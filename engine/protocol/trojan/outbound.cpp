#include "protocol/trojan/outbound.h"

#include "common/log/log.h"
#include "common/net/packet.h"
#include "protocol/socks/outbound.h"
#include "transport/v2ray/gun.h"

namespace vantorel::outbound {

// The initialisers depend on the members' declaration order: key_ reads option_ and tlsConfig_
// reads tls_. They use the members because the parameters have already been moved from.
Trojan::Trojan(BaseOption base, TrojanOption option, V2RayTLS tls, shadowsocks::core::CipherPtr ssCipher)
    : Base(std::move(base)),
      option_(std::move(option)),
      key_(trojan::Key(option_.Password)),
      tls_(std::move(tls)),
      tlsConfig_(TrojanTLSConfig(tls_)),
      ssCipher_(std::move(ssCipher)) {}

constant::ProxyInfo Trojan::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Trojan::~Trojan() = default;

// Closes only the shared gRPC client. For other networks grpc_ is null and this succeeds without
// touching connections already handed out.
Result<void> Trojan::Close() {
  if (grpc_) return grpc_->Close();
  return {};
}

Task<Result<net::ConnPtr>> Trojan::dialServer(const Context& ctx) {
  if (grpc_) {
    // The tunnel runs under the client, not under this dial's context.
    auto c = co_await grpc_->Dial();
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::move(*c));
  }
  std::string network = "tcp";
  co_return co_await dialer_->DialContext(ctx, network, addr_);
}

Task<Result<net::ConnPtr>> Trojan::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                     const constant::Metadata& metadata) {
  if (option_.Network == "ws") {
    // TLS runs inside the WebSocket transport.
    auto cfg = NewWebsocketConfig(V2RayKind::Trojan, option_.WSOpts, tls_, addr_);
    if (!cfg) co_return Fail(cfg.error());
    auto w = co_await v2ray::StreamWebsocketConn(ctx, conn, *cfg);
    if (!w) co_return Fail(w.error());
    conn = std::move(*w);
  } else if (option_.Network != "grpc") {  // a gRPC stream is passed through: its TLS is below the tunnel
    auto t = co_await v2ray::StreamTLSConn(ctx, conn, tlsConfig_);
    if (!t) co_return Fail(t.error());
    conn = std::move(*t);
  }
  if (ssCipher_) conn = ssCipher_->StreamConn(std::move(conn));

  auto target = SerializesSocksAddr(metadata);
  if (!target) co_return Fail(target.error());
  auto command = metadata.NetWork == constant::NetWork::UDP ? trojan::Command::UDP : trojan::Command::Connect;
  HandshakeGuard guard(ctx, conn);
  auto w = co_await trojan::WriteHeader(*conn, key_, command, *target);
  if (auto cerr = guard.Finish()) co_return Fail(*cerr);
  if (!w) co_return Fail(w.error());
  co_return conn;
}

Task<Result<net::ConnPtr>> Trojan::dialStream(const Context& ctx, const constant::Metadata& metadata) {
  auto c = co_await dialServer(ctx);
  if (!c) co_return Fail(Errorf("%s connect error: %w", addr_, c.error()));
  // Kept so that the server connection can still be closed if a layer fails: StreamConnContext
  // leaves that to its caller and returns no connection on error.
  net::ConnPtr raw = std::move(*c);
  auto s = co_await StreamConnContext(ctx, raw, metadata);
  if (!s) {
    (void)raw->Close();
    co_return Fail(Errorf("%s connect error: %w", addr_, s.error()));
  }
  co_return std::move(*s);
}

Task<Result<constant::ConnPtr>> Trojan::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto s = co_await dialStream(ctx, metadata);
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Trojan::ListenPacketContext(const Context& ctx,
                                                                  const constant::Metadata& metadata) {
  // Works on a copy because the network is forced to UDP, which is what makes StreamConnContext
  // send the UDP command instead of Connect.
  constant::Metadata m = metadata;
  m.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto s = co_await dialStream(ctx, m);
  if (!s) co_return Fail(s.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // Datagrams of one flow share the stream: their writes are serialised so packets stay whole.
  net::PacketConnPtr pc = std::make_shared<trojan::PacketConn>(std::move(*s));
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), self);
}

Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option) {
  TrojanOption opt = option;
  // The address gets brackets for IPv6 but the server name does not: 2001:db8::1 with port 443
  // gives [2001:db8::1]:443 here, while SNI falls back to 2001:db8::1.
  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  if (opt.SNI.empty()) opt.SNI = opt.Server;

  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Trojan, opt.UDP);

  V2RayTLS tls;
  tls.TLS = true;
  tls.ServerName = opt.SNI;
  tls.ALPN = opt.ALPN;
  tls.SkipCertVerify = opt.SkipCertVerify;
  tls.Fingerprint = opt.Fingerprint;
  tls.Certificate = opt.Certificate;
  tls.PrivateKey = opt.PrivateKey;
  tls.ClientFingerprint = opt.ClientFingerprint;

  auto reality = Parse(opt.RealityOpts);
  if (!reality) return Fail(reality.error());
  tls.Reality = std::move(*reality);
  auto ech = Parse(opt.ECHOpts);
  if (!ech) return Fail(ech.error());
  tls.ECH = std::move(*ech);

  shadowsocks::core::CipherPtr ssCipher;
  if (opt.SSOpts.Enabled) {
    if (opt.SSOpts.Password.empty()) return Fail(Error::New("empty password"));
    if (opt.SSOpts.Method.empty()) opt.SSOpts.Method = "AES-128-GCM";
    auto c = shadowsocks::core::PickCipher(opt.SSOpts.Method, {}, opt.SSOpts.Password);
    if (!c) return Fail(c.error());
    ssCipher = std::move(*c);
    // Such a method is accepted with a warning; only a missing password or a failing PickCipher
    // refuses the entry.
    if (ssCipher->Unprotected()) {
      log::Warnln("[%s] method %s does not protect against tampering", opt.Name, opt.SSOpts.Method);
    }
  }
  WarnTLSKeys(opt.Name, tls);
  // opt is copied, not moved, because the dialer and gRPC setup below still read it. tls is moved,
  // so later code must use t->tls_.
  auto t = std::make_shared<Trojan>(std::move(b), opt, std::move(tls), std::move(ssCipher));
  // The dialer must be set before the gRPC client is made, since the client is given the result of
  // GetDialer.
  t->SetDialer(opt.NewDialer(t->DialOptions()));
  if (opt.Network == "grpc") {
    // gRPC always offers exactly "h2", whatever alpn says.
    t->grpc_ = NewGrpcClient(V2RayKind::Trojan, opt.GrpcOpts, t->tls_, addr, t->GetDialer());
  }
  return t;
}

}  // namespace vantorel::outbound
