// The account flows against the fake account service over HTTPS (and the real core where a flow
// applies a profile): e-mail and QR sign-in, the subscription with its cached fallback, the
// heartbeat in virtual time, and the mode switch's base rule.
#include <gtest/gtest.h>

#include <QPointer>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <boost/json.hpp>

#include "account/endpoints.h"
#include "account/flows.h"
#include "component/ca/test_certs.h"
#include "control/app_controller.h"
#include "control/profile_files.h"
#include "control/testdata/recording_shell.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/app_directories.h"
#include "desktop/preferences_store.h"
#include "net/http_transport.h"
#include "net/testdata/test_server.h"
#include "pages/account_controllers.h"
#include "pages/home_controller.h"
#include "runtime/console.h"
#include "testing/app_fixtures.h"
#include "testing/loop.h"
#include "tests/fake_account/fake_account.h"

namespace vantorel::app::account {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using app::testing::runFor;
using app::testing::runTask;
using app::testing::runUntil;
using fake_account::FakeAccountService;

QString testHome() { return app::testing::useTestHome(); }

uint16_t closedPort() {
  QTcpServer s;
  s.listen(QHostAddress::LocalHost);
  return s.serverPort();
}

// The service, a signed-out client on it, the flows, and the controllers the screens register.
class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    testHome();
    fake_account::Options o;
    o.certs = fake_account::makeCertificates();
    o.ssPorts = {closedPort(), closedPort()};
    o.qrExpireSeconds = 12;
    service_ = std::make_unique<FakeAccountService>(o);
    service_->start();
    QFile ca(dir_.filePath("ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(o.certs.caPem.data(), static_cast<qint64>(o.certs.caPem.size()));
    ca.close();
    prefs_ = desktop::PreferencesStore::load(dir_.filePath("prefs.ini"));
    client_ = std::make_unique<AccountApiClient>(secrets_, prefs_, shell_);
    client_->setExtraCaFile(ca.fileName().toStdString());
    BaseSettings bases;
    bases.defaultBase = service_->baseUrl();
    client_->setBaseSettings(bases);
    setProfileDownloadCaFile(ca.fileName().toStdString());
    runTask(client_->configureBaseUrl(service_->baseUrl()));
    flows_ = std::make_unique<AccountFlows>(*client_, *shell_, registry_, FlowSettings{"https://web.vantorel.test/"});
    AccountState::instance() = AccountState{};
    service_->clearJournal();
  }
  void TearDown() override {
    // Requests the login forms started on their own (the QR code) finish while their forms and the
    // client still exist: a coroutine waiting on a transfer that never ends would be left behind.
    net::testing::endRunningRequests();
    registry_.clear();
    flows_.reset();
    client_.reset();
    service_->stop();
  }

  pages::LoginController& login(const std::string& email = "", const std::string& password = "") {
    AccountFlows* flows = flows_.get();
    auto& c = registry_.put(std::make_unique<pages::LoginController>(
        []() -> Task<std::optional<std::string>> { co_return std::nullopt; },
        [flows](pages::LoginController& l) { return flows->startQrLogin(l); }));
    c.setLoginEmail(QString::fromStdString(email));
    c.setLoginPassword(QString::fromStdString(password));
    return c;
  }
  int count(const std::string& path) {
    int n = 0;
    for (const auto& e : service_->journal()) n += e.path == path;
    return n;
  }
  std::vector<json::object> bodies(const std::string& path) {
    std::vector<json::object> out;
    for (const auto& e : service_->journal())
      if (e.path == path) out.push_back(json::parse(e.body).as_object());
    return out;
  }
  std::string stored(const std::string& key) { return runTask(secrets_->read(key)).value_or("<none>"); }
  void signIn() {
    AuthApi auth(*client_);
    runTask(auth.login(FakeAccountService::kDemoEmail, FakeAccountService::kDemoPassword));
  }

  QTemporaryDir dir_;
  std::unique_ptr<FakeAccountService> service_;
  std::shared_ptr<MemorySecureStore> secrets_ = std::make_shared<MemorySecureStore>();
  std::shared_ptr<app::testing::RecordingShell> shell_ = std::make_shared<app::testing::RecordingShell>();
  std::shared_ptr<desktop::PreferencesStore> prefs_;
  std::unique_ptr<AccountApiClient> client_;
  pages::ControllerRegistry registry_;
  std::unique_ptr<AccountFlows> flows_;
};

TEST_F(Flows, EmailLoginOutcomes) {
  const std::string demo = FakeAccountService::kDemoEmail;
  struct Case {
    std::string name, email, password;
    std::optional<fake_account::Fault> fault;
    std::vector<std::string> toasts;  // besides those of the error report
    bool signedIn;
    bool failureCallback;
    int requests;               // POST /auth/login sent
    bool networkError = false;  // the error report's toast (an NW code) instead of the flow's own
  };
  fake_account::Fault noRet;
  noRet.status = 200;
  noRet.body = R"({"msg":"maintenance"})";
  fake_account::Fault drop;
  drop.drop = true;
  const std::vector<Case> cases{
      {"no e-mail", "", "", {}, {"请输入邮箱"}, false, false, 0},
      {"no password", demo, "", {}, {"请输入密码"}, false, false, 0},
      {"refused (401 with ret 0)", demo, "wrong", {}, {"登录失败: 请检查您的用户名和密码 [AU01]"}, false, true, 1},
      {"no ret", demo, "demo", noRet, {"登录失败: [AU01]"}, false, false, 1},
      // The error report shows this one; the flow adds nothing. Sent once: a POST whose connection
      // died after it went out is never sent again.
      {"connection dropped", demo, "demo", drop, {}, false, false, 1, true},
      {"signed in", demo, "demo", {}, {}, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->clearFaults();
    if (c.fault) service_->setFault("/auth/login", *c.fault);
    service_->clearJournal();
    shell_->toasts.clear();
    shell_->pages.clear();
    prefs_->setString("login_action", "0");
    registry_.clear();
    auto& state = registry_.put(std::make_unique<pages::AppStateController>([] { return std::nullopt; }));
    auto& form = login(c.email, c.password);
    bool failed = false;
    const int hiddenBefore = shell_->loadingHidden;
    runTask(flows_->loginWithEmail([&] { failed = true; }));
    EXPECT_EQ(count("/auth/login"), c.requests);
    if (c.networkError) {
      ASSERT_EQ(shell_->toasts.size(), 1u);
      EXPECT_NE(shell_->toasts[0].find("[NW"), std::string::npos) << shell_->toasts[0];
    } else {
      EXPECT_EQ(shell_->toasts, c.toasts);
    }
    EXPECT_EQ(failed, c.failureCallback);
    if (c.requests != 0) {
      EXPECT_GT(shell_->loadingHidden, hiddenBefore);  // the loading indicator closes
    }
    EXPECT_EQ(prefs_->getString("login_action"), c.signedIn ? "1" : "0");
    EXPECT_EQ(state.loggedIn(), c.signedIn);
    EXPECT_EQ(shell_->pages, c.signedIn ? std::vector<ShellPage>{ShellPage::main} : std::vector<ShellPage>{});
    if (c.signedIn) {
      EXPECT_EQ(prefs_->getString("account"), demo);
      EXPECT_EQ(stored("password"), "demo");
      EXPECT_NE(stored("access_token"), "<none>");
      EXPECT_EQ(form.qrStatusTimer, nullptr);  // the QR polling stopped
    }
  }
}

TEST_F(Flows, QrCodeSignsInOnceAndExpires) {
  FakeClock fake;
  prefs_->setString("login_action", "0");
  auto& form = login();
  int scanned = 0, expired = 0;
  form.onQrScanned = [&] { ++scanned; };
  form.onQrExpired = [&] { ++expired; };
  ASSERT_TRUE(runUntil([&] { return !form.qrContent.empty(); }));
  const auto content = json::parse(form.qrContent).as_object();
  const std::string code(content.at("deviceCode").as_string());
  EXPECT_EQ(json::serialize(content), R"({"deviceCode":")" + code + R"(","deviceName":""})");
  EXPECT_EQ(form.qrValidityMinutes, 0);  // 12 s, rounded toward zero

  app::ConsoleCapture console;  // a reply's log lines: the client is done with it
  fake.advance(5s);
  ASSERT_TRUE(runUntil([&] { return console.count("响应开始") == 1; }));
  EXPECT_EQ(scanned, 0);  // pending
  ASSERT_TRUE(service_->confirmQr(code));
  fake.advance(5s);
  ASSERT_TRUE(runUntil([&] { return scanned == 1; }));
  EXPECT_EQ(prefs_->getString("login_action"), "1");
  EXPECT_NE(stored("refresh_token"), "<none>");
  EXPECT_EQ(form.qrStatusTimer, nullptr);
  EXPECT_EQ(form.qrCountdownTimer, nullptr);
  fake.advance(30s);
  runFor(200ms);
  EXPECT_EQ(count("/qr_login/status"), 2);
  EXPECT_EQ(expired, 0);

  // The next code, not confirmed: its countdown ends it and the polling with it.
  prefs_->setString("login_action", "0");
  runTask(flows_->startQrLogin(form));
  const int polls = count("/qr_login/status");
  // Each poll is answered before the clock moves on, so no request sees a time-out.
  for (int tick = 1; tick <= 2; ++tick) {
    const int replies = console.count("响应开始");
    fake.advance(5s);
    ASSERT_TRUE(runUntil([&] { return console.count("响应开始") == replies + 1; }));
  }
  EXPECT_EQ(expired, 0);
  fake.advance(3s);
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(form.qrStatusTimer, nullptr);
  fake.advance(30s);
  runFor(200ms);
  EXPECT_EQ(count("/qr_login/status"), polls + 2);  // no poll after the expiry
  EXPECT_EQ(scanned, 1);
}

TEST_F(Flows, QrApprovalFromThePhoneSendsTheCodeAndTheTokenToTheApiOnly) {
  // Another device shows a code; the signed-in phone approves it.
  QrLoginApi other(*client_);
  const std::string code = runTask(other.generateQrCode()).code;
  ASSERT_FALSE(code.empty());
  signIn();
  service_->clearJournal();
  app::ConsoleCapture console;
  QrLoginApi api(*client_);
  AccountReply reply = runTask(api.verifyQrLogin(code));
  ASSERT_TRUE(reply.object());
  EXPECT_EQ(reply.object()->at("msg").as_string(), "授权成功");
  auto sent = bodies("/qr_login/verify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("device_code").as_string(), code);
  const std::string token(sent[0].at("jwt_token").as_string());
  EXPECT_FALSE(token.empty());
  EXPECT_FALSE(console.contains(token));  // the request log masks it
  EXPECT_FALSE(console.contains(code));
  // The other device's poll now finds the code confirmed.
  EXPECT_EQ(runTask(other.pollQrStatus(code)), QrLoginStatus::success);

  // A scanned code without "deviceCode": an empty code is sent, and the service's refusal is the
  // answer (the account client reports it).
  EXPECT_EQ(runTask(api.verifyQrLogin("")).status, 404);
  sent = bodies("/qr_login/verify");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].at("device_code").as_string(), "");
}

TEST_F(Flows, QrCodeConfirmedByOverlappingPollsCompletesOnce) {
  // Real time: polls every 100 ms whose answers take 300 ms, so several are under way at once and
  // each of them sees the code confirmed.
  FlowSettings fast{"https://web.vantorel.test/", std::chrono::milliseconds(100)};
  flows_ = std::make_unique<AccountFlows>(*client_, *shell_, registry_, fast);
  prefs_->setString("login_action", "0");
  fake_account::Fault confirmed;
  confirmed.status = 200;
  confirmed.delayMs = 300;
  confirmed.body = R"({"ret":1,"status":"confirmed","access_token":"at-x","refresh_token":"rt-x"})";
  service_->setFault("/qr_login/status", confirmed);
  auto& form = login();
  int scanned = 0;
  form.onQrScanned = [&] { ++scanned; };
  ASSERT_TRUE(runUntil([&] { return count("/qr_login/status") >= 2 && scanned >= 1; }));
  runFor(800ms);
  EXPECT_EQ(scanned, 1);
  EXPECT_EQ(stored("access_token"), "at-x");
  EXPECT_EQ(form.qrStatusTimer, nullptr);
}

TEST(CachedProfiles, NewestNonEmptyYamlOnly) {
  QTemporaryDir dir;
  auto write = [&](const QString& name, const QByteArray& bytes, int ageSeconds) {
    QFile f(dir.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
  };
  EXPECT_FALSE(newestCachedProfileIn(dir.filePath("missing")));
  write("inner-proxy.yaml", "x", 0);
  write("empty.yaml", "", 1);
  write(".yaml", "x", 1);
  write("notes.txt", "x", 1);
  EXPECT_FALSE(newestCachedProfileIn(dir.path()));
  write("old.yaml", "x", 100);
  write("new.yaml", "x", 10);
  auto p = newestCachedProfileIn(dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "new");
  EXPECT_EQ(p->label, "new");
  EXPECT_EQ(p->url, "");
  EXPECT_TRUE(p->autoUpdate);
  EXPECT_EQ(p->autoUpdateDuration, Duration::days(1));
}

// The flows that apply profiles, with the real core.
struct CoreSetUp {
  ZelvoConfig engine;
  Config config;
  ProxiesState proxies;
  RuntimeState runtime;
  core::CoreClient client{VANTOREL_CORE_PATH};
  core::CoreFacade facade{client};
  AppController app{facade, engine, config, proxies, runtime};
  CoreSetUp() { engine.setMixedPort(app::testing::freeLoopbackPort()); }
  ~CoreSetUp() { runTask(client.stopCore()); }
};

bool hasGroupMember(const ProxiesState& proxies, const std::string& group, const std::string& member) {
  for (const auto& g : proxies.groups()) {
    if (g.name != group) continue;
    for (const auto& p : g.all)
      if (p.name == member) return true;
  }
  return false;
}

TEST_F(Flows, SubscriptionDownloadThenCachedFallbackThenSB02) {
  CoreSetUp core;
  runTask(core.app.global().initCoreAndApply());
  flows_->setAppController(&core.app);
  signIn();
  int regrouped = 0;
  pages::nodeRegroupCallback(core.app) = [&]() -> Task<> {
    ++regrouped;
    co_return;
  };

  runTask(flows_->fetchSubscription());
  EXPECT_EQ(shell_->loading, std::vector<std::string>{"正在获取配置信息..."});
  const auto downloaded = core.config.currentProfile();
  ASSERT_TRUE(downloaded);
  EXPECT_FALSE(downloaded->url.empty());
  EXPECT_TRUE(hasGroupMember(core.proxies, "节点选择", "香港 01"));
  EXPECT_EQ(regrouped, 1);
  EXPECT_TRUE(runTask(flows_->refreshNodes()));
  EXPECT_EQ(regrouped, 2);
  const auto refreshed = core.config.currentProfile();
  ASSERT_TRUE(refreshed);

  // The subscription fails: the newest file on disk is applied, without a toast.
  const std::string link = AccountState::instance().subscriptionLink;
  const std::string subPath = link.substr(link.find("/sub/"));
  fake_account::Fault broken;
  broken.status = 500;  // an error page is not taken for a profile
  service_->setFault(subPath, broken);
  core.config.setCurrentProfileId(std::nullopt);
  EXPECT_FALSE(runTask(flows_->refreshNodes()));  // the screens say the refresh failed
  ASSERT_TRUE(core.config.currentProfile());
  EXPECT_EQ(core.config.currentProfileId(), refreshed->id);  // the newest on disk
  EXPECT_TRUE(shell_->toasts.empty());
  EXPECT_EQ(regrouped, 3);

  // Nothing on disk either.
  QDir(runTask(profilesDirectory())).removeRecursively();
  EXPECT_FALSE(runTask(flows_->refreshNodes()));
  EXPECT_EQ(shell_->toasts, std::vector<std::string>{"订阅失败：SB02"});
  EXPECT_EQ(regrouped, 3);
}

// The service behind a certificate the app cannot trust, in each way one can be wrong (the app
// trusting a CA of the test's own): the sign-in ends in NW02 and the subscription download fails,
// and neither request reaches the service. The same service with a good chain signs in and serves
// the subscription.
TEST_F(Flows, SignInAndSubscriptionRefuseAServiceTheyCannotTrust) {
  using ca::testing::MakeCert;
  constexpr long day = 86400;
  const auto root = MakeCert("Flows trusted CA", "", nullptr, true, -day, 30 * day);
  const auto middle = MakeCert("Flows intermediate CA", "", &root, true, -day, 30 * day);
  const auto stranger = MakeCert("Flows unknown CA", "", nullptr, true, -day, 30 * day);
  const std::string here = "DNS:localhost,IP:127.0.0.1";
  struct Case {
    std::string name;
    ca::testing::TestCert leaf;
    std::string servedAfter;  // the chain's certificates after the leaf
    bool trusted = false;
  };
  // Refused ones first: the good one leaves a profile on disk, which a failed download would apply.
  const std::vector<Case> cases{
      {"self-signed", MakeCert("localhost", here, nullptr, false), ""},
      {"an unknown CA", MakeCert("localhost", here, &stranger, false), stranger.certPEM},
      {"another name", MakeCert("other.test", "DNS:other.test", &root, false), ""},
      {"expired", MakeCert("localhost", here, &root, false, -3 * day, -day), ""},
      {"not yet valid", MakeCert("localhost", here, &root, false, day, 3 * day), ""},
      {"without its intermediate", MakeCert("localhost", here, &middle, false), ""},
      {"good, with its intermediate", MakeCert("localhost", here, &middle, false), middle.certPEM, true},
  };
  QFile ca(dir_.filePath("trusted.pem"));
  ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
  ca.write(root.certPEM.data(), static_cast<qint64>(root.certPEM.size()));
  ca.close();
  setProfileDownloadCaFile(ca.fileName().toStdString());
  CoreSetUp core;
  runTask(core.app.global().initCoreAndApply());
  QDir(runTask(profilesDirectory())).removeRecursively();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_account::Options o;
    o.certs = {root.certPEM, c.leaf.certPEM + c.servedAfter, c.leaf.keyPEM};
    o.ssPorts = {closedPort()};
    FakeAccountService service(o);
    service.start();
    // A client of its own for each: one shows the same error toast once in two seconds.
    registry_.clear();
    flows_.reset();
    client_ = std::make_unique<AccountApiClient>(secrets_, prefs_, shell_);
    client_->setExtraCaFile(ca.fileName().toStdString());
    runTask(client_->configureBaseUrl(service.baseUrl()));
    flows_ = std::make_unique<AccountFlows>(*client_, *shell_, registry_, FlowSettings{"https://web.vantorel.test/"});
    flows_->setAppController(&core.app);
    shell_->toasts.clear();
    login(FakeAccountService::kDemoEmail, FakeAccountService::kDemoPassword);
    runTask(flows_->loginWithEmail([] {}));
    if (c.trusted) {
      EXPECT_EQ(shell_->toasts, std::vector<std::string>{});
      runTask(flows_->fetchSubscription());
      EXPECT_TRUE(core.config.currentProfile());
      service.stop();
      continue;
    }
    ASSERT_EQ(shell_->toasts.size(), 1u);
    EXPECT_NE(shell_->toasts[0].find("[NW02]"), std::string::npos) << shell_->toasts[0];
    shell_->toasts.clear();
    AccountState::instance().subscriptionLink = service.baseUrl() + "/sub/any";
    runTask(flows_->refreshNodes());
    EXPECT_EQ(shell_->toasts, std::vector<std::string>{"订阅失败：SB02"});
    EXPECT_EQ(service.journal().size(), 0u);
    service.stop();
  }
}

// An app controller without a core (its requests go nowhere), on virtual time.
struct OfflineApp {
  FakeClock fake;
  core::CoreClient client{core::CoreClient::Offline{}};
  core::CoreFacade facade{client};
  ZelvoConfig engine;
  Config config;
  ProxiesState proxies;
  RuntimeState runtime;
  AppController app{facade, engine, config, proxies, runtime};
};

TEST_F(Flows, HeartbeatEveryFiveMinutesWhileConnected) {
  OfflineApp offline;
  FakeClock& fake = offline.fake;
  AppController& app = offline.app;
  registry_.put(std::make_unique<pages::HomeController>(app, pages::PagesUi{}, &registry_));
  app::ConsoleCapture console;
  signIn();
  service_->clearJournal();

  // A heartbeat's reply logged: the client is done with it before the clock moves on.
  int replies = console.count("响应开始");
  auto replied = [&] {
    const bool more = runUntil([&] { return console.count("响应开始") == replies + 1; });
    replies = console.count("响应开始");
    return more;
  };
  flows_->connected();
  ASSERT_TRUE(replied());
  const auto body = bodies("/user/heartbeat").front();
  const DeviceInfo& device = DeviceInfo::current();
  EXPECT_EQ(body.at("user_id"), "null");
  EXPECT_EQ(body.at("selected_node"), "默认");
  EXPECT_EQ(body.at("platform"), "Linux");
  EXPECT_EQ(body.at("current_ip"), "1.1.1.1");
  EXPECT_EQ(body.at("device_brand").as_string(), device.brand);
  EXPECT_EQ(body.at("device_model").as_string(), device.model);
  EXPECT_EQ(device.brand, DeviceInfo::detect().brand);

  fake.advance(299s);
  runFor(200ms);
  EXPECT_EQ(count("/user/heartbeat"), 1);
  fake.advance(1s);
  ASSERT_TRUE(replied());
  EXPECT_EQ(count("/user/heartbeat"), 2);
  fake.advance(300s);
  ASSERT_TRUE(replied());
  EXPECT_EQ(count("/user/heartbeat"), 3);

  flows_->disconnected();
  EXPECT_TRUE(console.contains("停止发送心跳包"));
  EXPECT_TRUE(console.contains("关闭心跳------------------------------"));
  fake.advance(900s);
  runFor(300ms);
  EXPECT_EQ(count("/user/heartbeat"), 3);
  flows_->disconnected();  // with none running it only prints
  registry_.clear();       // before the app controller it refers to
}

TEST_F(Flows, LogoutClearsTheSessionStateAndRemovesTheHomeControllerLast) {
  OfflineApp offline;
  FakeClock& fake = offline.fake;
  AppController& app = offline.app;
  flows_->setAppController(&app);
  auto& home = registry_.put(std::make_unique<pages::HomeController>(app, pages::PagesUi{}, &registry_), true);
  home.addNodeToRegion(Proxy{"香港 01", "Http", std::nullopt, false}, std::nullopt);
  auto& state = registry_.put(std::make_unique<pages::AppStateController>([] { return std::nullopt; }), true);
  state.setLoggedIn(true);
  signIn();
  prefs_->setString("login_action", "1");
  // The form as an e-mail login left it, with the password remembered.
  auto& form = login();
  runFor(300ms);  // its start hook has restored the (empty) form
  form.setLoginEmail("demo@vantorel.test");
  form.setLoginPassword("demo");
  runTask(secrets_->write("password", "demo"));
  flows_->connected();  // a heartbeat running
  ASSERT_TRUE(runUntil([&] { return count("/user/heartbeat") == 1; }));
  ASSERT_TRUE(pages::nodeRegroupCallback(app));
  QPointer<pages::HomeController> watched(&home);
  bool listsEmptied = false;
  home.addListener([&] { listsEmptied = watched && watched->eastAsiaNodes().empty(); });
  service_->clearJournal();

  runTask(flows_->logout());
  EXPECT_EQ(prefs_->getString("login_action"), std::optional<std::string>("0"));
  EXPECT_TRUE(listsEmptied);
  EXPECT_FALSE(state.loggedIn());
  EXPECT_EQ(shell_->pages, std::vector<ShellPage>{ShellPage::login});
  EXPECT_FALSE(pages::nodeRegroupCallback(app));
  ASSERT_TRUE(runUntil([&] {  // removed (later) although permanent
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return watched.isNull();
  }));
  EXPECT_EQ(registry_.find<pages::HomeController>(), nullptr);
  // A new QR code for the login page; no heartbeat after the controller went; the tokens stay.
  EXPECT_TRUE(runUntil([&] { return count("/qr_login/generate") == 1; }));
  fake.advance(600s);
  runFor(300ms);
  EXPECT_EQ(count("/user/heartbeat"), 0);
  EXPECT_NE(stored("access_token"), "<none>");
  // The e-mail stays in the form and the password leaves it; the secure store keeps the
  // remembered password for the next start's form.
  EXPECT_EQ(form.loginEmail(), "demo@vantorel.test");
  EXPECT_EQ(form.loginPassword(), "");
  EXPECT_EQ(stored("password"), "demo");
  registry_.clear();  // before the app controller it refers to
  // A QR poll that was in flight when the clock jumped may wait for its retry on the fake clock:
  // let every retry run out, so no request is left suspended when the test ends.
  for (int i = 0; i <= AccountApiClient::kRetries + 1; ++i) {
    fake.advance(60s);
    runFor(200ms);
  }
}

// The service refuses the token of a connected user's heartbeat: the token is refreshed, and
// once no refresh helps the user is signed out to the login page with the reason.
TEST_F(Flows, AHeartbeatRefusedForItsTokenRefreshesItElseSignsOut) {
  OfflineApp offline;
  FakeClock& fake = offline.fake;
  AppController& app = offline.app;
  flows_->setAppController(&app);
  registry_.put(std::make_unique<pages::HomeController>(app, pages::PagesUi{}, &registry_), true);
  auto& state = registry_.put(std::make_unique<pages::AppStateController>([] { return std::nullopt; }), true);
  state.setLoggedIn(true);
  app::ConsoleCapture console;
  signIn();
  prefs_->setString("login_action", "1");
  auto statuses = [&] {
    std::vector<int> out;
    for (const auto& e : service_->journal())
      if (e.path == "/user/heartbeat") out.push_back(e.status);
    return out;
  };
  // The client is done with a heartbeat (and what its answer started) before the clock moves on.
  auto settled = [&](std::size_t beats, int refreshes = 0) {
    return runUntil([&] {
      return statuses().size() == beats && count("/auth/refresh") == refreshes &&
             console.count("响应开始") == int(service_->journal().size());
    });
  };
  auto nextBeat = [&] {
    fake.advance(299s);
    runFor(100ms);
    fake.advance(1s);
  };
  service_->clearJournal();
  console.clear();
  flows_->connected();
  ASSERT_TRUE(settled(1));

  service_->expireTokens(false);
  nextBeat();
  ASSERT_TRUE(settled(2, 1));  // 401, then the token check and its refresh
  nextBeat();
  ASSERT_TRUE(settled(3, 1));
  EXPECT_EQ(statuses(), (std::vector<int>{200, 401, 200}));  // the refreshed token is taken
  EXPECT_TRUE(state.loggedIn());
  EXPECT_TRUE(shell_->pages.empty());

  service_->expireTokens(true);
  nextBeat();
  ASSERT_TRUE(runUntil([&] { return !shell_->pages.empty(); }));
  EXPECT_EQ(shell_->pages, std::vector<ShellPage>{ShellPage::login});
  EXPECT_FALSE(state.loggedIn());
  EXPECT_EQ(prefs_->getString("login_action"), std::optional<std::string>("0"));
  EXPECT_NE(std::find(shell_->toasts.begin(), shell_->toasts.end(), "登录已失效，请重新登录 [AU10]"),
            shell_->toasts.end());
  // The logout stopped the heartbeat, and its new QR code has been asked for.
  ASSERT_TRUE(runUntil([&] { return count("/qr_login/generate") == 1; }));
  runFor(300ms);
  registry_.clear();  // before the app controller it refers to
}

TEST(RegisterForm, EmailCheckIsTheWholeAsciiAddress) {
  const std::pair<const char*, bool> cases[] = {{"demo@vantorel.test", true},
                                                {"a.b-c_d@mail-x.example.io", true},
                                                {"a@b.cd", true},
                                                {"a@b.c", false},               // last label of one character
                                                {"a@b.abcde", false},           // ... or of five
                                                {"中文@vantorel.test", false},  // \w is ASCII only
                                                {"a@vantorel.test\n", false},   // no line break before the end
                                                {"a b@vantorel.test", false},
                                                {"@vantorel.test", false},
                                                {"a@vantorel", false},
                                                {"", false}};
  for (const auto& [email, valid] : cases) EXPECT_EQ(isEmailValid(email), valid) << email;
}

TEST_F(Flows, RegistrationCodeAndRegisterOutcomes) {
  int registered = 0;
  QObject::connect(flows_.get(), &AccountFlows::registered, [&] { ++registered; });
  int countdowns = 0;
  auto countdown = [&] { ++countdowns; };
  // An invalid address: a toast, no countdown, no request.
  flows_->onSendCodeTap("new@vantorel", countdown);
  EXPECT_EQ(countdowns, 0);
  EXPECT_EQ(shell_->toasts, std::vector<std::string>{"请输入正确的邮箱"});
  // A valid one: the countdown at once, then the request and its toast.
  flows_->onSendCodeTap("new@vantorel.test", countdown);
  EXPECT_EQ(countdowns, 1);
  ASSERT_TRUE(runUntil([&] { return shell_->toasts.size() == 2; }));
  EXPECT_EQ(shell_->toasts.back(), "验证码已发送");
  const std::string code = service_->emailCode("new@vantorel.test");
  ASSERT_FALSE(code.empty());

  struct Case {
    const char* password;
    const char* confirmation;
    std::string code;
    std::vector<std::string> toasts;
    int requests;
    int registered;
  } cases[] = {
      // What is wrong in the form is said at once, in one toast, and nothing is sent.
      {"pw-1", "pw-2", "", {"注册失败：请输入邮箱验证码"}, 0, 0},
      {"pw-1", "pw-2", code, {"注册失败：请确认密码输入是否正确"}, 0, 0},
      {"", "", code, {"注册失败：请输入密码"}, 0, 0},
      // The service's reason.
      {"pw-1", "pw-1", "wrong", {"注册失败：邮箱验证码不正确"}, 1, 0},
      {"pw-1", "pw-1", code, {"注册成功"}, 1, 1},
  };
  for (const auto& c : cases) {
    shell_->toasts.clear();
    service_->clearJournal();
    runTask(flows_->onRegisterTap("new@vantorel.test", c.password, c.confirmation, c.code));
    EXPECT_EQ(shell_->toasts, c.toasts) << c.code;
    EXPECT_EQ(count("/auth/register"), c.requests) << c.code;
    EXPECT_EQ(registered, c.registered) << c.code;
  }
}

TEST(DeviceInfoTest, LinuxReadsDmi) {
  QTemporaryDir dmi;
  for (auto [name, text] : {std::pair{"sys_vendor", "Framework\n"}, std::pair{"product_name", "Laptop 13\n"}}) {
    QFile f(dmi.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  DeviceInfo d = DeviceInfo::detect(dmi.path());
  EXPECT_EQ(d.platform, "Linux");
  EXPECT_EQ(d.brand, "Framework");
  EXPECT_EQ(d.model, "Laptop 13");
  EXPECT_EQ(DeviceInfo::detect(dmi.filePath("none")).brand, "");
}

TEST_F(Flows, ModeSwitchInstallsTheDefaultBaseAndWebPages) {
  CoreSetUp core;
  runTask(core.app.global().initCoreAndApply());
  flows_->setAppController(&core.app);
  signIn();
  registry_.put(std::make_unique<pages::HomeController>(core.app, pages::PagesUi{}, &registry_));
  runFor(800ms);  // a new home controller returns to rule mode first

  service_->clearJournal();
  runTask(flows_->onModeSelected(1));
  EXPECT_EQ(core.engine.mode(), Mode::global);
  EXPECT_EQ(shell_->toasts, std::vector<std::string>{"已切换到全局模式"});
  EXPECT_EQ(client_->apiBaseUrl(), service_->baseUrl());
  EXPECT_GE(count("/user/profile"), 1);  // the installation checked the token again
  EXPECT_FALSE(client_->tokenInvalid());
  runTask(flows_->onModeSelected(0));
  EXPECT_EQ(core.engine.mode(), Mode::rule);
  EXPECT_EQ(shell_->toasts.back(), "已切换到智能模式");
  runTask(flows_->onModeSelected(2));
  EXPECT_EQ(shell_->toasts.size(), 2u);

  // The plan card and the gate.
  EXPECT_FALSE(flows_->planAllowsConnect());
  PlanCard card = runTask(flows_->loadPlanCardData());
  EXPECT_EQ(card.used, "40.00");
  EXPECT_TRUE(flows_->planAllowsConnect());

  runTask(flows_->openPlansPage());
  EXPECT_EQ(shell_->opened.back(), "https://web.vantorel.test/user/product");
  shell_->openerWorks = false;
  EXPECT_EQ(app::testing::failureOf(flows_->openWebSite()), "Could not launch https://web.vantorel.test/");
  registry_.clear();  // before the app controller it refers to
}

}  // namespace
}  // namespace vantorel::app::account
