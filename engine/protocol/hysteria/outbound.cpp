#include "protocol/hysteria/outbound.h"

#include "common/structure/decoder.h"
#include "common/utils/strings.h"
#include "component/ca/config.h"
#include "component/ech/ech.h"
#include "protocol/hysteria/obfs/obfs.h"
#include "transport/congestion/brutal.h"

namespace vantorel::outbound {

namespace {

using namespace std::chrono_literals;

// One megabit per second is 1,000,000 / 8 = 125,000 bytes per second.
constexpr uint64_t kMbpsToBps = 125000;
constexpr int kDefaultHopIntervalSeconds = 10;
constexpr quic::ByteCount kBrutalDatagramSize = 1252;

// The packet dialer of one dial: sockets from the adapter's dialer with the dial's context, the
// server resolved with the adapter's IP-version choice, and the dial's own TLS configuration when
// ECH applies. QUIC dialing itself runs under a context that is never cancelled, so a handshake
// outlives the dial that started it.
class hyDialerWithContext final : public hysteria::PacketDialer {
 public:
  hyDialerWithContext(Context ctx, constant::DialerPtr dialer, constant::DNSPrefer prefer, ECHConfigPtr ech)
      : ctx_(std::move(ctx)), dialer_(std::move(dialer)), prefer_(prefer), ech_(std::move(ech)) {}

  Task<Result<net::PacketConnPtr>> ListenPacket(const NetAddr& remote) override {
    AddrPort hint = remote.ap;
    // Port hopping opens sockets long after the dial that made the connection has returned and
    // its context has ended: those must not fail for that.
    const Context ctx = ctx_.Done() ? Context::Background() : ctx_;
    co_return co_await dialer_->ListenPacket(ctx, "udp", "", hint);
  }
  Context DialContext() const override { return Context::Background(); }
  Task<Result<NetAddr>> RemoteAddr(std::string address) override {
    // Resolving keeps the dial's own context, unlike DialContext, which hands out one that never
    // ends.
    auto ap = co_await ResolveUDPAddr(ctx_, address, prefer_);
    if (!ap) co_return Fail(ap.error());
    co_return NetAddr::Udp(*ap);
  }
  Task<Result<tls::ConfigPtr>> TLSConfig(tls::ConfigPtr base) override {
    if (!ech_) co_return base;
    // ClientHandle changes the configuration it is given, and base is shared by all dials of the
    // adapter, so ECH is applied to a private copy. Without ECH, base itself is returned.
    auto copy = std::make_shared<tls::Config>(*base);
    auto r = co_await ech::ClientHandle(ech_, ctx_, *copy);
    if (!r) co_return Fail(r.error());
    co_return tls::ConfigPtr(std::move(copy));
  }

 private:
  Context ctx_;
  constant::DialerPtr dialer_;
  constant::DNSPrefer prefer_;
  ECHConfigPtr ech_;
};

// A UDP session of the client as the engine's packet connection.
class hyPacketConn final : public net::PacketConn {
 public:
  explicit hyPacketConn(hysteria::core::UDPConnPtr c) : c_(std::move(c)) {}
  // Destruction after an explicit Close closes c_ a second time, so its Close has to tolerate
  // being repeated.
  ~hyPacketConn() override { (void)c_->Close(); }

