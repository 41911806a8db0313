// The phone screens' models: the latency classes and the node card's texts, the connect circle
// against the real core (plan gate, taps while a run is under way, a start that fails), the plan
// card's reads and its hourly refresh that ends with the card, and the node tiles of the proxies
// and search pages over region-named nodes of the real core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QThread>

#include "control/app_controller.h"
#include "control/shell.h"
#include "pages/controller_registry.h"
#include "pages/country_region_table.h"
#include "pages/home_controller.h"
#include "runtime/completer.h"
#include "runtime/console.h"
#include "testing/app_fixtures.h"
#include "testing/idle_flows.h"
#include "testing/loop.h"
#include "testing/quick_items.h"
#include "ui/mobile/mobile_models.h"
#include "ui/mobile/mobile_screens.h"
#include "ui/root_window.h"
#include "ui/ui_host.h"

#include <QImage>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace vantorel::app::ui {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::TestCore;
using testing::useTestHome;

// This program has its own main (the models live in a GUI application): the shared wait, here.
bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  QDeadlineTimer deadline(timeout);
  while (!pred() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return pred();
}

// The host fills every slot; a test fills those it does not watch with ones that do nothing.
MobileActions filled(MobileActions a) {
  auto nothing = []() -> Task<> { co_return; };
  if (!a.fetchUserProfile) {
    a.fetchUserProfile = []() -> Task<std::optional<account::UserInfo>> { co_return std::nullopt; };
  }
  if (!a.fetchUsage) a.fetchUsage = []() -> Task<std::optional<account::UsageInfo>> { co_return std::nullopt; };
  if (!a.storeUsage) a.storeUsage = [](const account::UsageInfo&) {};
  if (!a.loadPlanCardData) a.loadPlanCardData = []() -> Task<account::PlanCard> { co_return account::PlanCard{}; };
  if (!a.fetchSubscription) a.fetchSubscription = nothing;
  if (!a.checkForUpdate) a.checkForUpdate = nothing;
  if (!a.startHeartbeat) a.startHeartbeat = [] {};
  if (!a.stopHeartbeat) a.stopHeartbeat = [] {};
  if (!a.onModeSelected) a.onModeSelected = [](int) -> Task<> { co_return; };
  if (!a.openPlansPage) a.openPlansPage = nothing;
  if (!a.refreshNodes) a.refreshNodes = []() -> Task<bool> { co_return true; };
  if (!a.logout) a.logout = nothing;
  return a;
}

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
    return true;
  }
  std::vector<std::string> toasts;
  std::vector<std::string> urls;
};

TEST(MobileTexts, LatencyClassesImagesColoursAndTexts) {
  struct Case {
    std::optional<std::int64_t> delay;
    LatencyClass cls;
    const char* image;
    const char* color;
    const char* text;
  };
  // Measured milliseconds: the boundaries where half the delay crosses 100 and 300.
  const Case cases[] = {
      {std::nullopt, LatencyClass::timeout, "images/proxy/signal4.png", "#F5222D", "Timeout"},
      {-1, LatencyClass::timeout, "images/proxy/signal4.png", "#F5222D", "Timeout"},
      {0, LatencyClass::low, "images/proxy/signal1.png", "#02CE8D", "0ms"},
      {200, LatencyClass::low, "images/proxy/signal1.png", "#02CE8D", "200ms"},
      {201, LatencyClass::low, "images/proxy/signal1.png", "#02CE8D", "201ms"},
      {202, LatencyClass::middle, "images/proxy/signal2.png", "#02CE8D", "202ms"},
      {250, LatencyClass::middle, "images/proxy/signal2.png", "#02CE8D", "250ms"},
      {601, LatencyClass::middle, "images/proxy/signal2.png", "#02CE8D", "601ms"},
      {602, LatencyClass::high, "images/proxy/signal3.png", "#FF6600", "602ms"},
      {5000, LatencyClass::high, "images/proxy/signal3.png", "#FF6600", "5000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay ? std::to_string(*c.delay) : std::string("none"));
    const LatencyClass got = latencyClassOf(c.delay);
    EXPECT_EQ(got, c.cls);
    EXPECT_EQ(latencySignalImage(got).toStdString(), c.image);
    EXPECT_EQ(latencyColor(got).toStdString(), c.color);
    EXPECT_EQ(latencyText(c.delay).toStdString(), c.text);
  }
}

TEST(MobileTexts, NodeCardLatencySpeedsAndDecimals) {
  const std::pair<int, ValueAndUnit> latencies[] = {{0, {"0", "ms"}},     {1023, {"1023", "ms"}}, {1024, {"1.02", "s"}},
                                                    {1500, {"1.5", "s"}}, {2000, {"2.0", "s"}},   {1999, {"2.0", "s"}}};
  for (const auto& [ms, want] : latencies) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(nodeCardLatency(ms), want);
  }
  EXPECT_EQ(speedText("976.56", TrafficUnit::KB), (ValueAndUnit{"976", "kb/s"}));
  EXPECT_EQ(speedText("0", TrafficUnit::B), (ValueAndUnit{"0", "b/s"}));
  EXPECT_EQ(speedText("1.99", TrafficUnit::GB), (ValueAndUnit{"1", "gb/s"}));
  EXPECT_EQ(speedText("junk", TrafficUnit::MB), (ValueAndUnit{"0", "mb/s"}));
  for (const auto& [v, want] :
       {std::pair{0.0, "0.0"}, {12.3, "12.3"}, {12.345, "12.35"}, {75.0, "75.0"}, {0.004, "0.0"}})
    EXPECT_EQ(shortDecimal(v).toStdString(), want) << v;
}

