#include "adapter/outbound/base.h"

#include <random>

#include <boost/uuid/uuid_io.hpp>

#include "common/atomic/value.h"
#include "common/log/log.h"
#include "common/net/deadline_conn.h"
#include "common/net/packet.h"
#include "common/net/wrappers.h"
#include "common/utils/uuid.h"
#include "component/loopback/detector.h"
#include "component/proxydialer/proxydialer.h"

namespace vantorel::outbound {

// XUDP is not taken from the entry and stays false; an adapter that supports it has to set it on
// the returned value before building its Base. The IP-version text is parsed here once, so Base
// keeps only the enum.
BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr, constant::AdapterType type,
                         bool udp) {
  BaseOption b;
  b.Name = std::move(name);
  b.Addr = std::move(addr);
  b.Type = type;
  b.ProviderName = basic.ProviderName;
  b.UDP = udp;
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  b.Prefer = basic.Prefer();
  return b;
}

const Error& ErrNoSupport() {
  // The Error is allocated once and never freed, so the reference stays valid even while other
  // statics are being destroyed at exit.
  static const Error& e = *new Error(Error::New("no support"));
  return e;
}

namespace {

std::string uuidText(const std::array<uint8_t, 16>& id) {
  boost::uuids::uuid u{};
  std::copy(id.begin(), id.end(), u.begin());
  return boost::uuids::to_string(u);
}

std::array<uint8_t, 16> newID() {
  auto u = utils::NewUUIDV4();
  std::array<uint8_t, 16> id{};
  std::copy(u.begin(), u.end(), id.begin());
  return id;
}

// n must be at least 1, because n - 1 would wrap around for 0; pickOne checks for an empty list
// first. One generator per thread avoids locking.
size_t randIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

Result<IPAddr> pickOne(const resolver::IPs& ips, const std::string& host, bool want4, bool want6, bool prefer6) {
  std::vector<const IPAddr*> v4, v6;
  for (const auto& ip : ips) {
    auto u = ip.Unmap();
    if (u.Is4() && want4) v4.push_back(&ip);
    if (u.Is6() && want6) v6.push_back(&ip);
  }
  const auto& first = prefer6 ? v6 : v4;
  const auto& second = prefer6 ? v4 : v6;
  const auto& pick = first.empty() ? second : first;
  if (pick.empty()) return Fail(Errorf("%w: %s", resolver::ErrIPNotFound(), host));
  return pick[randIndex(pick.size())]->Unmap();
}

}  // namespace

// --- BasicOption ---

constant::DNSPrefer BasicOption::Prefer() const {
  constant::DNSPrefer p = constant::DNSPrefer::DualStack;
  (void)constant::UnmarshalText(IPVersion, p);
  return p;
}

