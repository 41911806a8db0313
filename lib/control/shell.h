#pragma once
// What the app's flows ask of the screens and the window. The Qt Quick layer implements it; tests
// use a recording fake. Every call comes on the UI thread.
#include <optional>
#include <string>

#include "account/account_ui.h"
#include "runtime/async.h"

namespace vantorel::app {

// The pages the root navigator can show on the desktop.
enum class ShellPage { login, main };

class Shell : public account::AccountUi {
 public:
  // A toast shown for the default display time (2 s).
  void toast(const std::string& text) override = 0;
  // A toast the next ones do not close: a reason the user must not miss when other toasts follow
  // at once (a start-up's). Where toasts cannot stay side by side, a plain toast.
  virtual void notice(const std::string& text) { toast(text); }
  // The loading overlay with its text; it closes by itself after autoCloseMs unless hidden first.
  void showLoading(const std::string& text, int autoCloseMs) override = 0;
  void hideLoading() override = 0;

  // The confirmation dialog: title, scrolling content, "cancel" and "confirm". True or false by
  // the button; none when it was dismissed.
  virtual Task<std::optional<bool>> showCommonDialog(std::string title, std::string content) = 0;
  // Replaces every page of the root navigator with this one.
  virtual void replaceAllPages(ShellPage page) = 0;

  // The window: restored, shown, focused and rendering; or hidden with rendering paused later.
  virtual Task<> showWindow() = 0;
  virtual Task<> hideWindow() = 0;

  // Opens an address with the desktop's URL opener; false when the opener refused.
  virtual bool openUrl(const std::string& url) = 0;
};

}  // namespace vantorel::app
