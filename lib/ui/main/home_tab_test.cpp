// The home tab's model against the real core: the connect circle through a start that succeeds
// and one that fails, the plan gate, following a run started elsewhere, the speed record, the
// plan record, the mode selector, and the latency and plan-traffic texts. Then the main page
// itself, loaded in an offscreen window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include "control/app_controller.h"
#include "control/profile_files.h"
#include "control/shell.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/app_directories.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "runtime/console.h"
#include "testing/app_fixtures.h"
#include "testing/idle_flows.h"
#include "testing/loop.h"
#include "testing/quick_items.h"
#include "ui/main/home_screens.h"
#include "ui/main/home_tab_model.h"
#include "ui/main/proxy_tab_model.h"
#include "ui/root_window.h"
#include "ui/ui_host.h"

namespace vantorel::app::ui {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

// This executable brings its own main (the screens need a QGuiApplication), so it must not pull
// in the shared test main's object, which also holds testing::runUntil: the same wait, here.
bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  QDeadlineTimer deadline(timeout);
  while (!pred() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return pred();
}

constexpr const char* kSite = "https://vantorel.test/";

class RecordingShell final : public Shell {
 public:
  void toast(const std::string& text) override { toasts.push_back(text); }
  void showLoading(const std::string&, int) override {}
  void hideLoading() override {}
  Task<std::optional<bool>> showCommonDialog(std::string, std::string) override { co_return std::nullopt; }
  void replaceAllPages(ShellPage) override {}
  Task<> showWindow() override { co_return; }
  Task<> hideWindow() override { co_return; }
  bool pushPage(const QString&, const QVariantMap&) override { return false; }
  void popToRoot() override {}
  bool openUrl(const std::string& url) override {
    urls.push_back(url);
    return opens;
  }
  std::vector<std::string> toasts;
  std::vector<std::string> urls;
  bool opens = true;
};

// The account side as the tab sees it, recording what it was asked.
struct Account {
  std::optional<std::int64_t> planClass = 1;
  int heartbeatStarts = 0;
  int heartbeatStops = 0;
  std::vector<int> modes;
  std::vector<std::string> calls;
  std::optional<account::PlanCard> card = account::PlanCard{"未购买套餐", "", 0.0, "0", "1.0"};

  HomeTabActions actions() {
    HomeTabActions a;
    a.planClass = [this] { return planClass; };
    a.startHeartbeat = [this] { ++heartbeatStarts; };
    a.stopHeartbeat = [this] { ++heartbeatStops; };
    a.onModeSelected = [this](int i) -> Task<> {
      modes.push_back(i);
      co_return;
    };
    a.loadPlanCardData = [this]() -> Task<account::PlanCard> {
      calls.push_back("loadPlanCardData");
      if (!card) throw AppError("usage refused");
      co_return *card;
    };
    a.fetchSubscription = [this]() -> Task<> {
      calls.push_back("fetchSubscription");
      co_return;
    };
    a.checkForUpdate = [this]() -> Task<> {
      calls.push_back("checkForUpdate");
      co_return;
    };
    a.openPlansPage = [this]() -> Task<> {
      calls.push_back("openPlansPage");
      co_return;
    };
    a.webSiteUrl = kSite;
    return a;
  }
};

using testing::TestCore;
using testing::useTestHome;

class HomeTab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useTestHome();
    core_ = std::make_unique<TestCore>(VANTOREL_CORE_PATH);
    ASSERT_TRUE(runUntil([] { return core_->client.connected(); }));
    core_->applyProfile(testing::kNodeGroupProfile);
  }
  static void TearDownTestSuite() {
    runTask(core_->client.stopCore());
    core_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(core_);
    app().trafficTick() = nullptr;
    app().engine().setMode(Mode::rule);
  }
  void TearDown() override {
    if (app().global().isStarted()) runTask(app().updateStatus(false));
  }

  static AppController& app() { return core_->app; }
  std::unique_ptr<HomeTabModel> model(AppController& a) {
    return std::make_unique<HomeTabModel>(a, nullptr, shell_, account_.actions());
  }
  // Moves virtual time on a second at a time, letting the core answer in between.
  bool advanceUntil(FakeClock& clock, const std::function<bool()>& pred) {
    for (int i = 0; i < 40 && !pred(); ++i) {
      clock.advance(1s);
      runUntil(pred, 250ms);
    }
    return pred();
  }

  // The PC main page in a test window over the suite's app controller (the screens' services
  // point into it: the caller clears them when the test ends).
  struct MainPageWindow {
    QQuickWindow window;
    ui::RootWindow root{&window};
    pages::ControllerRegistry registry;
    testing::IdleFlows flows;
    QQuickItem* page = nullptr;
  };
  void loadMainPage(MainPageWindow& w, bool holdFirstFrame = false) {
    HomeScreens::instance().setServices({&app(), &w.root.uiHost(), &w.registry, account_.actions(), {}});
    if (holdFirstFrame) w.root.holdFirstFrame();
    w.root.initWindow(QSize(1000, 680));
    AppRootServices services;
    services.app = &app();
    services.registry = &w.registry;
    services.accountFlows = &w.flows;
    services.initialPage = []() -> Task<ShellPage> { co_return ShellPage::main; };
    w.root.load(services);
    ASSERT_TRUE(runUntil([&] { return (w.page = testing::findItem(w.root.rootItem(), "pcMainPage")) != nullptr; }));
  }

  static inline std::unique_ptr<TestCore> core_;
  RecordingShell shell_;
  Account account_;
};

