#pragma once
// Global hot keys: the settings' bindings registered system-wide, each running one of five
// actions. The platform's facility sits behind `HotKeyService` (X11 key grabs here); tests use a
// fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/config.h"
#include "model/enums.h"
#include "runtime/async.h"

namespace vantorel::app {
class AppController;
}

namespace vantorel::app::shell {

struct HotKeyRegistration {
  std::string id;
  std::int64_t key = 0;  // USB HID usage (keyboard page), with or without the page 0x0007 above it
  std::vector<KeyboardModifier> modifiers;
  std::function<void()> onKeyDown;
};

class HotKeyService {
 public:
  virtual ~HotKeyService() = default;
  virtual Task<> unregisterAll() = 0;
  // Fails with AppError when the system refuses the combination (taken by another program).
  virtual Task<> registerHotKey(HotKeyRegistration registration) = 0;
};

// The X11 keysym of a keyboard-page HID usage; 0 when the table has none.
std::uint32_t keysymOfHidUsage(std::int64_t usage);

// Registers again whenever the list changes; calls never interleave and the latest list is the
// one that stays.
class HotKeyRegistrar {
 public:
  using Handler = std::function<void(HotAction)>;
  HotKeyRegistrar(HotKeyService& service, Handler handler) : service_(service), handler_(std::move(handler)) {}
  // Unregisters everything, then registers each binding with a key and at least one modifier.
  Task<> registerHotKeys(std::vector<HotKeyAction> actions);

 private:
  Task<> registerNow(std::vector<HotKeyAction> actions);
  HotKeyService& service_;
  Handler handler_;
  LatestWinsRunner runner_;
  std::uint64_t nextId_ = 0;
};

// Watches hotKeyActions of the settings: registers on the first build and whenever the new list
// is not element-wise equal to the previous one.
class HotKeyScope {
 public:
  HotKeyScope(Config& config, HotKeyRegistrar& registrar);
  ~HotKeyScope();

 private:
  Config& config_;
  HotKeyRegistrar& registrar_;
  std::vector<HotKeyAction> last_;
  Notifier::ListenerId listener_ = 0;
};

// The five actions.
struct HotKeyActions {
  AppController* app = nullptr;
  std::function<bool()> windowVisible;  // none: treated as visible
  std::function<Task<>()> showWindow;
  std::function<Task<>()> hideWindow;
  // Tells the user why a start did not happen (the circle's "连接失败：" toast); none: thrown.
  std::function<void(const std::string&)> toast;
};
Task<> handleHotKeyAction(const HotKeyActions& a, HotAction action);
// rule -> global -> direct -> rule.
Mode nextMode(Mode mode);

// The facility of this platform: X11 key grabs; on Wayland (no global grab) one that registers
// nothing and says so once.
std::unique_ptr<HotKeyService> platformHotKeyService();

}  // namespace vantorel::app::shell