// ---- connect circle

class ConnectCircle : public ::testing::Test {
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
  void TearDown() override {
    if (core_ && core_->app.global().isStarted()) runTask(core_->app.updateStatus(false));
  }
  MobileActions actions() {
    MobileActions a;
    a.planClass = [this] { return planClass; };
    a.startHeartbeat = [this] { ++heartbeatStarts; };
    a.stopHeartbeat = [this] { ++heartbeatStops; };
    a.webSiteUrl = "https://vantorel.test/";
    return filled(a);
  }

  static inline std::unique_ptr<TestCore> core_;
  RecordingShell shell_;
  std::optional<std::int64_t> planClass = 1;
  int heartbeatStarts = 0;
  int heartbeatStops = 0;
};

TEST_F(ConnectCircle, WithoutAPlanEveryTapOnlyOpensTheWebSite) {
  for (const auto plan : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0}}) {
    planClass = plan;
    shell_.urls.clear();
    MobileHomeModel m(core_->app, nullptr, shell_, actions());
    m.onConnectTap();
    m.onConnectTap();
    EXPECT_EQ(shell_.urls, (std::vector<std::string>{"https://vantorel.test/", "https://vantorel.test/"}));
    EXPECT_EQ(m.connectStatus(), QVConnectStatus::wait);
    EXPECT_FALSE(m.isOn());
    EXPECT_FALSE(core_->app.global().isStarted());
  }
}

TEST_F(ConnectCircle, TapsWhileARunIsUnderWayAreIgnored) {
  MobileHomeModel m(core_->app, nullptr, shell_, actions());
  m.onConnectTap();
  EXPECT_EQ(m.connectStatus(), QVConnectStatus::connecting);
  EXPECT_TRUE(m.isOn());
  EXPECT_TRUE(m.busy());
  m.onConnectTap();  // would start the stop while the start runs
  EXPECT_EQ(m.connectStatus(), QVConnectStatus::connecting);
  ASSERT_TRUE(runUntil([&] { return m.connectStatus() == QVConnectStatus::connected; }));
  EXPECT_TRUE(core_->app.global().isStarted());
  EXPECT_EQ(heartbeatStarts, 1);
  EXPECT_FALSE(m.busy());

  m.onConnectTap();
  EXPECT_EQ(m.connectStatus(), QVConnectStatus::wait);  // at once, before the stop has run
  EXPECT_FALSE(m.isOn());
  m.onConnectTap();  // ignored while stopping: no new start behind the stop's back
  EXPECT_EQ(m.connectStatus(), QVConnectStatus::wait);
  ASSERT_TRUE(runUntil([&] { return !m.busy(); }));
  EXPECT_FALSE(core_->app.global().isStarted());
  EXPECT_EQ(heartbeatStops, 1);
  EXPECT_EQ(heartbeatStarts, 1);
  EXPECT_TRUE(shell_.toasts.empty());
}

