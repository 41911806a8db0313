#include "component/resolver/resolver.h"

#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "common/asio.h"
#include "common/atomic/shared_ptr.h"
#include "common/log/log.h"
#include "common/runtime.h"

namespace vantorel::resolver {

const Error& ErrIPNotFound() {
  // Allocated once and never destroyed, so the reference stays valid for threads still running at
  // exit. The other sentinels do the same.
  static const Error& e = *new Error(Error::New("couldn't find ip"));
  return e;
}

const Error& ErrIPVersion() {
  static const Error& e = *new Error(Error::New("ip version error"));
  return e;
}

const Error& ErrIPv6Disabled() {
  static const Error& e = *new Error(Error::New("ipv6 disabled"));
  return e;
}

const Error& ErrNotSupported() {
  static const Error& e = *new Error(Error::New("not supported by this resolver"));
  return e;
}

Task<Result<dns::Msg>> Resolver::ExchangeContext(const Context&, const dns::Msg&) { co_return Fail(ErrNotSupported()); }

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(const Context&, std::string) {
  co_return Fail(ErrNotSupported());
}

namespace {

// The process-wide resolvers, hosts and services. Lookups on the runtime's threads read them until
// the process ends, through its exit: they are never destroyed.
struct Installed {
  atomic::SharedPtr<Resolver> defaultResolver, proxyServerHostResolver, directHostResolver;
  atomic::SharedPtr<Service> currentService;
  atomic::SharedPtr<const Hosts> defaultHosts;
  atomic::SharedPtr<Enhancer> currentEnhancer;
};
Installed& installed() {
  static auto& i = *new Installed();
  return i;
}
std::atomic<bool> useSystemHosts{false};

bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string s = v;
  // Only these six spellings count as true; "yes" is false, as is an unset variable.
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

struct blacklist {
  // Guards addrs; the three functions working on the list hold it while they touch the set.
  std::mutex mu;
  std::set<std::string> addrs;
};
blacklist& systemBlacklist() {
  static auto& b = *new blacklist();
  return b;
}
std::atomic<bool> disableIPv6{true};
std::atomic<bool> ip4pConvert{false};

// n must be at least 1, since n - 1 would wrap around for 0; callers rule out empty lists first.
// Each thread has its own generator, so no lock is needed.
size_t randIndex(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

// The hosts table's address entry for host, if any.
std::optional<HostValue> searchHosts(const std::string& host) {
  auto hosts = DefaultHosts();
  if (!hosts) return std::nullopt;
  auto [value, found] = hosts->Search(host, false);
  // An alias that Search could not follow to addresses counts as no entry, and the caller goes on
  // with the original host.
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

// Invalid returns true for a resolver that can be asked, so the result must not be negated.
bool usable(const ResolverPtr& r) { return r && r->Invalid(); }

// Built outside the coroutines: GCC 12 mishandles brace lists in co_return.
IPs one(IPAddr ip) {
  IPs out;
  out.push_back(std::move(ip));
  return out;
}

}  // namespace

Result<IPAddr> HostValue::RandIP() const {
  static const Error& errType = *new Error(Error::New("value type is error"));
  // The check for an empty list also keeps 0 away from randIndex.
  if (IsDomain || IPs.empty()) return Fail(errType);
  return IPs[randIndex(IPs.size())];
}

ResolverPtr DefaultResolver() { return installed().defaultResolver.load(); }
void SetDefaultResolver(ResolverPtr r) { installed().defaultResolver.store(std::move(r)); }
ResolverPtr ProxyServerHostResolver() { return installed().proxyServerHostResolver.load(); }
void SetProxyServerHostResolver(ResolverPtr r) { installed().proxyServerHostResolver.store(std::move(r)); }
ResolverPtr DirectHostResolver() { return installed().directHostResolver.load(); }
void SetDirectHostResolver(ResolverPtr r) { installed().directHostResolver.store(std::move(r)); }
ServicePtr CurrentService() { return installed().currentService.load(); }
void SetService(ServicePtr s) { installed().currentService.store(std::move(s)); }
void SetUseSystemHosts(bool on) { useSystemHosts.store(on); }
bool UseSystemHosts() { return useSystemHosts.load(); }
bool NoSystemHosts() {
  // Set on the first call; later changes to the environment have no effect.
  static const bool v = envTrue("DISABLE_SYSTEM_HOSTS");
  return v;
}
HostsPtr DefaultHosts() { return installed().defaultHosts.load(); }
void SetDefaultHosts(HostsPtr h) { installed().defaultHosts.store(std::move(h)); }
EnhancerPtr CurrentEnhancer() { return installed().currentEnhancer.load(); }
void SetEnhancer(EnhancerPtr e) { installed().currentEnhancer.store(std::move(e)); }

void SetDisableIPv6(bool disable) { disableIPv6.store(disable); }
bool DisableIPv6() { return disableIPv6.load(); }
void SetIP4PConvert(bool on) { ip4pConvert.store(on); }
bool IP4PConvert() { return ip4pConvert.load(); }

std::optional<std::string> FindHostByIP(const IPAddr& ip) {
  // The local copy keeps the enhancer alive even if SetEnhancer replaces it during the call.
  auto e = CurrentEnhancer();
  if (!e) return std::nullopt;
  return e->FindHostByIP(ip);
}

Task<Result<IPs>> LookupIPv4WithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  if (auto v = searchHosts(host)) {
    // An entry with only IPv6 addresses does not end the look-up: the host goes on to the steps
    // below.
    if (auto ips = filter(v->IPs, true); !ips.empty()) co_return ips;
  }
  if (auto ip = IPAddr::Parse(host)) {
    auto u = ip->Unmap();
    if (u.Is4()) co_return one(u);
    co_return Fail(ErrIPVersion());
  }
  // r is held by value in the coroutine frame, so the resolver lives until its answer arrives.
  if (usable(r)) co_return co_await r->LookupIPv4(ctx, std::move(host));
  co_return co_await SystemResolver()->LookupIPv4(ctx, std::move(host));
}

Task<Result<IPs>> LookupIPv6WithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  // Comes before the hosts table, so with IPv6 disabled even a table entry or an IPv6 literal
  // gives this error.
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
  // Table addresses go out as they stand, both families, before the IPv6 switch is read.
  if (auto v = searchHosts(host)) co_return v->IPs;
  if (usable(r)) {
    // With IPv6 disabled the resolver is asked for IPv4 only, which keeps the other family out of
    // the answer. An address literal is handed to the resolver too, as this branch does not parse
    // it.
    if (DisableIPv6()) co_return co_await r->LookupIPv4(ctx, std::move(host));
    co_return co_await r->LookupIP(ctx, std::move(host));
  }
  // r is not usable at this point, so this call ends at the literal check or the system resolver;
  // an IPv6 literal gives ErrIPVersion.
  if (DisableIPv6()) co_return co_await LookupIPv4WithResolver(ctx, std::move(host), r);
  if (auto ip = IPAddr::Parse(host)) co_return one(ip->Unmap());
  co_return co_await SystemResolver()->LookupIP(ctx, std::move(host));
}

namespace {

Result<IPAddr> pickFamily(const Result<IPs>& ips, const std::string& host, bool prefer6) {
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(Errorf("%w: %s", ErrIPNotFound(), host));
  std::vector<const IPAddr*> v4, v6;
  // A mapped address is sorted as IPv4 but returned in the form it came in. The pointers refer
  // into ips, which outlives them.
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : v6).push_back(&ip);
  const auto& first = prefer6 ? v6 : v4;
  const auto& pick = first.empty() ? (prefer6 ? v4 : v6) : first;
  return *pick[randIndex(pick.size())];
}

Result<IPAddr> pickAny(const Result<IPs>& ips, const std::string& host) {
  if (!ips) return Fail(ips.error());
  if (ips->empty()) return Fail(Errorf("%w: %s", ErrIPNotFound(), host));
  return (*ips)[randIndex(ips->size())];
}

}  // namespace

