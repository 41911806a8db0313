/*
 * Carries the user's choices to the core and keeps the app's state in step with it. A start makes
 * sure a core is running, begins polling, then asks for either a profile refresh or an IP check; a
 * stop ends polling and clears the run state. IP checks and scheduled refreshes share one debounce
 * tag, so a burst of actions leaves only the last request pending. Work that must not hold up its
 * caller is spawned instead of awaited.
 */
#include "control/app_controller.h"

#include <boost/json/parse.hpp>

#include "control/profile_files.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/debouncer.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app {

namespace {
const char* const kCheckIpTag = "addCheckIpNum";
}

// Every mode but global maps to "节点选择"; switchMode turns away modes other than rule and global
// before asking.
const char* nodeGroupOf(Mode mode) { return mode == Mode::global ? "GLOBAL" : "节点选择"; }

AppController::AppController(core::CoreFacade& facade, ZelvoConfig& engine, Config& config, ProxiesState& proxies,
                             RuntimeState& runtime, QObject* parent)
    : QObject(parent),
      facade_(facade),
      engine_(engine),
      config_(config),
      proxies_(proxies),
      runtime_(runtime),
      global_(facade, proxies, runtime, engine, config) {
  // A core that ends on its own takes proxying with it: the run state is cleared (which switches
  // the system proxy off through its selector), and the next start brings a new core.
  QObject::connect(&facade_.client(), &core::CoreClient::coreExited, this, [this](int code) {
    // The controller is the connection's context object, so Qt drops this handler when the
    // controller is destroyed.
    consolePrint("the core ended on its own (exit status " + std::to_string(code) + ")");
    global_.clearRunState();
    proxies_.setIsInit(false);
  });
}

Task<> AppController::updateStatus(bool start) {
  if (start) {
    co_await ensureCore();
    // Named first: GCC 12 mishandles temporaries converted to std::function inside co_await.
    std::vector<GlobalState::PollTask> tasks{[this] { return global_.runTimeTask(); },
                                             [this] { return global_.trafficTask(); }};
    co_await global_.startRunning(std::move(tasks));
    const auto profile = config_.currentProfile();
    consolePrint("QVLog:当前的profile：" + config_.currentProfileId().value_or("null"));
    std::optional<std::int64_t> modified;
    if (profile) modified = co_await profileFileModified(*profile);
    // Refreshes only when both times are known and the file is newer: applied at 1000 and now 1500
    // refreshes, an equal time does not.
    if (modified && global_.lastProfileModified() && *global_.lastProfileModified() < *modified) {
      // Returning here matters: requestIpCheck uses the same tag and would replace the refresh
      // just scheduled. refreshProfile asks for its own IP check at the end.
      scheduleRefresh();  // the profile file changed since it was applied
      co_return;
    }
    requestIpCheck();
    co_return;
  }
  co_await global_.stopRunning();
  spawn(facade_.resetTraffic(), "resetTraffic");
  global_.clearRunState();
  requestIpCheck();
}

Task<> AppController::ensureCore() {
  auto work = [this]() { return ensureCoreNow(); };
  co_await coreRunner_.run(std::move(work));
}

Task<> AppController::ensureCoreNow() {
  // Checked inside the serialized work, not in ensureCore, where two callers could both read 0 and
  // each restart the core.
  if (facade_.client().corePid() != 0) co_return;
  co_await global_.restartCore();
}

Task<> AppController::refreshProfile() {
  co_await global_.refreshCore();
  requestIpCheck();
}

AppController::~AppController() { desktop::Debouncer::instance().cancel(kCheckIpTag); }

void AppController::requestIpCheck() {
  desktop::Debouncer::instance().debounce(kCheckIpTag, [this] { proxies_.increaseCheckIpCounter(); });
}

void AppController::scheduleRefresh() {
  desktop::Debouncer::instance().debounce(kCheckIpTag, [this] { spawn(refreshProfile(), "refreshProfile"); });
}

Task<> AppController::changeProxy(const std::string& groupName, const std::string& proxyName) {
  // Arguments are named before co_await throughout: GCC 12 destroys some temporaries of a
  // co_await expression twice.
  const ChangeProxyParams params{groupName, proxyName};
  // Remembered before the request, so the choice is kept even if the request throws.
  global_.rememberChoice(groupName, proxyName);
  co_await facade_.changeProxy(params);
  const bool close = config_.appSetting().closeConnections;
  if (close) spawn(facade_.closeConnections(), "closeConnections");
  consolePrint(std::string("config: ") + (close ? "true" : "false"));
  requestIpCheck();
}

Task<> AppController::applyMode(Mode mode) {
  // A mode other than global or rule is stored too, but leaves the current group name alone.
  engine_.setMode(mode);
  if (mode == Mode::global)
    config_.setCurrentGroupName("GLOBAL");
  else if (mode == Mode::rule)
    config_.setCurrentGroupName("Proxy");
  requestIpCheck();
  co_return;
}

Task<> AppController::switchMode(Mode mode, const std::string& proxyName) {
  if (mode != Mode::rule && mode != Mode::global) co_return;
  // Set before applySettings is spawned, so that it starts with the new mode already in the engine
  // settings.
  engine_.setMode(mode);
  // Three requests, none waiting for another: they reach the core in this order.
  spawn(global_.applySettings(true), "applySettings");
  spawn(applyMode(mode), "applyMode");
  const std::string group = nodeGroupOf(mode);
  co_await changeProxy(group, proxyName);
}

Task<Delay> AppController::testDelay(const std::string& proxyName) {
  const std::string text = co_await facade_.asyncTestDelay(proxyName);
  boost::json::value v = boost::json::parse(text);
  // Malformed text already threw in parse; valid JSON of another kind, such as a bare 12, throws
  // here. Neither stores a delay.
  if (!v.is_object()) throw TypeError("a delay result is not an object");
  v.as_object()["url"] = "";
  Delay d = Delay::fromJson(v);
  setDelay(d);
  co_return d;
}

void AppController::setDelay(const Delay& delay) { proxies_.setDelay(delay.url, delay.name, delay.value); }

Task<Profile> AppController::importProfile(const std::string& url) {
  Profile fresh = newProfile(url);
  Profile p = co_await downloadProfile(facade_, std::move(fresh));
  // A failed download throws before this line and leaves the config untouched. A failed refresh
  // further down still leaves the new profile stored and current.
  config_.saveProfile(p);
  if (config_.currentProfileId() != p.id) config_.setCurrentProfileId(p.id);
  co_await refreshProfile();
  co_return p;
}

}  // namespace vantorel::app
