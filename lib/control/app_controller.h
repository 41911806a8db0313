#pragma once
// The app's controller: holds the state holders and the settings, drives the core through the
// life cycle, and carries the user's choices (start and stop, node, mode, delay tests) to it.
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/life_cycle.h"
#include "control/states.h"
#include "model/config.h"
#include "model/zelvo_config.h"
#include "runtime/async.h"

namespace vantorel::app {

namespace core {
class CoreFacade;
}

class AppController : public QObject {
  Q_OBJECT

 public:
  AppController(core::CoreFacade& facade, ZelvoConfig& engine, Config& config, ProxiesState& proxies,
                RuntimeState& runtime, QObject* parent = nullptr);
  // A pending IP check or refresh would reach a controller that is gone: it is cancelled.
  ~AppController() override;

  ZelvoConfig& engine() { return engine_; }
  Config& config() { return config_; }
  ProxiesState& proxies() { return proxies_; }
  RuntimeState& runtime() { return runtime_; }
  GlobalState& global() { return global_; }
  core::CoreFacade& facade() { return facade_; }

  // Switches proxying on (true) or off (false).
  Task<> updateStatus(bool start);
  // A new core, initialised and applied, when the last one ended on its own; nothing otherwise.
  // The actions that need the core (a start, a refresh, a latency test) wait for it first.
  Task<> ensureCore();
  // refreshCore, then an IP check.
  Task<> refreshProfile();
  // Under the debounce tag "addCheckIpNum": one more IP check (replacing a pending refresh).
  void requestIpCheck();
  // Under the same tag: a refresh of the profile (replacing a pending IP check).
  void scheduleRefresh();

  // Selects the proxy in the group (the core's error text is not looked at).
  Task<> changeProxy(const std::string& groupName, const std::string& proxyName);
  // Stores the mode and records the group that belongs to it.
  Task<> applyMode(Mode mode);
  // Rule or global mode with the node selected in the mode's group ("节点选择" or "GLOBAL").
  Task<> switchMode(Mode mode, const std::string& proxyName);
  // One latency test through the core; the result is stored.
  Task<Delay> testDelay(const std::string& proxyName);
  void setDelay(const Delay& delay);

  // Makes, downloads, stores and applies a profile for a subscription address; the new profile
  // becomes current.
  Task<Profile> importProfile(const std::string& url);

  // Set by the home tab: runs after each traffic poll.
  std::function<void()>& trafficTick() { return global_.trafficTick; }

 private:
  core::CoreFacade& facade_;
  ZelvoConfig& engine_;
  Config& config_;
  ProxiesState& proxies_;
  RuntimeState& runtime_;
  GlobalState global_;
  // One new core at a time: a second caller finds the first one's core running.
  SerialRunner coreRunner_;

  Task<> ensureCoreNow();
};

// The group in which the chosen node is selected in a mode.
const char* nodeGroupOf(Mode mode);

}  // namespace vantorel::app
