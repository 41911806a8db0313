#pragma once
// The controller behind the home screens and node lists of every layout: the nodes of the group
// "节点选择" sorted into five lists (all, East Asia, North America, Europe, other), the selected
// node, the mode index and the nodes-ready flag.
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/app_controller.h"
#include "model/exchange_records.h"
#include "pages/controller_registry.h"
#include "runtime/async.h"
#include "runtime/clock.h"

namespace vantorel::app::pages {

// One entry of a node list. Serials come from one counter of the process and are never reused.
struct NodeEntry {
  std::int64_t serial = 0;
  Proxy proxy;
  std::string groupNow;  // the group's selected member at the regrouping; "" when it had none
};
using NodeList = std::vector<NodeEntry>;

// The region tab the node lists show: 0 all, 1 East Asia, 2 North America, 3 Europe, 4 other.
class NodeListController final : public PageController {
  Q_OBJECT
  Q_PROPERTY(int regionTab READ regionTab WRITE setRegionTab NOTIFY regionTabChanged)

 public:
  int regionTab() const { return regionTab_; }
  void setRegionTab(int tab);

 Q_SIGNALS:
  void regionTabChanged();

 private:
  int regionTab_ = 0;
};

// What the home controller shows through screens that are not built yet.
struct PagesUi {
  std::function<void(const std::string&)> toast;
  std::function<void()> closeLoading;
};

// The callback the subscription and refresh flows run after a profile was applied and the groups
// reloaded, one per app controller (the latest installer wins). Empty until a home controller
// installs it.
std::function<Task<>()>& nodeRegroupCallback(AppController& app);

// The member a group uses: for URLTest and Fallback its current member wins over the proposed
// (selected-map) one; for the other kinds the proposed one wins. "" when the group has neither.
std::string effectiveMember(const Group& group, const std::string& proposed);
// The node a name finally stands for: a group is followed to its effective member, through
// nested groups (a loop of groups ends where it would repeat). A plain node is itself.
std::string resolveProxyName(const std::vector<Group>& groups, const StringMap& selected, const std::string& name);
// Consecutive pieces of at most n names (none for an empty list).
std::vector<std::vector<std::string>> chunked(const std::vector<std::string>& list, std::size_t n);

// The latest delay measured for a proxy under the app's own test address (""), following a group
// to the node it resolves to; none when not measured (-1 is a failed test).
std::optional<std::int64_t> proxyDelayOf(const ProxiesState& proxies, const std::string& name,
                                         const StringMap& selected = {});

// Latency tests of proxies through the core: each name resolved to its node, duplicates dropped,
// then 100 at a time; each result is stored as it comes (0 while running) and the delay round
// grows by one at the end.
Task<> testProxiesDelay(AppController& app, std::vector<std::string> names);
// testProxiesDelay of the members of every group "节点选择", one group after the other.
Task<> testGroupDelays(AppController& app);
class HomeController;
// Whether a refresh of the nodes left none to choose: no group, or (the core always answers with
// its own GLOBAL group of DIRECT and REJECT) none in the home page's list when there is one.
bool noNodeToChoose(AppController& app, const HomeController* home);

// The picture a node card shows beside a name: the flag of its country (flagCodeOf, "HK" for a
// name the table does not know), or, for a group or a built-in proxy (DIRECT, REJECT, "故障转移"),
// which stand for no place, the flag set's blank flag (kBlankFlag).
bool isGroupOrBuiltIn(const std::string& proxyType);
std::string cardFlagCodeOf(const Proxy& proxy);

// The mode selectors' index (the home tab's and the tray's) of the core's mode: 0 smart (rule),
// 1 global, -1 for a mode without an item (direct). The mode itself lives only in the engine's
// settings; every selector reads it through this.
int modeIndexOf(Mode mode);

class HomeController final : public PageController {
  Q_OBJECT
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(QString selectedName READ selectedNameText NOTIFY changed)
  Q_PROPERTY(int shownLatency READ shownLatency NOTIFY changed)
  Q_PROPERTY(int modeIndex READ modeIndex NOTIFY modeIndexChanged)
  Q_PROPERTY(bool nodesReady READ nodesReady NOTIFY nodesReadyChanged)

 public:
  explicit HomeController(AppController& app, PagesUi ui = {}, ControllerRegistry* registry = nullptr);
  ~HomeController() override;

