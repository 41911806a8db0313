/*
 * Exercises the instance lock, the runtime folder, the instance socket and the whole start-up
 * against real files, flocks and Unix sockets in temporary folders. The Startup fixture points the
 * app at a fake account service through environment variables and hands it a recording host,
 * window and shell. The tests spin the event loop until a condition holds, then compare the
 * recorded trace, events and exit status. The instance lock belongs to the process, so a test has
 * to destroy its app before the next one starts another.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "control/app_controller.h"
#include "control/states.h"
#include "control/testdata/recording_shell.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/app_directories.h"
#include "host/single_instance.h"
#include "host/startup.h"
#include "model/zelvo_config.h"
#include "net/testdata/test_server.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "testing/loop.h"
#include "tests/fake_account/fake_account.h"

namespace vantorel::app::host {
namespace {

// Sets an environment variable for the object's lifetime and then puts the earlier state back. The
// name is kept as a bare pointer, so it has to outlive the object, as a string literal does.
class EnvOverride {
 public:
  // The initialisers read the old state before the body overwrites it; moving the qputenv call
  // ahead of them would lose that state.
  EnvOverride(const char* name, const QByteArray& value)
      : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    qputenv(name, value);
  }
  ~EnvOverride() {
    // An unset variable and an empty one both read as an empty array from qgetenv, so had_ decides
    // whether to restore or to unset.
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  QByteArray old_;
  bool had_;
};

// Plays the other instance. A flock belongs to the open file description, so a second open of the
// same file conflicts with the first even inside one process.
int openLock(const QString& path) {
  return ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

// The process holds its lock for good once it has it, so the whole story is one test.
TEST(InstanceLockTest, RefusedWhileHeldElsewhereThenTakenOverAndKept) {
  QTemporaryDir home;
  const QString file = home.filePath("Wendrix.lock");
  {
    QFile left(file);  // what a crashed instance leaves behind
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.write("left over");
  }
  int other = openLock(file);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(InstanceLock::acquireInstanceLock(home.path()));
  ::close(other);

  // O_CREAT makes the file but no parent folders, so the open fails here and no lock is taken.
  EXPECT_FALSE(InstanceLock::acquireInstanceLock(home.filePath("missing/folder")));
  ASSERT_TRUE(InstanceLock::acquireInstanceLock(home.path()));
  // Taking the lock truncated the file: the 9 bytes of "left over" are gone.
  EXPECT_EQ(QFileInfo(file).size(), 0);
  // Answered from the handle already held; a fresh open and flock would be refused by our own
  // lock.
  EXPECT_TRUE(InstanceLock::acquireInstanceLock(home.path()));

  int late = openLock(file);
  EXPECT_NE(::flock(late, LOCK_EX | LOCK_NB), 0);
  // Given back, another holder gets it; this process then has to ask again.
  InstanceLock::releaseInstanceLock();
  EXPECT_EQ(::flock(late, LOCK_EX | LOCK_NB), 0);
  // The late descriptor now holds the lock. A true here would mean that the release had left the
  // old handle value in place, since a held handle answers true at once.
  EXPECT_FALSE(InstanceLock::acquireInstanceLock(home.path()));
  ::close(late);
  InstanceLock::releaseInstanceLock();  // nothing held: nothing happens
}

TEST(RuntimeFolderTest, OnlyAPrivateFolderOfOurOwnIsUsed) {
  QTemporaryDir tmp;
  const QString xdg = tmp.filePath("xdg");
  // Has to match the name runtimeFolder() builds from the effective user id.
  const QString fallback = tmp.filePath(QStringLiteral("vantorel-%1").arg(::geteuid()));
  // QDir::tempPath() follows TMPDIR, which moves the fallback folder into this test's own
  // directory.
  EnvOverride tmpdir("TMPDIR", QFile::encodeName(tmp.path()));

  struct Case {
    const char* name;
    mode_t xdgMode;  // 0: no XDG_RUNTIME_DIR folder
    std::function<void()> fallbackSetup;
    QString expected;  // empty: fails
  };
  // The order of the cases matters, since the fallback folder survives from one to the next: the
  // second case makes it, the fourth opens it to others, and the fifth replaces it with a link.
  const Case cases[] = {
      {"private xdg", 0700, [] {}, xdg},
      {"xdg open to others", 0755, [] {}, fallback},
      {"no xdg, fallback made", 0, [] {}, fallback},
      {"fallback open to others", 0, [&] { ::chmod(QFile::encodeName(fallback).constData(), 0777); }, QString()},
      {"fallback is a symlink", 0,
       [&] {
         QDir(fallback).removeRecursively();
         // The link leads to a private folder of this user, so following it would pass the check;
         // it is refused because lstat looks at the link itself.
         QFile::link(tmp.path(), fallback);
       },
       QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(xdg).removeRecursively();
    // The mode is set by a separate chmod because mkpath applies the umask, which could turn 0755
    // into something narrower.
    if (c.xdgMode != 0) {
      ASSERT_TRUE(QDir().mkpath(xdg));
      ::chmod(QFile::encodeName(xdg).constData(), c.xdgMode);
    }
    // With mode 0 the variable is set but empty, which runtimeFolder() treats like a missing one.
    EnvOverride env("XDG_RUNTIME_DIR", c.xdgMode != 0 ? QFile::encodeName(xdg) : QByteArray());
    c.fallbackSetup();
    if (c.expected.isEmpty()) {
      EXPECT_THROW(runtimeFolder(), AppError);
    } else {
      EXPECT_EQ(runtimeFolder(), c.expected);
    }
  }
}

TEST(InstanceSocketTest, OneSocketPerHome) {
  // Both spellings clean to /home/a/data before hashing, dot-dot step and trailing slash included.
  EXPECT_EQ(instanceSocketPath("/run/u", "/home/a/data"), instanceSocketPath("/run/u", "/home/a/x/../data/"));
  EXPECT_NE(instanceSocketPath("/run/u", "/home/a/data"), instanceSocketPath("/run/u", "/home/b/data"));
}

TEST(InstanceSocketTest, ReopenArrivesAndOtherLinesDoNot) {
  QTemporaryDir dir;
  const QString path = dir.filePath("instance.sock");
  // Nothing listens at the path yet, so the connection fails and the message counts as
  // undelivered.
  EXPECT_FALSE(forwardToInstance(path, InstanceMessage::reopen));

  QFile stale(path);  // a crashed instance's socket is replaced
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  int received = 0;
  InstanceListener listener(path, [&](InstanceMessage m) { received += m == InstanceMessage::reopen; });
  EXPECT_EQ(
      QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
      QFile::Permissions());

  // Listener and sender share this thread. The kernel queues the connection and the bytes, so the
  // send succeeds first and the handler runs only when the loop turns below.
  ASSERT_TRUE(forwardToInstance(path, InstanceMessage::reopen));
  EXPECT_TRUE(testing::runUntil([&] { return received == 1; }));

  ConsoleCapture console;
  // The first two are whole lines that parse to no message. The third is 4096 bytes without a line
  // feed, which reaches the limit and gets its connection aborted without a console line.
  for (const QByteArray& line : {QByteArray("reopen now\n"), QByteArray("REOPEN\n"), QByteArray(4096, 'r')}) {
    QLocalSocket raw;
    raw.connectToServer(path);
    ASSERT_TRUE(raw.waitForConnected(2000));
    raw.write(line);
    raw.waitForBytesWritten(2000);
    // Waiting for the listener to hang up shows that it has dealt with this line before the next
    // one is sent.
    EXPECT_TRUE(testing::runUntil([&] { return raw.state() == QLocalSocket::UnconnectedState; }));
  }
  testing::runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(received, 1);
  // Two, not three: the overlong input is cut off before it gets as far as parsing.
  EXPECT_EQ(console.count("instance: dropped an unknown message"), 2);
}

// ---- start-up ----

struct RecordingHost final : HostShell {
  std::optional<int> ended;
  WindowExtHandler ext;
  int shows = 0;
  void setWindowExtHandler(WindowExtHandler h) override { ext = std::move(h); }
  void reopen() override {}
  void showWindow() override { ++shows; }
  void hideWindow() override {}
  void endProcess(int status) override {
    // Keeps the first status, so a later call cannot cover up what the app ended with first.
    if (!ended) ended = status;
  }
};

struct FakeWindow final : StartupWindow {
  explicit FakeWindow(std::vector<std::string>& e) : events(e) {}
  void initWindow(QSize size) override {
    events.push_back("initWindow " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
  }
  void holdFirstFrame() override { events.push_back("hold"); }
  void releaseFirstFrame() override {
    events.push_back("release");
    // The swap is reported from a later turn of the event loop, so releaseFirstFrame() returns
    // before onFirstFrameSwapped runs.
    QMetaObject::invokeMethod(
        qApp, [this] { onFirstFrameSwapped(); }, Qt::QueuedConnection);
  }
  void load(const StartupServices&) override { events.push_back("load"); }
  std::vector<std::string>& events;
};

// Everything below the home folder, with sizes.
std::vector<std::string> tree(const QString& dir) {
  std::vector<std::string> out;
  // Hidden entries are included, so a stray dot file would show up in a before-and-after
  // comparison too.
  QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    out.push_back(it.filePath().toStdString() + " " + std::to_string(it.fileInfo().size()));
  }
  // The iterator promises no order; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// A home, a private runtime folder and the fake account service the app is pointed at. Each test
// leaves nothing behind (lock, instance socket, timers, directories), so they also run in one
// program (ctest's app_host.AllInOneProgram).
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::AppDirectories::setHomeOverride(home_.path());
    // Owner bits only, that is 0700: with any group or other bit runtimeFolder() would pass over
    // this folder and use the fallback.
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    fake_account::Options o;
    o.certs = fake_account::makeCertificates();
    service_ = std::make_unique<fake_account::FakeAccountService>(o);
    service_->start();
    QFile ca(certs_.filePath("ca.pem"));
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(o.certs.caPem.data(), static_cast<qint64>(o.certs.caPem.size()));
    // Closing flushes the certificate to disk before the app is given the file's path.
    ca.close();
    env_.push_back(std::make_unique<EnvOverride>("XDG_RUNTIME_DIR", runtime_.path().toUtf8()));
    env_.push_back(
        std::make_unique<EnvOverride>("VANTOREL_ACCOUNT_BASE", QByteArray::fromStdString(service_->baseUrl())));
    env_.push_back(std::make_unique<EnvOverride>("VANTOREL_ACCOUNT_CA", ca.fileName().toUtf8()));
  }
  void TearDown() override { service_->stop(); }

  // Starts the app with the recording ports. The caller has to hand the result to end(), also when
  // the launch was refused.
  AppStartup& start() {
    StartupPorts ports;
    ports.makeWindow = [this] {
      // Counted so that a refused launch can be shown to have made no window.
      ++windows_;
      return std::make_unique<FakeWindow>(events_);
    };
    ports.makeShell = [this](StartupWindow&) { return shell_; };
    StartupOptions options;
    options.coreProgram = VANTOREL_CORE_PATH;
    options.memorySecrets = true;
    options.systemProxy = false;
    return startApp(host_, ports, options);
  }

  // The requests the login window started on its own end while the app's objects exist.
  void end(AppStartup& s) {
    net::testing::endRunningRequests();
    destroyStartup(&s);
  }

  // Declared first and so destroyed last: the folders outlast the service and the environment
  // overrides that refer to them.
  QTemporaryDir home_, runtime_, certs_;
  std::vector<std::unique_ptr<EnvOverride>> env_;
  std::unique_ptr<fake_account::FakeAccountService> service_;
  RecordingHost host_;
  std::shared_ptr<testing::RecordingShell> shell_ = std::make_shared<testing::RecordingShell>();
  std::vector<std::string> events_;
  int windows_ = 0;
};

TEST_F(Startup, ASecondInstanceTouchesNothingAndEndsWithZero) {
  int held = openLock(home_.filePath("Wendrix.lock"));
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // Taken after the lock file was made, so that file is part of both listings.
  const auto before = tree(home_.path());
  AppStartup& s = start();
  ASSERT_TRUE(testing::runUntil([&] { return host_.ended.has_value(); }));
  EXPECT_EQ(*host_.ended, 0);
  EXPECT_EQ(startupTrace(s), std::vector<std::string>{"refused"});
  EXPECT_EQ(windows_, 0);
  // An empty journal shows that the refused launch sent the account service no request.
  EXPECT_TRUE(service_->journal().empty());
  EXPECT_EQ(tree(home_.path()), before);
  ::close(held);
  end(s);
}

TEST_F(Startup, FallbacksStillReleaseTheFirstFrameThenTheAppRunsAndExitsInOrder) {
  // Saved engine settings that do not read, and a file where the log folder should be.
  {
    QFile prefs(home_.filePath("preferences.ini"));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    // The file itself is a valid ini store, so loading it succeeds and only the engine settings
    // inside fail to parse.
    prefs.write("[General]\nzelvo_config=not json\n");
    QFile logs(home_.filePath("logs"));
    // Opening for writing creates the empty file that blocks the folder of the same name.
    ASSERT_TRUE(logs.open(QIODevice::WriteOnly));
  }
  ConsoleCapture console;
  AppStartup& s = start();
  ASSERT_TRUE(testing::runUntil([&] { return startupFinished(s); }, std::chrono::seconds(60)))
      << console.lines().size();
  ASSERT_FALSE(host_.ended.has_value());
  // Signed out, the first frame does not wait for the token check.
  EXPECT_EQ(startupTrace(s),
            (std::vector<std::string>{"lock", "images", "log", "settings", "locale", "window", "controllers", "load",
                                      "firstFrameReleased", "baseUrl", "initApp", "ready"}));
  // The hold comes before the window is set up and the release after the screens are loaded, so no
  // frame appears in between.
  EXPECT_EQ(events_, (std::vector<std::string>{"hold", "initWindow 1000x680", "load", "release"}));
  EXPECT_TRUE(console.contains("the saved engine settings do not read"));
  EXPECT_TRUE(console.contains("the log file is not available"));
  const StartupServices& services = startupServices(s);
  EXPECT_EQ(services.engine->mixedPort(), 7790);
  EXPECT_EQ(services.initialPage, ShellPage::login);  // no stored token
  EXPECT_EQ(shell_->shown, 1);
  EXPECT_TRUE(services.proxies->isInit());

  // A second launch brings the screens' window back.
  ASSERT_TRUE(forwardToInstance(instanceSocketPath(runtime_.path(), home_.path()), InstanceMessage::reopen));
  ASSERT_TRUE(testing::runUntil([&] { return shell_->shown == 2; }));

  // Read while the core runs, so that the same path can be checked again after the exit.
  const QString socket = services.app->facade().client().socketPath();
  EXPECT_TRUE(QFileInfo::exists(socket));
  ASSERT_TRUE(host_.ext);
  host_.ext("shouldTerminate");
  ASSERT_TRUE(testing::runUntil([&] { return host_.ended.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*host_.ended, 0);
  EXPECT_FALSE(QFileInfo::exists(socket));
  EXPECT_FALSE(QFileInfo::exists(instanceSocketPath(runtime_.path(), home_.path())));
  // The app's objects live on until end(), so the client can still be asked after the process end
  // was reported.
  EXPECT_EQ(services.app->facade().client().corePid(), 0);
  end(s);
}

// Signed out, the login page's first frame does not wait for the account base: here its geo-IP
// lookup goes to a server that never answers (the lookup's limit is 5 s).
TEST_F(Startup, SignedOutTheFirstFrameDoesNotWaitForTheGeoIpLookup) {
  QTcpServer silent;
  // No port is given, so the system picks a free one, which the URL below takes from serverPort().
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  env_.push_back(std::make_unique<EnvOverride>(
      "VANTOREL_GEOIP_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(silent.serverPort()) + "/json"));
  AppStartup& s = start();
  // The 3 s allowed here are less than the lookup's 5 s, so a first frame that waited for it would
  // miss the deadline.
  ASSERT_TRUE(testing::runUntil([&] { return std::count(events_.begin(), events_.end(), "release") == 1; },
                                std::chrono::seconds(3)));
  // Held by reference because the trace keeps growing: baseUrl is absent now and is awaited
  // through the same reference further down.
  const auto& trace = startupTrace(s);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "baseUrl"), 0);
  EXPECT_EQ(startupServices(s).initialPage, ShellPage::login);
  // The app goes on meanwhile; the base comes once the lookup has given up.
  ASSERT_TRUE(
      testing::runUntil([&] { return startupFinished(s) && std::count(trace.begin(), trace.end(), "baseUrl") == 1; },
                        std::chrono::seconds(60)));
  host_.ext("shouldTerminate");
  ASSERT_TRUE(testing::runUntil([&] { return host_.ended.has_value(); }, std::chrono::seconds(30)));
  end(s);
}

// Signed in last time, the first page waits for the token check: a token that no longer works
// (none is stored here) opens the login page, not the main page.
TEST_F(Startup, SignedInTheFirstFrameWaitsForTheTokenCheck) {
  {
    QFile prefs(home_.filePath("preferences.ini"));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write("[General]\nlogin_action=1\n");
  }
  AppStartup& s = start();
  ASSERT_TRUE(testing::runUntil([&] { return startupFinished(s); }, std::chrono::seconds(60)));
  const auto& trace = startupTrace(s);
  // Gives a step's position, or the trace's size when the step is missing.
  const auto at = [&](const char* step) { return std::find(trace.begin(), trace.end(), step) - trace.begin(); };
  EXPECT_LT(at("baseUrl"), at("firstFrameReleased"));
  // Needed beside the comparison above: a missing firstFrameReleased would sit at the end and
  // still count as later than baseUrl.
  EXPECT_LT(at("firstFrameReleased"), static_cast<long>(trace.size()));
  EXPECT_EQ(startupServices(s).initialPage, ShellPage::login);
  host_.ext("shouldTerminate");
  ASSERT_TRUE(testing::runUntil([&] { return host_.ended.has_value(); }, std::chrono::seconds(30)));
  end(s);
}

// The folder at the store's path exists but is no regular file, so PreferencesStore::load gives
// none and the app has to ask.
TEST_F(Startup, PreferencesThatDoNotLoadAskToClearThenExitWithoutTheCore) {
  ASSERT_TRUE(QDir(home_.path()).mkdir("preferences.ini"));  // no store can be read from this
  shell_->dialogAnswer = std::nullopt;                       // dismissed: treated as Cancel
  AppStartup& s = start();
  ASSERT_TRUE(testing::runUntil([&] { return host_.ended.has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(*host_.ended, 0);
  ASSERT_EQ(shell_->dialogs.size(), 1u);
  EXPECT_NE(shell_->dialogs[0].find("The cache is corrupt"), std::string::npos) << shell_->dialogs[0];
  // The dismissed dialog cleared nothing: the folder is still in place.
  EXPECT_TRUE(QFileInfo(home_.filePath("preferences.ini")).isDir());
  const auto& trace = startupTrace(s);
  // The first frame is released on this path too, exactly once, although initApp is never reached.
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "firstFrameReleased"), 1);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "initApp"), 0);
  EXPECT_EQ(startupServices(s).app->facade().client().corePid(), 0);
  end(s);
}

}  // namespace
}  // namespace vantorel::app::host
