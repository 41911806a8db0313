// The region table over real node names, the home controller's node lists, selection and mode
// against the real core program, the registry, and the app-state and login controllers.
#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTemporaryDir>

#include "control/app_controller.h"
#include "control/profile_files.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/app_directories.h"
#include "desktop/app_preferences.h"
#include "pages/account_controllers.h"
#include "pages/country_region_table.h"
#include "pages/home_controller.h"
#include "runtime/console.h"
#include "testing/app_fixtures.h"
#include "testing/loop.h"

namespace vantorel::app::pages {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::runUntil;

using testing::failureOf;

using testing::useTestHome;

// Switches to the test home before asking for the store. A null store becomes an exception here,
// so a test fails with a clear text instead of dereferencing null.
desktop::PreferencesStorePtr prefs() {
  useTestHome();
  auto store = runTask(desktop::AppPreferences::instance().store());
  if (!store) throw std::runtime_error("no preferences store");
  return store;
}

TEST(CountryRegionTable, FlagAndRegionOfNodeNames) {
  struct Case {
    const char* name;
    const char* flag;
    const char* region;
  };
  const Case cases[] = {
      {"香港 01", "HK", "东亚"},
      {"美国 Los Angeles", "US", "北美"},
      {"德国 Frankfurt 02", "DE", "欧洲"},
      {"台湾 ", "CHN", "东亚"},
      {"新加坡 01", "SG", "东亚"},
      {"日本 东京", "JP", "东亚"},
      {"印度 孟买", "IN", "南美"},
      {"澳大利亚 悉尼", "AU", "其他"},
      {"刚果（金） 1", "CD", "非洲"},
      {"新喀里多尼亚 1", "NC", "大洋洲"},
      {"香港01", "HK", "其他"},  // no space: the whole name is the key
      {"日本-02", "HK", "其他"},
      {" 香港 01", "HK", "其他"},  // a leading space makes an empty key
      {"", "HK", "其他"},
      {"Hong Kong 01", "HK", "其他"},  // keys are Chinese names only
      {"HK 01", "HK", "其他"},
      {"🇯🇵 日本 01", "HK", "其他"},  // an emoji flag before the name
      {"美国\t01", "HK", "其他"},    // only a space separates the key
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flagCodeOf(c.name), c.flag) << c.name;
    EXPECT_EQ(regionOf(c.name), c.region) << c.name;
  }
  EXPECT_EQ(CountryRegionTable::size(), 188u);
  // A card's picture: groups and built-ins stand for no country, whatever their names say.
  const std::pair<Proxy, const char*> cards[] = {{{"香港 01", "Shadowsocks", std::nullopt, false}, "HK"},
                                                 {{"Latin 1", "Vmess", std::nullopt, false}, "HK"},
                                                 {{"DIRECT", "Direct", std::nullopt, false}, kBlankFlag},
                                                 {{"REJECT", "Reject", std::nullopt, false}, kBlankFlag},
                                                 {{"故障转移", "Fallback", std::nullopt, false}, kBlankFlag},
                                                 {{"日本 自动", "URLTest", std::nullopt, false}, kBlankFlag}};
  for (const auto& [proxy, flag] : cards) EXPECT_EQ(cardFlagCodeOf(proxy), flag) << proxy.name;
}

TEST(ControllerRegistry, KeepsTheFirstOfATypeAndRemovesPermanentOnesOnlyByForce) {
  // The count lives outside the controller, so it can still be read after a controller has been
  // removed and goes on across instances.
  struct Counting : PageController {
    int* starts;
    explicit Counting(int* s) : starts(s) {}
    void onStart() override {
      PageController::onStart();
      ++*starts;
    }
  };
  int starts = 0;
  ControllerRegistry registry;
  Counting& first = registry.put(std::make_unique<Counting>(&starts), true);
  // The type is already taken, so this call hands back the first instance and the new object's
  // onStart() does not run; starts stays at 1.
  Counting& again = registry.put(std::make_unique<Counting>(&starts), true);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(registry.isRegistered<NodeListController>());

  // Without force a permanent controller stays registered and the call reports false; the find()
  // below checks that it is still the same object.
  EXPECT_FALSE(registry.remove<Counting>());
  EXPECT_EQ(registry.find<Counting>(), &first);
  EXPECT_TRUE(registry.remove<Counting>(true));
  EXPECT_EQ(registry.find<Counting>(), nullptr);
  // The forced removal has freed the type, so this instance is accepted and started, which brings
  // the count to 2.
  registry.put(std::make_unique<Counting>(&starts));
  EXPECT_EQ(starts, 2);
}

