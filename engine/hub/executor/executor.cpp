#include "hub/executor/executor.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

#include "adapter/outbound/dns.h"
#include "adapter/outbound/ech_reality.h"
#include "adapter/outboundgroup/groupbase.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "component/ca/cert_pool.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/http/http.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/memory/memory.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "component/resolver/resolver.h"
#include "component/resource/vehicle.h"
#include "component/tls/fingerprint.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "dns/enhancer.h"
#include "dns/server.h"
#include "inbound/access.h"
#include "inbound/inner.h"
#include "inbound/listen.h"
#include "listener/listener.h"
#include "ntp/service.h"
#include "protocol/shadowsocks/server.h"
#include "protocol/tuic/server.h"
#include "protocol/vmess/listener.h"
#include "tunnel/dns_bridge.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace vantorel::hub::executor {

namespace {

// Held for the whole of ApplyConfig, so two applies cannot interleave. The mutex is not recursive:
// a step that called ApplyConfig again on the same thread would block for good.
std::mutex& executorLock() {
  static std::mutex m;
  return m;
}

// General settings that have no engine-wide home of their own yet: kept here so that they are
// reported back as they were applied.
struct Stored {
  bool geoAutoUpdate = false;
  int64_t geoUpdateInterval = 0;
  std::string geodataLoader = "memconservative";
  std::string geositeMatcher = "succinct";
  config::GeoXUrl geoXUrl;
  std::string globalUA;
  bool etagSupport = true;
  std::string globalClientFingerprint;
};
// Guards every access to stored(). ApplyConfig takes it while already holding executorLock, so
// code that holds storedMu must not go on to take executorLock.
std::mutex storedMu;
Stored& stored() {
  static Stored s;
  return s;
}

std::shared_ptr<const LoadedHookFunc>& loadedHook() {
  static std::shared_ptr<const LoadedHookFunc> h;
  return h;
}

// An absent list and an empty one both come out as an empty PrefixList, so applying a profile
// without the key clears the prefixes an earlier one set.
inbound::PrefixList prefixes(const std::optional<std::vector<config::CIDR>>& list) {
  inbound::PrefixList out;
  if (list)
    for (const auto& c : *list) out.push_back(c);
  return out;
}

// Keeps the distinction that prefixes drops: a null list gives nullopt, while an empty list gives
// a value that holds no entries.
std::optional<std::vector<config::CIDR>> cidrs(const std::shared_ptr<const inbound::PrefixList>& list) {
  if (!list) return std::nullopt;
  std::vector<config::CIDR> out;
  for (const auto& p : *list) out.push_back(config::CIDR{p});
  return out;
}

// Why a custom certificate could not be added. Other keys take PEM text or a path; this one takes
// the text only, so a path in its place is named as such.
std::string certificateError(std::string_view entry, const Error& err) {
  // Only single-line text without a PEM header can count as a path, and it must also start or end
  // like one: "./ca" and "ca.crt" qualify, "ca" does not. The guess affects the wording of the
  // message and nothing else.
  const bool path = entry.find('\n') == std::string_view::npos && entry.find("-----BEGIN") == std::string_view::npos &&
                    (entry.starts_with('/') || entry.starts_with("./") || entry.starts_with('~') ||
                     entry.ends_with(".pem") || entry.ends_with(".crt") || entry.ends_with(".cer"));
  if (!path) return err.Message();
  return err.Message() + ": `custom-certifactes` takes the certificate's PEM text, not a path";
}

void updateExperimental(const config::Config& cfg) {
  // Once set, the switches stay for the life of the process, as the QUIC transport reads them.
  if (cfg.Experimental.QUICGoDisableGSO) ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  if (cfg.Experimental.QUICGoDisableECN) ::setenv("QUIC_GO_DISABLE_ECN", "true", 1);
  // Unlike the two environment switches above, this one follows the profile in both directions on
  // each apply.
  resolver::SetIP4PConvert(cfg.Experimental.IP4PEnable);
}

void updateUsers(const std::vector<auth::AuthUser>& users) {
  // The authenticator is replaced even when the list is empty, so users of an earlier profile do
  // not linger; just the log line depends on there being users.
  auth::Default()->SetAuthenticator(auth::NewAuthenticator(users));
  if (!users.empty()) log::Infoln("Authentication of local server updated");
}

void updateSniffer(const config::Config& cfg) {
  auto [dispatcher, err] = sniffer::NewDispatcher(cfg.Sniffer);
  // A sniffer that fails to build does not stop the apply: the error is logged and whatever
  // dispatcher came back is installed.
  if (err) log::Warnln("initial sniffer failed, err:%v", *err);
  tunnel::Default()->UpdateSniffer(dispatcher);
  if (cfg.Sniffer.Enable)
    log::Infoln("Sniffer is loaded and working");
  else
    log::Infoln("Sniffer is closed");
}

void updateNTP(const config::NTP& n) {
  if (!n.Enable) {
    ntp::ReCreateNTPService("", 0, "", nullptr, false);
    return;
  }
  // A colon in the host marks an IPv6 literal, which needs brackets before the port is appended:
  // "::1" with port 123 becomes "[::1]:123", while "localhost" becomes "localhost:123". The host
  // must therefore come without a port of its own.
  std::string server = n.Server.find(':') != std::string::npos ? "[" + n.Server + "]" : n.Server;
  ntp::ReCreateNTPService(server + ":" + std::to_string(n.Port), static_cast<int>(n.Interval), n.DialerProxy,
                          tunnel::Default(), n.WriteToSystem);
}

void updateDNS(const config::DNS& c, bool generalIPv6) {
  // ECH configurations come from HTTPS records, asked through the proxy-server resolver of the
  // moment (the system resolver, which has none, while no DNS section is applied). Entries of
  // type dns answer with the DNS service of the moment (SERVFAIL while there is none).
  static std::once_flag echOnce;
  std::call_once(echOnce, [] {
    outbound::SetECHResolver([](const Context& ctx, std::string host) {
      return resolver::ResolveECHWithResolver(ctx, std::move(host), resolver::ProxyServerHostResolver());
    });
    outbound::SetDNSService(
        [](const Context& ctx, std::vector<std::byte> query) -> Task<Result<std::vector<std::byte>>> {
          std::vector<uint8_t> out;
          auto q = std::span(reinterpret_cast<const uint8_t*>(query.data()), query.size());
          auto n = co_await resolver::RelayDnsPacket(ctx, q, out, 0);
          if (!n) co_return Fail(n.error());
          std::vector<std::byte> answer(*n);
          std::memcpy(answer.data(), out.data(), *n);
          co_return answer;
        });
  });
  if (!c.Enable) {
    resolver::SetDefaultResolver(nullptr);
    resolver::SetEnhancer(nullptr);
    resolver::SetService(nullptr);
    resolver::SetProxyServerHostResolver(nullptr);
    resolver::SetDirectHostResolver(nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  const bool ipv6 = c.IPv6 && generalIPv6;
  dns::Config rc;
  rc.Main = c.NameServer;
  rc.Fallback = c.Fallback;
  rc.FallbackIPFilter = c.FallbackIPFilter;
  rc.FallbackDomainFilter = c.FallbackDomainFilter;
  rc.DefaultNameserver = c.DefaultNameserver;
  rc.NameServerPolicy = c.NameServerPolicy;
  rc.ProxyServerNameserver = c.ProxyServerNameserver;
  rc.ProxyServerPolicy = c.ProxyServerPolicy;
  rc.DirectNameServer = c.DirectNameServer;
  rc.DirectFollowPolicy = c.DirectFollowPolicy;
  rc.CacheAlgorithm = c.CacheAlgorithm;
  rc.CacheMaxSize = c.CacheMaxSize;
  rc.IPv6Timeout = c.IPv6Timeout;
  auto resolvers = dns::NewResolver(rc);

  auto enhancer =
      dns::NewEnhancer(ipv6, c.EnhancedMode, c.FakeIPPool, c.FakeIPPool6, c.FakeIPSkipper, c.FakeIPTTL, c.UseHosts);
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::CurrentEnhancer()))
    enhancer->PatchFrom(*old);
  auto service = dns::NewService(resolvers, enhancer);

  resolver::SetDefaultResolver(resolvers);
  resolver::SetEnhancer(enhancer);
  resolver::SetService(service);
  resolver::SetUseSystemHosts(c.UseSystemHosts);
  auto usable = [](const dns::ResolverPtr& r) { return r && r->Invalid(); };
  resolver::SetProxyServerHostResolver(usable(resolvers->ProxyResolver)
                                           ? resolver::ResolverPtr(resolvers->ProxyResolver)
                                           : resolver::ResolverPtr(resolvers->Main));
  resolver::SetDirectHostResolver(usable(resolvers->DirectResolver) ? resolver::ResolverPtr(resolvers->DirectResolver)
                                                                    : resolver::ResolverPtr(resolvers->Main));
  dns::ReCreateServer(c.Listen, service);
}

}  // namespace

