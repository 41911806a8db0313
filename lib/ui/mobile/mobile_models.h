#pragma once
// The phone and tablet screens' models: the home page (connect circle, mode switch, node card),
// the plan card with its hourly refresh, the node tiles of the proxies page and the search page.
// What belongs to the account side comes in as MobileActions; the app controller drives the core.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/replies.h"
#include "model/enums.h"
#include "pages/home_controller.h"
#include "runtime/async.h"
#include "runtime/clock.h"

namespace vantorel::app {
class AppController;
class Shell;
}  // namespace vantorel::app

namespace vantorel::app::ui {

// The account side of the phone screens. The host fills every action (tests fill those they do
// not watch with ones that do nothing); only planClass may be empty.
struct MobileActions {
  // The plan class of the current usage record; none before the usage was fetched.
  std::function<std::optional<std::int64_t>()> planClass;
  // The plan card's two reads; none when the request failed (the account side toasts it).
  std::function<Task<std::optional<account::UserInfo>>()> fetchUserProfile;
  std::function<Task<std::optional<account::UsageInfo>>()> fetchUsage;
  // Stores the usage record as the app's current one (the plan gate reads it).
  std::function<void(const account::UsageInfo&)> storeUsage;
  // The main page's start: the plan record, the subscription, the update check.
  std::function<Task<account::PlanCard>()> loadPlanCardData;
  std::function<Task<>()> fetchSubscription;
  std::function<Task<>()> checkForUpdate;
  std::function<void()> startHeartbeat;
  std::function<void()> stopHeartbeat;
  // The phone mode switch: 0 smart, 1 global (switch, toast, base address; no tray).
  std::function<Task<>(int)> onModeSelected;
  std::function<Task<>()> openPlansPage;
  // False when the subscription did not download (a cached profile may stand in for it).
  std::function<Task<bool>()> refreshNodes;
  // The tools page's logout: the login page, "login_action" "0", the node lists emptied.
  std::function<Task<>()> logout;
  std::string webSiteUrl;
};

// The latency classes of the node tiles, numbered in the order of the core's latency levels. The
// boundaries are in measured milliseconds (the tiles show the measured delay).
enum class LatencyClass { low = 0, middle = 1, high = 2, timeout = 3 };
LatencyClass latencyClassOf(std::optional<std::int64_t> measuredMs);
// "images/proxy/signal1.png" .. "signal4.png" for class numbers 0 .. 3.
QString latencySignalImage(LatencyClass c);
// Green for low and middle, orange for high, red for timeout.
QString latencyColor(LatencyClass c);
// A tile's latency text: the number and "ms", or "Timeout" for none or a negative one.
QString latencyText(std::optional<std::int64_t> latency);

// The node card's latency: below 1024 ms the milliseconds and "ms", else seconds with two decimals
// at most and one at least ("1.02", "1.5", "2.0") and "s".
struct ValueAndUnit {
  QString value;
  QString unit;
  bool operator==(const ValueAndUnit&) const = default;
};
ValueAndUnit nodeCardLatency(int ms);
// A speed: the whole part of the value text ("976.56" -> "976") and the unit, lower case, with
// "/s" ("kb/s").
ValueAndUnit speedText(const std::string& valueText, TrafficUnit unit);
// A figure rounded to two decimals, trailing zeros dropped down to one decimal: 0.0, 12.3, 12.34.
QString shortDecimal(double v);

class MobileHomeModel final : public QObject {
  Q_OBJECT
  // 0 wait, 1 connecting, 2 connected.
  Q_PROPERTY(int connectStatus READ connectStatusIndex NOTIFY connectStatusChanged)
  Q_PROPERTY(bool on READ isOn NOTIFY connectStatusChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY connectStatusChanged)
  Q_PROPERTY(int modeOption READ modeOption NOTIFY modeOptionChanged)
  Q_PROPERTY(bool hasNode READ hasNode NOTIFY nodeChanged)
  Q_PROPERTY(QString nodeName READ nodeName NOTIFY nodeChanged)
  Q_PROPERTY(QString flagCode READ flagCode NOTIFY nodeChanged)
  Q_PROPERTY(QString latencyValue READ latencyValue NOTIFY nodeChanged)
  Q_PROPERTY(QString latencyUnit READ latencyUnit NOTIFY nodeChanged)
  Q_PROPERTY(QString uploadValue READ uploadValue NOTIFY speedsChanged)
  Q_PROPERTY(QString uploadUnit READ uploadUnit NOTIFY speedsChanged)
  Q_PROPERTY(QString downloadValue READ downloadValue NOTIFY speedsChanged)
  Q_PROPERTY(QString downloadUnit READ downloadUnit NOTIFY speedsChanged)

 public:
  // Installs its traffic tick on the app controller at once (the latest installed is called).
  MobileHomeModel(AppController& app, pages::HomeController* home, Shell& shell, MobileActions actions,
                  QObject* parent = nullptr);
  ~MobileHomeModel() override;

  QVConnectStatus connectStatus() const { return status_; }
  int connectStatusIndex() const { return static_cast<int>(status_); }
  bool isOn() const { return isOn_; }
  // A connect or disconnect is under way: taps on the circle are ignored.
  bool busy() const { return busy_; }
  int modeOption() const { return modeOption_; }