// The nodes point at a closed local port, so latency tests fail without a network. The node group
// has nine members: seven nodes and two nested groups. One nested group leads to "香港 01", already
// a member, and the other to DIRECT, which is not, so the tests can tell a repeated node from an
// additional one.
constexpr const char* kProfile = R"(proxies:
  - {name: "香港 01", type: http, server: 127.0.0.1, port: 1}
  - {name: "日本-02", type: http, server: 127.0.0.1, port: 1}
  - {name: "美国 Los Angeles", type: http, server: 127.0.0.1, port: 1}
  - {name: "德国 1", type: http, server: 127.0.0.1, port: 1}
  - {name: "澳大利亚 1", type: http, server: 127.0.0.1, port: 1}
  - {name: "LatinOnly", type: http, server: 127.0.0.1, port: 1}
  - {name: "印度 1", type: http, server: 127.0.0.1, port: 1}
proxy-groups:
  - name: 节点选择
    type: select
    proxies: ["香港 01", "日本-02", "美国 Los Angeles", "德国 1", "澳大利亚 1", "♻️ 自动选择", "🎯 全球直连", LatinOnly, "印度 1"]
  - name: "♻️ 自动选择"
    type: select
    proxies: ["香港 01"]
  - name: "🎯 全球直连"
    type: select
    proxies: [DIRECT]
rules:
  - MATCH,节点选择
)";

// Keeps the list's order, so comparisons against the result check the order as well as the
// membership.
std::vector<std::string> namesOf(const NodeList& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.proxy.name);
  return out;
}

// One core and app controller for the suite: starting the core and applying the profile is the
// slow part.
struct CoreSetUp : testing::TestCore {
  CoreSetUp() : TestCore(VANTOREL_CORE_PATH) {}
  std::vector<Group> groups;  // as the core reported them
};

class Home : public ::testing::Test {
 protected:
  // The order matters: the test home is set before the core starts, and the client must be
  // connected before the profile is applied. The groups are kept as a snapshot because tests
  // replace the stored ones.
  static void SetUpTestSuite() {
    useTestHome();
    core_ = std::make_unique<CoreSetUp>();
    controller_ = &core_->app;
    ASSERT_TRUE(runUntil([] { return core_->client.connected(); }));
    core_->applyProfile(kProfile);
    core_->groups = core_->proxies.groups();
  }
  // The core is stopped through its own client, so this has to happen before core_ is released.
  static void TearDownTestSuite() {
    runTask(core_->client.stopCore());
    core_.reset();
  }

  // Undoes what earlier tests did to the groups, the mode and the saved node. Stored delays are
  // not reset, so a test that counts them clears them first.
  void SetUp() override {
    ASSERT_TRUE(core_);
    controller_->proxies().setGroups(core_->groups);
    controller_->engine().setMode(Mode::rule);
    prefs()->remove("UserLastProxy");
  }

  // A home controller as the screens register it, with the toasts recorded.
  HomeController& home() {
    return registry_.put(
        std::make_unique<HomeController>(
            *controller_, PagesUi{[this](const std::string& t) { toasts_.push_back(t); }, {}}, &registry_),
        true);
  }
  // A new home controller returns the app to rule mode a moment after it starts; a test of mode
  // switches lets that pass first, however slow the machine.
  void settle() { testing::runFor(std::chrono::milliseconds(800)); }
  std::optional<std::string> coreSelection(const std::string& group) {
    runTask(controller_->global().reloadGroups());
    return controller_->proxies().selectedIn(group);
  }

