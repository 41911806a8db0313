#pragma once
// Where the app keeps its files: the application-support directory (the core's home, the lock
// file, logs, profiles), downloads and the temporary directory. Asked of the platform once, at
// first use; any number of callers wait for the same answers.
#include <QString>
#include <optional>

#include "runtime/async.h"
#include "runtime/completer.h"

namespace vantorel::app::desktop {

class AppDirectories {
 public:
  // The process's directories, asked for at first use.
  static AppDirectories& instance();
  // A home directory chosen by the user (a tool's --home), used in place of the platform's. After
  // the first instance() call, a new home gives later callers a new instance (the earlier one stays
  // valid for whoever holds it).
  static void setHomeOverride(QString dir);

  // Asks the platform now (tests make their own after pointing HOME and XDG_* elsewhere).
  AppDirectories();

  // The application-support directory, created when missing; fails when the platform has none
  // or it cannot be created.
  Task<QString> homePath() const { co_return co_await home_; }
  // The downloads directory, none when the platform has none.
  Task<std::optional<QString>> downloadsPath() const { co_return co_await downloads_; }
  Task<QString> temporaryPath() const { co_return co_await temporary_; }

 private:
  Completer<QString> home_;
  Completer<std::optional<QString>> downloads_;
  Completer<QString> temporary_;
};

}  // namespace vantorel::app::desktop
