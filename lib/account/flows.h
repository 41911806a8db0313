#pragma once
// The account flows the screens run: e-mail and QR sign-in, the main page after it, the plan card,
// the subscription (with the newest cached profile as fallback), the heartbeat of a connected run,
// the mode switch with its base address, and the web pages. Exposed to QML as "accountFlows"; the
// Q_INVOKABLE wrappers start the flows and report failures on the console.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "account/api_client.h"
#include "account/endpoints.h"
#include "account/replies.h"
#include "model/settings_records.h"
#include "runtime/async.h"

namespace vantorel::app {
class AppController;
class Shell;
namespace pages {
class ControllerRegistry;
class LoginController;
class HomeController;
}  // namespace pages
}  // namespace vantorel::app

namespace vantorel::app::account {

// What the heartbeat says of this machine, looked up once per process.
struct DeviceInfo {
  std::string platform;  // "MacOS" on macOS, "Linux" on Linux
  std::string brand;     // "Apple" on macOS; the DMI vendor on Linux
  std::string model;     // the model identifier; the DMI product name on Linux
  std::string appVersion;
  static const DeviceInfo& current();
  // Linux: reads sys_vendor and product_name below dmiDir ("" when unreadable).
  static DeviceInfo detect(const QString& dmiDir = QStringLiteral("/sys/class/dmi/id"));
};

// Addresses of the flows (the account bases are the client's BaseSettings).
struct FlowSettings {
  std::string webBase = "https://www.vantorel.app";
  std::chrono::milliseconds qrPollInterval = QrLoginApi::kPollInterval;
};

// The newest non-empty "*.yaml" profile file in dir (not "inner-proxy.yaml"), as a profile whose
// id and label are the file name without extension; none when there is none.
std::optional<Profile> newestCachedProfileIn(const QString& dir);
Task<std::optional<Profile>> newestCachedProfile();

class AppUpdater;

class AccountFlows : public QObject {
  Q_OBJECT
  Q_PROPERTY(int usageClass READ usageClass NOTIFY usageChanged)

 public:
  static constexpr std::chrono::seconds kHeartbeatInterval{300};

  AccountFlows(AccountApiClient& client, Shell& shell, pages::ControllerRegistry& registry, FlowSettings settings,
               QObject* parent = nullptr);
  ~AccountFlows() override;

  // The app controller the subscription flows apply profiles through (set by start-up).
  void setAppController(AppController* app) { app_ = app; }
  // The update flow the settings rows and the home tab check with (set by start-up).
  void setUpdater(AppUpdater* updater) { updater_ = updater; }
  // The version check; without an updater it fails with "... not built yet".
  Task<> checkForUpdate();
  const FlowSettings& settings() const { return settings_; }

  // ---- sign-in ----
  // Toasts "请输入邮箱" / "请输入密码" and answers false when a field is empty (no trimming).
  bool validateLoginForm(pages::LoginController& login);
  // The e-mail login with the registered LoginController's fields; onFailure runs when the service
  // refused the credentials.
  Task<> loginWithEmail(std::function<void()> onFailure = {});
  // The main page in place of every page, the logged-in flag, the tray.
  Task<> openMainPage();
  // A new QR code (while not signed in): validity, countdown, content, status polling. A code
  // replaced by a newer one, or one already used, never completes a login.
  Task<> startQrLogin(pages::LoginController& login);
  // Signing out: "login_action" "0", the node lists emptied, a new QR code for the login page,
  // the logged-in flag cleared, the tray rebuilt, the home controller removed once its heartbeat
  // and regroup callback are gone, and the login page in place of every page. The password field
  // is emptied; tokens, the saved account and password, a running connection and the system proxy
  // stay as they are.
  Task<> logout();
  // The confirmed code's end: the form's on-scanned callback, then both QR timers stop.
  void onQrConfirmed(pages::LoginController& login);
  // The registration page's buttons. The code button: with a valid address the countdown starts
  // (startCountdown, before the answer), then the code request and its toast; else "请输入正确的邮箱".
  void onSendCodeTap(const std::string& email, const std::function<void()>& startCountdown);
  // "注册": "注册成功" and registered(), or one toast "注册失败：" with the reason (an empty field,
  // the passwords differ: nothing is sent; else the service's own words), "注册失败" without one.
  Task<> onRegisterTap(std::string email, std::string password, std::string confirmation, std::string code);
  // The code request: true when the service answered "ret" 1.
  Task<bool> sendVerifyCode(std::string email);
  // The registration: none on success, else why ("" when nobody said).
  Task<std::optional<std::string>> registerAccount(std::string email, std::string password, std::string confirmation,
                                                   std::string code);