  static inline std::unique_ptr<CoreSetUp> core_;
  // Points into core_ and does not own anything, so it may be used just while core_ exists.
  static inline AppController* controller_ = nullptr;
  ControllerRegistry registry_;
  std::vector<std::string> toasts_;
};

TEST_F(Home, RegroupsTheNodeGroupIntoRegionListsAndTestsEveryMember) {
  HomeController& h = home();
  ConsoleCapture out;
  runTask(h.regroupNodes());
  // The members left out of the lists are named, with the reason.
  EXPECT_TRUE(out.contains("not in the node lists"));
  EXPECT_TRUE(out.contains("♻️ 自动选择, 🎯 全球直连"));
  EXPECT_EQ(namesOf(h.allNodes()), (std::vector<std::string>{"香港 01", "日本-02", "美国 Los Angeles", "德国 1",
                                                             "澳大利亚 1", "LatinOnly", "印度 1"}));
  EXPECT_EQ(namesOf(h.eastAsiaNodes()), std::vector<std::string>{"香港 01"});
  EXPECT_EQ(namesOf(h.northAmericaNodes()), std::vector<std::string>{"美国 Los Angeles"});
  EXPECT_EQ(namesOf(h.europeNodes()), std::vector<std::string>{"德国 1"});
  EXPECT_EQ(namesOf(h.otherNodes()), (std::vector<std::string>{"日本-02", "澳大利亚 1", "LatinOnly", "印度 1"}));
  EXPECT_TRUE(h.nodesForRegion(7).empty());
  EXPECT_TRUE(h.nodesForRegion(-1).empty());
  ASSERT_TRUE(h.nodeGroup());
  EXPECT_EQ(h.nodeGroup()->name, "节点选择");

  // Each kept node takes two serials, its region entry the smaller one; a later regrouping goes on
  // counting.
  EXPECT_EQ(h.eastAsiaNodes()[0].serial + 1, h.allNodes()[0].serial);
  EXPECT_EQ(h.otherNodes()[0].serial + 1, h.allNodes()[1].serial);
  const auto lastSerial = h.allNodes().back().serial;
  runTask(h.regroupNodes());
  EXPECT_EQ(h.eastAsiaNodes()[0].serial, lastSerial + 1);
  EXPECT_EQ(h.allNodes().size(), 7u);

  // The skipped members were tested too, as the nodes they stand for (through the core: the
  // closed port fails them), and nothing is stored under a group's own name.
  const auto& tested = controller_->proxies().delays().at("");
  for (const char* name : {"DIRECT", "印度 1"}) EXPECT_TRUE(tested.count(name)) << name;
  for (const char* name : {"♻️ 自动选择", "🎯 全球直连"}) EXPECT_FALSE(tested.count(name)) << name;
  EXPECT_EQ(tested.at("香港 01"), -1);
}

TEST_F(Home, GroupLatencyTestResolvesMembersOnceAndCountsARound) {
  DelayMap none;
  // Earlier tests leave delays behind in the shared controller, and the size check below needs an
  // empty start.
  controller_->proxies().setDelays(none);
  const auto round = controller_->proxies().delayRound();
  runTask(testGroupDelays(*controller_));
  const auto& tested = controller_->proxies().delays().at("");
  // "♻️ 自动选择" stands for "香港 01", tested once; every node of the group has a result.
  EXPECT_EQ(tested.size(), 8u);
  EXPECT_EQ(tested.at("香港 01"), -1);
  EXPECT_FALSE(tested.count("♻️ 自动选择"));
  // The round goes up by one for the whole group test, not once for each node.
  EXPECT_EQ(controller_->proxies().delayRound(), round + 1);
  // Without the group nothing is tested.
  controller_->proxies().setGroups({});
  // Cleared again so that results of the first run cannot be mistaken for new ones. The outer map
  // must stay empty too, without even an entry for the test's key.
  controller_->proxies().setDelays(none);
  runTask(testGroupDelays(*controller_));
  EXPECT_TRUE(controller_->proxies().delays().empty());
}