Task<Result<IPAddr>> ResolveIPWithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  // host is copied rather than moved because pickFamily still needs it for the error text.
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  co_return pickFamily(ips, host, false);
}

Task<Result<IPAddr>> ResolveIPPrefer6WithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(ctx, host, std::move(r));
  co_return pickFamily(ips, host, true);
}

Task<Result<IPAddr>> ResolveIPv4WithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv4WithResolver(ctx, host, std::move(r));
  co_return pickAny(ips, host);
}

Task<Result<IPAddr>> ResolveIPv6WithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(ctx, host, std::move(r));
  co_return pickAny(ips, host);
}

Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(const Context& ctx, std::string host, ResolverPtr r) {
  if (usable(r)) co_return co_await r->ResolveECH(ctx, std::move(host));
  co_return co_await SystemResolver()->ResolveECH(ctx, std::move(host));
}

namespace {

// Runs fn on each present resolver in a task of its own; the caller does not wait.
template <class F>
void eachResolverAsync(F fn) {
  auto ex = Runtime::Default().Next();
  // The task owns a share of the resolver, so replacing the default before the task runs does no
  // harm.
  if (auto r = DefaultResolver()) asio::post(ex, [r, fn] { fn(*r); });
  asio::post(ex, [r = SystemResolver(), fn] { fn(*r); });
}

}  // namespace