TEST_F(ConnectCircle, AStartThatFailsGoesBackToWaitWithAToast) {
  TestCore broken("/nonexistent/vantorel-core");
  MobileHomeModel m(broken.app, nullptr, shell_, actions());
  m.onConnectTap();
  EXPECT_EQ(m.connectStatus(), QVConnectStatus::connecting);
  ASSERT_TRUE(runUntil([&] { return m.connectStatus() == QVConnectStatus::wait && !m.busy(); }));
  EXPECT_FALSE(m.isOn());
  ASSERT_EQ(shell_.toasts.size(), 1u);
  EXPECT_EQ(shell_.toasts[0].rfind("连接失败：", 0), 0u) << shell_.toasts[0];
  EXPECT_EQ(heartbeatStarts, 0);
  m.onConnectTap();  // not stuck: a new attempt starts
  EXPECT_EQ(m.connectStatus(), QVConnectStatus::connecting);
  ASSERT_TRUE(runUntil([&] { return !m.busy(); }));
}

// ---- plan card

struct PlanAccount {
  std::optional<account::UserInfo> user =
      account::UserInfo{1, "demo@vantorel.test", "demo", 2, "2027-01-31 12:00:00", "100"};
  std::optional<account::UsageInfo> usage = account::UsageInfo{2, "25GB", 100.0 * 1073741824.0, 25};
  int userReads = 0;
  int usageReads = 0;
  std::vector<std::int64_t> stored;
  // When set, the profile read waits for it.
  std::optional<Completer<bool>> gate;

  MobileActions actions() {
    MobileActions a;
    a.fetchUserProfile = [this]() -> Task<std::optional<account::UserInfo>> {
      ++userReads;
      if (gate) co_await *gate;
      std::optional<account::UserInfo> answer = user;  // a copy: QCoro moves from a returned lvalue
      co_return answer;
    };
    a.fetchUsage = [this]() -> Task<std::optional<account::UsageInfo>> {
      ++usageReads;
      std::optional<account::UsageInfo> answer = usage;
      co_return answer;
    };
    a.storeUsage = [this](const account::UsageInfo& u) { stored.push_back(u.planClass); };
    return filled(a);
  }
};

TEST(PlanCard, ShowsTheReadsAndRefreshesHourlyUntilItEnds) {
  FakeClock clock;
  PlanAccount acct;
  auto card = std::make_unique<PlanCardModel>(acct.actions());
  ASSERT_TRUE(runUntil([&] { return acct.usageReads == 1; }));
  EXPECT_EQ(card->planName().toStdString(), "标准版");
  EXPECT_EQ(card->buttonText().toStdString(), "立即续费");
  EXPECT_EQ(card->trafficText().toStdString(), "75.0GB / 100GB");
  EXPECT_DOUBLE_EQ(card->barValue(), 0.75);
  EXPECT_EQ(card->expiryText().toStdString(), "2027-01-31");
  EXPECT_EQ(acct.stored, (std::vector<std::int64_t>{2}));

  // An hour later it reads again; a plan that has been used up shows a sliver, and an expiry of
  // ten characters is not taken.
  acct.usage->unusedPercent = 100;
  acct.user->classExpire = "2028-02-02";
  clock.advance(3599s);
  EXPECT_EQ(acct.userReads, 1);
  clock.advance(1s);
  ASSERT_TRUE(runUntil([&] { return acct.usageReads == 2; }));
  EXPECT_EQ(card->trafficText().toStdString(), "0.0GB / 100GB");
  EXPECT_DOUBLE_EQ(card->barValue(), 0.02);
  EXPECT_EQ(card->expiryText().toStdString(), "2027-01-31");

  // A failed usage read keeps the figures; a failed profile read stops before the usage.
  acct.usage.reset();
  clock.advance(3600s);
  ASSERT_TRUE(runUntil([&] { return acct.usageReads == 3; }));
  EXPECT_EQ(card->trafficText().toStdString(), "0.0GB / 100GB");
  acct.user.reset();
  clock.advance(3600s);
  ASSERT_TRUE(runUntil([&] { return acct.userReads == 4; }));
  EXPECT_EQ(acct.usageReads, 3);

  // The refresh ends with the card: no timer is left and no read follows.
  card.reset();
  EXPECT_EQ(clock.pendingTimers(), 0);
  clock.advance(7200s);
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(acct.userReads, 4);
}

