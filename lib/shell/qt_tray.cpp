#include "shell/qt_tray.h"

#include <QAction>
#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::shell {

namespace {
void addItems(QMenu* menu, const TrayMenu& items, const std::function<void(int)>& onClick) {
  for (const TrayMenuItem& i : items) {
    switch (i.kind) {
      case TrayMenuItem::Kind::separator: menu->addSeparator(); break;
      case TrayMenuItem::Kind::submenu: {
        QMenu* sub = menu->addMenu(QString::fromStdString(i.label));
        sub->setEnabled(!i.disabled);
        addItems(sub, i.submenu, onClick);
        break;
      }
      case TrayMenuItem::Kind::normal:
      case TrayMenuItem::Kind::checkbox: {
        QAction* a = menu->addAction(QString::fromStdString(i.label));
        if (i.kind == TrayMenuItem::Kind::checkbox) {
          a->setCheckable(true);
          a->setChecked(i.checked);
        }
        a->setEnabled(!i.disabled);
        const int id = i.id;
        QObject::connect(a, &QAction::triggered, a, [onClick, id] { onClick(id); });
        break;
      }
    }
  }
}
}  // namespace

std::unique_ptr<QMenu> makeQMenu(const TrayMenu& items, const std::function<void(int)>& onClick) {
  auto menu = std::make_unique<QMenu>();
  addItems(menu.get(), items, onClick);
  return menu;
}

QtTray::QtTray(QObject* parent) : QObject(parent) {}

// Defined here because the header only forward-declares QMenu and QSystemTrayIcon, and unique_ptr
// needs the complete types to delete them.
QtTray::~QtTray() = default;

void QtTray::ensureIcon() {
  if (icon_) return;
  icon_ = std::make_unique<QSystemTrayIcon>();
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
      case QSystemTrayIcon::Trigger:
      case QSystemTrayIcon::DoubleClick:
        emitEvent({TrayEventKind::leftDown, 0});
        emitEvent({TrayEventKind::leftUp, 0});
        break;
      case QSystemTrayIcon::Context:
        emitEvent({TrayEventKind::rightDown, 0});
        emitEvent({TrayEventKind::rightUp, 0});
        break;
      default: break;
    }
  });
}

Task<> QtTray::removeIcon() {
  if (icon_) icon_->hide();
  icon_.reset();
  iconPath_.clear();
  co_return;
}

Task<> QtTray::setIcon(const QString& imagePath) {
  const bool fresh = !icon_;
  ensureIcon();
  if (fresh || imagePath != iconPath_) {
    // Read with the format its name says and no detection from the content: otherwise Qt asks
    // every image-format plug-in whether it knows the file, loading four libraries before the
    // first frame.
    QImageReader reader(imagePath, QFileInfo(imagePath).suffix().toLower().toLatin1());
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    if (image.isNull())
      throw AppError("tray: the icon " + imagePath.toStdString() +
                     " does not load: " + reader.errorString().toStdString());
    QIcon icon(QPixmap::fromImage(image));
    // A mask: the desktop tints it to suit its panel.
    icon.setIsMask(true);
    iconPath_ = imagePath;
    icon_->setIcon(icon);
  }
  if (!icon_->isVisible()) icon_->show();
  if (!noHostTold_ && !QSystemTrayIcon::isSystemTrayAvailable()) {
    // Otherwise nothing tells why no icon shows; the host's poll brings it when a tray starts.
    noHostTold_ = true;
    consolePrint(
        "tray: no system tray on this desktop (no notification area is running); the icon and its menu "
        "appear when one starts");
  }
  co_return;
}

Task<> QtTray::setToolTip(const QString& text) {
  ensureIcon();
  // Compared with the icon's own text, not toolTip_: an icon made anew after removeIcon has no
  // tooltip, while toolTip_ still holds the old one.
  if (icon_->toolTip() != text) icon_->setToolTip(text);
  toolTip_ = text;
  co_return;
}

Task<> QtTray::setContextMenu(const TrayMenu& items) {
  // Clicks are routed by id through the listener, against the menu the app installed.
  auto menu = makeQMenu(items, [this](int id) { emitEvent({TrayEventKind::menuItemClick, id}); });
  if (menu_ && menu_->isVisible()) menu_->hide();
  // An open menu may be the sender of the click that rebuilt it: delete it later.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(menu);
  co_return;
}

void QtTray::popUpContextMenu() {
  if (!menu_) return;
  QPoint at = QCursor::pos();
  // Opens at the icon's lower left corner where the platform reports its geometry, otherwise at
  // the mouse pointer. popup() returns at once and does not wait for a choice.
  if (icon_ && icon_->geometry().isValid()) at = icon_->geometry().bottomLeft();
  menu_->popup(at);
}

}  // namespace vantorel::app::shell
