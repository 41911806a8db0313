#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/app_directories.h"
#include "desktop/app_preferences.h"
#include "desktop/debouncer.h"
#include "desktop/fake_frame_scheduler.h"
#include "desktop/heap_trim.h"
#include "desktop/render_pauser.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "testing/loop.h"

namespace vantorel::app::desktop {
namespace {

using namespace std::chrono_literals;
using testing::runTask;

// The failure of task as text, "" when it succeeds (runTask would wait for ever on a failure).
using testing::failureOf;

TEST(Debouncer, BurstsRunTheLastCallbackOnceAfterTheDelay) {
  FakeClock clk;
  Debouncer d;
  std::vector<std::string> ran;
  auto at = [&](std::string what) { ran.push_back(what + "@" + std::to_string(clk.monotonicMillis())); };

  // Three calls 200 ms apart: only the third runs, 600 ms after it.
  for (int i = 1; i <= 3; ++i) {
    d.debounce(DebounceTag::addCheckIpNum, [&, i] { at("ip" + std::to_string(i)); });
    clk.advance(200ms);
  }
  clk.advance(1000ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"ip3@1000"}));

  // Tags do not touch each other; a cancelled tag runs nothing until it is debounced again.
  ran.clear();
  d.debounce(
      "a", [&] { at("a"); }, 100ms);
  d.debounce(
      "b", [&] { at("b"); }, 300ms);
  d.debounce("c", [&] { at("c"); });
  d.debounce(
      "addCheckIpNum", [&] { at("text"); }, 200ms);  // not the tag of the same name
  d.cancel("c");
  EXPECT_FALSE(d.isPending("c"));
  clk.advance(1000ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a@1700", "text@1800", "b@1900"}));
  d.debounce(
      "c", [&] { at("c2"); }, 0ms);
  clk.advance(0ms);
  EXPECT_EQ(ran.back(), "c2@2600");
  EXPECT_EQ(clk.pendingTimers(), 0);

  // A callback may debounce its own tag again; a failing one is printed and the others go on.
  ConsoleCapture out;
  ran.clear();
  d.debounce("again", [&] {
    d.debounce(
        "again", [&] { at("second"); }, 50ms);
  });
  d.debounce(
      "bad", [] { throw std::runtime_error("boom"); }, 10ms);
  clk.advance(700ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"second@3250"}));
  EXPECT_TRUE(out.contains("uncaught error: debounce bad: boom"));
}

// Resident memory of this process, in KiB.
long residentKib() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident < 0 ? -1 : resident * 4;
}

TEST(HeapTrim, FreedPagesGoBackOnceTheDelayHasPassed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own pages";
#endif
#endif
  // 32 MiB in blocks the allocator keeps on its heap, one block after them still in use: freeing
  // them leaves a hole the allocator does not give back by itself.
  constexpr int kBlocks = 2048;
  constexpr size_t kSize = 16 * 1024;
  std::vector<void*> blocks;
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kSize));
    std::memset(blocks.back(), 1, kSize);
  }
  void* pin = std::malloc(kSize);
  std::memset(pin, 1, kSize);
  for (void* b : blocks) std::free(b);
  const long held = residentKib();

  FakeClock clk;
  trimHeapSoon();
  trimHeapSoon();  // a burst trims once, the delay after the last call
  clk.advance(kHeapTrimDelay - 1ms);
  EXPECT_GT(residentKib(), held - 8 * 1024) << "trimmed before the delay";
  clk.advance(1ms);
  EXPECT_LT(residentKib(), held - 16 * 1024) << "the freed 32 MiB stayed";
  EXPECT_EQ(clk.pendingTimers(), 0);
  std::free(pin);
}

// Window events against the render pause, in virtual time.
enum class Ev { hide, show, blur, focus, trayClick, wait };
// With the default wait an event follows the previous one at the same instant. A closing wait step
// only moves time on, so that a pending pause gets the chance to fire.
struct Step {
  Ev ev;
  std::chrono::milliseconds after = 0ms;  // wait before the event
};

