#include "host/startup.h"

#include "model/device.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>

#include <optional>

#include "account/api_client.h"
#include "account/app_updater.h"
#include "account/endpoints.h"
#include "account/flows.h"
#include "account/secure_store.h"
#include "account/update_dialogs.h"
#include "account/update_installer.h"
#include "control/app_controller.h"
#include "control/app_exit.h"
#include "control/profile_files.h"
#include "control/states.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "crypto/app_log.h"
#include "crypto/asset_images.h"
#include "crypto/assets.h"
#include "desktop/app_directories.h"
#include "desktop/app_preferences.h"
#include "desktop/heap_trim.h"
#include "desktop/preferences_store.h"
#include "desktop/render_pauser.h"
#include "host/single_instance.h"
#include "i18n/localized_messages.h"
#include "model/config.h"
#include "model/selector.h"
#include "model/state_records.h"
#include "model/zelvo_config.h"
#include "net/http_transport.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "pages/update_controller.h"
#include "runtime/console.h"
#include "shell/app_links.h"
#include "shell/desktop_shell.h"
#include "shell/tray.h"
#include "system/privilege.h"
#include "system/system_proxy.h"
#include "ui/picture_items.h"
#include "ui/tv/button_sound.h"

namespace vantorel::app::host {

namespace {

using crypto::appLog;

// Made on first use. startApp gets its ports as an argument, so a later change here does not reach
// an app already started.
StartupPorts& ports() {
  static StartupPorts p;
  return p;
}

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string envText(const char* name) { return qEnvironmentVariable(name).toStdString(); }

// The update's installation settings. Linux replaces only an installation named by
// VANTOREL_INSTALL_DIR, and only with archives signed by the key of VANTOREL_UPDATE_KEY_FILE.
account::UpdateSettings updateSettingsFromEnvironment() {
  account::UpdateSettings s;
  if (auto dir = envText("VANTOREL_INSTALL_DIR"); !dir.empty()) {
    s.installDir = QFileInfo(QString::fromStdString(dir)).absoluteFilePath();
    const QString program = QCoreApplication::applicationFilePath();
    if (program.startsWith(s.installDir + "/")) s.programInTree = program.mid(s.installDir.size() + 1);
  }
  if (auto keyFile = envText("VANTOREL_UPDATE_KEY_FILE"); !keyFile.empty()) {
    QFile f(QString::fromStdString(keyFile));
    if (f.open(QIODevice::ReadOnly))
      s.publicKeyPem = f.readAll().toStdString();
    else
      consolePrint("start-up: the update key file does not read: " + keyFile);
  }
  if (auto tools = envText("VANTOREL_UPDATE_TOOLS"); !tools.empty()) {
    // Tests: hdiutil and codesign stand-ins in this folder.
    s.hdiutil = QString::fromStdString(tools) + "/hdiutil";
    s.codesign = QString::fromStdString(tools) + "/codesign";
  }
  return s;
}

QString updateDownloadDir() {
#if defined(Q_OS_MACOS)
  QString dir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
#else
  QString dir = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
#endif
  // The folder may not exist yet on a new account.
  QDir().mkpath(dir);
  return dir;
}

// The account base settings: the built-in ones, or those the environment names. A service of its
// own (VANTOREL_ACCOUNT_BASE) has no relay unless its geo-IP lookup is named too.
account::BaseSettings baseSettingsFromEnvironment() {
  account::BaseSettings s;
  // This clearing comes before the single variables are read, so an address named by one of them
  // survives it.
  if (auto base = envText("VANTOREL_ACCOUNT_BASE"); !base.empty()) {
    s.defaultBase = base;
    s.geoIpUrl.clear();
    s.relayDocumentUrl.clear();
  }
  if (auto geo = envText("VANTOREL_GEOIP_URL"); !geo.empty()) s.geoIpUrl = geo;
  if (auto relay = envText("VANTOREL_RELAY_URL"); !relay.empty()) s.relayDocumentUrl = relay;
  if (auto keyFile = envText("VANTOREL_RELAY_KEY_FILE"); !keyFile.empty()) {
    QFile f(QString::fromStdString(keyFile));
    if (f.open(QIODevice::ReadOnly)) {
      s.relayKeyPem = f.readAll().toStdString();
    } else {
      consolePrint("start-up: the relay key file does not read: " + keyFile);
      s.relayDocumentUrl.clear();  // no key, no relay
    }
  }
  // Added to the suffixes already in the settings: "a, b" adds "a" and "b".
  for (const QString& h : qEnvironmentVariable("VANTOREL_RELAY_HOSTS").split(',', Qt::SkipEmptyParts))
    s.relayHostSuffixes.push_back(h.trimmed().toStdString());
  if (auto sub = envText("VANTOREL_SUBSCRIPTION_HOST"); !sub.empty()) s.subscriptionHost = sub;
  return s;
}

}  // namespace

void setStartupPorts(StartupPorts p) { ports() = std::move(p); }
const StartupPorts& startupPorts() { return ports(); }

class AppStartup {
 public:
  AppStartup(HostShell& host, StartupPorts p, StartupOptions options)
      : host_(host), ports_(std::move(p)), options_(std::move(options)) {}
  // The instance socket closed, then the lock given back: a later start-up in this process (tests)
  // finds neither.
  ~AppStartup() {
    // The listener goes first: while the lock is still held no other start can have put its own
    // socket at this path.
    listener_.reset();
    if (lockHeld_) InstanceLock::releaseInstanceLock();
  }

