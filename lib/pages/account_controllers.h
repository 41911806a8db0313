#pragma once
// The two controllers every layout shares besides the home controller: what the screens show of
// the signed-in user and the app (AppStateController), and the login forms' fields with the QR
// login state (LoginController).
#include <QString>

#include <functional>
#include <optional>
#include <string>

#include "model/enums.h"
#include "model/notifier.h"
#include "pages/controller_registry.h"
#include "runtime/async.h"
#include "runtime/clock.h"

namespace vantorel::app::pages {

// The app's life-cycle state, one per process; the host sets it as the app moves between the
// foreground and the background.
class AppLifecycleHolder final : public Notifier {
  Q_OBJECT

 public:
  enum class State { resumed, inactive, paused, hidden, detached };
  static AppLifecycleHolder& instance();
  State state() const { return state_; }
  // Notifies when it changes.
  void setState(State s);

 private:
  State state_ = State::resumed;
};

// The signed-in user as the screens show it.
struct SignedInUser {
  std::string email;
  std::string username;
};

class AppStateController final : public PageController {
  Q_OBJECT
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY changed)
  Q_PROPERTY(QString userEmail READ userEmailText NOTIFY changed)
  Q_PROPERTY(QString userName READ userNameText NOTIFY changed)
  Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
  Q_PROPERTY(bool notificationsEnabled READ notificationsEnabled NOTIFY notificationsEnabledChanged)

 public:
  // The user the account client holds (none before the first profile answer or after it was
  // cleared).
  using UserSource = std::function<std::optional<SignedInUser>()>;
  // The platform's answer whether the app may post notifications; none when it has no answer.
  using NotificationQuestion = std::function<Task<std::optional<bool>>()>;

  explicit AppStateController(UserSource users, NotificationQuestion askNotifications = {});
  ~AppStateController() override;

  bool loggedIn() const { return loggedIn_; }
  void setLoggedIn(bool v) { loggedIn_ = v; }
  const std::string& userEmail() const { return userEmail_; }
  const std::string& userName() const { return userName_; }
  QString userEmailText() const { return QString::fromStdString(userEmail_); }
  QString userNameText() const { return QString::fromStdString(userName_); }
  const QString& versionText() const { return versionText_; }
  bool notificationsEnabled() const { return notificationsEnabled_; }

  // The app-wide message handler: a loaded user profile refreshes the user's fields.
  void onMessage(MessageType message);
  // The version of the running app (the application's version text).
  Task<> loadAppVersion();
  Task<> refreshNotificationPermission();

 Q_SIGNALS:
  void versionTextChanged();
  void notificationsEnabledChanged();

 protected:
  void onStart() override;

 private:
  void setVersionText(const QString& v);
  void setNotificationsEnabled(bool v);

  UserSource users_;
  NotificationQuestion askNotifications_;
  Notifier::ListenerId lifecycleListener_ = 0;
  bool loggedIn_ = false;
  std::string userEmail_;
  std::string userName_;
  QString versionText_;
  bool notificationsEnabled_ = false;
};

class LoginController final : public PageController {
  Q_OBJECT
  Q_PROPERTY(QString loginEmail READ loginEmail WRITE setLoginEmail NOTIFY loginEmailChanged)
  Q_PROPERTY(QString loginPassword READ loginPassword WRITE setLoginPassword NOTIFY loginPasswordChanged)
  // The QR panel's code text and validity; update() notifies a new code.
  Q_PROPERTY(QString qrContent READ qrContentText NOTIFY changed)
  Q_PROPERTY(int qrValidityMinutes MEMBER qrValidityMinutes NOTIFY changed)

 public:
  // The QR code's countdown and status polling end with the login page.
  ~LoginController() override;
  // The password remembered in the platform's secure credential store (none when absent).
  using PasswordSource = std::function<Task<std::optional<std::string>>()>;
  // Generates a QR login code and starts polling its status.
  using QrLoginStarter = std::function<Task<>(LoginController&)>;

  explicit LoginController(PasswordSource passwords = {}, QrLoginStarter startQr = {});

  const QString& loginEmail() const { return loginEmail_; }
  void setLoginEmail(const QString& v);
  const QString& loginPassword() const { return loginPassword_; }
  void setLoginPassword(const QString& v);

  std::string qrContent;
  QString qrContentText() const { return QString::fromStdString(qrContent); }
  std::function<void()> onQrExpired;
  std::function<void()> onQrScanned;
  TimerPtr qrCountdownTimer;
  TimerPtr qrStatusTimer;
  int qrValidityMinutes = 5;

  // Fills the fields from the saved account ("account") and the remembered password.
  Task<> restoreLoginForm();
  Task<> startQrLogin();
  // Counts the QR code's validity down a second at a time; after seconds, the countdown and the
  // status polling stop and onQrExpired runs.
  void startQrCountdown(int seconds);
  void cancelQrTimers();

 Q_SIGNALS:
  void loginEmailChanged();
  void loginPasswordChanged();

 protected:
  void onStart() override;

 private:
  void countdownTick(int seconds);

  PasswordSource passwords_;
  QrLoginStarter startQr_;
  QString loginEmail_;
  QString loginPassword_;
  int qrElapsed_ = 0;
};

}  // namespace vantorel::app::pages
