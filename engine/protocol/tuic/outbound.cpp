#include "protocol/tuic/outbound.h"

#include <cmath>

#include "common/net/packet.h"
#include "common/utils/uuid.h"
#include "component/ca/config.h"
#include "component/ca/fingerprint.h"
#include "component/ech/ech.h"
#include "component/tls/conn.h"
#include "protocol/tuic/v4/client.h"
#include "protocol/tuic/v5/client.h"
#include "protocol/tuic/v5/protocol.h"
#include "transport/congestion/controller.h"
#include "transport/quic/dial.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace vantorel::outbound {

Tuic::Tuic(BaseOption base, TuicOption option, std::shared_ptr<tls::Config> tlsConfig, quic::ConfigPtr quicConfig,
           ECHConfigPtr ech)
    : Base(std::move(base)),
      option_(std::move(option)),
      tlsConfig_(std::move(tlsConfig)),
      quicConfig_(std::move(quicConfig)),
      ech_(std::move(ech)) {}

Tuic::~Tuic() = default;

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Task<Result<quic::ConnectionPtr>> Tuic::dialQuic(const Context& ctx) {
  tls::ConfigPtr cfg = tlsConfig_;
  if (ech_) {
    auto copy = std::make_shared<tls::Config>(*tlsConfig_);
    auto r = co_await ech::ClientHandle(ech_, ctx, *copy);
    if (!r) co_return Fail(Errorf("resolve ECH config error: %w", r.error()));
    cfg = copy;
  }
  auto d = co_await quic::DialQuic(ctx, addr_, DialOptions(), GetDialer(), cfg, quicConfig_, option_.ReduceRtt);
  if (!d) co_return Fail(d.error());
  auto conn = d->second;
  congestion::SetCongestionController(*conn, option_.CongestionController, option_.CWND, option_.BBRProfile,
                                      *quicConfig_);
  co_return conn;
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto c = co_await pool_->DialContext(ctx, metadata);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(const Context& ctx,
                                                                const constant::Metadata& metadata) {
  // ResolveUDP works on a copy because the caller's metadata is const; the steps below must use
  // `m`, not `metadata`.
  constant::Metadata m = metadata;
  if (auto r = co_await ResolveUDP(ctx, m); !r) co_return Fail(r.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (option_.UDPOverStream) {
    // The stream is addressed to the magic host with no IP and port 0, which tells the server to
    // expect UDP framing. The real destination goes to the packet connection instead. The local
    // name hides the namespace only for plain uses; `uot::` still finds the namespace.
    constant::Metadata uot = m;
    // NewTuic lets only versions 1 and 2 through, so the other branch means version 1.
    uot.Host = std::string(option_.UDPOverStreamVersion == 2 ? uot::kMagicAddressV2 : uot::kMagicAddress);
    uot.DstIP = {};
    uot.DstPort = 0;
    auto s = co_await pool_->DialContext(ctx, uot);
    if (!s) co_return Fail(s.error());
    auto dst = socks5::AddrFromStdAddrPort(m.DstIP, m.DstPort);
    auto pc = uot::NewClientPacketConn(std::move(*s), option_.UDPOverStreamVersion, dst);
    co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(pc)), self);
  }
  auto pc = co_await pool_->ListenPacket(ctx, m);
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(std::move(*pc), self);
}

