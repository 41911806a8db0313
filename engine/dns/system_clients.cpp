// The system, rcode and Tailscale name-server clients, and the facade's system resolver.

#include "dns/system_clients.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/fmt.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "dns/resolver.h"
#include "dns/transform.h"

namespace vantorel::dns {
namespace {

// Turns a query into an exchange with servers found at run time: listed in a file, registered
// under a name, or none, when the reply is made from the query itself. In the system client a
// query first checks the list's age under the lock; a stale list is read again in the blocking
// pool, and the query then goes to the servers in use, or to the fallback ones when there are
// none. The resolver built on top answers loopback names before that path starts. No lock is held
// while an exchange with a server is awaited.
constexpr auto kRefreshInterval = std::chrono::seconds(300);
// A server missing from more than this many refreshes in a row is dropped (at its 14th miss).
constexpr uint32_t kMaxMisses = 12;

std::string joinAddresses(const Clients& cs) {
  std::string out;
  for (const auto& c : cs) out += (out.empty() ? "" : ",") + c->Address();
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

class systemClient final : public dnsClient, public std::enable_shared_from_this<systemClient> {
 public:
  explicit systemClient(SystemClientOptions opt) : opt_(std::move(opt)) {
    if (!opt_.Now) opt_.Now = Clock::now;
  }

  // The servers of the last refresh; it does not read the file itself (a file read does not
  // belong on the caller's I/O thread), so before the first query it lists none.
  std::string Address() const override {
    std::lock_guard lk(mu_);
    auto cs = inUseLocked();
    if (cs.empty() && !opt_.DefaultNS.empty())
      return fmt::format("system[defaultNS]({})", joinAddresses(opt_.DefaultNS));
    return fmt::format("system({})", joinAddresses(cs));
  }

  void ResetConnection() override {}

  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    auto [clients, err] = co_await getDnsClients();
    if (clients.empty() && !opt_.DefaultNS.empty()) {
      // Atomic because this runs outside mu_: of several queries arriving together just one gets
      // false, so the warning appears once per client.
      if (!warned_.exchange(true)) {
        log::Warnln("[DNS] %s lists no usable name server: the system resolver asks %s", opt_.Path,
                    joinAddresses(opt_.DefaultNS));
      }
      clients = opt_.DefaultNS;
      err.reset();
    }
    // Still set only when the file could not be read, no earlier server is in use and there is no
    // fallback. A file that was read but gave no server leaves no error, and the empty list goes
    // on to batchExchange.
    if (err) co_return Fail(*err);
    co_return (co_await Resolver::batchExchange(ctx, clients, m)).first;
  }

 private:
  struct entry {
    // Refreshes in a row that did not list this address: 0 means in use, 1 to 13 means kept but
    // not asked.
    uint32_t disableTimes = 0;
    dnsClientPtr client;
  };
  using inUse = std::pair<Clients, std::optional<Error>>;

  Task<inUse> getDnsClients() {
    {
      std::lock_guard lk(mu_);
      if (!dueLocked()) co_return inUse{inUseLocked(), std::nullopt};
    }
    // Concurrent queries queue on the lock in the blocking pool and find the file read.
    // A named function, not a temporary of the co_await expression: GCC 12 destroys those twice.
    auto refresh = [self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      auto err = self->refreshLocked();
      auto cs = self->inUseLocked();
      // A failed read changes no entry, so servers from an earlier read go on being asked, and
      // queries see the error only when there are none.
      if (!cs.empty()) err.reset();
      return inUse{std::move(cs), std::move(err)};
    };
    co_return co_await RunBlocking(std::move(refresh));
  }

  // Strictly more than 300 seconds: at 300 the old list still holds, at 301 it is read again.
  // lastFlush_ stays empty until a read lists a server that has an entry.
  bool dueLocked() const { return !lastFlush_ || opt_.Now() - *lastFlush_ > kRefreshInterval; }

  // The reading's error, when this call read the file and could not.
  std::optional<Error> refreshLocked() {
    if (!dueLocked()) return std::nullopt;
    auto listed = dnsReadConfig(opt_.Path);
    // Returns before misses are counted and before lastFlush_ moves: an unreadable file costs no
    // server its place, and the next query tries again.
    if (!listed) return listed.error();
    if (log::detail::Wanted(log::LogLevel::Debug)) {
      std::string all;
      for (const auto& a : *listed) all += (all.empty() ? "" : " ") + a;
      log::Debugln("[DNS] system dns update to [%s]", all);
    }
    for (const auto& a : *listed) {
      // The blacklist bars new entries only: an address that already has a client is skipped by
      // the first test and keeps its entry.
      if (dnsClients_.contains(a) || resolver::IsSystemDnsBlacklisted({a})) continue;
      NameServer ns;
      ns.Net = "udp";
      ns.Addr = AddrPort{*IPAddr::Parse(a), 53}.String();
      dnsClients_.emplace(a, entry{0, transform({ns}, nullptr).front()});
    }
    bool available = false;
    for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
      if (std::find(listed->begin(), listed->end(), it->first) != listed->end()) {
        it->second.disableTimes = 0;
        available = true;
      } else if (it->second.disableTimes > kMaxMisses) {
        it = dnsClients_.erase(it);
        continue;
      } else {
        // The limit is tested before the count goes up: misses 1 to 13 raise it to 13, and at the
        // 14th 13 > 12 erases the entry.
        it->second.disableTimes++;
      }
      ++it;
    }
    // With no usable server listed the time is left alone, so the list stays due and the next
    // query reads the file again instead of waiting out the interval.
    if (available) lastFlush_ = opt_.Now();
    return std::nullopt;
  }

