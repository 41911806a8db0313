/*
 * Keeps the open or closed state of two dialogs and turns button presses into updater calls. The
 * updater opens and closes them through the hooks of screens(); upgrade() and confirmQuit() go
 * back to the updater, which setUpdater must have supplied. Download state lives in controller_,
 * the rest here.
 */
#include "account/update_dialogs.h"

#include <cmath>

#include "runtime/console.h"

namespace vantorel::app::account {

UpdateDialogs::UpdateDialogs(pages::UpdateController& controller, QObject* parent)
    : QObject(parent), controller_(controller) {
  // downloading and progress are read from controller_, so its change signal is passed on as their
  // notify signal.
  connect(&controller_, &Notifier::changed, this, &UpdateDialogs::progressChanged);
}

UpdateScreens UpdateDialogs::screens(std::function<Task<>()> exitApp) {
  UpdateScreens s;
  // The hooks hold a bare this, so this object must outlive them.
  s.showUpdateDialog = [this](bool force, const std::string& url, const std::string& version) {
    showUpdate(force, url, version);
  };
  s.closeTopDialog = [this] { closeTop(); };
  s.showQuitToUpdateDialog = [this](const QuitToUpdate& u) {
    pending_ = u;
    quitShown_ = true;
    Q_EMIT changed();
  };
  s.progress = [this](double f) { onDownloadProgress(f); };
  s.exitApp = std::move(exitApp);
  return s;
}

void UpdateDialogs::showUpdate(bool force, const std::string& url, const std::string& version) {
  force_ = force;
  url_ = url;
  version_ = QString::fromStdString(version);
  updateShown_ = true;
  controller_.setDownloading(false);
  controller_.setProgress(0.0);
  Q_EMIT changed();
}

void UpdateDialogs::closeTop() {
  // One call closes one dialog, the quit dialog first when both are open.
  if (quitShown_) {
    quitShown_ = false;
  } else if (updateShown_) {
    updateShown_ = false;
    controller_.setDownloading(false);
  }
  Q_EMIT changed();
}

void UpdateDialogs::later() {
  if (force_ || !updateShown_ || controller_.downloading()) return;
  closeTop();
}

void UpdateDialogs::upgrade() {
  // The downloading test keeps a second press from starting another download.
  if (!updateShown_ || controller_.downloading()) return;
  if (!updater_) {
    consolePrint("the update: no updater is set up");
    return;
  }
  controller_.setDownloading(true);
  spawn(updater_->downloadAndInstallUpdate(url_), "downloadAndInstallUpdate");
}

void UpdateDialogs::onDownloadProgress(double fraction) {
  controller_.setProgress(fraction);
  if (!std::isnan(fraction) && fraction >= 1.0) {
    updateShown_ = false;
    controller_.setDownloading(false);
    Q_EMIT changed();
  }
}

void UpdateDialogs::cancelQuit() {
  if (!quitShown_) return;
  quitShown_ = false;
  pending_.reset();
  Q_EMIT changed();
}

void UpdateDialogs::confirmQuit() {
  if (!quitShown_ || !pending_ || !updater_) return;
  // Copied first, because the reset below destroys the stored value.
  const QuitToUpdate u = *pending_;
  quitShown_ = false;
  pending_.reset();
  Q_EMIT changed();
  spawn(updater_->onQuitToUpdateConfirmed(u), "onQuitToUpdateConfirmed");
}

}  // namespace vantorel::app::account
