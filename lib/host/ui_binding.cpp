#include "host/ui_binding.h"

#include <QApplication>
#include <QObject>
#include <QQuickWindow>

#include "account/endpoints.h"
#include "account/flows.h"
#include "runtime/console.h"
#include "shell/qt_tray.h"
#include "ui/main/home_screens.h"
#include "ui/mobile/mobile_screens.h"
#include "ui/root_window.h"
#include "ui/ui_host.h"

namespace vantorel::app::host {

namespace {

// The login page calls its flows by these names (loginWithEmail, refreshQr, openMainPage); the
// flows object names its entry points for every layout.
class LoginFlowsBridge final : public QObject {
  Q_OBJECT

 public:
  explicit LoginFlowsBridge(account::AccountFlows* flows) : flows_(flows) {
    // Signal-to-signal connections: QML listens to the bridge and hears what the flows emit. flows
    // must not be null here, and it is not owned.
    connect(flows, &account::AccountFlows::registered, this, &LoginFlowsBridge::registered);
    connect(flows, &account::AccountFlows::loginRefused, this, &LoginFlowsBridge::loginRefused);
  }
  Q_INVOKABLE void loginWithEmail() { flows_->login(); }
  // The phone form's login: loginRefused() when the service refuses the credentials.
  Q_INVOKABLE void loginWithEmailForm() { flows_->loginReportingRefusal(); }
  Q_INVOKABLE void refreshQr() { flows_->refreshQrCode(); }
  Q_INVOKABLE void openMainPage() { flows_->openMain(); }
  // The registration page: true when the address is valid and the code was asked for (the
  // button then counts down).
  Q_INVOKABLE bool sendRegisterCode(const QString& email) {
    bool started = false;
    // The result is read as soon as onSendCodeTap() returns, so true means the callback ran during
    // that call.
    flows_->onSendCodeTap(email.toStdString(), [&started] { started = true; });
    return started;
  }
  Q_INVOKABLE void registerUser(const QString& email, const QString& password, const QString& confirmation,
                                const QString& code) {
    flows_->registerUser(email, password, confirmation, code);
  }
  // The settings tab's actions.
  Q_INVOKABLE void logout() { spawn(flows_->logout(), "logout"); }
  Q_INVOKABLE void openWebSite() { spawn(flows_->openWebSite(), "openWebSite"); }
  Q_INVOKABLE void checkForUpdate() { spawn(flows_->checkForUpdate(), "checkForUpdate"); }
  // The phone's approval of another device's QR code; its answer is not awaited.
  Q_INVOKABLE void verifyQrLogin(const QString& deviceCode) {
    // The code is a parameter, not a capture: parameters are kept in the coroutine's frame, while
    // captures would die with the temporary lambda at the end of this statement, before a
    // suspended task resumes. api is a local for the same reason and lives until the await is
    // over.
    spawn(
        [](std::string code) -> Task<> {
          account::QrLoginApi api;
          auto verify = api.verifyQrLogin(std::move(code));
          co_await std::move(verify);
        }(deviceCode.toStdString()),
        "verifyQrLogin");
  }

 Q_SIGNALS:
  void registered();
  void loginRefused();

 private:
  account::AccountFlows* flows_;
};

ui::HomeTabActions homeTabActions(account::AccountFlows* flows) {
  ui::HomeTabActions a;
  a.planClass = [flows]() -> std::optional<std::int64_t> {
    // A negative class means no plan to show: -1 gives nullopt, while 0 is a real class and passes
    // through.
    const int c = flows->usageClass();
    if (c < 0) return std::nullopt;
    return c;
  };
  a.loadPlanCardData = [flows] { return flows->loadPlanCardData(); };
  a.fetchSubscription = [flows] { return flows->fetchSubscription(); };
  a.checkForUpdate = [flows] { return flows->checkForUpdate(); };
  a.startHeartbeat = [flows] { flows->startHeartbeat(); };
  a.stopHeartbeat = [flows] { flows->stopHeartbeat(); };
  a.onModeSelected = [flows](int i) { return flows->onModeSelected(i); };
  a.openPlansPage = [flows] { return flows->openPlansPage(); };
  // Read once, when the table is built; unlike the closures above, it does not follow a later
  // change in the flows.
  a.webSiteUrl = flows->webSiteUrl();
  return a;
}

ui::MobileActions mobileActions(account::AccountFlows* flows) {
  ui::MobileActions a;
  // Shared entries are copied from the home table, so a change there reaches the phone too. The
  // copies hold only the flows pointer and stay valid after this local is gone.
  const ui::HomeTabActions home = homeTabActions(flows);
  a.planClass = home.planClass;
  a.fetchUserProfile = [flows] { return flows->fetchUserProfile(); };
  a.fetchUsage = [flows] { return flows->fetchUsage(); };
  a.storeUsage = [](const account::UsageInfo& usage) { account::AccountState::instance().usage = usage; };
  a.loadPlanCardData = home.loadPlanCardData;
  a.fetchSubscription = home.fetchSubscription;
  a.checkForUpdate = home.checkForUpdate;
  a.startHeartbeat = home.startHeartbeat;
  a.stopHeartbeat = home.stopHeartbeat;
  // Not copied from home: the phone passes false, where the home table leaves the second argument
  // at its default.
  a.onModeSelected = [flows](int i) { return flows->onModeSelected(i, false); };
  a.openPlansPage = home.openPlansPage;
  a.refreshNodes = [flows] { return flows->refreshNodes(); };
  a.logout = [flows] { return flows->onMobileLogoutTap(); };
  a.webSiteUrl = home.webSiteUrl;
  return a;
}

class ScreensWindow final : public StartupWindow {
 public:
  explicit ScreensWindow(QQuickWindow* window) : root_(new ui::RootWindow(window, window)), window_(window) {
    // Start-up sets the callbacks after construction, so each handler tests them when it fires,
    // and earlier events are dropped. The connections end with root_, not with this object, which
    // must therefore stay alive while the window sends events.
    QObject::connect(root_, &ui::RootWindow::firstFrameSwapped, root_, [this] {
      if (onFirstFrameSwapped) onFirstFrameSwapped();
    });
    root_->onCloseRequested = [this] {
      if (onWindowEvent) onWindowEvent(WindowEvent::close);
    };
    auto moved = [this] {
      if (onWindowEvent) onWindowEvent(WindowEvent::moved);
    };
    auto resized = [this] {
      if (onWindowEvent) onWindowEvent(WindowEvent::resized);
    };
    // Qt signals each coordinate separately: a move from (10, 10) to (30, 40) reports moved twice.
    // Handlers should expect repeats and read bounds() for the position.
    QObject::connect(window, &QWindow::xChanged, root_, moved);
    QObject::connect(window, &QWindow::yChanged, root_, moved);
    QObject::connect(window, &QWindow::widthChanged, root_, resized);
    QObject::connect(window, &QWindow::heightChanged, root_, resized);
    root_->prepare();
  }

