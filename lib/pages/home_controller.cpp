/*
 * Sorts the members of the core's node group into region lists, keeps one node selected and
 * measures delays. A regrouping fills the lists, makes or repairs the selection, then waits for
 * the delay test of the members, and a serial runner keeps two regroupings from overlapping. A
 * selection is written to the controller's fields first, then to the preferences and the core.
 * Work that still needs the controller after a wait checks a guarded pointer, since the controller
 * may have been deleted meanwhile.
 */
#include "pages/home_controller.h"

#include <QPointer>

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_set>

#include "crypto/app_log.h"
#include "desktop/app_preferences.h"
#include "model/enums.h"
#include "pages/country_region_table.h"
#include "runtime/completer.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::pages {

namespace {

const char* const kNodeGroup = "节点选择";
const char* const kLastProxyKey = "UserLastProxy";
constexpr std::chrono::milliseconds kSettleDelay(500);
constexpr std::size_t kDelayBatch = 100;

// A serial marks a list entry, not a node: the first node grouped in a process gets 0 in its
// region list and 1 in the list of all, and the next regrouping gives it two new ones.
std::int64_t nextSerial() {
  static std::int64_t counter = 0;
  return counter++;
}

bool hasNode(const NodeList& list, const std::string& name) {
  for (const auto& e : list)
    if (e.proxy.name == name) return true;
  return false;
}

bool skippedMember(const std::string& name) {
  return name.find("自动选择") != std::string::npos || name.find("全球直连") != std::string::npos;
}

}  // namespace

void NodeListController::setRegionTab(int tab) {
  // An unchanged tab emits nothing, so a binding that writes the value back cannot loop. The value
  // is not range-checked here; nodesForRegion answers an unknown tab with an empty list.
  if (tab == regionTab_) return;
  regionTab_ = tab;
  Q_EMIT regionTabChanged();
}

std::function<Task<>()>& nodeRegroupCallback(AppController& app) {
  // Kept beside the app controller until it is gone.
  static std::map<const AppController*, std::function<Task<>()>> callbacks;
  // Only the first request for an app controller inserts an empty callback and connects its
  // cleanup; later ones get the same slot. References into a std::map survive other insertions, so
  // the returned one holds until that app controller is destroyed. Without the erase, a new app
  // controller at the same address would inherit the old callback.
  auto [it, added] = callbacks.try_emplace(&app);
  if (added) {
    const AppController* key = &app;
    QObject::connect(&app, &QObject::destroyed, [key] { callbacks.erase(key); });
  }
  return it->second;
}

std::string effectiveMember(const Group& group, const std::string& proposed) {
  const std::string now = group.now.value_or("");
  if (group.type == GroupType::URLTest || group.type == GroupType::Fallback) return now.empty() ? proposed : now;
  return proposed.empty() ? now : proposed;
}

// If selector G1 has G2 selected, and selector G2 has no entry in the map but "香港 01" as its
// current member, the name goes G1, G2, "香港 01" and stops there, as no group is called that. A
// group without any member resolves to its own name.
std::string resolveProxyName(const std::vector<Group>& groups, const StringMap& selected, const std::string& name) {
  std::string current = name;
  std::vector<std::string> seen;
  while (!current.empty()) {
    const Group* group = nullptr;
    for (const Group& g : groups)
      if (g.name == current) {
        group = &g;
        break;
      }
    if (!group) return current;
    // Groups that name each other in a ring would never end: stop at the first repeat.
    if (std::find(seen.begin(), seen.end(), current) != seen.end()) return current;
    seen.push_back(current);
    const std::string* proposed = selected.find(current);
    std::string next = effectiveMember(*group, proposed ? *proposed : std::string());
    if (next.empty()) return current;
    current = std::move(next);
  }
  return current;
}

std::vector<std::vector<std::string>> chunked(const std::vector<std::string>& list, std::size_t n) {
  std::vector<std::vector<std::string>> pieces;
  // A step of zero would never advance the loop below.
  if (n == 0) return pieces;
  // 250 names with n = 100 give the ranges 0-100, 100-200 and 200-250; the min keeps the last one
  // inside the list.
  for (std::size_t start = 0; start < list.size(); start += n)
    pieces.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(start),
                        list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), start + n)));
  return pieces;
}