namespace {

// The system dialer of an adapter. Its connections and packet sockets to servers on this machine
// are known to the engine's loopback detector: a node whose server is one of the engine's own
// listeners is told apart there from a client, rather than each of its requests or flows dialling
// it again.
class serverDialer final : public constant::Dialer {
 public:
  explicit serverDialer(dialer::Dialer d) : d_(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override {
    const bool stream = network.starts_with("tcp");
    auto c = co_await d_.DialContext(ctx, std::move(network), std::move(address));
    if (!c || !stream) co_return c;
    co_return loopback::ServerConns().NewServerConn(std::move(*c), ctx);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override {
    auto pc = co_await d_.ListenPacket(ctx, std::move(network), std::move(address), rAddrPort);
    if (pc) loopback::ServerConns().NewServerPacketConn(*pc, rAddrPort, ctx);
    co_return pc;
  }

 private:
  dialer::Dialer d_;
};

}  // namespace

constant::DialerPtr BasicOption::NewDialer(std::vector<dialer::Option> options) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return std::make_shared<serverDialer>(dialer::NewDialer(std::move(options)));
}

// --- Base ---

Base::Base(BaseOption opt)
    : name_(std::move(opt.Name)),
      addr_(std::move(opt.Addr)),
      tp_(opt.Type),
      pdName_(std::move(opt.ProviderName)),
      udp_(opt.UDP),
      xudp_(opt.XUDP),
      tfo_(opt.TFO),
      mpTcp_(opt.MPTCP),
      iface_(std::move(opt.Interface)),
      rmark_(opt.RoutingMark),
      prefer_(opt.Prefer),
      id_(newID()) {}

Task<Result<constant::ConnPtr>> Base::DialContext(const Context&, const constant::Metadata&) {
  co_return Fail(ErrNoSupport());
}

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(const Context&, const constant::Metadata&) {
  co_return Fail(ErrNoSupport());
}

std::string Base::ID() const { return uuidText(id_); }

Result<boost::json::object> Base::MarshalJSON() const {
  boost::json::object o;
  o["id"] = ID();
  o["type"] = std::string(constant::String(tp_));
  return o;
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = xudp_;
  info.TFO = tfo_;
  info.MPTCP = mpTcp_;
  info.SMUX = false;
  info.Interface = iface_;
  info.RoutingMark = rmark_;
  info.ProviderName = pdName_;
  return info;
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> opts;
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(rmark_));
  switch (prefer_) {
    case constant::DNSPrefer::IPv4Only: opts.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: opts.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: opts.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: opts.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

// A destination that already has an IP is left alone, even if its family differs from prefer_.
// Otherwise the caller's metadata gets the address while its Host is kept.
Task<Result<void>> Base::ResolveUDP(const Context& ctx, constant::Metadata& metadata) {
  if (metadata.DstIP.IsValid()) co_return Result<void>{};
  auto r = resolver::DefaultResolver();
  auto ip = co_await ResolveIPWithPrefer(ctx, metadata.Host, prefer_, r);
  if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
  metadata.DstIP = ip->Unmap();
  co_return Result<void>{};
}

// --- resolution ---

Task<Result<IPAddr>> ResolveIPWithPrefer(const Context& ctx, std::string host, constant::DNSPrefer prefer,
                                         resolver::ResolverPtr r) {
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only: {
      auto ips = co_await resolver::LookupIPv4WithResolver(ctx, host, r);
      if (!ips) co_return Fail(ips.error());
      co_return pickOne(*ips, host, true, false, false);
    }
    case constant::DNSPrefer::IPv6Only: {
      auto ips = co_await resolver::LookupIPv6WithResolver(ctx, host, r);
      if (!ips) co_return Fail(ips.error());
      co_return pickOne(*ips, host, false, true, true);
    }
    case constant::DNSPrefer::IPv6Prefer: {
      auto ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
      if (!ips) co_return Fail(ips.error());
      co_return pickOne(*ips, host, true, true, true);
    }
    default: co_return co_await resolver::ResolveIPWithResolver(ctx, host, r);
  }
}

Task<Result<AddrPort>> ResolveUDPAddr(const Context& ctx, std::string address, constant::DNSPrefer prefer) {
  std::string err;
  auto hp = SplitHostPort(address, &err);
  if (!hp) co_return Fail(Error::New(err));
  auto r = resolver::ProxyServerHostResolver();
  auto ip = co_await ResolveIPWithPrefer(ctx, hp->host, prefer, r);
  if (!ip) co_return Fail(ip.error());
  auto [addr, port] = resolver::LookupIP4P(*ip, hp->port);
  unsigned v = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9')
      ok = false;
    else
      v = v * 10 + unsigned(c - '0');
  }
  if (!ok || v > 65535) {
    co_return Fail(Error::New(fmt::format("strconv.ParseUint: parsing \"{}\": invalid syntax", port)));
  }
  co_return AddrPort{addr, uint16_t(v)};
}

resolver::ResolverPtr DirectHostResolver() {
  // The resolver:: qualifier matters: without it this function would call itself.
  if (auto r = resolver::DirectHostResolver()) return r;
  return resolver::DefaultResolver();
}

// --- HandshakeGuard ---

HandshakeGuard::HandshakeGuard(const Context& ctx, net::ConnPtr conn)
    : ctx_(ctx), reg_(ctx.OnCancel([conn = std::move(conn)](const Error&) { (void)conn->Close(); })) {}

std::optional<Error> HandshakeGuard::Finish() {
  // Disarm before reading the context, so that a cancellation arriving after a successful
  // handshake no longer closes the connection.
  reg_.Stop();
  return ctx_.Err();
}

// --- Conn ---

Conn::Conn(net::ConnPtr c, const constant::ProxyAdapter& adapter)
    : ForwardConn(std::move(c)), adapterAddr_(adapter.Addr()) {}

// Both chains grow together, so the same index names an adapter and its provider; an adapter
// without a provider adds an empty entry.
void Conn::AppendToChains(const constant::ProxyAdapter& adapter) {
  chain_.push_back(adapter.Name());
  pdChain_.push_back(adapter.ProxyInfo().ProviderName);
}

// Prefers the actual peer of the connection, and falls back to the host part of the adapter's
// server address when the peer is invalid or cannot be converted.
std::string Conn::RemoteDestination() const {
  auto ra = conn_->RemoteAddr();
  if (ra.IsValid()) {
    constant::Metadata m;
    if (m.SetRemoteAddr(ra) && (!m.Host.empty() || m.DstIP.IsValid())) {
      return m.Host.empty() ? m.DstIP.String() : m.Host;
    }
  }
  if (auto hp = SplitHostPort(adapterAddr_)) return hp->host;
  return {};
}

