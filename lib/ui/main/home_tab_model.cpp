#include "ui/main/home_tab_model.h"

#include <algorithm>

#include <cmath>

#include "account/endpoints.h"
#include "control/app_controller.h"
#include "control/shell.h"
#include "pages/country_region_table.h"
#include "pages/home_controller.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::ui {

using namespace std::chrono_literals;

namespace {

// The circle shows "连接中..." at least this long after the tap, and proxying starts after the
// shorter delay.
constexpr auto kConnectingShown = 2000ms;
constexpr auto kConnectDelay = 1500ms;

// Shown until the plan card has loaded. The keys must match those of planInfoOf, since readers
// look values up by name.
QVariantMap initialPlanInfo() {
  return {{"packageName", QStringLiteral("未购买套餐")},
          {"expireDay", QString()},
          {"percent", 0.0},
          {"used", QStringLiteral("0.0")},
          {"total", QStringLiteral("1.0")}};
}

QVariantMap planInfoOf(const account::PlanCard& card) {
  return {{"packageName", QString::fromStdString(card.packageName)},
          {"expireDay", QString::fromStdString(card.expireDay)},
          {"percent", card.percent},
          {"used", QString::fromStdString(card.used)},
          {"total", QString::fromStdString(card.total)}};
}

// The card's amounts are texts. Empty or unreadable text, infinity and NaN count as 0, so the
// arithmetic on them stays finite.
double numberOf(const QVariant& v) {
  bool ok = false;
  const double d = v.toString().trimmed().toDouble(&ok);
  return ok && std::isfinite(d) ? d : 0.0;
}

}  // namespace

LatencyLook latencyLook(std::int64_t measuredMs) {
  // The boundaries sit where the half-delay display had them (150 and 500 shown ms).
  const char* color = measuredMs <= 1001 ? "#02CE8D" : "#FF6600";
  // Halved in whole numbers, 300 gives 150 and 1001 still gives 500, hence the odd upper limit. So
  // 299 gets pc_speed.png, 300 to 1001 pc_speed3.png, both green, and 1002 pc_speed2.png in
  // orange.
  const char* icon = measuredMs < 300 ? "pc_speed.png" : measuredMs <= 1001 ? "pc_speed3.png" : "pc_speed2.png";
  return {color, icon};
}

QString planTrafficText(const QVariantMap& planInfo) {
  const QVariant totalV = planInfo.value("total");
  const QVariant usedV = planInfo.value("used");
  const double total = numberOf(totalV);
  const double used = numberOf(usedV);
  // The amounts are in GB. A total of 2048 with 512 used reads "0.50TB / 2.00TB"; the total alone
  // picks the unit for both. Below 1024 the card's own texts are shown unrounded, such as "0.0GB /
  // 1.0GB".
  if (total >= 1024) {
    return QString::number(used / 1024, 'f', 2) + "TB / " + QString::number(total / 1024, 'f', 2) + "TB";
  }
  return usedV.toString() + "GB / " + totalV.toString() + "GB";
}

HomeTabModel::HomeTabModel(AppController& app, pages::HomeController* home, Shell& shell, HomeTabActions actions,
                           QObject* parent)
    : QObject(parent),
      app_(app),
      home_(home),
      shell_(shell),
      actions_(std::move(actions)),
      planInfo_(initialPlanInfo()) {
  // Something else may run proxying already (auto-run at start, the tray): the circle shows it.
  lastRunning_ = app_.runtime().isStart();
  if (lastRunning_) {
    isOn_ = true;
    status_ = QVConnectStatus::connected;
    connectedReported();
  }
  runtimeListener_ = app_.runtime().addListener([this] { followRunState(); });
  modeIndex_ = std::max(pages::modeIndexOf(app_.engine().mode()), 0);
  engineListener_ = app_.engine().addListener([this] { followMode(); });
  if (home_) {
    connect(home_, &Notifier::changed, this, &HomeTabModel::nodeChanged);
    connect(home_, &pages::HomeController::latenciesChanged, this, &HomeTabModel::nodeChanged);
  }

  spawn(loadHomeData(), "loadHomeData");
  std::weak_ptr<int> alive = life_;
  tickTimer_ = clock().singleShot(1s, [this, alive] {
    if (alive.expired()) return;
    app_.trafficTick() = [this, alive] {
      if (!alive.expired()) trafficTick();
    };
  });
}