std::optional<std::int64_t> proxyDelayOf(const ProxiesState& proxies, const std::string& name,
                                         const StringMap& selected) {
  const auto& delays = proxies.delays();
  auto url = delays.find("");
  if (url == delays.end()) return std::nullopt;
  auto found = url->second.find(resolveProxyName(proxies.groups(), selected, name));
  return found == url->second.end() ? std::nullopt : found->second;
}

Task<> testProxiesDelay(AppController& app, std::vector<std::string> names) {
  const StringMap selected = app.config().currentSelectedMap();
  std::vector<std::string> resolved;
  std::unordered_set<std::string> seen;  // a group holds thousands of names
  for (const std::string& n : names) {
    std::string r = resolveProxyName(app.proxies().groups(), selected, n);
    // A group and its member can resolve to the same node, which is then tested once. The set
    // takes a copy, so r can still be moved into the list, which keeps the order of first
    // appearance.
    if (seen.insert(r).second) resolved.push_back(std::move(r));
  }
  const auto batches = chunked(resolved, kDelayBatch);
  for (const auto& batch : batches) {
    // The count is full before the first task starts, so the signal completes only after the last
    // task of the batch. chunked yields no empty pieces; with one, nothing would ever complete the
    // signal.
    auto remaining = std::make_shared<std::size_t>(batch.size());
    Signal batchDone;
    for (const std::string& name : batch) {
      const Delay running{name, "", 0};
      app.setDelay(running);
      // Everything is passed as a parameter and nothing is captured: a coroutine copies its value
      // parameters into its frame, while captures would die with this lambda object at the end of
      // the loop turn.
      auto one = [](AppController& a, std::string name, std::shared_ptr<std::size_t> left, Signal done) -> Task<> {
        try {
          co_await a.testDelay(name);
        } catch (const std::exception& e) {
          // One odd reply loses that node's figure, not the rest of the test.
          consolePrint("delay test of " + name + " failed: " + e.what());
        }
        // This stands after the catch so that a failed test is counted too; otherwise the wait for
        // the batch would not end.
        if (--*left == 0) done.complete({});
      };
      spawn(one(app, name, remaining, batchDone), "testDelay");
    }
    co_await batchDone;
  }
  // Reached with an empty list of names as well, so listeners of the round still see the test end.
  app.proxies().setDelayRound(app.proxies().delayRound() + 1);
}

Task<> testGroupDelays(AppController& app) {
  // A copy: a regrouping may replace the list while a group is tested.
  const std::vector<Group> groups = app.proxies().groups();
  for (const Group& g : groups) {
    if (g.name != kNodeGroup) continue;
    std::vector<std::string> names;
    for (const Proxy& p : g.all) names.push_back(p.name);
    Task<> one = testProxiesDelay(app, std::move(names));
    co_await std::move(one);
  }
}

HomeController::HomeController(AppController& app, PagesUi ui, ControllerRegistry* registry)
    : app_(app), ui_(std::move(ui)), registry_(registry ? *registry : ControllerRegistry::instance()) {
  // Read before the listener is added, so an engine change that leaves the mode alone emits
  // nothing.
  modeIndex_ = modeIndex();
  engineListener_ = app_.engine().addListener([this] {
    const int now = modeIndex();
    if (now == modeIndex_) return;
    modeIndex_ = now;
    Q_EMIT modeIndexChanged();
  });
  connect(&app_.proxies(), &ProxiesState::delaysChanged, this, &HomeController::delaysChanged);
}

HomeController::~HomeController() {
  if (delayFollow_) delayFollow_->cancel();
  // The listener captures a plain this, so it must go before the controller does; the Qt
  // connection ends by itself.
  app_.engine().removeListener(engineListener_);
}

