#include "desktop/app_directories.h"

#include <QDir>
#include <QStandardPaths>
#include <exception>
#include <memory>
#include <vector>

#include "runtime/errors.h"

namespace vantorel::app::desktop {

namespace {
QString& homeOverride() {
  static QString dir;
  return dir;
}

// Every instance made stays until the process ends: callers may hold on to the one they got.
std::vector<std::unique_ptr<AppDirectories>>& instances() {
  static std::vector<std::unique_ptr<AppDirectories>> all;
  return all;
}
}  // namespace

void AppDirectories::setHomeOverride(QString dir) {
  const QString home = QDir(dir).absolutePath();
  if (home == homeOverride()) return;
  homeOverride() = home;
  // Once asked, later callers get the new home (tests: one home each).
  if (!instances().empty()) instances().push_back(std::make_unique<AppDirectories>());
}

AppDirectories& AppDirectories::instance() {
  if (instances().empty()) instances().push_back(std::make_unique<AppDirectories>());
  return *instances().back();
}

AppDirectories::AppDirectories() {
  // The platform answers at once here. A missing home fails its waiters rather than leaving them
  // waiting for ever: start-up stops with a reason instead of hanging.
  QString home =
      homeOverride().isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) : homeOverride();
  if (home.isEmpty()) {
    home_.fail(std::make_exception_ptr(AppError("the platform has no application-support directory")));
  } else if (!QDir().mkpath(home)) {
    home_.fail(
        std::make_exception_ptr(AppError("cannot create the application-support directory " + home.toStdString())));
  } else {
    home_.complete(QDir::cleanPath(home));
  }

  QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  downloads_.complete(downloads.isEmpty() ? std::nullopt : std::optional<QString>(downloads));

  QString temporary = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  if (temporary.isEmpty()) {
    temporary_.fail(std::make_exception_ptr(AppError("the platform has no temporary directory")));
  } else {
    temporary_.complete(temporary);
  }
}

}  // namespace vantorel::app::desktop
