#include "core/hub.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "adapter/outboundgroup/groups.h"
#include "adapter/proxy.h"
#include "common/context.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "component/mmdb/mmdb.h"
#include "component/profile/profile.h"
#include "component/updater/geo.h"
#include "constant/path.h"
#include "core/common.h"
#include "core/config.h"
#include "core/external.h"
#include "core/server.h"
#include "hub/executor/executor.h"
#include "listener/listener.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/tunnel.h"

namespace vantorel::core {

namespace json = boost::json;

namespace {

// Replies go out as soon as they are made; the writer orders whole lines.
struct Replier {
  std::string id;
  std::string method;
  void Raw(std::string_view data) const { SendLine(WrapMessage(id, method, data)); }
  void Text(std::string_view text) const { SendLine(WrapText(id, method, text)); }
  void Flag(bool b) const { Raw(b ? "true" : "false"); }
};

// A JSON text holding an object; keys are looked up without regard to case.
Result<json::object> decodeObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(Error::New(ec.message()));
  if (v.is_null()) return json::object{};
  if (!v.is_object()) return Fail(Error::New("expected a JSON object"));
  return std::move(v.get_object());
}

const json::value* field(const json::object& o, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& kv : o)
    if (EqualFold(kv.key(), key)) found = &kv.value();  // the last of equal keys wins
  return found;
}

std::string trafficJSON(std::pair<int64_t, int64_t> upDown) {
  return "{\"down\":" + std::to_string(upDown.second) + ",\"up\":" + std::to_string(upDown.first) + "}";
}

// An object of text values (keys compared exactly); a value that is not text is an error.
Result<std::map<std::string, std::string>> decodeTextObject(std::string_view text) {
  auto o = decodeObject(text);
  if (!o) return Fail(o.error());
  std::map<std::string, std::string> out;
  for (const auto& kv : *o) {
    if (!kv.value().is_string()) return Fail(Errorf("json: cannot unmarshal into the text value of %s", std::string(kv.key())));
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return out;
}

Task<void> handleGetExternalProviders(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  r.Text(GetExternalProviders());
}

Task<void> handleGetExternalProvider(Replier r, std::string name) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  r.Text(GetExternalProvider(name));
}

Task<void> updateExternalProviderTask(Replier r, std::string name) {
  std::string reply = co_await UpdateExternalProvider(std::move(name));
  r.Text(reply);
}

Task<void> updateGeoDataTask(Replier r, std::string geoType) {
  Result<void> res;
  if (geoType == "ASN") {
    res = co_await updater::UpdateASN();
  } else if (geoType == "MMDB") {
    res = co_await updater::UpdateMMDB();
  } else if (geoType == "GeoIp") {
    res = co_await updater::UpdateGeoIp();
  } else if (geoType == "GeoSite") {
    res = co_await updater::UpdateGeoSite();
  }
  r.Text(res ? std::string() : res.error().Message());
}

Task<void> sideLoadTask(Replier r, std::string name, std::string data) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  std::string reply = co_await SideLoadExternalProvider(std::move(name), std::move(data));
  r.Text(reply);
}

// ---- handlers ----

bool handleInitZelvo(std::string_view data) {
  auto& s = State();
  static std::mutex mu;  // two inits at once: one wins
  std::lock_guard lk(mu);
  if (!s.isInit.load()) {
    std::string dir(data);
    if (!HomeDirAllowed(dir)) {
      log::Errorln("[APP] refusing home directory %s: not a directory of the invoking user", dir);
      return false;
    }
    constant::Path().SetHomeDir(dir);
    s.isInit.store(true);
  }
  return s.isInit.load();
}

Task<void> handleShutdown(Replier r) {
  // Serialised with configuration updates: a shutdown never interleaves with an apply.
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  listener::StopListener();
  hub::executor::Shutdown();
  FreeOSMemory();
  State().isInit.store(false);
  r.Raw("true");
}

Task<void> handleGetProxies(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  json::object out;
  for (const auto& [name, proxy] : tunnel::Default()->ProxiesWithProviders()) {
    auto j = proxy->MarshalJSON();
    if (!j) {
      r.Text("");
      co_return;
    }
    out[name] = std::move(*j);
  }
  r.Text(json::serialize(out));
}