  Clients inUseLocked() const {
    Clients out;
    for (const auto& [_, e] : dnsClients_) {
      if (e.disableTimes == 0) out.push_back(e.client);
    }
    return out;
  }

  SystemClientOptions opt_;
  mutable std::mutex mu_;
  // Guarded by mu_, like lastFlush_. The map sorts by address text, which gives Address() a stable
  // order.
  std::map<std::string, entry> dnsClients_;
  std::optional<Clock::time_point> lastFlush_;
  std::atomic<bool> warned_{false};
};

// Ignores case and trailing dots: "a.LocalHost." becomes "a.localhost" and matches, while
// "mylocalhost" does not, as the suffix has to begin at a dot.
bool isLocalhost(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  std::string h = lower(host);
  return h == "localhost" || h.ends_with(".localhost");
}

// The resolver of one system client, answering the loopback names itself.
class systemResolver final : public resolver::Resolver {
 public:
  explicit systemResolver(ResolversPtr inner) : inner_(std::move(inner)) {}

  void ClearCache() override { inner_->ClearCache(); }
  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    return inner_->ExchangeContext(ctx, m);
  }
  Task<Result<resolver::IPs>> LookupIP(const Context& ctx, std::string host) override {
    if (isLocalhost(host)) co_return local(ctx, {IPAddr::V4({127, 0, 0, 1}), loopback6()});
    co_return co_await inner_->LookupIP(ctx, std::move(host));
  }
  Task<Result<resolver::IPs>> LookupIPv4(const Context& ctx, std::string host) override {
    if (isLocalhost(host)) co_return local(ctx, {IPAddr::V4({127, 0, 0, 1})});
    co_return co_await inner_->LookupIPv4(ctx, std::move(host));
  }
  Task<Result<resolver::IPs>> LookupIPv6(const Context& ctx, std::string host) override {
    if (isLocalhost(host)) co_return local(ctx, {loopback6()});
    co_return co_await inner_->LookupIPv6(ctx, std::move(host));
  }
  bool Invalid() const override { return inner_->Invalid(); }
  void ResetConnection() override { inner_->ResetConnection(); }
  Task<Result<std::vector<uint8_t>>> ResolveECH(const Context& ctx, std::string host) override {
    return inner_->ResolveECH(ctx, std::move(host));
  }

 private:
  // A look-up under a context that has ended fails like any other, local answer or not.
  static Result<resolver::IPs> local(const Context& ctx, resolver::IPs ips) {
    if (auto e = ctx.Err()) return Fail(*e);
    return ips;
  }
  static IPAddr loopback6() {
    std::array<uint8_t, 16> b{};
    b[15] = 1;
    return IPAddr::V6(b);
  }
  ResolversPtr inner_;
};

// The reply starts as a copy of the query, so its id and question match what the asker waits for.
// IsRcodeClient lets batchExchange take this reply without asking the other servers.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(uint8_t rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  void ResetConnection() override {}
  bool IsRcodeClient() const override { return true; }
  Task<Result<Msg>> ExchangeContext(const Context&, const Msg& m) override {
    Msg r = m;
    r.Hdr.Response = true;
    r.Hdr.Rcode = rcode_;
    co_return r;
  }

 private:
  uint8_t rcode_;
  std::string addr_;
};

struct tailscaleEntry {
  uint64_t id = 0;
  dnsClientPtr client;
};

struct tailscaleRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, tailscaleEntry> entries;
  std::atomic<uint64_t> nextId{0};
};

tailscaleRegistry& registry() {
  static tailscaleRegistry r;
  return r;
}