TEST_F(HomeTab, ConnectShowsConnectingUntilProxyingRunsAndDisconnectStopsIt) {
  FakeClock clock;
  ConsoleCapture out;
  auto m = model(app());
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);

  m->onConnectTap();
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connecting);
  EXPECT_TRUE(out.contains("当前一键加速按钮的状态：true"));
  EXPECT_TRUE(out.contains("开始连接------------------------1"));
  m->onConnectTap();  // ignored while connecting
  EXPECT_TRUE(m->isOn());
  EXPECT_EQ(out.count("当前一键加速按钮的状态："), 1);

  clock.advance(1400ms);
  EXPECT_FALSE(app().global().isStarted());
  clock.advance(100ms);  // proxying starts 1.5 s after the tap
  ASSERT_TRUE(runUntil([] { return app().global().isStarted(); }));
  ASSERT_TRUE(runUntil([&] { return account_.heartbeatStarts == 1; }));
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connecting);  // still inside the 2 s
  clock.advance(500ms);
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connected);

  // The run time arriving later changes nothing; the speeds follow the polling.
  ASSERT_TRUE(advanceUntil(clock, [] { return app().runtime().isStart(); }));
  ASSERT_TRUE(advanceUntil(clock, [&] { return m->speedTexts().count("uploadUnit") == 1; }));
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connected);
  EXPECT_EQ(account_.heartbeatStarts, 1);

  // A plan that lapsed while connected keeps no one from disconnecting (it opened the web site).
  account_.planClass = 0;
  shell_.urls.clear();
  m->onConnectTap();
  EXPECT_TRUE(shell_.urls.empty());
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);
  EXPECT_EQ(account_.heartbeatStops, 1);
  EXPECT_TRUE(out.contains("关闭心跳------------------------------"));
  ASSERT_TRUE(runUntil([] { return !app().runtime().isStart(); }));
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);
  EXPECT_EQ(account_.heartbeatStops, 1);
  EXPECT_TRUE(shell_.toasts.empty());
  // The last traffic poll may still wait for the core's answer: let it arrive while this test's
  // clock exists, so no poll outlives the test.
  runUntil([] { return false; }, 500ms);
}

TEST_F(HomeTab, AStartThatFailsGoesBackToWaitWithAToast) {
  // A core program that cannot start: the start of proxying fails.
  TestCore broken("/nonexistent/vantorel-core");
  FakeClock clock;
  auto m = model(broken.app);
  m->onConnectTap();
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connecting);
  clock.advance(1500ms);
  ASSERT_TRUE(runUntil([&] { return m->connectStatus() == QVConnectStatus::wait; }));
  EXPECT_FALSE(m->isOn());
  ASSERT_EQ(shell_.toasts.size(), 1u);
  EXPECT_EQ(shell_.toasts[0].rfind("连接失败：", 0), 0u) << shell_.toasts[0];
  EXPECT_EQ(account_.heartbeatStarts, 0);
  clock.advance(2s);
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);  // nothing pending shows connected later

  m->onConnectTap();  // the circle is not stuck
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connecting);
  clock.advance(1500ms);
  EXPECT_TRUE(runUntil([&] { return shell_.toasts.size() == 2; }));
}

TEST_F(HomeTab, AMixedPortHeldElsewhereFailsTheConnectAndNamesThePort) {
  // Another program holds the core's mixed port: what the user sends would reach it, not the core.
  // (The port applied first is the core's: the run moves to one held before it is applied.)
  const auto port = static_cast<quint16>(testing::freeLoopbackPort());
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port)) << port;
  app().engine().setMixedPort(port);
  runTask(app().global().initCoreAndApply());
  FakeClock clock;
  auto m = model(app());
  m->onConnectTap();
  clock.advance(1500ms);
  ASSERT_TRUE(runUntil([&] { return m->connectStatus() == QVConnectStatus::wait; }, 15s));
  EXPECT_FALSE(m->isOn());
  EXPECT_FALSE(app().global().isStarted());
  ASSERT_EQ(shell_.toasts.size(), 1u);
  EXPECT_EQ(shell_.toasts[0].rfind("连接失败：", 0), 0u) << shell_.toasts[0];
  EXPECT_NE(shell_.toasts[0].find("127.0.0.1:" + std::to_string(port)), std::string::npos) << shell_.toasts[0];
  EXPECT_EQ(account_.heartbeatStarts, 0);
  clock.advance(2s);
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);  // nothing pending shows connected later

  holder.close();
  m->onConnectTap();
  clock.advance(1500ms);
  ASSERT_TRUE(runUntil([] { return app().global().isStarted(); }));
  clock.advance(500ms);
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connected);
  EXPECT_EQ(shell_.toasts.size(), 1u);
  runUntil([] { return false; }, 500ms);  // the first poll's answer arrives while the clock exists
}

