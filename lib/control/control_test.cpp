// The life cycle against the real core program: initialising a fresh home, applying a profile
// stored through the core's check, the privilege question before TUN, polling while running, and
// a core that dies under a running connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include <boost/json.hpp>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "control/app_controller.h"
#include "control/app_exit.h"
#include "control/life_cycle.h"
#include "control/profile_files.h"
#include "control/testdata/recording_shell.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "crypto/assets.h"
#include "desktop/app_directories.h"
#include "desktop/preferences_store.h"
#include "runtime/console.h"
#include "testing/app_fixtures.h"
#include "testing/loop.h"

namespace vantorel::app {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::runUntil;

using testing::failureOf;

constexpr const char* kProfile = testing::kNodeGroupProfile;

// One home for the whole test program.
QString home() { return testing::useTestHome(); }

QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(UpdateConfigParams, FollowTheCurrentProfileAndTheAppSettings) {
  Config config;
  auto engine = std::make_shared<const ZelvoConfig>();
  // A fresh Config has no current profile: the id falls back to an empty string and the selected
  // map is empty, while is-compatible is set to true whatever the input.
  auto none = buildUpdateConfigParams(config, engine, true).toJson().as_object();
  EXPECT_EQ(none["profile-id"], "");
  EXPECT_TRUE(none["params"].as_object()["selected-map"].as_object().empty());
  EXPECT_EQ(none["params"].as_object()["is-compatible"], true);
  EXPECT_EQ(none["params"].as_object()["is-patch"], true);

  Profile p = newProfile("http://127.0.0.1:1/sub");
  p.selectedMap.set("节点选择", "REJECT");
  config.saveProfile(p);
  config.setCurrentProfileId(p.id);
  auto params = buildUpdateConfigParams(config, engine, false);
  EXPECT_EQ(params.profileId, p.id);
  EXPECT_EQ(params.params.selectedMap, p.selectedMap);
  EXPECT_FALSE(params.params.isPatch);
  EXPECT_EQ(params.config, engine);  // the object itself, written only when the request is encoded
}

// The core's key suite (tests/keys) applies what a freshly started app sends with updateConfig;
// its copy is this fixture, so a change of the app's settings or their JSON shows here first.
// VANTOREL_UPDATE_FIXTURES=1 rewrites it.
TEST(UpdateConfigParams, TheKeySuiteSendsWhatAFreshAppSends) {
  const std::string previous = appVersion();
  setAppVersion("0.0.0");
  Config config;
  auto sent = buildUpdateConfigParams(config, std::make_shared<const ZelvoConfig>(), false).toJson();
  setAppVersion(previous);
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const QString path = QString::fromUtf8(src) + "/tests/keys/app_settings.json";
  const std::string text = boost::json::serialize(sent) + "\n";
  if (std::getenv("VANTOREL_UPDATE_FIXTURES")) {
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(text.data(), static_cast<qint64>(text.size()));
  }
  EXPECT_EQ(readFile(path).toStdString(), text)
      << "the app's updateConfig data changed: run with VANTOREL_UPDATE_FIXTURES=1 and review the diff";
}

TEST(GeoFiles, MissingOnesAreInstalledAndExistingOnesKept) {
  QTemporaryDir dir;
  const QString mine = dir.filePath("GeoIP.dat");
  QFile f(mine);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("the user's own, of another size");
  f.close();
  ASSERT_EQ(failureOf(installGeoFiles(dir.path())), "");
  EXPECT_EQ(readFile(mine), "the user's own, of another size");
  for (const auto& name : geoDatabaseNames())
    if (name != "GeoIP.dat")
      EXPECT_EQ(readFile(dir.filePath(name)), crypto::readAsset("data/" + name)) << name.toStdString();

  // An asset that cannot be read stops the install with a reason, and nothing half-written stays.
  QTemporaryDir empty, fresh;
  crypto::setAssetRoot(empty.path());
  ConsoleCapture out;
  const auto failure = failureOf(installGeoFiles(fresh.path()));
  crypto::setAssetRoot({});
  EXPECT_NE(failure.find("cannot install the geo database geoip.kelmdb"), std::string::npos) << failure;
  EXPECT_TRUE(out.contains("cannot install the geo database geoip.kelmdb"));
  EXPECT_EQ(QDir(fresh.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

class LifeCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    home();
    client_ = std::make_unique<core::CoreClient>(VANTOREL_CORE_PATH);
    facade_ = std::make_unique<core::CoreFacade>(*client_);
    controller_ = std::make_unique<AppController>(*facade_, engine_, config_, proxies_, runtime_);
    engine_.setMixedPort(port_);
    // Geo databases the core lacks are "downloaded" from a closed loopback port, never from outside.
    StringMap nowhere;
    for (const char* k : {"mmdb", "asn", "geoip", "geosite"}) nowhere.set(k, "http://127.0.0.1:1/" + std::string(k));
    engine_.setGeoXUrl(nowhere);
    // The client connects in the background; a timeout here is fatal, so the test body is skipped
    // and only TearDown runs.
    ASSERT_TRUE(runUntil([&] { return client_->connected(); }));
  }
  void TearDown() override {
    // A test may end with proxying on. It is turned off while the core still runs, and only then
    // is the core stopped.
    if (controller_->global().isStarted()) runTask(controller_->updateStatus(false));
    runTask(client_->stopCore());
  }

  // A profile stored as the current one, through the core's check.
  Profile storeProfile(const QByteArray& yaml) {
    // saveProfileBytes throws when the core refuses the bytes, so config_ changes only for a file
    // that was stored. Its result is the profile to keep, as it carries the update date.
    Profile p = runTask(saveProfileBytes(*facade_, newProfile(""), yaml));
    config_.saveProfile(p);
    config_.setCurrentProfileId(p.id);
    return p;
  }

  ZelvoConfig engine_;
  Config config_;
  ProxiesState proxies_;
  RuntimeState runtime_;
  int port_ = testing::freeLoopbackPort();
  std::unique_ptr<core::CoreClient> client_;
  std::unique_ptr<core::CoreFacade> facade_;
  std::unique_ptr<AppController> controller_;
};

TEST_F(LifeCycle, AProfileRefusedByTheCoreLeavesTheStoredFileAsItWas) {
  runTask(controller_->global().initCore());
  Profile p = storeProfile(kProfile);
  const QString path = runTask(profilePath(p.id));
  EXPECT_EQ(readFile(path), kProfile);
  EXPECT_TRUE(p.lastUpdateDate.has_value());

  const auto failure = failureOf(saveProfileBytes(*facade_, p, "<html><body>404 Not Found</body></html>"));
  EXPECT_NE(failure, "");
  EXPECT_EQ(readFile(path), kProfile);
  // The byte 0xff cannot occur in valid UTF-8, so this text is undecodable although its shape is
  // that of a rule list.
  EXPECT_NE(failureOf(saveProfileBytes(*facade_, p, QByteArray("rules: [\"\xff\"]\n"))), "");
  EXPECT_EQ(readFile(path), kProfile);
}

TEST_F(LifeCycle, InitialisesAppliesAndReloadsGroups) {
  storeProfile(kProfile);
  ASSERT_EQ(failureOf(controller_->global().initCoreAndApply()), "");
  EXPECT_TRUE(proxies_.isInit());
  ASSERT_EQ(proxies_.groups().size(), 2u);
  EXPECT_EQ(proxies_.groups()[1].name, "节点选择");
  for (const auto& name : geoDatabaseNames()) EXPECT_TRUE(QFile::exists(QDir(home()).filePath(name)));
  EXPECT_TRUE(controller_->global().lastProfileModified().has_value());

  runTask(controller_->changeProxy("节点选择", "REJECT"));
  // Fetches the groups from the core again, so the check below does not rest on what changeProxy
  // left in proxies_.
  runTask(controller_->global().reloadGroups());
  EXPECT_EQ(proxies_.selectedIn("节点选择"), "REJECT");
}

// A stored profile that no longer decodes, or whose file is gone or blank: the apply still
// succeeds (the core logs it and runs its defaults under the app's settings), so start-up goes on
// and the app's port opens when connecting; the profile's groups are gone. A file the app can see
// is of no use is told once per profile, with its reason; an undecodable one only the core knows.
TEST_F(LifeCycle, AStoredProfileThatCannotBeReadStillApplies) {
  std::vector<std::string> told;
  controller_->global().onUnusableProfile = [&](const std::string& why) { told.push_back(why); };
  struct Case {
    const char* name;
    std::optional<QByteArray> content;  // none: the file removed
    std::vector<std::string> told;
  };
  const std::vector<Case> cases{
      {"file undecodable", QByteArray("proxies: [unclosed\n"), {}},
      {"file removed", std::nullopt, {"配置文件不存在，已使用默认配置"}},
      {"file empty", QByteArray(), {"配置文件为空，已使用默认配置"}},
      {"file blank", QByteArray(" \n\n  \n"), {"配置文件为空，已使用默认配置"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    Profile p = storeProfile(kProfile);
    const QString path = runTask(profilePath(p.id));
    if (!c.content) {
      ASSERT_TRUE(QFile::remove(path));
    } else {
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(*c.content);
    }
    ASSERT_EQ(failureOf(controller_->global().initCoreAndApply()), "");
    for (const auto& g : proxies_.groups()) EXPECT_NE(g.name, "节点选择");
    ASSERT_EQ(failureOf(controller_->updateStatus(true)), "");
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
    EXPECT_TRUE(s.waitForConnected(5000)) << s.errorString().toStdString();
    runTask(controller_->updateStatus(false));
    // Applied again (a settings change): nothing new to tell.
    ASSERT_EQ(failureOf(controller_->global().applySettings(true)), "");
    EXPECT_EQ(told, c.told);
  }
  // A profile of use in between: the next one of no use is told again.
  storeProfile(kProfile);
  ASSERT_EQ(failureOf(controller_->global().applySettings(false)), "");
  EXPECT_EQ(told.size(), 1u);
  Profile p = storeProfile(kProfile);
  ASSERT_TRUE(QFile::remove(runTask(profilePath(p.id))));
  ASSERT_EQ(failureOf(controller_->global().applySettings(false)), "");
  EXPECT_EQ(told.size(), 2u);

  // A missing file whose download fails (nothing listens at its address): the start-up's
  // application still goes on, and says why.
  told.clear();
  Profile remote = storeProfile(kProfile);
  remote.url = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()) + "/subscription";
  config_.saveProfile(remote);
  ASSERT_TRUE(QFile::remove(runTask(profilePath(remote.id))));
  ASSERT_EQ(failureOf(controller_->global().initCoreAndApply()), "");
  EXPECT_EQ(told, std::vector<std::string>{"配置文件不存在，已使用默认配置"});
  controller_->global().onUnusableProfile = nullptr;
}

TEST_F(LifeCycle, TunAsksForRightsOnceAndARefusalAppliesWithoutIt) {
  storeProfile(kProfile);
  int asked = 0;
  AuthorizeCode answer = AuthorizeCode::error;
  controller_->global().authorizeCore = [&]() -> Task<AuthorizeCode> {
    ++asked;
    co_return answer;
  };
  runTask(controller_->global().initCoreAndApply());
  EXPECT_EQ(asked, 0);  // TUN off: no question

  Tun on = engine_.tun();
  on.enable = true;
  engine_.setTun(on);
  // The setting is true and lastTunEnabled_ is false, so the question is asked. The error answer
  // turns TUN off in the working copy only, and lastTunEnabled_ is then taken from that copy:
  // still false. The two therefore differ again at the next call, which is why the count reaches
  // 2.
  ASSERT_EQ(failureOf(controller_->global().applySettings()), "");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(controller_->global().lastTunEnabled());  // applied without TUN
  EXPECT_TRUE(engine_.tun().enable);                     // the user's setting stays on
  ASSERT_EQ(failureOf(controller_->global().applySettings()), "");
  EXPECT_EQ(asked, 2);  // refused before: asked again
}

TEST_F(LifeCycle, PollingCountsRunTimeFromTheSecondCycleAndStoppingClearsIt) {
  storeProfile(kProfile);
  runTask(controller_->global().initCoreAndApply());
  std::vector<std::optional<std::int64_t>> runTimes;
  // Runs at the end of trafficTask, after the cycle's sample has been added, so ticks and samples
  // go up together.
  controller_->trafficTick() = [&] { runTimes.push_back(runtime_.runTime()); };
  runTask(controller_->updateStatus(true));
  ASSERT_TRUE(runUntil([&] { return runTimes.size() >= 3; }, 10s));
  // startRunning spawns the first cycle before it sets startTime_, so that cycle finds no start to
  // count from. The second comes a second later and reports roughly 1000 ms.
  EXPECT_FALSE(runTimes[0].has_value());
  EXPECT_GT(runTimes[1].value_or(0), 0);
  EXPECT_EQ(runtime_.trafficSamples()->size(), runTimes.size());

  runTask(controller_->updateStatus(false));
  EXPECT_FALSE(controller_->global().polling());
  EXPECT_FALSE(runtime_.runTime().has_value());
  EXPECT_TRUE(runtime_.trafficSamples()->empty());
  const auto polls = runTimes.size();
  // Longer than the one-second pause between cycles, so a timer left armed would fire within it
  // and raise the count.
  testing::runFor(1500ms);
  EXPECT_EQ(runTimes.size(), polls);  // no cycle after the stop
}

TEST_F(LifeCycle, ACoreThatDiesIsNoticedAndTheNextStartBringsANewOne) {
  storeProfile(kProfile);
  runTask(controller_->global().initCoreAndApply());
  runTask(controller_->updateStatus(true));
  ASSERT_TRUE(runUntil([&] { return runtime_.runTime().has_value(); }, 5s));
  const auto pid = client_->corePid();
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // SIGKILL leaves the core no chance to announce its end, so the loss has to be noticed from this
  // side; the run time going empty is the sign that the run state was cleared.
  ASSERT_TRUE(runUntil([&] { return !runtime_.runTime().has_value(); }, 5s));
  EXPECT_FALSE(proxies_.isInit());
  EXPECT_FALSE(controller_->global().isStarted());

  runTask(controller_->updateStatus(true));
  EXPECT_NE(client_->corePid(), pid);
  EXPECT_TRUE(proxies_.isInit());
  // A run time again means that polling works against the new core, not held up by any cycle left
  // waiting on the old one.
  EXPECT_TRUE(runUntil([&] { return runtime_.runTime().has_value(); }, 5s));
}

// A full application (a refreshed subscription) builds the core's groups anew, and a new core
// starts with none chosen: each would fall back to its first member (DIRECT here, as GLOBAL's
// is) while the screens still show the user's node. The user's choices hold through both.
TEST_F(LifeCycle, TheChosenNodesHoldThroughAFullApplicationAndANewCore) {
  storeProfile(kProfile);
  runTask(controller_->global().initCoreAndApply());
  runTask(controller_->changeProxy("节点选择", "REJECT"));
  runTask(controller_->changeProxy("GLOBAL", "节点选择"));
  const auto chosen = [&] {
    runTask(controller_->global().reloadGroups());
    return std::pair(proxies_.selectedIn("节点选择"), proxies_.selectedIn("GLOBAL"));
  };
  const auto expected = std::pair<std::optional<std::string>, std::optional<std::string>>("REJECT", "节点选择");
  ASSERT_EQ(chosen(), expected);

  ASSERT_EQ(failureOf(controller_->refreshProfile()), "");
  EXPECT_EQ(chosen(), expected);

  runTask(controller_->updateStatus(true));
  ASSERT_TRUE(runUntil([&] { return runtime_.runTime().has_value(); }, 5s));
  const auto pid = client_->corePid();
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(runUntil([&] { return !proxies_.isInit(); }, 5s));
  ASSERT_EQ(failureOf(controller_->updateStatus(true)), "");
  EXPECT_EQ(chosen(), expected);
}

// ---- exit and the shell operations ----

// Steps that record themselves; one fails and one never ends.
struct ExitRecorder {
  std::vector<std::string> ran;
  std::vector<int> ended;
  Signal never;
  std::vector<ExitStep> steps() {
    return {{"fails",
             [this]() -> Task<> {
               ran.push_back("fails");
               throw AppError("the core is gone");
               co_return;
             }},
            {"hangs",
             [this]() -> Task<> {
               ran.push_back("hangs");
               Signal s = never;
               co_await s;
             }},
            {"last", [this]() -> Task<> {
               ran.push_back("last");
               co_return;
             }}};
  }
};

TEST(AppExitTest, EveryStepRunsEachBoundedAndTheProcessEndsWithZeroOnce) {
  // The step limit runs on this clock, so the five seconds pass only when the test advances it.
  FakeClock fake;
  ExitRecorder r;
  AppExit exit(r.steps(), [&](int s) { r.ended.push_back(s); });
  ConsoleCapture console;
  exit.onWindowExtCall("shouldTerminate");
  exit.onWindowExtCall("shouldTerminate");  // a second request while exiting
  // Each step appears once: the first request is held up in the hanging step, and the second only
  // waits for it.
  EXPECT_EQ(r.ran, (std::vector<std::string>{"fails", "hangs"}));
  fake.advance(AppExit::kStepLimit);
  ASSERT_TRUE(runUntil([&] { return !r.ended.empty(); }));
  EXPECT_EQ(r.ran, (std::vector<std::string>{"fails", "hangs", "last"}));
  fake.advance(std::chrono::seconds(30));
  testing::runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(r.ended, std::vector<int>{0});
  EXPECT_TRUE(console.contains("exitApp: fails failed: the core is gone"));
  EXPECT_TRUE(console.contains("exitApp: hangs did not end in time"));
  r.never.complete({});  // the overrun step ends late; nothing waits for it any more
  testing::runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(r.ended, std::vector<int>{0});
}

TEST(AppExitTest, WindowCloseAndWindowExtCalls) {
  auto shell = std::make_shared<testing::RecordingShell>();
  ExitRecorder r;
  AppExit exit({}, [&](int s) { r.ended.push_back(s); });
  ConsoleCapture console;
  runTask(exit.handleWindowClose(true, *shell));
  EXPECT_EQ(shell->hidden, 1);
  EXPECT_TRUE(r.ended.empty());
  exit.onWindowExtCall("taskbarCreated");
  exit.onWindowExtCall("somethingElse");
  EXPECT_TRUE(console.contains("updateTray(recreate): the tray is not built yet"));
  EXPECT_TRUE(r.ended.empty());
  runTask(exit.handleWindowClose(false, *shell));
  EXPECT_EQ(r.ended, std::vector<int>{0});
}

TEST(AppShellOps, InitialPageErrorTextSafeRunAndLogs) {
  QTemporaryDir dir;
  auto prefs = desktop::PreferencesStore::load(dir.filePath("p.ini"));
  EXPECT_EQ(initialPage(nullptr), ShellPage::login);
  EXPECT_EQ(initialPage(prefs.get()), ShellPage::login);
  for (auto [value, page] : {std::pair{"1", ShellPage::main}, std::pair{"0", ShellPage::login},
                             std::pair{"yes", ShellPage::login}, std::pair{"", ShellPage::login}}) {
    prefs->setString("login_action", value);
    EXPECT_EQ(initialPage(prefs.get()), page) << value;
  }

  testing::RecordingShell shell;
  showErrorText(shell, "");
  EXPECT_TRUE(shell.toasts.empty());
  // Spelled out as std::function because safeRun cannot deduce T from a bare lambda.
  std::function<Task<int>()> ok = []() -> Task<int> { co_return 7; };
  std::function<Task<int>()> bad = []() -> Task<int> {
    throw AppError("disk full");
    co_return 0;
  };
  EXPECT_EQ(runTask(safeRun(shell, ok)), 7);
  EXPECT_EQ(runTask(safeRun(shell, bad)), std::nullopt);
  // Only the failing run left a toast; an AppError made from a message alone gets OT00 after its
  // text.
  EXPECT_EQ(shell.toasts, std::vector<std::string>{"disk full [OT00]"});
  shell.dialogAnswer = std::nullopt;
  EXPECT_EQ(runTask(showCommonDialog(shell, "t", "c")), std::nullopt);  // dismissed

  RuntimeState runtime;
  // Payloads run from 0 to 1000, one more than the 1000 entries kept, so only the oldest, 0, drops
  // out and the list goes from 1 to 1000.
  for (int i = 0; i < 1001; ++i) {
    Log log;
    log.payload = std::to_string(i);
    runtime.addLog(log);
  }
  ASSERT_EQ(runtime.logs().size(), 1000u);
  EXPECT_EQ(runtime.logs().front().payload, "1");
  EXPECT_EQ(runtime.logs().back().payload, "1000");
}

}  // namespace
}  // namespace vantorel::app