namespace {

// The top-level TUIC record of the profile as the listener manager keeps it, and back.
tuic::server::TuicServer TuicServerOfRaw(const config::RawTuicServer& r) {
  tuic::server::TuicServer s;
  s.Enable = r.Enable;
  s.Listen = r.Listen;
  s.Token = r.Token;
  s.Users = r.Users;
  s.Certificate = r.Certificate;
  s.PrivateKey = r.PrivateKey;
  s.CongestionController = r.CongestionController;
  s.MaxIdleTime = r.MaxIdleTime;
  s.AuthenticationTimeout = r.AuthenticationTimeout;
  s.ALPN = r.ALPN;
  s.MaxUdpRelayPacketSize = r.MaxUdpRelayPacketSize;
  s.CWND = r.CWND;
  return s;
}

config::RawTuicServer RawOfTuicServer(const tuic::server::TuicServer& s) {
  config::RawTuicServer r;
  r.Enable = s.Enable;
  r.Listen = s.Listen;
  r.Token = s.Token;
  r.Users = s.Users;
  r.Certificate = s.Certificate;
  r.PrivateKey = s.PrivateKey;
  r.CongestionController = s.CongestionController;
  r.MaxIdleTime = s.MaxIdleTime;
  r.AuthenticationTimeout = s.AuthenticationTimeout;
  r.ALPN = s.ALPN;
  r.MaxUdpRelayPacketSize = s.MaxUdpRelayPacketSize;
  r.CWND = s.CWND;
  return r;
}

}  // namespace

