#pragma once
// The tray of Qt Widgets: a QSystemTrayIcon whose menu is not attached to it but popped up on
// its activation, so the app decides when it opens. Needs a QApplication.
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "shell/tray.h"

class QMenu;
class QSystemTrayIcon;

namespace vantorel::app::shell {

class QtTray final : public QObject, public Tray {
  Q_OBJECT

 public:
  explicit QtTray(QObject* parent = nullptr);
  ~QtTray() override;

  Task<> removeIcon() override;
  Task<> setIcon(const QString& imagePath) override;
  Task<> setToolTip(const QString& text) override;
  Task<> setContextMenu(const TrayMenu& menu) override;
  void popUpContextMenu() override;

  // The menu on screen (tests and the benchmark); none when none is installed.
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_.get(); }

 private:
  void ensureIcon();

  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> menu_;
  QString iconPath_;
  QString toolTip_;
  bool noHostTold_ = false;
};

// Builds a QMenu of the items; triggered actions call onClick with the item's id.
std::unique_ptr<QMenu> makeQMenu(const TrayMenu& items, const std::function<void(int)>& onClick);

}  // namespace vantorel::app::shell
