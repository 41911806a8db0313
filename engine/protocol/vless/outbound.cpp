#include "protocol/vless/outbound.h"

#include "common/net/packet.h"
#include "common/utils/uuid.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "protocol/vless/packet.h"
#include "transport/v2ray/gun.h"

namespace vantorel::outbound {

namespace {

// Only the cause's text: the server address says where, the text says what.
Error connectError(const std::string& addr, const Error& cause) {
  return Error::New(addr + " connect error: " + cause.Message());
}

}  // namespace

Vless::Vless(BaseOption base, VlessOption option, vless::Client client, V2RayTLS tls,
             vless::encryption::ClientInstancePtr encryption)
    : Base(std::move(base)),
      option_(std::move(option)),
      client_(std::move(client)),
      tls_(std::move(tls)),
      encryption_(std::move(encryption)) {
  // Drawn once per instance, so the ids derived for a source in ListenPacketContext stay
  // comparable across the flows of this outbound but not across outbounds.
  shadowsocks::crypto::RandomBytes(globalIdKey_);
}

Vless::~Vless() = default;

constant::ProxyInfo Vless::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Both clients are tried even if the first fails to close. One error is returned unchanged and two
// are joined; with neither client set there is nothing to do and the call succeeds.
Result<void> Vless::Close() {
  std::vector<Error> errs;
  if (grpc_) {
    if (auto r = grpc_->Close(); !r) errs.push_back(r.error());
  }
  if (xhttp_) {
    if (auto r = xhttp_->Close(); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(Error::Join(std::move(errs)));
}

// The IP is used only when the host is empty, so a host wins when both are set. The result can be
// an error, for example for a 256-byte host.
Result<vless::DstAddr> Vless::DstAddrOf(const constant::Metadata& metadata, bool mux) {
  bool udp = metadata.NetWork == constant::NetWork::UDP;
  NetAddr a;
  if (metadata.Host.empty() && metadata.DstIP.IsValid()) {
    a.ap = AddrPort{metadata.DstIP, metadata.DstPort};
  } else {
    a.host = metadata.Host;
    a.hostPort = metadata.DstPort;
  }
  return vless::DstAddrOf(a, udp, mux);
}

// Yields the connection the transport layers start from: a gRPC stream, an XHTTP connection or a
// plain TCP dial to addr_. NewVless sets at most one of the two clients, so the order of the tests
// does not matter.
Task<Result<net::ConnPtr>> Vless::dialServer(const Context& ctx) {
  if (grpc_) {
    // The tunnel runs under the client, not under this dial's context.
    auto c = co_await grpc_->Dial();
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::move(*c));
  }
  // The XHTTP connection's requests run under the client; the dial context bounds the dial only.
  if (xhttp_) co_return co_await xhttp_->Dial(ctx);
  std::string network = "tcp";
  co_return co_await dialer_->DialContext(ctx, network, addr_);
}

Task<Result<net::ConnPtr>> Vless::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                    const constant::Metadata& metadata) {
  auto t = co_await StreamVmessTransport(ctx, std::move(conn), V2RayKind::VLESS, option_.Network, option_.WSOpts,
                                         option_.HTTPOpts, option_.HTTP2Opts, tls_, option_.Server, addr_);
  if (!t) co_return Fail(t.error());
  conn = std::move(*t);

  if (encryption_) {
    // The one exchange of this step (the VLESS header leaves with the first write): tied to the
    // dial's context.
    HandshakeGuard guard(ctx, conn);
    auto e = co_await encryption_->Handshake(conn);
    if (auto cerr = guard.Finish()) co_return Fail(*cerr);
    if (!e) co_return Fail(e.error());
    conn = std::move(*e);
  }
  Result<vless::DstAddr> dst = Fail(Error::New("vless: no destination"));
  if (metadata.NetWork != constant::NetWork::UDP) {
    dst = DstAddrOf(metadata, false);
  } else if (option_.PacketAddr) {
    NetAddr special{"udp", {}, std::string(vmess::kPacketAddrDomain), vmess::kPacketAddrPort};
    dst = vless::DstAddrOf(special, true, false);
  } else {
    // Only the destination's IP and port: a name was resolved before (ResolveUDP).
    NetAddr a;
    a.ap = AddrPort{metadata.DstIP, metadata.DstPort};
    dst = vless::DstAddrOf(a, true, xudp_);
  }
  if (!dst) co_return Fail(dst.error());
  co_return vless::NewConn(conn, client_, std::move(*dst));
}

Task<Result<net::ConnPtr>> Vless::dialStream(const Context& ctx, const constant::Metadata& metadata) {
  auto c = co_await dialServer(ctx);
  if (!c) co_return Fail(connectError(addr_, c.error()));
  // A second reference is kept because StreamConnContext consumes its argument and leaves closing
  // to the caller. Without it the failure branch would have nothing to close.
  net::ConnPtr raw = std::move(*c);
  auto s = co_await StreamConnContext(ctx, raw, metadata);
  if (!s) {
    (void)raw->Close();
    co_return Fail(connectError(addr_, s.error()));
  }
  co_return std::move(*s);
}

Task<Result<constant::ConnPtr>> Vless::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto s = co_await dialStream(ctx, metadata);
  if (!s) co_return Fail(s.error());
  co_return NewConn(std::move(*s), *this);
}