void UpdateListeners(listener::Manager& listeners, const config::Config& cfg, bool force) {
  const auto& tun = tunnel::Default();
  listeners.ApplyListenOptions();
  listeners.PatchInboundListeners(cfg.Listeners, tun, true);
  if (!force) return;
  const auto& g = cfg.General;
  listeners.SetAllowLan(g.AllowLan);
  inbound::SetSkipAuthPrefixes(prefixes(g.SkipAuthPrefixes));
  inbound::SetAllowedIPs(prefixes(g.LanAllowedIPs));
  inbound::SetDisAllowedIPs(prefixes(g.LanDisAllowedIPs));
  listeners.SetBindAddress(g.BindAddress);
  listeners.ReCreateHTTP(static_cast<int>(g.Port), tun);
  listeners.ReCreateSocks(static_cast<int>(g.SocksPort), tun);
  listeners.ReCreateRedir(static_cast<int>(g.RedirPort), tun);
  listeners.ReCreateTProxy(static_cast<int>(g.TProxyPort), tun);
  listeners.ReCreateMixed(static_cast<int>(g.MixedPort), tun);
  listeners.ReCreateServer(shadowsocks::server::kTopLevelKey, shadowsocks::server::TopLevelServer(g.ShadowSocksConfig),
                           tun);
  listeners.ReCreateServer(vmess::server::kTopLevelKey, vmess::server::TopLevelServer(g.VmessConfig), tun);
  listeners.ReCreateServer(tuic::server::kTopLevelKey, tuic::server::TopLevelServer(TuicServerOfRaw(g.TuicServer)),
                           tun);
}

