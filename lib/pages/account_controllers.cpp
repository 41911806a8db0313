/*
 * Keeps the signed-in user, the app version and the notification state in one controller, and the
 * login form and QR timers in another. Each starts its loading from onStart as spawned tasks.
 * Tasks that touch members after a co_await hold a QPointer to the controller and check it first,
 * because the controller can be destroyed meanwhile. AppLifecycleHolder is shared by the process,
 * and its changes make AppStateController ask about notifications again.
 */
#include "pages/account_controllers.h"

#include <QCoreApplication>
#include <QPointer>

#include "desktop/app_preferences.h"
#include "runtime/errors.h"

namespace vantorel::app::pages {

AppLifecycleHolder& AppLifecycleHolder::instance() {
  // Never destroyed: controllers held by other process-wide objects remove their listeners from
  // it while those objects are destroyed at exit, in an order nothing here controls.
  static AppLifecycleHolder* holder = new AppLifecycleHolder;
  return *holder;
}

void AppLifecycleHolder::setState(State s) {
  if (s == state_) return;
  // Stored before the listeners run, so they read the new value.
  state_ = s;
  notifyListeners();
}

AppStateController::AppStateController(UserSource users, NotificationQuestion askNotifications)
    : users_(std::move(users)), askNotifications_(std::move(askNotifications)) {}

AppStateController::~AppStateController() {
  // The listener captures this and the holder outlives the controller, so it must be removed here.
  // The test covers a controller whose onStart never ran.
  if (lifecycleListener_) AppLifecycleHolder::instance().removeListener(lifecycleListener_);
}

void AppStateController::onStart() {
  PageController::onStart();
  lifecycleListener_ = AppLifecycleHolder::instance().addListener(
      [this] { spawn(refreshNotificationPermission(), "refreshNotificationPermission"); });
  spawn(loadAppVersion(), "loadAppVersion");
  spawn(refreshNotificationPermission(), "refreshNotificationPermission");
}

void AppStateController::onMessage(MessageType message) {
  if (message != MessageType::userInfo) return;
  // The message itself carries no user here, so the current one is read from the source; a missing
  // source counts as signed out.
  const std::optional<SignedInUser> user = users_ ? users_() : std::nullopt;
  loggedIn_ = user.has_value();
  userEmail_ = user ? user->email : "";
  userName_ = user ? user->username : "";
  update();
}

Task<> AppStateController::loadAppVersion() {
  setVersionText(QCoreApplication::applicationVersion());
  update();
  co_return;
}

Task<> AppStateController::refreshNotificationPermission() {
  std::optional<bool> answer;
  if (askNotifications_) {
    QPointer<AppStateController> self(this);
    try {
      answer = co_await askNotifications_();
    } catch (const std::exception&) {
      answer.reset();  // no answer counts as allowed
    }
    // Checked after the catch, since the controller can be gone whether the question was answered
    // or failed.
    if (!self) co_return;
  }
  setNotificationsEnabled(answer.value_or(true));
  update();
}

void AppStateController::setVersionText(const QString& v) {
  if (v == versionText_) return;
  versionText_ = v;
  Q_EMIT versionTextChanged();
}

void AppStateController::setNotificationsEnabled(bool v) {
  if (v == notificationsEnabled_) return;
  notificationsEnabled_ = v;
  Q_EMIT notificationsEnabledChanged();
}

LoginController::LoginController(PasswordSource passwords, QrLoginStarter startQr)
    : passwords_(std::move(passwords)), startQr_(std::move(startQr)) {}

void LoginController::onStart() {
  PageController::onStart();
  spawn(restoreLoginForm(), "restoreLoginForm");
  spawn(startQrLogin(), "startQrLogin");
}

void LoginController::setLoginEmail(const QString& v) {
  if (v == loginEmail_) return;
  loginEmail_ = v;
  Q_EMIT loginEmailChanged();
}

void LoginController::setLoginPassword(const QString& v) {
  if (v == loginPassword_) return;
  loginPassword_ = v;
  Q_EMIT loginPasswordChanged();
}

Task<> LoginController::restoreLoginForm() {
  QPointer<LoginController> self(this);
  auto store = co_await desktop::AppPreferences::instance().store();
  if (!self) co_return;
  std::optional<std::string> account;
  if (store) account = store->getString("account");
  // Filled in before the password source is checked, so the account is restored even when that
  // check throws.
  setLoginEmail(QString::fromStdString(account.value_or("")));
  if (!passwords_) throw AppError("the secure credential store is not built yet");
  const std::optional<std::string> password = co_await passwords_();
  if (!self) co_return;
  setLoginPassword(QString::fromStdString(password.value_or("")));
}

Task<> LoginController::startQrLogin() {
  if (!startQr_) throw AppError("QR login is not built yet");
  co_await startQr_(*this);
}

LoginController::~LoginController() { cancelQrTimers(); }

void LoginController::cancelQrTimers() {
  for (TimerPtr* t : {&qrCountdownTimer, &qrStatusTimer}) {
    if (*t) (*t)->cancel();
    t->reset();
  }
}

void LoginController::startQrCountdown(int seconds) {
  // Only the countdown starts afresh; qrStatusTimer is left running.
  if (qrCountdownTimer) qrCountdownTimer->cancel();
  qrElapsed_ = 0;
  countdownTick(seconds);
}

// Sets a one-second timer, and each tick puts its successor into qrCountdownTimer, so cancelling
// that member stops the chain. The limit itself does not expire the code: with seconds = 2, the
// count reaches 1 and 2 without effect, and the third tick, about 3 seconds after the start, ends
// it.
void LoginController::countdownTick(int seconds) {
  QPointer<LoginController> self(this);
  qrCountdownTimer = clock().singleShot(std::chrono::seconds(1), [self, seconds] {
    if (!self) return;
    if (++self->qrElapsed_ > seconds) {
      // The timers go first, so a new countdown started from onQrExpired is not cancelled by this
      // call.
      self->cancelQrTimers();
      if (self->onQrExpired) self->onQrExpired();
      return;
    }
    self->countdownTick(seconds);
  });
}

}  // namespace vantorel::app::pages