TEST_F(HomeTab, ACoreThatEndsBeforeTheRunTimeLeavesTheCircleAtWait) {
  // The run time comes with the second polling cycle, about 2.5 s after the tap. A core that
  // dies before it (while the circle turns, or once it reads "断开连接") never sets it: the
  // circle must still go back rather than show a run that is gone.
  struct Case {
    const char* what;
    std::chrono::milliseconds afterStart;  // when the core is killed, after proxying started
    QVConnectStatus before;
  };
  const Case cases[] = {{"while connecting", 0ms, QVConnectStatus::connecting},
                        {"connected, before the run time", 500ms, QVConnectStatus::connected}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    account_ = Account{};
    FakeClock clock;
    auto m = model(app());
    m->onConnectTap();
    clock.advance(1500ms);
    ASSERT_TRUE(runUntil([] { return app().global().isStarted(); }, 15s));
    clock.advance(c.afterStart);
    EXPECT_EQ(m->connectStatus(), c.before);
    EXPECT_FALSE(app().runtime().isStart());
    const auto pid = core_->client.corePid();
    ASSERT_GT(pid, 0);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(runUntil([] { return core_->client.corePid() == 0; }, 5s));
    clock.advance(2s);
    EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);
    EXPECT_FALSE(m->isOn());
    EXPECT_EQ(account_.heartbeatStops, account_.heartbeatStarts);  // no heartbeat of a dead run

    // The next tap brings a new core and connects.
    m->onConnectTap();
    clock.advance(1500ms);
    ASSERT_TRUE(runUntil([] { return app().global().isStarted(); }, 15s));
    clock.advance(500ms);
    EXPECT_EQ(m->connectStatus(), QVConnectStatus::connected);
    runTask(app().updateStatus(false));
    EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);
    runUntil([] { return false; }, 500ms);  // the last poll's answer arrives while the clock exists
  }
}

TEST_F(HomeTab, WithoutAPlanATapOpensTheWebSiteOnly) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> planClass;
    bool opens;
    std::string site;
    const char* printed;
  };
  const Case cases[] = {
      {"no usage yet", std::nullopt, true, kSite, nullptr},
      {"class 0", 0, true, kSite, nullptr},
      {"opener refuses", 0, false, kSite, "uncaught error: openWebSite: Could not launch https://vantorel.test/"},
      {"no address", 0, true, "", "the web site address: not built yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock;
    ConsoleCapture out;
    shell_.urls.clear();
    shell_.opens = c.opens;
    account_.planClass = c.planClass;
    HomeTabActions actions = account_.actions();
    actions.webSiteUrl = c.site;
    HomeTabModel m(app(), nullptr, shell_, actions);
    m.onConnectTap();
    EXPECT_EQ(shell_.urls, c.site.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.site});
    if (c.printed) {
      EXPECT_TRUE(out.contains(c.printed));
    }
    EXPECT_EQ(m.connectStatus(), QVConnectStatus::wait);
    EXPECT_FALSE(m.isOn());
    EXPECT_FALSE(out.contains("当前一键加速按钮的状态"));
    clock.advance(3s);
    EXPECT_FALSE(app().global().isStarted());
  }
}

TEST_F(HomeTab, FollowsARunStartedAndStoppedElsewhere) {
  ConsoleCapture out;
  auto m = model(app());
  // Auto-run or the tray starts proxying: the circle shows it once the run time is there.
  runTask(app().updateStatus(true));
  ASSERT_TRUE(runUntil([] { return app().runtime().isStart(); }, 10s));
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::connected);
  EXPECT_TRUE(m->isOn());
  EXPECT_EQ(account_.heartbeatStarts, 1);

  // A tab made while it runs starts at connected, with the heartbeat.
  auto later = model(app());
  EXPECT_EQ(later->connectStatus(), QVConnectStatus::connected);
  EXPECT_EQ(account_.heartbeatStarts, 2);
  later.reset();

  runTask(app().updateStatus(false));
  EXPECT_EQ(m->connectStatus(), QVConnectStatus::wait);
  EXPECT_FALSE(m->isOn());
  EXPECT_EQ(account_.heartbeatStops, 1);
  EXPECT_EQ(out.count("关闭心跳------------------------------"), 1);
}

