#include "protocol/mieru/outbound.h"

#include <cstdio>

#include "component/resolver/resolver.h"

namespace vantorel::outbound {

namespace {

const std::pair<const char*, int> kMultiplexing[] = {
    {"MULTIPLEXING_DEFAULT", 0}, {"MULTIPLEXING_OFF", 1},  {"MULTIPLEXING_LOW", 2},
    {"MULTIPLEXING_MIDDLE", 3},  {"MULTIPLEXING_HIGH", 4},
};
const std::pair<const char*, int> kHandshake[] = {
    {"HANDSHAKE_DEFAULT", 0}, {"HANDSHAKE_STANDARD", 1}, {"HANDSHAKE_NO_WAIT", 2}};

template <size_t N>
std::optional<int> lookup(const std::pair<const char*, int> (&table)[N], const std::string& name) {
  for (const auto& [k, v] : table)
    if (name == k) return v;
  // An empty name lands here as well, which is how an omitted option stays unset in the
  // configuration.
  return std::nullopt;
}

class mieruPacketDialer final : public mieru::PacketDialer {
 public:
  explicit mieruPacketDialer(constant::DialerPtr d) : d_(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string network, std::string address) override {
    auto op = d_->DialContext(ctx, std::move(network), std::move(address));
    co_return co_await std::move(op);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context& ctx, std::string network, std::string laddr,
                                                std::string raddr) override {
    // The remote address has to be a literal IP and port; a host name is refused here, not
    // resolved.
    auto ap = AddrPort::Parse(raddr);
    if (!ap) co_return Fail(Errorf("invalid address %s: %w", raddr, Error::New("not an IP address and port")));
    auto op = d_->ListenPacket(ctx, std::move(network), std::move(laddr), AddrPort{ap->addr.Unmap(), ap->port});
    co_return co_await std::move(op);
  }

 private:
  constant::DialerPtr d_;
};

class mieruDNSResolver final : public mieru::DNSResolver {
 public:
  explicit mieruDNSResolver(constant::DNSPrefer prefer) : prefer_(prefer) {}
  // Ignores the requested network: prefer_ steers the choice of address, and the result holds
  // exactly one.
  Task<Result<std::vector<IPAddr>>> LookupIP(const Context& ctx, std::string, std::string host) override {
    auto op = ResolveIPWithPrefer(ctx, std::move(host), prefer_, resolver::ProxyServerHostResolver());
    auto ip = co_await std::move(op);
    if (!ip) co_return Fail(Errorf("can't resolve ip: %w", ip.error()));
    co_return std::vector<IPAddr>{ip->Unmap()};
  }

 private:
  constant::DNSPrefer prefer_;
};

}  // namespace

Result<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view portRange) {
  // A decimal number, "-", a decimal number; like a formatted scan, trailing text is ignored.
  std::string s(portRange);
  int begin = 0, end = 0;
  // Both numbers must be read: "443" yields one and "abc" none, so both fail. Bounds and order are
  // left to validateMieruOption.
  if (std::sscanf(s.c_str(), "%d-%d", &begin, &end) != 2) return Fail(Error::New("invalid port-range format"));
  return std::pair{begin, end};
}

Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail(Error::New("name is empty"));
  if (o.Server.empty()) return Fail(Error::New("server is empty"));
  if (o.Port == 0 && o.PortRange.empty()) return Fail(Error::New("either port or port-range must be set"));
  if (o.Port != 0 && !o.PortRange.empty())
    return Fail(Error::New("port and port-range cannot be set at the same time"));
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) return Fail(Error::New("port must be between 1 and 65535"));
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r) return Fail(r.error());
    auto [b, e] = *r;
    if (b < 1 || b > 65535) return Fail(Error::New("begin port must be between 1 and 65535"));
    if (e < 1 || e > 65535) return Fail(Error::New("end port must be between 1 and 65535"));
    if (b > e) return Fail(Error::New("begin port must be less than or equal to end port"));
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error::New("transport must be TCP or UDP"));
  if (o.UserName.empty()) return Fail(Error::New("username is empty"));
  if (o.Password.empty()) return Fail(Error::New("password is empty"));
  if (!o.Multiplexing.empty() && !lookup(kMultiplexing, o.Multiplexing)) {
    return Fail(Errorf("invalid multiplexing level: %s", o.Multiplexing));
  }
  if (!o.HandshakeMode.empty() && !lookup(kHandshake, o.HandshakeMode)) {
    return Fail(Errorf("invalid handshake mode: %s", o.HandshakeMode));
  }
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error()));
    if (auto v = mieru::ValidateTrafficPattern(*p); !v) {
      return Fail(Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, v.error()));
    }
  }
  return {};
}

Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto v = validateMieruOption(o); !v) return Fail(Errorf("failed to validate mieru option: %w", v.error()));
  mieru::ClientConfig c;
  c.ProfileName = o.Name;
  c.UserName = o.UserName;
  c.Password = o.Password;
  mieru::ServerEndpoint ep;
  // Exactly one of the two fields is set, and the text is kept as the user wrote it.
  if (IPAddr::Parse(o.Server)) {
    ep.IPAddress = o.Server;
  } else {
    ep.DomainName = o.Server;
  }
  mieru::PortBinding pb;
  if (o.PortRange.empty()) {
    pb.Port = o.Port;
  } else {
    pb.PortRange = o.PortRange;
  }
  pb.Protocol = o.Transport == "TCP" ? mieru::TransportProtocol::TCP : mieru::TransportProtocol::UDP;
  ep.PortBindings.push_back(pb);
  c.Servers.push_back(std::move(ep));
  if (auto m = lookup(kMultiplexing, o.Multiplexing)) c.Multiplexing = *m;
  if (auto h = lookup(kHandshake, o.HandshakeMode)) c.HandshakeMode = *h;
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error()));
    c.Pattern = *p;
  }
  c.DNSBypassDialer = true;
  return c;
}

