/*
 * Turns controller state into the text, colours and rows that the phone screens bind to, and
 * carries taps back. The home, proxies and search models listen to a home controller and read it
 * again when it signals; the plan card instead pulls its figures through the account actions, at
 * once and then on a timer. Slow work runs in coroutines that may outlive their model, so they
 * take a weak copy of life_ before the first await and test it before touching members again. Node
 * lists reach the views as rows handed to a tile model.
 */
#include "ui/mobile/mobile_models.h"

#include <QQmlEngine>

#include <cmath>

#include "control/app_controller.h"
#include "control/shell.h"
#include "model/enum_support.h"
#include "model/traffic.h"
#include "pages/country_region_table.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::ui {

using namespace std::chrono_literals;

namespace {

// Shown as half the measured delay these were 100 and 300 ms: the same nodes stay in each class.
constexpr std::int64_t kLowUpTo = 201;
// Both bounds are inclusive and fit whole-number halving: 201 / 2 is 100 and 601 / 2 is 300, while
// 202 and 602 halve to 101 and 301 and fall in the next class.
constexpr std::int64_t kMiddleUpTo = 601;

}  // namespace

// The bounds are tested from the lowest up, so 0 and 201 are low, 202 and 601 middle, 602 high.
// None and negative values must be caught first, or -1 would pass as low.
LatencyClass latencyClassOf(std::optional<std::int64_t> measuredMs) {
  if (!measuredMs || *measuredMs < 0) return LatencyClass::timeout;
  if (*measuredMs <= kLowUpTo) return LatencyClass::low;
  if (*measuredMs <= kMiddleUpTo) return LatencyClass::middle;
  return LatencyClass::high;
}

// The pictures are numbered from 1 and the classes from 0, hence the + 1: high (2) gives
// signal3.png. Renumbering LatencyClass would pick other pictures.
QString latencySignalImage(LatencyClass c) {
  return QStringLiteral("images/proxy/signal%1.png").arg(static_cast<int>(c) + 1);
}

QString latencyColor(LatencyClass c) {
  switch (c) {
    case LatencyClass::low:
    case LatencyClass::middle: return QStringLiteral("#02CE8D");
    case LatencyClass::high: return QStringLiteral("#FF6600");
    // Leaves the switch for the return below, which also serves a value outside the enum, so every
    // path gives a colour.
    case LatencyClass::timeout: break;
  }
  return QStringLiteral("#F5222D");
}

QString latencyText(std::optional<std::int64_t> latency) {
  if (!latency || *latency < 0) return QStringLiteral("Timeout");
  return QString::number(*latency) + QStringLiteral("ms");
}

// Rounds, prints exactly two decimals, then drops at most one zero: 2 becomes "2.00" and then
// "2.0", while 12.34 stays. NaN and infinity are shown as 0.0.
QString shortDecimal(double v) {
  if (!std::isfinite(v)) v = 0;
  QString s = QString::number(std::round(v * 100) / 100, 'f', 2);
  if (s.endsWith(QLatin1Char('0'))) s.chop(1);
  // A small negative such as -0.001 rounds to minus zero and arrives here as "-0.0"; this takes
  // off the sign.
  if (s == QLatin1String("-0.0")) s = QStringLiteral("0.0");
  return s;
}

// The switch is at 1024 but the divisor is 1000, so 1000 to 1023 still read as milliseconds, and
// 1024 becomes 1.024, shown as "1.02".
ValueAndUnit nodeCardLatency(int ms) {
  if (ms < 1024) return {QString::number(ms), QStringLiteral("ms")};
  return {shortDecimal(ms / 1000.0), QStringLiteral("s")};
}

ValueAndUnit speedText(const std::string& valueText, TrafficUnit unit) {
  bool ok = false;
  const double v = QString::fromStdString(valueText).trimmed().toDouble(&ok);
  // Text that is not a number counts as 0. The finite test also keeps NaN and infinity away from
  // the cast to long long, which is undefined for them.
  const double whole = ok && std::isfinite(v) ? std::trunc(v) : 0;
  return {
      QString::number(static_cast<long long>(whole)),
      QString::fromLatin1(nameOf(unit).data(), static_cast<int>(nameOf(unit).size())).toLower() + QStringLiteral("/s")};
}