  Task<> run();
  Task<> installAccountBase();
  Task<> afterFirstFrame();
  Task<> initApp();
  Task<> autoUpdateProfiles();
  void onWindowEvent(WindowEvent e);
  void onWindowExt(const QString& method);

  HostShell& host_;
  StartupPorts ports_;
  StartupOptions options_;
  // The steps passed so far, by name and in order. A step that fell back to a default is listed
  // too.
  std::vector<std::string> trace_;
  // Set when a launch is refused, when run() fails and when the start is complete.
  bool finished_ = false;
  // Tells the destructor whether there is a lock to give back; a refused start must leave it
  // alone.
  bool lockHeld_ = false;

  QString home_;
  std::unique_ptr<InstanceListener> listener_;
  std::unique_ptr<StartupWindow> window_;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<desktop::PreferencesStore> prefs_;
  // Whether the user's own store loaded. prefs_ cannot tell later, because it is pointed at an
  // empty store when that fails.
  bool prefsLoaded_ = false;
  std::unique_ptr<QTemporaryDir> scratchPrefs_;
  std::unique_ptr<account::AccountApiClient> client_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<ZelvoConfig> engine_;
  std::unique_ptr<ProxiesState> proxies_;
  std::unique_ptr<RuntimeState> runtime_;
  // These two are set just when a core program was named by the options or the environment;
  // otherwise the shared CoreFacade instance serves the app.
  std::unique_ptr<core::CoreClient> ownCore_;
  std::unique_ptr<core::CoreFacade> ownFacade_;
  std::unique_ptr<AppController> app_;
  std::unique_ptr<account::AccountFlows> flows_;
  std::unique_ptr<system::SystemProxyHelper> proxy_;
  std::unique_ptr<Selector<ProxyState>> proxySelector_;
  std::unique_ptr<AppExit> exit_;
  std::unique_ptr<shell::DesktopShell> desktop_;
  std::unique_ptr<account::UpdateInstaller> installer_;
  std::unique_ptr<account::UpdateDialogs> updateDialogs_;
  std::unique_ptr<account::AppUpdater> updater_;
  // Plain pointers to the members above, good for as long as this object lives.
  StartupServices services_;
};

Task<> AppStartup::run() {
  // The lock first: a second launch does nothing else.
  home_ = co_await desktop::AppDirectories::instance().homePath();
  const std::string launchLink = appLinkArgument(QCoreApplication::arguments());
  if (!InstanceLock::acquireInstanceLock(home_)) {
    try {
      const InstanceMessage message =
          launchLink.empty() ? InstanceMessage::reopen : InstanceMessage::openLink(launchLink);
      if (!forwardToInstance(instanceSocketPath(runtimeFolder(), home_), message))
        consolePrint("instance: the running app did not take the message");
    } catch (const std::exception&) {
    }
    trace_.push_back("refused");
    finished_ = true;
    host_.endProcess(0);
    co_return;
  }
  lockHeld_ = true;
  trace_.push_back("lock");
  listener_ =
      std::make_unique<InstanceListener>(instanceSocketPath(runtimeFolder(), home_), [this](const InstanceMessage& m) {
        consolePrint(m.kind == InstanceMessage::Kind::reopen ? "instance: reopen" : "instance: a forwarded app link");
        host_.reopen();
        // The screens' window is not one of the host's: the Shell brings it back (shown, focused).
        if (shell_) spawn(shell_->showWindow(), "reopen");
        if (m.kind == InstanceMessage::Kind::openLink) shell::AppLinkStream::instance().deliver(m.link);
      });
  // The launch's own link waits for the listener of the start wiring.
  if (!launchLink.empty()) shell::AppLinkStream::instance().deliver(launchLink);
  host_.setWindowExtHandler([this](const QString& method) { onWindowExt(method); });

  // The window first, hidden and its first frame held: the screens' QML compiles while the
  // steps below wait for the disk, the keyring and the network.
  // The host gives the screens (lib/host/ui_binding.cpp; the tests their own).
  if (!ports_.makeWindow || !ports_.makeShell) qFatal("startApp: the host gives no window and no shell");
  window_ = ports_.makeWindow();
  window_->holdFirstFrame();
  window_->onFirstFrameSwapped = [this] { spawn(afterFirstFrame(), "finishAppStart"); };
  window_->onWindowEvent = [this](WindowEvent e) { onWindowEvent(e); };
  shell_ = ports_.makeShell(*window_);
  // The trust store parses beside the steps below: on the loop it held the first frame back. Only
  // now, with the screens' loader thread started: libcurl's set-up before it loads sixteen
  // libraries under the dynamic loader's lock, which a new thread takes too, and the screens'
  // compilation waited for them.
  net::HttpTransport::prepareCaStore(envText("VANTOREL_ACCOUNT_CA"));

  // Images: a missing or undecryptable one leaves the screens without it.
  try {
    auto images = crypto::preloadImages();
    co_await std::move(images);
  } catch (const std::exception& e) {
    consolePrint(std::string("start-up: images not loaded, the screens draw without them: ") + e.what());
  }
  // The PC pages' background and the toast icon decode on the pool while the screens compile and
  // the settings read; the first page takes them from there.
  if (isPcDevice(deviceType()))
    ui::decodeAssetImagesAhead({QStringLiteral("pc_bg.png"), QStringLiteral("pc_toast0.png")});
  trace_.push_back("images");

  try {
    auto log = crypto::initAppLog(home_);
    co_await std::move(log);
  } catch (const std::exception& e) {
    consolePrint(std::string("start-up: the log file is not available, the log goes to the console only: ") + e.what());
  }
  appLog("日志初始化！");
  trace_.push_back("log");
  appLog("当前版本号：" + QCoreApplication::applicationVersion().toStdString());
#if defined(Q_OS_MACOS)
  appLog("当前系统：macos");
#else
  appLog("当前系统：linux");
#endif
  appLog("当前系统版本号：" + QSysInfo::productVersion().toStdString());

  // The account base, and the check of a stored token.
  auto store = desktop::AppPreferences::instance().store();
  prefs_ = co_await std::move(store);
  prefsLoaded_ = prefs_ != nullptr;
  if (!prefs_) {
    // The cache prompt after the first frame ends this run; until then the client gets an empty
    // store of its own.
    scratchPrefs_ = std::make_unique<QTemporaryDir>();
    prefs_ = desktop::PreferencesStore::load(scratchPrefs_->filePath("preferences.ini"));
  }
  std::shared_ptr<account::SecureStore> secrets;
  if (options_.memorySecrets)
    secrets = std::make_shared<account::MemorySecureStore>();
  else
    secrets = std::make_shared<account::KeychainSecureStore>();
  client_ = std::make_unique<account::AccountApiClient>(secrets, prefs_, shell_);
  account::AccountApiClient::setInstance(client_.get());
  if (auto ca = envText("VANTOREL_ACCOUNT_CA"); !ca.empty()) {
    client_->setExtraCaFile(ca);
    setProfileDownloadCaFile(ca);  // the subscription comes from the same service
  }
  account::FlowSettings flowSettings;
  if (auto web = envText("VANTOREL_WEB_BASE"); !web.empty()) flowSettings.webBase = web;
  client_->setBaseSettings(baseSettingsFromEnvironment());
  // The account base and the stored token's check wait for the keyring and perhaps the network:
  // they run while the settings are read and the screens are made. Signed out, the login page
  // comes first whatever the check finds; signed in, the first page waits for it (a token that no
  // longer works sends the user to the login page instead of the main page).
  const bool signedIn = initialPage(prefs_.get()) == ShellPage::main;
  window_->compileFirstPage(signedIn ? ShellPage::main : ShellPage::login);
  // Signed out, so do the login window's (decoded on the loop, they were half of its making).
  if (isPcDevice(deviceType()) && !signedIn) ui::decodeAssetImagesAhead(ui::pcLoginPictures());
  std::optional<Task<>> accountBase = installAccountBase();
  // Settings: app settings always the defaults; the engine's saved ones when they read.
  setAppVersion(QCoreApplication::applicationVersion().toStdString());
  config_ = std::make_unique<Config>();
  if (auto testUrl = envText("VANTOREL_TEST_URL"); !testUrl.empty()) {
    // Tests and the demo: the delay tests reach a page on this machine, not the default one.
    if (testUrl.rfind("http://", 0) == 0 || testUrl.rfind("https://", 0) == 0) {
      AppSetting setting = config_->appSetting();
      setting.testUrl = testUrl;
      config_->setAppSetting(std::move(setting));
    } else {
      consolePrint("start-up: VANTOREL_TEST_URL is not an http or https address, ignored: " + testUrl);
    }
  }
  try {
    auto read = desktop::AppPreferences::instance().readZelvoConfig();
    engine_ = co_await std::move(read);
  } catch (const std::exception& e) {
    consolePrint(std::string("start-up: the saved engine settings do not read, the defaults are used: ") + e.what());
  }
  if (!engine_) engine_ = std::make_unique<ZelvoConfig>();
  trace_.push_back("settings");
  i18n::loadLocaleSetting(config_->appSetting().locale);
  trace_.push_back("locale");
  consolePrint("config.windowProps:" + config_->windowProps().toString());
  QSize size(static_cast<int>(config_->windowProps().width), static_cast<int>(config_->windowProps().height));
  // The saved window size is the PC window's; the other layouts open at their design size.
  if (!isPcDevice(deviceType())) {
    const DesignSize d = designSizeFor(deviceType());
    size = QSize(d.width, d.height);
  }
  window_->initWindow(size);
  trace_.push_back("window");

  auto& registry = pages::ControllerRegistry::instance();
  registry.put(std::make_unique<pages::AppStateController>([]() -> std::optional<pages::SignedInUser> {
                 const auto& user = account::AccountState::instance().user;
                 if (!user) return std::nullopt;
                 return pages::SignedInUser{user->email, user->username};
               }),
               true);
  account::AccountState::instance().listener = [&registry](const std::string& event) {
    if (event != "userInfo") return;
    if (auto* s = registry.find<pages::AppStateController>()) s->onMessage(MessageType::userInfo);
  };
  proxies_ = std::make_unique<ProxiesState>();
  runtime_ = std::make_unique<RuntimeState>();
  consolePrint("获取到的设备类型是------" + std::string(textOf(deviceType())));
  appLog("准备加载首屏！");

  // The root's controllers and the app controller. Its core's child starts after the first frame
  // (afterFirstFrame), which needs nothing of it: its start (the loader's work for its libraries
  // and its set-up, on a core of its own) held the screens' compilation and first page back.
  if (options_.coreProgram.isEmpty()) options_.coreProgram = qEnvironmentVariable("VANTOREL_CORE_PATH");
  core::CoreFacade* facade = nullptr;
  if (options_.coreProgram.isEmpty()) {
    options_.coreProgram = core::coreProgramPath();
    facade = &core::CoreFacade::instance(core::CoreClient::Start::later);
  } else {
    ownCore_ = std::make_unique<core::CoreClient>(options_.coreProgram, nullptr, core::CoreClient::Start::later);
    ownFacade_ = std::make_unique<core::CoreFacade>(*ownCore_);
    facade = ownFacade_.get();
  }
  app_ = std::make_unique<AppController>(*facade, *engine_, *config_, *proxies_, *runtime_);
  app_->global().authorizeCore = []() -> Task<AuthorizeCode> {
    static auto privilege = system::platformPrivilegeBackend();
    return system::authorizeCore(*privilege, core::coreProgramPath());
  };
  // A profile whose file gives the core nothing still applies (the core's defaults, no nodes):
  // the user hears why the node list is empty.
  app_->global().onUnusableProfile = [shell = std::weak_ptr<Shell>(shell_)](const std::string& why) {
    if (auto s = shell.lock()) s->notice(why);
  };
  flows_ = std::make_unique<account::AccountFlows>(*client_, *shell_, registry, flowSettings);
  flows_->setAppController(app_.get());
  account::AccountFlows* flows = flows_.get();
  account::AccountApiClient* client = client_.get();
  registry.put(std::make_unique<pages::LoginController>(
                   [client]() -> Task<std::optional<std::string>> {
                     auto read = client->secrets().read("password");
                     co_return co_await std::move(read);
                   },
                   [flows](pages::LoginController& c) { return flows->startQrLogin(c); }),
               true);
  registry.put(std::make_unique<pages::NodeListController>(), true);
  if (options_.systemProxy) {
    if (auto backend = system::platformSystemProxyBackend()) {
      proxy_ = std::make_unique<system::SystemProxyHelper>(std::move(backend), home_);
      proxySelector_ = shell::systemProxyScope(*runtime_, *config_, *engine_, [this](const ProxyState& s) {
        spawn(proxy_->updateSystemProxy(s), "system proxy");
      });
    } else {
      consolePrint("system proxy: this desktop has no system proxy the app can set");
    }
  }
  HostShell* hostShell = &host_;
  std::vector<ExitStep> exitSteps = exitStepsFor(*app_, proxy_.get());
  // Last, the instance socket: a later launch then finds nothing to talk to.
  exitSteps.push_back({"closeInstanceSocket", [this]() -> Task<> {
                         listener_.reset();
                         co_return;
                       }});
  exit_ = std::make_unique<AppExit>(
      std::move(exitSteps), [hostShell](int status) { hostShell->endProcess(status); }, options_.exitStepLimit);
  {
    shell::DesktopShellServices d;
    d.app = app_.get();
    d.shell = shell_.get();
    d.registry = &registry;
    if (ports_.makeTray) d.tray = ports_.makeTray();
    if (options_.desktopIntegration) {
      d.autoLaunch = shell::platformAutoLaunch();
      d.hotKeys = shell::platformHotKeyService();
    }
    d.trayIconPath = crypto::assetPath(QStringLiteral("images/icon_white.png"));
    d.connectTap = ports_.connectTap;
    d.selectMode = ports_.selectMode;
    d.windowVisible = ports_.windowVisible;
    AppExit* exit = exit_.get();
    d.exitApp = [exit] { spawn(exit->exitApp(), "exitApp"); };
    d.afterTrayAction = [] { desktop::RenderPauser::instance().pauseRenderingLater(); };
    AppController* app = app_.get();
    d.importProfile = [app](const std::string& url) { return shell::importProfileAndRegroup(*app, url); };
    d.backToHome = [] { consolePrint("backToHome"); };
    desktop_ = std::make_unique<shell::DesktopShell>(std::move(d));
    shell::DesktopShell* desktopShell = desktop_.get();
    desktop_->start();
    account::trayUpdater() = [desktopShell](bool force) { spawn(desktopShell->updateTray(force), "updateTray"); };
    exit_->onTaskbarCreated = [desktopShell] { spawn(desktopShell->updateTray(true), "updateTray"); };
  }
  {
    // The update: its controller for the dialogs, the installer of the platform, the flow.
    auto& progress = registry.put(std::make_unique<pages::UpdateController>(), true);
    installer_ = std::make_unique<account::UpdateInstaller>(updateSettingsFromEnvironment(), *shell_);
    updateDialogs_ = std::make_unique<account::UpdateDialogs>(progress);
    AppExit* exit = exit_.get();
    account::UpdaterSettings u;
    u.runningVersion = QCoreApplication::applicationVersion().toStdString();
    u.downloadDir = updateDownloadDir();
    updater_ = std::make_unique<account::AppUpdater>(*client_, *installer_, updateDialogs_->screens([exit]() -> Task<> {
      auto task = exit->exitApp();
      co_await std::move(task);
    }),
                                                     u);
    updateDialogs_->setUpdater(updater_.get());
    flows_->setUpdater(updater_.get());
  }
  trace_.push_back("controllers");

  // The screens are made now, their first page given once it is known.
  Completer<ShellPage> firstPage;
  services_ = StartupServices{engine_.get(),
                              config_.get(),
                              proxies_.get(),
                              runtime_.get(),
                              app_.get(),
                              flows_.get(),
                              updateDialogs_.get(),
                              &registry,
                              initialPage(prefs_.get()),
                              size};
  services_.waitInitialPage = [firstPage]() -> Task<ShellPage> { co_return co_await firstPage; };
  // Waited for here rather than inside load, which holds the loop: the keyring's answer and the
  // token check's request go meanwhile.
  auto compiled = window_->screensCompiled();
  co_await std::move(compiled);
  window_->load(services_);
  trace_.push_back("load");
  if (signedIn) {
    co_await std::move(*accountBase);
    trace_.push_back("baseUrl");
  }
  services_.initialPage = initialPage(prefs_.get());
  // The window is shown before the page is made: the window manager maps it meanwhile (about 6 ms
  // on the TV layout), and the loop handles its first expose, which draws the first frame, only
  // once the page is on the stack.
  window_->releaseFirstFrame();
  firstPage.complete(services_.initialPage);  // the waiting screens show the page before this returns
  trace_.push_back("firstFrameReleased");
  if (!signedIn) {
    co_await std::move(*accountBase);
    trace_.push_back("baseUrl");
  }
}

Task<> AppStartup::installAccountBase() {
  // Requests started meanwhile (the login page's QR code) go once the base and the token are in.
  Completer<bool> gate = client_->holdRequests();
  std::string baseFailure;
  try {
    auto detect = client_->detectNetworkAndSetApiBase();
    co_await std::move(detect);
  } catch (const std::exception& e) {
    baseFailure = e.what();
  }
  if (!baseFailure.empty()) {
    consolePrint("start-up: the account base was not installed: " + baseFailure);
    if (client_->baseSettings().defaultBase != account::kDefaultApiBase) {
      auto settings = client_->baseSettings();
      settings.defaultBase = std::string(account::kDefaultApiBase);
      client_->setBaseSettings(std::move(settings));
      try {
        auto again = client_->useRelay(false);
        co_await std::move(again);
      } catch (const std::exception& e2) {
        consolePrint(std::string("start-up: the default account base was not installed: ") + e2.what());
      }
    }
  }
  gate.complete(true);
}

Task<> AppStartup::afterFirstFrame() {
  spawn(app_->facade().client().startCore(), "startCore");
  // The TV layout prepares the remote's button sound (never played) once its first frame is up:
  // the media library opens on the pool meanwhile, the player is made on the loop.
  if (deviceType() == VantorelDeviceType::tv) {
    spawn(ui::ButtonSound::instance().prepareButtonSoundSoon(), "buttonSound");
    trace_.push_back("buttonSound");
  }
  std::string failure;
  try {
    auto init = initApp();
    co_await std::move(init);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Without an initialised core the app cannot work: it ends in order.
    consolePrint("initApp failed: " + failure);
    auto exit = exit_->exitApp();
    co_await std::move(exit);
    co_return;
  }
  if (exit_->exiting()) co_return;
  trace_.push_back("initApp");
  desktop_->listenAppLinks();
  auto& registry = pages::ControllerRegistry::instance();
  if (auto* home = registry.find<pages::HomeController>()) {
    home->onSubscriptionRefreshed();
  } else {
    Shell* shell = shell_.get();
    pages::PagesUi ui{[shell](const std::string& t) { shell->toast(t); }, [shell] { shell->hideLoading(); }};
    registry.put(std::make_unique<pages::HomeController>(*app_, ui), true);
  }
  trace_.push_back("ready");
  finished_ = true;
  consolePrint("app: started");
  desktop::trimHeapSoon();
}

// Brings up the core, applies the saved run state and shows the window, in that order. What it
// throws goes to afterFirstFrame, which ends the app.
Task<> AppStartup::initApp() {
  // The preferences store that did not load: offer to clear it, then exit either way.
  if (!prefsLoaded_) {
    const std::string title = i18n::LocalizedMessages::current().tip();
    const std::string content = i18n::LocalizedMessages::current().cacheCorrupt();
    auto ask = shell_->showCommonDialog(title, content);
    std::optional<bool> answer = co_await std::move(ask);
    // Just an explicit yes deletes the file. A no and a dismissed dialog both leave it as it is.
    if (answer == std::optional<bool>(true)) {
      auto pathTask = desktop::preferencesStorePath();
      const QString path = co_await std::move(pathTask);
      if (QFile::exists(path) && !QFile::remove(path)) consolePrint("cannot delete " + path.toStdString());
    }
    auto exit = exit_->exitApp();
    co_await std::move(exit);
    co_return;
  }
  // Without its core the app cannot work; the requests would only run into their time-outs.
  if (!QFileInfo(options_.coreProgram).isExecutable())
    throw AppError("the core program is missing: " + options_.coreProgram.toStdString());
  auto init = app_->global().initCoreAndApply();
  co_await std::move(init);
  // Auto-run: a run that was on, else the setting.
  const auto start = app_->global().startTimeMillis();
  // The start time is in milliseconds and the clock in microseconds. At 5,000,000 µs, which is
  // 5,000 ms, a start at 4,000 counts as a run that was on; one at 6,000 lies in the future, so
  // autoRun decides, as it does without a start time.
  const bool run = (start && *start < clock().nowMicros() / 1000) || config_->appSetting().autoRun;
  std::string notStarted;
  try {
    auto status = app_->updateStatus(run);
    co_await std::move(status);
  } catch (const std::exception& e) {
    // Failing to start a run is survivable, but failing to set the stopped state is not: the
    // exception goes on to the caller and ends the app.
    if (!run) throw;
    notStarted = e.what();
  }
  if (!notStarted.empty()) {
    // A run that cannot start (its port held by another program) leaves the app disconnected and
    // says why; the app itself goes on.
    consolePrint("auto-run failed: " + notStarted);
    shell_->toast("连接失败：" + notStarted);
  }
  // Asked for here when the app stays disconnected, by choice or after a failed run.
  if (!run || !notStarted.empty()) app_->requestIpCheck();
  spawn(desktop_->updateAutoLaunch(), "updateAutoLaunch");
  // The link handler is registered while the window comes up, and done before the start is:
  // it may write the user's mimeapps.list, which nothing should find half done.
  std::optional<Task<>> linkHandler;
  if (options_.desktopIntegration) {
    // The path is a parameter and not a capture: parameters are kept in the coroutine's frame,
    // while captures would go with the temporary lambda at the end of this statement. All
    // exceptions are reported inside, so the wait at the end of initApp cannot fail the start.
    linkHandler = [](QString program) -> Task<> {
      try {
        auto registering = shell::registerLinkHandler(std::move(program));
        co_await std::move(registering);
      } catch (...) {
        reportUncaught("registerLinkHandler", std::current_exception());
      }
    }(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
  }
  // Runs beside the start, so slow downloads do not hold back the window.
  spawn(autoUpdateProfiles(), "autoUpdateProfiles");
  if (config_->appSetting().silentLaunch) {
    auto hide = shell_->hideWindow();
    co_await std::move(hide);
  } else {
    auto show = shell_->showWindow();
    co_await std::move(show);
  }
  if (linkHandler) co_await std::move(*linkHandler);
}

// Goes through the profiles one at a time. Those without a URL or with automatic updates off are
// passed over, and a failed download does not stop the ones after it.
Task<> AppStartup::autoUpdateProfiles() {
  const ProfileList list = config_->profiles();
  for (const Profile& profile : *list) {
    if (!profile.autoUpdate || profile.url.empty()) continue;
    // Read again for each profile, since the downloads before it take time.
    const std::int64_t now = clock().nowMicros();
    // Due only when the interval has fully passed: last update 100 and interval 50 are skipped at
    // 150 and fetched at 151. A profile without an update date is always due.
    if (profile.lastUpdateDate && profile.lastUpdateDate->micros + profile.autoUpdateDuration.micros >= now) continue;
    std::string failure;
    try {
      auto download = downloadProfile(app_->facade(), profile);
      Profile updated = co_await std::move(download);
      updated.isUpdating = false;
      config_->saveProfile(updated);
      // A change to some other profile does not concern what is running now.
      if (config_->currentProfileId() == updated.id) app_->scheduleRefresh();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // The reason goes into the app's runtime log at info level, and the next profile gets its
    // turn.
    if (!failure.empty()) {
      Log log;
      log.logLevel = LogLevel::info;
      log.payload = failure;
      log.dateTime = DateTime::now();
      runtime_->addLog(std::move(log));
    }
  }
}

void AppStartup::onWindowEvent(WindowEvent e) {
  switch (e) {
    case WindowEvent::close: {
      // Said on the console: a close that did nothing is then told apart from one never asked for.
      if (!exit_) {
        consolePrint("window: close asked before start-up, ignored");
        break;
      }
      const bool minimize = config_->appSetting().minimizeOnExit;
      consolePrint(minimize ? "window: close asked, hiding" : "window: close asked, exiting");
      spawn(exit_->handleWindowClose(minimize, *shell_), "handleWindowClose");
      break;
    }
    case WindowEvent::focus: desktop::RenderPauser::instance().resumeRendering(); break;
    case WindowEvent::blur: desktop::RenderPauser::instance().schedulePauseRendering(); break;
    case WindowEvent::minimize:
      if (exit_) exit_->scheduleSavePreferences();
      break;
    case WindowEvent::moved:
    case WindowEvent::resized: {
      if (!config_ || !window_) break;
      const QRect b = window_->bounds();
      if (b.isEmpty()) break;
      // A move changes only top and left, a resize only width and height.
      WindowProps props = config_->windowProps();
      if (e == WindowEvent::moved) {
        props.top = b.y();
        props.left = b.x();
      } else {
        props.width = b.width();
        props.height = b.height();
      }
      if (props != config_->windowProps()) consolePrint("windowProps: " + props.toString());
      config_->setWindowProps(props);
      break;
    }
  }
}

void AppStartup::onWindowExt(const QString& method) {
  consolePrint("window_ext: " + method.toStdString());
  // Before the exit exists just "shouldTerminate" has an effect; other methods are printed and
  // dropped.
  if (exit_) {
    exit_->onWindowExtCall(method.toStdString());
  } else if (method == QLatin1String("shouldTerminate")) {
    // Nothing has been started yet that the exit would have to stop.
    host_.endProcess(0);
  }
}

namespace {
// The running start-up, reachable until the process ends.
AppStartup* gStartup = nullptr;
}  // namespace

// Makes the start-up object and sets run() going. The object is allocated for the caller to pass
// to destroyStartup; vantorelAppMain does not keep it, so there it lasts as long as the process.
AppStartup& startApp(HostShell& host, StartupPorts p, StartupOptions options) {
  auto* s = new AppStartup(host, std::move(p), std::move(options));
  gStartup = s;
  // The coroutine gets the object as a parameter, which lives in its frame; a capture would be
  // lost with the temporary lambda.
  spawn(
      [](AppStartup* self) -> Task<> {
        std::string failure;
        try {
          auto run = self->run();
          co_await std::move(run);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (failure.empty()) co_return;
        // A start that fails before the exit exists ends the process: nothing else could.
        consolePrint("app start failed: " + failure);
        self->finished_ = true;
        // With an exit in place its steps stop whatever was already started. Without one there is
        // nothing for them to stop, and status 1 reports the failed start.
        if (self->exit_) {
          auto exit = self->exit_->exitApp();
          co_await std::move(exit);
        } else {
          self->host_.endProcess(1);
        }
      }(s),
      "app start");
  return *s;
}

const std::vector<std::string>& startupTrace(const AppStartup& s) { return s.trace_; }
bool startupFinished(const AppStartup& s) { return s.finished_; }
const StartupServices& startupServices(const AppStartup& s) { return s.services_; }
// Null until run() has made the controllers.
shell::DesktopShell* desktopShellOf(AppStartup& s) { return s.desktop_.get(); }

// Skips the program name at index 0 and answers the first argument that starts with the link
// scheme and a colon, in upper or lower case. The colon keeps out longer words that merely begin
// with the scheme. An empty result means that there was no link.
std::string appLinkArgument(const QStringList& arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& a = arguments[i];
    if (a.startsWith(QString::fromLatin1(shell::kLinkScheme.data(), qsizetype(shell::kLinkScheme.size())) + ':',
                     Qt::CaseInsensitive))
      return a.toStdString();
  }
  return {};
}
// Needs exit_, so it may be called only after the trace shows "controllers".
Task<> exitAppOf(AppStartup& s) {
  auto exit = s.exit_->exitApp();
  co_await std::move(exit);
}
// Takes back the process-wide pointers and callbacks before the delete, so that none is left
// pointing into the freed object. The registry is cleared while the client and flows its
// controllers use still exist. Null is accepted and does nothing.
void destroyStartup(AppStartup* s) {
  if (!s) return;
  if (gStartup == s) gStartup = nullptr;
  account::AccountApiClient::setInstance(nullptr);
  account::AccountState::instance().listener = nullptr;
  account::trayUpdater() = nullptr;
  pages::ControllerRegistry::instance().clear();
  delete s;
}

}  // namespace vantorel::app::host