TEST(PlanCard, BeforeTheFirstAnswerAndWithoutAPlanAndAnAnswerAfterTheCardEnded) {
  FakeClock clock;
  PlanAccount acct;
  acct.gate.emplace();
  acct.user->planClass = 0;
  auto card = std::make_unique<PlanCardModel>(acct.actions());
  EXPECT_FALSE(card->hasPlanName());
  EXPECT_EQ(card->buttonText().toStdString(), "立即续费");
  EXPECT_EQ(card->trafficText().toStdString(), "0.0GB / 0.0GB");
  EXPECT_DOUBLE_EQ(card->barValue(), 0.02);
  EXPECT_EQ(card->expiryText().toStdString(), "");
  acct.gate->complete(true);
  ASSERT_TRUE(runUntil([&] { return acct.usageReads == 1; }));
  EXPECT_EQ(card->planName().toStdString(), "未购买套餐");
  EXPECT_EQ(card->buttonText().toStdString(), "立即购买");

  // The next read answers after the card has gone: nothing is touched.
  acct.gate.emplace();
  clock.advance(3600s);
  ASSERT_EQ(acct.userReads, 2);
  card.reset();
  acct.gate->complete(true);
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(acct.usageReads, 1);
}

// ---- node tiles

constexpr const char* kRegionProfile = R"(proxies:
  - {name: "香港 01", type: http, server: 127.0.0.1, port: 1}
  - {name: "日本 02", type: http, server: 127.0.0.1, port: 1}
  - {name: "美国 01", type: http, server: 127.0.0.1, port: 1}
  - {name: "HK Latin", type: http, server: 127.0.0.1, port: 1}
  - {name: "hk lower", type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - name: 节点选择
    type: select
    proxies: ["香港 01", "日本 02", "美国 01", "HK Latin", "hk lower"]
rules:
  - MATCH,节点选择
)";

class NodeTiles : public ::testing::Test {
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
    app().proxies().setGroups(groups_);
    home_ = &registry_.put(std::make_unique<pages::HomeController>(app(), pages::PagesUi{}, &registry_), true);
    runTask(home_->regroupNodes());
  }
  static AppController& app() { return core_->app; }
  static std::vector<std::string> texts(NodeTileModel& m) {
    std::vector<std::string> out;
    for (int i = 0; i < m.count(); ++i) {
      const QModelIndex at = m.index(i);
      out.push_back(m.data(at, NodeTileModel::NameRole).toString().toStdString() + " " +
                    m.data(at, NodeTileModel::LatencyTextRole).toString().toStdString() + " " +
                    std::to_string(m.data(at, NodeTileModel::LatencyClassRole).toInt()) +
                    (m.data(at, NodeTileModel::SelectedRole).toBool() ? " *" : ""));
    }
    return out;
  }

  static inline std::unique_ptr<TestCore> core_;
  static inline std::vector<Group> groups_;
  pages::ControllerRegistry registry_;
  pages::HomeController* home_ = nullptr;
  RecordingShell shell_;
};

TEST_F(NodeTiles, ProxiesPageShowsTheMeasuredDelayInItsClassAndSelectsInTheRegionList) {
  MobileProxiesModel m(app(), home_, shell_, {});
  app().setDelay(Delay{"香港 01", "", 250});
  app().setDelay(Delay{"日本 02", "", 602});
  app().setDelay(Delay{"美国 01", "", -1});
  app().setDelay(Delay{"HK Latin", "", 201});
  home_->update();
  // "hk lower" was never answered by a test of a closed port either way: 0 in the low class.
  const auto rows = texts(m.tileModel());
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "香港 01 250ms 1 *");
  EXPECT_EQ(rows[1], "日本 02 602ms 2");
  EXPECT_EQ(rows[2], "美国 01 0ms 0");
  EXPECT_EQ(rows[3], "HK Latin 201ms 0");

  // The East Asia tab: its second row is 日本 02, selected by its index in that list.
  m.tapRegion(1);
  EXPECT_EQ(m.regionTab(), 1);
  ASSERT_EQ(texts(m.tileModel()).size(), 2u);
  m.tapTile(1);
  EXPECT_EQ(shell_.toasts.back(), "已切换到日本 02节点");
  ASSERT_TRUE(runUntil([&] { return home_->selectedName() == "日本 02"; }));
  home_->update();
  EXPECT_EQ(texts(m.tileModel())[1], "日本 02 602ms 2 *");
  m.tapRegion(0);
  EXPECT_EQ(texts(m.tileModel())[1], "日本 02 602ms 2 *");
}

