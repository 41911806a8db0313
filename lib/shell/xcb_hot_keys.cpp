// X11 global hot keys: key grabs on the root window through a connection of our own, read on the
// Qt loop. Num Lock and Caps Lock held or not, a binding fires: each grab is repeated with those
// locks set. fn and doze have no X11 modifier: such a binding is skipped with a line.
#include <QGuiApplication>
#include <QSocketNotifier>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <map>
#include <vector>

#include "runtime/console.h"
#include "runtime/errors.h"
#include "shell/hot_keys.h"

namespace vantorel::app::shell {

namespace {

// Num Lock is taken to be on Mod2, its usual place in X11 layouts.
constexpr std::uint16_t kNumLock = XCB_MOD_MASK_2;
constexpr std::uint16_t kCapsLock = XCB_MOD_MASK_LOCK;

// conn_ is null when no display could be opened, and the two public calls test for that first.
// grabs_ maps a keycode with its exact modifier mask to a binding id, and handlers_ maps that id
// to its callback, so all lock variants of a binding share one callback.
class XcbHotKeyService final : public HotKeyService {
 public:
  XcbHotKeyService() {
    conn_ = xcb_connect(nullptr, nullptr);
    // xcb_connect does not return null on failure, so only this check shows it, and even a failed
    // connection has to go to xcb_disconnect.
    if (xcb_connection_has_error(conn_)) {
      xcb_disconnect(conn_);
      conn_ = nullptr;
      return;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    symbols_ = xcb_key_symbols_alloc(conn_);
    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(conn_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
  }

  ~XcbHotKeyService() override {
    // The notifier goes first, since it watches the descriptor that xcb_disconnect closes.
    notifier_.reset();
    if (symbols_) xcb_key_symbols_free(symbols_);
    if (conn_) xcb_disconnect(conn_);
  }

  Task<> unregisterAll() override {
    if (!conn_) co_return;
    // An ungrab needs the keycode and mask of its grab, so each lock variant is released by
    // itself. xcb buffers these requests until the flush.
    for (const auto& [grab, id] : grabs_) xcb_ungrab_key(conn_, grab.first, root_, grab.second);
    xcb_flush(conn_);
    grabs_.clear();
    handlers_.clear();
  }

  Task<> registerHotKey(HotKeyRegistration r) override {
    if (!conn_) throw AppError("hot keys: no X11 display");
    std::uint16_t mods = 0;
    for (KeyboardModifier m : r.modifiers) {
      switch (m) {
        case KeyboardModifier::alt: mods |= XCB_MOD_MASK_1; break;
        case KeyboardModifier::control: mods |= XCB_MOD_MASK_CONTROL; break;
        case KeyboardModifier::shift: mods |= XCB_MOD_MASK_SHIFT; break;
        case KeyboardModifier::capsLock: mods |= kCapsLock; break;
        case KeyboardModifier::fn:
        case KeyboardModifier::doze:
          consolePrint("hot keys: " + r.id + " skipped: fn and doze have no X11 modifier");
          co_return;
      }
    }
    const std::uint32_t keysym = keysymOfHidUsage(r.key);
    if (keysym == 0) throw AppError("hot keys: no key for the HID usage " + std::to_string(r.key));
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, keysym);
    if (!codes || codes[0] == XCB_NO_SYMBOL) {
      free(codes);
      throw AppError("hot keys: the keyboard has no key for the HID usage " + std::to_string(r.key));
    }
    // Several keycodes can give the same keysym; only the first in the list is grabbed.
    const xcb_keycode_t code = codes[0];
    free(codes);
    // An X11 grab matches the modifier state exactly, so Control+Alt takes four grabs: 0x0c, 0x1c
    // with Num Lock, 0x0e with Caps Lock and 0x1e with both. When Caps Lock is part of the
    // binding, two are enough.
    std::vector<std::uint16_t> variants{mods, std::uint16_t(mods | kNumLock)};
    if (!(mods & kCapsLock)) {
      variants.push_back(mods | kCapsLock);
      variants.push_back(mods | kCapsLock | kNumLock);
    }
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> made;
    std::string refused;
    for (std::uint16_t v : variants) {
      xcb_void_cookie_t c = xcb_grab_key_checked(conn_, 1, root_, v, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      // Waits for the server's answer, so a refusal is known here and not later as an error event.
      if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
        refused = "hot keys: the key combination of " + r.id + " is taken by another program (X error " +
                  std::to_string(e->error_code) + ")";
        free(e);
        break;
      }
      made.emplace_back(code, v);
    }
    if (!refused.empty()) {
      // All or nothing: the variants already grabbed are released before the throw, and the maps
      // are filled only below, so a refused binding leaves no trace.
      for (const auto& g : made) xcb_ungrab_key(conn_, g.first, root_, g.second);
      xcb_flush(conn_);
      throw AppError(refused);
    }
    for (const auto& g : made) grabs_[g] = r.id;
    handlers_[r.id] = std::move(r.onKeyDown);
    co_return;
  }

 private:
  void readEvents() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      // The top bit marks an event sent by another client with SendEvent; it is masked off to get
      // the plain type.
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        // Drops mouse-button bits and the modifiers no grab uses. A state of 0x10c, Control+Alt
        // with button 1 held, becomes 0x0c and is found in grabs_.
        const std::uint16_t state =
            k->state & (XCB_MOD_MASK_1 | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | kCapsLock | kNumLock);
        auto it = grabs_.find({k->detail, state});
        if (it != grabs_.end()) {
          auto h = handlers_.find(it->second);
          if (h != handlers_.end() && h->second) {
            // A copy is run because the callback may unregister the keys, which clears handlers_
            // and would destroy the function during its own call.
            auto run = h->second;
            run();
          }
        }
      } else if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
        xcb_refresh_keyboard_mapping(symbols_, reinterpret_cast<xcb_mapping_notify_event_t*>(e));
      }
      free(e);
    }
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_key_symbols_t* symbols_ = nullptr;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<std::pair<xcb_keycode_t, std::uint16_t>, std::string> grabs_;
  std::map<std::string, std::function<void()>> handlers_;
};

// Takes the place of the real service where keys cannot be grabbed: registrations succeed without
// effect, and only the first prints the reason.
class NoGlobalHotKeys final : public HotKeyService {
 public:
  explicit NoGlobalHotKeys(std::string why) : why_(std::move(why)) {}
  Task<> unregisterAll() override { co_return; }
  Task<> registerHotKey(HotKeyRegistration) override {
    if (!said_) consolePrint("hot keys: " + why_ + "; hot keys are off");
    said_ = true;
    co_return;
  }

 private:
  std::string why_;
  bool said_ = false;
};

}  // namespace

std::unique_ptr<HotKeyService> platformHotKeyService() {
  const QString platform = QGuiApplication::platformName();
  if (platform.startsWith(QLatin1String("wayland")) ||
      (platform.isEmpty() && qEnvironmentVariableIsSet("WAYLAND_DISPLAY") && !qEnvironmentVariableIsSet("DISPLAY")))
    return std::make_unique<NoGlobalHotKeys>("Wayland has no global key grab");
  if (platform != QLatin1String("xcb"))
    return std::make_unique<NoGlobalHotKeys>("the platform " + platform.toStdString() + " has no global key grab");
  return std::make_unique<XcbHotKeyService>();
}

}  // namespace vantorel::app::shell