TEST_F(HomeTab, SpeedsShowTheNewestSampleFromTheFirstTickOn) {
  FakeClock clock;
  auto m = model(app());
  auto shown = [&] {
    return (m->uploadSpeed() + " " + m->uploadUnit() + " " + m->downloadSpeed() + " " + m->downloadUnit())
        .toStdString();
  };
  EXPECT_EQ(m->speedTexts(), (std::map<std::string, std::string>{{"speed", "0"}, {"unit", "kb"}}));
  EXPECT_EQ(shown(), "0 kb 0 kb");
  EXPECT_FALSE(app().trafficTick());
  clock.advance(1s);
  ASSERT_TRUE(app().trafficTick());

  app().runtime().addTrafficSample(Traffic(100, 0));
  app().runtime().addTrafficSample(Traffic(1536, 3 * 1024 * 1024));
  app().trafficTick()();
  EXPECT_EQ(shown(), "1.50 KB 3 MB");
  app().global().clearRunState();
  app().trafficTick()();
  EXPECT_TRUE(m->speedTexts().empty());
  EXPECT_EQ(shown(), "0 kb 0 kb");
  // Stopping empties the samples and no tick follows it: the speeds do not stay at the run's
  // last second.
  app().runtime().addTrafficSample(Traffic(2048, 2048));
  app().trafficTick()();
  EXPECT_EQ(shown(), "2 KB 2 KB");
  app().global().clearRunState();
  EXPECT_EQ(shown(), "0 kb 0 kb");

  // A tick left behind by a tab that is gone does nothing.
  m.reset();
  app().trafficTick()();
}

