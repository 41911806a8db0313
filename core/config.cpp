#include "core/config.h"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "common/asio.h"
#include "common/error.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "config/config.h"
#include "core/common.h"
#include "core/params.h"
#include "hub/bridge/bridge.h"
#include "hub/hub.h"

namespace vantorel::core {

namespace {

// The configuration last applied; written and read under the bridge lock.
std::shared_ptr<const config::Config>& current() {
  static std::shared_ptr<const config::Config> c;
  return c;
}

// The profile's raw configuration. A profile that is missing, unreadable or not decodable is
// logged and the defaults stand in for it: the app's settings still go over them, so its ports
// open and it keeps working, and the reply stays empty (the app would otherwise take the whole
// apply for failed). The log line is where the user learns of it.
config::RawConfig getRawConfigWithId(const std::string& id) {
  // No profile yet (the app's first start): its settings go over the defaults.
  if (id.empty()) return config::DefaultRawConfig();
  const std::string home = hub::bridge::HomeDir();
  const std::string path = ProfilePath(home, id);
  std::ifstream f(path, std::ios::binary);
  std::ostringstream b;
  if (f) b << f.rdbuf();
  if (!f || f.bad()) {
    log::Errorln("profile is not exist");
    return config::DefaultRawConfig();
  }
  auto raw = config::UnmarshalRawConfig(b.str());
  if (!raw) {
    log::Errorln("unmarshalRawConfig error %v", raw.error());
    return config::DefaultRawConfig();
  }
  // Provider files of a profile stay below its own providers folder.
  auto fixPaths = [&](std::map<std::string, structure::Value>& providers) {
    for (auto& [name, entry] : providers) {
      auto* m = entry.If<structure::ValueMap>();
      if (!m) continue;
      auto* p = m->Find("path");
      if (!p || !p->If<std::string>()) continue;
      *p = structure::Value(ProviderPath(home, id, *p->If<std::string>()));
    }
  };
  fixPaths(raw->ProxyProvider);
  fixPaths(raw->RuleProvider);
  return std::move(*raw);
}

// The app's settings: every key the overlay takes starts empty, false or 0, so that a key the
// app leaves out counts as such, not as the profile default.
Result<config::RawConfig> decodeAppConfig(const boost::json::value& json) {
  config::RawConfig app;
  app.IPv6 = false;
  app.Mode.Value = tunnel::TunnelMode::Global;
  app.LogLevel.Value = log::LogLevel::Debug;
  app.FindProcessMode.Value = tunnel::FindProcessMode::Strict;
  app.GeodataLoader.clear();
  app.GeoXUrl = {"", "", "", ""};
  app.Tun.Enable = false;
  app.Tun.Device.clear();
  app.Tun.DNSHijack.clear();
  // With override-dns the app's section replaces the profile's whole: keys it leaves out are empty.
  auto& d = app.DNS;
  d = config::RawDNS{};
  d.IPv6Timeout = 0;
  d.UseHosts = false;
  d.UseSystemHosts = false;
  d.NameServer.clear();
  d.FakeIPRange.clear();
  d.FakeIPFilter.clear();
  d.FakeIPTTL = 0;
  d.DefaultNameserver.clear();
  if (json.is_null()) return app;
  auto tree = structure::FromJSONValue(json);
  if (auto r = config::DecodeRawConfig(tree, app, true); !r) return Fail(r.error());
  return app;
}

void overwriteConfig(config::RawConfig& t, const config::RawConfig& app, bool overrideDns) {
  t.ExternalController = app.ExternalController;
  t.TCPConcurrent = app.TCPConcurrent;
  t.UnifiedDelay = app.UnifiedDelay;
  t.IPv6 = app.IPv6;
  t.LogLevel = app.LogLevel;
  t.KeepAliveInterval = app.KeepAliveInterval;
  t.MixedPort = app.MixedPort;
  t.FindProcessMode = app.FindProcessMode;
  t.AllowLan = app.AllowLan;
  t.Mode = app.Mode;
  t.Tun.Enable = app.Tun.Enable;
  t.Tun.Device = app.Tun.Device;
  t.Tun.Stack = app.Tun.Stack;
  t.Tun.DNSHijack = app.Tun.DNSHijack;
  t.GeodataLoader = app.GeodataLoader;
  t.GeoXUrl = app.GeoXUrl;
  t.GlobalUA = app.GlobalUA;
  t.ExternalUI.clear();
  t.ExternalUIURL.clear();
  t.Interface.clear();
  t.Port = 0;
  t.SocksPort = 0;
  t.Profile.StoreSelected = false;
  for (auto& g : t.ProxyGroup)
    if (auto* m = g.If<structure::ValueMap>()) m->Set("url", structure::Value(""));
  for (const auto& [k, v] : app.Hosts) t.Hosts[k] = v;
  if (overrideDns)
    t.DNS = app.DNS;
  else
    t.DNS.Enable = true;
  OverrideRules(t.Rule);
}

// Parse and apply under the bridge lock; the parse error, if any. A profile that does not parse
// changes nothing while a configuration is in force: the update fails whole, and the user's
// proxies, rules and ports keep running rather than give way to the defaults (whose mixed port is
// closed). Only before any configuration is in force do the defaults take the refused one's place.
Task<std::optional<Error>> applyConfig(std::shared_ptr<config::RawConfig> raw, ExtendedParams p) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  // Callables and arguments are built before each co_await: GCC 12 mishandles temporaries in it.
  auto parse = [raw] { return config::ParseRawConfig(*raw); };
  auto parsed = co_await RunBlocking(std::move(parse));
  std::optional<Error> err;
  if (parsed) {
    current() = *parsed;
  } else {
    err = parsed.error();
    if (current()) {
      log::Errorln("[Apply] configuration refused, the one in force keeps running: %s", *err);
      co_return err;
    }
    auto parseDefault = [] {
      auto d = config::DefaultRawConfig();
      return config::ParseRawConfig(d);
    };
    auto def = co_await RunBlocking(std::move(parseDefault));
    if (def) current() = *def;
  }
  // One road per kind of update: a whole apply makes the listeners itself, a patch leaves them to
  // the refresh (which runs only while the app has them on).
  if (auto cfg = current()) {
    if (p.IsPatch) {
      auto patch = [cfg] { hub::PatchConfig(Engine(), *cfg); };
      co_await RunBlocking(std::move(patch));
      co_await UpdateListeners();
    } else {
      auto apply = [cfg] { hub::ApplyConfig(Engine(), *cfg); };
      co_await RunBlocking(std::move(apply));
      if (p.SelectedMap) hub::bridge::ForceSelections(*p.SelectedMap);
    }
  }
  co_return err;
}

}  // namespace

