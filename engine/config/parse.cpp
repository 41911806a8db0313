// The order of a configuration parse and its small steps.

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/log/log.h"
#include "config/config.h"
#include "config/steps.h"
#include "constant/path.h"
#include "listener/listener.h"

namespace vantorel::config {

namespace {

// A parse applies the document's general settings to the engine for its duration, so two parses
// (the bridge's and the control server's) must never interleave: one lock, process-wide.
std::mutex parseMu;

// Guards the pair returned by hooks(); code that calls hooks() must hold it.
std::mutex hooksMu;
GeneralHooks& hooks() {
  static GeneralHooks h;
  return h;
}

// Applies `general` until the returned guard goes, then the settings that ran before.
class TemporaryGeneral {
 public:
  // Copies the hooks, so the destructor restores through the same pair even if SetGeneralHooks
  // replaces it during the parse. With either hook unset, nothing is applied and previous_ stays
  // empty. The hooks run here under hooksMu, which is not recursive, so they must not call
  // SetGeneralHooks.
  explicit TemporaryGeneral(const General& general) {
    std::lock_guard lock(hooksMu);
    hooks_ = hooks();
    if (!hooks_.Get || !hooks_.Apply) return;
    // The running settings have to be read before the new ones are applied, or the restore would
    // bring back the new ones.
    previous_ = hooks_.Get();
    hooks_.Apply(general);
  }
  ~TemporaryGeneral() {
    if (previous_) hooks_.Apply(*previous_);
  }
  TemporaryGeneral(const TemporaryGeneral&) = delete;
  TemporaryGeneral& operator=(const TemporaryGeneral&) = delete;

 private:
  GeneralHooks hooks_;
  std::optional<General> previous_;
};

// A relative name that, read lexically, stays inside its directory.
bool isLocalName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::string clean = constant::CleanPath(name);
  // Tests for ".." as a whole path element, so "..ui" is accepted, while "a/../../b", which cleans
  // to "../b", is refused.
  return !(clean == ".." || clean.rfind("../", 0) == 0);
}

Result<Controller> parseController(const RawConfig& raw) {
  // Both checks skip an empty value, which means the key was not set. The first failing check ends
  // the parse before any controller value is copied.
  if (!raw.ExternalUI.empty() && !constant::Path().IsSafePath(raw.ExternalUI)) {
    return Fail(constant::Path().ErrNotSafePath(raw.ExternalUI));
  }
  if (!raw.ExternalUIName.empty() && !isLocalName(raw.ExternalUIName)) {
    return Fail(Errorf("external UI name is not local: %s", raw.ExternalUIName));
  }
  return Controller{
      .ExternalController = raw.ExternalController,
      .ExternalControllerTLS = raw.ExternalControllerTLS,
      .ExternalControllerUnix = raw.ExternalControllerUnix,
      .ExternalControllerPipe = raw.ExternalControllerPipe,
      .ExternalUI = raw.ExternalUI,
      .ExternalUIURL = raw.ExternalUIURL,
      .ExternalUIName = raw.ExternalUIName,
      .ExternalDohServer = raw.ExternalDohServer,
      .CoreUpdateURL = raw.CoreUpdateURL,
      .CoreUpdatePublicKey = raw.CoreUpdatePublicKey,
      .Secret = raw.Secret,
      .Cors = {raw.ExternalControllerCors.AllowOrigins, raw.ExternalControllerCors.AllowPrivateNetwork},
  };
}

Result<std::map<std::string, constant::InboundListenerPtr>> parseListeners(const RawConfig& raw) {
  std::map<std::string, constant::InboundListenerPtr> out;
  for (size_t i = 0; i < raw.Listeners.size(); i++) {
    static const structure::ValueMap empty;
    const structure::ValueMap* m = raw.Listeners[i].If<structure::ValueMap>();
    auto l = listener::ParseListener(m ? *m : empty);
    if (!l) {
      // The entry's place and name, as the proxy groups' errors give them: a profile may hold
      // many listeners, and "proxy %d" named the wrong section.
      const auto* name = m ? m->Find("name") : nullptr;
      if (name && name->IsString() && !name->If<std::string>()->empty())
        return Fail(Errorf("listener[%d]: %s: %w", static_cast<int>(i), *name->If<std::string>(), l.error()));
      return Fail(Errorf("listener[%d]: %w", static_cast<int>(i), l.error()));
    }
    std::string name = (*l)->Name();
    if (out.contains(name)) return Fail(Errorf("listener %s is the duplicate name", name));
    out.emplace(std::move(name), std::move(*l));
  }
  return out;
}

std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& list) {
  std::vector<auth::AuthUser> users;
  for (const auto& entry : list) {
    // Splits at the first colon, so a password may hold more of them: "bob:a:b" gives the user
    // "bob" and the password "a:b". An entry without a colon is skipped without an error.
    size_t i = entry.find(':');
    if (i == std::string::npos) continue;
    users.push_back({entry.substr(0, i), entry.substr(i + 1)});
  }
  return users;
}

// Only these exact spellings count as true; an unset variable, "yes" or "tRUE" gives false.
bool envTrue(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

void parseTun(const DNS& dns, General& general, const RawTun& rawTun) {
  CIDR range = dns.FakeIPRange ? *dns.FakeIPRange : CIDR::Must("198.18.0.1/16");
  CIDR addr;
  addr.addr = range.addr.WithZone({});
  addr.bits = 30;
  Tun tun;
  // Copies all the raw fields through the base class. It must come before the next line, or the
  // raw Inet4Address would overwrite the derived one.
  static_cast<RawTun&>(tun) = rawTun;
  tun.Inet4Address = {addr};
  general.Tun = std::move(tun);
}

// This name and the one below only feed the log; the configuration keeps the raw strings.
std::string loaderName(const std::string& loader) { return loader == "memc" ? "memconservative" : loader; }
std::string matcherName(const std::string& matcher) {
  return matcher == "mph" || matcher == "hybrid" ? "mph" : "succinct";
}

}  // namespace