namespace {

// A template because the proxy and rule provider tables have different types. Each provider gets a
// task of its own, so the loads can overlap, and one that fails is logged without holding back the
// others.
template <class Table>
void loadProvider(const Table& providers, const char* kind) {
  std::vector<std::future<void>> waits;
  waits.reserve(providers.size());
  for (const auto& [key, p] : providers) {
    // The task takes its own copy of the provider pointer. It keeps kind as a bare pointer, so the
    // argument must outlive the load; both callers pass string literals.
    waits.push_back(asio::co_spawn(
        Runtime::Default().Next(),
        [p = p, kind]() -> Task<void> {
          std::string name = p->Name();
          if (p->VehicleType() == constant::provider::VehicleType::Compatible)
            log::Infoln("Start initial compatible provider %s", name);
          else
            log::Infoln("Start initial provider %s", name);
          auto r = co_await p->Initial();
          if (r)
            CallLoadedHook(name);
          else
            log::Errorln("initial %s provider %s error: %v", std::string_view(kind), name, r.error());
        },
        asio::use_future));
  }
  // Blocks the calling thread until each task is done. If that thread were the one meant to run a
  // task, the wait would never end. get() also rethrows an exception that escaped a task.
  for (auto& w : waits) w.get();
}

// A provider whose proxies changed closes the connections through its old proxies.
void installConnectionCloser() {
  static std::once_flag once;
  std::call_once(once, [] {
    provider::SetConnectionCloser([](const std::string& name) {
      statistic::SharedManager().Range([&](const statistic::TrackerPtr& t) {
        auto chain = t->ProviderChains();
        // A match anywhere in the chain counts, so connections that reached the provider through
        // nested groups are closed as well. The result of Close is dropped so that one failure
        // does not stop the sweep.
        if (std::find(chain.begin(), chain.end(), name) != chain.end()) (void)t->Close();
        return true;
      });
    });
  });
}

void updateProfile(const config::Config& cfg) {
  // The switch is stored either way, but saved choices are put back just when it is on.
  profile::SetStoreSelected(cfg.Profile.StoreSelected);
  if (cfg.Profile.StoreSelected) PatchSelectGroup(cfg.Proxies);
}

void updateUpdater(const config::Config& cfg) {
  {
    // These two values are written here and not in UpdateGeneral, so a general update made through
    // the config hooks leaves them alone. The inner scope releases the lock before the updater
    // work starts.
    std::lock_guard lk(storedMu);
    stored().geoAutoUpdate = cfg.General.GeoAutoUpdate;
    stored().geoUpdateInterval = cfg.General.GeoUpdateInterval;
  }
  const auto& c = cfg.Controller;
  auto ui = std::make_shared<updater::UIUpdater>(c.ExternalUI, c.ExternalUIURL, c.ExternalUIName);
  // Parsing checked the two keys apart; a link below the directory could still lead the joined
  // path elsewhere, and a download empties that directory.
  if (const auto& paths = constant::Path(); !paths.IsSafePath(ui->Path())) {
    log::Errorln("[Apply] external-ui: %s", paths.ErrNotSafePath(ui->Path()));
    // Drops the updater of an earlier profile too, and the return below keeps the download from
    // being started for the refused path.
    updater::SetUIUpdater(nullptr);
    return;
  }
  // The global slot and the background task each hold a reference, so a later apply can replace
  // the updater while its download is still running.
  updater::SetUIUpdater(ui);
  // In the background: the apply (and the locks it holds) does not wait for a dashboard download.
  Spawn(Runtime::Default().Next(), [ui]() -> Task<void> { co_await ui->AutoDownloadUI(); });
}

}  // namespace

void SetLoadedHook(LoadedHookFunc hook) {
  // An empty function is stored as null, so CallLoadedHook needs just one test.
  loadedHook() = hook ? std::make_shared<const LoadedHookFunc>(std::move(hook)) : nullptr;
}

void CallLoadedHook(const std::string& providerName) {
  // The local copy keeps the function alive for the length of the call. During an apply this runs
  // on a provider's task while ApplyConfig holds its lock and waits for that task, so a hook that
  // itself waits for another ApplyConfig would deadlock.
  if (auto h = loadedHook()) (*h)(providerName);
}