TEST_F(HomeTab, PlanRecordIsReplacedByTheLoadedOneAndThePlanDecidesTheSubscription) {
  struct Case {
    const char* what;
    std::optional<account::PlanCard> card = account::PlanCard{"未购买套餐", "", 0.0, "0", "1.0"};
    std::int64_t planClass;
    std::vector<std::string> calls;
    const char* traffic;
  };
  const account::PlanCard card{"Pro", "2027-01-31", 0.125, "12.34", "100"};
  const Case cases[] = {
      {"with a plan", card, 1, {"loadPlanCardData", "fetchSubscription", "checkForUpdate"}, "12.34GB / 100GB"},
      {"class 0", card, 0, {"loadPlanCardData", "checkForUpdate"}, "12.34GB / 100GB"},
      {"usage refused", std::nullopt, 1, {"loadPlanCardData"}, "0.0GB / 1.0GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    account_.card = c.card;
    account_.planClass = c.planClass;
    account_.calls.clear();
    ConsoleCapture out;
    auto m = model(app());
    runUntil([&] { return account_.calls.size() >= c.calls.size(); }, 2s);
    EXPECT_EQ(account_.calls, c.calls);
    EXPECT_EQ(m->planTrafficTextOf().toStdString(), c.traffic);
    EXPECT_EQ(m->planInfo().value("packageName").toString().toStdString(), c.card ? "Pro" : "未购买套餐");
    if (!c.card) {
      EXPECT_TRUE(out.contains("uncaught error: loadHomeData: usage refused"));
    }
  }
}

TEST_F(HomeTab, ModeSelectorOpensAtTheCurrentModeAndFollowsIt) {
  app().engine().setMode(Mode::global);
  auto m = model(app());
  EXPECT_EQ(m->modeIndex(), 1);
  EXPECT_EQ(m->modeItems(), (QStringList{"智能模式", "全局模式"}));
  m->chooseMode(0);
  EXPECT_EQ(m->modeIndex(), 0);
  m->chooseMode(7);  // not an item
  EXPECT_EQ(account_.modes, std::vector<int>{0});
  app().engine().setMode(Mode::rule);
  EXPECT_EQ(m->modeIndex(), 0);
  app().engine().setMode(Mode::global);  // the tray, or the switch itself
  EXPECT_EQ(m->modeIndex(), 1);
  app().engine().setMode(Mode::direct);  // no item for it: the selector stays
  EXPECT_EQ(m->modeIndex(), 1);

  // The tray's item: the same choice; the home controller's index follows the core's mode only.
  app().engine().setMode(Mode::global);
  pages::HomeController home(app());
  HomeTabModel withHome(app(), &home, shell_, account_.actions());
  withHome.selectModeFromTray(0);
  EXPECT_EQ(withHome.modeIndex(), 0);
  EXPECT_EQ(account_.modes, (std::vector<int>{0, 0}));
  EXPECT_EQ(home.modeIndex(), 1);  // the switch (a fake here) has not changed the core's mode
  app().engine().setMode(Mode::rule);
  EXPECT_EQ(home.modeIndex(), 0);
  app().engine().setMode(Mode::direct);
  EXPECT_EQ(home.modeIndex(), -1);
  EXPECT_EQ(withHome.modeIndex(), 0);
}

TEST(HomeTabTexts, LatencyLooksKeepTheirBoundariesInMeasuredMilliseconds) {
  struct Case {
    std::int64_t ms;
    std::string color;
    std::string icon;
  };
  const Case cases[] = {
      {0, "#02CE8D", "pc_speed.png"},     {299, "#02CE8D", "pc_speed.png"},   {300, "#02CE8D", "pc_speed3.png"},
      {1001, "#02CE8D", "pc_speed3.png"}, {1002, "#FF6600", "pc_speed2.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latencyLook(c.ms).color, c.color) << c.ms;
    EXPECT_EQ(latencyLook(c.ms).icon, c.icon) << c.ms;
  }
}

TEST(HomeTabTexts, PlanTrafficInGigabytesUpToATerabyte) {
  struct Case {
    const char* used;
    const char* total;
    const char* text;
  };
  const Case cases[] = {
      {"0.0", "1.0", "0.0GB / 1.0GB"},  {"12.34", "100", "12.34GB / 100GB"}, {"1536.5", "2048", "1.50TB / 2.00TB"},
      {"0", "1024", "0.00TB / 1.00TB"}, {"1000", "1023", "1000GB / 1023GB"}, {"n/a", "100", "n/aGB / 100GB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(planTrafficText({{"used", c.used}, {"total", c.total}}).toStdString(), c.text) << c.total;
}

using testing::click;
using testing::findItem;
using testing::textOf;

// What QML reports while the page is up (binding errors, missing types).
std::vector<std::string>* qmlMessages = nullptr;
void keepQmlMessages(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (qmlMessages && text.contains(".qml")) qmlMessages->push_back(text.toStdString());
}

TEST_F(HomeTab, MainPageShowsTheHomeTabAndItsSwitchActionBringsUpTheProxyTab) {
  std::vector<std::string> messages;
  // Undone however the test ends: the handler, and the services that point into this scope.
  struct Restore {
    QtMessageHandler previous = qInstallMessageHandler(keepQmlMessages);
    ~Restore() {
      HomeScreens::instance().setServices({});
      qInstallMessageHandler(previous);
      qmlMessages = nullptr;
    }
  };
  qmlMessages = &messages;
  Restore restore;
  account_.card = account::PlanCard{"Pro", "2027-01-31", 0.125, "12.34", "100"};
  {
    MainPageWindow w;
    loadMainPage(w);
    QQuickWindow& window = w.window;
    QQuickItem* page = w.page;
    ASSERT_TRUE(page);
    ASSERT_TRUE(runUntil([&] { return textOf(page, "trafficText") == "12.34GB / 100GB"; }, 5s));

    EXPECT_EQ(page->property("selectedTab").toInt(), 0);
    EXPECT_TRUE(findItem(page, "tabButton0")->property("selected").toBool());
    EXPECT_EQ(textOf(page, "connectLabel"), "一键加速");
    EXPECT_EQ(textOf(page, "nodeName"), "默认");
    EXPECT_EQ(findItem(page, "nodeFlag")->property("code").toString(), "HK");
    EXPECT_EQ(textOf(findItem(page, "latencyColumn"), "value") + textOf(findItem(page, "latencyColumn"), "unit"),
              "0ms");
    EXPECT_EQ(textOf(findItem(page, "uploadColumn"), "value") + textOf(findItem(page, "uploadColumn"), "unit"), "0kb");
    EXPECT_EQ(textOf(page, "modeLabel"), "智能模式");
    EXPECT_EQ(textOf(page, "packageName"), "Pro");
    EXPECT_EQ(textOf(page, "expireDay"), "2027-01-31 到期");
    EXPECT_EQ(textOf(page, "buyText"), "立即续费");

    ASSERT_TRUE(runUntil([&] { return window.isExposed(); }));
    click(window, findItem(page, "switchNode"));
    EXPECT_EQ(page->property("selectedTab").toInt(), 1);
    EXPECT_TRUE(findItem(page, "tabButton1")->property("selected").toBool());
    EXPECT_FALSE(findItem(page, "tabButton0")->property("selected").toBool());
    click(window, findItem(page, "tabButton0"));
    EXPECT_EQ(page->property("selectedTab").toInt(), 0);
  }
  EXPECT_THAT(messages, ::testing::IsEmpty());
}

// The open search bar closes once a press elsewhere has taken the focus from its field (300 ms
// later), and that press still does what it presses; the text and its list stay.
TEST_F(HomeTab, APressOutsideTheOpenSearchBarClosesItAndStillActs) {
  struct Restore {
    ~Restore() { HomeScreens::instance().setServices({}); }
  } restore;
  MainPageWindow w;
  loadMainPage(w);
  QQuickWindow& window = w.window;
  QQuickItem* page = w.page;
  ASSERT_TRUE(page);
  ASSERT_TRUE(runUntil([&] { return window.isExposed(); }));
  window.requestActivate();  // the field's focus is active only in the active window
  ASSERT_TRUE(runUntil([&] { return window.isActive(); }));
  click(window, findItem(page, "tabButton1"));
  QQuickItem* bar = nullptr;
  ASSERT_TRUE(runUntil([&] { return (bar = findItem(page, "searchBar")) != nullptr && bar->isVisible(); }));
  QQuickItem* field = findItem(bar, "searchField");
  // The page area slides in: the bar is pressed where it comes to rest.
  qreal last = -1;
  ASSERT_TRUE(runUntil([&] {
    const qreal x = bar->mapToScene(QPointF()).x();
    const bool still = x == last && x < window.width();
    last = x;
    return still;
  }));
  const auto open = [&] {
    click(window, bar);
    ASSERT_TRUE(runUntil([&] { return bar->property("fieldShown").toBool() && field->hasActiveFocus(); }, 2s));
  };
  open();
  field->setProperty("text", "02");
  runUntil([] { return false; }, 500ms);
  EXPECT_TRUE(bar->property("expanded").toBool()) << "closed without a press elsewhere";

  // A press on a region tab: the tab is chosen, and the bar closes with its text.
  click(window, findItem(page, "regionTab1"));
  EXPECT_TRUE(findItem(page, "regionTab1")->property("selected").toBool());
  ASSERT_TRUE(runUntil([&] { return !bar->property("expanded").toBool(); }, 2s));
  EXPECT_FALSE(bar->property("fieldShown").toBool());
  EXPECT_EQ(field->property("text").toString(), "02");

  // A press on the bar's own clear image keeps it open.
  open();
  click(window, findItem(bar, "searchClear"));
  runUntil([] { return false; }, 500ms);
  EXPECT_TRUE(bar->property("fieldShown").toBool());
  EXPECT_TRUE(field->hasActiveFocus());
}

// The tabs the first frame does not show are made after it, or at once when chosen before it.
TEST_F(HomeTab, HiddenTabsWaitForTheFirstFrameUnlessChosen) {
  struct Restore {
    ~Restore() { HomeScreens::instance().setServices({}); }
  } restore;
  MainPageWindow w;
  loadMainPage(w, true);
  ui::RootWindow& root = w.root;
  QQuickItem* page = w.page;
  ASSERT_TRUE(page);
  auto made = [&](const char* loader) {
    QQuickItem* l = findItem(page, QString::fromLatin1(loader));
    return l && l->property("item").value<QQuickItem*>() != nullptr;
  };
  // Held: the window is not shown, so no frame has come.
  EXPECT_FALSE(root.uiHost().firstFrameShown());
  EXPECT_FALSE(made("pcProxyTabLoader"));
  EXPECT_FALSE(made("pcToolsTabLoader"));
  page->setProperty("selectedTab", 1);
  EXPECT_TRUE(made("pcProxyTabLoader"));
  EXPECT_FALSE(made("pcToolsTabLoader"));
  page->setProperty("selectedTab", 0);
  EXPECT_TRUE(made("pcProxyTabLoader"));  // kept

  root.releaseFirstFrame();
  ASSERT_TRUE(runUntil([&] { return made("pcToolsTabLoader"); }, 10s));
  EXPECT_TRUE(root.uiHost().firstFrameShown());
}

constexpr const char* kRegionProfile = R"(proxies:
  - {name: "香港 01", type: http, server: 127.0.0.1, port: 1}
  - {name: "日本 02", type: http, server: 127.0.0.1, port: 1}
  - {name: "美国 01", type: http, server: 127.0.0.1, port: 1}
  - {name: "德国 01", type: http, server: 127.0.0.1, port: 1}
  - {name: "HK Latin", type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - name: 节点选择
    type: select
    proxies: ["香港 01", "日本 02", "美国 01", "德国 01", "HK Latin"]
rules:
  - MATCH,节点选择
)";

// The proxy tab's model over a home controller with region-named nodes of the real core.
class ProxyTab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useTestHome();
    core_ = std::make_unique<TestCore>(VANTOREL_CORE_PATH);
    ASSERT_TRUE(runUntil([] { return core_->client.connected(); }));
    core_->applyProfile(kRegionProfile);
    groups_ = core_->proxies.groups();
  }
  static void TearDownTestSuite() {
    runTask(core_->client.stopCore());
    core_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(core_);
    app().proxies().setGroups(groups_);
    home_ = &registry_.put(std::make_unique<pages::HomeController>(app(), pages::PagesUi{}, &registry_), true);
    runTask(home_->regroupNodes());
  }
  static AppController& app() { return core_->app; }
  ProxyTabActions actions() {
    ProxyTabActions a;
    a.showStatusDialog = [this](const std::string& m, int s, int secs) {
      statuses_.push_back(m + "/" + std::to_string(s) + "/" + std::to_string(secs));
    };
    a.refreshNodes = [this]() -> Task<bool> {
      ++refreshes_;
      co_await refreshGate_;
      co_return downloads_;
    };
    return a;
  }
  static std::vector<std::string> names(ProxyTabModel& m) {
    std::vector<std::string> out;
    for (const auto& r : m.grid().rows()) out.push_back(r.name);
    return out;
  }
  std::optional<std::string> coreSelection() {
    runTask(app().global().reloadGroups());
    return app().proxies().selectedIn("节点选择");
  }

  static inline std::unique_ptr<TestCore> core_;
  static inline std::vector<Group> groups_;
  pages::ControllerRegistry registry_;
  pages::HomeController* home_ = nullptr;
  RecordingShell shell_;
  std::vector<std::string> statuses_;
  int refreshes_ = 0;
  Signal refreshGate_;
  bool downloads_ = true;  // whether the refresh's subscription downloads
};

TEST_F(ProxyTab, RegionsAndSearchFillTheGrid) {
  ProxyTabModel m(app(), home_, shell_, actions());
  using V = std::vector<std::string>;
  EXPECT_EQ(names(m), (V{"香港 01", "日本 02", "美国 01", "德国 01", "HK Latin"}));
  struct Step {
    std::function<void()> act;
    int tab;
    V shown;
  } steps[] = {
      {[&] { m.tapRegion(2); }, 2, {"美国 01"}},
      // A search looks through every region and moves the tab to "全部"; it is case-sensitive.
      {[&] { m.searchKeyword("香港"); }, 0, {"香港 01"}},
      {[&] { m.searchKeyword("hk"); }, 0, {}},
      {[&] { m.searchKeyword("HK"); }, 0, {"HK Latin"}},
      // A region tap shows that region's list whatever the search held.
      {[&] { m.tapRegion(3); }, 3, {"德国 01"}},
      {[&] { m.tapRegion(1); }, 1, {"香港 01", "日本 02"}},
      {[&] { m.tapRegion(9); }, 1, {"香港 01", "日本 02"}},
      {[&] { m.searchCleared(); }, 0, {"香港 01", "日本 02", "美国 01", "德国 01", "HK Latin"}},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(m.regionTab(), steps[i].tab) << i;
    EXPECT_EQ(names(m), steps[i].shown) << i;
    EXPECT_EQ(m.empty(), steps[i].shown.empty()) << i;
  }
  // A region list that is refilled shows at once; a search's list stays as it was.
  home_->clearNodeLists();
  EXPECT_TRUE(m.empty());
  runTask(home_->regroupNodes());
  home_->update();
  EXPECT_EQ(names(m).size(), 5u);
  m.searchKeyword("01");
  home_->clearNodeLists();
  EXPECT_EQ(names(m), (V{"香港 01", "美国 01", "德国 01"}));
}

TEST_F(ProxyTab, CardsShowTheMeasuredDelayAndTheSelection) {
  ProxyTabModel m(app(), home_, shell_, actions());
  app().setDelay(Delay{"日本 02", "", 1002});
  app().setDelay(Delay{"美国 01", "", -1});
  home_->update();
  const auto& rows = m.grid().rows();
  ASSERT_EQ(rows.size(), 5u);
  auto role = [&](int row, int r) { return m.grid().data(m.grid().index(row), r); };
  EXPECT_EQ(role(1, NodeGridModel::LatencyRole).toInt(), 1002);
  EXPECT_EQ(role(1, NodeGridModel::ColorRole).toString(), "#FF6600");
  EXPECT_EQ(role(1, NodeGridModel::IconRole).toString(), "pc_speed2.png");
  EXPECT_EQ(role(2, NodeGridModel::LatencyRole).toInt(), 0);  // a failed test shows 0, green
  EXPECT_EQ(role(2, NodeGridModel::ColorRole).toString(), "#02CE8D");
  EXPECT_EQ(role(0, NodeGridModel::FlagRole).toString(), "HK");
  // The first regrouping selected the first node.
  EXPECT_TRUE(role(0, NodeGridModel::SelectedRole).toBool());
}

// The test round after a regrouping stores its delays on its own: the cards and the home tab's
// latency show them without any tap.
TEST_F(ProxyTab, CardsAndTheHomeLatencyFollowTheStoredDelays) {
  runTask(home_->selectNode(0));
  ASSERT_EQ(home_->selectedName(), "香港 01");
  ProxyTabModel m(app(), home_, shell_, actions());
  HomeTabModel tab(app(), home_, shell_, HomeTabActions{});
  int nodeChanges = 0;
  QObject::connect(&tab, &HomeTabModel::nodeChanged, [&] { ++nodeChanges; });
  app().setDelay(Delay{"香港 01", "", 35});
  app().setDelay(Delay{"日本 02", "", 1200});
  ASSERT_TRUE(runUntil([&] { return m.grid().rows()[1].latency == 1200; }));
  EXPECT_EQ(m.grid().rows()[0].latency, 35);
  EXPECT_EQ(m.grid().data(m.grid().index(1), NodeGridModel::ColorRole).toString(), "#FF6600");
  EXPECT_EQ(tab.latency(), 35);  // the selected node's
  EXPECT_GE(nodeChanges, 1);
}

TEST_F(ProxyTab, ACardTapSelectsTheNodeInTheCoreAndAStaleRowDoesNothing) {
  ProxyTabModel m(app(), home_, shell_, actions());
  runUntil([] { return false; }, 800ms);     // the controller's return to rule mode
  for (int round = 0; round < 2; ++round) {  // the selected node again: sent and shown again
    m.tapNode(1);
    EXPECT_EQ(home_->selectedName(), "日本 02");
    EXPECT_TRUE(m.grid().rows()[1].selected);
    EXPECT_FALSE(m.grid().rows()[0].selected);
    EXPECT_EQ(shell_.toasts.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(shell_.toasts.back(), "已切换到日本 02节点");
  }
  ASSERT_TRUE(runUntil([&] { return coreSelection() == "日本 02"; }));
  m.tapNode(5);
  m.tapNode(-1);
  EXPECT_EQ(shell_.toasts.size(), 2u);
  EXPECT_EQ(home_->selectedName(), "日本 02");
}

TEST_F(ProxyTab, RefreshRunsOnceAtATimeAndReportsByTheGroups) {
  const auto saved = app().proxies().groups();
  ProxyTabModel m(app(), home_, shell_, actions());
  m.refresh();
  m.refresh();
  EXPECT_TRUE(m.refreshing());
  EXPECT_EQ(refreshes_, 1);
  refreshGate_.complete({});
  ASSERT_TRUE(runUntil([&] { return !m.refreshing(); }));
  // Without groups after the refresh: failed.
  refreshGate_ = Signal();
  app().proxies().setGroups({});
  m.refresh();
  refreshGate_.complete({});
  ASSERT_TRUE(runUntil([&] { return !m.refreshing(); }));
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(statuses_, (std::vector<std::string>{"刷新中/0/10", "已刷新/1/2", "刷新中/0/10", "刷新失败/2/2"}));

  // The subscription did not download and a cached profile stands in: its nodes are the old ones,
  // so nothing was refreshed, though there are nodes to choose.
  app().proxies().setGroups(saved);
  runTask(home_->regroupNodes());
  ASSERT_FALSE(pages::noNodeToChoose(app(), home_));
  statuses_.clear();
  downloads_ = false;
  refreshGate_ = Signal();
  m.refresh();
  refreshGate_.complete({});
  ASSERT_TRUE(runUntil([&] { return !m.refreshing(); }));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"刷新中/0/10", "刷新失败/2/2"}));
  downloads_ = true;

  // A subscription that failed with nothing cached leaves the core on a profile without nodes:
  // it still answers with its own GLOBAL group, and the grid is empty. That is no refresh either.
  TestCore bare(VANTOREL_CORE_PATH);
  ASSERT_TRUE(runUntil([&] { return bare.client.connected(); }));
  bare.engine.setMixedPort(testing::freeLoopbackPort());
  runTask(bare.app.global().initCoreAndApply());
  ASSERT_FALSE(bare.proxies.groups().empty());
  app().proxies().setGroups(bare.proxies.groups());
  runTask(home_->regroupNodes());
  ASSERT_TRUE(home_->allNodes().empty());
  statuses_.clear();
  refreshGate_ = Signal();
  m.refresh();
  refreshGate_.complete({});
  ASSERT_TRUE(runUntil([&] { return !m.refreshing(); }));
  EXPECT_EQ(statuses_, (std::vector<std::string>{"刷新中/0/10", "刷新失败/2/2"}));
  runTask(bare.client.stopCore());
}

