#include "shell/tray.h"

#include "control/states.h"
#include "model/config.h"
#include "model/zelvo_config.h"
#include "runtime/console.h"

namespace vantorel::app::shell {

namespace {

// Starts at 1 because 0 is the default id of a TrayMenuItem and of a TrayEvent, so an event
// without an id matches no item here. Ids must stay unique, as findTrayItem stops at the first
// match.
enum ItemId { kOpen = 1, kSep1, kConnect, kSep2, kMode, kSmart, kGlobal, kSep3, kQuit };

TrayMenuItem separator(int id) {
  TrayMenuItem i;
  i.id = id;
  i.kind = TrayMenuItem::Kind::separator;
  return i;
}

TrayMenuItem item(int id, TrayMenuItem::Kind kind, std::string label, std::function<void(const TrayMenuItem&)> action) {
  TrayMenuItem i;
  i.id = id;
  i.kind = kind;
  i.label = std::move(label);
  i.action = std::move(action);
  return i;
}

}  // namespace

const TrayMenuItem* findTrayItem(const TrayMenu& menu, int id) {
  for (const TrayMenuItem& i : menu) {
    if (i.id == id) return &i;
    if (const TrayMenuItem* inner = findTrayItem(i.submenu, id)) return inner;
  }
  return nullptr;
}

TrayMenu buildTrayItems(const TrayInputs& in, const TrayActions& a) {
  using Kind = TrayMenuItem::Kind;
  TrayMenu menu;
  auto show = a.showWindow;
  menu.push_back(item(kOpen, Kind::normal, in.loggedIn ? "打开面板" : "登录", [show](const TrayMenuItem&) {
    if (show) show();
  }));
  menu.push_back(separator(kSep1));
  if (in.loggedIn) {
    auto tap = a.connectTap;
    // A plain item: its label names the action. A box that is never ticked reads as "off" on
    // the Linux menus, also while connected.
    TrayMenuItem connect =
        item(kConnect, Kind::normal, in.running ? "断开连接" : "一键加速", [tap](const TrayMenuItem&) {
          if (tap) tap();
        });
    connect.disabled = !in.nodesReady;
    menu.push_back(std::move(connect));
    menu.push_back(separator(kSep2));

    auto select = a.selectMode;
    TrayMenuItem mode = item(kMode, Kind::submenu, "切换模式", nullptr);
    mode.disabled = !in.nodesReady;
    for (int index : {0, 1}) {
      TrayMenuItem m = item(index == 0 ? kSmart : kGlobal, Kind::checkbox, index == 0 ? "智能模式" : "全局模式",
                            [select, index](const TrayMenuItem&) {
                              if (select) select(index);
                            });
      m.checked = in.modeIndex == index;
      m.disabled = !in.nodesReady;
      mode.submenu.push_back(std::move(m));
    }
    menu.push_back(std::move(mode));
    menu.push_back(separator(kSep3));
  }
  auto exit = a.exitApp;
  menu.push_back(item(kQuit, Kind::normal, "退出", [exit](const TrayMenuItem&) {
    if (exit) exit();
  }));
  return menu;
}

TrayMenuHandlers::TrayMenuHandlers(Tray& tray, std::function<TrayInputs()> inputs, TrayActions actions,
                                   QString iconPath)
    : tray_(tray), inputs_(std::move(inputs)), actions_(std::move(actions)), iconPath_(std::move(iconPath)) {}

TrayMenuHandlers::~TrayMenuHandlers() = default;

Task<> TrayMenuHandlers::updateTray(bool force) {
  pendingForce_ = pendingForce_ || force;
  std::weak_ptr<int> alive = life_;
  auto work = [this, alive]() -> Task<> {
    // The work may start after the handlers are gone, so the weak pointer is checked before any
    // member is touched.
    if (alive.expired()) co_return;
    auto rebuild = build();
    co_await std::move(rebuild);
  };
  auto run = runner_.run(std::move(work));
  co_await std::move(run);
}

Task<> TrayMenuHandlers::initTrayIcon(bool force) {
  if (force) {
    auto remove = tray_.removeIcon();
    co_await std::move(remove);
  }
  auto icon = tray_.setIcon(iconPath_);
  co_await std::move(icon);
  auto tip = tray_.setToolTip(QString::fromLatin1(kToolTip));
  co_await std::move(tip);
}

Task<> TrayMenuHandlers::build() {
  // Taken and cleared before the first wait, so a forced request that comes during this build is
  // kept for the next one.
  const bool force = std::exchange(pendingForce_, false);
  auto init = initTrayIcon(force);
  co_await std::move(init);
  const TrayInputs in = inputs_ ? inputs_() : TrayInputs{};
  TrayMenu menu = buildTrayItems(in, actions_);
  auto install = tray_.setContextMenu(menu);
  co_await std::move(install);
  menu_ = std::move(menu);
  builtFor_ = in;
}

void TrayMenuHandlers::handleTrayEvent(const TrayEvent& event) {
  switch (event.kind) {
    case TrayEventKind::leftDown:
    case TrayEventKind::rightDown:
      // Always: before the nodes are grouped the connect and mode items are greyed instead.
      if (inputs_ && builtFor_ != inputs_()) {
        std::weak_ptr<int> alive = life_;
        spawn(
            [](TrayMenuHandlers* self, std::weak_ptr<int> alive) -> Task<> {
              auto update = self->updateTray(false);
              co_await std::move(update);
              if (!alive.expired()) self->tray_.popUpContextMenu();
            }(this, alive),
            "updateTray");
        return;
      }
      tray_.popUpContextMenu();
      return;
    case TrayEventKind::leftUp:
    case TrayEventKind::rightUp: return;
    case TrayEventKind::menuItemClick: {
      const TrayMenuItem* found = findTrayItem(menu_, event.itemId);
      if (!found || found->disabled || !found->action) return;
      // The action may rebuild the menu: run a copy.
      TrayMenuItem copy = *found;
      copy.action(copy);
      if (actions_.afterItemAction) actions_.afterItemAction();
      return;
    }
  }
}

TrayState trayStateOf(const ProxiesState& proxies, const RuntimeState& runtime, const Config& config,
                      const ZelvoConfig& engine) {
  StringMap map;
  for (const Group& g : proxies.groups()) {
    if (g.now) map.set(g.name, *g.now);
  }
  return TrayState::from(engine, config, runtime.isStart(), proxies.groups(), std::move(map));
}

TrayScope::TrayScope(Tray& tray, TrayMenuHandlers& handlers, ProxiesState& proxies, RuntimeState& runtime,
                     Config& config, ZelvoConfig& engine)
    : tray_(tray) {
  // The listener and the selector keep references, so the handlers and the four state holders must
  // outlive this scope.
  tray_.setListener([&handlers](const TrayEvent& e) { handlers.handleTrayEvent(e); });
  selector_ = std::make_unique<Selector<TrayState>>(
      std::initializer_list<Notifier*>{&proxies, &runtime, &config, &engine},
      [&] { return trayStateOf(proxies, runtime, config, engine); },
      [&handlers](const TrayState&) { spawn(handlers.updateTray(false), "updateTray"); });
}

TrayScope::~TrayScope() { tray_.setListener(nullptr); }

}  // namespace vantorel::app::shell
