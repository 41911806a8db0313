#include "core/hub.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <future>
#include <string>
#include <unordered_map>

#include <boost/json.hpp>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "core/common.h"
#include "core/config.h"
#include "core/server.h"
#include "hub/bridge/bridge.h"
#include "hub/bridge/external.h"
#include "hub/executor/executor.h"
#include "hub/hub.h"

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
    if (!kv.value().is_string())
      return Fail(Errorf("json: cannot unmarshal into the text value of %s", std::string(kv.key())));
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return out;
}

Task<void> handleGetExternalProviders(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  r.Text(hub::bridge::GetExternalProviders());
}

Task<void> handleGetExternalProvider(Replier r, std::string name) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  r.Text(hub::bridge::GetExternalProvider(name));
}

Task<void> updateExternalProviderTask(Replier r, std::string name) {
  std::string reply = co_await hub::bridge::UpdateExternalProvider(std::move(name));
  r.Text(reply);
}

Task<void> updateGeoDataTask(Replier r, std::string geoType) {
  Result<void> res = co_await hub::bridge::UpdateGeoData(std::move(geoType));
  r.Text(res ? std::string() : res.error().Message());
}

Task<void> sideLoadTask(Replier r, std::string name, std::string data) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  std::string reply = co_await hub::bridge::SideLoadExternalProvider(std::move(name), std::move(data));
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
    hub::bridge::SetHomeDir(dir);
    s.isInit.store(true);
  }
  return s.isInit.load();
}

// Stops every listener and shuts the engine down, serialised with configuration updates: a
// shutdown never interleaves with an apply.
Task<void> stopEngine() {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  // Closing the TUN device and the listeners waits on other threads: not on this I/O thread.
  auto stop = [] {
    hub::StopListeners(Engine());
    hub::executor::Shutdown(Engine().listeners);
  };
  co_await RunBlocking(std::move(stop));
}

Task<void> handleShutdown(Replier r) {
  co_await stopEngine();
  FreeOSMemory();
  State().isInit.store(false);
  r.Raw("true");
}

Task<void> handleGetProxies(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  auto proxies = hub::bridge::ProxiesJSON();
  r.Text(proxies ? *proxies : std::string());
}

// The selection task: it owns the bridge lock its request took and releases it on every way out.
Task<void> changeProxyTask(Replier r, std::string data) {
  AsyncLockGuard g(State().lock);
  auto o = decodeObject(data);
  if (!o) {
    r.Text(o.error().Message());
    co_return;
  }
  std::string group, member;
  if (const auto* v = field(*o, "group-name"); v && v->is_string()) group = v->get_string();
  if (const auto* v = field(*o, "proxy-name"); v && v->is_string()) member = v->get_string();
  Result<void> res = co_await hub::bridge::SelectProxy(std::move(group), std::move(member));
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
  if (url.empty()) url = hub::bridge::DefaultTestURL();
  int32_t value = co_await hub::bridge::TestDelay(name, std::move(url), timeout);
  json::object out;
  out["url"] = "";
  out["name"] = name;
  out["value"] = value;
  r.Text(json::serialize(out));
}

Task<void> handleGetConnections(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  r.Text(hub::bridge::ConnectionsJSON());
}

// Every tracked connection is asked to close; the first failure is reported, not hidden.
Task<void> handleCloseConnections(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  std::optional<Error> first = hub::bridge::CloseConnections();
  if (first)
    r.Text(first->Message());
  else
    r.Raw("true");
}

Task<void> handleCloseConnection(Replier r, std::string id) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  r.Flag(hub::bridge::CloseConnection(id));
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
  auto lookup = [address] { return std::make_shared<std::string>(hub::bridge::CountryCode(*address)); };
  std::shared_ptr<std::string> code = co_await RunBlocking(std::move(lookup));
  r.Text(*code);
}

Task<void> handleStartListener(Replier r) {
  co_await State().lock.Lock();
  AsyncLockGuard g(State().lock);
  State().isRunning.store(true);
  // Listeners the last configuration opened and that still run stay as they are; those a
  // stopListener closed (or that did not open) open anew. Stopping them all first made every
  // listener twice at connect (after updateConfig had opened them) and refused connections in
  // between.
  co_await UpdateListeners();
  // A listener that did not open (its port held by another program, a TUN device refused) is
  // named to the app, which must not take the connection as made: true only when all run.
  auto failed = Engine().listeners.Failures();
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
  auto stop = [] { hub::StopListeners(Engine()); };
  co_await RunBlocking(std::move(stop));
  // Sockets close on their own executors, posted there by the stop: one round through every
  // executor lets those closes run before the answer, so a start right after it can bind the same
  // ports again (it failed with "address already in use" when the app reconnected at once).
  auto& rt = Runtime::Default();
  for (size_t i = 0; i < rt.Size(); ++i) co_await asio::post(rt.Context(i), asio::use_awaitable);
  r.Raw("true");
}

}  // namespace

void StopForExit(Clock::duration wait) {
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  Spawn(Runtime::Default().Next(), [done]() -> Task<void> {
    co_await stopEngine();
    done->set_value();
  });
  (void)stopped.wait_for(wait);
}