void SetGeneralHooks(GeneralHooks h) {
  std::lock_guard lock(hooksMu);
  hooks() = std::move(h);
}

// Copies values without checking them. Tun and TuicServer are not set here: ParseRawConfig fills
// them in later, once DNS is known.
General ParseGeneral(const RawConfig& raw) {
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes;
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs;
  g.AllowLan = raw.AllowLan;
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.Mode = raw.Mode.Value;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel.Value;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode.Value;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

// Doubt counts as yes: the override variable or a failed interface listing returns true, so IPv6
// is turned off only when the listing worked and held no fitting address.
bool VerifyIP6() {
  if (envTrue("SKIP_SYSTEM_IPV6_CHECK")) return true;
  auto ifaces = steps::SystemAddresses();
  if (!ifaces) return true;
  for (const auto& ip : *ifaces) {
    if (steps::IsGlobalUnicast6(ip)) return true;
  }
  return false;
}

Result<ConfigPtr> ParseRawConfig(RawConfig& raw) {
  std::lock_guard parseLock(parseMu);
  auto cfg = std::make_shared<Config>();
  log::Infoln("Start initial configuration in progress");
  auto start = std::chrono::steady_clock::now();

  cfg->General = ParseGeneral(raw);
  TemporaryGeneral temporary(cfg->General);

  auto controller = parseController(raw);
  if (!controller) return Fail(controller.error());
  cfg->Controller = std::move(*controller);

  cfg->Experimental = {raw.Experimental.QUICGoDisableGSO, raw.Experimental.QUICGoDisableECN,
                       raw.Experimental.IP4PEnable};
  cfg->IPTables = {raw.IPTables.Enable, raw.IPTables.InboundInterface, raw.IPTables.Bypass, raw.IPTables.DnsRedirect};
  cfg->NTP = {raw.NTP.Enable,   raw.NTP.Server,      raw.NTP.Port,
              raw.NTP.Interval, raw.NTP.DialerProxy, raw.NTP.WriteToSystem};
  cfg->Profile = {raw.Profile.StoreSelected, raw.Profile.StoreFakeIP};
  cfg->TLS = {raw.TLS.Certificate,    raw.TLS.PrivateKey, raw.TLS.ClientAuthType,
              raw.TLS.ClientAuthCert, raw.TLS.EchKey,     raw.TLS.CustomTrustCert};

  auto proxies = steps::ParseProxies(raw);
  if (!proxies) return Fail(proxies.error());
  cfg->Proxies = std::move(proxies->proxies);
  cfg->Providers = std::move(proxies->providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return Fail(listeners.error());
  cfg->Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: %s", loaderName(raw.GeodataLoader));
  log::Infoln("Geosite Matcher implementation: %s", matcherName(raw.GeositeMatcher));

  auto ruleProviders = steps::ParseRuleProviders(raw);
  if (!ruleProviders) return Fail(ruleProviders.error());
  cfg->RuleProviders = std::move(*ruleProviders);

  auto subRules = steps::ParseSubRules(raw, cfg->Proxies, cfg->RuleProviders);
  if (!subRules) return Fail(subRules.error());
  cfg->SubRules = std::move(*subRules);

  auto rules = steps::ParseRules(raw.Rule, cfg->Proxies, cfg->RuleProviders, *cfg->SubRules, "rules");
  if (!rules) return Fail(rules.error());
  cfg->Rules = std::move(*rules);

  auto hosts = steps::ParseHosts(raw);
  if (!hosts) return Fail(hosts.error());
  cfg->Hosts = std::move(*hosts);

  if (!raw.IPv6 || !VerifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.clear();
  }

  auto dns = steps::ParseDNS(raw, cfg->RuleProviders);
  if (!dns) return Fail(dns.error());
  cfg->DNS = std::move(*dns);

  parseTun(cfg->DNS, cfg->General, raw.Tun);
  cfg->General.TuicServer = raw.TuicServer;
  cfg->Users = parseAuthentication(raw.Authentication);

  for (const auto& entry : raw.Tunnels) {
    auto t = listener::ParseTunnel(entry);
    if (!t) return Fail(t.error());
    cfg->Tunnels.push_back(std::move(*t));
  }
  for (const auto& t : cfg->Tunnels) {
    if (!t.Proxy.empty() && !cfg->Proxies.contains(t.Proxy)) {
      return Fail(Errorf("tunnel proxy %s not found", t.Proxy));
    }
  }

  auto sniffer = steps::ParseSniffer(raw.Sniffer, cfg->RuleProviders);
  if (!sniffer) return Fail(sniffer.error());
  cfg->Sniffer = std::move(*sniffer);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: %dms", static_cast<int64_t>(ms.count()));
  return cfg;
}

// The raw configuration is a local here, so the clearing of IPv6 fields in ParseRawConfig does not
// reach the caller.
Result<ConfigPtr> Parse(std::string_view bytes) {
  auto raw = UnmarshalRawConfig(bytes);
  if (!raw) return Fail(raw.error());
  return ParseRawConfig(*raw);
}

}  // namespace vantorel::config