// Builds a group with plain Http members. Resolution here works by group names and current
// choices, so the member list may stay empty.
Group group(const char* name, GroupType type, std::optional<std::string> now, std::vector<std::string> members = {}) {
  Group g;
  g.name = name;
  g.type = type;
  g.now = std::move(now);
  for (auto& m : members) g.all.push_back(Proxy{m, "Http", std::nullopt, false});
  return g;
}

TEST(NodeResolution, GroupsStandForTheirEffectiveMember) {
  const std::vector<Group> groups = {
      group("auto", GroupType::URLTest, "A"),           group("fallback", GroupType::Fallback, std::nullopt),
      group("pick", GroupType::Selector, "B"),          group("outer", GroupType::Selector, "pick"),
      group("ring1", GroupType::Selector, "ring2"),     group("ring2", GroupType::Selector, "ring1"),
      group("empty", GroupType::Selector, std::nullopt)};
  StringMap selected;
  selected.set("auto", "C");      // a URL test's own choice wins over the selected map
  selected.set("fallback", "D");  // ... unless it has none
  selected.set("pick", "E");      // a selector takes the selected map first
  struct Case {
    const char* name;
    const char* node;
  } cases[] = {{"", ""},      {"A", "A"},     {"auto", "A"},      {"fallback", "D"},
               {"pick", "E"}, {"outer", "E"}, {"empty", "empty"}, {"ring1", "ring1"}};
  for (const auto& c : cases) EXPECT_EQ(resolveProxyName(groups, selected, c.name), c.node) << c.name;
  // Without the selected map a selector follows its current member, through nested groups.
  EXPECT_EQ(resolveProxyName(groups, {}, "outer"), "B");
}

TEST(NodeResolution, ChunksOfAHundred) {
  for (auto [n, sizes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {0, {}}, {1, {1}}, {100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}}) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < n; ++i) names.push_back(std::to_string(i));
    // 250 names give pieces of 100, 100 and 50, an exact 100 gives no empty second piece, and no
    // names give no piece at all. Joining the pieces must restore the input, which rules out lost,
    // repeated or reordered names at the borders.
    const auto pieces = chunked(names, 100);
    std::vector<std::size_t> got;
    std::vector<std::string> joined;
    for (const auto& p : pieces) {
      got.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(got, sizes) << n;
    EXPECT_EQ(joined, names) << n;
  }
}