  // geometry() leaves out the window frame.
  QRect bounds() const override { return window_ ? window_->geometry() : QRect(); }

  void initWindow(QSize size) override { root_->initWindow(size); }
  void holdFirstFrame() override { root_->holdFirstFrame(); }
  void releaseFirstFrame() override { root_->releaseFirstFrame(); }
  Task<> screensCompiled() override { return root_->rootCompiled(); }
  void compileFirstPage(ShellPage page) override {
    root_->compilePage(page == ShellPage::main ? QStringLiteral("main") : QStringLiteral("login"));
  }

  void load(const StartupServices& s) override {
    bridge_ = std::make_unique<LoginFlowsBridge>(s.accountFlows);
    ui::HomeScreenServices home;
    home.app = s.app;
    home.shell = &root_->uiHost();
    home.registry = s.registry;
    home.actions = homeTabActions(s.accountFlows);
    account::AccountFlows* flows = s.accountFlows;
    home.proxyActions.refreshNodes = [flows] { return flows->refreshNodes(); };
    ui::UiHost* host = &root_->uiHost();
    home.proxyActions.showStatusDialog = [host](const std::string& message, int status, int seconds) {
      host->showStatusDialog(QString::fromStdString(message), status, seconds);
    };
    ui::HomeScreens::instance().setServices(std::move(home));
    ui::MobileScreens::instance().setServices({s.app, host, s.registry, mobileActions(flows)});

    ui::AppRootServices rs;
    rs.app = s.app;
    rs.registry = s.registry;
    rs.accountFlows = bridge_.get();
    rs.updateDialogs = s.updateDialogs;
    if (s.waitInitialPage) {
      rs.initialPage = s.waitInitialPage;
    } else {
      const ShellPage page = s.initialPage;
      rs.initialPage = [page]() -> Task<ShellPage> { co_return page; };
    }
    rs.designSize = s.designSize;
    root_->load(std::move(rs));
  }

  ui::UiHost& uiHost() { return root_->uiHost(); }

 private:
  ui::RootWindow* root_;  // owned by the host's window
  QQuickWindow* window_;
  std::unique_ptr<LoginFlowsBridge> bridge_;
};

}  // namespace

StartupPorts screenPorts(HostShell& host) {
  StartupPorts p;
  // host is captured by reference and must outlive the ports; its window is looked up only when
  // start-up asks for one.
  p.makeWindow = [&host]() -> std::unique_ptr<StartupWindow> { return std::make_unique<ScreensWindow>(host.window()); };
  // The UiHost lives as long as the window, which outlives start-up's use of the Shell.
  p.makeShell = [](StartupWindow& w) -> std::shared_ptr<Shell> {
    // The empty deleter makes this a non-owning pointer. The cast holds only for windows that
    // makeWindow above produced.
    return std::shared_ptr<Shell>(&static_cast<ScreensWindow&>(w).uiHost(), [](Shell*) {});
  };
  // The tray needs Qt Widgets' application object.
  p.makeTray = []() -> std::unique_ptr<shell::Tray> {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    return std::make_unique<shell::QtTray>();
  };
  // The home tab on screen, held weakly: with none the items do nothing.
  p.connectTap = [] {
    if (auto* tab = ui::HomeScreens::instance().currentHomeTab()) tab->onConnectTap();
  };
  p.selectMode = [](int index) {
    if (auto* tab = ui::HomeScreens::instance().currentHomeTab()) tab->selectModeFromTray(index);
  };
  p.windowVisible = [&host] {
    QQuickWindow* w = host.window();
    // With no window the answer is true, so a caller does not take a missing window for a hidden
    // one.
    return !w || w->isVisible();
  };
  return p;
}

}  // namespace vantorel::app::host

#include "ui_binding.moc"