bool HomeDirAllowed(const std::string& dir) {
  if (hub::bridge::EnvironmentTrusted()) return true;
  const uid_t uid = ::getuid();
  struct passwd* pw = ::getpwuid(uid);
  if (pw == nullptr || pw->pw_dir == nullptr) return false;
  char home[PATH_MAX], real[PATH_MAX];
  if (::realpath(pw->pw_dir, home) == nullptr || ::realpath(dir.c_str(), real) == nullptr) return false;
  std::string h(home), d(real);
  if (d != h && d.rfind(h + "/", 0) != 0) return false;
  struct stat st {};
  return ::stat(real, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

namespace {

// One request as its handler sees it.
struct Call {
  Replier r;
  std::string data;
};
using Method = Task<void> (*)(Call);

// A request whose data is a JSON object of texts goes on with that object; a malformed one is
// answered with the decoder's error.
template <class F>
Task<void> withTextObject(Call c, F next) {
  auto o = decodeTextObject(c.data);
  if (!o) {
    c.r.Text(o.error().Message());
    co_return;
  }
  next(std::move(c.r), std::move(*o));
}

// Every method the core answers, by name; anything else gets the request's default value.
const std::unordered_map<std::string_view, Method>& methods() {
  static const auto* table = new std::unordered_map<std::string_view, Method>{
      {"getIsInit",
       [](Call c) -> Task<void> {
         c.r.Flag(State().isInit.load());
         co_return;
       }},
      {"initZelvo",
       [](Call c) -> Task<void> {
         c.r.Flag(handleInitZelvo(c.data));
         co_return;
       }},
      {"shutdown", [](Call c) -> Task<void> { co_await handleShutdown(std::move(c.r)); }},
      {"forceGc",
       [](Call c) -> Task<void> {
         c.r.Raw("true");
         Spawn(Runtime::Default().Next(), []() -> Task<void> {
           log::Infoln("[APP] request force GC");
           FreeOSMemory();
           co_return;
         });
         co_return;
       }},
      {"getMemory",
       [](Call c) -> Task<void> {
         // Callables are built before each co_await: GCC 12 mishandles temporaries in it.
         auto read = [] { return hub::bridge::Memory(); };
         uint64_t rss = co_await RunBlocking(std::move(read));
         c.r.Text(std::to_string(rss));
       }},
      {"validateConfig",
       [](Call c) -> Task<void> {
         auto validate = [&c] { return ValidateConfig(c.data); };
         std::string err = co_await RunBlocking(std::move(validate));
         c.r.Text(err);
       }},
      {"updateConfig",
       [](Call c) -> Task<void> {
         std::string err = co_await HandleUpdateConfig(std::move(c.data));
         c.r.Text(err);
       }},
      {"getProxies", [](Call c) -> Task<void> { co_await handleGetProxies(std::move(c.r)); }},
      {"changeProxy",
       [](Call c) -> Task<void> {
         co_await State().lock.Lock();  // taken here, released by the selection task
         Spawn(Runtime::Default().Next(), changeProxyTask(std::move(c.r), std::move(c.data)));
       }},
      {"asyncTestDelay",
       [](Call c) -> Task<void> {
         Spawn(Runtime::Default().Next(), asyncTestDelayTask(std::move(c.r), std::move(c.data)));
         co_return;
       }},
      {"getTraffic",
       [](Call c) -> Task<void> {
         c.r.Text(trafficJSON(hub::bridge::Traffic()));
         co_return;
       }},
      {"getTotalTraffic",
       [](Call c) -> Task<void> {
         c.r.Text(trafficJSON(hub::bridge::TotalTraffic()));
         co_return;
       }},
      {"resetTraffic",
       [](Call c) -> Task<void> {
         hub::bridge::ResetTraffic();
         c.r.Raw("true");
         co_return;
       }},
      {"getConnections", [](Call c) -> Task<void> { co_await handleGetConnections(std::move(c.r)); }},
      {"closeConnections", [](Call c) -> Task<void> { co_await handleCloseConnections(std::move(c.r)); }},
      {"closeConnection",
       [](Call c) -> Task<void> { co_await handleCloseConnection(std::move(c.r), std::move(c.data)); }},
      {"getCountryCode",
       [](Call c) -> Task<void> { co_await handleGetCountryCode(std::move(c.r), std::move(c.data)); }},
      {"startListener", [](Call c) -> Task<void> { co_await handleStartListener(std::move(c.r)); }},
      {"stopListener", [](Call c) -> Task<void> { co_await handleStopListener(std::move(c.r)); }},
      {"startLog",
       [](Call c) -> Task<void> {
         StartLog();
         c.r.Raw("true");
         co_return;
       }},
      {"stopLog",
       [](Call c) -> Task<void> {
         StopLog();
         c.r.Raw("true");
         co_return;
       }},
      {"getExternalProviders", [](Call c) -> Task<void> { co_await handleGetExternalProviders(std::move(c.r)); }},
      {"getExternalProvider",
       [](Call c) -> Task<void> { co_await handleGetExternalProvider(std::move(c.r), std::move(c.data)); }},
      {"updateExternalProvider",
       [](Call c) -> Task<void> {
         Spawn(Runtime::Default().Next(), updateExternalProviderTask(std::move(c.r), std::move(c.data)));
         co_return;
       }},
      {"sideLoadExternalProvider",
       [](Call c) -> Task<void> {
         co_await withTextObject(std::move(c), [](Replier r, std::map<std::string, std::string> o) {
           Spawn(Runtime::Default().Next(), sideLoadTask(std::move(r), o["providerName"], o["data"]));
         });
       }},
      {"updateGeoData",
       [](Call c) -> Task<void> {
         co_await withTextObject(std::move(c), [](Replier r, std::map<std::string, std::string> o) {
           Spawn(Runtime::Default().Next(), updateGeoDataTask(std::move(r), o["geo-type"]));
         });
       }},
  };
  return *table;
}

}  // namespace

Task<void> HandleAction(Action a) {
  Call c{Replier{std::move(a.Id), std::move(a.Method)}, std::string(a.DataText())};
  const auto& table = methods();
  if (auto it = table.find(c.r.method); it != table.end()) {
    Method m = it->second;
    co_await m(std::move(c));
    co_return;
  }
  c.r.Raw(EncodeDefaultValue(a.DefaultValue));
}

}  // namespace vantorel::core