  Task<Result<std::pair<size_t, NetAddr>>> ReadFrom(std::span<std::byte> b) override {
    auto r = co_await c_->ReadFrom();
    if (!r) co_return Fail(r.error());
    // A datagram larger than b is cut and its rest is lost: 1,500 bytes read into a 1,000-byte
    // buffer return 1,000.
    size_t n = std::min(r->first.size(), b.size());
    if (n) std::memcpy(b.data(), r->first.data(), n);
    co_return std::pair{n, senderAddr(r->second)};
  }
  Task<Result<net::Packet>> WaitReadFrom() override {
    auto r = co_await c_->ReadFrom();
    if (!r) co_return Fail(r.error());
    // An empty datagram still gets a buffer of one byte, so a buffer of size zero is never
    // requested; the packet's data stays empty.
    net::Packet p{buf::Buffer::New(std::max<size_t>(r->first.size(), 1)), senderAddr(r->second)};
    p.data.Write(r->first);
    co_return p;
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const NetAddr& to) override {
    // A destination without a valid IP is passed on as name and port, unresolved.
    std::string dst = to.ap.IsValid() ? to.ap.String() : JoinHostPort(to.host, std::to_string(to.hostPort));
    auto r = co_await c_->WriteTo(b, dst);
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetDeadline(net::TimePoint t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::TimePoint t) override { return c_->SetWriteDeadline(t); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  // A sender that is no IP literal gives an address without IP (the name kept).
  static NetAddr senderAddr(const std::string& text) {
    if (auto ap = AddrPort::Parse(text)) return NetAddr::Udp(*ap);
    NetAddr a{"udp", {}, {}, 0};
    // Text that does not split into host and port either leaves the address with port 0 and no
    // name.
    if (auto hp = hysteria::SplitHostPort(text)) {
      a.host = hp->host;
      a.hostPort = hp->port;
    }
    return a;
  }

  hysteria::core::UDPConnPtr c_;
};

}  // namespace

// Zero from StringToBps counts as a parse failure, so an empty, malformed or zero rate is refused.
// The upload rate is checked first, and its error hides one in the download rate.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Fail(Errorf("invaild upload speed: %s", Up));
  uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Fail(Errorf("invaild download speed: %s", Down));
  return std::pair{up, down};
}

Hysteria::Hysteria(BaseOption base, HysteriaOption option, tls::ConfigPtr tlsConfig, quic::ConfigPtr quicConfig,
                   ECHConfigPtr ech)
    : Base(std::move(base)),
      option_(std::move(option)),
      tlsConfig_(std::move(tlsConfig)),
      quicConfig_(std::move(quicConfig)),
      ech_(std::move(ech)) {}

Hysteria::~Hysteria() { (void)Close(); }

constant::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Hysteria::Close() {
  // The constructor leaves client_ unset and NewHysteria assigns it afterwards, so an adapter
  // destroyed in between has nothing to close.
  if (!client_) return {};
  return client_->Close();
}

hysteria::core::PacketDialerFor Hysteria::packetDialerFor() {
  return [dialer = GetDialer(), prefer = Prefer(), ech = ech_](const Context& ctx) -> hysteria::PacketDialerPtr {
    return std::make_shared<hyDialerWithContext>(ctx, dialer, prefer, ech);
  };
}

Task<Result<constant::ConnPtr>> Hysteria::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  std::string host = !metadata.Host.empty()     ? metadata.Host
                     : metadata.DstIP.IsValid() ? metadata.DstIP.String()
                                                : std::string("<nil>");
  auto c = co_await client_->DialTCP(ctx, host, metadata.DstPort, packetDialerFor());
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(const Context& ctx,
                                                                    const constant::Metadata& metadata) {
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto s = co_await client_->DialUDP(ctx, packetDialerFor());
  if (!s) co_return Fail(s.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::make_shared<hyPacketConn>(std::move(*s)), self);
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  HysteriaOption opt = option;
  const std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));

  auto tlsBase = std::make_shared<ca::TLSConfig>();
  tlsBase->ServerName = opt.SNI.empty() ? opt.Server : opt.SNI;
  tlsBase->InsecureSkipVerify = opt.SkipCertVerify;
  tlsBase->NextProtos = opt.ALPN && !opt.ALPN->empty() ? *opt.ALPN : std::vector<std::string>{"hysteria"};
  ca::Option caOpt;
  caOpt.TLSConfig = tlsBase;
  caOpt.Fingerprint = opt.Fingerprint;
  caOpt.Certificate = opt.Certificate;
  caOpt.PrivateKey = opt.PrivateKey;
  auto completed = ca::GetTLSConfig(caOpt);
  if (!completed) return Fail(completed.error());
  auto tlsConfig = std::make_shared<tls::Config>();
  tlsConfig->Base = **completed;
  tlsConfig->MinVersion = tls::kVersionTLS13;