void UpdateGeneral(const config::General& g, bool logs) {
  const auto& tun = tunnel::Default();
  tun->SetMode(g.Mode);
  tun->SetFindProcessMode(g.FindProcessMode);
  resolver::SetDisableIPv6(!g.IPv6);
  dialer::SetTcpConcurrent(g.TCPConcurrent);
  if (logs && g.TCPConcurrent) log::Infoln("Use tcp concurrent");
  inbound::SetTfo(g.InboundTfo);
  inbound::SetMPTCP(g.InboundMPTCP);
  keepalive::SetKeepAliveIdle(std::chrono::seconds(g.KeepAliveIdle));
  keepalive::SetKeepAliveInterval(std::chrono::seconds(g.KeepAliveInterval));
  keepalive::SetDisableKeepAlive(g.DisableKeepAlive);
  adapter::SetUnifiedDelay(g.UnifiedDelay);
  dialer::GlobalInterfaceName().Store(g.Interface);
  dialer::GlobalRoutingMark().store(static_cast<int32_t>(g.RoutingMark));
  if (logs && g.RoutingMark > 0) log::Infoln("Use routing mark: %#x", g.RoutingMark);
  iface::FlushCache();
  config::SetGeodataModeDefault(g.GeodataMode);
  http::SetUA(g.GlobalUA);
  resource::SetETag(g.ETagSupport);
  geodata::SetLoader(g.GeodataLoader);
  geodata::SetSiteMatcher(g.GeositeMatcher);
  geodata::SetGeoXUrls({g.GeoXUrl.GeoIp, g.GeoXUrl.Mmdb, g.GeoXUrl.ASN, g.GeoXUrl.GeoSite});
  if (!g.GlobalClientFingerprint.empty())
    log::Warnln(
        "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly on the "
        "proxy instead");
  tls::SetGlobalFingerprint(g.GlobalClientFingerprint);
  std::lock_guard lk(storedMu);
  auto& s = stored();
  s.geodataLoader = g.GeodataLoader == "memc" ? "memconservative" : g.GeodataLoader;
  s.geositeMatcher = (g.GeositeMatcher == "mph" || g.GeositeMatcher == "hybrid") ? "mph" : "succinct";
  s.geoXUrl = g.GeoXUrl;
  s.globalUA = g.GlobalUA;
  s.etagSupport = g.ETagSupport;
  s.globalClientFingerprint = g.GlobalClientFingerprint;
}

config::General GetGeneral(const listener::Manager& listeners) {
  config::General g;
  auto ports = listeners.GetPorts();
  g.Port = ports.Port;
  g.SocksPort = ports.SocksPort;
  g.RedirPort = ports.RedirPort;
  g.TProxyPort = ports.TProxyPort;
  g.MixedPort = ports.MixedPort;
  g.ShadowSocksConfig = ports.ShadowSocksConfig;
  g.VmessConfig = ports.VmessConfig;
  if (auto a = auth::Default()->Authenticator()) g.Authentication = a->Users();
  g.SkipAuthPrefixes = cidrs(inbound::SkipAuthPrefixes());
  g.LanAllowedIPs = cidrs(inbound::AllowedIPs());
  g.LanDisAllowedIPs = cidrs(inbound::DisAllowedIPs());
  g.AllowLan = listeners.AllowLan();
  g.BindAddress = listeners.BindAddress();
  g.InboundTfo = inbound::Tfo();
  g.InboundMPTCP = inbound::MPTCP();
  const auto& tun = tunnel::Default();
  g.Mode = tun->Mode();
  g.UnifiedDelay = adapter::UnifiedDelay();
  g.LogLevel = log::CurrentLevel();
  g.IPv6 = !resolver::DisableIPv6();
  g.Interface = dialer::GlobalInterfaceName().Load();
  g.RoutingMark = dialer::GlobalRoutingMark().load();
  g.GeodataMode = config::GeodataModeDefault();
  g.TCPConcurrent = dialer::GetTcpConcurrent();
  g.FindProcessMode = tun->FindProcessMode();
  g.Sniffing = tun->Sniffing();
  g.KeepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveIdle()).count();
  g.KeepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(keepalive::KeepAliveInterval()).count();
  g.DisableKeepAlive = keepalive::DisableKeepAlive();
  g.Tun = listeners.GetTunConf();
  g.TuicServer = RawOfTuicServer(tuic::server::RunningTopLevel(listeners));
  std::lock_guard lk(storedMu);
  const auto& s = stored();
  g.GeoXUrl = s.geoXUrl;
  g.GeoAutoUpdate = s.geoAutoUpdate;
  g.GeoUpdateInterval = s.geoUpdateInterval;
  g.GeodataLoader = s.geodataLoader;
  g.GeositeMatcher = s.geositeMatcher;
  g.GlobalClientFingerprint = s.globalClientFingerprint;
  g.GlobalUA = s.globalUA;
  g.ETagSupport = s.etagSupport;
  return g;
}

