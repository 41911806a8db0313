#include "protocol/vmess/outbound.h"

#include "common/log/log.h"
#include "common/net/packet.h"
#include "protocol/shadowsocks/crypto/kdf.h"
#include "transport/v2ray/gun.h"

namespace vantorel::outbound {

// The Error is allocated once and never freed, so the reference stays valid even while static
// objects are destroyed at exit.
const Error& ErrMismatchedRemote() {
  static const Error& e = *new Error(Error::New("udp packet dropped due to mismatched remote address"));
  return e;
}

// The sender reported by the inner connection is replaced by remote_: a plain UDP request has one
// destination, so replies are shown as coming from it.
Task<Result<std::pair<size_t, NetAddr>>> VmessPacketConn::ReadFrom(std::span<std::byte> b) {
  auto r = co_await pc_->ReadFrom(b);
  if (!r) co_return Fail(r.error());
  co_return std::pair{r->first, remote_};
}

Task<Result<net::Packet>> VmessPacketConn::WaitReadFrom() {
  auto p = co_await pc_->WaitReadFrom();
  if (!p) co_return Fail(p.error());
  p->from = remote_;
  co_return std::move(*p);
}

// Addresses are compared as text, so a domain and the IP address it resolves to count as
// different. The check comes before the lock, so a refused datagram does not wait. No return may
// be added between Lock and Unlock, or later writers would hang.
Task<Result<size_t>> VmessPacketConn::WriteTo(std::span<const std::byte> b, const NetAddr& to) {
  if (to.String() != remoteText_) co_return Fail(ErrMismatchedRemote());
  co_await write_.Lock();
  auto r = co_await pc_->WriteTo(b, remote_);
  write_.Unlock();
  co_return r;
}

Vmess::Vmess(BaseOption base, VmessOption option, std::shared_ptr<const vmess::VmessClient> client, V2RayTLS tls)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)), tls_(std::move(tls)) {
  auto hp = SplitHostPort(addr_);
  serverHost_ = hp ? hp->host : option_.Server;
  // Drawn once per adapter, so XUDP ids made from the same source address use the same key for the
  // adapter's lifetime.
  shadowsocks::crypto::RandomBytes(globalIdKey_);
}

Vmess::~Vmess() = default;

constant::ProxyInfo Vmess::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Closes only the shared gRPC client; connections already handed out over the plain dialer belong
// to their callers.
Result<void> Vmess::Close() {
  if (grpc_) return grpc_->Close();
  return {};
}

Error Vmess::connectError(const Error& cause) const {
  // Only the cause's text: the server address names where, the text says what.
  return Error::New(addr_ + " connect error: " + cause.Message());
}

Task<Result<net::ConnPtr>> Vmess::dialServer(const Context& ctx) {
  if (grpc_) {
    // The tunnel runs under the client, not under this dial's context.
    auto c = co_await grpc_->Dial();
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::move(*c));
  }
  std::string network = "tcp";
  co_return co_await dialer_->DialContext(ctx, network, addr_);
}

