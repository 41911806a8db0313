/*
 * Turns a TUIC server record into listening sockets with a TUIC server on each, and adapts it to
 * two ways of starting one: the top-level record and the inbound kind. Both end in New, which
 * builds the handler, TLS settings and options once and then opens the addresses one by one.
 * Accepted TCP streams go to the shared frame handler and UDP packets straight to the tunnel, both
 * with the listener's additions. The returned listener owns the sockets and servers, and closing
 * or destroying it ends them.
 */
#include "protocol/tuic/server.h"

#include <atomic>
#include <vector>

#include "common/log/log.h"
#include "common/net/udp_conn.h"
#include "common/net/waiters.h"
#include "common/runtime.h"
#include "common/sockopt/sockopt.h"
#include "common/structure/marshal.h"
#include "common/utils/uuid.h"
#include "component/tls/server.h"
#include "frame/frame.h"
#include "frame/handler.h"
#include "frame/kind.h"
#include "frame/quic_tls.h"
#include "inbound/inbound.h"
#include "inbound/listen.h"
#include "protocol/tuic/service.h"
#include "protocol/tuic/v4/protocol.h"
#include "protocol/tuic/v5/protocol.h"
#include "transport/quic/quic.h"

namespace vantorel::tuic::server {

namespace {

using vantorel::inbound::Additions;

// Both versions' packet command with an IPv6 address and no data.
static_assert(v4::PacketOverhead == v5::kPacketOverhead);
constexpr size_t kPacketOverhead = v5::kPacketOverhead;
constexpr size_t kMaxDatagramFrame = 1400;

class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(TuicServer cfg) : cfg_(std::move(cfg)) {}
  ~Listener() override { (void)Close(); }

  std::vector<NetAddr> AddrList() const override {
    std::vector<NetAddr> out;
    for (const auto& s : sockets_) out.push_back(s->LocalAddr());
    return out;
  }
  Result<void> Close() override {
    // The destructor calls Close again, so a second call has to be harmless: it returns success
    // and touches nothing.
    if (closed_.exchange(true)) return {};
    // Servers stop before the sockets under them are closed. Each socket is closed even if one
    // before it failed, and the last failure is the one reported.
    for (const auto& s : servers_) (void)s->Close();
    Result<void> last;
    for (const auto& s : sockets_) {
      if (auto r = net::CloseAndWait(s); !r) last = r;
    }
    return last;
  }
  std::string Config() const override { return structure::JSONString(cfg_); }

  std::vector<std::shared_ptr<net::UdpConn>> sockets_;
  std::vector<ServerPtr> servers_;

 private:
  TuicServer cfg_;
  std::atomic<bool> closed_{false};
};

std::array<uint8_t, 16> userKey(const std::string& text) {
  std::array<uint8_t, 16> id{};
  utils::UUID u;
  if (!utils::ParseUUID(text, u)) {
    // Kept as the all-zero user, as configurations written for this behaviour expect; said once.
    log::Warnln("[TUIC] users key %q is not a UUID: it is served as the all-zero UUID", text);
    return id;
  }
  std::copy(std::begin(u.data), std::end(u.data), id.begin());
  return id;
}

}  // namespace

// The relay size is taken back from the capped frame, so a full packet and its header fit in one
// datagram. Unset counts as 1500, which meets the 1400 cap and leaves 1400 less the overhead; a
// setting of 1000 stays below it, so Relay is 1000 and Frame 1000 plus the overhead.
DatagramSizes DatagramSizesOf(int64_t maxUdpRelayPacketSize) {
  size_t relay = maxUdpRelayPacketSize <= 0 ? 1500 : size_t(maxUdpRelayPacketSize);
  DatagramSizes d;
  d.Frame = std::min(kPacketOverhead + relay, kMaxDatagramFrame);
  d.Relay = d.Frame - kPacketOverhead;
  return d;
}

TuicServer TuicServerOf(const TuicOption& o, const std::string& listen) {
  TuicServer s;
  s.Enable = true;
  s.Listen = listen;
  s.Token = o.Token;
  s.Users = o.Users;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.CongestionController = o.CongestionController;
  s.MaxIdleTime = o.MaxIdleTime;
  s.AuthenticationTimeout = o.AuthenticationTimeout;
  s.ALPN = o.ALPN;
  s.MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
  s.CWND = o.CWND;
  s.BBRProfile = o.BBRProfile;
  s.MuxOption = {o.MuxOption.Padding, {o.MuxOption.Brutal.Enabled, o.MuxOption.Brutal.Up, o.MuxOption.Brutal.Down}};
  return s;
}

