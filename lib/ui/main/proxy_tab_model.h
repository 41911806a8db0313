#pragma once
// The proxy tab of the main window: the region tabs, the search, the refresh and latency-test
// buttons and the grid of node cards. The grid reads NodeGridModel, a list model, so a GridView
// makes cards only for the rows in view however many nodes the subscription has.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pages/home_controller.h"
#include "runtime/async.h"

namespace vantorel::app {
class AppController;
class Shell;
}  // namespace vantorel::app

namespace vantorel::app::ui {

// What the tab needs beyond the app controller. An empty action fails with "... not built yet"
// when it is needed (printed).
struct ProxyTabActions {
  // Downloads the subscription again and applies it; reports its own failures. False when the
  // download failed (a cached profile may stand in for it).
  std::function<Task<bool>()> refreshNodes;
  // The status dialog "custom_dialog": status 0 working, 1 done, 2 failed; closes after seconds.
  std::function<void(const std::string& message, int status, int seconds)> showStatusDialog;
};

// The cards of the displayed list.
class NodeGridModel final : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, FlagRole, LatencyRole, ColorRole, IconRole, SelectedRole, SerialRole };

  explicit NodeGridModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return static_cast<int>(rows_.size()); }

  struct Row {
    std::int64_t serial = 0;
    std::string name;
    std::string flag;
    std::int64_t latency = 0;  // the measured delay; 0 for none or a failed test
    bool selected = false;
    bool operator==(const Row&) const = default;
  };
  // Replaces the rows: the same nodes in the same order only change their data (the grid keeps
  // its place); another list resets the model.
  void setRows(std::vector<Row> rows);
  const std::vector<Row>& rows() const { return rows_; }

 Q_SIGNALS:
  void countChanged();

 private:
  std::vector<Row> rows_;
};

class ProxyTabModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(int regionTab READ regionTab NOTIFY changed)
  Q_PROPERTY(QObject* nodes READ nodes CONSTANT)
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)

 public:
  ProxyTabModel(AppController& app, pages::HomeController* home, Shell& shell, ProxyTabActions actions,
                QObject* parent = nullptr);

  int regionTab() const;
  QObject* nodes() { return &grid_; }
  NodeGridModel& grid() { return grid_; }
  bool empty() const { return grid_.count() == 0; }
  bool refreshing() const { return refreshing_; }

  // The region buttons (0 all .. 4 other): that region's list, the search text left alone.
  Q_INVOKABLE void tapRegion(int tab);
  // A change of the search text: "全部" and the nodes of every region whose name holds the text.
  Q_INVOKABLE void searchKeyword(const QString& text);
  // The search's clear image: "全部" and every node.
  Q_INVOKABLE void searchCleared();
  // A tap on the card of that row: the node selected in the app and the core, and a toast. A row
  // whose node is no longer in the lists changes nothing.
  Q_INVOKABLE void tapNode(int row);
  // The buttons' actions, run after their animations.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void latencyTest();

  Task<> onRefreshTap();
  Task<> onLatencyTestTap();

  // The TV node list's buttons, which report by toasts: "延迟测试完成" after the test;
  // "代理列表获取成功" or "代理列表获取失败" after a refresh (by whether groups are left), the grid
  // shown again a second later. Each press runs (the TV page has no running flag).
  Q_INVOKABLE void tvLatencyTest();
  Q_INVOKABLE void tvRefresh();
  Task<> tvLatencyTestRun();
  Task<> tvRefreshRun();

 Q_SIGNALS:
  void changed();
  void refreshingChanged();

 private:
  // The rows of the displayed list, with the delays and the selection as they are now.
  void rebuild();
  const pages::NodeList& displayed();
  void status(const std::string& message, int status, int seconds);

  AppController& app_;
  QPointer<pages::HomeController> home_;
  Shell& shell_;
  ProxyTabActions actions_;
  NodeGridModel grid_;
  // A search's own list; none while the tab shows a region list itself (so a regrouping shows).
  std::optional<pages::NodeList> filtered_;
  bool refreshing_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace vantorel::app::ui
