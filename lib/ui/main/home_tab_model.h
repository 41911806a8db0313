#pragma once
// The home tab of the main window: the connect circle with its three states, the upload and
// download speeds, the plan card's record, the mode selector and the selected node. Connecting
// and disconnecting go through AppController::updateStatus; what belongs to the account side
// (heartbeat, plan data, subscription, mode rule, plans page) comes in as HomeTabActions.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "account/replies.h"
#include "model/enums.h"
#include "runtime/async.h"

namespace vantorel::app {
class AppController;
class Shell;
namespace pages {
class HomeController;
}
}  // namespace vantorel::app

namespace vantorel::app::ui {

// The account side of the home tab. The host fills every action (tests fill those they do not
// watch with ones that do nothing); only planClass may be empty.
struct HomeTabActions {
  // The plan class of the current usage record; none before the usage was fetched. Empty: the
  // usage kept by the account calls (account::AccountState).
  std::function<std::optional<std::int64_t>()> planClass;
  std::function<Task<account::PlanCard>()> loadPlanCardData;
  std::function<Task<>()> fetchSubscription;
  std::function<Task<>()> checkForUpdate;
  // The heartbeat of a connected run.
  std::function<void()> startHeartbeat;
  std::function<void()> stopHeartbeat;
  // The mode switch of the selector: 0 smart (rule), 1 global.
  std::function<Task<>(int)> onModeSelected;
  std::function<Task<>()> openPlansPage;
  // The product web site, opened instead of connecting when the user has no plan.
  std::string webSiteUrl;
};

// Colour and speed icon of a latency, by the measured delay in milliseconds.
struct LatencyLook {
  const char* color;  // "#02CE8D" or "#FF6600"
  const char* icon;   // "pc_speed.png", "pc_speed3.png" or "pc_speed2.png"
};
LatencyLook latencyLook(std::int64_t measuredMs);

// The traffic line of the plan card: "12.34GB / 100GB", or in TB from a total of 1024 GB on
// ("1.50TB / 2.00TB"). A figure that is no number reads as 0.
QString planTrafficText(const QVariantMap& planInfo);

class HomeTabModel final : public QObject {
  Q_OBJECT
  // 0 wait, 1 connecting, 2 connected.
  Q_PROPERTY(int connectStatus READ connectStatusIndex NOTIFY connectStatusChanged)
  Q_PROPERTY(QString uploadSpeed READ uploadSpeed NOTIFY speedsChanged)
  Q_PROPERTY(QString uploadUnit READ uploadUnit NOTIFY speedsChanged)
  Q_PROPERTY(QString downloadSpeed READ downloadSpeed NOTIFY speedsChanged)
  Q_PROPERTY(QString downloadUnit READ downloadUnit NOTIFY speedsChanged)
  Q_PROPERTY(QVariantMap planInfo READ planInfo NOTIFY planInfoChanged)
  Q_PROPERTY(QString planTrafficText READ planTrafficTextOf NOTIFY planInfoChanged)
  Q_PROPERTY(QString nodeName READ nodeName NOTIFY nodeChanged)
  Q_PROPERTY(QString flagCode READ flagCode NOTIFY nodeChanged)
  Q_PROPERTY(int latency READ latency NOTIFY nodeChanged)
  Q_PROPERTY(QString latencyColor READ latencyColor NOTIFY nodeChanged)
  Q_PROPERTY(int modeIndex READ modeIndex NOTIFY modeIndexChanged)
  Q_PROPERTY(QStringList modeItems READ modeItems CONSTANT)

 public:
  // Starts at once: the home data load, and the traffic tick installed a second later.
  HomeTabModel(AppController& app, pages::HomeController* home, Shell& shell, HomeTabActions actions,
               QObject* parent = nullptr);
  ~HomeTabModel() override;

  QVConnectStatus connectStatus() const { return status_; }
  int connectStatusIndex() const { return static_cast<int>(status_); }
  bool isOn() const { return isOn_; }

  // The speed record as stored: {"speed": "0", "unit": "kb"} at first, then the four keys of the
  // last sample, or nothing when there was none.
  const std::map<std::string, std::string>& speedTexts() const { return speedTexts_; }
  QString uploadSpeed() const { return speedText("uploadSpeed", "0"); }
  QString uploadUnit() const { return speedText("uploadUnit", "kb"); }
  QString downloadSpeed() const { return speedText("downloadSpeed", "0"); }
  QString downloadUnit() const { return speedText("downloadUnit", "kb"); }

  const QVariantMap& planInfo() const { return planInfo_; }
  QString planTrafficTextOf() const { return planTrafficText(planInfo_); }

  // The selected node's name, "默认" without one; its flag code; its measured delay.
  QString nodeName() const;
  QString flagCode() const;
  int latency() const;
  QString latencyColor() const;

  int modeIndex() const { return modeIndex_; }
  QStringList modeItems() const { return {QStringLiteral("智能模式"), QStringLiteral("全局模式")}; }

  // The tap on the connect circle (and the tray's connect item). Ignored while connecting.
  Q_INVOKABLE void onConnectTap();
  // A choice in the mode menu: 0 smart, 1 global.
  Q_INVOKABLE void chooseMode(int index);
  // The tray's mode items: the same choice without the menu, and the home controller's mode index.
  void selectModeFromTray(int index);
  // The plan card's button.
  Q_INVOKABLE void openPlansPage();

  // The plan record, then (with a plan) the subscription and the update check. Run once at start.
  Task<> loadHomeData();
  // Stores the speeds of the newest traffic sample (the tick the polling runs).
  void trafficTick();

 Q_SIGNALS:
  void connectStatusChanged();
  void speedsChanged();
  void planInfoChanged();
  void nodeChanged();
  void modeIndexChanged();

 private:
  QString speedText(const char* key, const char* fallback) const;
  bool hasPlan() const;
  std::optional<std::int64_t> currentPlanClass() const;
  void openWebSite();
  void setStatus(QVConnectStatus s);
  void connectedReported();
  void disconnectReported();
  Task<> connectFlow();
  Task<> disconnectFlow();
  void followRunState();
  void followMode();

  AppController& app_;
  QPointer<pages::HomeController> home_;
  Shell& shell_;
  HomeTabActions actions_;
  // Work that outlives the model (timers, flows) checks this before touching it.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  QVConnectStatus status_ = QVConnectStatus::wait;
  bool isOn_ = false;
  bool disconnecting_ = false;
  bool lastRunning_ = false;
  std::map<std::string, std::string> speedTexts_{{"speed", "0"}, {"unit", "kb"}};
  QVariantMap planInfo_;
  int modeIndex_ = 0;
  std::uint64_t runtimeListener_ = 0;
  std::uint64_t engineListener_ = 0;
  TimerPtr tickTimer_;
};

}  // namespace vantorel::app::ui