  auto ech = Parse(opt.ECHOpts);
  if (!ech) return Fail(ech.error());

  auto qc = std::make_shared<quic::Config>();
  if (opt.ReceiveWindowConn > 0) {
    qc->InitialStreamReceiveWindow = qc->MaxStreamReceiveWindow = uint64_t(opt.ReceiveWindowConn);
  } else {
    qc->InitialStreamReceiveWindow = 1572864;
    qc->MaxStreamReceiveWindow = 15728640;
  }
  if (opt.ReceiveWindow > 0) {
    qc->InitialConnectionReceiveWindow = qc->MaxConnectionReceiveWindow = uint64_t(opt.ReceiveWindow);
  } else {
    qc->InitialConnectionReceiveWindow = 6710886;
    qc->MaxConnectionReceiveWindow = 67108864;
  }
  qc->KeepAlivePeriod = 10s;
  qc->DisablePathMTUDiscovery = opt.DisableMTUDiscovery;
  qc->EnableDatagrams = true;

  if (!opt.ObfsProtocol.empty()) opt.Protocol = opt.ObfsProtocol;
  if (opt.Protocol.empty()) opt.Protocol = "udp";
  // 0 means the default; a negative interval would give the hop timer no period: one second.
  if (opt.HopInterval == 0) opt.HopInterval = kDefaultHopIntervalSeconds;
  if (opt.HopInterval < 0) opt.HopInterval = 1;

  std::vector<std::byte> auth;
  if (!opt.Auth.empty()) {
    auto decoded = structure::detail::decodeBase64("auth", opt.Auth);
    if (!decoded) return Fail(decoded.error());
    for (uint8_t v : *decoded) auth.push_back(std::byte(v));
  } else {
    auto b = std::as_bytes(std::span(opt.AuthString.data(), opt.AuthString.size()));
    auth.assign(b.begin(), b.end());
  }
  hysteria::obfs::ObfuscatorPtr obfuscator;
  if (!opt.Obfs.empty()) obfuscator = std::make_shared<hysteria::obfs::XPlusObfuscator>(std::string_view(opt.Obfs));

  auto speed = opt.Speed();
  if (!speed) return Fail(speed.error());
  const uint64_t up = opt.UpSpeed != 0 ? uint64_t(opt.UpSpeed) * kMbpsToBps : speed->first;
  const uint64_t down = opt.DownSpeed != 0 ? uint64_t(opt.DownSpeed) * kMbpsToBps : speed->second;

  hysteria::core::ClientConfig cc;
  cc.ServerAddr = addr;
  cc.ServerPorts = opt.Ports;
  cc.Protocol = opt.Protocol;
  cc.SendBPS = up;
  cc.RecvBPS = down;
  cc.Auth = std::move(auth);
  cc.Congestion = [](uint64_t bps) -> quic::CongestionControlPtr {
    auto s = std::make_unique<congestion::brutal::BrutalSender>(bps);
    s->SetMaxDatagramSize(kBrutalDatagramSize);
    return s;
  };
  cc.Obfuscator = std::move(obfuscator);
  cc.TLS = tlsConfig;
  cc.QUIC = qc;
  cc.HopInterval = std::chrono::seconds(opt.HopInterval);
  cc.FastOpen = opt.FastOpen;

  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Hysteria, true);
  b.XUDP = false;
  b.TFO = opt.FastOpen;
  b.MPTCP = false;
  auto h = std::make_shared<Hysteria>(std::move(b), opt, tlsConfig, qc, std::move(*ech));
  h->SetDialer(opt.NewDialer(h->DialOptions()));
  h->clientConfig_ = cc;
  h->client_ = std::make_shared<hysteria::core::Client>(std::move(cc));
  return h;
}

}  // namespace vantorel::outbound
