#include "component/resolver/resolver.h"

#include <random>

#include "log/log.h"

namespace vantorel::resolver {

const Error& ErrIPNotFound() {
  static const Error e = Error::New("couldn't find ip");
  return e;
}

const Error& ErrIPVersion() {
  static const Error e = Error::New("ip version error");
  return e;
}

const Error& ErrIPv6Disabled() {
  static const Error e = Error::New("ipv6 disabled");
  return e;
}

namespace {

std::atomic<std::shared_ptr<Resolver>> defaultResolver;
std::atomic<std::shared_ptr<Resolver>> proxyServerHostResolver;
std::atomic<std::shared_ptr<const Hosts>> defaultHosts;
std::atomic<std::shared_ptr<Enhancer>> currentEnhancer;
std::atomic<bool> disableIPv6{true};
std::atomic<bool> ip4pConvert{false};

size_t randIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The hosts table's address entry for host, if any.
std::optional<HostValue> searchHosts(const std::string& host) {
  auto hosts = DefaultHosts();
  if (!hosts) return std::nullopt;
  auto [value, found] = hosts->Search(host, false);
  if (!found || !value || value->IsDomain) return std::nullopt;
  return value;
}

IPs filter(const IPs& in, bool v4) {
  IPs out;
  for (const auto& ip : in) {
    if (ip.Is4() == v4) out.push_back(ip);
  }
  return out;
}

bool usable(const ResolverPtr& r) { return r && r->Invalid(); }

// Built outside the coroutines: GCC 12 mishandles brace lists in co_return.
IPs one(IPAddr ip) {
  IPs out;
  out.push_back(std::move(ip));
  return out;
}

}  // namespace

Result<IPAddr> HostValue::RandIP() const {
  static const Error errType = Error::New("value type is error");
  if (IsDomain || IPs.empty()) return Fail(errType);
  return IPs[randIndex(IPs.size())];
}

ResolverPtr DefaultResolver() { return defaultResolver.load(); }
void SetDefaultResolver(ResolverPtr r) { defaultResolver.store(std::move(r)); }
ResolverPtr ProxyServerHostResolver() { return proxyServerHostResolver.load(); }
void SetProxyServerHostResolver(ResolverPtr r) { proxyServerHostResolver.store(std::move(r)); }
HostsPtr DefaultHosts() { return defaultHosts.load(); }
void SetDefaultHosts(HostsPtr h) { defaultHosts.store(std::move(h)); }
EnhancerPtr CurrentEnhancer() { return currentEnhancer.load(); }
void SetEnhancer(EnhancerPtr e) { currentEnhancer.store(std::move(e)); }

void SetDisableIPv6(bool disable) { disableIPv6.store(disable); }
bool DisableIPv6() { return disableIPv6.load(); }
void SetIP4PConvert(bool on) { ip4pConvert.store(on); }
bool IP4PConvert() { return ip4pConvert.load(); }

std::optional<std::string> FindHostByIP(const IPAddr& ip) {
  auto e = CurrentEnhancer();
  if (!e) return std::nullopt;
  return e->FindHostByIP(ip);
}

Task<Result<IPs>> LookupIPv4WithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  if (auto v = searchHosts(host)) {
    if (auto ips = filter(v->IPs, true); !ips.empty()) co_return ips;
  }
  if (auto ip = IPAddr::Parse(host)) {
    auto u = ip->Unmap();
    if (u.Is4()) co_return one(u);
    co_return Fail(ErrIPVersion());
  }
  if (usable(r)) co_return co_await r->LookupIPv4(ctx, std::move(host));
  co_return co_await SystemResolver()->LookupIPv4(ctx, std::move(host));
}

Task<Result<IPs>> LookupIPv6WithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  if (DisableIPv6()) co_return Fail(ErrIPv6Disabled());
  if (auto v = searchHosts(host)) {
    if (auto ips = filter(v->IPs, false); !ips.empty()) co_return ips;
  }
  if (auto ip = IPAddr::Parse(host)) {
    auto u = ip->Unmap();
    if (u.Is6()) co_return one(u);
    co_return Fail(ErrIPVersion());
  }
  if (usable(r)) co_return co_await r->LookupIPv6(ctx, std::move(host));
  co_return co_await SystemResolver()->LookupIPv6(ctx, std::move(host));
}

Task<Result<IPs>> LookupIPWithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  if (auto v = searchHosts(host)) co_return v->IPs;
  if (usable(r)) {
    if (DisableIPv6()) co_return co_await r->LookupIPv4(ctx, std::move(host));
    co_return co_await r->LookupIP(ctx, std::move(host));
  }
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, std::move(host), r);
  if (auto ip = IPAddr::Parse(host)) co_return one(ip->Unmap());
  co_return co_await SystemResolver()->LookupIP(ctx, std::move(host));
}

Task<Result<IPAddr>> ResolveIPWithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(Errorf("%w: %s", ErrIPNotFound(), host));
  std::vector<const IPAddr*> v4, v6;
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : v6).push_back(&ip);
  const auto& pick = v4.empty() ? v6 : v4;
  co_return *pick[randIndex(pick.size())];
}

std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port) {
  if (!IP4PConvert() || !ip.Is6()) return {ip, std::move(port)};
  const auto& b = ip.Bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  auto v4 = IPAddr::V4(std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]});
  auto newPort = std::to_string((static_cast<unsigned>(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address %s to %s", ip.String(), JoinHostPort(v4.String(), newPort));
  return {v4, newPort};
}

}  // namespace vantorel::resolver