// The selection task: it owns the bridge lock its request took and releases it on every way out.
Task<void> changeProxyTask(Replier r, std::string data) {
  AsyncLockGuard g(State().lock);
  auto o = decodeObject(data);
  if (!o) {
    r.Text(o.error().Message());
    co_return;
  }
  std::string group;
  if (const auto* v = field(*o, "group-name"); v && v->is_string()) group = v->get_string();
  const constant::ProxyPtr proxy = tunnel::Default()->FindProxy(group);
  if (!proxy) {
    r.Text("Not found group");
    co_return;
  }
  auto sel = std::dynamic_pointer_cast<outboundgroup::SelectAble>(proxy->Adapter());
  if (!sel) {
    r.Text("Group is not selectable");
    co_return;
  }
  std::string member;
  if (const auto* v = field(*o, "proxy-name"); v && v->is_string()) member = v->get_string();
  if (member.empty()) {
    sel->ForceSet("");
    r.Text("");
    co_return;
  }
  // A fallback group tests a dead member before it answers (up to 5 seconds).
  Result<void> res;
  if (auto fb = std::dynamic_pointer_cast<outboundgroup::Fallback>(proxy->Adapter())) {
    res = co_await fb->SetAndTest(member);
  } else {
    res = sel->Set(member);
  }
  r.Text(res ? std::string() : res.error().Message());
}

Task<void> asyncTestDelayTask(Replier r, std::string data) {
  auto& limit = State().testBatch;
  co_await limit.Acquire();
  struct Release {
    Limiter& l;
    ~Release() { l.Release(); }
  } release{limit};
  auto o = decodeObject(data);
  if (!o) {
    r.Text("");
    co_return;
  }
  std::string name, url;
  int64_t timeout = 0;
  if (const auto* v = field(*o, "proxy-name"); v && v->is_string()) name = v->get_string();
  if (const auto* v = field(*o, "test-url"); v && v->is_string()) url = v->get_string();
  if (const auto* v = field(*o, "timeout"); v && v->is_number()) {
    error_code ec;
    timeout = v->to_number<int64_t>(ec);
    if (ec) timeout = v->is_double() ? static_cast<int64_t>(v->get_double()) : 0;
  }
  if (url.empty()) url = profile::DefaultTestURL();
  int32_t value = -1;
  // One lookup, not a copy of the table: a group test sends thousands of these at once.
  if (const constant::ProxyPtr proxy = tunnel::Default()->FindProxy(name)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(std::max<int64_t>(timeout, 0)));
    utils::IntRanges<uint16_t> anyStatus;  // built before the co_await (GCC 12)
    auto d = co_await proxy->URLTest(ctx, url, anyStatus);
    cancel();
    if (d && *d != 0) value = *d;
  }
  json::object out;
  out["url"] = "";
  out["name"] = name;
  out["value"] = value;
  r.Text(json::serialize(out));
}

Task<void> handleGetConnections(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  r.Text(json::serialize(statistic::SharedManager().Snapshot().MarshalJSON()));
}

// Every tracked connection is asked to close; the first failure is reported, not hidden.
Task<void> handleCloseConnections(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  std::optional<Error> first;
  statistic::SharedManager().Range([&](const statistic::TrackerPtr& t) {
    if (auto res = t->Close(); !res && !first) first = res.error();
    return true;
  });
  if (first)
    r.Text(first->Message());
  else
    r.Raw("true");
}

Task<void> handleCloseConnection(Replier r, std::string id) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  auto t = statistic::SharedManager().Get(id);
  if (t) (void)t->Close();
  r.Flag(t != nullptr);
}

// A database that cannot be opened has already been logged by the reader; the app gets the empty
// text, as for an address without a code, and the process keeps serving.
Task<void> handleGetCountryCode(Replier r, std::string data) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  // The first look-up opens the database: on the blocking pool, not on the bridge's thread. What
  // the lambda holds travels behind pointers: GCC 12 copies the bytes of objects captured by a
  // lambda made inside a coroutine, which breaks strings that point into themselves.
  auto address = std::make_shared<const std::string>(std::move(data));
  auto lookup = [address] {
    auto c = std::make_shared<std::string>();
    if (auto ip = IPAddr::Parse(*address)) {
      if (auto reader = mmdb::IPInstance()) {
        auto codes = (*reader)->LookupCodes(*ip);
        if (codes && !codes->empty()) *c = codes->front();
      }
    }
    return c;
  };
  std::shared_ptr<std::string> code = co_await RunBlocking(std::move(lookup));
  r.Text(*code);
}

Task<void> handleStartListener(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  State().isRunning.store(true);
  co_await UpdateListeners(true);
  // A listener that did not open (its port held by another program, a TUN device refused) is
  // named to the app, which must not take the connection as made: true only when all run.
  auto failed = listener::Failures();
  if (failed.empty()) {
    r.Raw("true");
    co_return;
  }
  std::string text;
  for (const auto& line : failed) text += (text.empty() ? "" : "\n") + line;
  r.Text(text);
}