void ClearCache() {
  eachResolverAsync([](Resolver& r) { r.ClearCache(); });
}

void ResetConnection() {
  eachResolverAsync([](Resolver& r) { r.ResetConnection(); });
}

Task<Result<dns::Msg>> ServeMsg(const Context& ctx, const dns::Msg& m) {
  auto s = CurrentService();
  if (!s) co_return Fail(ErrIPNotFound());
  co_return co_await s->ServeMsg(ctx, m);
}

namespace {

// Makes m a reply to q: q's identifier, opcode, RD and CD bits and first question.
void replyTo(dns::Msg& m, const dns::Msg& q) {
  m.Hdr.Id = q.Hdr.Id;
  m.Hdr.Response = true;
  m.Hdr.Opcode = q.Hdr.Opcode;
  m.Hdr.RecursionDesired = q.Hdr.RecursionDesired;
  m.Hdr.CheckingDisabled = q.Hdr.CheckingDisabled;
  // The service may have left questions of its own; the reply carries only the first one of q.
  m.Questions.clear();
  if (!q.Questions.empty()) {
    const auto& qq = q.Questions[0];
    dns::Question nq = qq;
    // A question's name is read through the message it belongs to, so the text is put into m
    // instead of reusing q's reference.
    nq.Name = m.Put(q.NameOf(qq));
    m.Questions.push_back(nq);
  }
}

}  // namespace

Task<Result<size_t>> RelayDnsPacket(const Context& ctx, std::span<const uint8_t> query, std::vector<uint8_t>& out,
                                    size_t maxSize) {
  dns::Msg q;
  // A query that does not decode gives an error and no reply, and out is left untouched.
  if (const char* err = q.Unpack(query)) co_return Fail(Error::New(err));
  co_return co_await RelayDnsMsg(ctx, q, out, maxSize, nullptr);
}

Result<size_t> PackDnsReply(const dns::Msg& q, dns::Msg* answer, std::vector<uint8_t>& out, size_t maxSize) {
  dns::Msg failed;
  // Both outcomes share the code below: without an answer, the blank message becomes the SERVFAIL
  // reply.
  dns::Msg& reply = answer ? *answer : failed;
  replyTo(reply, q);
  if (!answer) reply.Hdr.Rcode = dns::RcodeServerFailure;
  if (const char* err = reply.Pack(out, answer != nullptr)) return Fail(Error::New(err));
  // Most answers fit: only those that do not are cut (and packed again).
  if (answer && maxSize > 0 && out.size() > maxSize) {
    // With maxSize 512 and a packed answer of 900 bytes the message is cut and packed again. A
    // maxSize of 0 sets no limit, and a SERVFAIL reply is not cut.
    reply.Truncate(maxSize);
    if (const char* err = reply.Pack(out, true)) return Fail(Error::New(err));
  }
  return out.size();
}

Task<Result<size_t>> RelayDnsMsg(const Context& ctx, const dns::Msg& q, std::vector<uint8_t>& out, size_t maxSize,
                                 ServicePtr service) {
  if (!service) service = CurrentService();
  // Starts out as a failure, so a missing service and a failing one both reach PackDnsReply as a
  // null answer. The service's own error text goes no further.
  Result<dns::Msg> answer = Fail(ErrIPNotFound());
  if (service) answer = co_await service->ServeMsg(ctx, q);
  co_return PackDnsReply(q, answer ? &*answer : nullptr, out, maxSize);
}

