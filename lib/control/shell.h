#pragma once
// What the app's flows ask of the screens and the window. The Qt Quick layer implements it; tests
// use a recording fake. Every call comes on the UI thread.
#include <QString>
#include <QVariantMap>

#include <optional>
#include <string>

#include "runtime/async.h"

namespace vantorel::app {

// What the account client shows the user: the part of the Shell that the account client, its
// updater and their tests need.
class AccountUi {
 public:
  virtual ~AccountUi() = default;
  virtual void toast(const std::string& text) = 0;
  // The loading indicator with its text; closes by itself after autoCloseMs unless hidden first.
  virtual void showLoading(const std::string& text, int autoCloseMs) = 0;
  virtual void hideLoading() = 0;
};

// The pages the root navigator can show on the desktop.
enum class ShellPage { login, main };

class Shell : public AccountUi {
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
  // Pushes the named page with its properties onto the navigator (false when there is no such
  // page); popToRoot leaves the first page only.
  virtual bool pushPage(const QString& name, const QVariantMap& properties) = 0;
  virtual void popToRoot() = 0;

  // The window: restored, shown, focused and rendering; or hidden with rendering paused later.
  virtual Task<> showWindow() = 0;
  virtual Task<> hideWindow() = 0;

  // Opens an address with the desktop's URL opener; false when the opener refused.
  virtual bool openUrl(const std::string& url) = 0;
};

}  // namespace vantorel::app