int HomeController::storedLatencyOf(const std::string& name) const {
  const auto delay = proxyDelayOf(app_.proxies(), name, app_.config().currentSelectedMap());
  // A missing, running (0) or failed (-1) measurement all become 0 here.
  return delay && *delay > 0 ? static_cast<int>(*delay) : 0;
}

void HomeController::delaysChanged() {
  // The first change starts the wait and later ones neither restart nor extend it, so a steady
  // stream still reaches the screens. Changes at 0, 30 and 90 ms give one signal at about 100 ms,
  // which reads the values stored by then.
  if (delayFollow_ && delayFollow_->active()) return;
  QPointer<HomeController> self(this);
  delayFollow_ = clock().singleShot(kDelayFollow, [self] {
    if (!self) return;
    if (self->selectedProxy_) self->shownLatency_ = self->storedLatencyOf(self->selectedName_);
    Q_EMIT self->latenciesChanged();
  });
}

bool noNodeToChoose(AppController& app, const HomeController* home) {
  return app.proxies().groups().empty() || (home && home->allNodes().empty());
}

bool isGroupOrBuiltIn(const std::string& proxyType) {
  static constexpr std::string_view kinds[] = {"Selector", "URLTest",    "Fallback", "LoadBalance", "Relay", "Direct",
                                               "Reject",   "RejectDrop", "Pass",     "Compatible",  "Dns"};
  return std::find(std::begin(kinds), std::end(kinds), proxyType) != std::end(kinds);
}

std::string cardFlagCodeOf(const Proxy& proxy) {
  // The type is asked before the name: a Selector called "香港 01" gets the blank flag, not a
  // country's.
  return isGroupOrBuiltIn(proxy.type) ? std::string(kBlankFlag) : flagCodeOf(proxy.name);
}

int modeIndexOf(Mode mode) {
  switch (mode) {
    case Mode::rule: return 0;
    case Mode::global: return 1;
    default: return -1;
  }
}

int HomeController::modeIndex() const { return modeIndexOf(app_.engine().mode()); }

void HomeController::onStart() {
  // The base call schedules onReady. Constructing a controller does not install the regroup
  // callback; registering it does.
  PageController::onStart();
  onSubscriptionRefreshed();
}

const NodeList& HomeController::nodesForRegion(int tab) const {
  static const NodeList empty;
  switch (tab) {
    case 0: return allNodes_;
    case 1: return eastAsiaNodes_;
    case 2: return northAmericaNodes_;
    case 3: return europeNodes_;
    case 4: return otherNodes_;
    default: return empty;
  }
}

// Looked up at each call and not kept, so a holder that was removed and registered anew is picked
// up.
NodeListController& HomeController::nodeListController() {
  if (auto* c = registry_.find<NodeListController>()) return *c;
  return registry_.put(std::make_unique<NodeListController>());
}

// This refers to the live list, which a regrouping empties, so it must not be used across a
// co_await.
const NodeList& HomeController::currentNodes() { return nodesForRegion(nodeListController().regionTab()); }

// A position in a filtered result is not a position in the current list, which is what selectNode
// expects; indexOfNode translates a name back.
NodeList HomeController::filterNodes(const std::optional<std::string>& text) {
  const NodeList& list = currentNodes();
  if (!text) return list;
  NodeList out;
  for (const auto& e : list)
    if (e.proxy.name.find(*text) != std::string::npos) out.push_back(e);
  return out;
}

int HomeController::indexOfNode(const std::optional<std::string>& name) {
  const NodeList& list = currentNodes();
  if (!name) return -1;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].proxy.name == *name) return static_cast<int>(i);
  return -1;
}

NodeEntry HomeController::newEntry(const Proxy& proxy, const std::optional<std::string>& groupNow) {
  return NodeEntry{nextSerial(), proxy, groupNow.value_or("")};
}

