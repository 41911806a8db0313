#pragma once
// The desktop shell of the running app, made by start-up: the tray with its scope, launch at
// login with its watch, the app-link listener and the hot keys with their scope.
#include <functional>
#include <memory>
#include <string>

#include "model/selector.h"
#include "model/state_records.h"
#include "runtime/async.h"
#include "shell/app_links.h"
#include "shell/auto_launch.h"
#include "shell/hot_keys.h"
#include "shell/tray.h"

namespace vantorel::app {
class AppController;
class Config;
class RuntimeState;
class Shell;
class ZelvoConfig;
namespace pages {
class ControllerRegistry;
}
}  // namespace vantorel::app

namespace vantorel::app::shell {

struct DesktopShellServices {
  AppController* app = nullptr;
  Shell* shell = nullptr;
  pages::ControllerRegistry* registry = nullptr;
  // Each may be null: that part of the shell is then left out (said on the console).
  std::unique_ptr<Tray> tray;
  std::unique_ptr<AutoLaunch> autoLaunch;
  std::unique_ptr<HotKeyService> hotKeys;
  QString trayIconPath;
  // The home tab on screen: its connect circle and its mode selector. Nothing without one.
  std::function<void()> connectTap;
  std::function<void(int)> selectMode;
  std::function<bool()> windowVisible;
  std::function<void()> exitApp;
  // After a tray item's action: rendering resumed, its pause scheduled again.
  std::function<void()> afterTrayAction;
  // Confirming a link's import: the profile created, downloaded, stored and applied.
  ImportProfile importProfile;
  std::function<void()> backToHome;
};

// A confirmed link's import: the profile created, downloaded, stored and applied, then the home
// controller's regrouping, as after any profile change, so the home tab shows the new nodes.
Task<> importProfileAndRegroup(AppController& app, std::string url);

// The system-proxy wrapper: runs update with the proxy state (the run state, the network settings'
// system proxy and bypass list, the mixed port) at once and whenever that state changes by value.
std::unique_ptr<Selector<ProxyState>> systemProxyScope(RuntimeState& runtime, Config& config, ZelvoConfig& engine,
                                                       std::function<void(const ProxyState&)> update);

class DesktopShell {
 public:
  explicit DesktopShell(DesktopShellServices services);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The start-up's first menu, then the scopes (tray, hot keys, launch-at-login watch).
  void start();
  Task<> updateTray(bool force);
  // Launch at login as the settings want it (start-up's call).
  Task<> updateAutoLaunch();
  void listenAppLinks();
  void stopListening();

  TrayMenuHandlers* trayHandlers() { return trayHandlers_.get(); }

 private:
  TrayInputs trayInputs() const;

  DesktopShellServices s_;
  std::unique_ptr<TrayMenuHandlers> trayHandlers_;
  std::unique_ptr<TrayScope> trayScope_;
  std::unique_ptr<AutoLaunchHelper> autoLaunchHelper_;
  std::unique_ptr<AutoLaunchWatch> autoLaunchWatch_;
  std::unique_ptr<HotKeyRegistrar> hotKeyRegistrar_;
  std::unique_ptr<HotKeyScope> hotKeyScope_;
  AppLinksHandler links_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace vantorel::app::shell