TEST(RenderPauser, WindowEventsPauseAndResumeFrames) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> printed;
    bool pausedAtEnd;
  } cases[] = {
      {"show 2 s after a hide", {{Ev::hide}, {Ev::show, 2000ms}, {Ev::wait, 10000ms}}, {}, false},
      {"focus back after 3 s", {{Ev::blur}, {Ev::focus, 3000ms}, {Ev::wait, 10000ms}}, {}, false},
      {"hidden for 6 s, hidden again", {{Ev::hide}, {Ev::hide, 6000ms}, {Ev::wait, 6000ms}}, {"[App] pause"}, true},
      {"show while running", {{Ev::show}, {Ev::focus}}, {}, false},
      {"tray click while paused",
       {{Ev::hide}, {Ev::trayClick, 6000ms}, {Ev::wait, 4999ms}},
       {"[App] pause", "[App] resume"},
       false},
      {"tray click, 5 s later paused again",
       {{Ev::hide}, {Ev::trayClick, 6000ms}, {Ev::wait, 5000ms}},
       {"[App] pause", "[App] resume", "[App] pause"},
       true},
      {"tray click, then shown",
       {{Ev::hide}, {Ev::trayClick, 6000ms}, {Ev::show, 1000ms}, {Ev::wait, 9000ms}},
       {"[App] pause", "[App] resume"},
       false},
      {"hides keep moving the pause", {{Ev::hide}, {Ev::blur, 4000ms}, {Ev::wait, 4999ms}}, {}, false},
      // A window on the screen paints whoever has the focus.
      {"unfocused but shown for 10 s", {{Ev::blur}, {Ev::wait, 10000ms}}, {}, false},
      {"tray click while shown", {{Ev::trayClick}, {Ev::wait, 6000ms}}, {}, false},
      {"unfocused, then hidden", {{Ev::blur}, {Ev::hide, 3000ms}, {Ev::wait, 5000ms}}, {"[App] pause"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clk;
    Debouncer debouncer;
    RenderPauser pauser(debouncer);
    FakeFrameScheduler frames;
    frames.shown = true;  // the window starts on the screen
    pauser.setFrameScheduler(&frames);
    ConsoleCapture out;
    for (const auto& s : c.steps) {
      clk.advance(s.after);
      switch (s.ev) {
        case Ev::hide: frames.shown = false; [[fallthrough]];
        case Ev::blur: pauser.schedulePauseRendering(); break;
        case Ev::show: frames.shown = true; [[fallthrough]];
        case Ev::focus: pauser.resumeRendering(); break;
        case Ev::trayClick: pauser.pauseRenderingLater(); break;
        case Ev::wait: break;
      }
    }
    EXPECT_EQ(out.lines(), c.printed);
    EXPECT_EQ(pauser.paused(), c.pausedAtEnd);
    // While paused a frame does no work; running, it does, and each resume asked for one frame.
    int drawnBefore = frames.drawn;
    frames.produceFrame();
    EXPECT_EQ(frames.drawn - drawnBefore, c.pausedAtEnd ? 0 : 1);
    EXPECT_EQ(frames.requested, out.count("[App] resume"));
  }
}

TEST(RenderPauser, WithoutAWindowThePauseSaysItIsNotBuilt) {
  FakeClock clk;
  Debouncer debouncer;
  RenderPauser pauser(debouncer);
  ConsoleCapture out;
  pauser.schedulePauseRendering();
  // The full delay passes, so the pause really comes due and finds no scheduler to act on.
  clk.advance(5000ms);
  EXPECT_TRUE(out.contains("not built yet"));
  EXPECT_FALSE(pauser.paused());
}

// HOME and the XDG directories point into a private folder for the life of one test.
class PrivateHome : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) saved_.emplace_back(v, qgetenv(v));
    qputenv("HOME", home().toUtf8());
    qputenv("XDG_DATA_HOME", (home() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home() + "/config").toUtf8());
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value.isNull()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    }
  }
  QString home() const { return root_.path(); }
  // The application-support directory the platform gives this test program.
  QString appData() const { return home() + "/data/" + QCoreApplication::applicationName(); }
  void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }

 private:
  QTemporaryDir root_;
  // The names are kept as bare pointers, which is enough because they point at string literals.
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

using AppDirectoriesTest = PrivateHome;