namespace {

// The certificate check of a hello that names no server: the chain is still verified for the
// name the hello would have carried, at the configuration's time.
Result<void> verifyUnsentName(const ca::ConnectionState& s, const std::string& name, const ca::CertPoolPtr& roots,
                              const ca::TimeFunc& now) {
  if (s.PeerCertificates.empty()) return Fail(Error::New("tls: server sent no certificate"));
  std::vector<ca::X509Ptr> intermediates;
  for (size_t i = 1; i < s.PeerCertificates.size(); i++) intermediates.push_back(s.PeerCertificates[i]);
  auto pool = roots ? roots : ca::GetCertPool();
  std::optional<std::chrono::system_clock::time_point> at;
  if (now) at = now();
  return ca::VerifyChain(pool->Store(), s.PeerCertificates[0].get(), intermediates, name, at);
}

}  // namespace

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  TuicOption opt = option;
  std::string addr = JoinHostPort(opt.Server, std::to_string(opt.Port));
  const std::string serverName = opt.SNI.empty() ? opt.Server : opt.SNI;

  // TLS 1.3 only, ALPN h3 unless given.
  auto tlsBase = std::make_shared<ca::TLSConfig>();
  tlsBase->ServerName = serverName;
  tlsBase->InsecureSkipVerify = opt.SkipCertVerify;
  tlsBase->NextProtos = opt.ALPN ? *opt.ALPN : std::vector<std::string>{"h3"};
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
  tlsConfig->ClientSessionCache = std::make_shared<tls::SessionCache>();
  tlsConfig->EnableEarlyData = opt.ReduceRtt;
  if (opt.DisableSni) {
    // No name goes out; the certificate is still checked for it unless checks are off or a pin
    // decides.
    tlsConfig->Base.ServerName.clear();
    auto previous = tlsConfig->Base.VerifyConnection;
    if (!opt.SkipCertVerify && opt.Fingerprint.empty()) {
      tlsConfig->Base.InsecureSkipVerify = true;
      auto roots = tlsConfig->Base.RootCAs;
      auto now = tlsConfig->Base.Time;
      tlsConfig->Base.VerifyConnection = [previous, serverName, roots,
                                          now](const ca::ConnectionState& s) -> Result<void> {
        if (auto r = verifyUnsentName(s, serverName, roots, now); !r) return r;
        return previous ? previous(s) : Result<void>{};
      };
    } else if (previous) {
      // A pin of a CA in the chain checks the leaf below it for the name, the one not sent: with
      // the connection's empty name any certificate that CA signed would do.
      tlsConfig->Base.VerifyConnection = [previous, serverName](const ca::ConnectionState& s) -> Result<void> {
        ca::ConnectionState named = s;
        named.ServerName = serverName;
        return previous(named);
      };
    }
  }

  if (opt.RequestTimeout == 0) opt.RequestTimeout = 8000;
  if (opt.HeartbeatInterval <= 0) opt.HeartbeatInterval = 10000;
  const auto relayMode = tuic::ParseUdpRelayMode(opt.UdpRelayMode);
  if (opt.MaxUdpRelayPacketSize == 0) opt.MaxUdpRelayPacketSize = 1252;
  if (opt.MaxOpenStreams == 0) opt.MaxOpenStreams = 100;
  if (opt.CWND == 0) opt.CWND = 32;

  const int overhead = int(opt.Token.empty() ? tuic::v5::kPacketOverhead : tuic::v4::PacketOverhead);
  if (opt.MaxDatagramFrameSize == 0) opt.MaxDatagramFrameSize = overhead + opt.MaxUdpRelayPacketSize;
  if (opt.MaxDatagramFrameSize > 1400) opt.MaxDatagramFrameSize = 1400;
  opt.MaxUdpRelayPacketSize = opt.MaxDatagramFrameSize - overhead;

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
  // The peer may open as many streams as we do, plus a tenth; never fewer than one.
  const int64_t incoming = int64_t(opt.MaxOpenStreams) + int64_t(std::ceil(double(opt.MaxOpenStreams) / 10.0));
  qc->MaxIncomingStreams = qc->MaxIncomingUniStreams = std::max<int64_t>(1, incoming);
  qc->KeepAlivePeriod = std::chrono::milliseconds(opt.HeartbeatInterval);
  qc->DisablePathMTUDiscovery = opt.DisableMTUDiscovery;
  qc->MaxDatagramFrameSize = uint64_t(opt.MaxDatagramFrameSize);
  qc->EnableDatagrams = true;

  if (!opt.Ip.empty()) addr = JoinHostPort(opt.Ip, std::to_string(opt.Port));

  auto ech = Parse(opt.ECHOpts);
  if (!ech) return Fail(ech.error());

  if (opt.UDPOverStreamVersion == 0) opt.UDPOverStreamVersion = 1;
  if (opt.UDPOverStreamVersion != 1 && opt.UDPOverStreamVersion != 2)
    return Fail(Errorf("tuic %s unknown udp over stream protocol version: %d", addr, opt.UDPOverStreamVersion));

  BaseOption b = NewBaseOption(opt, opt.Name, addr, constant::AdapterType::Tuic, true);
  b.TFO = opt.FastOpen;
  auto t = std::make_shared<Tuic>(std::move(b), opt, tlsConfig, qc, std::move(*ech));
  t->SetDialer(opt.NewDialer(t->DialOptions()));

  int64_t limit = opt.MaxOpenStreams == 100 ? 90 : opt.MaxOpenStreams;
  t->streamLimit_ = std::max<int64_t>(1, limit);
  std::weak_ptr<Tuic> weak = t;
  tuic::DialFunc dial = [weak](const Context& ctx) -> Task<Result<quic::ConnectionPtr>> {
    auto self = weak.lock();
    if (!self) co_return Fail(Error::New("tuic: outbound is gone"));
    co_return co_await self->dialQuic(ctx);
  };
  tuic::PoolClient::NewClientFunc make;
  if (!opt.Token.empty()) {
    auto o = std::make_shared<tuic::v4::ClientOption>();
    o->Token = tuic::v4::GenTKN(opt.Token);
    o->RelayMode = relayMode;
    o->RequestTimeout = std::chrono::milliseconds(opt.RequestTimeout);
    o->MaxUdpRelayPacketSize = size_t(opt.MaxUdpRelayPacketSize);
    o->FastOpen = opt.FastOpen;
    o->MaxOpenStreams = t->streamLimit_;
    t->clientRelaySize_ = o->MaxUdpRelayPacketSize;
    make = [o, dial](bool udp) { return tuic::v4::NewClient(o, udp, dial); };
  } else {
    auto o = std::make_shared<tuic::v5::ClientOption>();
    auto u = utils::UUID{};
    if (!utils::ParseUUID(opt.UUID, u)) u = utils::UUID{};
    std::copy(u.begin(), u.end(), o->Uuid.begin());
    o->Password = opt.Password;
    o->UdpRelayMode = relayMode;
    o->MaxUdpRelayPacketSize = std::min<size_t>(tuic::v5::kMaxFragmentSize, size_t(opt.MaxUdpRelayPacketSize));
    o->MaxOpenStreams = t->streamLimit_;
    t->clientRelaySize_ = o->MaxUdpRelayPacketSize;
    make = [o, dial](bool udp) { return tuic::v5::NewClient(o, udp, dial); };
  }
  t->pool_ = std::make_shared<tuic::PoolClient>(std::move(make));
  return t;
}

}  // namespace vantorel::outbound
