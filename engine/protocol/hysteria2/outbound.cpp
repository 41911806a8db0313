#include "protocol/hysteria2/outbound.h"

#include "common/net/packet.h"
#include "common/utils/ranges.h"
#include "common/utils/strings.h"
#include "component/ca/config.h"
#include "component/ech/ech.h"
#include "component/http/client.h"
#include "component/resolver/resolver.h"
#include "transport/congestion/controller.h"
#include "transport/quic/dial.h"

namespace vantorel::outbound {

Hysteria2::Hysteria2(BaseOption base, Hysteria2Option option) : Base(std::move(base)), option_(std::move(option)) {}

Hysteria2::~Hysteria2() = default;

constant::ProxyInfo Hysteria2::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Hysteria2::Close() {
  // client_ is still null on an adapter whose construction stopped before the client was made.
  if (client_) client_->CloseWithError(Error::New("proxy removed"));
  return {};
}

Task<Result<constant::ConnPtr>> Hysteria2::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  std::string host = metadata.Host;
  // A host name takes precedence and is passed on without a look-up here, so "example.com" with
  // port 443 is dialled as "example.com:443".
  if (host.empty()) host = metadata.DstIP.IsValid() ? metadata.DstIP.String() : "<nil>";
  auto c = co_await client_->DialConn(ctx, JoinHostPort(host, std::to_string(metadata.DstPort)));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria2::ListenPacketContext(const Context& ctx,
                                                                     const constant::Metadata& metadata) {
  // The look-up works on a copy because the caller's metadata is const. Only its failure matters
  // here, as the packet session is opened without a destination.
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto pc = co_await client_->ListenPacket(ctx);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error::New("packetConn is nil"));
  // shared_from_this needs the adapter to be held by a shared_ptr, which NewHysteria2 ensures with
  // make_shared.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), self);
}