TEST_F(AppDirectoriesTest, HomeDownloadsAndTemporary) {
  // Must be written before the directories object is built, since its constructor asks the
  // platform for the downloads folder. The $HOME in the entry resolves to the private folder.
  writeFile(home() + "/config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  AppDirectories dirs;
  // Several waiters see the same path, and the home directory exists for the lock file.
  QString a = runTask(dirs.homePath());
  QString b = runTask(dirs.homePath());
  EXPECT_EQ(a, appData());
  EXPECT_EQ(a, b);
  EXPECT_TRUE(QFileInfo(a).isDir());
  EXPECT_EQ(runTask(dirs.downloadsPath()), std::optional<QString>(home() + "/Fetched"));
  EXPECT_FALSE(runTask(dirs.temporaryPath()).isEmpty());
}

TEST_F(AppDirectoriesTest, AHomeThatCannotBeMadeFailsItsWaiters) {
  writeFile(home() + "/data", "a file where the data folder belongs");
  AppDirectories dirs;
  EXPECT_NE(failureOf(dirs.homePath()).find("cannot create the application-support directory"), std::string::npos);
  AppPreferences prefs(dirs);
  EXPECT_FALSE(runTask(prefs.isPreferencesLoaded()));
}

using AppPreferencesTest = PrivateHome;

TEST_F(AppPreferencesTest, AFreshInstallationLoadsAnEmptyStore) {
  AppDirectories dirs;
  AppPreferences prefs(dirs);
  EXPECT_EQ(runTask(preferencesStorePath(dirs)), appData() + "/preferences.ini");
  ASSERT_TRUE(runTask(prefs.isPreferencesLoaded()));
  EXPECT_EQ(runTask(prefs.store())->getString("zelvo_config"), std::nullopt);
}

// The texts carry characters that mean something in an ini file: commas that separate lists,
// quotes, backslashes, line breaks, section brackets and the @ prefix QSettings uses for typed
// values.
TEST_F(AppPreferencesTest, TextsSurviveTheFile) {
  const std::string values[] = {
      R"({"mixed-port": 7790, "hosts": {"a,b": "1.2.3.4"}, "q": "\"x\" \\ y"})",
      "line one\nline two\r\n\ttab",
      "节点, 香港 01; =[section]",
      "@Variant(not one)",
      "",
  };
  {
    // The block ends the first store's life, so the second set of objects has only the path in
    // common with it.
    AppDirectories dirs;
    AppPreferences prefs(dirs);
    auto store = runTask(prefs.store());
    ASSERT_TRUE(store);
    for (size_t i = 0; i < std::size(values); ++i) store->setString("k" + std::to_string(i), values[i]);
    store->setString("gone", "x");
    store->remove("gone");
  }
  AppDirectories dirs;
  AppPreferences reloaded(dirs);
  auto store = runTask(reloaded.store());
  ASSERT_TRUE(store);
  for (size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(store->getString("k" + std::to_string(i)), values[i]) << i;
  }
  EXPECT_EQ(store->getString("gone"), std::nullopt);
}