TEST_F(ProxyTab, LatencyTestReportsWorkingThenDoneAndRedraws) {
  ProxyTabModel m(app(), home_, shell_, actions());
  app().setDelay(Delay{"德国 01", "", 400});
  home_->update();
  EXPECT_EQ(m.grid().rows()[3].latency, 400);
  const auto round = app().proxies().delayRound();
  runTask(m.onLatencyTestTap());
  EXPECT_EQ(statuses_, (std::vector<std::string>{"测速中/0/10", "已测速/1/2"}));
  EXPECT_EQ(app().proxies().delayRound(), round + 1);
  EXPECT_EQ(app().proxies().delays().at("").at("德国 01"), -1);  // the closed port fails it
  EXPECT_EQ(m.grid().rows()[3].latency, 0);
}

// A core that ended while nothing ran: the refresh and the latency test bring a new one first,
// rather than wait out each request's time-out and then report success.
TEST_F(ProxyTab, RefreshAndLatencyTestBringANewCoreWhenTheLastOneEnded) {
  ProxyTabModel m(app(), home_, shell_, actions());
  const auto endCore = [&] {
    const auto pid = core_->client.corePid();
    if (pid <= 0) return pid;  // no core to end (kill would reach the whole process group)
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(runUntil([&] { return core_->client.corePid() == 0; }, 5s));
    return pid;
  };
  auto ended = endCore();
  ASSERT_GT(ended, 0);
  runTask(m.onLatencyTestTap());
  EXPECT_NE(core_->client.corePid(), 0);
  EXPECT_NE(core_->client.corePid(), ended);
  EXPECT_TRUE(app().proxies().isInit());
  EXPECT_EQ(statuses_, (std::vector<std::string>{"测速中/0/10", "已测速/1/2"}));

  ended = endCore();
  ASSERT_GT(ended, 0);
  std::int64_t pidSeen = 0;
  auto a = actions();
  a.refreshNodes = [&]() -> Task<bool> {
    pidSeen = core_->client.corePid();
    co_return true;
  };
  ProxyTabModel refreshing(app(), home_, shell_, a);
  runTask(refreshing.onRefreshTap());
  EXPECT_NE(pidSeen, 0);
  EXPECT_NE(pidSeen, ended);
}

}  // namespace
}  // namespace vantorel::app::ui

// The screens need a GUI application: this folder's tests bring their own main.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  ::testing::InitGoogleMock(&argc, argv);
  QGuiApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}
