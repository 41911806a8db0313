#pragma once
// The version check and the update flow: the newest build from the account service, the update
// dialog when it is newer, the download with its progress, the installation steps of the
// platform (UpdateInstaller), the quit-to-update dialog, and the exit once the new app is in place.
#include <functional>
#include <optional>
#include <string>

#include <QString>

#include "account/api_client.h"
#include "account/update_installer.h"
#include "runtime/async.h"

namespace vantorel::app::account {

// What the flow needs of the screens.
struct UpdateScreens {
  std::function<void(bool force, const std::string& url, const std::string& version)> showUpdateDialog;
  std::function<void()> closeTopDialog;
  std::function<void(const QuitToUpdate&)> showQuitToUpdateDialog;
  // The downloaded fraction (onUpdateDownloadProgress of the dialogs).
  std::function<void(double)> progress;
  // Ends the app in order (the process ends after it).
  std::function<Task<>()> exitApp;
};

enum class UpdatePackage { diskImage, archive };

struct UpdaterSettings {
  std::string runningVersion;
  QString downloadDir;  // where the download is kept
#if defined(Q_OS_MACOS)
  UpdatePackage package = UpdatePackage::diskImage;
#else
  UpdatePackage package = UpdatePackage::archive;
#endif
};

// The version-check path of the package kind.
std::string versionPath(UpdatePackage package);

class AppUpdater {
 public:
  AppUpdater(AccountApiClient& client, UpdateInstaller& installer, UpdateScreens screens, UpdaterSettings settings)
      : client_(client), installer_(installer), screens_(std::move(screens)), settings_(std::move(settings)) {}

  // Asks for the newest build; result (when given) runs when the check has ended, before a
  // dialog or toast. Newer: the update dialog; else "当前已是最新版本"; failures UP01.
  Task<> checkForUpdate(std::function<void()> result = {});
  // "立即升级": download, then the installation steps up to the quit-to-update dialog.
  Task<> downloadAndInstallUpdate(std::string url);
  // "确认退出": the new app replaces the installed one, then the app ends. A failure leaves the
  // installed app and the running one as they were.
  Task<> onQuitToUpdateConfirmed(QuitToUpdate update);
  // Stops a download that runs.
  void cancel() { cancel_.cancel(); }

  // Whether remote is newer than the running version; a part that is not a number counts as not
  // newer (and says so on the console).
  bool isNewerVersion(const std::string& remote) const;

 private:
  Task<> download(std::string url, QString path, bool reportProgress);

  AccountApiClient& client_;
  UpdateInstaller& installer_;
  UpdateScreens screens_;
  UpdaterSettings settings_;
  net::HttpCancel cancel_;
};

}  // namespace vantorel::app::account