Task<void> handleStopListener(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  State().isRunning.store(false);
  listener::StopListener();
  r.Raw("true");
}

}  // namespace

bool HomeDirAllowed(const std::string& dir) {
  if (constant::EnvironmentTrusted()) return true;
  const uid_t uid = ::getuid();
  struct passwd* pw = ::getpwuid(uid);
  if (pw == nullptr || pw->pw_dir == nullptr) return false;
  char home[PATH_MAX], real[PATH_MAX];
  if (::realpath(pw->pw_dir, home) == nullptr || ::realpath(dir.c_str(), real) == nullptr) return false;
  std::string h(home), d(real);
  if (d != h && d.rfind(h + "/", 0) != 0) return false;
  struct stat st{};
  return ::stat(real, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

Task<void> HandleAction(Action a) {
  Replier r{std::move(a.Id), std::move(a.Method)};
  const std::string& m = r.method;
  std::string data(a.DataText());
  auto& s = State();
  auto& stats = statistic::SharedManager();
  if (m == "getIsInit") {
    r.Flag(s.isInit.load());
  } else if (m == "initZelvo") {
    r.Flag(handleInitZelvo(data));
  } else if (m == "shutdown") {
    co_await handleShutdown(std::move(r));
  } else if (m == "forceGc") {
    r.Raw("true");
    Spawn(Runtime::Default().Next(), []() -> Task<void> {
      log::Infoln("[APP] request force GC");
      FreeOSMemory();
      co_return;
    });
  } else if (m == "getMemory") {
    // Callables are built before each co_await: GCC 12 mishandles temporaries in it.
    auto read = [&stats] { return stats.Memory(); };
    uint64_t rss = co_await RunBlocking(std::move(read));
    r.Text(std::to_string(rss));
  } else if (m == "validateConfig") {
    auto validate = [&data] { return ValidateConfig(data); };
    std::string err = co_await RunBlocking(std::move(validate));
    r.Text(err);
  } else if (m == "updateConfig") {
    std::string err = co_await HandleUpdateConfig(std::move(data));
    r.Text(err);
  } else if (m == "getProxies") {
    co_await handleGetProxies(std::move(r));
  } else if (m == "changeProxy") {
    co_await s.lock.Lock();  // taken here, released by the selection task
    Spawn(Runtime::Default().Next(), changeProxyTask(std::move(r), std::move(data)));
  } else if (m == "asyncTestDelay") {
    Spawn(Runtime::Default().Next(), asyncTestDelayTask(std::move(r), std::move(data)));
  } else if (m == "getTraffic") {
    r.Text(trafficJSON(stats.Now()));
  } else if (m == "getTotalTraffic") {
    r.Text(trafficJSON(stats.Total()));
  } else if (m == "resetTraffic") {
    stats.ResetStatistic();
    r.Raw("true");
  } else if (m == "getConnections") {
    co_await handleGetConnections(std::move(r));
  } else if (m == "closeConnections") {
    co_await handleCloseConnections(std::move(r));
  } else if (m == "closeConnection") {
    co_await handleCloseConnection(std::move(r), std::move(data));
  } else if (m == "getCountryCode") {
    co_await handleGetCountryCode(std::move(r), std::move(data));
  } else if (m == "startListener") {
    co_await handleStartListener(std::move(r));
  } else if (m == "stopListener") {
    co_await handleStopListener(std::move(r));
  } else if (m == "startLog") {
    StartLog();
    r.Raw("true");
  } else if (m == "stopLog") {
    StopLog();
    r.Raw("true");
  } else if (m == "getExternalProviders") {
    co_await handleGetExternalProviders(std::move(r));
  } else if (m == "getExternalProvider") {
    co_await handleGetExternalProvider(std::move(r), std::move(data));
  } else if (m == "updateExternalProvider") {
    Spawn(Runtime::Default().Next(), updateExternalProviderTask(std::move(r), std::move(data)));
  } else if (m == "sideLoadExternalProvider") {
    auto o = decodeTextObject(data);
    if (!o) {
      r.Text(o.error().Message());
    } else {
      Spawn(Runtime::Default().Next(), sideLoadTask(std::move(r), (*o)["providerName"], (*o)["data"]));
    }
  } else if (m == "updateGeoData") {
    auto o = decodeTextObject(data);
    if (!o) {
      r.Text(o.error().Message());
    } else {
      Spawn(Runtime::Default().Next(), updateGeoDataTask(std::move(r), (*o)["geo-type"]));
    }
  } else {
    r.Raw(EncodeDefaultValue(a.DefaultValue));
  }
}

}  // namespace vantorel::core
