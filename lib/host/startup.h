#pragma once
// The app's start on the desktop, from the host's hidden window to the first screen, and what runs
// once the first frame is drawn (the core, auto-run, the window shown or left hidden).
//
// Order: the single-instance lock comes first, so a second launch reads, writes and sends nothing
// before it hands "reopen" to the running app and ends with status 0. Then images, the log, the
// account base (and the token check), the settings, the locale, the window (first frame held), the
// controllers and the screens; the first frame is released even when images, the log folder or
// the saved engine settings could not be used (each falls back and says so on the console).
//
// Environment (tests, scripts/run-app):
//   VANTOREL_ACCOUNT_BASE  the account service's base address (https only; default the built-in one)
//   VANTOREL_ACCOUNT_CA    a PEM file of CA certificates trusted besides the system's
//   VANTOREL_GEOIP_URL     the geo-IP lookup (with VANTOREL_ACCOUNT_BASE set: none unless given)
//   VANTOREL_RELAY_URL     the relay-address document (likewise)
//   VANTOREL_RELAY_KEY_FILE  PEM file of the relay document's RSA private key (default: the build's)
//   VANTOREL_RELAY_HOSTS   comma-separated hosts a relay base must be on or below (default: any)
//   VANTOREL_SUBSCRIPTION_HOST  the subscription links' host prefix that a relay base replaces
//   VANTOREL_WEB_BASE      the web site; the plans page is <web base>/user/product
//   VANTOREL_CORE_PATH     the core program; default: beside the executable (core::coreProgramPath)
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "control/shell.h"
#include "host/host_shell.h"
#include "runtime/async.h"

namespace vantorel::app {
class AppController;
class Config;
class ZelvoConfig;
class ProxiesState;
class RuntimeState;
namespace account {
class AccountFlows;
}
namespace pages {
class ControllerRegistry;
}
namespace shell {
class Tray;
class DesktopShell;
}  // namespace shell
}  // namespace vantorel::app

namespace vantorel::app::host {

// What the screens get when they are loaded.
struct StartupServices {
  ZelvoConfig* engine = nullptr;
  Config* config = nullptr;
  ProxiesState* proxies = nullptr;
  RuntimeState* runtime = nullptr;
  AppController* app = nullptr;
  account::AccountFlows* accountFlows = nullptr;  // the QML context property "accountFlows"
  QObject* updateDialogs = nullptr;               // the QML context property "updateDialogs"
  pages::ControllerRegistry* registry = nullptr;
  ShellPage initialPage = ShellPage::login;  // the first page, once it is known
  QSize designSize;
  // The first page, when the screens are made before it is known (none: initialPage).
  std::function<Task<ShellPage>()> waitInitialPage;
};

enum class WindowEvent { close, focus, blur, minimize, moved, resized };

// What start-up needs of the app's window.
class StartupWindow {
 public:
  virtual ~StartupWindow() = default;
  // A window of exactly this size (minimum and maximum too), not resizable.
  virtual void initWindow(QSize size) = 0;
  virtual void holdFirstFrame() = 0;
  virtual void releaseFirstFrame() = 0;
  // Done once what load() would wait for blocked is ready (the screens' compilation, which
  // began with the window): awaited first, the loop runs the start's other waits meanwhile.
  virtual Task<> screensCompiled() { co_return; }
  // The first page is known: its compilation starts now unless it has (the other page's starts
  // after the first frame).
  virtual void compileFirstPage(ShellPage page) { (void)page; }
  // Loads the screens with the app's objects.
  virtual void load(const StartupServices& services) = 0;
  // The window's place and size in logical pixels (empty when there is no window).
  virtual QRect bounds() const { return {}; }
  // Set by start-up: called once the first frame has been drawn, and on window events.
  std::function<void()> onFirstFrameSwapped;
  std::function<void(WindowEvent)> onWindowEvent;
};

// How start-up makes the window and the screens' Shell (both required: the screens are the
// host's). Called only after the lock was taken.
struct StartupPorts {
  std::function<std::unique_ptr<StartupWindow>()> makeWindow;
  std::function<std::shared_ptr<Shell>(StartupWindow&)> makeShell;
  // The desktop shell's tray (none: no tray icon), and the home tab on screen for its items.
  std::function<std::unique_ptr<shell::Tray>()> makeTray;
  std::function<void()> connectTap;
  std::function<void(int)> selectMode;
  std::function<bool()> windowVisible;
};

// Choices tests make; the app uses the defaults.
struct StartupOptions {
  // The core program; empty: VANTOREL_CORE_PATH, else the one beside the executable.
  QString coreProgram;
  // Secrets in memory instead of the desktop keyring.
  bool memorySecrets = false;
  // Drive the desktop's system proxy.
  bool systemProxy = true;
  // Per-step limit of the exit.
  std::chrono::milliseconds exitStepLimit{5000};
  // Launch at login, the link handler and global hot keys of the platform (off: none is touched;
  // the app's entry turns it on).
  bool desktopIntegration = false;
};

// The first app link among a launch's arguments (after the program), "" when none.
std::string appLinkArgument(const QStringList& arguments);

// Installs the screens' window and Shell (the Qt Quick layer calls it before the host's entry).
// Without them the app runs with a window that draws nothing and a Shell that prints.
void setStartupPorts(StartupPorts ports);
const StartupPorts& startupPorts();

class AppStartup;

// Runs start-up on the host's loop; the object lives until the process ends.
AppStartup& startApp(HostShell& host, StartupPorts ports, StartupOptions options = {});

// The steps as they run, for tests: "lock", "images", "log", "baseUrl", "settings", "locale",
// "window", "controllers", "load", "firstFrameReleased", "initApp", "ready".
const std::vector<std::string>& startupTrace(const AppStartup& s);
// Whether start-up has finished (after initApp and the home controller), or ended the process.
bool startupFinished(const AppStartup& s);
// The desktop shell (none before the controllers are made).
shell::DesktopShell* desktopShellOf(AppStartup& s);
// The start-up's services (empty before they are built).
const StartupServices& startupServices(const AppStartup& s);
// Runs the orderly exit now (tests).
Task<> exitAppOf(AppStartup& s);
// Releases what the start-up holds (tests; the app keeps it to the end).
void destroyStartup(AppStartup* s);

}  // namespace vantorel::app::host
