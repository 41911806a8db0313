#include "listener/tun/handler.h"

#include <mutex>

#include "common/log/log.h"
#include "common/runtime.h"
#include "component/dialer/dialer.h"
#include "component/resolver/resolver.h"
#include "transport/socks5/socks5.h"

namespace vantorel::listener::tun {

namespace {

// Limits the answering of one hijacked datagram; the relay of a hijacked stream gets the idle
// limit below instead.
constexpr auto kDnsQueryTimeout = std::chrono::seconds(5);
constexpr auto kDnsStreamIdle = std::chrono::seconds(10);

// One datagram of a flow on its way through the tunnel; replies go back through the stack's
// writer, from the address the tunnel names.
class tunPacket final : public constant::UDPPacket {
 public:
  tunPacket(buf::Buffer b, AddrPort src, PacketWriterPtr w, Clock::duration idle)
      : buf_(std::move(b)), src_(std::move(src)), w_(std::move(w)), idle_(idle) {}
  std::span<const std::byte> Data() const override { return buf_.Bytes(); }
  void Drop() override { buf_.Release(); }
  NetAddr LocalAddr() const override { return NetAddr::Udp(src_); }
  Clock::duration IdleTimeout() const override { return idle_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr& from) override {
    if (!from.ap.IsValid()) co_return Fail(Error::New("address is invalid"));
    auto r = co_await w_->WritePacket(b, from.ap);
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }

 private:
  buf::Buffer buf_;
  AddrPort src_;
  PacketWriterPtr w_;
  Clock::duration idle_;
};

// The metadata of one flow from the TUN.
constant::MetadataPtr flowMetadata(constant::NetWork network, const AddrPort& src, const AddrPort& dst,
                                   const vantorel::inbound::Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Type = constant::Type::TUN;
  AddrPort s{src.addr.Unmap(), src.port}, d{dst.addr.Unmap(), dst.port};
  bool tcp = network == constant::NetWork::TCP;
  m->RawSrcAddr = tcp ? NetAddr::Tcp(s) : NetAddr::Udp(s);
  m->RawDstAddr = tcp ? NetAddr::Tcp(d) : NetAddr::Udp(d);
  (void)m->SetRemoteAddr(m->RawDstAddr);
  vantorel::inbound::SetSrcAddr(*m, m->RawSrcAddr);
  // The additions come last, so they are applied to metadata whose addresses are already filled
  // in.
  vantorel::inbound::ApplyAdditions(*m, additions);
  return m;
}

// The hand-over of flows that are not DNS: straight into the tunnel. The shared handler of
// multiplexed and UDP-over-TCP inbound streams takes these two places when it is in.
Task<> toTunnelConn(const HandlerConfig& c, net::ConnPtr conn, const AddrPort& src, const AddrPort& dst) {
  auto m = flowMetadata(constant::NetWork::TCP, src, dst, c.Additions);
  // The local address has to be read before the next line moves conn away.
  vantorel::inbound::SetInAddr(*m, conn->LocalAddr());
  co_await c.Tunnel->HandleTCPConn(std::move(conn), std::move(m));
}

void toTunnelPacket(const HandlerConfig& c, buf::Buffer b, const AddrPort& src, const AddrPort& dst,
                    PacketWriterPtr writer) {
  auto m = flowMetadata(constant::NetWork::UDP, src, dst, c.Additions);
  auto p = std::make_shared<tunPacket>(std::move(b), src, std::move(writer), c.UDPTimeout);
  c.Tunnel->HandleUDPPacket(std::move(p), std::move(m));
}

// Serves length-framed queries on a hijacked stream: the seam to the engine's DNS service.
Task<Result<void>> serveDnsStream(const Context& ctx, net::ConnPtr conn) {
  co_return co_await resolver::RelayDnsConn(ctx, std::move(conn), kDnsStreamIdle);
}

// An empty list contains nothing, so a family without configured prefixes makes no ping local.
bool inPrefixes(const std::vector<iface::Prefix>& ps, const IPAddr& ip) {
  for (auto& p : ps)
    if (p.Contains(ip)) return true;
  return false;
}

}  // namespace

namespace detail {
Task<Result<size_t>> AnswerDnsQuery(const Context& ctx, std::span<const uint8_t> query, std::vector<uint8_t>& out) {
  co_return co_await resolver::RelayDnsPacket(ctx, query, out, kDnsAnswerLimit);
}
}  // namespace detail

ListenerHandler::ListenerHandler(HandlerConfig c) : c_(std::move(c)) {}

bool ListenerHandler::ShouldHijackDns(const AddrPort& destination) const {
  for (const auto& a : c_.DnsAddrPorts) {
    if (a == destination) return true;
    if (a.addr.IsUnspecified() && destination.port == 53) return true;
  }
  return false;
}

Task<Result<void>> ListenerHandler::NewConnection(Context ctx, net::ConnPtr conn, AddrPort source,
                                                  AddrPort destination) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack tcp:%s", destination.String());
    // The relay's result is returned to the stack, while the tunnel path below reports success
    // once the tunnel is done, because that call yields no result.
    co_return co_await serveDnsStream(ctx, std::move(conn));
  }
  co_await toTunnelConn(c_, std::move(conn), source, destination);
  co_return Result<void>{};
}