// The host name wins over the IP when both are present. A mapped IPv4 address is unwrapped first
// and so gives 4 bytes, not 16; if there is neither a host nor a valid IP, IP stays empty.
mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& m) {
  mieru::NetAddrSpec s;
  if (!m.Host.empty()) {
    s.FQDN = m.Host;
  } else {
    auto ip = m.DstIP.Unmap();
    if (ip.Is4()) {
      auto b = ip.As4();
      s.IP.assign(b.begin(), b.end());
    } else if (ip.Is6()) {
      auto& b = ip.Bytes();
      s.IP.assign(b.begin(), b.end());
    }
  }
  s.Port = m.DstPort;
  s.Net = std::string(constant::String(m.NetWork));
  return s;
}

Mieru::Mieru(BaseOption base) : Base(std::move(base)) {}

Mieru::~Mieru() { (void)Close(); }

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// Configuration and Store come first, so a failure there returns before an adapter exists.
Result<std::shared_ptr<Mieru>> NewMieruWithClient(const MieruOption& option, mieru::ClientPtr client) {
  auto cfg = buildMieruClientConfig(option);
  if (!cfg) return Fail(Errorf("failed to build mieru client config: %w", cfg.error()));
  if (auto s = client->Store(*cfg); !s) return Fail(Errorf("failed to store mieru client config: %w", s.error()));
  int port = option.Port;
  // Dereferenced unchecked because buildMieruClientConfig has already parsed this range. For
  // 1000-2000 the adapter's address shows port 1000, while the client's configuration keeps the
  // whole range.
  if (port == 0) port = beginAndEndPortFromPortRange(option.PortRange)->first;
  std::string addr = JoinHostPort(option.Server, std::to_string(port));
  BaseOption b = NewBaseOption(option, option.Name, addr, constant::AdapterType::Mieru, option.UDP);
  auto m = std::make_shared<Mieru>(std::move(b));
  m->SetDialer(option.NewDialer(m->DialOptions()));
  m->option_ = option;
  m->client_ = std::move(client);
  return m;
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  return NewMieruWithClient(option, mieru::NewClient());
}

Result<void> Mieru::ensureClientIsRunning() {
  // Held from the running check through Start, so two simultaneous first dials can't both start
  // the client.
  std::lock_guard lk(mu_);
  if (client_->IsRunning()) return {};
  // Works on the stored configuration, which lacks the handles until now. They are set again at
  // each start, so a restart after Close picks up the current dialer.
  auto cfg = client_->Load();
  if (!cfg) return Fail(cfg.error());
  cfg->Dialer = GetDialer();
  cfg->PacketDial = std::make_shared<mieruPacketDialer>(GetDialer());
  cfg->Resolver = std::make_shared<mieruDNSResolver>(prefer_);
  if (auto s = client_->Store(*cfg); !s) return Fail(s.error());
  if (auto s = client_->Start(); !s) return Fail(Errorf("failed to start mieru client: %w", s.error()));
  return {};
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  // Keeps the adapter alive while the coroutine is suspended; otherwise its destructor could stop
  // the client in the middle of a dial. It needs the adapter to be owned by a shared_ptr.
  auto self = std::static_pointer_cast<Mieru>(shared_from_this());
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  auto dst = metadataToMieruNetAddrSpec(metadata);
  auto op = client_->DialContext(ctx, dst);
  auto c = co_await std::move(op);
  if (!c) co_return Fail(Errorf("dial to %s failed: %w", dst.String(), c.error()));
  co_return NewConn(std::move(*c), *self);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(const Context& ctx,
                                                                 const constant::Metadata& metadata) {
  auto self = std::static_pointer_cast<Mieru>(shared_from_this());
  // A copy, because the caller's metadata is const and ResolveUDP works on a mutable one.
  constant::Metadata m = metadata;
  auto rs = ResolveUDP(ctx, m);
  if (auto r = co_await std::move(rs); !r) co_return Fail(r.error());
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  constant::Metadata udp = m;
  // With the host cleared, metadataToMieruNetAddrSpec takes the IP, so the server is asked for an
  // address and not a name.
  udp.Host.clear();
  // Makes the destination's network "udp", which PacketConn expects of the stream it wraps.
  udp.NetWork = constant::NetWork::UDP;
  auto dst = metadataToMieruNetAddrSpec(udp);
  auto op = client_->DialContext(ctx, dst);
  auto c = co_await std::move(op);
  if (!c) co_return Fail(Errorf("dial to %s failed: %w", dst.String(), c.error()));
  auto pc = client_->PacketConn(std::move(*c));
  if (!pc) co_return Fail(pc.error());
  co_return NewPacketConn(net::NewThreadSafePacketConn(std::move(*pc)), self);
}

Result<void> Mieru::Close() {
  std::lock_guard lk(mu_);
  // client_ is null until NewMieruWithClient assigns it, and the destructor calls this too.
  // Closing a client that isn't running succeeds and does nothing, so repeated calls are allowed.
  if (client_ && client_->IsRunning()) return client_->Stop();
  return {};
}

}  // namespace vantorel::outbound
