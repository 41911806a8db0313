#include "tunnel/tunnel.h"

#include <chrono>

#include "common/log/log.h"
#include "component/resolver/resolver.h"
#include "component/sniffer/dispatcher.h"
#include "rules/provider/provider.h"
#include "tunnel/process.h"
#include "tunnel/udp_nat.h"

namespace vantorel::tunnel {

namespace {

const constant::RuleMatchHelper kNoHelper{};

// Changes ASCII letters only and so doesn't depend on the locale: 't' (116) - 'a' (97) + 'A' (65)
// = 84, 'T'.
std::string upperNetwork(constant::NetWork n) {
  std::string s(constant::String(n));
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// "%s(%s)" of the rule's type and payload, or the type alone without a payload.
std::string ruleText(const constant::Rule& rule) {
  auto payload = rule.Payload();
  if (payload.empty()) return std::string(constant::String(rule.RuleType()));
  return fmt::format("{}({})", constant::String(rule.RuleType()), payload);
}

// The debug format adds the quotes and escapes quotes and control characters inside, so odd input
// can't break up the log line.
std::string quote(const std::string& s) { return fmt::format("{:?}", s); }

std::string ipText(const IPAddr& ip) { return ip.IsValid() ? ip.String() : std::string("invalid IP"); }

// Tells a null list from an empty one: null gives []string(nil), no entries give []string{}, and
// US with JP gives []string{"US", "JP"}.
std::string geoText(const constant::GeoIPCodes& codes) {
  if (!codes) return "[]string(nil)";
  std::string out = "[]string{";
  for (size_t i = 0; i < codes->size(); ++i) {
    if (i) out += ", ";
    out += quote((*codes)[i]);
  }
  return out + "}";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// State

Tunnel::Tunnel() : nat_(std::make_shared<FlowTable>()) {
  // Every table starts as an empty object, not as null, because readers dereference the snapshot's
  // pointers without a check, even before the first update.
  auto t = std::make_shared<Tables>();
  t->proxies = std::make_shared<const ProxyTable>();
  t->providers = std::make_shared<const ProxyProviderTable>();
  t->rules = std::make_shared<const RuleList>();
  t->subRules = std::make_shared<const SubRuleTable>();
  t->ruleProviders = std::make_shared<const RuleProviderTable>();
  tables_.store(std::move(t));
  sniffer_.store(std::make_shared<const SnifferState>());
}

// The new tables are built before the lock is taken, which keeps the locked part down to a few
// pointer moves. Connections already being routed go on with the snapshot they loaded.
void Tunnel::UpdateRules(RuleList rules, SubRuleTable subRules, RuleProviderTable ruleProviders) {
  auto r = std::make_shared<const RuleList>(std::move(rules));
  auto s = std::make_shared<const SubRuleTable>(std::move(subRules));
  auto p = std::make_shared<const RuleProviderTable>(std::move(ruleProviders));
  std::lock_guard lk(writeMu_);
  // Must be loaded under writeMu_: an UpdateProxies running at the same time would otherwise be
  // overwritten with the old proxies. The copy shares the tables that don't change here.
  auto next = std::make_shared<Tables>(*tables_.load());
  next->rules = std::move(r);
  next->subRules = std::move(s);
  next->ruleProviders = std::move(p);
  tables_.store(std::move(next));
  // RULE-SET rules and rule providers reach the tunnel whose rules were installed last.
  rules::provider::SetTunnel(weak_from_this());
}

void Tunnel::UpdateProxies(ProxyTable proxies, ProxyProviderTable providers) {
  auto x = std::make_shared<const ProxyTable>(std::move(proxies));
  auto p = std::make_shared<const ProxyProviderTable>(std::move(providers));
  std::lock_guard lk(writeMu_);
  auto next = std::make_shared<Tables>(*tables_.load());
  next->proxies = std::move(x);
  next->providers = std::move(p);
  tables_.store(std::move(next));
}

void Tunnel::UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  auto next = std::make_shared<SnifferState>();
  // Read before the move below, which leaves dispatcher empty. A null dispatcher gives sniffing =
  // false.
  next->sniffing = dispatcher && dispatcher->Enable();
  next->dispatcher = std::move(dispatcher);
  std::lock_guard lk(writeMu_);
  sniffer_.store(std::move(next));
}

// Does nothing without an enabled dispatcher, so a request to sniff made too early is dropped and
// not remembered. UpdateSniffer also sets the switch anew from the dispatcher and forgets what was
// chosen here.
void Tunnel::SetSniffing(bool on) {
  std::lock_guard lk(writeMu_);
  auto cur = sniffer_.load();
  if (!cur->dispatcher || !cur->dispatcher->Enable()) return;
  auto next = std::make_shared<SnifferState>(*cur);
  next->sniffing = on;
  sniffer_.store(std::move(next));
}

// Each accessor loads its own snapshot: two calls in a row may see different updates, so code that
// needs matching tables must load once and use that.
bool Tunnel::Sniffing() const { return sniffer_.load()->sniffing; }
ProxyTablePtr Tunnel::ProxyTableSnapshot() const { return tables_.load()->proxies; }
RuleListPtr Tunnel::Rules() const { return tables_.load()->rules; }
SubRuleTablePtr Tunnel::SubRules() const { return tables_.load()->subRules; }
SnifferDispatcherPtr Tunnel::Sniffer() const { return sniffer_.load()->dispatcher; }

ProxyTable Tunnel::ProxiesWithProviders() const {
  auto t = tables_.load();  // one snapshot: proxies and providers of the same update
  ProxyTable out(*t->proxies);
  for (const auto& [name, provider] : *t->providers) {
    if (!provider) continue;
    for (auto& p : provider->Proxies()) {
      if (p) out.insert_or_assign(p->Name(), p);
    }
  }
  return out;
}

constant::ProxyPtr Tunnel::FindProxy(const std::string& name) const {
  auto t = tables_.load();
  constant::ProxyPtr found;
  if (auto it = t->proxies->find(name); it != t->proxies->end()) found = it->second;
  // As in ProxiesWithProviders: a provider's proxy replaces a table entry, a later provider an earlier.
  for (const auto& [pname, provider] : *t->providers) {
    if (!provider) continue;
    for (auto& p : provider->Proxies()) {
      // No early return on a hit: a later provider's proxy of the same name has to win, as it does
      // in the merged table.
      if (p && p->Name() == name) found = p;
    }
  }
  return found;
}

// Returns a copy of the whole map, without the providers' proxies; changing it doesn't touch the
// tunnel.
std::map<std::string, constant::ProxyPtr> Tunnel::Proxies() { return *tables_.load()->proxies; }

constant::provider::ProviderMap<constant::provider::ProxyProviderPtr> Tunnel::Providers() const {
  return tables_.load()->providers;
}

constant::provider::ProviderMap<constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return tables_.load()->ruleProviders;
}

const TunnelPtr& Default() {
  // The pointer lives on the heap and is never deleted, so no static destructor can take the
  // tunnel away from threads still running at exit.
  static const auto& t = *new TunnelPtr(std::make_shared<Tunnel>());  // in use up to the exit
  return t;
}

// ---------------------------------------------------------------------------------------------
// Metadata completion

void FixMetadata(constant::Metadata& m) {
  // An IPv4 address in its IPv6-mapped form becomes plain IPv4. If the host is itself an address
  // in text form, it moves to DstIP and Host is cleared, so that later steps can take a non-empty
  // Host for a domain name.
  m.DstIP = m.DstIP.Unmap();
  if (auto ip = IPAddr::Parse(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

bool NeedLookupIP(const constant::Metadata& m) {
  auto e = resolver::CurrentEnhancer();
  return e && e->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

// Fills in the domain for a connection that came with an address only, and applies the hosts
// table. An error isn't final for the stream path: handleTCPConn keeps it and drops it if sniffing
// then finds a domain.
Result<void> PreHandleMetadata(constant::Metadata& m) {
  auto enhancer = resolver::CurrentEnhancer();
  auto hosts = resolver::DefaultHosts();
  if (enhancer && enhancer->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid()) {
    auto host = enhancer->FindHostByIP(m.DstIP);
    if (!host) {
      // A fake address leads nowhere by itself, so without its record there is no target. A real
      // address without a record is still usable and goes on with an empty Host.
      if (enhancer->IsFakeIP(m.DstIP)) return Fail(Errorf("fake DNS record %s missing", m.DstIP.String()));
      return {};
    }
    m.Host = *host;
    m.DNSMode = constant::DNSMode::Mapping;
    if (enhancer->IsFakeIP(m.DstIP)) {
      // The fake address must not be matched or dialled. Clearing it also lets match resolve the
      // host when a rule asks for an address, which it does only while DstIP is invalid.
      m.DstIP = IPAddr();
      m.DNSMode = constant::DNSMode::FakeIP;
    } else if (hosts) {
      auto [value, found] = hosts->Search(m.Host, false);
      if (found && value && !value->IsDomain) {
        if (auto ip = value->RandIP()) m.DstIP = ip->Unmap();
      } else if (!found && value && value->IsDomain) {
        m.Host = value->Domain;  // the alias chain ends in a name without an entry
      }
    }
    return {};
  }
  if (hosts) {
    auto [value, found] = hosts->Search(m.Host, true);
    if (found && value && value->IsDomain) m.Host = value->Domain;
  }
  return {};
}

// One-line dump for the log: enums appear as their integers, strings quoted so that empty ones
// stay visible, and raw addresses without text as <nil>.
std::string GoSyntax(const constant::Metadata& m) {
  return fmt::format(
      "constant.Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcGeoIP:{}, DstGeoIP:{}, SrcIPASN:{}, "
      "DstIPASN:{}, SrcPort:{}, DstPort:{}, InIP:{}, InPort:{}, InName:{}, InUser:{}, Host:{}, DNSMode:{}, "
      "Uid:{}, Process:{}, ProcessPath:{}, SpecialProxy:{}, SpecialRules:{}, RemoteDst:{}, DSCP:{}, "
      "RawSrcAddr:{}, RawDstAddr:{}, SniffHost:{}}}",
      static_cast<int>(m.NetWork), static_cast<int>(m.Type), ipText(m.SrcIP), ipText(m.DstIP), geoText(m.SrcGeoIP),
      geoText(m.DstGeoIP), quote(m.SrcIPASN), quote(m.DstIPASN), m.SrcPort, m.DstPort, ipText(m.InIP), m.InPort,
      quote(m.InName), quote(m.InUser), quote(m.Host), static_cast<int>(m.DNSMode), m.Uid, quote(m.Process),
      quote(m.ProcessPath), quote(m.SpecialProxy), quote(m.SpecialRules), quote(m.RemoteDst), m.DSCP,
      m.RawSrcAddr.String().empty() ? std::string("<nil>") : m.RawSrcAddr.String(),
      m.RawDstAddr.String().empty() ? std::string("<nil>") : m.RawDstAddr.String(), quote(m.SniffHost));
}

// ---------------------------------------------------------------------------------------------
// Routing

// Per-connection look-up state of ResolveMetadata: each look-up runs at most once.
struct Tunnel::lookupState {
  bool resolved = false;
  bool needProcess = true;
  bool passFindProcess = false;  // rules may ask for the process (strict mode)

  Task<void> resolveIP(constant::Metadata& m) {
    // Set before the look-up, not after it: on failure DstIP stays invalid, and this flag alone
    // keeps the next rule from asking again.
    resolved = true;  // a failed look-up is not repeated for this connection
    auto timeout = WithTimeout(Context::Background(), resolver::DefaultDNSTimeout);
    std::string host = m.Host;
    auto lookup = resolver::ResolveIPWithResolver(timeout.first, host, resolver::DefaultResolver());
    auto ip = co_await std::move(lookup);
    // Releases the timeout's context as soon as the answer is in, on failure too.
    timeout.second();
    if (!ip) {
      log::Debugln("[DNS] resolve %s error: %s", host, ip.error());
      co_return;
    }
    log::Debugln("[DNS] %s --> %s", host, ip->String());
    m.DstIP = ip->Unmap();
  }

  Task<void> findProcess(constant::Metadata& m) {
    // Cleared first for the same reason: after a failed search the helper no longer asks, and
    // match's loop can end.
    needProcess = false;
    std::string network(constant::String(m.NetWork));
    auto lookup = FindProcessName(network, m.SrcIP, m.SrcPort);
    auto r = co_await std::move(lookup);
    if (!r) {
      log::Debugln("[Process] find process error for %s: %v", m.String(), r.error());
      co_return;
    }
    // The name is what follows the last slash: in /usr/bin/curl that slash is at index 8, and
    // substr(9) gives curl. A path without a slash is taken whole.
    auto slash = r->Path.find_last_of('/');
    m.Process = slash == std::string::npos ? r->Path : r->Path.substr(slash + 1);
    m.ProcessPath = r->Path;
    m.Uid = r->Uid;
    // Package names exist only where a package-name hook is installed; none is on desktop.
  }
};

// Reads the mode once and passes it on. A caller that also logs the route should use the overload
// below with its own reading, as handleTCPConn does, so that a mode switch in between can't make
// the two disagree.
Task<Result<Route>> Tunnel::ResolveMetadata(constant::Metadata& m) {
  auto task = ResolveMetadata(m, Mode(), FindProcessMode());
  co_return co_await std::move(task);
}

Task<Result<Route>> Tunnel::ResolveMetadata(constant::Metadata& m, TunnelMode mode, tunnel::FindProcessMode fpm) {
  // This pointer keeps the snapshot alive while match is suspended in a look-up; match holds only
  // references into it and into st.
  auto tables = tables_.load();
  const auto& proxies = *tables->proxies;
  auto byName = [&](const std::string& name) -> Result<Route> {
    auto it = proxies.find(name);
    if (it == proxies.end() || !it->second) return Fail(Errorf("proxy %s not found", name));
    return Route{it->second, nullptr};
  };
  // A special proxy overrides mode and rules and needs no look-up. An unknown name fails the
  // connection instead of falling back to the rules.
  if (!m.SpecialProxy.empty()) co_return byName(m.SpecialProxy);

  lookupState st;
  // INNER connections are the engine's own, so no process is searched for them in any mode.
  st.needProcess = m.Type != constant::Type::INNER;
  if (auto hosts = resolver::DefaultHosts(); hosts && !m.Host.empty()) {
    auto [value, found] = hosts->Search(m.Host, false);
    if (found && value && !value->IsDomain) {
      if (auto ip = value->RandIP()) {
        m.DstIP = ip->Unmap();
        // The hosts entry takes the place of DNS for this connection. Host is kept, so rules on
        // the domain still match.
        st.resolved = true;
      }
    }
  }
  // Always searches now, even if the mode then ignores the rules. Strict only permits the search,
  // which runs if a rule asks during the walk. In the remaining modes the process fields stay as
  // they came.
  switch (fpm) {
    case tunnel::FindProcessMode::Always:
      if (st.needProcess) co_await st.findProcess(m);
      break;
    case tunnel::FindProcessMode::Strict: st.passFindProcess = st.needProcess; break;
    default: break;
  }
  switch (mode) {
    case TunnelMode::Direct: co_return byName("DIRECT");
    case TunnelMode::Global: co_return byName("GLOBAL");
    default: {
      auto task = match(m, *tables, st);
      co_return co_await std::move(task);
    }
  }
}

// A SpecialRules name without an entry falls back to the main list. The reference points into
// tables and is valid only as long as that snapshot is held.
const RuleList& Tunnel::getRules(const constant::Metadata& m, const Tables& tables) const {
  if (auto it = tables.subRules->find(m.SpecialRules); it != tables.subRules->end()) {
    log::Debugln("[Rule] use %s rules", m.SpecialRules);
    return it->second;
  }
  log::Debugln("[Rule] use default rules");
  return *tables.rules;
}

// The walk runs on the snapshot `tables` and holds no lock. A rule that asks for the address or
// the process only notes the request; the look-up runs here (it may suspend) and the same rule is
// asked again with the result in the metadata.
Task<Result<Route>> Tunnel::match(constant::Metadata& m, const Tables& tables, lookupState& st) {
  const auto& rules = getRules(m, tables);
  const auto& proxies = *tables.proxies;
  // One helper for the whole walk; each action captures a single pointer, so none allocates.
  struct Walk {
    constant::Metadata* m;
    lookupState* st;
    const Tables* tables;
    bool wantIP = false, wantProcess = false, pending = false;
  } w{&m, &st, &tables};
  constant::RuleMatchHelper helper;
  helper.ResolveIP = [w = &w] {
    // Asks only when the answer could help: a host is known, no address is there yet, and no
    // look-up has been tried.
    if (!w->st->resolved && !w->m->Host.empty() && !w->m->DstIP.IsValid()) w->wantIP = w->pending = true;
  };
  // Outside strict mode the callback stays unset and no rule can start a process search.
  if (st.passFindProcess) {
    helper.FindProcess = [w = &w] {
      if (w->st->needProcess) w->wantProcess = w->pending = true;
    };
  }
  helper.SubRules = [w = &w](std::string_view name) -> const RuleList* {
    auto it = w->tables->subRules->find(std::string(name));
    return it == w->tables->subRules->end() ? nullptr : &it->second;
  };
  // Lets code holding the helper see that a look-up is pending, and so that the current answer
  // will be thrown away and asked for again.
  helper.Provisional = &w.pending;
  // The wrappers note one instant per walk, read again after a look-up that may have waited.
  auto nowNanos = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  helper.WalkNanos = nowNanos();
  for (const auto& rule : rules) {
    if (!rule) continue;
    constant::RuleMatch res;
    // Ends because each look-up switches off its own request. A rule that asks first for the
    // address and then for the process is matched three times; later rules find both done and are
    // matched once.
    for (;;) {
      // Reset before each attempt: a request left over from the previous one would keep the loop
      // going forever.
      w.wantIP = w.wantProcess = w.pending = false;
      res = rule->Match(m, helper);
      if (!w.pending) break;
      if (w.wantIP) co_await st.resolveIP(m);
      if (w.wantProcess) co_await st.findProcess(m);
      helper.WalkNanos = nowNanos();
    }
    if (!res.matched) continue;
    auto it = proxies.find(res.adapter);
    // A rule naming an unknown proxy is passed over and the walk goes on, so a stale name doesn't
    // fail the connection.
    if (it == proxies.end() || !it->second) continue;
    const auto& target = it->second;
    constant::ProxyPtr adapter = target;
    // Follows groups down to the proxy they currently select, only to see whether it is Pass. The
    // route still gets target, the outer group, which does its own selection when it dials.
    while (adapter->Type() != constant::AdapterType::Pass) {
      auto next = adapter->Unwrap(m, false);
      if (!next) break;
      adapter = std::move(next);
    }
    if (adapter->Type() == constant::AdapterType::Pass) {
      log::Debugln("%s match Pass rule", target->Name());
      // Pass counts as no match: the following rules decide.
      continue;
    }
    if (m.NetWork == constant::NetWork::UDP && !target->SupportUDP()) {
      log::Debugln("%s UDP is not supported", target->Name());
      continue;
    }
    // The route shares ownership of proxy and rule, so both outlive a table update during the
    // dial.
    co_return Route{target, rule};
  }
  // No rule applied: DIRECT with a null rule, which LogMetadata reports as not matching any rule.
  // This fails only if the table has no DIRECT.
  auto it = proxies.find("DIRECT");
  if (it == proxies.end() || !it->second) co_return Fail(Errorf("proxy %s not found", std::string("DIRECT")));
  co_return Route{it->second, nullptr};
}

// ---------------------------------------------------------------------------------------------
// Log lines

void Tunnel::LogMetadata(const constant::Metadata& m, const constant::Rule* rule,
                         const constant::Connection& conn) const {
  LogMetadata(m, rule, conn, Mode());
}

void Tunnel::LogMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Connection& conn,
                         TunnelMode mode) {
  // Tested first to spare the formatting of addresses and chains when the line wouldn't be
  // written.
  if (!log::detail::Wanted(log::LogLevel::Info)) return;
  auto net = upperNetwork(m.NetWork);
  // Must come before the other cases: a special proxy's route has no rule and would otherwise be
  // logged by mode or as unmatched.
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, m.SourceDetail(), m.RemoteAddress(), conn.Chains().String());
  } else if (rule) {
    log::Infoln("[%s] %s --> %s match %s using %s", net, m.SourceDetail(), m.RemoteAddress(), ruleText(*rule),
                conn.Chains().String());
  } else if (mode == TunnelMode::Global) {
    log::Infoln("[%s] %s --> %s using GLOBAL", net, m.SourceDetail(), m.RemoteAddress());
  } else if (mode == TunnelMode::Direct) {
    log::Infoln("[%s] %s --> %s using DIRECT", net, m.SourceDetail(), m.RemoteAddress());
  } else {
    log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, m.SourceDetail(), m.RemoteAddress(),
                conn.Chains().String());
  }
}

// Names the proxy and not a chain, since a failed dial leaves no connection to ask for one.
void Tunnel::LogMetadataErr(const constant::Metadata& m, const constant::Rule* rule,
                            const constant::ProxyAdapter& proxy, const Error& err) {
  auto net = upperNetwork(m.NetWork);
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, proxy.Name(),
                std::string(constant::String(rule->RuleType())), rule->Payload(), m.SourceDetail(), m.RemoteAddress(),
                err);
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", net, proxy.Name(), m.SourceDetail(), m.RemoteAddress(), err);
  }
}

// Here the outbound connection exists, so its chain shows which proxies the failed relay went
// through.
void Tunnel::LogRelayErr(const constant::Metadata& m, const constant::Connection& conn, const Error& err) {
  log::Warnln("[%s] %s --> %s using %s error: %s", upperNetwork(m.NetWork), m.SourceDetail(), m.RemoteAddress(),
              conn.Chains().String(), err);
}

}  // namespace vantorel::tunnel