// The listeners capture this model and must be removed by hand. Qt drops the connections to home_
// itself, and the tick left in the app goes quiet through its weak pointer.
HomeTabModel::~HomeTabModel() {
  if (tickTimer_) tickTimer_->cancel();
  app_.runtime().removeListener(runtimeListener_);
  app_.engine().removeListener(engineListener_);
}

QString HomeTabModel::speedText(const char* key, const char* fallback) const {
  auto it = speedTexts_.find(key);
  return QString::fromStdString(it == speedTexts_.end() ? std::string(fallback) : it->second);
}

// Only the newest sample is shown. Without samples the map becomes empty, and speedText then
// answers with its caller's fallback.
void HomeTabModel::trafficTick() {
  const auto& samples = app_.runtime().trafficSamples();
  std::map<std::string, std::string> texts;
  if (samples && !samples->empty()) {
    const Traffic& last = samples->back();
    const UnitValue up = toUnitValue(last.up);
    const UnitValue down = toUnitValue(last.down);
    texts = {{"uploadSpeed", up.value},
             {"uploadUnit", std::string(nameOf(up.unit))},
             {"downloadSpeed", down.value},
             {"downloadUnit", std::string(nameOf(down.unit))}};
  }
  speedTexts_ = std::move(texts);
  Q_EMIT speedsChanged();
}

QString HomeTabModel::nodeName() const {
  if (!home_ || !home_->selectedProxy()) return QStringLiteral("默认");
  return QString::fromStdString(home_->selectedName());
}

// Without a selected node the code is derived from the displayed name.
QString HomeTabModel::flagCode() const {
  if (home_ && home_->selectedProxy()) return QString::fromStdString(pages::cardFlagCodeOf(*home_->selectedProxy()));
  return QString::fromStdString(pages::flagCodeOf(nodeName().toStdString()));
}

int HomeTabModel::latency() const { return home_ ? home_->shownLatency() : 0; }

QString HomeTabModel::latencyColor() const { return QString::fromLatin1(latencyLook(latency()).color); }

// A supplied planClass function takes precedence over the account state. No value means the usage
// is not known yet, which hasPlan treats like having no plan.
std::optional<std::int64_t> HomeTabModel::currentPlanClass() const {
  if (actions_.planClass) return actions_.planClass();
  const auto& usage = account::AccountState::instance().usage;
  if (!usage) return std::nullopt;
  return usage->planClass;
}

bool HomeTabModel::hasPlan() const {
  const auto planClass = currentPlanClass();
  return planClass && *planClass >= 1;
}

void HomeTabModel::openWebSite() {
  // Both failures are thrown inside the try, so a missing address and a refused launch are
  // reported the same way.
  const std::string url = actions_.webSiteUrl;
  try {
    if (url.empty()) throw notBuilt("the web site address");
    if (!shell_.openUrl(url)) throw AppError("Could not launch " + url);
  } catch (...) {
    reportUncaught("openWebSite", std::current_exception());
  }
}

void HomeTabModel::setStatus(QVConnectStatus s) {
  if (s == status_) return;
  status_ = s;
  Q_EMIT connectStatusChanged();
}

void HomeTabModel::connectedReported() { actions_.startHeartbeat(); }

void HomeTabModel::disconnectReported() {
  actions_.stopHeartbeat();
  consolePrint("关闭心跳------------------------------");
}

void HomeTabModel::onConnectTap() {
  // A tap while connecting (or while the stop is under way) would race the pending steps.
  if (status_ == QVConnectStatus::connecting || disconnecting_) return;
  // Without a plan a tap to connect opens the web site; a plan that lapsed while connected still
  // lets the user disconnect.
  if (!isOn_ && !hasPlan()) {
    openWebSite();
    return;
  }
  isOn_ = !isOn_;
  consolePrint(std::string("当前一键加速按钮的状态：") + (isOn_ ? "true" : "false"));
  if (!isOn_) {
    spawn(disconnectFlow(), "disconnect");
    return;
  }
  setStatus(QVConnectStatus::connecting);
  spawn(connectFlow(), "connect");
}

