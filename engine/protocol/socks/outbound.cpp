#include "protocol/socks/outbound.h"

#include "adapter/outbound/tls_common.h"
#include "common/runtime.h"
#include "component/ca/tls_conn.h"

namespace vantorel::outbound {

// The Error is allocated once and never freed, so the returned reference stays valid even while
// static objects are being destroyed.
const Error& ErrInvalidUDPBindAddress() {
  static const Error& e = *new Error(Error::New("invalid UDP bind address"));
  return e;
}
const Error& ErrParseUDPAddr() {
  static const Error& e = *new Error(Error::New("parse udp addr error"));
  return e;
}

namespace {

// One UDP association: datagrams go to (and are taken only from) the relay the server named; the
// control connection's life is the association's.
class SocksPacketConn final : public net::PacketConn {
 public:
  // relay is kept in two forms: relay_ for comparing senders in ReadFrom, and relayTo_ as the
  // ready-made destination for WriteTo.
  SocksPacketConn(net::PacketConnPtr pc, AddrPort relay, net::ConnPtr tcp)
      : pc_(std::move(pc)), relay_(relay), relayTo_(NetAddr::Udp(relay)), tcp_(std::move(tcp)) {}

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(b);
      if (!r) co_return Fail(r.error());
      // Only the relay speaks for the association; anything else on the socket is dropped.
      const auto& from = r->second.ap;
      // Both addresses are unmapped first, because a dual-stack socket reports an IPv4 sender in
      // IPv4-mapped IPv6 form, which would not equal the plain IPv4 relay and would drop valid
      // replies.
      if (from.addr.Unmap() != relay_.addr.Unmap() || from.port != relay_.port) continue;
      auto d = socks5::DecodeUDPPacket(b.first(r->first));
      if (!d) co_return Fail(d.error());
      socks5::Addr src(d->addr);
      // A NetAddr source needs an IP, so a datagram whose header carries a host name ends this
      // read with an error instead of being skipped.
      if (src.Type() == socks5::AtypDomainName) co_return Fail(ErrParseUDPAddr());
      size_t n = d->payload.size();
      // The payload can overlap b, since it was decoded from there, hence memmove and not memcpy.
      // An IPv4 header takes 2 + 1 + 1 + 4 + 2 = 10 bytes, so a 110-byte datagram leaves 100
      // bytes, moved to the front of b.
      std::memmove(b.data(), d->payload.data(), n);
      co_return std::pair<size_t, NetAddr>{n, NetAddr::Udp(AddrPort{src.IP().Unmap(), src.Port()})};
    }
  }

  // The final destination travels only in the SOCKS header; the datagram itself goes to the relay
  // whatever the value of to.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    auto pkt = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(to), b);
    if (!pkt) co_return Fail(pkt.error());
    auto bytes = pkt->Bytes();
    co_return co_await pc_->WriteTo(bytes, relayTo_);
  }

  // Closing the control connection also makes the watcher task's pending read fail, which lets
  // that task end and release its references. Only the result of closing the datagram socket is
  // reported.
  Result<void> Close() override {
    (void)tcp_->Close();
    return pc_->Close();
  }
  NetAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return pc_->SetWriteDeadline(t); }
  int NativeHandle() const override { return pc_->NativeHandle(); }
  asio::any_io_executor Executor() const override { return pc_->Executor(); }

 private:
  net::PacketConnPtr pc_;
  AddrPort relay_;
  NetAddr relayTo_;
  net::ConnPtr tcp_;
};

}  // namespace

Result<socks5::Addr> SerializesSocksAddr(const constant::Metadata& metadata) {
  if (!metadata.Host.empty() || !metadata.DstIP.IsValid()) {
    if (metadata.Host.size() > 255)
      return Fail(Errorf("%w: host name longer than 255 bytes", socks5::ErrAddressInvalid()));
    // A host text is always sent as a name, even when it looks like an IP.
    std::array<std::byte, socks5::kMaxAddrLen> out{};
    out[0] = std::byte{socks5::AtypDomainName};
    out[1] = std::byte(uint8_t(metadata.Host.size()));
    std::memcpy(out.data() + 2, metadata.Host.data(), metadata.Host.size());
    out[metadata.Host.size() + 2] = std::byte(uint8_t(metadata.DstPort >> 8));
    out[metadata.Host.size() + 3] = std::byte(uint8_t(metadata.DstPort));
    return socks5::Addr(socks5::AddrView(out.data(), metadata.Host.size() + 4));
  }
  IPAddr ip = metadata.DstIP;
  if (ip.Is4()) return socks5::AddrFromStdAddrPort(ip, metadata.DstPort);
  // Any other IP, an IPv4-mapped one included, goes as 16 bytes.
  return socks5::AddrFromStdAddrPort(IPAddr::V6(ip.As16()), metadata.DstPort);
}

Task<Result<socks5::Addr>> ClientHandshakeContext(const Context& ctx, net::ConnPtr conn, socks5::Addr addr,
                                                  socks5::Command command,
                                                  std::optional<socks5::Credentials> credentials) {
  // The guard has to exist before the handshake starts so that a cancellation can interrupt it.
  // Finish is consulted before r because a cancelled handshake fails with a mere I/O error from
  // the closed connection, while the caller should see the cancellation.
  HandshakeGuard guard(ctx, conn);
  auto r = co_await socks5::ClientHandshake(*conn, addr, command, credentials);
  if (auto cerr = guard.Finish()) co_return Fail(*cerr);
  co_return r;
}

Socks5::Socks5(BaseOption base, Socks5Option option, ca::TLSConfigPtr tlsConfig)
    : Base(std::move(base)), option_(std::move(option)), tlsConfig_(std::move(tlsConfig)) {}

