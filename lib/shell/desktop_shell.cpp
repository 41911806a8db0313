#include "shell/desktop_shell.h"

#include <QByteArray>

#include <boost/json.hpp>

#include "control/app_controller.h"
#include "control/shell.h"
#include "control/states.h"
#include "model/config.h"
#include "model/zelvo_config.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "runtime/console.h"

namespace vantorel::app::shell {

Task<> importProfileAndRegroup(AppController& app, std::string url) {
  // If the import throws, the exception leaves the coroutine here and no regrouping follows.
  auto import = app.importProfile(url);
  co_await std::move(import);
  if (auto& regroup = pages::nodeRegroupCallback(app)) {
    // Copied out of the shared slot, because the callable must stay alive across the await even if
    // the slot is reassigned or cleared meanwhile.
    auto callback = regroup;
    auto again = callback();
    co_await std::move(again);
  }
}

std::unique_ptr<Selector<ProxyState>> systemProxyScope(RuntimeState& runtime, Config& config, ZelvoConfig& engine,
                                                       std::function<void(const ProxyState&)> update) {
  // The selector keeps these pointers after this function has returned, so all three models must
  // outlive it.
  RuntimeState* r = &runtime;
  Config* c = &config;
  ZelvoConfig* e = &engine;
  return std::make_unique<Selector<ProxyState>>(
      std::initializer_list<Notifier*>{r, c, e}, [r, c, e] { return ProxyState::from(r->isStart(), *c, *e); },
      std::move(update), true);
}

DesktopShell::DesktopShell(DesktopShellServices services) : s_(std::move(services)) {}

DesktopShell::~DesktopShell() {
  // Links stop first, then each scope goes before the handlers or registrar it was built on. The
  // launch-at-login watch needs no line: members die in reverse order of declaration, so it goes
  // before its helper.
  stopListening();
  hotKeyScope_.reset();
  trayScope_.reset();
}

TrayInputs DesktopShell::trayInputs() const {
  // Fields keep their defaults when the registry, a controller or the app is absent, so a menu can
  // be built before the pages exist.
  TrayInputs in;
  if (s_.registry) {
    if (auto* state = s_.registry->find<pages::AppStateController>()) in.loggedIn = state->loggedIn();
    if (auto* home = s_.registry->find<pages::HomeController>()) in.nodesReady = home->nodesReady();
  }
  if (s_.app) {
    in.running = s_.app->runtime().isStart();
    // The core's mode, as the home tab shows it and the mode hot key changes it.
    in.modeIndex = pages::modeIndexOf(s_.app->engine().mode());
  }
  return in;
}

void DesktopShell::start() {
  AppController& app = *s_.app;
  if (s_.tray) {
    TrayActions actions;
    Shell* shell = s_.shell;
    actions.showWindow = [shell] { spawn(shell->showWindow(), "showWindowFromTray"); };
    actions.connectTap = s_.connectTap;
    actions.selectMode = s_.selectMode;
    actions.exitApp = s_.exitApp;
    actions.afterItemAction = s_.afterTrayAction;
    trayHandlers_ = std::make_unique<TrayMenuHandlers>(
        *s_.tray, [this] { return trayInputs(); }, std::move(actions), s_.trayIconPath);
    spawn(trayHandlers_->updateTray(false), "buildTrayMenu");
    trayScope_ =
        std::make_unique<TrayScope>(*s_.tray, *trayHandlers_, app.proxies(), app.runtime(), app.config(), app.engine());
  } else {
    consolePrint("tray: no tray on this platform");
  }
  if (s_.autoLaunch) {
    autoLaunchHelper_ = std::make_unique<AutoLaunchHelper>(*s_.autoLaunch);
    autoLaunchWatch_ = std::make_unique<AutoLaunchWatch>(app.config(), *autoLaunchHelper_);
  }
  if (s_.hotKeys) {
    // Bindings handed in by a test harness; the app's settings start without any.
    if (const QByteArray injected = qgetenv("VANTOREL_HOT_KEYS"); !injected.isEmpty()) {
      try {
        std::vector<HotKeyAction> list;
        const boost::json::value parsed = boost::json::parse(injected.toStdString());
        for (const auto& v : parsed.as_array()) list.push_back(HotKeyAction::fromJson(v));
        app.config().setHotKeyActions(std::make_shared<const std::vector<HotKeyAction>>(std::move(list)));
      } catch (const std::exception& e) {
        consolePrint(std::string("hot keys: VANTOREL_HOT_KEYS ignored: ") + e.what());
      }
    }
    HotKeyActions actions;
    actions.app = &app;
    actions.windowVisible = s_.windowVisible;
    Shell* shell = s_.shell;
    actions.showWindow = [shell] { return shell->showWindow(); };
    actions.hideWindow = [shell] { return shell->hideWindow(); };
    actions.toast = [shell](const std::string& text) { shell->toast(text); };
    hotKeyRegistrar_ = std::make_unique<HotKeyRegistrar>(
        *s_.hotKeys, [actions](HotAction action) { spawn(handleHotKeyAction(actions, action), "handleHotKeyAction"); });
    hotKeyScope_ = std::make_unique<HotKeyScope>(app.config(), *hotKeyRegistrar_);
  }
}

Task<> DesktopShell::updateTray(bool force) {
  if (!trayHandlers_) co_return;
  auto update = trayHandlers_->updateTray(force);
  co_await std::move(update);
}

Task<> DesktopShell::updateAutoLaunch() {
  if (!autoLaunchHelper_) {
    consolePrint("updateAutoLaunch: no launch-at-login facility on this platform");
    co_return;
  }
  // The setting is read at the time of the call, not remembered from start().
  auto update = autoLaunchHelper_->updateAutoLaunch(s_.app->config().appSetting().autoLaunch);
  co_await std::move(update);
}

void DesktopShell::listenAppLinks() {
  // The listener gets its own copies of the callbacks and the shell pointer, so a link's dialog
  // does not reach back into this object.
  Shell* shell = s_.shell;
  auto import = s_.importProfile;
  auto back = s_.backToHome;
  // Each link runs its own dialog; more links open more dialogs.
  links_.startListening([shell, import, back](const std::string& url) {
    spawn(confirmProfileImport(*shell, url, import, back), "confirmProfileImport");
  });
}

void DesktopShell::stopListening() { links_.stopListening(); }

}  // namespace vantorel::app::shell