Task<Result<Vmess::Stream>> Vmess::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                     const constant::Metadata& metadata) {
  auto t = co_await StreamVmessTransport(ctx, std::move(conn), V2RayKind::VMess, option_.Network, option_.WSOpts,
                                         option_.HTTPOpts, option_.HTTP2Opts, tls_, serverHost_, addr_);
  if (!t) co_return Fail(t.error());
  conn = std::move(*t);

  // A layer that finishes its own setup with the first write (WebSocket early data, TCP Fast
  // Open) takes the request header along with the first payload; nothing is written now, so
  // there is nothing to tie to the dial's context either.
  bool early = conn->NeedHandshake();
  std::optional<HandshakeGuard> guard;
  if (!early) guard.emplace(ctx, conn);

  Result<Stream> out = Fail(Error::New("vmess: no request"));
  if (metadata.NetWork != constant::NetWork::UDP) {
    NetAddr dest;
    dest.network = "tcp";
    std::string host = metadata.String();
    if (auto ip = IPAddr::Parse(host)) {
      dest.ap = AddrPort{*ip, metadata.DstPort};
    } else {
      dest.host = std::move(host);
      dest.hostPort = metadata.DstPort;
    }
    auto c = co_await client_->OpenTcpRequest(conn, std::move(dest), early);
    if (c)
      out = Stream{std::move(*c), nullptr};
    else
      out = Fail(c.error());
  } else {
    auto udpAddr = metadata.UDPAddr();
    NetAddr dest = udpAddr ? *udpAddr : NetAddr{"udp", {}, metadata.String(), metadata.DstPort};
    Result<net::PacketConnPtr> pc = Fail(Error::New("vmess: no request"));
    if (xudp_) {
      vmess::GlobalId id{};
      if (metadata.SrcPort != 0 && metadata.SrcIP.IsValid()) {
        id = vmess::GlobalIdOf(globalIdKey_, NetAddr::Udp(AddrPort{metadata.SrcIP, metadata.SrcPort}));
      }
      pc = co_await vmess::OpenXudpRequest(*client_, conn, dest, id, early);
    } else if (option_.PacketAddr) {
      NetAddr special{"udp", {}, std::string(vmess::kPacketAddrDomain), vmess::kPacketAddrPort};
      pc = co_await vmess::OpenUdpRequest(*client_, conn, special, early);
      if (pc) pc = net::PacketConnPtr(std::make_shared<vmess::PacketAddressConn>(std::move(*pc)));
    } else {
      pc = co_await vmess::OpenUdpRequest(*client_, conn, dest, early);
      // Plain VMess UDP reaches only the request's destination: datagrams to any other address
      // are refused rather than sent there.
      if (pc) pc = net::PacketConnPtr(std::make_shared<VmessPacketConn>(std::move(*pc), dest));
    }
    if (pc)
      out = Stream{nullptr, std::move(*pc)};
    else
      out = Fail(pc.error());
  }
  if (guard) {
    if (auto cerr = guard->Finish()) co_return Fail(*cerr);
  }
  co_return out;
}

Task<Result<Vmess::Stream>> Vmess::dialStream(const Context& ctx, const constant::Metadata& metadata) {
  auto c = co_await dialServer(ctx);
  if (!c) co_return Fail(connectError(c.error()));
  // raw stays here as a second reference, because StreamConnContext consumes the one it is given;
  // without it a failed setup could not be closed below.
  net::ConnPtr raw = std::move(*c);
  auto s = co_await StreamConnContext(ctx, raw, metadata);
  if (!s) {
    (void)raw->Close();
    co_return Fail(connectError(s.error()));
  }
  co_return std::move(*s);
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto s = co_await dialStream(ctx, metadata);
  if (!s) co_return Fail(s.error());
  // Needs metadata that is not UDP: for UDP the stream holds only packets and conn would be null.
  co_return NewConn(std::move(s->conn), *this);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(const Context& ctx,
                                                                 const constant::Metadata& metadata) {
  constant::Metadata m = metadata;
  // Set on a copy, since StreamConnContext picks the UDP request by this field.
  m.NetWork = constant::NetWork::UDP;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto s = co_await dialStream(ctx, m);
  if (!s) co_return Fail(s.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  // Datagrams of one flow share the request's stream: writes are serialised so each stays whole
  // (the command-2 connection does that itself).
  net::PacketConnPtr pc = std::move(s->packets);
  if (!dynamic_cast<VmessPacketConn*>(pc.get())) pc = net::NewThreadSafePacketConn(std::move(pc));
  co_return NewPacketConn(std::move(pc), self);
}

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option) {
  VmessOption opt = option;
  std::string security = opt.Cipher;
  for (auto& ch : security) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  vmess::ClientOptions co;
  co.globalPadding = opt.GlobalPadding;
  co.authenticatedLength = opt.AuthenticatedLength;  // the clock: the engine's, by default
  auto client = vmess::VmessClient::New(opt.UUID, security, opt.AlterID, std::move(co));
  if (!client) return Fail(client.error());

  if (opt.PacketEncoding == "xudp")
    opt.XUDP = true;
  else if (opt.PacketEncoding == "packetaddr" || opt.PacketEncoding == "packet")
    opt.PacketAddr = true;
  if (opt.XUDP) opt.PacketAddr = false;

  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Vmess, opt.UDP);
  b.XUDP = opt.XUDP;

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
  // The client logs, once, a legacy header or a body without integrity protection.
  if (opt.TLS) WarnTLSKeys(opt.Name, tls);
  auto v = std::make_shared<Vmess>(std::move(b), opt, std::move(*client), std::move(tls));
  v->SetDialer(opt.NewDialer(v->DialOptions()));
  if (opt.Network == "grpc") v->grpc_ = NewGrpcClient(V2RayKind::VMess, opt.GrpcOpts, v->tls_, addr, v->GetDialer());
  return v;
}

}  // namespace vantorel::outbound