// ---- home page

MobileHomeModel::MobileHomeModel(AppController& app, pages::HomeController* home, Shell& shell, MobileActions actions,
                                 QObject* parent)
    : QObject(parent), app_(app), home_(home), shell_(shell), actions_(std::move(actions)) {
  if (home_) {
    connect(home_, &Notifier::changed, this, &MobileHomeModel::nodeChanged);
    connect(home_, &pages::HomeController::latenciesChanged, this, &MobileHomeModel::nodeChanged);
  }
  std::weak_ptr<int> alive = life_;
  // The app controller keeps this callback and the destructor does not take it back, so a tick can
  // come after the model is gone; the weak pointer turns that tick into nothing.
  app_.trafficTick() = [this, alive] {
    if (!alive.expired()) trafficTick();
  };
}

MobileHomeModel::~MobileHomeModel() = default;

bool MobileHomeModel::hasNode() const { return home_ && home_->selectedProxy().has_value(); }

QString MobileHomeModel::nodeName() const {
  if (!hasNode()) return QStringLiteral("默认");
  return QString::fromStdString(home_->selectedProxy()->name);
}

QString MobileHomeModel::flagCode() const {
  return hasNode() ? QString::fromStdString(pages::cardFlagCodeOf(*home_->selectedProxy())) : QString();
}

int MobileHomeModel::latency() const { return home_ ? home_->shownLatency() : 0; }

void MobileHomeModel::trafficTick() {
  const auto& samples = app_.runtime().trafficSamples();
  Traffic last;
  if (samples && !samples->empty()) last = samples->back();
  const UnitValue up = toUnitValue(last.up);
  const UnitValue down = toUnitValue(last.down);
  up_ = speedText(up.value, up.unit);
  down_ = speedText(down.value, down.unit);
  Q_EMIT speedsChanged();
}

// An unset planClass action, a usage record not fetched yet and class 0 all count as no plan.
bool MobileHomeModel::hasPlan() const {
  const auto planClass = actions_.planClass ? actions_.planClass() : std::nullopt;
  return planClass && *planClass >= 1;
}

// Signals only a real change of status. isOn_ and busy_ share connectStatusChanged, so the methods
// that change them emit it themselves as well.
void MobileHomeModel::setStatus(QVConnectStatus s) {
  if (s == status_) return;
  status_ = s;
  Q_EMIT connectStatusChanged();
}

// Branches on isOn_, the wanted state, not on the status. Both flags are set before the flow is
// spawned, so a second tap finds busy_ already true. Without a plan the tap opens the web site and
// the circle stays off.
void MobileHomeModel::onConnectTap() {
  // One run at a time: a tap while connecting or disconnecting would race its steps.
  if (busy_) return;
  if (!isOn_) {
    if (!hasPlan()) {
      const std::string url = actions_.webSiteUrl;
      try {
        if (url.empty()) throw notBuilt("the web site address");
        if (!shell_.openUrl(url)) throw AppError("Could not launch " + url);
      } catch (...) {
        reportUncaught("openWebSite", std::current_exception());
      }
      return;
    }
    isOn_ = true;
    busy_ = true;
    setStatus(QVConnectStatus::connecting);
    Q_EMIT connectStatusChanged();
    spawn(connectFlow(), "connect");
    return;
  }
  isOn_ = false;
  busy_ = true;
  setStatus(QVConnectStatus::wait);
  Q_EMIT connectStatusChanged();
  spawn(disconnectFlow(), "disconnect");
}

// Keeps the exception instead of handling it in the catch, so one lifetime check serves success
// and failure alike. The heartbeat starts only after the core reported no error.
Task<> MobileHomeModel::connectFlow() {
  std::weak_ptr<int> alive = life_;
  std::exception_ptr failure;
  try {
    co_await app_.updateStatus(true);
  } catch (...) {
    failure = std::current_exception();
  }
  // shell_ and actions_ are members too, so once the model is gone not even the toast may be
  // reached.
  if (alive.expired()) co_return;
  busy_ = false;
  if (failure) {
    // Proxying did not start: back to wait, and the user learns why.
    isOn_ = false;
    setStatus(QVConnectStatus::wait);
    Q_EMIT connectStatusChanged();
    shell_.toast("连接失败：" + errorText(failure));
    reportUncaught("connect", failure);
    co_return;
  }
  setStatus(QVConnectStatus::connected);
  Q_EMIT connectStatusChanged();
  actions_.startHeartbeat();
}

