#include "ui/main/proxy_tab_model.h"

#include <QQmlEngine>

#include "control/app_controller.h"
#include "control/shell.h"
#include "pages/country_region_table.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "ui/main/home_tab_model.h"

namespace vantorel::app::ui {

namespace {

const pages::NodeList& noNodes() {
  static const pages::NodeList empty;
  return empty;
}

}  // namespace

int NodeGridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

// An index out of range or an unknown role yields an invalid QVariant. The 64-bit numbers are cast
// to qint64 because std::int64_t is long on some platforms, a type QVariant has no constructor of
// its own for.
QVariant NodeGridModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Row& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case NameRole: return QString::fromStdString(r.name);
    case FlagRole: return QString::fromStdString(r.flag);
    case LatencyRole: return static_cast<qint64>(r.latency);
    case ColorRole: return QString::fromLatin1(latencyLook(r.latency).color);
    case IconRole: return QString::fromLatin1(latencyLook(r.latency).icon);
    case SelectedRole: return r.selected;
    case SerialRole: return static_cast<qint64>(r.serial);
    default: return {};
  }
}

QHash<int, QByteArray> NodeGridModel::roleNames() const {
  return {{NameRole, "name"},      {FlagRole, "flagCode"},     {LatencyRole, "latency"}, {ColorRole, "latencyColor"},
          {IconRole, "speedIcon"}, {SelectedRole, "selected"}, {SerialRole, "serial"}};
}

// Serials alone decide whether the nodes are the same: 3, 5, 8 with a new delay for 5 is a data
// change, while 5, 3, 8 is a reset.
void NodeGridModel::setRows(std::vector<Row> rows) {
  bool sameNodes = rows.size() == rows_.size();
  for (std::size_t i = 0; sameNodes && i < rows.size(); ++i) sameNodes = rows[i].serial == rows_[i].serial;
  if (sameNodes) {
    // Two empty lists compare equal and end here, so count() - 1 below is at least 0.
    if (rows == rows_) return;
    rows_ = std::move(rows);
    Q_EMIT dataChanged(index(0), index(count() - 1));
    return;
  }
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  Q_EMIT countChanged();
}

ProxyTabModel::ProxyTabModel(AppController& app, pages::HomeController* home, Shell& shell, ProxyTabActions actions,
                             QObject* parent)
    : QObject(parent), app_(app), home_(home), shell_(shell), actions_(std::move(actions)) {
  // The grid model is a member: QML reads it through a property and must never own it.
  grid_.setParent(this);
  QQmlEngine::setObjectOwnership(&grid_, QQmlEngine::CppOwnership);
  // The whole tab follows the home controller: regroupings, selections, a finished latency test.
  if (home_) {
    connect(home_, &Notifier::changed, this, &ProxyTabModel::rebuild);
    // The cards show the stored delays whenever they change (the test round after every
    // regrouping, "测速").
    connect(home_, &pages::HomeController::latenciesChanged, this, &ProxyTabModel::rebuild);
  }
  rebuild();
}

int ProxyTabModel::regionTab() const {
  return home_ ? const_cast<pages::HomeController&>(*home_).nodeListController().regionTab() : 0;
}

// A search result takes precedence over the region's list. The reference points into filtered_ or
// the controller's own list, so use it at once and do not keep it across an update.
const pages::NodeList& ProxyTabModel::displayed() {
  if (filtered_) return *filtered_;
  if (!home_) return noNodes();
  return home_->currentNodes();
}

void ProxyTabModel::rebuild() {
  const pages::NodeList& list = displayed();
  const std::string selected = home_ ? home_->selectedName() : std::string();
  const StringMap selectedMap = app_.config().currentSelectedMap();
  std::vector<NodeGridModel::Row> rows;
  rows.reserve(list.size());
  for (const pages::NodeEntry& e : list) {
    // A delay of 87 stays 87; no delay, 0 and a failed test's negative value all become 0.
    const auto delay = pages::proxyDelayOf(app_.proxies(), e.proxy.name, selectedMap);
    rows.push_back({e.serial, e.proxy.name, pages::cardFlagCodeOf(e.proxy), delay && *delay > 0 ? *delay : 0,
                    !selected.empty() && selected == e.proxy.name});
  }
  grid_.setRows(std::move(rows));
  Q_EMIT changed();
}

void ProxyTabModel::tapRegion(int tab) {
  if (!home_ || tab < 0 || tab > 4) return;
  home_->nodeListController().setRegionTab(tab);
  // filtered_ must be dropped before the update, or displayed() would go on returning the old
  // search result.
  filtered_.reset();
  home_->update();
}

void ProxyTabModel::searchKeyword(const QString& text) {
  if (!home_) return;
  consolePrint("输入搜索关键字：" + text.toStdString());
  home_->nodeListController().setRegionTab(0);
  // filtered_ holds its own copy, so a later regrouping does not alter it; the next search, a
  // region tap or clearing the search replaces or drops it.
  filtered_ = home_->filterNodes(text.toStdString());
  home_->update();
}

