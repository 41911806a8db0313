/*
 * Runs the account side of the app as coroutines: sign-in by e-mail or QR code, registration,
 * subscription download, heartbeat, mode switch and web pages. The QML wrappers spawn these flows,
 * which send requests through the shared client, report through the shell and look up page
 * controllers in the registry when they need them. A successful sign-in stores the token and ends
 * in openMainPage; logout undoes the visible part and returns to the login page. A subscription
 * goes from link to download to saved profile to node regrouping, with the newest cached file
 * standing in when the download fails. The client, shell and registry are held by reference and
 * must outlive the flows, and the app controller must be set before a subscription is applied.
 */
#include "account/flows.h"

#include "model/device.h"

#include "account/app_updater.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>
#include <boost/json.hpp>

#include "account/endpoints.h"
#include "control/app_controller.h"
#include "control/profile_files.h"
#include "control/shell.h"
#include "crypto/app_log.h"
#include "desktop/preferences_store.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "runtime/clock.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app::account {
namespace json = boost::json;

namespace {

using crypto::appLog;

// Reads at most 4096 bytes and trims them, since the DMI files end in a line break. A file that
// cannot be opened gives "", so detect() leaves that field empty instead of failing.
std::string readTextFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "";
  return QString::fromUtf8(f.read(4096)).trimmed().toStdString();
}

// A subscription address carries the user's secret in its path and query: logs show its origin.
bool retIsOne(const json::value& ret) {
  // The JSON library keeps signed and unsigned integers as separate kinds, so both are compared. A
  // string "1", a 1.0 or a true is not a one here.
  return (ret.is_int64() && ret.as_int64() == 1) || (ret.is_uint64() && ret.as_uint64() == 1);
}

// A status poll of a QR code as the login controller's timer, so cancelQrTimers stops it.
class QrPollingTimer final : public Timer {
 public:
  // Shares ownership of the polling, so it lives at least as long as the login controller holds
  // this timer.
  explicit QrPollingTimer(std::shared_ptr<QrPolling> p) : p_(std::move(p)) {}
  void cancel() override { p_->cancel(); }
  bool active() const override { return p_->active(); }

 private:
  std::shared_ptr<QrPolling> p_;
};

}  // namespace

std::function<void(bool)>& trayUpdater() {
  // Created on the first call, so installing an updater does not depend on the initialization
  // order of other statics. The reference lets the caller assign the updater in place.
  static std::function<void(bool)> updater;
  return updater;
}

void updateTray(bool recreate) {
  if (auto& updater = trayUpdater()) {
    // Run a copy: an updater that replaces or clears trayUpdater() while it runs would otherwise
    // destroy the function being executed.
    auto run = updater;
    run(recreate);
    return;
  }
  consolePrint(std::string("updateTray") + (recreate ? "(recreate)" : "") + ": the tray is not built yet");
}

// ---- device ----

DeviceInfo DeviceInfo::detect(const QString& dmiDir) {
  DeviceInfo d;
  // The application version has to be set before the first current() call, because that result is
  // kept for the rest of the process.
  d.appVersion = QCoreApplication::applicationVersion().toStdString();
#if defined(Q_OS_MACOS)
  d.platform = "MacOS";
  d.brand = "Apple";
  d.model = QSysInfo::prettyProductName().toStdString();
  (void)dmiDir;
#else
  d.platform = "Linux";
  d.brand = readTextFile(dmiDir + "/sys_vendor");
  d.model = readTextFile(dmiDir + "/product_name");
#endif
  return d;
}

const DeviceInfo& DeviceInfo::current() {
  static const DeviceInfo device = detect();
  return device;
}

// ---- cached profiles ----