  bool hasNode() const;
  QString nodeName() const;
  QString flagCode() const;
  QString latencyValue() const { return nodeCardLatency(latency()).value; }
  QString latencyUnit() const { return nodeCardLatency(latency()).unit; }
  int latency() const;
  QString uploadValue() const { return up_.value; }
  QString uploadUnit() const { return up_.unit; }
  QString downloadValue() const { return down_.value; }
  QString downloadUnit() const { return down_.unit; }

  // The connect circle.
  Q_INVOKABLE void onConnectTap();
  // The mode switch: every tap calls the handler, also on the selected option.
  Q_INVOKABLE void onModeSelected(int index);
  // The newest traffic sample's speeds (a zero sample when there is none).
  void trafficTick();

 Q_SIGNALS:
  void connectStatusChanged();
  void modeOptionChanged();
  void nodeChanged();
  void speedsChanged();

 private:
  bool hasPlan() const;
  void setStatus(QVConnectStatus s);
  Task<> connectFlow();
  Task<> disconnectFlow();

  AppController& app_;
  QPointer<pages::HomeController> home_;
  Shell& shell_;
  MobileActions actions_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  QVConnectStatus status_ = QVConnectStatus::wait;
  bool isOn_ = false;
  bool busy_ = false;
  int modeOption_ = 0;
  ValueAndUnit up_{QStringLiteral("0"), QStringLiteral("b/s")};
  ValueAndUnit down_{QStringLiteral("0"), QStringLiteral("b/s")};
};

// The plan card: read at once and then every hour while the card exists.
class PlanCardModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasPlanName READ hasPlanName NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(QString trafficText READ trafficText NOTIFY changed)
  Q_PROPERTY(double barValue READ barValue NOTIFY changed)
  Q_PROPERTY(QString expiryText READ expiryText NOTIFY changed)

 public:
  static constexpr std::chrono::seconds kRefreshInterval{3600};

  PlanCardModel(MobileActions actions, QObject* parent = nullptr);
  ~PlanCardModel() override;

  bool hasPlanName() const { return planName_.has_value(); }
  QString planName() const { return planName_.value_or(QString()); }
  QString buttonText() const;
  QString trafficText() const;
  double barValue() const;
  QString expiryText() const { return expiry_; }
  int refreshes() const { return refreshes_; }

  // refreshPlanInfo: the profile (plan name, expiry), then the usage (used share and GB).
  Task<> refresh();
  Q_INVOKABLE void openPlansPage();

 Q_SIGNALS:
  void changed();

 private:
  void arm();

  MobileActions actions_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  TimerPtr timer_;
  int refreshes_ = 0;
  std::optional<account::UserInfo> user_;
  std::optional<QString> planName_;
  QString expiry_;
  double usedShare_ = 0;  // 1 - the unused fraction, 0 until the usage answer
  double usedGb_ = 0;
};

// The rows of a node list: one tile each.
class NodeTileModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    NameRole = Qt::UserRole + 1,
    FlagRole,
    LatencyTextRole,
    LatencyClassRole,
    SignalRole,
    ColorRole,
    SelectedRole
  };
  struct Row {
    std::string name;
    std::optional<std::int64_t> latency;
    bool selected = false;
    // The flag set's code of the row's picture (pages::cardFlagCodeOf).
    std::string flag;
    bool operator==(const Row&) const = default;
  };

  explicit NodeTileModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }
  // The same names in the same order only change their data (the list keeps its place).
  void setRows(std::vector<Row> rows);
  const std::vector<Row>& rows() const { return rows_; }

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<Row> rows_;
};

// The proxies tab: the region list of the home controller as tiles.
class MobileProxiesModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int regionTab READ regionTab NOTIFY changed)
  Q_PROPERTY(QObject* tiles READ tiles CONSTANT)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)

 public:
  MobileProxiesModel(AppController& app, pages::HomeController* home, Shell& shell, MobileActions actions,
                     QObject* parent = nullptr);

  int regionTab() const;
  QObject* tiles() { return &tiles_; }
  NodeTileModel& tileModel() { return tiles_; }
  bool empty() const { return tiles_.count() == 0; }

  Q_INVOKABLE void tapRegion(int tab);
  // Selects row i of the current region list, with the toast naming it.
  Q_INVOKABLE void tapTile(int row);
  Q_INVOKABLE void refresh() { spawn(onRefreshTap(), "onMobileRefreshTap"); }
  Q_INVOKABLE void latencyTest() { spawn(onLatencyTestTap(), "latencyTest"); }

  Task<> onRefreshTap();
  Task<> onLatencyTestTap();

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  AppController& app_;
  QPointer<pages::HomeController> home_;
  Shell& shell_;
  MobileActions actions_;
  NodeTileModel tiles_;
  TimerPtr updateTimer_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The search page: the nodes of the all-regions list whose name holds the query (case-sensitive),
// with their raw delay.
class ProxySearchModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* tiles READ tiles CONSTANT)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)

 public:
  ProxySearchModel(AppController& app, pages::HomeController* home, QObject* parent = nullptr);
  QObject* tiles() { return &tiles_; }
  NodeTileModel& tileModel() { return tiles_; }
  bool empty() const { return tiles_.count() == 0; }
  Q_INVOKABLE void searchNodes(const QString& query);

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  AppController& app_;
  QPointer<pages::HomeController> home_;
  NodeTileModel tiles_;
  std::vector<Proxy> results_;
};

}  // namespace vantorel::app::ui