// The tap has already set isOn_ to false and the status to wait, so only busy_ changes here.
// setStatus would stay silent, and the explicit signal is what lets the circle take taps again.
Task<> MobileHomeModel::disconnectFlow() {
  std::weak_ptr<int> alive = life_;
  std::exception_ptr failure;
  try {
    co_await app_.updateStatus(false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  busy_ = false;
  Q_EMIT connectStatusChanged();
  if (failure) {
    shell_.toast("断开连接失败：" + errorText(failure));
    reportUncaught("disconnect", failure);
  }
  actions_.stopHeartbeat();
}

// The option moves before the action has run, so the switch shows the choice at once. Indexes
// other than 0 and 1 are dropped.
void MobileHomeModel::onModeSelected(int index) {
  if (index != 0 && index != 1) return;
  if (index != modeOption_) {
    modeOption_ = index;
    Q_EMIT modeOptionChanged();
  }
  spawn(actions_.onModeSelected(index), "onMobileModeSelected");
}

// ---- plan card

PlanCardModel::PlanCardModel(MobileActions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  spawn(refresh(), "refreshPlanInfo");
  arm();
}

PlanCardModel::~PlanCardModel() {
  // The hourly refresh ends with the card.
  if (timer_) timer_->cancel();
}

// A one-shot timer that arms its successor when it fires. The hour therefore runs from firing to
// firing without waiting for refresh() to answer, and a failed read is tried again at the next
// one.
void PlanCardModel::arm() {
  std::weak_ptr<int> alive = life_;
  timer_ = clock().singleShot(kRefreshInterval, [this, alive] {
    if (alive.expired()) return;
    spawn(refresh(), "refreshPlanInfo");
    arm();
  });
}

// Compares the displayed name itself, so this literal ("no plan bought") has to match the wording
// of the tier name. Before the first profile planName_ is none, which is unequal and gives the
// renew text.
QString PlanCardModel::buttonText() const {
  return planName_ == QStringLiteral("未购买套餐") ? QStringLiteral("立即购买") : QStringLiteral("立即续费");
}

// The total is the profile's own text, while the used part is computed from the usage answer: 25
// used and a total of "100" read "25.0GB / 100GB".
QString PlanCardModel::trafficText() const {
  const QString total = user_ ? QString::fromStdString(user_->totalTraffic) : QStringLiteral("0.0");
  return shortDecimal(usedGb_) + QStringLiteral("GB / ") + total + QStringLiteral("GB");
}

// Keeps the bar between 0.02 and 1.0: a share of 0.01 gives 0.02, and 1.3 gives 1.0.
double PlanCardModel::barValue() const {
  // Before the usage answer the used share is 0, so a fresh card shows the sliver.
  return usedShare_ > 0.02 ? std::min(usedShare_, 1.0) : 0.02;
}

// Makes two reads in a fixed order and signals after each, so the plan name shows without waiting
// for the usage. The actions are copied first because the card may be deleted during either await.
// Without a profile the usage is not asked for and the old figures stay.
Task<> PlanCardModel::refresh() {
  std::weak_ptr<int> alive = life_;
  ++refreshes_;
  auto fetchUser = actions_.fetchUserProfile;
  auto fetchUsage = actions_.fetchUsage;
  auto store = actions_.storeUsage;
  const std::optional<account::UserInfo> user = co_await fetchUser();
  if (alive.expired() || !user) co_return;  // the account side toasted the failure
  user_ = user;
  planName_ = QString::fromStdString(account::tierName(user->planClass));
  const QString expire = QString::fromStdString(user->classExpire);
  if (expire.size() > 10) expiry_ = expire.left(10);
  Q_EMIT changed();
  const std::optional<account::UsageInfo> usage = co_await fetchUsage();
  if (!usage) co_return;
  // Comes before the lifetime check because the record belongs to the whole app: it is stored even
  // if the card went away meanwhile.
  if (store) store(*usage);
  if (alive.expired()) co_return;
  usedShare_ = 1.0 - usage->unusedPercent / 100.0;
  // Bytes to GB by 1024 cubed: with 75 percent unused of 107374182400 bytes, 0.25 of 100 GB gives
  // 25.
  usedGb_ = (1.0 - usage->unusedPercent / 100.0) * usage->totalTraffic / 1073741824.0;
  Q_EMIT changed();
}

void PlanCardModel::openPlansPage() { spawn(actions_.openPlansPage(), "openPlansPage"); }

// ---- tiles

int NodeTileModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

// Text, class, picture and colour are all derived from the one stored latency, so they cannot
// disagree. A bad row or an unknown role gives an invalid QVariant.
QVariant NodeTileModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  const LatencyClass c = latencyClassOf(r.latency);
  switch (role) {
    case NameRole: return QString::fromStdString(r.name);
    case FlagRole: return QString::fromStdString(r.flag);
    case LatencyTextRole: return latencyText(r.latency);
    case LatencyClassRole: return static_cast<int>(c);
    case SignalRole: return latencySignalImage(c);
    case ColorRole: return latencyColor(c);
    case SelectedRole: return r.selected;
    default: return {};
  }
}

QHash<int, QByteArray> NodeTileModel::roleNames() const {
  return {{NameRole, "name"},
          {FlagRole, "flag"},
          {LatencyTextRole, "latencyText"},
          {LatencyClassRole, "latencyClass"},
          {SignalRole, "signal"},
          {ColorRole, "latencyColor"},
          {SelectedRole, "selected"}};
}

// Names are compared by position, and only when the sizes match, so rows_[i] stays in range. A
// reset makes views drop their items, so a mere change of delay or selection takes the loop below
// instead.
void NodeTileModel::setRows(std::vector<Row> rows) {
  bool sameNames = rows.size() == rows_.size();
  for (std::size_t i = 0; sameNames && i < rows.size(); ++i) sameNames = rows[i].name == rows_[i].name;
  if (!sameNames) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    Q_EMIT countChanged();
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Equal rows are skipped, so only tiles that differ are announced; dataChanged without a role
    // list stands for all roles.
    if (rows[i] == rows_[i]) continue;
    rows_[i] = std::move(rows[i]);
    const QModelIndex at = index(static_cast<int>(i));
    Q_EMIT dataChanged(at, at);
  }
}