class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  void ResetConnection() override {}
  Task<Result<Msg>> ExchangeContext(const Context& ctx, const Msg& m) override {
    // Copied out under the lock and used after it, so a slow exchange does not hold up
    // registrations. The copy also keeps the client alive if it is taken back meanwhile.
    dnsClientPtr c;
    {
      auto& r = registry();
      std::shared_lock lk(r.mu);
      if (auto it = r.entries.find(name_); it != r.entries.end()) c = it->second.client;
    }
    if (!c) co_return Fail(Errorf("proxy %q does not provide Tailscale DNS", name_));
    co_return co_await c->ExchangeContext(ctx, m);
  }

 private:
  std::string name_;
};

}  // namespace

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    return Fail(Errorf("failed to read %s: %w", path, Error::FromCode(std::error_code(errno, std::system_category()))));
  }
  // A resolver configuration is a few lines; more than a mebibyte is not read.
  std::string text(kMaxResolvConfBytes + 1, '\0');
  // The buffer is one byte larger than the bound, so n tells a file of exactly 1048576 bytes,
  // which is used whole, from a longer one, which is trimmed below.
  size_t n = std::fread(text.data(), 1, text.size(), f);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno. A directory, for instance, can be opened on
  // Linux and fails only at the read.
  int code = errno;
  std::fclose(f);
  if (failed) {
    return Fail(Errorf("failed to read %s: %w", path, Error::FromCode(std::error_code(code, std::system_category()))));
  }
  text.resize(n);
  // The text kept ends at the last newline inside the bound. When there is none, rfind gives npos,
  // npos + 1 wraps to 0 and nothing is kept.
  if (n > kMaxResolvConfBytes) {
    // The line cut at the bound would read as another address ("10.0.0.12" as "10.0.0.1").
    text.resize(text.rfind('\n', kMaxResolvConfBytes - 1) + 1);
    log::Debugln("[DNS] %s: only its first %d bytes are read", path, kMaxResolvConfBytes);
  }
  return parseResolvConf(text);
}

std::vector<std::string> parseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  size_t longLines = 0, moreServers = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxResolvConfLine) {
      ++longLines;
      continue;
    }
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    auto fs = fields(line);
    if (fs.size() < 2 || fs[0] != "nameserver") continue;
    auto ip = IPAddr::Parse(fs[1]);
    if (!ip) continue;
    std::string a = ip->String();
    if (std::find(out.begin(), out.end(), a) != out.end()) continue;
    if (out.size() == kMaxSystemServers) {
      ++moreServers;
      continue;
    }
    out.push_back(std::move(a));
  }
  if (longLines > 0) log::Debugln("[DNS] system dns: %d lines over %d bytes skipped", longLines, kMaxResolvConfLine);
  if (moreServers > 0)
    log::Debugln("[DNS] system dns: %d more name servers skipped, the first %d are used", moreServers,
                 kMaxSystemServers);
  return out;
}

dnsClientPtr newSystemClient(SystemClientOptions opt) { return std::make_shared<systemClient>(std::move(opt)); }

resolver::ResolverPtr newSystemResolver(SystemClientOptions opt) {
  // Filled in here and not in newSystemClient, so a plain system client whose file cannot be read
  // reports the error instead of asking public servers.
  if (opt.DefaultNS.empty()) {
    std::vector<NameServer> servers;
    for (const char* a : kSystemFallbackServers) servers.push_back(NameServer{.Addr = a});
    opt.DefaultNS = transform(servers, nullptr);
  }
  return std::make_shared<systemResolver>(newResolverWithMain({newSystemClient(std::move(opt))}));
}

Result<dnsClientPtr> newRCodeClient(const std::string& name) {
  static const std::pair<const char*, uint8_t> kCodes[] = {
      {"success", RcodeSuccess},      {"format_error", RcodeFormatError},       {"server_failure", RcodeServerFailure},
      {"name_error", RcodeNameError}, {"not_implemented", RcodeNotImplemented}, {"refused", RcodeRefused},
  };
  for (const auto& [n, code] : kCodes) {
    if (name == n) return dnsClientPtr(std::make_shared<rcodeClient>(code, "rcode://" + name));
  }
  return Fail(Errorf("unsupported RCode type: %s", name));
}

std::function<void()> RegisterTailscaleDnsClient(const std::string& name, dnsClientPtr client) {
  auto& r = registry();
  uint64_t id = r.nextId.fetch_add(1) + 1;
  {
    std::unique_lock lk(r.mu);
    r.entries[name] = tailscaleEntry{id, std::move(client)};
  }
  return [name, id] {
    auto& r = registry();
    std::unique_lock lk(r.mu);
    // The id guards a successor: if "a" is registered as 1 and again as 2, the first undo finds 2,
    // not 1, and leaves the entry. Calling an undo twice does nothing more, since ids are not
    // reused.
    if (auto it = r.entries.find(name); it != r.entries.end() && it->second.id == id) r.entries.erase(it);
  };
}

dnsClientPtr newTailscaleClient(std::string name) { return std::make_shared<tailscaleDNSClient>(std::move(name)); }

}  // namespace vantorel::dns

namespace vantorel::resolver {

// Built on first use and never replaced.
ResolverPtr SystemResolver() {
  static const ResolverPtr r = dns::newSystemResolver();
  return r;
}

}  // namespace vantorel::resolver