// Opens every address or none: a failure on a later address closes the listener with what was
// opened before and returns the error.
Result<constant::MultiAddrListenerPtr> New(const TuicServer& cfg, constant::TunnelPtr tunnel, Additions additions) {
  additions = frame::DefaultAdditions(std::move(additions), kDefaultInName);
  frame::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::TUIC;
  lc.Additions = additions;
  lc.MuxOption = {cfg.MuxOption.Padding,
                  {cfg.MuxOption.Brutal.Enabled, cfg.MuxOption.Brutal.Up, cfg.MuxOption.Brutal.Down}};
  auto handler = frame::ListenerHandler::New(lc);
  if (!handler) return Fail(handler.error());

  const frame::QUICSecurityOptions security{cfg.Certificate,    cfg.PrivateKey, cfg.ClientAuthType,
                                            cfg.ClientAuthCert, cfg.EchKey,     cfg.ALPN};
  auto tlsConfig = frame::QUICServerTLS(security, "TUIC");
  if (!tlsConfig) return Fail(tlsConfig.error());

  // Zero means unset: 15 seconds of idle time and one second to authenticate.
  const int64_t idle = cfg.MaxIdleTime == 0 ? 15000 : cfg.MaxIdleTime;
  const int64_t auth = cfg.AuthenticationTimeout == 0 ? 1000 : cfg.AuthenticationTimeout;
  const auto sizes = DatagramSizesOf(cfg.MaxUdpRelayPacketSize);
  auto qc = std::make_shared<quic::Config>();
  qc->MaxIdleTimeout = std::chrono::milliseconds(idle);
  qc->MaxIncomingStreams = 4294967295;
  qc->MaxIncomingUniStreams = 4294967295;
  qc->Allow0RTT = true;
  qc->EnableDatagrams = true;
  qc->MaxDatagramFrameSize = sizes.Frame;
  qc->InitialStreamReceiveWindow = 1572864;
  qc->MaxStreamReceiveWindow = 15728640;
  qc->InitialConnectionReceiveWindow = 6710886;
  qc->MaxConnectionReceiveWindow = 67108864;

  ServerOption so;
  so.TlsConfig = *tlsConfig;
  so.QuicConfig = qc;
  so.CongestionController = cfg.CongestionController;
  so.AuthenticationTimeout = std::chrono::milliseconds(auth);
  so.MaxUdpRelayPacketSize = sizes.Relay;
  so.CWND = cfg.CWND == 0 ? 32 : cfg.CWND;
  so.BBRProfile = cfg.BBRProfile;
  for (const auto& t : cfg.Token) so.Tokens.push_back(v4::GenTKN(t));
  for (const auto& [key, password] : cfg.Users) so.Users[userKey(key)] = password;
  frame::ListenerHandlerPtr h = *handler;
  // Returns once the connection is handed to a coroutine of its own, so the server does not wait
  // for the stream to end. The closure keeps the handler, connection and additions alive that
  // long.
  so.HandleTcpFn = [h](net::ConnPtr conn, socks5::Addr dst, tuic::Additions adds) -> Task<Result<void>> {
    Spawn(conn->Executor(),
          [h, conn, dst, adds = std::move(adds)]() -> Task<> { co_await h->HandleSocket(dst.Bytes(), conn, adds); });
    co_return Result<void>{};
  };
  so.HandleUdpFn = [tunnel, additions](socks5::Addr dst, std::shared_ptr<constant::UDPPacket> packet,
                                       tuic::Additions adds) -> Task<Result<void>> {
    // The listener's own list serves every packet, so the connection's additions go on a copy.
    Additions all = additions;
    all.insert(all.end(), adds.begin(), adds.end());
    auto [p, m] = vantorel::inbound::NewPacket(dst.Bytes(), std::move(packet), constant::Type::TUIC, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    co_return Result<void>{};
  };

  auto l = std::make_shared<Listener>(cfg);
  for (const auto& addr : frame::SplitListen(cfg.Listen)) {
    auto pc = vantorel::inbound::ListenPacketContext(Context::Background(), "udp", addr);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    // The socket is already bound here, so a failure of this option is only logged.
    if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error());
    // Stored before the server is made, so that Close on a failed NewServer also closes this
    // socket.
    l->sockets_.push_back(*pc);
    // Each address its own reset key, the same in the next run.
    auto qca = std::make_shared<quic::Config>(*qc);
    qca->StatelessResetKey = frame::QUICStatelessResetKey(security, addr);
    // Options and QUIC config are both copied per address; with one shared config each new key
    // would replace the one before it.
    auto sa = so;
    sa.QuicConfig = qca;
    auto srv = NewServer(sa, *pc);
    if (!srv) {
      (void)l->Close();
      return Fail(srv.error());
    }
    l->servers_.push_back(*srv);
    Spawn((*pc)->Executor(), [s = *srv]() -> Task<> { (void)co_await s->Serve(); });
  }
  return constant::MultiAddrListenerPtr(std::move(l));
}

Result<constant::MultiAddrListenerPtr> NewTopLevel(const TuicServer& cfg, constant::TunnelPtr tunnel) {
  return New(cfg, std::move(tunnel), {});
}

// A disabled record gets no Start but keeps its Identity and Record. Start captures the record by
// value, since it may run after the caller's reference is gone.
listener::TopLevelServer TopLevelServer(const TuicServer& record) {
  listener::TopLevelServer s{
      .Identity = structure::JSONString(record), .Record = record, .Label = "Tuic", .EachAddress = true};
  if (record.Enable) s.Start = [record](constant::TunnelPtr tunnel) { return NewTopLevel(record, std::move(tunnel)); };
  return s;
}

namespace {

TuicServer recordOf(const std::any& record) {
  // The pointer form of any_cast gives null for an empty or differently typed value instead of
  // throwing, and a default record is returned then.
  const auto* r = std::any_cast<TuicServer>(&record);
  return r ? *r : TuicServer{};
}

}  // namespace

TuicServer RunningTopLevel(const listener::Manager& listeners) {
  return recordOf(listeners.GetServer(kTopLevelKey).Record);
}
TuicServer LastTopLevel(const listener::Manager& listeners) { return recordOf(listeners.GetServer(kTopLevelKey).Last); }

Result<constant::InboundListenerPtr> NewInbound(std::shared_ptr<TuicOption> option) {
  auto b = frame::Base::New(static_cast<frame::BaseOption&>(*option));
  if (!b) return Fail(b.error());
  // Read before `option` is moved into the kind below; `start` keeps its own copy, so each start
  // uses the same settings.
  auto settings = TuicServerOf(*option, b->RawAddress());
  auto start = [settings](constant::TunnelPtr t, Additions adds) {
    return New(settings, std::move(t), std::move(adds));
  };
  return frame::NewServerKind(std::move(option), std::move(*b), "Tuic", "tuic", start);
}

}  // namespace vantorel::tuic::server