Task<> HomeTabModel::connectFlow() {
  std::weak_ptr<int> alive = life_;
  const std::int64_t tappedAt = clock().monotonicMillis();
  const auto planClass = currentPlanClass();
  consolePrint("开始连接------------------------" + (planClass ? std::to_string(*planClass) : std::string("null")));
  co_await sleepFor(kConnectDelay);
  if (alive.expired()) co_return;
  std::exception_ptr failure;
  try {
    co_await app_.updateStatus(true);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  if (failure) {
    // Proxying did not start: the circle goes back, and the user learns why.
    isOn_ = false;
    setStatus(QVConnectStatus::wait);
    shell_.toast("连接失败：" + errorText(failure));
    reportUncaught("connect", failure);
    co_return;
  }
  connectedReported();
  const std::int64_t left = kConnectingShown.count() - (clock().monotonicMillis() - tappedAt);
  if (left > 0) {
    co_await sleepFor(std::chrono::milliseconds(left));
    if (alive.expired()) co_return;
  }
  if (!app_.global().isStarted()) {
    // The run ended while the circle still turned (its core died, or a stop came from elsewhere):
    // the run-state listener left the circle to this flow, which shows what is.
    isOn_ = false;
    disconnectReported();
    setStatus(QVConnectStatus::wait);
    co_return;
  }
  setStatus(QVConnectStatus::connected);
}

Task<> HomeTabModel::disconnectFlow() {
  std::weak_ptr<int> alive = life_;
  // Raised before the status returns to wait, because a tap in that state would otherwise start
  // connecting while the stop is still running. It also makes followRunState ignore the change
  // this stop causes.
  disconnecting_ = true;
  disconnectReported();
  setStatus(QVConnectStatus::wait);
  std::exception_ptr failure;
  try {
    co_await app_.updateStatus(false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  disconnecting_ = false;
  if (failure) {
    shell_.toast("断开连接失败：" + errorText(failure));
    reportUncaught("disconnect", failure);
  }
}

void HomeTabModel::followRunState() {
  // A stop (or a core that ended) empties the samples, and no tick follows it: the speeds go
  // back to none rather than showing the run's last second.
  const auto& samples = app_.runtime().trafficSamples();
  if (!speedTexts_.empty() && (!samples || samples->empty())) trafficTick();
  const bool running = app_.runtime().isStart();
  const bool changed = running != lastRunning_;
  lastRunning_ = running;
  // Our own connect and disconnect set the circle themselves.
  if (status_ == QVConnectStatus::connecting || disconnecting_) return;
  // The run time comes with the second polling cycle: a run that ends before it (its core died)
  // never sets it, and only the run's own start time tells that it is gone.
  const bool ended = changed || !app_.global().isStarted();
  if (changed && running && status_ == QVConnectStatus::wait) {
    isOn_ = true;
    setStatus(QVConnectStatus::connected);
    connectedReported();
  } else if (!running && ended && status_ == QVConnectStatus::connected) {
    isOn_ = false;
    disconnectReported();
    setStatus(QVConnectStatus::wait);
  }
}

void HomeTabModel::followMode() {
  const int index = pages::modeIndexOf(app_.engine().mode());
  if (index < 0 || index == modeIndex_) return;  // no item for the mode: the selector stays
  modeIndex_ = index;
  Q_EMIT modeIndexChanged();
}

void HomeTabModel::chooseMode(int index) {
  if (index != 0 && index != 1) return;
  if (index != modeIndex_) {
    modeIndex_ = index;
    Q_EMIT modeIndexChanged();
  }
  spawn(actions_.onModeSelected(index), "onModeSelected");
}

void HomeTabModel::selectModeFromTray(int index) {
  if (index != 0 && index != 1) return;
  chooseMode(index);
}

void HomeTabModel::openPlansPage() { spawn(actions_.openPlansPage(), "openPlansPage"); }

Task<> HomeTabModel::loadHomeData() {
  std::weak_ptr<int> alive = life_;
  auto load = actions_.loadPlanCardData;
  const account::PlanCard card = co_await load();
  if (alive.expired()) co_return;
  planInfo_ = planInfoOf(card);
  Q_EMIT planInfoChanged();

  auto fetch = actions_.fetchSubscription;
  auto check = actions_.checkForUpdate;
  const bool withPlan = [&] {
    const auto planClass = currentPlanClass();
    return planClass && *planClass > 0;
  }();
  spawn(
      [](bool withPlan, std::function<Task<>()> fetch, std::function<Task<>()> check) -> Task<> {
        if (withPlan) {
          co_await fetch();
        }
        co_await check();
      }(withPlan, std::move(fetch), std::move(check)),
      "loadHomeData");
}

}  // namespace vantorel::app::ui