// A write replaces the file (a new inode); a change that changes nothing leaves it alone.
TEST_F(AppPreferencesTest, OnlyChangesWriteTheFile) {
  AppDirectories dirs;
  AppPreferences prefs(dirs);
  auto store = runTask(prefs.store());
  ASSERT_TRUE(store);
  const QString path = store->path();
  auto inode = [&path]() -> ino_t {
    struct stat st {};
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? st.st_ino : 0;
  };
  store->setString("login_action", "0");
  store->setString("account", "a@b.test");
  struct Case {
    const char* name;
    std::function<void()> change;
    bool written;
  } cases[] = {
      {"the same text", [&] { store->setString("login_action", "0"); }, false},
      {"another text", [&] { store->setString("login_action", "1"); }, true},
      {"an empty text where there was one", [&] { store->setString("account", ""); }, true},
      {"a new key", [&] { store->setString("UserLastProxy", "HK 01"); }, true},
      {"removing a key it does not hold", [&] { store->remove("never_set"); }, false},
      {"removing a key it holds", [&] { store->remove("UserLastProxy"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ino_t before = inode();
    ASSERT_NE(before, 0u);
    c.change();
    EXPECT_EQ(inode() != before, c.written);
  }
  // What the file says is what the store was told.
  auto reread = desktop::PreferencesStore::load(path);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->getString("login_action"), std::optional<std::string>("1"));
  EXPECT_EQ(reread->getString("account"), std::optional<std::string>(""));
  EXPECT_EQ(reread->getString("UserLastProxy"), std::nullopt);
  // A file gone behind the store's back is written again, even for the text it holds.
  ASSERT_TRUE(QFile::remove(path));
  store->setString("login_action", "1");
  EXPECT_EQ(desktop::PreferencesStore::load(path)->getString("login_action"), std::optional<std::string>("1"));
}

TEST_F(AppPreferencesTest, ABrokenStoreGivesNone) {
  struct Case {
    const char* name;
    std::function<void(PrivateHome&)> breakIt;
  } cases[] = {
      {"a folder in its place", [](PrivateHome& h) { QDir().mkpath(h.appData() + "/preferences.ini"); }},
      {"not an ini file",
       [](PrivateHome& h) { h.writeFile(h.appData() + "/preferences.ini", QByteArray("\xff\xfe[\x00\x01", 6)); }},
      {"a section never closed",
       [](PrivateHome& h) { h.writeFile(h.appData() + "/preferences.ini", "[General\nk=v\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QDir(appData()).removeRecursively();
    c.breakIt(*this);
    AppDirectories dirs;
    AppPreferences prefs(dirs);
    EXPECT_FALSE(runTask(prefs.isPreferencesLoaded()));
    EXPECT_EQ(runTask(prefs.store()), nullptr);
  }
}

// Saved settings are read back through the store exactly as start-up finds them.
TEST_F(AppPreferencesTest, SavedSettingsAreReadOrAbsent) {
  AppDirectories dirs;
  AppPreferences prefs(dirs);
  auto store = runTask(prefs.store());
  ASSERT_TRUE(store);

  // A fresh installation: nothing saved.
  ConsoleCapture out;
  EXPECT_EQ(runTask(prefs.readZelvoConfig()), nullptr);
  EXPECT_EQ(runTask(prefs.readConfig()), nullptr);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"configString----------------null"}));

  // A malformed "dns" keeps its defaults while the rest is read.
  store->setString("zelvo_config",
                   R"({"allow-lan": true, "tun": {}, "dns": {"enable": "yes"}, "rules": [], "mixed-port": 7000})");
  // The store object is shared with the preferences, so the text just set is visible without
  // loading again.
  auto zc = runTask(prefs.readZelvoConfig());
  ASSERT_TRUE(zc);
  EXPECT_EQ(zc->mixedPort(), 7000);
  EXPECT_TRUE(zc->allowLan());
  EXPECT_EQ(zc->dns(), Dns{});

  // No "themeProps": its defaults. The backup password and the subscription link never reach
  // the console.
  out.clear();
  store->setString("config", R"({"accessControl": {}, "overrideDns": true,
      "dav": {"uri": "https://dav.example", "user": "u", "password": "hunter2-secret"},
      "profiles": [{"id": "1", "url": "https://sub.example/link?token=tok-secret", "autoUpdate": true,
                    "autoUpdateDuration": 86400000000, "selectedMap": {}, "unfoldSet": []}]})");
  auto c = runTask(prefs.readConfig());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->overrideDns());
  EXPECT_EQ(c->themeProps(), ThemeProps{});
  ASSERT_TRUE(c->dav());
  // Masking applies to the printed text only; the returned settings keep the real password.
  EXPECT_EQ(c->dav()->password, "hunter2-secret");
  EXPECT_EQ(out.count("configString----------------{"), 1);
  EXPECT_EQ(out.count("configMap----------------{"), 1);
  // Two, because the same masked text is printed once under each of the two labels.
  EXPECT_EQ(out.count("\"password\":\"***\""), 2);
  // Both the password and the link's token contain this word, so one check covers them.
  EXPECT_FALSE(out.contains("secret"));
}

TEST_F(AppPreferencesTest, UnreadableSavedSettingsFailTheRead) {
  AppDirectories dirs;
  AppPreferences prefs(dirs);
  auto store = runTask(prefs.store());
  ASSERT_TRUE(store);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{not json", "invalid JSON"},
      {"[1, 2]", "ZelvoConfig"},
      {R"({"accessControl": {}, "allow-lan": true})", "tun"},
  };
  // Each text fails at a later stage than the one before: parsing, then the demand for an object,
  // then a missing section. The expected word shows which stage refused it.
  for (const auto& c : cases) {
    store->setString("zelvo_config", c.text);
    EXPECT_NE(failureOf(prefs.readZelvoConfig()).find(c.error), std::string::npos) << c.text;
  }
  ConsoleCapture out;
  // Cut off inside the password, so it cannot be parsed and therefore cannot be masked. The
  // console gets only its length, here 21 bytes.
  store->setString("config", "{\"password\": \"hunter2");
  EXPECT_NE(failureOf(prefs.readConfig()).find("invalid JSON"), std::string::npos);
  EXPECT_FALSE(out.contains("hunter2"));
  // Valid JSON this time, so it is printed and then refused while the settings are being built.
  store->setString("config", "{}");
  EXPECT_NE(failureOf(prefs.readConfig()).find("accessControl"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::app::desktop