void InstallGeneralHooks(const listener::Manager& listeners) {
  config::SetGeneralHooks(
      {[&listeners] { return GetGeneral(listeners); }, [](const config::General& g) { UpdateGeneral(g, false); }});
}

void PatchSelectGroup(const tunnel::ProxyTable& proxies) {
  auto selected = cachefile::Cache().SelectedMap();
  // With no stored map the groups keep the selection they have.
  if (!selected) return;
  for (const auto& [name, proxy] : proxies) {
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    // A stored name may now belong to a proxy that is not a selector; the cast then gives null and
    // the entry is skipped.
    if (auto sel = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter())) sel->ForceSet(it->second);
  }
}

void ApplyConfig(listener::Manager& listeners, const config::Config& cfg, bool force) {
  std::lock_guard lk(executorLock());
  const auto& tun = tunnel::Default();
  log::SetLevel(cfg.General.LogLevel);
  tun->SetStatus(tunnel::TunnelStatus::Suspend);

  ca::ResetCertificate();
  for (const auto& cert : cfg.TLS.CustomTrustCert)
    if (auto r = ca::AddCertificate(cert); !r)
      log::Warnln("%s\nadd error: %s", cert, certificateError(cert, r.error()));

  updateExperimental(cfg);
  updateUsers(cfg.Users);
  tun->UpdateProxies(cfg.Proxies, cfg.Providers);
  // Name servers reached through a proxy ("#name") or the rules find them in this tunnel.
  tunnel::SetDNSDialerTunnel(tunnel::NewDNSDialerTunnel(tun));
  tunnel::SubRuleTable subRules;
  if (cfg.SubRules)
    for (const auto& [name, list] : *cfg.SubRules) subRules.emplace(name, list);
  tun->UpdateRules(cfg.Rules, std::move(subRules), cfg.RuleProviders);
  updateSniffer(cfg);
  resolver::SetDefaultHosts(cfg.Hosts);
  UpdateGeneral(cfg.General, true);
  updateNTP(cfg.NTP);
  updateDNS(cfg.DNS, cfg.General.IPv6);
  UpdateListeners(listeners, cfg, force);
  listeners.ReCreateTun(cfg.General.Tun, tun);
  listeners.PatchTunnel(cfg.Tunnels, tun);

  tun->SetStatus(tunnel::TunnelStatus::Inner);
  inbound::inner::New(tun);
  installConnectionCloser();
  loadProvider(cfg.Providers, "proxy");
  updateProfile(cfg);
  loadProvider(cfg.RuleProviders, "rule");
  memory::FreeOSMemory();
  tun->SetStatus(tunnel::TunnelStatus::Running);
  updateUpdater(cfg);
  // Connections the DNS clients kept open were dialled under the previous settings (interface,
  // proxies): they are dropped, and the next query dials anew.
  resolver::ResetConnection();
}

void Shutdown(listener::Manager& listeners) {
  listeners.Cleanup();
  if (auto e = resolver::CurrentEnhancer()) e->StoreFakePoolState();
  log::Warnln("Kestrovan shutting down");
}

Result<std::string> ReadConfig(const std::string& path) {
  auto failed = [&path](std::string_view step, int err) {
    return Fail(Error::FromCode(std::error_code(err, std::generic_category()),
                                fmt::format("{} {}: {}", step, path, std::strerror(err))));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return failed("stat", errno);
  // A folder opens as a stream that reads nothing: it is no empty file.
  if (S_ISDIR(st.st_mode)) return failed("read", EISDIR);
  std::ifstream f(path, std::ios::binary);
  if (!f) return failed("open", errno);
  std::ostringstream b;
  b << f.rdbuf();
  std::string s = b.str();
  if (s.empty()) return Fail(Errorf("configuration file %s is empty", path));
  return s;
}

Result<config::ConfigPtr> ParseWithPath(const std::string& path) {
  auto b = ReadConfig(path);
  // A read error is passed on unchanged, and the parser never sees an empty or missing file.
  if (!b) return Fail(b.error());
  return config::Parse(*b);
}

}  // namespace vantorel::hub::executor
