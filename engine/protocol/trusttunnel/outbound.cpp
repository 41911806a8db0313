#include "protocol/trusttunnel/outbound.h"

#include "common/net/packet.h"

namespace vantorel::outbound {

TrustTunnel::TrustTunnel(BaseOption base, TrustTunnelOption option)
    : Base(std::move(base)), option_(std::move(option)) {}

TrustTunnel::~TrustTunnel() { (void)Close(); }

constant::ProxyInfo TrustTunnel::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.SMUX = false;
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> TrustTunnel::Close() {
  // client_ is still null when NewTrustTunnel fails to make the pool and the half-built adapter is
  // destroyed, so the destructor's Close needs this check.
  if (client_) return client_->Close();
  return {};
}

Task<Result<constant::ConnPtr>> TrustTunnel::DialContext(const Context&, const constant::Metadata& metadata) {
  auto ex = co_await asio::this_coro::executor;
  // Dial is not awaited: a value here does not mean the server has accepted the tunnel, and a
  // later refusal is reported by the connection's own reads.
  auto c = client_->Dial(ex, metadata.RemoteAddress());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> TrustTunnel::ListenPacketContext(const Context& ctx,
                                                                       const constant::Metadata& metadata) {
  // ResolveUDP works on a copy because metadata is const. A failure ends the call before a session
  // is opened.
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto ex = co_await asio::this_coro::executor;
  auto pc = client_->ListenPacket(ex);
  if (!pc) co_return Fail(pc.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), self);
}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& opt) {
  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::TrustTunnel, opt.UDP);
  auto ech = Parse(opt.ECHOpts);
  if (!ech) return Fail(ech.error());

  v2ray::TLSConfig tls;
  tls.Host = opt.SNI.empty() ? opt.Server : opt.SNI;
  tls.SkipCertVerify = opt.SkipCertVerify;
  tls.NextProtos = opt.ALPN;
  tls.FingerPrint = opt.Fingerprint;
  tls.Certificate = opt.Certificate;
  tls.PrivateKey = opt.PrivateKey;
  tls.ClientFingerprint = opt.ClientFingerprint;
  tls.ECH = std::move(*ech);

  auto a = std::make_shared<TrustTunnel>(std::move(b), opt);
  a->SetDialer(opt.NewDialer(a->DialOptions()));
  trusttunnel::ClientOptions co;
  co.Dialer = a->GetDialer();
  std::weak_ptr<TrustTunnel> weak = a;
  co.DialOptions = [weak]() -> std::vector<dialer::Option> {
    if (auto s = weak.lock()) return s->DialOptions();
    return {};
  };
  co.Server = addr;
  co.Username = opt.UserName;
  co.Password = opt.Password;
  co.TLSConfig = tls;
  co.QUIC = opt.Quic;
  co.QUICCongestionControl = opt.CongestionController;
  co.QUICCwnd = opt.CWND;
  co.QUICBBRProfile = opt.BBRProfile;
  co.HealthCheck = opt.HealthCheck;
  co.MaxConnections = opt.MaxConnections;
  co.MinStreams = opt.MinStreams;
  co.MaxStreams = opt.MaxStreams;
  auto pool = trusttunnel::PoolClient::New(Context::Background(), std::move(co));
  if (!pool) return Fail(pool.error());
  a->client_ = std::move(*pool);
  // The TLS options the client uses, with its ALPN default filled in.
  a->tlsConfig_ = tls;
  if (a->tlsConfig_.NextProtos.empty()) a->tlsConfig_.NextProtos = {opt.Quic ? "h3" : "h2"};
  return a;
}

}  // namespace vantorel::outbound