// ---- proxies page

MobileProxiesModel::MobileProxiesModel(AppController& app, pages::HomeController* home, Shell& shell,
                                       MobileActions actions, QObject* parent)
    : QObject(parent), app_(app), home_(home), shell_(shell), actions_(std::move(actions)) {
  tiles_.setParent(this);
  // The tile model is a member, not a heap object, so the QML engine must never delete it.
  QQmlEngine::setObjectOwnership(&tiles_, QQmlEngine::CppOwnership);
  if (home_) {
    connect(home_, &Notifier::changed, this, &MobileProxiesModel::rebuild);
    connect(home_, &pages::HomeController::latenciesChanged, this, &MobileProxiesModel::rebuild);
  }
  rebuild();
}

// The cast is there because nodeListController() cannot be called on a const controller.
int MobileProxiesModel::regionTab() const {
  return home_ ? const_cast<pages::HomeController&>(*home_).nodeListController().regionTab() : 0;
}

// Builds the full row list each time and leaves it to setRows to find what changed. Without a
// controller the tiles are emptied. The test for an empty selection keeps an unnamed node from
// being marked when nothing is selected.
void MobileProxiesModel::rebuild() {
  std::vector<NodeTileModel::Row> rows;
  if (home_) {
    const pages::NodeList& list = home_->currentNodes();
    const std::string& selected = home_->selectedName();
    const StringMap selectedMap = app_.config().currentSelectedMap();
    rows.reserve(list.size());
    for (const pages::NodeEntry& e : list) {
      // No measured delay and a failed test (-1) both show 0, in the low class.
      const auto delay = pages::proxyDelayOf(app_.proxies(), e.proxy.name, selectedMap);
      rows.push_back({e.proxy.name, delay && *delay > 0 ? *delay : 0, !selected.empty() && selected == e.proxy.name,
                      pages::cardFlagCodeOf(e.proxy)});
    }
  }
  tiles_.setRows(std::move(rows));
  Q_EMIT changed();
}