void ProxyTabModel::searchCleared() {
  if (!home_) return;
  home_->nodeListController().setRegionTab(0);
  filtered_.reset();
  home_->update();
}

void ProxyTabModel::tapNode(int row) {
  if (!home_ || row < 0 || row >= grid_.count()) return;
  // A copy, not a reference: update() below can rebuild the grid's rows while card.name is still
  // needed for the toast.
  const NodeGridModel::Row card = grid_.rows()[static_cast<std::size_t>(row)];
  consolePrint("点选的proxy的id：" + std::to_string(card.serial));
  // Looked up by name because the row counts within the grid's list, and row 2 of a search result
  // need not be index 2 of the controller's list.
  const int index = home_->indexOfNode(card.name);
  if (index < 0) {
    // The lists were rebuilt since the card was drawn: nothing to select, nothing sent.
    consolePrint("the tapped node is no longer in the list: " + card.name);
    return;
  }
  spawn(home_->selectNode(index), "selectNode");
  home_->update();
  shell_.toast("已切换到" + card.name + "节点");
}

void ProxyTabModel::refresh() { spawn(onRefreshTap(), "onRefreshTap"); }

void ProxyTabModel::latencyTest() { spawn(onLatencyTestTap(), "onLatencyTestTap"); }

void ProxyTabModel::status(const std::string& message, int s, int seconds) {
  if (actions_.showStatusDialog)
    actions_.showStatusDialog(message, s, seconds);
  else
    consolePrint("status dialog (not built yet): " + message);
}

Task<> ProxyTabModel::onRefreshTap() {
  if (refreshing_) co_return;
  refreshing_ = true;
  Q_EMIT refreshingChanged();
  status("刷新中", 0, 10);
  std::weak_ptr<int> alive = life_;
  AppController* app = &app_;
  auto finish = [this, alive] {
    if (alive.expired()) return;
    refreshing_ = false;
    Q_EMIT refreshingChanged();
  };
  bool downloaded = false;
  try {
    if (!actions_.refreshNodes) throw AppError("refreshing the nodes: not built yet");
    // A core that ended would leave the refresh waiting out each request's time-out.
    Task<> core = app->ensureCore();
    co_await std::move(core);
    Task<bool> run = actions_.refreshNodes();
    downloaded = co_await std::move(run);
  } catch (...) {
    // The refresh reports its own failures; one that escapes still ends the run.
    reportUncaught("refreshNodes", std::current_exception());
  }
  if (alive.expired()) co_return;
  // The regrouping refilled the lists in place: the grid shows them now.
  if (home_) home_->update();
  // Refreshed means the subscription came and there is a node to choose: the cached profile that
  // stands in for a failed download keeps the old nodes, which is no refresh.
  const bool failed = !downloaded || pages::noNodeToChoose(*app, home_);
  status(failed ? "刷新失败" : "已刷新", failed ? 2 : 1, 2);
  finish();
}

Task<> ProxyTabModel::onLatencyTestTap() {
  status("测速中", 0, 10);
  std::weak_ptr<int> alive = life_;
  // A core that ended would time every node out: each would show a failed test.
  Task<> core = app_.ensureCore();
  co_await std::move(core);
  if (alive.expired()) co_return;
  Task<> test = pages::testGroupDelays(app_);
  co_await std::move(test);
  if (alive.expired()) co_return;
  status("已测速", 1, 2);
  if (home_) home_->update();
}

void ProxyTabModel::tvLatencyTest() { spawn(tvLatencyTestRun(), "tvLatencyTest"); }

void ProxyTabModel::tvRefresh() { spawn(tvRefreshRun(), "tvRefresh"); }

Task<> ProxyTabModel::tvLatencyTestRun() {
  std::weak_ptr<int> alive = life_;
  Shell* shell = &shell_;
  Task<> test = pages::testGroupDelays(app_);
  co_await std::move(test);
  if (alive.expired()) co_return;
  if (home_) home_->update();
  shell->toast("延迟测试完成");
}

Task<> ProxyTabModel::tvRefreshRun() {
  std::weak_ptr<int> alive = life_;
  AppController* app = &app_;
  Shell* shell = &shell_;
  bool downloaded = false;
  try {
    if (!actions_.refreshNodes) throw AppError("refreshing the nodes: not built yet");
    Task<bool> run = actions_.refreshNodes();
    downloaded = co_await std::move(run);
  } catch (...) {
    reportUncaught("refreshNodes", std::current_exception());
  }
  if (alive.expired()) co_return;
  shell->toast(!downloaded || pages::noNodeToChoose(*app, home_) ? "代理列表获取失败" : "代理列表获取成功");
  co_await sleepFor(std::chrono::seconds(1));
  if (alive.expired()) co_return;
  if (home_) home_->update();
}

}  // namespace vantorel::app::ui
