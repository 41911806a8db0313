#include "shell/auto_launch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "model/config.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::shell {

// One argument of Exec, "%" doubled (field codes). An argument with a reserved character goes in
// double quotes with ", `, $ and \ escaped by a backslash, and then every backslash is doubled
// (the value's own escaping); others stay bare, which simple launchers also read.
std::string desktopExecArgument(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument needs quotes, or it would vanish from the command line. "%" is not reserved,
  // so "50%" stays bare and becomes "50%%".
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string quoted = quote ? "\"" : "";
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  if (quote) quoted.push_back('"');
  // A second pass, because it must also double the backslashes added by the first: "a$b" becomes
  // "a\$b" in quotes, then "a\\$b". A single backslash ends up as four.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

std::string autostartEntryText(const std::string& appName, const QString& programPath) {
  const std::string path = QFile::encodeName(programPath).toStdString();
  for (char c : path)
    if (c == '\n' || c == '\r' || c == '\0') throw ArgumentError("autostart: the program path holds a line break");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         appName +
         "\n"
         "Exec=" +
         desktopExecArgument(path) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

XdgAutoLaunch::XdgAutoLaunch(std::string appName, QString programPath, QString autostartDir)
    : appName_(std::move(appName)), program_(std::move(programPath)), dir_(std::move(autostartDir)) {
  // A directory passed in wins. A relative XDG_CONFIG_HOME is ignored like an unset one.
  if (dir_.isEmpty()) {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || !QDir::isAbsolutePath(config)) config = QDir::home().filePath(".config");
    dir_ = QDir(config).filePath("autostart");
  }
}

QString XdgAutoLaunch::entryPath() const { return QDir(dir_).filePath(QString::fromStdString(appName_) + ".desktop"); }

Task<bool> XdgAutoLaunch::isEnabled() {
  // The entry under the app's name is its registration, whoever wrote it.
  co_return QFileInfo::exists(entryPath());
}

// Replaces an existing entry, so enabling again also updates the program path. The replacement
// happens at commit, and a failure before it leaves the old file in place.
Task<> XdgAutoLaunch::enable() {
  if (!QDir().mkpath(dir_)) throw AppError("autostart: cannot create " + dir_.toStdString());
  QSaveFile f(entryPath());
  if (!f.open(QIODevice::WriteOnly)) throw AppError("autostart: cannot write " + entryPath().toStdString());
  const std::string text = autostartEntryText(appName_, program_);
  f.write(text.data(), qint64(text.size()));
  if (!f.commit()) throw AppError("autostart: cannot write " + entryPath().toStdString());
  co_return;
}

// A missing entry counts as success; only a failed removal is an error.
Task<> XdgAutoLaunch::disable() {
  QFile f(entryPath());
  if (f.exists() && !f.remove()) throw AppError("autostart: cannot remove " + entryPath().toStdString());
  co_return;
}

Task<> AutoLaunchHelper::updateAutoLaunch(bool wanted) {
  auto ask = facility_.isEnabled();
  const bool enabled = co_await std::move(ask);
  if (enabled == wanted) co_return;
  // Started, not awaited: the next call compares with the desktop's state again.
  spawn(wanted ? facility_.enable() : facility_.disable(),
        wanted ? "enable launch at login" : "disable launch at login");
}

// The starting value is stored before listening, so only later changes act, and changes to other
// settings stop at the comparison. The helper and debouncer are captured by reference and must
// outlive the watch.
AutoLaunchWatch::AutoLaunchWatch(Config& config, AutoLaunchHelper& helper, desktop::Debouncer& debouncer)
    : config_(config), last_(config.appSetting().autoLaunch) {
  listener_ = config_.addListener([this, &helper, &debouncer] {
    const bool now = config_.appSetting().autoLaunch;
    if (now == last_) return;
    last_ = now;
    debouncer.debounce(DebounceTag::autoLaunch,
                       [&helper, now] { spawn(helper.updateAutoLaunch(now), "updateAutoLaunch"); });
  });
}

// The listener uses this object, so it must be gone from the config before the object is.
AutoLaunchWatch::~AutoLaunchWatch() { config_.removeListener(listener_); }

std::unique_ptr<AutoLaunch> platformAutoLaunch() {
  // Symbolic links are resolved, so the entry names the real program file.
  const QString program = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
  return std::make_unique<XdgAutoLaunch>(AutoLaunchHelper::kAppName, program);
}

}  // namespace vantorel::app::shell