void HomeController::addNodeToRegion(const Proxy& proxy, const std::optional<std::string>& groupNow) {
  // Region groups without a list of their own, such as 南美 or 东南亚, and names missing from the table
  // go to otherNodes_, so each call adds to exactly one list. allNodes_ is left to the caller.
  const std::string region = regionOf(proxy.name);
  NodeList& list = region == "东亚"   ? eastAsiaNodes_
                   : region == "北美" ? northAmericaNodes_
                   : region == "欧洲" ? europeNodes_
                                      : otherNodes_;
  list.push_back(newEntry(proxy, groupNow));
}

// Tells no listener, and leaves the selection alone so that regroupNow can compare it with the new
// nodes.
void HomeController::clearLists() {
  for (NodeList* l : {&allNodes_, &eastAsiaNodes_, &northAmericaNodes_, &europeNodes_, &otherNodes_}) l->clear();
}

void HomeController::clearNodeLists() {
  clearLists();
  update();
}

Task<> HomeController::regroupNodes() {
  // Not a coroutine: the work is handed to the runner, so a regrouping asked for while another
  // waits starts only after it.
  // A controller removed while its turn waits regroups nothing.
  return regroupRunner_.run([self = QPointer<HomeController>(this)]() -> Task<> {
    // This lambda is a plain function that must return a task, so a deleted controller is answered
    // with an empty coroutine that finishes at once.
    if (!self) return []() -> Task<> { co_return; }();
    return self->regroupNow();
  });
}

Task<> HomeController::regroupNow() {
  QPointer<HomeController> self(this);
  clearLists();
  // Copied because the loop waits inside its body, and the stored groups may be replaced during
  // those waits.
  const std::vector<Group> groups = app_.proxies().groups();
  if (groups.empty()) {
    const std::string message = "节点错误 [ND01]";
    if (ui_.toast)
      ui_.toast(message);
    else
      consolePrint("toast (screens not built yet): " + message);
    crypto::writeAppLog(QStringLiteral("节点数组为空"));
  }
  for (const Group& group : groups) {
    // If no group has this name, the lists stay empty while nodeGroup_ and the selection keep
    // their old values.
    if (group.name != kNodeGroup) continue;
    nodeGroup_ = group;
    std::vector<std::string> names;
    std::string leftOut;
    for (const Proxy& member : group.all) {
      names.push_back(member.name);
      if (skippedMember(member.name)) {
        leftOut += (leftOut.empty() ? "" : ", ") + member.name;
        continue;
      }
      addNodeToRegion(member, group.now);
      allNodes_.push_back(newEntry(member, group.now));
    }
    // Not a silent loss: the log says which members the lists leave out, and why.
    if (!leftOut.empty())
      consolePrint(
          "节点选择: not in the node lists (automatic choice and direct members are chosen by the core, not "
          "by hand; they are still latency-tested): " +
          leftOut);
    if (isFirstLoad_) {
      auto store = co_await desktop::AppPreferences::instance().store();
      if (!self) co_return;
      std::optional<std::string> last;
      if (store) last = store->getString(kLastProxyKey);
      // An empty list has nothing to select: the first selection waits for a list with nodes.
      if (!currentNodes().empty()) {
        // A saved name at place 3 of the current list gives 3; no saved name, or one not in the
        // list, gives -1 and so the first node.
        const int index = indexOfNode(last);
        // Spawned, not awaited, so the delay tests do not wait for the core to take the selection.
        spawn(selectNode(index == -1 ? 0 : index), "selectNode");
        update();
        isFirstLoad_ = false;
        clock().singleShot(kSettleDelay, [self] {
          // Checked again when the timer fires, so the signal goes out once; nothing lowers the
          // flag afterwards.
          if (!self || self->nodesReady_) return;
          self->nodesReady_ = true;
          Q_EMIT self->nodesReadyChanged();
        });
      }
      // Also runs when no node could be selected, so an empty list does not leave the loading
      // display open.
      if (ui_.closeLoading) ui_.closeLoading();
    } else if (!selectedName_.empty() && !allNodes_.empty() && !hasNode(allNodes_, selectedName_)) {
      // A new profile without the selected node: the core's group no longer has it, so the
      // screens would show a node that is not used. The first node of the list takes its place,
      // or the first of all when the region shown has none left.
      if (!currentNodes().empty())
        spawn(selectNode(0), "selectNode");
      else
        spawn(selectProxy(allNodes_.front().proxy, -1), "selectNode");
      update();
    }
    Task<> tests = testProxiesDelay(app_, std::move(names));
    // Awaited, so the runner starts the next regrouping only after these tests.
    co_await std::move(tests);
    if (!self) co_return;
  }
}