// The connection is replaced by one that also owns ref, so ref is released no earlier than this
// wrapper lets go of it. Repeated calls nest.
void Conn::AddReference(std::shared_ptr<void> ref) { conn_ = net::NewRefConn(std::move(conn_), std::move(ref)); }

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  // A negative handle means there is no socket underneath. The test must come before c is moved
  // into the wrapper.
  if (c->NativeHandle() < 0) c = net::NewDeadlineConn(std::move(c));
  auto w = std::make_shared<Conn>(std::move(c), adapter);
  w->AppendToChains(adapter);
  return w;
}

// --- PacketConn ---

PacketConn::PacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& adapter)
    : pc_(std::move(pc)),
      adapterName_(adapter->Name()),
      connID_(uuidText(newID())),
      adapterAddr_(adapter->Addr()),
      adapter_(adapter) {}

NetAddr PacketConn::LocalAddr() const {
  // The text form is the connection's own id; the endpoint is the socket's.
  NetAddr a = pc_->LocalAddr();
  // Only the network and host texts are replaced; the other fields still come from the socket.
  a.network = adapterName_;
  a.host = connID_;
  return a;
}

void PacketConn::AppendToChains(const constant::ProxyAdapter& adapter) {
  chain_.push_back(adapter.Name());
  pdChain_.push_back(adapter.ProxyInfo().ProviderName);
}

std::string PacketConn::RemoteDestination() const {
  if (auto hp = SplitHostPort(adapterAddr_)) return hp->host;
  return {};
}

Task<Result<void>> PacketConn::ResolveUDP(const Context& ctx, constant::Metadata& metadata) {
  return adapter_->ResolveUDP(ctx, metadata);
}

void PacketConn::AddReference(std::shared_ptr<void> ref) {
  pc_ = net::NewRefPacketConn(std::move(pc_), std::move(ref));
}

constant::PacketConnPtr NewPacketConn(net::PacketConnPtr pc, const ProxyAdapterPtr& adapter) {
  pc = net::NewEnhancePacketConn(std::move(pc));
  if (pc->NativeHandle() < 0) pc = net::NewDeadlinePacketConn(std::move(pc));
  auto w = std::make_shared<PacketConn>(std::move(pc), adapter);
  w->AppendToChains(*adapter);
  return w;
}

// --- AutoCloseProxyAdapter ---

namespace {

// The chain-recording wrapper in a stack of wrappers (a detector or tracker may sit on top).
template <class C>
AddRef* findAddRef(C* c) {
  // Walks from the outermost wrapper inwards and returns the first match, or null when the stack
  // ends. The pointer is borrowed: it is valid only while the caller holds the connection.
  for (; c; c = c->Upstream()) {
    if (auto* r = dynamic_cast<AddRef*>(c)) return r;
  }
  return nullptr;
}

}  // namespace

AutoCloseProxyAdapter::~AutoCloseProxyAdapter() { (void)Close(); }

Result<void> AutoCloseProxyAdapter::Close() {
  // Concurrent callers wait here until the first close is done, so closeErr_ can be read
  // afterwards without a lock, and every later Close reports the same error.
  std::call_once(closeOnce_, [this] {
    log::Debugln("Closing outdated proxy [%s]", adapter_->Name());
    if (auto r = adapter_->Close(); !r) closeErr_ = r.error();
  });
  if (closeErr_) return Fail(*closeErr_);
  return {};
}

Task<Result<constant::ConnPtr>> AutoCloseProxyAdapter::DialContext(const Context& ctx,
                                                                   const constant::Metadata& metadata) {
  // Keeps this wrapper, and so the inner adapter, alive across the suspension even if the other
  // holders let go during the dial. The object must be owned by a shared_ptr for this to work.
  auto self = shared_from_this();
  auto c = co_await adapter_->DialContext(ctx, metadata);
  if (!c) co_return c;
  // From here the connection shares ownership, which delays the closing destructor until the
  // connection is gone.
  if (auto* ref = findAddRef<net::Conn>(c->get())) ref->AddReference(self);
  co_return c;
}

Task<Result<constant::PacketConnPtr>> AutoCloseProxyAdapter::ListenPacketContext(const Context& ctx,
                                                                                 const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto pc = co_await adapter_->ListenPacketContext(ctx, metadata);
  if (!pc) co_return pc;
  if (auto* ref = findAddRef<net::PacketConn>(pc->get())) ref->AddReference(self);
  co_return pc;
}

}  // namespace vantorel::outbound
