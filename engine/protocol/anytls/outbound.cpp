#include "protocol/anytls/outbound.h"

#include "common/net/packet.h"
#include "protocol/socks/outbound.h"
#include "transport/uot/uot.h"

namespace vantorel::outbound {

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option) : Base(std::move(base)), option_(std::move(option)) {}

AnyTLS::~AnyTLS() { (void)Close(); }

constant::ProxyInfo AnyTLS::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> AnyTLS::Close() {
  // client_ is null on an adapter that NewAnyTLS has not finished, and the destructor also comes
  // through here.
  if (client_) return client_->Close();
  return {};
}

Task<Result<constant::ConnPtr>> AnyTLS::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  // Serialized before a stream is requested, so a destination that cannot be encoded takes no
  // session from the pool.
  auto dst = SerializesSocksAddr(metadata);
  if (!dst) co_return Fail(dst.error());
  auto s = co_await client_->CreateProxy(ctx, *dst);
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> AnyTLS::ListenPacketContext(const Context& ctx,
                                                                  const constant::Metadata& metadata) {
  // The metadata is const, so the network type and the resolution work on a copy.
  constant::Metadata m = metadata;
  m.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  // The server sees this marker instead of a destination; the real address goes to the packet
  // connection below. The marker's version must agree with the 2 passed there.
  auto marker = socks5::ParseAddr(std::string(uot::kMagicAddressV2) + ":0");
  auto s = co_await client_->CreateProxy(ctx, marker);
  if (!s) co_return Fail(s.error());
  auto udpAddr = m.UDPAddr();
  socks5::Addr dst = udpAddr ? socks5::ParseAddrToSocksAddr(*udpAddr) : socks5::Addr();
  auto pc = uot::NewClientPacketConn(std::move(*s), 2, dst);
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), self);
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  const AnyTLSOption& opt = option;
  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::AnyTLS, opt.UDP);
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

  auto a = std::make_shared<AnyTLS>(std::move(b), opt);
  a->SetDialer(opt.NewDialer(a->DialOptions()));
  a->tlsConfig_ = tls;
  anytls::ClientConfig cc;
  cc.Password = opt.Password;
  cc.IdleSessionCheckInterval = std::chrono::seconds(opt.IdleSessionCheckInterval);
  cc.IdleSessionTimeout = std::chrono::seconds(opt.IdleSessionTimeout);
  cc.MinIdleSession = opt.MinIdleSession;
  cc.Server = addr;
  cc.Dialer = a->GetDialer();
  cc.TLSConfig = std::move(tls);
  a->client_ = anytls::Client::New(Context::Background(), std::move(cc));
  return a;
}

}  // namespace vantorel::outbound