Task<> HomeController::selectNode(int index) {
  const NodeList& list = currentNodes();
  if (index < 0 || static_cast<std::size_t>(index) >= list.size())
    throw ArgumentError("node index " + std::to_string(index) + " is outside the list of " +
                        std::to_string(list.size()));
  // A copy, since the entry may be cleared while the selection waits.
  Proxy proxy = list[index].proxy;
  Task<> select = selectProxy(std::move(proxy), index);
  co_await std::move(select);
}

Task<> HomeController::selectProxy(Proxy proxy, int index) {
  // Set before the first wait and not rolled back if saving or the core fails. update() is not
  // called here; regroupNow does that itself after starting a selection.
  selectedIndex_ = index;
  selectedProxy_ = proxy;
  selectedName_ = proxy.name;
  shownLatency_ = storedLatencyOf(proxy.name);
  // Any mode other than global is treated as rule, so a choice made in direct mode goes to rule
  // mode's group. Read before the wait, it keeps the target fixed if the mode changes meanwhile.
  const Mode mode = app_.engine().mode() == Mode::global ? Mode::global : Mode::rule;
  consolePrint("切换节点：" + textOf(mode) + " " + proxy.name + "  ----- 选择的延时：" + std::to_string(shownLatency_));
  QPointer<HomeController> self(this);
  auto store = co_await desktop::AppPreferences::instance().store();
  try {
    if (store) store->setString(kLastProxyKey, proxy.name);
  } catch (const std::exception& e) {
    // An unwritable preferences file loses the choice for the next start, not the selection.
    consolePrint(std::string("cannot save the chosen node: ") + e.what());
  }
  // app_ is a member, so even reaching the app needs a living controller.
  if (!self) co_return;
  const std::string group = nodeGroupOf(mode);
  co_await app_.changeProxy(group, proxy.name);
}

Task<> HomeController::switchMode(Mode mode) {
  if (mode != Mode::rule && mode != Mode::global)
    throw ArgumentError(std::string("a mode switch takes rule or global, not ") + std::string(nameOf(mode)));
  // The node the screens show as selected: its index counts in the region list it was chosen
  // from, and the tab shown now may hold another node at that place, or none.
  if (selectedProxy_) {
    // A local copy of the name stays valid if another selection replaces selectedProxy_ during the
    // switch.
    const std::string name = selectedProxy_->name;
    co_await app_.switchMode(mode, name);
  } else {
    // No node to select: the mode still changes, and the core keeps the group's own choice.
    app_.engine().setMode(mode);
    // Runs on its own; only applyMode is waited for.
    spawn(app_.global().applySettings(true), "applySettings");
    co_await app_.applyMode(mode);
  }
}

void HomeController::onSubscriptionRefreshed() {
  crypto::writeAppLog(QStringLiteral("订阅刷新节点的通知！"));
  // The callback may outlive this controller, so it holds a guarded pointer and then does nothing
  // when called.
  nodeRegroupCallback(app_) = [self = QPointer<HomeController>(this)]() -> Task<> {
    if (!self) return []() -> Task<> { co_return; }();
    return self->regroupNodes();
  };
  AppController* app = &app_;
  // The timer guards the app and not the controller, so the return to rule mode happens even if
  // the controller is removed within the delay.
  QPointer<AppController> appGuard(app);
  clock().singleShot(kSettleDelay, [appGuard] {
    if (!appGuard) return;
    appGuard->engine().setMode(Mode::rule);
    spawn(appGuard->applyMode(Mode::rule), "applyMode");
  });
}

}  // namespace vantorel::app::pages