// Tabs 0 to 4 are accepted. The tab is set before update(), so whatever listens to the update
// reads the new region.
void MobileProxiesModel::tapRegion(int tab) {
  if (!home_ || tab < 0 || tab > 4) return;
  home_->nodeListController().setRegionTab(tab);
  home_->update();
}

void MobileProxiesModel::tapTile(int row) {
  if (!home_ || row < 0 || row >= tiles_.count()) return;
  // A copy, not a reference: a rebuild set off by the calls below may replace the rows while the
  // toast still needs the name.
  const std::string name = tiles_.rows()[static_cast<std::size_t>(row)].name;
  // The tile's row of the current list; a list rebuilt since the tile was drawn selects nothing.
  const pages::NodeList& list = home_->currentNodes();
  if (static_cast<std::size_t>(row) >= list.size() || list[static_cast<std::size_t>(row)].proxy.name != name) {
    consolePrint("the tapped node is no longer in the list: " + name);
    return;
  }
  spawn(home_->selectNode(row), "selectNode");
  home_->update();
  shell_.toast("已切换到" + name + "节点");
}

// Everything needed after the await is copied to locals, because the result is toasted even when
// the page has been closed meanwhile. An exception leaves downloaded false and so ends in the
// failure toast.
Task<> MobileProxiesModel::onRefreshTap() {
  std::weak_ptr<int> alive = life_;
  auto refresh = actions_.refreshNodes;
  AppController* app = &app_;
  Shell* shell = &shell_;
  QPointer<pages::HomeController> home = home_;
  bool downloaded = false;
  try {
    downloaded = co_await refresh();
  } catch (...) {
    reportUncaught("refreshNodes", std::current_exception());
  }
  // Success needs both a finished download and a node to choose from.
  shell->toast(!downloaded || pages::noNodeToChoose(*app, home) ? "代理列表获取失败" : "代理列表获取成功");
  if (alive.expired()) co_return;
  // The callback holds only the guarded controller pointer, not the model. The lifetime check
  // above is for updateTimer_, which is a member.
  updateTimer_ = clock().singleShot(1s, [home] {
    if (home) home->update();
  });
}

// The shell pointer is taken before the await so that the closing toast does not need the model;
// home_ is read only while the model lives.
Task<> MobileProxiesModel::onLatencyTestTap() {
  std::weak_ptr<int> alive = life_;
  Shell* shell = &shell_;
  Task<> test = pages::testGroupDelays(app_);
  co_await std::move(test);
  if (!alive.expired() && home_) home_->update();
  shell->toast("延迟测试完成");
}

// ---- search page

ProxySearchModel::ProxySearchModel(AppController& app, pages::HomeController* home, QObject* parent)
    : QObject(parent), app_(app), home_(home) {
  tiles_.setParent(this);
  QQmlEngine::setObjectOwnership(&tiles_, QQmlEngine::CppOwnership);
  if (home_) connect(home_, &Notifier::changed, this, &ProxySearchModel::rebuild);
}

// Matches the UTF-8 bytes of the query anywhere in the name; an empty query is found in every name
// and lists all nodes. The matches are kept as copies in results_.
void ProxySearchModel::searchNodes(const QString& query) {
  results_.clear();
  if (home_) {
    const std::string q = query.toStdString();
    for (const pages::NodeEntry& e : home_->allNodes()) {
      if (e.proxy.name.find(q) != std::string::npos) results_.push_back(e.proxy);
    }
  }
  rebuild();
}

// Runs after a search and on each controller change. It reads the delays again but does not repeat
// the search, so the set of tiles stays until the next query.
void ProxySearchModel::rebuild() {
  const StringMap selectedMap = app_.config().currentSelectedMap();
  std::vector<NodeTileModel::Row> rows;
  rows.reserve(results_.size());
  // The raw delay: none stays none ("Timeout"), as does a failed test.
  for (const Proxy& proxy : results_)
    rows.push_back({proxy.name, pages::proxyDelayOf(app_.proxies(), proxy.name, selectedMap), false,
                    pages::cardFlagCodeOf(proxy)});
  tiles_.setRows(std::move(rows));
  Q_EMIT changed();
}

}  // namespace vantorel::app::ui