  // ---- user, plan, subscription ----
  Task<std::optional<UserInfo>> fetchUserProfile();
  Task<std::optional<UsageInfo>> fetchUsage();
  Task<PlanCard> loadPlanCardData();
  // The usage the plan gate reads; none until fetched.
  std::optional<UsageInfo> currentUsage() const;
  int usageClass() const;  // -1 without usage
  // The loading indicator, then downloadSubscriptionProfile; failures end here (printed).
  Task<> fetchSubscription();
  // Link, download, apply; on failure the newest cached profile, else "订阅失败：SB02".
  Task<> downloadSubscriptionProfile();
  // The same with the link stored by the last subscription: true when the subscription itself
  // downloaded, false when a cached profile (or nothing) stands in for it.
  Task<bool> refreshNodes();
  std::string rewriteSubscriptionUrl(const std::string& link) const;

  // ---- connected run and mode ----
  void startHeartbeat();
  void stopHeartbeat();
  // 0 smart (rule), 1 global; anything else does nothing. The phone layout has no tray to update.
  Task<> onModeSelected(int index, bool updateTrayToo = true);
  // The phone tools page's logout: the login page in place of every page, "login_action" "0",
  // the node lists emptied. Tokens and the logged-in flag stay.
  Task<> onMobileLogoutTap();
  std::string plansPageUrl() const;
  std::string webSiteUrl() const;
  // Fail with "Could not launch <address>" when the desktop's opener refuses.
  Task<> openPlansPage();
  Task<> openWebSite();

  // ---- for QML ----
  Q_INVOKABLE void login();
  // The phone login form's login: loginRefused() when the service refused the credentials.
  Q_INVOKABLE void loginReportingRefusal();
  Q_INVOKABLE void refreshQrCode();
  Q_INVOKABLE void openMain();
  Q_INVOKABLE void sendCode(const QString& email);
  Q_INVOKABLE void registerUser(const QString& email, const QString& password, const QString& confirmation,
                                const QString& code);
  Q_INVOKABLE bool planAllowsConnect() const;
  Q_INVOKABLE void connected();
  Q_INVOKABLE void disconnected();

 Q_SIGNALS:
  void usageChanged();
  // A registration the service accepted: the login window goes back to its login page.
  void registered();
  // The service refused an e-mail login started by loginReportingRefusal.
  void loginRefused();

 private:
  // True when the subscription downloaded and applied.
  Task<bool> applySubscription(std::string link, std::string failureLine, bool logSuccess);
  void saveAndSelectProfile(const Profile& profile);
  Task<> afterProfileApplied();
  void armHeartbeat(QPointer<pages::HomeController> home);
  void sendHeartbeatNow(pages::HomeController* home);
  AppController& app() const;
  pages::LoginController& loginController() const;

  AccountApiClient& client_;
  Shell& shell_;
  pages::ControllerRegistry& registry_;
  FlowSettings settings_;
  AppController* app_ = nullptr;
  AppUpdater* updater_ = nullptr;
  // The QR code now shown; a confirmation of an older one (or a second one) changes nothing.
  std::uint64_t qrGeneration_ = 0;
  bool qrCompleted_ = false;
};

// The registration form's address check: the whole text, ASCII word characters, dots and dashes,
// "@", dotted labels and a last label of 2 to 4 characters.
bool isEmailValid(const std::string& email);

// The tray's rebuild (forced after login and logout): what the tray installs as its updater, and
// a line on the console while there is no tray.
std::function<void(bool recreate)>& trayUpdater();
void updateTray(bool recreate = false);

}  // namespace vantorel::app::account