std::optional<Profile> newestCachedProfileIn(const QString& dir) {
  QDir d(dir);
  if (!d.exists()) return std::nullopt;
  std::optional<QFileInfo> kept;
  // Sorted by name, so equal modification times have a fixed winner: the comparison below is
  // strict, and of a.yaml and b.yaml with the same time a.yaml stays.
  for (const QFileInfo& f : d.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name)) {
    // Links are passed over; the size and time read below would be those of their target.
    if (f.isSymLink() || !f.isFile()) continue;
    const QString name = f.fileName();
    if (!name.endsWith(".yaml") || name == "inner-proxy.yaml" || f.completeBaseName().isEmpty()) continue;
    // A file can vanish between the listing and this check, and an empty one holds no profile to
    // fall back on.
    if (!f.exists() || f.size() == 0 || !f.lastModified().isValid()) continue;
    if (!kept || f.lastModified() > kept->lastModified()) kept = f;
  }
  if (!kept) return std::nullopt;
  Profile p = newProfile("");
  // The id is the file name up to the last dot: "12.yaml" gives "12", "a.b.yaml" gives "a.b".
  // applySubscription uses it to find the settings entry that belongs to the file.
  p.id = kept->completeBaseName().toStdString();
  p.label = p.id;
  p.autoUpdateDuration = Duration::days(1);
  p.autoUpdate = true;
  p.isUpdating = false;
  return p;
}

Task<std::optional<Profile>> newestCachedProfile() {
  const QString dir = co_await profilesDirectory();
  co_return newestCachedProfileIn(dir);
}

// ---- the flows ----

AccountFlows::AccountFlows(AccountApiClient& client, Shell& shell, pages::ControllerRegistry& registry,
                           FlowSettings settings, QObject* parent)
    : QObject(parent), client_(client), shell_(shell), registry_(registry), settings_(std::move(settings)) {
  // The client can outlive this object, so the hook holds a guarded pointer and does nothing once
  // the flows are gone.
  QPointer<AccountFlows> self(this);
  client_.onSessionLost = [self] {
    if (!self) return;
    auto* state = self->registry_.find<pages::AppStateController>();
    if (!state || !state->loggedIn()) return;  // the login page shows already
    self->shell_.toast(withCode("登录已失效，请重新登录", "AU10"));
    // Spawned because the hook is an ordinary function and cannot await. logout() clears the
    // logged-in flag, so later reports of the same lost session stop at the check above.
    spawn(self->logout(), "logout");
  };
}

AccountFlows::~AccountFlows() {
  if (client_.onSessionLost) client_.onSessionLost = nullptr;
}

AppController& AccountFlows::app() const {
  // Fails with an error instead of dereferencing null when a flow runs before setAppController.
  if (!app_) throw AppError("the app controller is not set up yet");
  return *app_;
}

pages::LoginController& AccountFlows::loginController() const {
  // Looked up on each call, never kept, because logout can register a new controller.
  auto* c = registry_.find<pages::LoginController>();
  if (!c) throw AppError("no login controller is registered");
  return *c;
}

bool AccountFlows::validateLoginForm(pages::LoginController& login) {
  // Checked in form order with an early return, so two empty fields give one toast, the one for
  // the e-mail.
  if (login.loginEmail().isEmpty()) {
    shell_.toast("请输入邮箱");
    return false;
  }
  if (login.loginPassword().isEmpty()) {
    shell_.toast("请输入密码");
    return false;
  }
  return true;
}