TEST_F(Home, FirstLoadSelectsTheSavedNodeInTheCurrentTabElseTheFirst) {
  struct Case {
    std::optional<std::string> saved;
    int tab;
    int index;
    const char* name;
  };
  const Case cases[] = {
      {"德国 1", 0, 3, "德国 1"},      {"德国 1", 3, 0, "德国 1"},
      {"德国 1", 1, 0, "香港 01"},  // saved, but only outside the current tab
      {std::nullopt, 4, 0, "日本-02"}, {"gone", 0, 0, "香港 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.saved.value_or("<none>") + " tab " + std::to_string(c.tab));
    registry_.clear();
    if (c.saved) prefs()->setString("UserLastProxy", *c.saved);
    registry_.put(std::make_unique<NodeListController>()).setRegionTab(c.tab);
    HomeController& h = home();
    int updates = 0;
    h.addListener([&] { ++updates; });
    runTask(h.regroupNodes());
    EXPECT_EQ(h.selectedIndex(), c.index);
    EXPECT_EQ(h.selectedName(), c.name);
    EXPECT_FALSE(h.isFirstLoad());
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(prefs()->getString("UserLastProxy"), c.name);
    // The measured delay is shown as it is, 0 for a failed test.
    EXPECT_EQ(h.shownLatency(), 0);
    EXPECT_TRUE(runUntil([&] { return coreSelection("节点选择") == c.name; }));
    EXPECT_TRUE(runUntil([&] { return h.nodesReady(); }));

    // A later regrouping neither selects nor notifies.
    const int last = static_cast<int>(h.currentNodes().size()) - 1;
    runTask(h.selectNode(last));
    runTask(h.regroupNodes());
    EXPECT_EQ(h.selectedIndex(), last);
    EXPECT_EQ(updates, 1);
  }
}

// The selected node's latency follows the stored delays, once for a burst of them, without an
// update() of the lists.
TEST_F(Home, ShownLatencyFollowsTheStoredDelays) {
  HomeController& h = home();
  runTask(h.regroupNodes());
  ASSERT_EQ(h.selectedName(), "香港 01");
  int updates = 0, latencies = 0;
  h.addListener([&] { ++updates; });
  // Latency changes have a signal of their own, counted apart from the update() listeners, so that
  // the lists need not be rebuilt for a new number.
  QObject::connect(&h, &HomeController::latenciesChanged, [&] { ++latencies; });
  testing::runFor(std::chrono::milliseconds(300));  // the regrouping's own test round settles
  latencies = 0;
  // Five stored delays arrive in one go, four of them for the selected node. One signal is
  // expected, and the value shown must be the last of the four, 42, untouched by the other node's
  // 900.
  for (int v : {0, 40, 41, 42}) controller_->setDelay(Delay{"香港 01", "", v});
  controller_->setDelay(Delay{"日本-02", "", 900});
  ASSERT_TRUE(runUntil([&] { return latencies > 0; }));
  EXPECT_EQ(h.shownLatency(), 42);
  // Leaves time for a surplus signal to arrive; checking the count at once would pass even if the
  // burst were not merged.
  testing::runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(latencies, 1);
  EXPECT_EQ(updates, 0);
  // A failed test shows 0 again.
  controller_->setDelay(Delay{"香港 01", "", -1});
  // The count goes on from the burst's 1, so 2 means exactly one more signal.
  ASSERT_TRUE(runUntil([&] { return latencies == 2; }));
  EXPECT_EQ(h.shownLatency(), 0);
}

// After a profile change the group may no longer have the selected node: the screens then show
// the first node of the new list, which the core's group uses, instead of the one that is gone.
TEST_F(Home, ALaterRegroupingWithoutTheSelectedNodeSelectsTheFirst) {
  HomeController& h = home();
  runTask(h.regroupNodes());
  runTask(h.selectNode(3));
  ASSERT_EQ(h.selectedName(), "德国 1");
  int updates = 0;
  h.addListener([&] { ++updates; });

  // A copy, because SetUp() hands the suite's snapshot to the tests that follow.
  std::vector<Group> without = core_->groups;
  // The old first node is removed along with the selected one. The new first is then "日本-02",
  // which shows that the choice comes from the new list and not from the old list's first entry.
  for (Group& g : without)
    if (g.name == "节点选择")
      g.all.erase(std::remove_if(g.all.begin(), g.all.end(),
                                 [](const Proxy& p) { return p.name == "德国 1" || p.name == "香港 01"; }),
                  g.all.end());
  controller_->proxies().setGroups(without);
  runTask(h.regroupNodes());
  EXPECT_EQ(h.selectedIndex(), 0);
  EXPECT_EQ(h.selectedName(), "日本-02");
  // Unlike a regrouping that keeps the selected node, one that has to replace it notifies the
  // listeners, once.
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(runUntil([&] { return coreSelection("节点选择") == "日本-02"; }));
  EXPECT_EQ(prefs()->getString("UserLastProxy"), "日本-02");
}

// The same with the region tab shown left empty by the new profile: the first node of all takes
// the place of the one that is gone, in the core's group too.
TEST_F(Home, ALaterRegroupingThatEmptiesTheShownRegionSelectsTheFirstOfAll) {
  HomeController& h = home();
  runTask(h.regroupNodes());
  settle();
  registry_.find<NodeListController>()->setRegionTab(3);
  runTask(h.selectNode(0));
  ASSERT_EQ(h.selectedName(), "德国 1");
  ASSERT_TRUE(runUntil([&] { return coreSelection("节点选择") == "德国 1"; }));

  std::vector<Group> without = core_->groups;
  for (Group& g : without)
    if (g.name == "节点选择") std::erase_if(g.all, [](const Proxy& p) { return p.name == "德国 1"; });
  controller_->proxies().setGroups(without);
  runTask(h.regroupNodes());
  ASSERT_TRUE(h.europeNodes().empty());
  EXPECT_EQ(h.selectedName(), "香港 01");
  ASSERT_TRUE(h.selectedProxy());
  EXPECT_EQ(h.selectedProxy()->name, "香港 01");
  EXPECT_TRUE(runUntil([&] { return prefs()->getString("UserLastProxy") == "香港 01"; }));
  // The core's group still has 德国 1 (this test changes only the app's copy of the groups): the
  // new choice must be sent to it, not left to the group.
  EXPECT_TRUE(runUntil([&] { return coreSelection("节点选择") == "香港 01"; }));
}

TEST_F(Home, FiltersTheCurrentListByName) {
  HomeController& h = home();
  runTask(h.regroupNodes());
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, namesOf(h.allNodes())},
      {"", namesOf(h.allNodes())},
      {"1", {"香港 01", "德国 1", "澳大利亚 1", "印度 1"}},
      {"latin", {}},  // case-sensitive
      {"Latin", {"LatinOnly"}},
  };
  // The text may stand anywhere in the name: "1" finds "香港 01" but not "日本-02". No text and an
  // empty text both leave the list whole.
  for (const auto& c : cases) EXPECT_EQ(namesOf(h.filterNodes(c.text)), c.names) << c.text.value_or("<none>");
  // The filter works on the current tab and needs no new regrouping after a switch: the same "1"
  // now finds one node, where the full list gave four.
  registry_.find<NodeListController>()->setRegionTab(3);
  EXPECT_EQ(namesOf(h.filterNodes("1")), std::vector<std::string>{"德国 1"});
}

