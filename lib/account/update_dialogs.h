#pragma once
// The state behind the update dialog ("update_dialog": title, version, "下次一定" unless forced,
// "立即升级", then the progress bar) and the quit-to-update dialog ("macos_ota"), for the screens
// to draw. It is the updater's UpdateScreens: the dialogs open when the updater says so.
#include <memory>

#include <QObject>
#include <QString>

#include "account/app_updater.h"
#include "pages/update_controller.h"

namespace vantorel::app::account {

class UpdateDialogs final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool updateShown READ updateShown NOTIFY changed)
  Q_PROPERTY(bool force READ force NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(bool quitShown READ quitShown NOTIFY changed)
  Q_PROPERTY(bool downloading READ downloading NOTIFY progressChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

 public:
  // The controller is the registry's UpdateController (registered by the main page).
  explicit UpdateDialogs(pages::UpdateController& controller, QObject* parent = nullptr);

  // Hooks for the updater; exitApp is the app's ordered exit.
  UpdateScreens screens(std::function<Task<>()> exitApp);
  void setUpdater(AppUpdater* updater) { updater_ = updater; }

  bool updateShown() const { return updateShown_; }
  bool force() const { return force_; }
  QString version() const { return version_; }
  bool quitShown() const { return quitShown_; }
  bool downloading() const { return controller_.downloading(); }
  double progress() const { return controller_.progress(); }

  // "下次一定": closes the update dialog (not offered when forced).
  Q_INVOKABLE void later();
  // "立即升级": the bar replaces the buttons and the download starts (not awaited).
  Q_INVOKABLE void upgrade();
  // "取消" or a tap on the quit dialog's mask: closed, nothing copied.
  Q_INVOKABLE void cancelQuit();
  // "确认退出": the new app replaces the installed one and the app ends.
  Q_INVOKABLE void confirmQuit();

  // onUpdateDownloadProgress: at 1.0 or more the update dialog closes and the download is over.
  void onDownloadProgress(double fraction);

 Q_SIGNALS:
  void changed();
  void progressChanged();

 private:
  void showUpdate(bool force, const std::string& url, const std::string& version);
  void closeTop();

  pages::UpdateController& controller_;
  AppUpdater* updater_ = nullptr;
  bool updateShown_ = false;
  bool force_ = false;
  QString version_;
  std::string url_;
  bool quitShown_ = false;
  std::optional<QuitToUpdate> pending_;
};

}  // namespace vantorel::app::account