void ListenerHandler::NewPacket(Context ctx, std::string, buf::Buffer packet, AddrPort source, AddrPort destination,
                                std::function<PacketWriterPtr()> writer) {
  if (!ShouldHijackDns(destination)) {
    toTunnelPacket(c_, std::move(packet), source, destination, writer());
    return;
  }
  log::Debugln("[DNS] hijack udp:%s from %s", destination.String(), source.String());
  auto w = writer();
  Spawn(Runtime::Default().Next(), [ctx, w, destination, b = std::move(packet)]() mutable -> Task<> {
    auto [qctx, cancel] = WithTimeout(ctx, kDnsQueryTimeout);
    auto q = b.Bytes();
    std::vector<uint8_t> out;
    out.reserve(detail::kDnsAnswerLimit);
    auto n = co_await detail::AnswerDnsQuery(qctx, {reinterpret_cast<const uint8_t*>(q.data()), q.size()}, out);
    cancel();
    b.Release();
    // A query that cannot be read or answered is dropped without a word.
    if (!n) co_return;
    (void)co_await w->WritePacket(std::as_bytes(std::span(out)), destination);
  });
}

// A null pointer is a success that stands for "no ping socket": it is returned for other networks
// and for targets answered locally. An error means that a real ping was wanted but its socket
// could not be set up.
Result<PingDestinationPtr> ListenerHandler::PrepareConnection(std::string_view network, AddrPort source,
                                                              AddrPort destination, Clock::duration timeout) {
  if (network != "icmp") return PingDestinationPtr{};
  const auto& dst = destination.addr;
  auto enhancer = resolver::CurrentEnhancer();
  // A fake IP has meaning only inside the engine's own DNS mapping, so a real ping to it would not
  // reach the host behind the name. The enhancer may be null and is tested before it is asked.
  bool local = c_.DisableICMPForwarding || inPrefixes(c_.Inet4Address, dst) || inPrefixes(c_.Inet6Address, dst) ||
               (enhancer && enhancer->IsFakeIP(dst));
  if (local) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, source.addr.String(), dst.String());
    return PingDestinationPtr{};
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", network, source.addr.String(), dst.String());
  auto d = DialPing(dst, dialer::ICMPControl(dst), timeout);
  if (!d) {
    log::Warnln("[ICMP] failed to connect to %s", dst.String());
    return Fail(d.error());
  }
  log::Debugln("[ICMP] success connect to %s", dst.String());
  return d;
}

void ListenerHandler::NewError(const Context&, const Error& err) {
  log::Warnln("%s listener get error: %s", "Tun", err);
}

}  // namespace vantorel::listener::tun
