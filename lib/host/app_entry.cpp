#include "host/app_entry.h"

#include <memory>

#include "desktop/app_directories.h"
#include "host/single_instance.h"
#include "runtime/async.h"
#include "runtime/console.h"
#include "crypto/asset_images.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "ui/root_window.h"

namespace vantorel::app::host {

namespace {
std::unique_ptr<InstanceListener>& listener() {
  static std::unique_ptr<InstanceListener> l;
  return l;
}

void onWindowExt(HostShell& host, const QString& method) {
  consolePrint("window_ext: " + method);
  if (method == QLatin1String("shouldTerminate")) {
    // The orderly exit (stop proxying, the core, the system proxy) comes with the screens.
    consolePrint("exitApp: the exit steps are not built yet; ending the process");
    host.endProcess(0);
  }
}

Task<void> startApp(HostShell& host) {
  const QString home = co_await desktop::AppDirectories::instance().homePath();
  if (!InstanceLock::acquireInstanceLock(home)) {
    // Another instance owns this home: ask it to come forward, then leave quietly, whether or not
    // the message got through.
    try {
      forwardToInstance(instanceSocketPath(runtimeFolder(), home), InstanceMessage::reopen);
    } catch (const std::exception&) {
    }
    host.endProcess(0);
    co_return;
  }
  listener() = std::make_unique<InstanceListener>(instanceSocketPath(runtimeFolder(), home), [&host](InstanceMessage) {
    consolePrint("instance: reopen");
    host.reopen();
  });
  host.setWindowExtHandler([&host](const QString& method) { onWindowExt(host, method); });
  // The window and the login page until the full start-up sequence takes over here.
  if (QQuickWindow* w = host.window()) {
    static ui::RootWindow* root = new ui::RootWindow(w, w);
    root->holdFirstFrame();
    try {
      co_await crypto::preloadImages();
    } catch (const std::exception& e) {
      consolePrint(std::string("images: ") + e.what());
    }
    root->initWindow(QSize(1000, 680));
    root->onCloseRequested = [] { spawn(root->hideWindow(), "hide window"); };
    pages::ControllerRegistry::instance().put(std::make_unique<pages::LoginController>(), true);
    root->load({});
    root->releaseFirstFrame();
  }
}

// A start that fails ends the process: with no "window_ext" end installed, nothing else could.
Task<void> startOrEnd(HostShell& host) {
  try {
    co_await startApp(host);
  } catch (const std::exception& e) {
    consolePrint(std::string("app start failed: ") + e.what());
    host.endProcess(1);
  }
}
}  // namespace

void vantorelAppMain(HostShell& host) { spawn(startOrEnd(host), "app start"); }

}  // namespace vantorel::app::host
