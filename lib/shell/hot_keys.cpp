#include "shell/hot_keys.h"

#include "control/app_controller.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::shell {

std::uint32_t keysymOfHidUsage(std::int64_t usage) {
  if ((usage >> 16) == 0x7) usage &= 0xffff;
  if (usage >= 0x04 && usage <= 0x1d) return std::uint32_t('a' + (usage - 0x04));     // XK_a..XK_z
  if (usage >= 0x1e && usage <= 0x26) return std::uint32_t('1' + (usage - 0x1e));     // XK_1..XK_9
  if (usage >= 0x3a && usage <= 0x45) return std::uint32_t(0xffbe + (usage - 0x3a));  // XK_F1..XK_F12
  if (usage >= 0x68 && usage <= 0x73) return std::uint32_t(0xffca + (usage - 0x68));  // XK_F13..XK_F24
  if (usage >= 0x59 && usage <= 0x61) return std::uint32_t(0xffb1 + (usage - 0x59));  // XK_KP_1..XK_KP_9
  switch (usage) {
    case 0x27: return '0';
    case 0x28: return 0xff0d;  // Return
    case 0x29: return 0xff1b;  // Escape
    case 0x2a: return 0xff08;  // BackSpace
    case 0x2b: return 0xff09;  // Tab
    case 0x2c: return ' ';
    case 0x2d: return '-';
    case 0x2e: return '=';
    case 0x2f: return '[';
    case 0x30: return ']';
    case 0x31: return '\\';
    case 0x33: return ';';
    case 0x34: return '\'';
    case 0x35: return '`';
    case 0x36: return ',';
    case 0x37: return '.';
    case 0x38: return '/';
    case 0x46: return 0xff61;  // Print
    case 0x47: return 0xff14;  // Scroll_Lock
    case 0x48: return 0xff13;  // Pause
    case 0x49: return 0xff63;  // Insert
    case 0x4a: return 0xff50;  // Home
    case 0x4b: return 0xff55;  // Prior
    case 0x4c: return 0xffff;  // Delete
    case 0x4d: return 0xff57;  // End
    case 0x4e: return 0xff56;  // Next
    case 0x4f: return 0xff53;  // Right
    case 0x50: return 0xff51;  // Left
    case 0x51: return 0xff54;  // Down
    case 0x52: return 0xff52;  // Up
    case 0x54: return 0xffaf;  // KP_Divide
    case 0x55: return 0xffaa;  // KP_Multiply
    case 0x56: return 0xffad;  // KP_Subtract
    case 0x57: return 0xffab;  // KP_Add
    case 0x58: return 0xff8d;  // KP_Enter
    case 0x62: return 0xffb0;  // KP_0
    case 0x63: return 0xffae;  // KP_Decimal
    default: return 0;
  }
}

Task<> HotKeyRegistrar::registerHotKeys(std::vector<HotKeyAction> actions) {
  // The closure owns the list, since the runner may start it after the caller's vector is gone.
  std::function<Task<>()> work = [this, actions = std::move(actions)]() -> Task<> {
    auto now = registerNow(actions);
    co_await std::move(now);
  };
  auto run = runner_.run(std::move(work));
  co_await std::move(run);
}

Task<> HotKeyRegistrar::registerNow(std::vector<HotKeyAction> actions) {
  // Clearing comes first because the new list may reuse a combination that an old registration
  // still holds. If clearing throws, nothing new is registered.
  auto clear = service_.unregisterAll();
  co_await std::move(clear);
  std::vector<Task<>> started;
  for (const HotKeyAction& a : actions) {
    // Without a modifier the binding would take a plain key away from every other program.
    if (!a.key || a.modifiers.size() == 0) continue;
    HotKeyRegistration r;
    // The counter is not reset between rounds: after hotkey-1 and hotkey-2, the next list starts
    // at hotkey-3, so an id is not reused for another binding.
    r.id = "hotkey-" + std::to_string(++nextId_);
    r.key = *a.key;
    for (KeyboardModifier m : a.modifiers) r.modifiers.push_back(m);
    const HotAction action = a.action;
    Handler handler = handler_;
    r.onKeyDown = [handler, action] {
      if (handler) handler(action);
    };
    started.push_back(service_.registerHotKey(std::move(r)));
  }
  // All registrations run; the first failure ends the call (the ones before it stay registered).
  std::exception_ptr failure;
  for (auto& t : started) {
    try {
      co_await std::move(t);
    } catch (...) {
      // If the second and fourth registrations fail, the second's exception is kept and the
      // fourth's is dropped.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

HotKeyScope::HotKeyScope(Config& config, HotKeyRegistrar& registrar) : config_(config), registrar_(registrar) {
  last_ = *config_.hotKeyActions();
  spawn(registrar_.registerHotKeys(last_), "registerHotKeys");
  listener_ = config_.addListener([this] {
    // The listener runs for config changes of other kinds too. Comparing by value with last_ keeps
    // those from dropping and retaking all the keys.
    const std::vector<HotKeyAction>& now = *config_.hotKeyActions();
    if (now == last_) return;
    last_ = now;
    spawn(registrar_.registerHotKeys(last_), "registerHotKeys");
  });
}

// The listener captures this, so it must be gone before the members are.
HotKeyScope::~HotKeyScope() { config_.removeListener(listener_); }

Mode nextMode(Mode mode) {
  switch (mode) {
    case Mode::rule: return Mode::global;
    case Mode::global: return Mode::direct;
    default: return Mode::rule;
  }
}

Task<> handleHotKeyAction(const HotKeyActions& a, HotAction action) {
  if (!a.app) throw AppError("hot keys: no app controller");
  AppController& app = *a.app;
  switch (action) {
    case HotAction::start: {
      // The direction comes from the run state at the moment of the press, so one key both starts
      // and stops.
      const bool start = !app.runtime().isStart();
      std::string failed;
      try {
        auto status = app.updateStatus(start);
        co_await std::move(status);
      } catch (const std::exception& e) {
        // Only a failed start with a toast available is told to the user here; a failed stop, or a
        // missing toast, goes on to the caller.
        if (!start || !a.toast) throw;
        failed = e.what();
      }
      if (!failed.empty()) a.toast("连接失败：" + failed);
      break;
    }
    case HotAction::view: {
      const bool visible = a.windowVisible ? a.windowVisible() : true;
      // The helper is chosen before the check, so only the one needed now has to be set.
      auto step = visible ? a.hideWindow : a.showWindow;
      if (!step) throw AppError("hot keys: the window helper: not built yet");
      auto task = step();
      co_await std::move(task);
      break;
    }
    case HotAction::mode: {
      app.engine().setMode(nextMode(app.engine().mode()));
      // The core runs what the tray and the window show.
      auto apply = app.global().applySettings(true);
      co_await std::move(apply);
      break;
    }
    case HotAction::proxy: {
      // No applySettings here: the flag lives in Config, and a selector from systemProxyScope
      // reacts when the proxy state changes.
      NetworkProps props = app.config().networkProps();
      props.systemProxy = !props.systemProxy;
      app.config().setNetworkProps(std::move(props));
      break;
    }
    // Tun belongs to the engine's configuration, so the flipped record is stored first and then
    // applied to the core.
    case HotAction::tun: {
      Tun tun = app.engine().tun();
      tun.enable = !tun.enable;
      app.engine().setTun(std::move(tun));
      auto apply = app.global().applySettings(true);
      co_await std::move(apply);
      break;
    }
  }
}

}  // namespace vantorel::app::shell