Task<> AccountFlows::loginWithEmail(std::function<void()> onFailure) {
  pages::LoginController& login = loginController();
  // Copied before the first suspension: what is sent and later stored stays the same even if the
  // form is edited or cleared while the request runs.
  const std::string email = login.loginEmail().toStdString();
  const std::string password = login.loginPassword().toStdString();
  consolePrint("email: " + email);
  if (!validateLoginForm(login)) co_return;
  shell_.showLoading("正在登录...", 3000);
  // The handlers only record the failure; the loading indicator and the toast are dealt with once,
  // after the try block.
  std::exception_ptr failure;
  bool requestError = false;
  try {
    AuthApi auth(client_);
    auto task = auth.login(email, password);
    std::optional<json::object> body = co_await std::move(task);
    // The answer can hold the access token, so the log gets a masked copy.
    appLog("登录接口的response：" + (body ? json::serialize(maskSecretFields(*body)) : std::string("null")));
    const json::value* ret = body ? body->if_contains("ret") : nullptr;
    const json::value* access = body ? body->if_contains("access_token") : nullptr;
    // Signing in needs both a "ret" of 1 and a string token. {"ret": 0} goes to the refusal branch
    // and runs onFailure; {"ret": 1} alone goes to the last branch, which does not.
    if (ret && retIsOne(*ret) && access && access->is_string()) {
      shell_.hideLoading();
      std::string token(access->as_string());
      client_.setAccessToken(token);
      auto saveToken = client_.secrets().write("access_token", token);
      co_await std::move(saveToken);
      // Written only after the token is stored: if that write throws, "login_action" keeps its old
      // value and the main page does not open.
      client_.prefs().setString("login_action", "1");
      client_.prefs().setString("account", email);
      auto savePassword = client_.secrets().write("password", password);
      co_await std::move(savePassword);
      // Looked up again instead of using login, since the controller may have been removed while
      // the writes were awaited.
      if (auto* c = registry_.find<pages::LoginController>()) c->cancelQrTimers();
      auto open = openMainPage();
      co_await std::move(open);
    } else if (ret && !retIsOne(*ret)) {
      shell_.hideLoading();
      shell_.toast(withCode("登录失败: 请检查您的用户名和密码", "AU01"));
      if (onFailure) onFailure();
    } else {
      // No body, no "ret", or a "ret" 1 that brought no token: nothing to sign in with.
      shell_.hideLoading();
      shell_.toast(withCode("登录失败: ", "AU01"));
    }
  } catch (const RequestError& e) {
    appLog(std::string("登录接口catch：") + e.what());
    // This handler has to stand before the catch-all, which would take the error and show a second
    // toast.
    requestError = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (requestError) {
    // The client's error report has shown it already.
    shell_.hideLoading();
  } else if (failure) {
    std::string text;
    try {
      // Rethrown only to read its text; something that is not a std::exception leaves the text
      // empty.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    appLog("登录接口catch：" + text);
    shell_.hideLoading();
    shell_.toast(errorMessageOf(failure));
  }
}

Task<> AccountFlows::openMainPage() {
  shell_.replaceAllPages(ShellPage::main);
  if (auto* state = registry_.find<pages::AppStateController>()) {
    // From here on a lost session leads to a logout, because the session hook ignores reports
    // while this flag is off.
    state->setLoggedIn(true);
    state->update();
  }
  updateTray(true);
  co_return;
}

Task<> AccountFlows::logout() {
  // Must come before the new QR code is requested: startQrLogin returns at once while this is "1",
  // and the login page would get no code.
  client_.prefs().setString("login_action", "0");
  auto* home = registry_.find<pages::HomeController>();
  if (home) home->clearNodeLists();
  auto* login = registry_.find<pages::LoginController>();
  if (!login) {
    // The password source captures the client, not the flows, so it reads the store without
    // needing this object.
    AccountApiClient* client = &client_;
    pages::LoginController::PasswordSource passwords = [client]() -> Task<std::optional<std::string>> {
      auto read = client->secrets().read("password");
      co_return co_await std::move(read);
    };
    // A plain pointer: the flows must outlive every QR login this controller starts.
    AccountFlows* flows = this;
    pages::LoginController::QrLoginStarter qr = [flows](pages::LoginController& c) { return flows->startQrLogin(c); };
    // Its start hook asks for the QR code, as at start-up.
    login = &registry_.put(std::make_unique<pages::LoginController>(std::move(passwords), std::move(qr)), true);
  } else {
    // The form left behind shows the e-mail only. The remembered password stays in the secure
    // store: the next start (restoreLoginForm) fills the field from it again.
    login->setLoginPassword(QString());
    // Not awaited, so a slow or failed code request does not hold up the rest of the logout.
    spawn(startQrLogin(*login), "startQrLogin");
  }
  if (auto* state = registry_.find<pages::AppStateController>()) state->setLoggedIn(false);
  updateTray(true);
  if (home) {
    // Nothing may call into the controller once it is gone: its heartbeat and the regroup
    // callback the subscription flows run go first.
    stopHeartbeat();
    if (app_) pages::nodeRegroupCallback(*app_) = nullptr;
    registry_.remove<pages::HomeController>(true);
  }
  shell_.replaceAllPages(ShellPage::login);
  co_return;
}

Task<> AccountFlows::startQrLogin(pages::LoginController& login) {
  // PC and TV layouts only (the phone scans codes instead), and only while not signed in.
  if (isMobileDevice(deviceType())) co_return;
  if (client_.prefs().getString("login_action") == std::optional<std::string>("1")) co_return;
  QPointer<pages::LoginController> self(&login);
  // Each call takes the next number. If two calls overlap, the first holds 1 while the member is
  // already 2, so its late answer is dropped below and only the second code is shown.
  const std::uint64_t generation = ++qrGeneration_;
  qrCompleted_ = false;
  // The code shown until now stops being polled at once.
  if (login.qrStatusTimer) login.qrStatusTimer->cancel();
  QrLoginApi qr(client_);
  auto task = qr.generateQrCode();
  QrCode code = co_await std::move(task);
  if (!self || generation != qrGeneration_) co_return;  // a newer code was asked for meanwhile
  // Whole minutes, rounded down: a timeout of 300 seconds gives 5, one of 90 gives 1. The
  // countdown itself gets the full seconds.
  login.qrValidityMinutes = static_cast<int>(code.timeout / 60);
  login.startQrCountdown(static_cast<int>(code.timeout));
  login.qrContent = json::serialize(json::object{{"deviceCode", std::string_view(code.code)}, {"deviceName", ""}});
  appLog("登录二维码content：" + json::serialize(maskSecretFields(json::parse(login.qrContent))));
  login.update();
  QPointer<AccountFlows> flows(this);
  auto polling = qr.startQrStatusPolling(
      code.code,
      [flows, self, generation] {
        // The polling can report after the flows or the login controller are gone, so both are
        // checked before use.
        if (!flows || !self) return;
        // A replaced code, or a second confirmation, does not sign in again.
        if (generation != flows->qrGeneration_ || flows->qrCompleted_) {
          consolePrint("二维码登录：忽略重复或过期的确认");
          return;
        }
        // Set before the callback runs, so a confirmation that arrives during it is already
        // treated as a repeat.
        flows->qrCompleted_ = true;
        flows->onQrConfirmed(*self);
      },
      settings_.qrPollInterval);
  // Stored as the controller's status timer, so the next startQrLogin, or cancelQrTimers, can stop
  // this polling.
  login.qrStatusTimer = std::make_shared<QrPollingTimer>(std::move(polling));
}

void AccountFlows::onQrConfirmed(pages::LoginController& login) {
  if (!login.onQrScanned) return;
  // The callback must leave login alive, because its timers are stopped after it returns.
  login.onQrScanned();
  login.cancelQrTimers();
}

bool isEmailValid(const std::string& email) {
  // Without the Unicode option \w is ASCII only; a line break cannot sit before the final "$".
  static const QRegularExpression pattern(QStringLiteral(R"(\A[\w.-]+@([\w-]+\.)+[\w-]{2,4}\z)"));
  return pattern.match(QString::fromStdString(email)).hasMatch();
}

void AccountFlows::onSendCodeTap(const std::string& email, const std::function<void()>& startCountdown) {
  // Checked before the countdown starts, so a mistyped address does not lock the button.
  // sendVerifyCode checks again because sendCode reaches it directly.
  if (!isEmailValid(email)) {
    shell_.toast("请输入正确的邮箱");
    return;
  }
  if (startCountdown) startCountdown();
  spawn(sendVerifyCode(email), "sendVerifyCode");
}

Task<> AccountFlows::onRegisterTap(std::string email, std::string password, std::string confirmation,
                                   std::string code) {
  QPointer<AccountFlows> self(this);
  auto run = registerAccount(std::move(email), std::move(password), std::move(confirmation), std::move(code));
  const std::optional<std::string> failure = co_await std::move(run);
  // The flows may be destroyed while the service answers; then there is nobody to toast or signal
  // for.
  if (!self) co_return;
  // One toast: a second one would replace the first before it is read.
  if (!failure) {
    shell_.toast("注册成功");
    Q_EMIT registered();
  } else {
    shell_.toast(failure->empty() ? std::string("注册失败") : "注册失败：" + *failure);
  }
}

Task<bool> AccountFlows::sendVerifyCode(std::string email) {
  if (!isEmailValid(email)) {
    shell_.toast("请输入正确的邮箱");
    co_return false;
  }
  AuthApi auth(client_);
  auto task = auth.sendVerifyCode(std::move(email));
  const bool ok = co_await std::move(task);
  shell_.toast(ok ? "验证码已发送" : "验证码发送失败");
  co_return ok;
}

Task<std::optional<std::string>> AccountFlows::registerAccount(std::string email, std::string password,
                                                               std::string confirmation, std::string code) {
  // What the service would refuse anyway is said before anything is sent, in the form's words.
  if (email.empty()) co_return std::string("请输入邮箱");
  if (code.empty()) co_return std::string("请输入邮箱验证码");
  if (password.empty()) co_return std::string("请输入密码");
  // The first failing check ends the call, so with several mistakes the form names one at a time.
  if (password != confirmation) co_return std::string("请确认密码输入是否正确");
  AuthApi auth(client_);
  auto task = auth.registerAccount(std::move(email), std::move(password), std::move(confirmation), std::move(code));
  const AuthApi::RegisterAnswer answer = co_await std::move(task);
  // No value means success, so callers must not read an empty string that way: it is a failure
  // without a stated reason.
  if (answer.ok) co_return std::nullopt;
  co_return answer.message;
}

Task<std::optional<UserInfo>> AccountFlows::fetchUserProfile() {
  UserApi users(client_);
  auto task = users.fetchUserProfile();
  co_return co_await std::move(task);
}

Task<std::optional<UsageInfo>> AccountFlows::fetchUsage() {
  UsageApi usage(client_);
  auto task = usage.fetchUsage();
  co_return co_await std::move(task);
}

Task<PlanCard> AccountFlows::loadPlanCardData() {
  QPointer<AccountFlows> self(this);
  // The qualifier is needed: inside the class the bare name finds this member function, not the
  // free one.
  auto task = account::loadPlanCardData(client_);
  PlanCard card = co_await std::move(task);
  // Sent after the load has finished, so QML bindings read usageClass again. A load that throws
  // sends nothing.
  if (self) Q_EMIT usageChanged();
  co_return card;
}

std::optional<UsageInfo> AccountFlows::currentUsage() const { return AccountState::instance().usage; }

int AccountFlows::usageClass() const {
  const auto& usage = AccountState::instance().usage;
  // -1 lies below the limit in planAllowsConnect, so missing usage counts as a plan that may not
  // connect.
  return usage ? static_cast<int>(usage->planClass) : -1;
}

std::string AccountFlows::rewriteSubscriptionUrl(const std::string& link) const {
  const std::string base = client_.apiBaseUrl();
  const std::string& host = client_.baseSettings().subscriptionHost;
  // The link stays as received without a relay, on the default base or with no host configured.
  if (!client_.relayInUse() || base == client_.baseSettings().defaultBase || host.empty()) return link;
  std::string out = link;
  // The search goes on behind the inserted base, so a base that contains the host cannot be
  // replaced again without end. With host "ab" and base "xaby", "ab/1" becomes "xaby/1" and the
  // search resumes at index 4.
  for (size_t at = out.find(host); at != std::string::npos; at = out.find(host, at + base.size()))
    out.replace(at, host.size(), base);
  return out;
}

Task<> AccountFlows::fetchSubscription() {
  appLog("准备下载Profile！");
  shell_.showLoading("正在获取配置信息...", 10000);
  try {
    auto task = downloadSubscriptionProfile();
    co_await std::move(task);
  } catch (const std::exception& e) {
    // What arrives here is a failed link request or an error from the cached-profile step; a
    // failed download is already handled in applySubscription.
    consolePrint(std::string("fetchSubscription: ") + e.what());
  }
}

Task<> AccountFlows::downloadSubscriptionProfile() {
  SubscriptionApi subscriptions(client_);
  auto linkTask = subscriptions.fetchSubscriptionLink();
  std::string received = co_await std::move(linkTask);
  std::string link = rewriteSubscriptionUrl(received);
  appLog("下载Profile的Sublink：" + maskLink(link));
  // Kept before the download, so refreshNodes can try the same link again even if this attempt
  // fails.
  AccountState::instance().subscriptionLink = link;
  auto apply = applySubscription(std::move(link), "profile下载失败：", true);
  co_await std::move(apply);
}

Task<bool> AccountFlows::refreshNodes() {
  // Empty until a subscription link has been fetched; applySubscription then goes straight to the
  // cached profile and answers false.
  std::string link = AccountState::instance().subscriptionLink;
  auto apply = applySubscription(std::move(link), "代理页面刷新节点", false);
  co_return co_await std::move(apply);
}

void AccountFlows::saveAndSelectProfile(const Profile& profile) {
  Config& config = app().config();
  // Saved before it is selected, so the current id refers to a profile the settings already hold.
  config.saveProfile(profile);
  if (config.currentProfileId() != profile.id) config.setCurrentProfileId(profile.id);
}

Task<> AccountFlows::afterProfileApplied() {
  // The refresh comes first, so the regrouping works on the profile just applied.
  auto refresh = app().refreshProfile();
  co_await std::move(refresh);
  auto& regroup = pages::nodeRegroupCallback(app());
  if (regroup) {
    // The copy stays alive in this coroutine's frame. logout() may clear the original while the
    // task is suspended, and a coroutine lambda still needs its captures then.
    auto callback = regroup;
    auto task = callback();
    co_await std::move(task);
    appLog("刷新节点数组");
  }
}

Task<bool> AccountFlows::applySubscription(std::string link, std::string failureLine, bool logSuccess) {
  // C++ does not allow co_await inside a catch handler, so the handler only saves the text and the
  // fallback runs after it.
  std::string failure;
  try {
    // Caught by this function's own handler, so a missing link takes the same fallback as a failed
    // download.
    if (link.empty()) throw AppError("no subscription link");
    Profile fresh = newProfile(link);
    auto download = downloadProfile(app().facade(), std::move(fresh));
    Profile profile = co_await std::move(download);
    if (logSuccess) appLog("正常下载完成Profile：" + profile.id + " " + profile.label.value_or(""));
    saveAndSelectProfile(profile);
    auto after = afterProfileApplied();
    // Still inside the try: an error while the fresh profile is being applied leads to the cached
    // one as well.
    co_await std::move(after);
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  appLog(failureLine + failure);
  auto cachedTask = newestCachedProfile();
  std::optional<Profile> cached = co_await std::move(cachedTask);
  if (!cached) {
    appLog("Profile缓存路径下没有找到合适的Profile");
    shell_.toast("订阅失败：SB02");
    co_return false;
  }
  appLog("获取缓存的最新的Profile：" + cached->id);
  // A profile of that id already in the settings keeps its address and label.
  const auto& list = app().config().profiles();
  for (const auto& p : *list) {
    if (p.id == cached->id) cached = p;
  }
  saveAndSelectProfile(*cached);
  auto after = afterProfileApplied();
  co_await std::move(after);
  // False even when the cached profile was applied, so the caller can tell that the subscription
  // itself was not renewed.
  co_return false;
}

// ---- heartbeat ----

void AccountFlows::sendHeartbeatNow(pages::HomeController* home) {
  // Without a home controller or a chosen node the service gets the fixed name "默认".
  std::string node = home && home->selectedProxy() ? home->selectedProxy()->name : "默认";
  HeartbeatApi heartbeat(client_);
  spawn(heartbeat.sendHeartbeat(std::move(node)), "sendHeartbeat");
}

void AccountFlows::armHeartbeat(QPointer<pages::HomeController> home) {
  QPointer<AccountFlows> self(this);
  // A single shot that arms its successor, so with the first beat sent at 0 s the next ones follow
  // about 300 and 600 s later. The chain ends when the timer is cancelled or either object is
  // gone.
  home->heartbeatTimer = clock().singleShot(kHeartbeatInterval, [self, home] {
    if (!self || !home) return;
    self->sendHeartbeatNow(home);
    self->armHeartbeat(home);
  });
}

void AccountFlows::startHeartbeat() {
  consolePrint("开始发送心跳包");
  auto* home = registry_.find<pages::HomeController>();
  if (!home) {
    consolePrint("startHeartbeat: no home controller is registered");
    return;
  }
  // One heartbeat per run: a second start replaces the first timer.
  if (home->heartbeatTimer) home->heartbeatTimer->cancel();
  // The first beat goes out at once; the timer only covers those after it.
  sendHeartbeatNow(home);
  armHeartbeat(home);
}

void AccountFlows::stopHeartbeat() {
  if (auto* home = registry_.find<pages::HomeController>(); home && home->heartbeatTimer) {
    home->heartbeatTimer->cancel();
    // Dropped as well as cancelled, so the controller holds no dead timer. Calling this again, or
    // without a home controller, only prints the line.
    home->heartbeatTimer.reset();
  }
  consolePrint("停止发送心跳包");
}

// ---- mode and web pages ----

Task<> AccountFlows::onModeSelected(int index, bool updateTrayToo) {
  if (index != 0 && index != 1) co_return;
  auto* home = registry_.find<pages::HomeController>();
  if (!home) throw AppError("no home controller is registered");
  // The switch comes first: if it throws, the tray, the toast and the base address are left
  // untouched.
  auto task = home->switchMode(index == 0 ? Mode::rule : Mode::global);
  co_await std::move(task);
  if (updateTrayToo) updateTray();
  shell_.toast(index == 0 ? "已切换到智能模式" : "已切换到全局模式");
  // Smart mode returns to the primary relay base while a relay is in use; global mode always
  // talks to the default base.
  if (index == 0) {
    auto relay = client_.useRelay(client_.relayInUse());
    co_await std::move(relay);
  } else {
    std::string base = client_.baseSettings().defaultBase;
    auto configure = client_.configureBaseUrl(std::move(base));
    co_await std::move(configure);
  }
}

Task<> AccountFlows::checkForUpdate() {
  if (!updater_) throw AppError("the update check: not built yet");
  auto task = updater_->checkForUpdate();
  co_await std::move(task);
}

std::string AccountFlows::plansPageUrl() const {
  // Strips every trailing slash, so a base ending in "//" still gives a single slash before
  // "user".
  std::string base = settings_.webBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/user/product";
}

std::string AccountFlows::webSiteUrl() const { return settings_.webBase; }

Task<> AccountFlows::openPlansPage() {
  const std::string url = plansPageUrl();
  if (!shell_.openUrl(url)) throw AppError("Could not launch " + url);
  co_return;
}

Task<> AccountFlows::openWebSite() {
  const std::string url = webSiteUrl();
  if (!shell_.openUrl(url)) throw AppError("Could not launch " + url);
  co_return;
}

// ---- QML ----

void AccountFlows::login() { spawn(loginWithEmail(), "loginWithEmail"); }

void AccountFlows::loginReportingRefusal() {
  QPointer<AccountFlows> self(this);
  // The callback runs only in the refusal branch of loginWithEmail; an empty field or a failed
  // request does not emit loginRefused.
  spawn(loginWithEmail([self] {
          if (self) Q_EMIT self->loginRefused();
        }),
        "loginWithEmail");
}

Task<> AccountFlows::onMobileLogoutTap() {
  shell_.replaceAllPages(ShellPage::login);
  client_.prefs().setString("login_action", "0");
  // The controller stays registered here, with only its lists emptied, whereas logout() removes
  // it.
  if (auto* home = registry_.find<pages::HomeController>()) home->clearNodeLists();
  co_return;
}

// Goes through the controller's own starter; for a controller made by logout() that leads back to
// startQrLogin above.
void AccountFlows::refreshQrCode() { spawn(loginController().startQrLogin(), "startQrLogin"); }

void AccountFlows::openMain() { spawn(openMainPage(), "openMainPage"); }

// Starts no countdown, unlike onSendCodeTap; a malformed address is refused inside the spawned
// task.
void AccountFlows::sendCode(const QString& email) { spawn(sendVerifyCode(email.toStdString()), "sendVerifyCode"); }

void AccountFlows::registerUser(const QString& email, const QString& password, const QString& confirmation,
                                const QString& code) {
  // The strings are converted here and passed by value, because the task can outlive the
  // references QML handed in.
  spawn(onRegisterTap(email.toStdString(), password.toStdString(), confirmation.toStdString(), code.toStdString()),
        "register");
}

// Classes -1 (no usage yet) and 0 are refused; 1 and above may connect.
bool AccountFlows::planAllowsConnect() const { return usageClass() >= 1; }

void AccountFlows::connected() { startHeartbeat(); }

void AccountFlows::disconnected() {
  stopHeartbeat();
  consolePrint("关闭心跳------------------------------");
}

}  // namespace vantorel::app::account