namespace {

// A TLS configuration completed by the certificate settings of the entry.
Result<ca::TLSConfigPtr> completeTLS(std::string serverName, bool skip, std::vector<std::string> alpn,
                                     const std::string& fingerprint, const std::string& cert, const std::string& key) {
  auto base = std::make_shared<ca::TLSConfig>();
  base->ServerName = std::move(serverName);
  base->InsecureSkipVerify = skip;
  base->NextProtos = std::move(alpn);
  ca::Option o;
  o.TLSConfig = base;
  o.Fingerprint = fingerprint;
  o.Certificate = cert;
  o.PrivateKey = key;
  return ca::GetTLSConfig(o);
}

}  // namespace

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option) {
  const Hysteria2Option& opt = option;
  const std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));

  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Hysteria2, true);
  b.TFO = false;
  b.MPTCP = false;
  auto h = std::make_shared<Hysteria2>(std::move(b), opt);
  h->SetDialer(opt.NewDialer(h->DialOptions()));

  hysteria2::ClientConfig c;
  if (!opt.Obfs.empty()) {
    if (opt.ObfsPassword.empty()) return Fail(Error::New("missing obfs password"));
    if (opt.Obfs == "gecko") {
      c.GeckoPassword = opt.ObfsPassword;
      c.GeckoMinPacketSize = opt.ObfsMinPacketSize;
      c.GeckoMaxPacketSize = opt.ObfsMaxPacketSize;
    } else if (opt.Obfs == "salamander") {
      c.SalamanderPassword = opt.ObfsPassword;
    } else {
      return Fail(Errorf("unknown obfs type: %s", opt.Obfs));
    }
  }

  // TLS 1.3 only; the client's ALPN "h3" unless given.
  auto completed = completeTLS(opt.SNI.empty() ? opt.Server : opt.SNI, opt.SkipCertVerify,
                               opt.ALPN.empty() ? std::vector<std::string>{"h3"} : opt.ALPN, opt.Fingerprint,
                               opt.Certificate, opt.PrivateKey);
  if (!completed) return Fail(completed.error());
  auto tlsConfig = std::make_shared<tls::Config>();
  tlsConfig->Base = **completed;
  tlsConfig->MinVersion = tls::kVersionTLS13;

  auto ech = Parse(opt.ECHOpts);
  if (!ech) return Fail(ech.error());

  c.UDPMTU = opt.UdpMTU <= 0 ? hysteria2::kDefaultUDPMTU : size_t(opt.UdpMTU);
  auto qc = std::make_shared<quic::Config>();
  qc->InitialStreamReceiveWindow = opt.InitialStreamReceiveWindow;
  qc->MaxStreamReceiveWindow = opt.MaxStreamReceiveWindow;
  qc->InitialConnectionReceiveWindow = opt.InitialConnectionReceiveWindow;
  qc->MaxConnectionReceiveWindow = opt.MaxConnectionReceiveWindow;
  c.SendBPS = utils::StringToBps(opt.Up);
  c.ReceiveBPS = utils::StringToBps(opt.Down);
  c.Password = opt.Password;
  c.TLSConfig = tlsConfig;
  c.QUICConfig = qc;
  c.ServerAddress = addr;
  c.PacketDialer = h->GetDialer();

  std::weak_ptr<Hysteria2> weak = h;
  auto echConfig = *ech;
  c.QuicDial = [weak, echConfig](const Context& ctx, std::string address, constant::DialerPtr packetDialer,
                                 tls::ConfigPtr tlsConfig, quic::ConfigPtr quicConfig,
                                 bool early) -> Task<Result<quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(Error::New("hysteria2: outbound is gone"));
    if (echConfig) {
      auto copy = std::make_shared<tls::Config>(*tlsConfig);
      auto r = co_await ech::ClientHandle(echConfig, ctx, *copy);
      if (!r) co_return Fail(r.error());
      tlsConfig = copy;
    }
    auto d = co_await quic::DialQuic(ctx, std::move(address), self->DialOptions(), std::move(packetDialer),
                                     std::move(tlsConfig), std::move(quicConfig), early);
    if (!d) co_return Fail(d.error());
    co_return d->second;
  };
  const int cwnd = opt.CWND;
  const std::string profile = opt.BBRProfile;
  c.InstallBBR = [cwnd, profile, qc](quic::Connection& conn) {
    congestion::SetCongestionController(conn, "bbr", cwnd, profile, *qc);
  };

  if (!opt.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(opt.Ports);
    if (!ranges) return Fail(ranges.error());
    ranges->Range([&](uint16_t p) {
      c.HopPorts.push_back(p);
      return true;
    });
    if (!c.HopPorts.empty()) {
      auto iv = utils::NewUnsignedRange<uint16_t>(opt.HopInterval);
      if (!iv) return Fail(iv.error());
      uint64_t lo = iv->Start(), hi = iv->End();
      if (lo == 0)
        lo = 30;
      else if (lo < 5)
        lo = 5;
      if (hi < lo) hi = lo;
      c.HopIntervalMin = std::chrono::seconds(lo);
      c.HopIntervalMax = std::chrono::seconds(hi);
    }
  }
  if (opt.Port == 0 && c.HopPorts.empty()) return Fail(Error::New("invalid port"));

  if (opt.RealmOpts.Enable) {
    const auto& r = opt.RealmOpts;
    auto realmTLS = completeTLS(r.SNI, r.SkipCertVerify, r.ALPN, r.Fingerprint, r.Certificate, r.PrivateKey);
    if (!realmTLS) return Fail(realmTLS.error());
    http::ClientOptions ho;
    ho.Dial = constant::BindDialContext(h->GetDialer());
    ho.TLSConfig = *realmTLS;
    ho.MaxIdleConns = 100;
    ho.IdleConnTimeout = std::chrono::seconds(90);
    ho.TLSHandshakeTimeout = std::chrono::seconds(10);
    hysteria2::RealmOptions ro;
    ro.HTTPClient = http::Client::New(std::move(ho));
    ro.ServerURL = r.ServerURL;
    ro.Token = r.Token;
    ro.RealmID = r.RealmID;
    ro.StunServers = r.StunServers;
    ro.Resolve = [](const Context& ctx, std::string host, bool v4, bool v6) -> Task<Result<std::vector<IPAddr>>> {
      auto res = resolver::ProxyServerHostResolver();
      if (v4 == v6) co_return co_await resolver::LookupIPWithResolver(ctx, std::move(host), res);
      if (v4) co_return co_await resolver::LookupIPv4WithResolver(ctx, std::move(host), res);
      co_return co_await resolver::LookupIPv6WithResolver(ctx, std::move(host), res);
    };
    c.Realm = std::move(ro);
  }

  h->settings_ = c;
  auto client = hysteria2::NewClient(std::move(c));
  if (!client) return Fail(client.error());
  h->client_ = *client;
  return h;
}

}  // namespace vantorel::outbound