TEST_F(NodeTiles, SearchIsCaseSensitiveInTheAllListOrderWithTheRawDelay) {
  ProxySearchModel s(app(), home_);
  EXPECT_TRUE(s.empty());  // "暂无结果" until the first search
  app().setDelay(Delay{"HK Latin", "", 250});
  s.searchNodes("HK");
  EXPECT_EQ(texts(s.tileModel()), (std::vector<std::string>{"HK Latin 250ms 1"}));
  s.searchNodes("hk");
  ASSERT_EQ(texts(s.tileModel()).size(), 1u);
  EXPECT_EQ(texts(s.tileModel())[0].rfind("hk lower ", 0), 0u);
  // Never measured or failed: "Timeout".
  EXPECT_THAT(texts(s.tileModel())[0], ::testing::EndsWith("Timeout 3"));
  s.searchNodes("");
  EXPECT_EQ(s.tileModel().count(), 5);
  s.searchNodes("nothing");
  EXPECT_TRUE(s.empty());
}

// A tile's picture follows the PC cards' rule: the country's flag ("HK" for a name the table does
// not know), the blank flag for groups and built-ins, on the proxies page and in the search.
TEST_F(NodeTiles, GroupsAndBuiltInsShowTheBlankFlag) {
  Group mixed;
  mixed.name = "节点选择";
  mixed.type = GroupType::Selector;
  for (const auto& [name, type] : {std::pair{"日本 02", "Shadowsocks"},
                                   {"火星 01", "Http"},
                                   {"DIRECT", "Direct"},
                                   {"REJECT", "Reject"},
                                   {"故障转移", "Fallback"}})
    mixed.all.push_back(Proxy{name, type, std::nullopt, false});
  app().proxies().setGroups({mixed});
  runTask(home_->regroupNodes());
  auto flags = [](NodeTileModel& m) {
    std::vector<std::string> out;
    for (int i = 0; i < m.count(); ++i)
      out.push_back(m.data(m.index(i), NodeTileModel::NameRole).toString().toStdString() + " " +
                    m.data(m.index(i), NodeTileModel::FlagRole).toString().toStdString());
    return out;
  };
  const std::string blank = pages::kBlankFlag;
  const std::vector<std::string> all = {"日本 02 JP", "火星 01 HK", "DIRECT " + blank, "REJECT " + blank,
                                        "故障转移 " + blank};
  MobileProxiesModel page(app(), home_, shell_, {});
  EXPECT_EQ(flags(page.tileModel()), all);
  ProxySearchModel search(app(), home_);
  search.searchNodes("");
  EXPECT_EQ(flags(search.tileModel()), all);
  search.searchNodes("REJ");
  EXPECT_EQ(flags(search.tileModel()), std::vector<std::string>{"REJECT " + blank});
}

// ---- the pages themselves, drawn offscreen at the phone's size

using testing::click;
using testing::findItem;
using testing::textOf;

// The pictures go to $VANTOREL_PHONE_SHOTS when it is set (to look at them).
void keepShot(QQuickWindow& window, const char* name) { testing::keepShot(window, "VANTOREL_PHONE_SHOTS", name); }

