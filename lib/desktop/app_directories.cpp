#include "desktop/app_directories.h"

#include <QDir>
#include <QStandardPaths>
#include <exception>

#include "runtime/errors.h"

namespace vantorel::app::desktop {

namespace {
QString& homeOverride() {
  static QString dir;
  return dir;
}
}  // namespace

void AppDirectories::setHomeOverride(QString dir) { homeOverride() = QDir(dir).absolutePath(); }

AppDirectories& AppDirectories::instance() {
  static AppDirectories d;
  return d;
}

AppDirectories::AppDirectories() {
  // The platform answers at once here. A missing home fails its waiters rather than leaving them
  // waiting for ever: start-up stops with a reason instead of hanging.
  QString home = homeOverride().isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                          : homeOverride();
  if (home.isEmpty()) {
    home_.fail(std::make_exception_ptr(AppError("the platform has no application-support directory")));
  } else if (!QDir().mkpath(home)) {
    home_.fail(std::make_exception_ptr(
        AppError("cannot create the application-support directory " + home.toStdString())));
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
