#pragma once
// Launch at login: the app's registration with the desktop follows the autoLaunch setting. On
// Linux an XDG autostart entry; the facility sits behind `AutoLaunch`, tests use a fake.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/debouncer.h"
#include "model/notifier.h"
#include "runtime/async.h"

namespace vantorel::app {
class Config;
}

namespace vantorel::app::shell {

class AutoLaunch {
 public:
  virtual ~AutoLaunch() = default;
  virtual Task<bool> isEnabled() = 0;
  virtual Task<> enable() = 0;
  virtual Task<> disable() = 0;
};

// One argument of a desktop entry's Exec key, quoted and escaped so that it reaches the program
// unchanged.
std::string desktopExecArgument(const std::string& arg);

// The desktop entry for the program: quoted per the desktop entry format, so a path with spaces,
// quotes, dollars or percent signs starts exactly that program.
std::string autostartEntryText(const std::string& appName, const QString& programPath);

// $XDG_CONFIG_HOME/autostart/<appName>.desktop (XDG_CONFIG_HOME defaults to ~/.config). The file
// is written whole and renamed into place; an entry under the name counts as enabled, whoever
// wrote it.
class XdgAutoLaunch final : public AutoLaunch {
 public:
  XdgAutoLaunch(std::string appName, QString programPath, QString autostartDir = {});
  Task<bool> isEnabled() override;
  Task<> enable() override;
  Task<> disable() override;
  QString entryPath() const;

 private:
  std::string appName_;
  QString program_;
  QString dir_;
};

// The app's registration: "VantorelApp", the resolved path of the running program, no arguments.
class AutoLaunchHelper {
 public:
  static constexpr const char* kAppName = "VantorelApp";
  explicit AutoLaunchHelper(AutoLaunch& facility) : facility_(facility) {}
  // Asks whether launch at login is on; when it differs from wanted, starts switching it (not
  // awaited, its result not looked at).
  Task<> updateAutoLaunch(bool wanted);

 private:
  AutoLaunch& facility_;
};

// Watches autoLaunch of the settings: a change hands updateAutoLaunch with the new value to the
// debouncer under the tag "autoLaunch" (600 ms), so quick toggles make one call. Nothing at first.
class AutoLaunchWatch {
 public:
  AutoLaunchWatch(Config& config, AutoLaunchHelper& helper,
                  desktop::Debouncer& debouncer = desktop::Debouncer::instance());
  ~AutoLaunchWatch();

 private:
  Config& config_;
  Notifier::ListenerId listener_ = 0;
  bool last_;
};

// The facility of this platform for the running program.
std::unique_ptr<AutoLaunch> platformAutoLaunch();

}  // namespace vantorel::app::shell