// Without a user name no credentials are offered at all, and a configured password is then
// ignored.
std::optional<socks5::Credentials> Socks5::credentials() const {
  if (option_.UserName.empty()) return std::nullopt;
  return socks5::Credentials{option_.UserName, option_.Password};
}

constant::ProxyInfo Socks5::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Used for the UDP control connection; streams get their TLS layer in StreamConnContext instead.
Task<Result<net::ConnPtr>> Socks5::dialServer(const Context& ctx) {
  std::string network = "tcp";
  auto c = co_await dialer_->DialContext(ctx, network, addr_);
  if (!c) co_return Fail(Errorf("%s connect error: %w", addr_, c.error()));
  net::ConnPtr conn = std::move(*c);
  if (tlsConfig_) {
    auto t = co_await ca::Client(ctx, conn, tlsConfig_);
    // The caller receives only the error, so the raw connection has to be closed here.
    if (!t) {
      (void)conn->Close();
      co_return Fail(Errorf("%s connect error: %w", addr_, t.error()));
    }
    conn = std::move(*t);
  }
  co_return conn;
}

// Failures return without an explicit close of conn, so the caller keeps that duty. TLS comes
// before the SOCKS handshake, which keeps the credentials inside the encrypted stream.
Task<Result<net::ConnPtr>> Socks5::StreamConnContext(const Context& ctx, net::ConnPtr conn,
                                                     const constant::Metadata& metadata) {
  if (tlsConfig_) {
    auto t = co_await ca::Client(ctx, conn, tlsConfig_);
    if (!t) co_return Fail(Errorf("%s connect error: %w", addr_, t.error()));
    conn = std::move(*t);
  }
  auto addr = SerializesSocksAddr(metadata);
  if (!addr) co_return Fail(addr.error());
  auto creds = credentials();
  auto r = co_await ClientHandshakeContext(ctx, conn, *addr, socks5::Command::Connect, creds);
  if (!r) co_return Fail(r.error());
  co_return conn;
}

Task<Result<constant::ConnPtr>> Socks5::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  co_return co_await DialStream(ctx, metadata, &Socks5::StreamConnContext);
}

Task<Result<constant::PacketConnPtr>> Socks5::ListenPacketContext(const Context& ctx,
                                                                  const constant::Metadata& metadata) {
  // ResolveUDP works on a copy because metadata is const; if it fails, no connection to the server
  // is opened.
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto c = co_await dialServer(ctx);
  if (!c) co_return Fail(c.error());
  net::ConnPtr ctrl = std::move(*c);
  // From here until the watcher task takes over, every failure has to go through this helper, or
  // the control connection would stay open.
  auto fail = [&](Error e) {
    (void)ctrl->Close();
    return Fail(std::move(e));
  };

  // An all-zero address and port tell the server that the client does not yet know where its
  // datagrams will come from; the UDP socket is opened only later.
  auto any = socks5::AddrFromStdAddrPort(IPAddr::V4(0u), 0);
  auto creds = credentials();
  auto bound = co_await ClientHandshakeContext(ctx, ctrl, any, socks5::Command::UDPAssociate, creds);
  if (!bound) co_return fail(Errorf("client hanshake error: %w", bound.error()));
  // The relay has to be an IP, since ReadFrom compares senders with it.
  if (bound->Type() != socks5::AtypIPv4 && bound->Type() != socks5::AtypIPv6) {
    co_return fail(ErrInvalidUDPBindAddress());
  }
  AddrPort relay{bound->IP().Unmap(), bound->Port()};
  // A server may answer with the unspecified address, meaning its own host. Only the IP is
  // replaced: a reply of zeros with port 40000 becomes the server's IP with port 40000.
  if (relay.addr.IsUnspecified()) {
    std::string serverAddr = addr_;
    auto server = co_await ResolveUDPAddr(ctx, serverAddr, constant::DNSPrefer::IPv4Prefer);
    if (!server) co_return fail(server.error());
    relay.addr = server->addr.Unmap();
  }
  std::string udpNet = "udp", local;
  auto pc = co_await dialer_->ListenPacket(ctx, udpNet, local, relay);
  if (!pc) co_return fail(pc.error());
  net::PacketConnPtr udp = std::move(*pc);

  // The server ends the association by closing the control connection; then both sockets go,
  // so the next read on the packet connection fails.
  Spawn(ctrl->Executor(), [ctrl, udp]() -> Task<> {
    // Anything the server sends after the handshake is discarded; the loop only waits for the read
    // to fail. The task's captured pointers keep both sockets alive until then.
    std::array<std::byte, 512> sink{};
    for (;;) {
      auto r = co_await ctrl->Read(sink);
      if (!r) break;
    }
    (void)ctrl->Close();
    (void)udp->Close();
  });

  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto spc = std::make_shared<SocksPacketConn>(udp, relay, ctrl);
  co_return NewPacketConn(std::move(spc), self);
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  // Stays null when TLS is off, and that null is what dialServer and StreamConnContext test to
  // leave the connection plain.
  ca::TLSConfigPtr tlsConfig;
  if (option.TLS) {
    auto cfg = NewClientTLSConfig(option.Server, option.SkipCertVerify, option.Fingerprint, option.Certificate,
                                  option.PrivateKey);
    if (!cfg) return Fail(cfg.error());
    tlsConfig = std::move(*cfg);
  }
  BaseOption b = NewBaseOption(option, option.Name, JoinHostPort(option.Server, std::to_string(option.Port)),
                               constant::AdapterType::Socks5, option.UDP);
  auto s = std::make_shared<Socks5>(std::move(b), option, std::move(tlsConfig));
  // The dialer is set after construction because it is built from the object's own DialOptions.
  s->SetDialer(option.NewDialer(s->DialOptions()));
  return s;
}

}  // namespace vantorel::outbound