TEST_F(NodeTiles, MainPageDrawsTheCircleTheCardsTheFourClassesAndTheToolsPageLoggedOut) {
  PlanAccount acct;
  MobileActions actions = acct.actions();
  actions.planClass = [] { return std::optional<std::int64_t>(1); };
  struct Restore {
    ~Restore() { MobileScreens::instance().setServices({}); }
  } restore;
  QQuickWindow window;
  RootWindow root(&window);
  MobileScreens::instance().setServices({&app(), &root.uiHost(), &registry_, actions});
  root.initWindow(QSize(750, 1082));
  testing::IdleFlows flows;
  AppRootServices services;
  services.app = &app();
  services.registry = &registry_;
  services.accountFlows = &flows;
  services.designSize = QSize(750, 1082);
  services.initialPage = []() -> Task<ShellPage> { co_return ShellPage::main; };
  root.load(services);
  QQuickItem* page = nullptr;
  ASSERT_TRUE(runUntil([&] { return (page = findItem(root.rootItem(), "mobileMainPage")) != nullptr; }));
  ASSERT_TRUE(runUntil([&] { return textOf(page, "trafficText") == "75.0GB / 100GB"; }, 5s));
  EXPECT_DOUBLE_EQ(findItem(page, "planBar")->property("value").toDouble(), 0.75);
  EXPECT_NE(textOf(page, "nodeName"), "默认");  // the regrouping chose a node
  EXPECT_EQ(textOf(page, "connectLabel"), "一键加速");

  // 976.56 KB up and down in the newest sample: "976" and "kb/s".
  app().runtime().addTrafficSample(Traffic(1000000, 1000000));
  ASSERT_TRUE(app().trafficTick());
  app().trafficTick()();
  EXPECT_EQ(textOf(findItem(page, "uploadColumn"), "value") + textOf(findItem(page, "uploadColumn"), "unit"),
            "976kb/s");
  EXPECT_EQ(textOf(findItem(page, "downloadColumn"), "value") + textOf(findItem(page, "downloadColumn"), "unit"),
            "976kb/s");

  ASSERT_TRUE(runUntil([&] { return window.isExposed(); }));
  // The circle: "连接中..." from the tap until the start has run, then "断开连接".
  click(window, findItem(page, "connectButton"));
  EXPECT_EQ(textOf(page, "connectLabel"), "连接中...");
  keepShot(window, "connecting");
  ASSERT_TRUE(runUntil([&] { return textOf(page, "connectLabel") == "断开连接"; }));
  keepShot(window, "connected_976");
  runTask(app().updateStatus(false));

  // The proxies tab with measured delays of three classes; the search page shows the fourth.
  app().setDelay(Delay{"香港 01", "", 120});
  app().setDelay(Delay{"日本 02", "", 450});
  app().setDelay(Delay{"美国 01", "", 900});
  home_->update();
  click(window, findItem(page, "tabItem1"));
  ASSERT_TRUE(runUntil([&] { return page->property("currentIndex").toInt() == 1; }));
  runUntil([] { return false; }, 200ms);
  keepShot(window, "proxies_classes");
  click(window, findItem(page, "searchButton"));
  QQuickItem* search = nullptr;
  ASSERT_TRUE(runUntil([&] { return (search = findItem(root.rootItem(), "proxySearchPage")) != nullptr; }));
  QQuickItem* field = findItem(search, "searchField");
  ASSERT_TRUE(field);
  field->setProperty("text", QStringLiteral(" "));
  field->setProperty("text", QString());  // an empty query: every node
  runUntil([] { return false; }, 200ms);
  keepShot(window, "search_classes");
  click(window, findItem(search, "searchBack"));
  ASSERT_TRUE(runUntil([&] { return findItem(root.rootItem(), "proxySearchPage") == nullptr; }));

  // The tools tab without a signed-in user.
  click(window, findItem(page, "tabItem2"));
  ASSERT_TRUE(runUntil([&] { return page->property("currentIndex").toInt() == 2; }));
  EXPECT_EQ(textOf(page, "userName"), "Vantorel");
  EXPECT_EQ(textOf(page, "userEmail"), "未登录");
  EXPECT_TRUE(findItem(page, "loginNow")->isVisible());
  EXPECT_FALSE(findItem(page, "logoutText")->isVisible());
  runUntil([] { return false; }, 200ms);
  keepShot(window, "tools_logged_out");
}

}  // namespace
}  // namespace vantorel::app::ui

// The models need a GUI application: this folder's tests bring their own main.
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  // The pages of the phone layout (the test build honours the override).
  qputenv("VANTOREL_DEVICE_TYPE", "phone");
  ::testing::InitGoogleMock(&argc, argv);
  QGuiApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}
