#include "protocol/gost/outbound.h"

#include "adapter/outbound/tls_common.h"
#include "component/ca/tls_conn.h"
#include "component/tls/client.h"
#include "protocol/gost/gost.h"

namespace vantorel::outbound {

GostRelay::GostRelay(BaseOption base, GostRelayOption option, ca::TLSConfigPtr tlsConfig)
    : Base(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {}

constant::ProxyInfo GostRelay::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  info.SMUX = option_.Mux;
  return info;
}

// Returns a connection ready for the relay request. The layers go on in a fixed order, TCP, TLS,
// smux, each replacing conn with its wrapper, so later bytes pass through all of them.
Task<Result<net::ConnPtr>> GostRelay::dialRelayServer(const Context& ctx, const std::string& target) {
  std::string address;
  if (!option_.Server.empty()) {
    if (option_.Port <= 0) co_return Fail(Error::New("gost relay server and port are required"));
    address = JoinHostPort(option_.Server, std::to_string(option_.Port));
  } else if (option_.Port == 0 && option_.Forward) {
    // With neither server nor port, forward mode dials the target itself. NewGostRelay() refuses
    // such options, so this applies only to objects constructed directly.
    address = target;
  } else {
    co_return Fail(Error::New("gost relay server and port are required"));
  }
  std::string network = "tcp";
  auto c = co_await dialer_->DialContext(ctx, network, address);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);
  if (tlsConfig_) {
    // A browser name (or the process-wide one when the entry names none) shapes the hello like
    // that browser's; otherwise the standard client speaks.
    if (auto fp = tls::GetFingerprint(option_.ClientFingerprint)) {
      auto t = co_await tls::Handshake(ctx, conn, tls::UConfig(*tlsConfig_), fp);
      if (!t) co_return Fail(t.error());  // the handshake closed conn
      conn = std::move(*t);
    } else {
      auto t = co_await ca::Client(ctx, conn, tlsConfig_);
      if (!t) {
        (void)conn->Close();
        co_return Fail(t.error());
      }
      conn = std::move(*t);
    }
  }
  // Added after TLS so that the smux frames travel encrypted when both are on.
  if (option_.Mux) {
    auto m = co_await gost::NewMuxConn(conn);
    if (!m) {
      (void)conn->Close();
      co_return Fail(m.error());
    }
    conn = std::move(*m);
  }
  co_return conn;
}

Task<Result<net::ConnPtr>> GostRelay::request(const Context& ctx, std::string target, bool udp) {
  gost::RelayRequest req;
  // In forward mode the request carries no target; it is still passed to dialRelayServer() below,
  // which may need it as the address.
  if (!option_.Forward) req.target = target;
  req.udp = udp;
  req.username = option_.Username;
  req.password = option_.Password;
  // Bad credentials or targets fail before anything is dialed or written.
  auto bytes = gost::EncodeRelayRequest(req);
  if (!bytes) co_return Fail(bytes.error());
  auto c = co_await dialRelayServer(ctx, target);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);
  HandshakeGuard guard(ctx, conn);
  Result<void> r;
  auto w = co_await conn->Write(*bytes);
  if (w) {
    r = co_await gost::ReadRelayResponse(*conn);
  } else {
    r = Fail(w.error());
  }
  // Finish() runs before the result is judged, and its error replaces whatever the exchange
  // returned, even a success.
  if (auto cerr = guard.Finish()) r = Fail(*cerr);
  if (!r) {
    (void)conn->Close();
    co_return Fail(r.error());
  }
  co_return conn;
}

Task<Result<net::ConnPtr>> GostRelay::DialRelay(const Context& ctx, std::string network, std::string target) {
  // A prefix test, so "tcp4" and "tcp6" pass as well as "tcp".
  if (!network.starts_with("tcp")) co_return Fail(Errorf("gost relay only supports tcp dial, got %s", network));
  co_return co_await request(ctx, target, false);
}

Task<Result<net::PacketConnPtr>> GostRelay::ListenRelayPacket(const Context& ctx, std::string network,
                                                              AddrPort target) {
  if (!network.starts_with("udp")) {
    co_return Fail(Errorf("gost relay only supports udp packet dial, got %s", network));
  }
  if (!target.addr.IsValid()) co_return Fail(Error::New("gost relay udp target address is required"));
  NetAddr to = NetAddr::Udp(target);
  // Taken before `to` is moved into the packet connection, so the request and the datagram binding
  // name the same address.
  std::string text = to.ap.String();
  auto c = co_await request(ctx, text, true);
  if (!c) co_return Fail(c.error());
  co_return gost::NewRelayPacketConn(std::move(*c), std::move(to));
}

Task<Result<constant::ConnPtr>> GostRelay::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  std::string network = "tcp";
  std::string target = metadata.RemoteAddress();
  auto c = co_await DialRelay(ctx, network, target);
  if (!c) co_return Fail(Errorf("%s connect error: %w", name_, c.error()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> GostRelay::ListenPacketContext(const Context& ctx,
                                                                     const constant::Metadata& metadata) {
  // metadata is const, so resolution works on a copy, and the target below is read from that copy.
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  std::string network = "udp";
  AddrPort target{m.DstIP.Unmap(), m.DstPort};
  auto pc = co_await ListenRelayPacket(ctx, network, target);
  if (!pc) co_return Fail(Errorf("%s udp connect error: %w", name_, pc.error()));
  // shared_from_this() needs the adapter to be owned by a shared_ptr already, which NewGostRelay()
  // ensures with make_shared.
  ProxyAdapterPtr self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), self);
}

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option) {
  if (option.Server.empty() || option.Port < 1 || option.Port > 65535) {
    return Fail(Errorf("gost-relay %s requires a valid server and port", option.Name));
  }
  ca::TLSConfigPtr tlsConfig;
  if (option.TLS) {
    std::string sni = option.SNI.empty() ? option.Server : option.SNI;
    auto cfg =
        NewClientTLSConfig(sni, option.SkipCertVerify, option.Fingerprint, option.Certificate, option.PrivateKey);
    if (!cfg) return Fail(cfg.error());
    tlsConfig = std::move(*cfg);
  }
  BaseOption b = NewBaseOption(option, option.Name, JoinHostPort(option.Server, std::to_string(option.Port)),
                               constant::AdapterType::GostRelay, option.UDP);
  auto g = std::make_shared<GostRelay>(std::move(b), option, std::move(tlsConfig));
  g->SetDialer(option.NewDialer(g->DialOptions()));
  return g;
}

}  // namespace vantorel::outbound
