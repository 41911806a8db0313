#pragma once
// The tray icon and its menu: the open, connect, mode and quit items rebuilt from the run state,
// the login state and the chosen mode. The platform's tray sits behind `Tray`; tests use a fake.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/selector.h"
#include "model/state_records.h"
#include "runtime/async.h"

namespace vantorel::app {
class Config;
class ZelvoConfig;
class ProxiesState;
class RuntimeState;
}  // namespace vantorel::app

namespace vantorel::app::shell {

struct TrayMenuItem {
  enum class Kind { normal, checkbox, submenu, separator };
  int id = 0;
  Kind kind = Kind::normal;
  std::string label;
  bool checked = false;
  bool disabled = false;
  std::vector<TrayMenuItem> submenu;
  std::function<void(const TrayMenuItem&)> action;
};
using TrayMenu = std::vector<TrayMenuItem>;

// Finds the item with the id, descending into submenus; none when there is none.
const TrayMenuItem* findTrayItem(const TrayMenu& menu, int id);

enum class TrayEventKind { leftDown, leftUp, rightDown, rightUp, menuItemClick };
struct TrayEvent {
  TrayEventKind kind = TrayEventKind::leftDown;
  int itemId = 0;  // menuItemClick only
};

// The platform's tray. Every call comes on the UI thread.
class Tray {
 public:
  using Listener = std::function<void(const TrayEvent&)>;
  virtual ~Tray() = default;
  virtual Task<> removeIcon() = 0;
  // The image is drawn as a mask (the desktop tints it).
  virtual Task<> setIcon(const QString& imagePath) = 0;
  virtual Task<> setToolTip(const QString& text) = 0;
  virtual Task<> setContextMenu(const TrayMenu& menu) = 0;
  // Shows the installed menu at the pointer.
  virtual void popUpContextMenu() = 0;
  // The tray's events; one listener at a time, none to remove it.
  void setListener(Listener l) { listener_ = std::move(l); }

 protected:
  void emitEvent(const TrayEvent& e) {
    if (listener_) listener_(e);
  }

 private:
  Listener listener_;
};

// What the menu shows besides the tray state.
struct TrayInputs {
  bool loggedIn = false;
  bool running = false;
  int modeIndex = 0;  // 0 smart, 1 global, -1 neither (direct)
  bool nodesReady = false;
  bool operator==(const TrayInputs&) const = default;
};

// What the items do. Each may be empty (the item then does nothing).
struct TrayActions {
  std::function<void()> showWindow;
  // The connect circle's tap, through the home tab on screen; nothing without one.
  std::function<void()> connectTap;
  // The home tab's mode selector; nothing without one.
  std::function<void(int)> selectMode;
  std::function<void()> exitApp;
  // After an item's action: rendering resumed at once and its pause scheduled again.
  std::function<void()> afterItemAction;
};

// The menu for the inputs. The connect and mode items stay greyed until the nodes are grouped, so
// the menu can always be opened and "退出" is always there.
TrayMenu buildTrayItems(const TrayInputs& in, const TrayActions& actions);

class TrayMenuHandlers {
 public:
  static constexpr const char* kToolTip = "VantorelApp";

  TrayMenuHandlers(Tray& tray, std::function<TrayInputs()> inputs, TrayActions actions, QString iconPath);
  ~TrayMenuHandlers();
  TrayMenuHandlers(const TrayMenuHandlers&) = delete;
  TrayMenuHandlers& operator=(const TrayMenuHandlers&) = delete;

  // Sets the icon and tooltip again (a forced one removes the icon first), then installs a menu
  // built from the current inputs. Rebuilds never overlap; of those waiting only the newest runs,
  // and a forced request that a later one replaces still forces it.
  Task<> updateTray(bool force = false);
  // The tray's listener: a press on the icon opens the menu (rebuilt first when the login state,
  // the run state, the mode index or the grouping changed since it was built, as these reach the
  // menu only through explicit rebuilds), a menu click runs its item.
  void handleTrayEvent(const TrayEvent& event);
  const TrayMenu& installedMenu() const { return menu_; }

 private:
  Task<> build();
  Task<> initTrayIcon(bool force);

  Tray& tray_;
  std::function<TrayInputs()> inputs_;
  TrayActions actions_;
  QString iconPath_;
  TrayMenu menu_;
  std::optional<TrayInputs> builtFor_;
  LatestWinsRunner runner_;
  bool pendingForce_ = false;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// The tray state of the holders.
TrayState trayStateOf(const ProxiesState& proxies, const RuntimeState& runtime, const Config& config,
                      const ZelvoConfig& engine);

// Rebuilds the menu (not forced) whenever the selected tray state changes by value; registers the
// tray's listener for its life.
class TrayScope {
 public:
  TrayScope(Tray& tray, TrayMenuHandlers& handlers, ProxiesState& proxies, RuntimeState& runtime, Config& config,
            ZelvoConfig& engine);
  ~TrayScope();

 private:
  Tray& tray_;
  std::unique_ptr<Selector<TrayState>> selector_;
};

}  // namespace vantorel::app::shell