TEST_F(Home, WithoutNodesNothingIsSelectedAndTheModeStillSwitches) {
  struct Case {
    const char* what;
    std::vector<Group> groups;
    std::size_t toasts;
  };
  Group onlySkipped =
      *std::find_if(core_->groups.begin(), core_->groups.end(), [](const Group& g) { return g.name == "节点选择"; });
  std::erase_if(onlySkipped.all, [](const Proxy& p) { return p.name.find("全球直连") == std::string::npos; });
  Group other = onlySkipped;
  other.name = "Proxy";
  const Case cases[] = {
      {"no groups", {}, 1},
      {"no node group", {other}, 0},
      {"only skipped members", {onlySkipped}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.clear();
    toasts_.clear();
    controller_->proxies().setGroups(c.groups);
    HomeController& h = home();
    ConsoleCapture out;
    runTask(h.regroupNodes());
    EXPECT_EQ(toasts_.size(), c.toasts);
    if (c.toasts) {
      EXPECT_EQ(toasts_[0], "节点错误 [ND01]");
      EXPECT_TRUE(out.contains("节点数组为空"));
    }
    EXPECT_TRUE(h.allNodes().empty());
    EXPECT_TRUE(h.isFirstLoad());
    EXPECT_EQ(h.selectedProxy(), std::nullopt);

    settle();
    ASSERT_EQ(failureOf(h.switchMode(Mode::global)), "");
    EXPECT_EQ(controller_->engine().mode(), Mode::global);
    EXPECT_EQ(h.modeIndex(), 1);
    ASSERT_EQ(failureOf(h.switchMode(Mode::rule)), "");
    EXPECT_EQ(h.modeIndex(), 0);
  }
  EXPECT_NE(failureOf(home().switchMode(Mode::direct)), "");
}

TEST_F(Home, SwitchingModeSelectsTheNodeInTheModesGroup) {
  // Saved before the first load, so that the selected node is not the list's first and a default
  // choice in the other group would be noticed.
  prefs()->setString("UserLastProxy", "美国 Los Angeles");
  HomeController& h = home();
  runTask(h.regroupNodes());
  ASSERT_EQ(h.selectedName(), "美国 Los Angeles");
  settle();
  ASSERT_EQ(failureOf(h.switchMode(Mode::global)), "");
  EXPECT_EQ(controller_->engine().mode(), Mode::global);
  EXPECT_EQ(h.modeIndex(), 1);
  // Each group keeps its own selection, so the node chosen in 节点选择 has to be selected again in
  // GLOBAL after the switch.
  EXPECT_TRUE(runUntil([&] { return coreSelection("GLOBAL") == "美国 Los Angeles"; }));
}

// A node chosen on one region tab and a mode switched while another tab is shown: the core's
// group of the mode takes the node the screens show, whatever that tab holds at its index.
TEST_F(Home, SwitchingModeAfterAnotherRegionTabKeepsTheShownNode) {
  struct Case {
    const char* what;
    int chosenTab, chosenIndex, tabAtSwitch;
    const char* node;
  };
  const Case cases[] = {
      {"chosen in 北美, 全部 shown", 2, 0, 0, "美国 Los Angeles"},  // 全部 holds 香港 01 at 0
      {"chosen in 全部, 欧洲 shown", 0, 3, 3, "德国 1"},            // 欧洲 holds one node
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    registry_.clear();
    HomeController& h = home();
    runTask(h.regroupNodes());
    settle();
    auto& tabs = *registry_.find<NodeListController>();
    tabs.setRegionTab(c.chosenTab);
    runTask(h.selectNode(c.chosenIndex));
    ASSERT_EQ(h.selectedName(), c.node);
    tabs.setRegionTab(c.tabAtSwitch);
    for (Mode mode : {Mode::global, Mode::rule}) {
      ASSERT_EQ(failureOf(h.switchMode(mode)), "");
      const char* group = mode == Mode::global ? "GLOBAL" : "节点选择";
      EXPECT_TRUE(runUntil([&] { return coreSelection(group) == c.node; })) << group << ": " << coreSelection(group).value_or("<none>");
      EXPECT_EQ(h.selectedName(), c.node);
    }
  }
}

TEST_F(Home, StartInstallsTheRegroupCallbackAndReturnsToRuleMode) {
  // SetUp() leaves the app in rule mode, so a different mode is needed for the return to be
  // visible.
  controller_->engine().setMode(Mode::global);
  HomeController& h = home();
  ASSERT_TRUE(nodeRegroupCallback(*controller_));
  runTask(nodeRegroupCallback(*controller_)());
  EXPECT_EQ(h.allNodes().size(), 7u);
  EXPECT_TRUE(runUntil([&] { return controller_->engine().mode() == Mode::rule; }));

  // After a forced removal the next controller starts over and takes the callback.
  h.clearNodeLists();
  EXPECT_TRUE(h.allNodes().empty());
  // Force is needed because home() registers the controller as permanent. The reference h must not
  // be used as a controller after this.
  ASSERT_TRUE(registry_.remove<HomeController>(true));
  HomeController& next = home();
  EXPECT_NE(&next, &h);
  // The callback is fetched again from the app controller and must now fill the new controller's
  // lists.
  runTask(nodeRegroupCallback(*controller_)());
  EXPECT_EQ(next.allNodes().size(), 7u);
  EXPECT_FALSE(next.isFirstLoad());
}

TEST(AppStateController, FollowsUserInfoMessagesOnly) {
  std::optional<SignedInUser> user = SignedInUser{"demo@vantorel.test", "demo"};
  ControllerRegistry registry;
  QCoreApplication::setApplicationVersion("1.2.3");
  // The user is captured by reference, so changing the local variable plays a sign-in or sign-out
  // that the controller learns of when it asks again.
  auto& c = registry.put(std::make_unique<AppStateController>([&] { return user; }), true);
  int updates = 0;
  c.addListener([&] { ++updates; });
  // Waits for the start's own asynchronous reads; the count is reset afterwards so that their
  // notifications are not taken for message updates.
  EXPECT_TRUE(runUntil([&] { return c.versionText() == "1.2.3" && c.notificationsEnabled(); }));
  updates = 0;

  c.onMessage(MessageType::userInfo);
  EXPECT_TRUE(c.loggedIn());
  EXPECT_EQ(c.userEmail(), "demo@vantorel.test");
  EXPECT_EQ(c.userName(), "demo");
  user.reset();
  // The user is already gone, but this message type does not make the controller ask, so it still
  // reports the old state and does not notify.
  c.onMessage(MessageType::vpnPackageInfo);
  EXPECT_TRUE(c.loggedIn());
  EXPECT_EQ(updates, 1);
  c.onMessage(MessageType::userInfo);
  EXPECT_FALSE(c.loggedIn());
  EXPECT_EQ(c.userEmail(), "");
  EXPECT_EQ(c.userName(), "");
  EXPECT_EQ(updates, 2);

  // A second registration gets the first, started once.
  auto& again = registry.put(std::make_unique<AppStateController>([] { return std::nullopt; }), true);
  EXPECT_EQ(&again, &c);
}

TEST(AppStateController, NotificationFlagIsTrueWithoutAnAnswer) {
  struct Case {
    const char* what;
    AppStateController::NotificationQuestion ask;
    bool enabled;
  };
  // Just an explicit false turns the flag off. The last question is no coroutine, as its body has
  // no co_await or co_return, so it throws from the call itself and not from the awaited task.
  const Case cases[] = {
      {"no platform answer", {}, true},
      {"answer none", []() -> Task<std::optional<bool>> { co_return std::nullopt; }, true},
      {"refused", []() -> Task<std::optional<bool>> { co_return false; }, false},
      {"question fails", []() -> Task<std::optional<bool>> { throw std::runtime_error("no service"); }, true},
  };
  for (const auto& c : cases) {
    AppStateController s({}, c.ask);
    runTask(s.refreshNotificationPermission());
    EXPECT_EQ(s.notificationsEnabled(), c.enabled) << c.what;
  }
}

TEST(LoginController, RestoresTheFormFromTheSavedAccountAndTheRememberedPassword) {
  prefs()->setString("account", "demo@vantorel.test");
  LoginController c([]() -> Task<std::optional<std::string>> { co_return "secret"; });
  runTask(c.restoreLoginForm());
  EXPECT_EQ(c.loginEmail(), "demo@vantorel.test");
  EXPECT_EQ(c.loginPassword(), "secret");

  // Without the saved account and with no remembered password, both fields become empty strings
  // and the restore still succeeds.
  prefs()->remove("account");
  LoginController empty([]() -> Task<std::optional<std::string>> { co_return std::nullopt; });
  runTask(empty.restoreLoginForm());
  EXPECT_EQ(empty.loginEmail(), "");
  EXPECT_EQ(empty.loginPassword(), "");

  // Built without a password reader, so restoring fails with a fixed text instead of leaving an
  // empty form.
  LoginController unbuilt;
  EXPECT_EQ(failureOf(unbuilt.restoreLoginForm()), "the secure credential store is not built yet");
  EXPECT_EQ(failureOf(unbuilt.startQrLogin()), "QR login is not built yet");
}

TEST(LoginController, QrCountdownExpiresAfterItsSecondsAndStopsThePolling) {
  // Declared before the controller, so that the timers below run on this clock and it outlives
  // them.
  FakeClock fake;
  LoginController c([]() -> Task<std::optional<std::string>> { co_return std::nullopt; });
  int expired = 0;
  c.onQrExpired = [&] { ++expired; };
  bool polled = false;
  c.qrStatusTimer = clock().singleShot(10s, [&] { polled = true; });
  c.startQrCountdown(5);
  c.startQrCountdown(3);  // a new countdown replaces the running one
  fake.advance(3s);
  // A countdown of 3 has not expired after 3 seconds but has after 4. The replaced countdown of 5
  // would have fired later, during the 20 seconds, and raised the count to 2.
  EXPECT_EQ(expired, 0);
  fake.advance(1s);
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(c.qrCountdownTimer, nullptr);
  // Expiry also drops the polling timer, due at 10 seconds, so polled stays false even though the
  // clock ends at 24.
  EXPECT_EQ(c.qrStatusTimer, nullptr);
  fake.advance(20s);
  EXPECT_EQ(expired, 1);
  EXPECT_FALSE(polled);
}

}  // namespace
}  // namespace vantorel::app::pages