Task<Result<void>> RelayDnsConn(const Context& ctx, net::ConnPtr conn, Clock::duration readTimeout,
                                ServicePtr service) {
  constexpr size_t kMax = 16384;
  struct closer {
    net::ConnPtr c;
    // Runs on each way out of the coroutine, and also when the coroutine is destroyed while it
    // waits.
    ~closer() { (void)c->Close(); }
  } guard{conn};
  std::vector<uint8_t> query(kMax);
  std::vector<uint8_t> reply;
  reply.reserve(kMax);
  std::vector<uint8_t> frame;
  // A read may deliver fewer bytes than asked for, so this repeats until b is full. It gives false
  // on an error, a passed deadline or the end of the stream, and true at once for an empty span.
  auto readFull = [&](std::span<std::byte> b) -> Task<bool> {
    size_t got = 0;
    while (got < b.size()) {
      auto n = co_await conn->Read(b.subspan(got));
      if (!n || *n == 0) co_return false;
      got += *n;
    }
    co_return true;
  };
  for (;;) {
    // Set once per frame, so the length and the body share one deadline. A timeout of zero leaves
    // the connection's deadline alone.
    if (readTimeout > Clock::duration::zero()) (void)conn->SetReadDeadline(Clock::now() + readTimeout);
    std::array<std::byte, 2> lenBuf;
    // A peer that closes or falls silent between queries is a normal end, not an error.
    if (!co_await readFull(lenBuf)) co_return Result<void>{};
    // The length comes high byte first: 0x01 0x2c is 300.
    size_t len = static_cast<size_t>(lenBuf[0]) << 8 | static_cast<size_t>(lenBuf[1]);
    // query holds kMax bytes, so a longer frame must not reach the read below.
    if (len > kMax) co_return Result<void>{};
    if (!co_await readFull(std::as_writable_bytes(std::span(query.data(), len)))) co_return Result<void>{};
    // The time limit starts after the whole frame has arrived, so a slow sender does not use it
    // up.
    auto [qctx, cancel] = WithTimeout(ctx, DefaultDNSTimeout);
    dns::Msg q;
    if (const char* err = q.Unpack(std::span<const uint8_t>(query.data(), len))) co_return Fail(Error::New(err));
    // A stream reply is not truncated; its bound is the check against 0xffff below, the most a
    // two-byte length can express.
    auto n = co_await RelayDnsMsg(qctx, q, reply, 0, service);
    cancel();
    if (!n) co_return Fail(n.error());
    if (reply.size() > 0xffff) co_return Fail(Error::New("dns: reply too long"));
    frame.clear();
    frame.push_back(static_cast<uint8_t>(reply.size() >> 8));
    frame.push_back(static_cast<uint8_t>(reply.size()));
    // Length and body go into one buffer so that a single write sends both.
    frame.insert(frame.end(), reply.begin(), reply.end());
    // The next frame is read only after this write, so queries are answered one at a time and in
    // order.
    auto w = co_await conn->Write(std::as_bytes(std::span(frame)));
    if (!w) co_return Fail(w.error());
  }
}

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = systemBlacklist();
  std::lock_guard lk(b.mu);
  b.addrs.insert(addrs.begin(), addrs.end());
}

void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs) {
  auto& b = systemBlacklist();
  std::lock_guard lk(b.mu);
  // Erasing an address that is not listed does nothing.
  for (const auto& a : addrs) b.addrs.erase(a);
}

bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) {
  auto& b = systemBlacklist();
  std::lock_guard lk(b.mu);
  for (const auto& a : addrs) {
    if (b.addrs.contains(a)) return true;
  }
  return false;
}

std::pair<IPAddr, std::string> LookupIP4P(const IPAddr& ip, std::string port) {
  if (!IP4PConvert() || !ip.Is6()) return {ip, std::move(port)};
  const auto& b = ip.Bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {ip, std::move(port)};
  auto v4 = IPAddr::V4(std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]});
  // For 2001:0:0:0:0:1f90:a00:1 bytes 10 and 11 are 0x1f and 0x90, giving port 8080, and the last
  // four bytes give 10.0.0.1. The port passed in is dropped.
  auto newPort = std::to_string((static_cast<unsigned>(b[10]) << 8) | b[11]);
  log::Debugln("Convert IP4P address %s to %s", ip.String(), JoinHostPort(v4.String(), newPort));
  return {v4, newPort};
}

}  // namespace vantorel::resolver