  const std::optional<Group>& nodeGroup() const { return nodeGroup_; }
  bool isFirstLoad() const { return isFirstLoad_; }
  int selectedIndex() const { return selectedIndex_; }
  const std::string& selectedName() const { return selectedName_; }
  QString selectedNameText() const { return QString::fromStdString(selectedName_); }
  const std::optional<Proxy>& selectedProxy() const { return selectedProxy_; }
  // The latency the screens show for the selected node: the measured delay itself (0 when none
  // or failed). It follows the stored delays, like every card.
  int shownLatency() const { return shownLatency_; }
  // The selector's index of the core's mode (modeIndexOf); follows the mode however it is changed.
  int modeIndex() const;
  bool nodesReady() const { return nodesReady_; }
  // The heartbeat of a connected run, started and stopped by the account flows.
  TimerPtr heartbeatTimer;

  const NodeList& allNodes() const { return allNodes_; }
  const NodeList& eastAsiaNodes() const { return eastAsiaNodes_; }
  const NodeList& northAmericaNodes() const { return northAmericaNodes_; }
  const NodeList& europeNodes() const { return europeNodes_; }
  const NodeList& otherNodes() const { return otherNodes_; }
  // The list of a region tab (0-4); an empty list for any other value.
  const NodeList& nodesForRegion(int tab) const;
  // The list of the registered NodeListController's tab (one with tab 0 is registered first).
  const NodeList& currentNodes();
  // The current list itself without a text; with one, a copy of the entries whose name contains
  // it (case-sensitive).
  NodeList filterNodes(const std::optional<std::string>& text = std::nullopt);
  // Index of the first entry of the current list with that name; -1 when none has it.
  int indexOfNode(const std::optional<std::string>& name);

  // Appends a new entry to the region list of the proxy's name.
  void addNodeToRegion(const Proxy& proxy, const std::optional<std::string>& groupNow);
  // Rebuilds the lists from the group "节点选择", makes the first selection, then runs the latency
  // test of the group's members. A later regrouping keeps the selection while the group still has
  // its node; without it (a new profile) the first node of the current list is selected, or the
  // first of all when the current list is left empty.
  // Regroupings run one after another.
  Task<> regroupNodes();
  // Selects the entry at index of the current list: in the controller, the preference
  // "UserLastProxy" and the core's group of the mode. An index outside the list fails with
  // ArgumentError before anything changes.
  Task<> selectNode(int index);
  // Rule or global mode with the selected node; with none, the mode alone.
  Task<> switchMode(Mode mode);
  // Installs regroupNodes as the app controller's regroup callback and returns to rule mode
  // 500 ms later.
  void onSubscriptionRefreshed();
  // Empties the five lists, then update().
  void clearNodeLists();
  // The registered region tab holder (one with tab 0 is registered first).
  NodeListController& nodeListController();

  // A change of the stored delays reaches the screens (the cards and the selected node's
  // latency, through latenciesChanged) at most this long after it: a test round stores thousands
  // one by one.
  static constexpr std::chrono::milliseconds kDelayFollow{100};

 Q_SIGNALS:
  void modeIndexChanged();
  void nodesReadyChanged();
  // The stored delays changed (shownLatency follows): the cards redraw their latencies. Not
  // update(): the lists and the selection are as they were.
  void latenciesChanged();

 protected:
  void onStart() override;

 private:
  Task<> regroupNow();
  // selectNode's work for a node of any list; index is its place in the current list, or -1.
  Task<> selectProxy(Proxy proxy, int index);
  void clearLists();
  int storedLatencyOf(const std::string& name) const;
  // The stored delays changed: one latenciesChanged for a burst of them.
  void delaysChanged();
  NodeEntry newEntry(const Proxy& proxy, const std::optional<std::string>& groupNow);

  AppController& app_;
  PagesUi ui_;
  ControllerRegistry& registry_;
  SerialRunner regroupRunner_;

  std::optional<Group> nodeGroup_;
  bool isFirstLoad_ = true;
  int selectedIndex_ = 0;
  std::string selectedName_;
  std::optional<Proxy> selectedProxy_;
  int shownLatency_ = 0;
  NodeList allNodes_, eastAsiaNodes_, northAmericaNodes_, europeNodes_, otherNodes_;
  int modeIndex_ = 0;  // last index told to modeIndexChanged's listeners
  std::uint64_t engineListener_ = 0;
  bool nodesReady_ = false;
  TimerPtr delayFollow_;
};

}  // namespace vantorel::app::pages