std::string ValidateConfig(std::string_view yaml) {
  auto r = config::UnmarshalRawConfig(yaml);
  return r ? std::string() : r.error().Message();
}

Task<std::string> HandleUpdateConfig(std::string data) {
  auto req = DecodeGenerateConfigParams(data);
  if (!req) co_return req.error().Message();
  if (auto r = CheckProfileId(req->ProfileId); !r && !req->ProfileId.empty()) co_return r.error().Message();
  auto app = decodeAppConfig(req->Config);
  if (!app) co_return app.error().Message();
  ExtendedParams p = req->Params;
  if (p.TestURL) hub::bridge::SetDefaultTestURL(*p.TestURL);
  // What the blocking step needs travels behind one pointer: GCC 12 copies the bytes of objects
  // captured by a lambda made inside a coroutine, which breaks strings that point into themselves.
  struct Job {
    std::string id;
    config::RawConfig app;
    bool overrideDns;
  };
  auto job = std::make_shared<Job>(Job{req->ProfileId, std::move(*app), p.OverrideDns});
  auto load = [job] {
    auto raw = std::make_shared<config::RawConfig>(getRawConfigWithId(job->id));
    overwriteConfig(*raw, job->app, job->overrideDns);
    return raw;
  };
  // Each update is applied with its own parameters, also when updates overlap.
  std::shared_ptr<config::RawConfig> raw = co_await RunBlocking(std::move(load));
  auto err = co_await applyConfig(std::move(raw), p);
  // The profile's text, its parse and the configuration it replaced are gone only now, after the
  // apply's own release of memory: without a second one a large subscription left tens of MiB
  // with the allocator at every apply.
  asio::post(Runtime::Default().Blocking(), [] { FreeOSMemory(); });
  co_return err ? err->Message() : std::string();
}

Task<void> UpdateListeners() {
  if (!State().isRunning.load()) co_return;
  auto cfg = current();
  if (!cfg) co_return;
  // Listeners are bound, a TUN device set up and old acceptors closed on their own threads (each
  // waited for): on the blocking pool, as a whole apply does. On the request's I/O thread it
  // stalled every connection pinned there while the app's TUN switch went on or off.
  auto refresh = [cfg] { hub::ApplyListeners(Engine(), *cfg); };
  co_await RunBlocking(std::move(refresh));
}

}  // namespace vantorel::core