Task<Result<constant::PacketConnPtr>> Vless::ListenPacketContext(const Context& ctx,
                                                                 const constant::Metadata& metadata) {
  // Works on a copy since the caller's metadata is const. The network is forced to UDP because
  // StreamConnContext chooses the destination form by it, and resolving comes before dialling
  // because that code reads only DstIP.
  constant::Metadata m = metadata;
  m.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto s = co_await dialStream(ctx, m);
  if (!s) co_return Fail(s.error());
  NetAddr dest = NetAddr::Udp(AddrPort{m.DstIP, m.DstPort});
  net::PacketConnPtr pc;
  if (xudp_) {
    vmess::GlobalId id{};
    // The id stays zeroed unless both source address and port are known. Otherwise it is derived
    // from the source under globalIdKey_, so the same source gives the same id again.
    if (m.SrcPort != 0 && m.SrcIP.IsValid()) {
      id = vmess::GlobalIdOf(globalIdKey_, NetAddr::Udp(AddrPort{m.SrcIP, m.SrcPort}));
    }
    pc = std::make_shared<vmess::XudpConn>(std::move(*s), dest, id);
  } else if (option_.PacketAddr) {
    auto inner = std::make_shared<vless::PacketConn>(std::move(*s), dest, false);
    pc = std::make_shared<vmess::PacketAddressConn>(std::move(inner));
  } else {
    pc = std::make_shared<vless::PacketConn>(std::move(*s), dest);
  }
  // shared_from_this needs the object to be owned by a shared_ptr already, which NewVless ensures
  // with make_shared.
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // Datagrams of one flow share the request's stream: writes are serialised so each stays whole.
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), self);
}

Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option) {
  VlessOption opt = option;

  // Flow: a name of 16 characters or more must begin with the Vision flow's; a shorter one is
  // ignored.
  std::shared_ptr<const vless::Addons> addons;
  if (opt.Flow.size() >= vless::kFlowVision.size()) {
    std::string cut = opt.Flow.substr(0, vless::kFlowVision.size());
    if (cut != vless::kFlowVision) return Fail(Errorf("unsupported xtls flow type: %s", cut));
    addons = std::make_shared<const vless::Addons>(vless::Addons{std::string(vless::kFlowVision), {}});
  }

  // Packet encoding: XUDP unless "packet"/"packetaddr" or packet-addr asks otherwise.
  if (opt.PacketEncoding == "packetaddr" || opt.PacketEncoding == "packet") {
    opt.PacketAddr = true;
    opt.XUDP = false;
  } else if (!opt.PacketAddr) {
    opt.XUDP = true;
  }
  if (opt.XUDP) opt.PacketAddr = false;

  vless::Client client;
  auto uuid = utils::UUIDMap(opt.UUID);
  std::memcpy(client.id.data(), uuid.data, client.id.size());
  client.addons = std::move(addons);

  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Vless, opt.UDP);
  b.XUDP = opt.XUDP;

  auto encryption = vless::encryption::NewClient(opt.Encryption);
  if (!encryption) return Fail(encryption.error());

  V2RayTLS tls;
  tls.TLS = opt.TLS;
  tls.ServerName = opt.ServerName;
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

  if (opt.Network == "h2") DefaultH2Hosts(opt.HTTP2Opts);
  if (opt.TLS) WarnTLSKeys(opt.Name, tls);
  auto v = std::make_shared<Vless>(std::move(b), opt, std::move(client), std::move(tls), std::move(*encryption));
  v->SetDialer(opt.NewDialer(v->DialOptions()));
  if (opt.Network == "grpc") v->grpc_ = NewGrpcClient(V2RayKind::VLESS, opt.GrpcOpts, v->tls_, addr, v->GetDialer());
  if (opt.Network == "xhttp") {
    auto x =
        NewXHTTPClient(opt.XHTTPOpts, XHTTPEndpoint{opt.Server, opt.Port, v->tls_}, v->GetDialer(), v->DialOptions());
    if (!x) return Fail(x.error());
    v->xhttp_ = std::move(*x);
  }
  return v;
}

}  // namespace vantorel::outbound
