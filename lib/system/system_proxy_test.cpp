/*
 * Exercises the system proxy helper at three levels: pure functions for bypass patterns and
 * backend choice, fake backends that record what the helper asks of them, and the real
 * command-line tools run on private configurations. A typical test drives the helper to switch on
 * and off through runTask, then compares the recorded calls or the desktop's settings with those
 * read beforehand. The saved-settings file in a temporary directory carries state from one request
 * to the next, and even from one helper to another. Environment overrides have to be in place
 * before a tool is started, since the child processes inherit them.
 */
#include "system/system_proxy.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>

#include "runtime/console.h"
#include "system/proxy_backends.h"
#include "system/run_program.h"
#include "system/test_support.h"
#include "testing/loop.h"

namespace vantorel::app::system {
namespace {

using app::testing::runTask;
using namespace system::testing;
using Strings = std::vector<std::string>;

// The fields are, in order, whether proxying runs, the user's switch, the bypass patterns and the
// port, so both flags true asks for a switch-on.
ProxyState on(int port = 7790, Strings bypass = {"localhost", "*.local"}) {
  return {true, true, std::move(bypass), port};
}
// The user's switch stays on here; proxying having stopped is enough to ask for a switch-off.
ProxyState off() { return {false, true, {"localhost"}, 7790}; }

// A non-zero exit is recorded as a failure but does not stop the test. Trimming drops the newline
// the tools print, so results compare directly with literals.
std::string run(const QString& program, const QStringList& args) {
  auto r = runTask(runProgram(program, args));
  EXPECT_EQ(r.exitCode, 0) << program.toStdString() << " " << args.join(' ').toStdString();
  return QString::fromStdString(r.output).trimmed().toStdString();
}

// The ranges follow from splitting a glob into aligned blocks. "172.2*" means 172.20 to 172.29: a
// /14 spans four second octets, giving 20-23 and 24-27, and a /15 covers the remaining 28-29.
// "172.1*" keeps 16-19 alone, as private addresses in 172 start at 172.16. The last case shows
// that blanks are dropped, a repeated name appears once, and patterns that are no valid address
// prefix pass through unchanged.
TEST(SystemProxy, BypassPatternsInTheDesktopsForm) {
  struct Case {
    Strings in, out;
  } cases[] = {
      {{"10.*", "127.*", "172.16.*", "192.168.1.*"}, {"10.0.0.0/8", "127.0.0.0/8", "172.16.0.0/16", "192.168.1.0/24"}},
      // A glob over part of an octet means a private range: 172.20-172.29, not 172.2.x or
      // 172.200-255.x (public); nothing when it names no private addresses.
      {{"172.2*"}, {"172.20.0.0/14", "172.24.0.0/14", "172.28.0.0/15"}},
      {{"192.16*", "172.1*"}, {"192.168.0.0/16", "172.16.0.0/14"}},
      {{"8.8.8*", "172.3*"}, {"172.30.0.0/15"}},
      {{"*example.com", "*.local", "localhost", "::1", "10.0.0.0/8"},
       {"example.com", "*.example.com", "*.local", "localhost", "::1", "10.0.0.0/8"}},
      {{" ", "", "a.com", "a.com", "*", "999.*", "1.2.3.4.*"}, {"a.com", "*", "999.*", "1.2.3.4.*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopIgnoreHosts(c.in), c.out) << c.in.front();
}

// The desktop value may be a colon-separated list, as in "ubuntu:GNOME", where a match in a later
// entry counts. An unknown or empty desktop still yields a backend object, so callers need no null
// check.
TEST(SystemProxy, BackendFollowsTheDesktop) {
  struct Case {
    const char* desktop;
    const char* backend;
  } cases[] = {{"KDE", "kioslaverc"},       {"ubuntu:GNOME", "gsettings"},
               {"X-Cinnamon", "gsettings"}, {"GNOME-Flashback:GNOME", "gsettings"},
               {"XFCE", "unsupported"},     {"", "unsupported"}};
  for (const auto& c : cases) EXPECT_EQ(systemProxyBackendFor(c.desktop)->name(), c.backend) << c.desktop;

  QTemporaryDir dir;
  ConsoleCapture out;
  SystemProxyHelper helper(systemProxyBackendFor("XFCE"), dir.path());
  // With no tool to call, the switch-on reports false and prints the reason instead of throwing to
  // the caller; the switch-off below still succeeds.
  EXPECT_FALSE(runTask(helper.enableSystemProxy(7790, {})));
  EXPECT_TRUE(out.contains("MacOS开启代理抛出的异常：no system proxy tool for the desktop \"XFCE\""));
  EXPECT_TRUE(runTask(helper.disableSystemProxy()));
}

// The user's settings are saved once, before the first switch-on, and put back by the switch-off;
// with nothing saved a switch-off leaves the desktop alone.
TEST(SystemProxy, SavedSettingsLifeCycle) {
  QTemporaryDir dir;
  // The helper owns the fake; this raw pointer is for inspecting it and is valid only while the
  // helper lives.
  auto* fake = new FakeSystemProxyBackend;
  SystemProxyHelper helper(std::unique_ptr<SystemProxyBackend>(fake), dir.path());
  EXPECT_TRUE(runTask(helper.disableSystemProxy()));
  // 70000 is above the highest port, 65535, so the request is refused before the snapshot is
  // taken.
  EXPECT_FALSE(runTask(helper.enableSystemProxy(70000, {})));  // nothing is saved or changed
  EXPECT_TRUE(runTask(helper.enableSystemProxy(7790, {"a", "b"})));
  EXPECT_TRUE(runTask(helper.enableSystemProxy(7791, {})));  // a new port: ours must not be saved
  EXPECT_TRUE(runTask(helper.disableSystemProxy()));
  EXPECT_TRUE(runTask(helper.disableSystemProxy()));
  // Six requests leave four calls: the first and last switch-offs find no file, and the port 70000
  // never reaches the backend. The second switch-on adds no snapshot because the file already
  // exists, so the restore gets the user's settings and not our own.
  EXPECT_EQ(fake->calls, (Strings{"snapshot", "enable 7790 a,b", "enable 7791 ", R"(restore {"mode":"none"})"}));
  EXPECT_FALSE(QFile::exists(helper.savedFilePath()));

  // A restore that fails keeps the file for the next try; an unreadable file or one of another
  // desktop still switches off.
  fake->calls.clear();
  fake->succeed = false;
  // The result is ignored on purpose: the settings are saved before the enable is tried, so the
  // file exists for the failing switch-off even though this run failed too.
  runTask(helper.enableSystemProxy(7790, {}));
  EXPECT_FALSE(runTask(helper.disableSystemProxy()));
  EXPECT_TRUE(QFile::exists(helper.savedFilePath()));
  fake->succeed = true;
  for (const char* content : {"{not json", R"({"backend":"gsettings","settings":{"x":"y"}})"}) {
    // The first round overwrites the file the failed restore kept; the second creates it anew,
    // since a successful switch-off removed it.
    QFile f(helper.savedFilePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    EXPECT_TRUE(runTask(helper.disableSystemProxy()));
    // An empty object tells the backend to switch the proxy off without putting anything back, so
    // settings written for another desktop are never applied here.
    EXPECT_EQ(fake->calls.back(), "restore {}");
    EXPECT_FALSE(QFile::exists(helper.savedFilePath()));
  }
}

// A backend whose runs wait until the test lets them end, to see how updates queue up.
class GatedBackend final : public SystemProxyBackend {
 public:
  Strings calls;
  // One signal per started run, in the same order as calls, so back() belongs to the run that
  // started last.
  std::vector<Signal> gates;
  std::string name() const override { return "gated"; }
  // Finishes at once and is not logged, so a switch-on stops at a single gate, the one in enable.
  Task<boost::json::object> snapshot() override { co_return boost::json::object{}; }
  Task<bool> enable(int port, std::vector<std::string>) override {
    co_return co_await gate("enable " + std::to_string(port));
  }
  Task<bool> restore(boost::json::object) override { co_return co_await gate("restore"); }

 private:
  // The call is logged before the wait, so calls shows runs that have started, not ones that have
  // ended. The stored copy and the awaited local share their state: completing the one in gates
  // resumes this coroutine, and growth of the vector does not disturb the wait.
  Task<bool> gate(std::string call) {
    calls.push_back(std::move(call));
    Signal g;
    gates.push_back(g);
    co_await g;
    co_return true;
  }
};

TEST(SystemProxy, UpdatesNeverOverlapAndOnlyTheLatestWaitingOneRuns) {
  QTemporaryDir dir;
  ConsoleCapture out;
  auto* gated = new GatedBackend;
  SystemProxyHelper helper(std::unique_ptr<SystemProxyBackend>(gated), dir.path());
  spawn(helper.updateSystemProxy(on()));
  spawn(helper.updateSystemProxy(off()));
  spawn(helper.updateSystemProxy(on(7791)));
  spawn(helper.updateSystemProxy(off()));  // connect, then at once disconnect
  // The loop has not run yet: spawn carries the first request up to its gate, while the other
  // three wait behind it.
  EXPECT_EQ(gated->calls, (Strings{"enable 7790"}));
  // Completing the gate resumes the waiting run within this call, so the next run's start can be
  // checked right away.
  gated->gates.back().complete({});
  EXPECT_EQ(gated->calls, (Strings{"enable 7790", "restore"}));
  gated->gates.back().complete({});
  // Two gates for four requests: the middle off and on(7791) were replaced while waiting and never
  // reached the backend.
  EXPECT_EQ(gated->gates.size(), 2u);
  EXPECT_FALSE(QFile::exists(helper.savedFilePath()));
  // Replaced requests print nothing either; the state line appears just for the two updates that
  // were carried out.
  EXPECT_EQ(out.lines(), (Strings{"更新代理-----isStart：true-------systemProxy:true",
                                  "开启macos代理！！！！！！！！！！port------7790", "windows端开启代理：true",
                                  "更新代理-----isStart：false-------systemProxy:true", "windows端关闭代理：true"}));

  // The exit's switch-off waits for a switch-on still working, and wins over one that waits.
  bool exitOff = false;
  spawn(helper.updateSystemProxy(on(7792)));
  spawn(helper.updateSystemProxy(on(7793)));
  // The helper and flag are parameters rather than captures because the lambda object dies at the
  // end of this statement while its coroutine is still suspended; parameters live on in the
  // coroutine frame.
  spawn([](SystemProxyHelper& h, bool& done) -> Task<> { done = co_await h.disableSystemProxy(); }(helper, exitOff));
  gated->gates.back().complete({});
  // The switch-on has ended and the restore has begun, but the caller is told only once the
  // restore itself is done.
  EXPECT_FALSE(exitOff);
  gated->gates.back().complete({});
  EXPECT_TRUE(exitOff);
  EXPECT_EQ(gated->calls, (Strings{"enable 7790", "restore", "enable 7792", "restore"}));
}

// GNOME for real: gsettings on a private keyfile configuration.
TEST(SystemProxy, GnomeSwitchesOnAndGivesTheUserHisSettingsBack) {
  QTemporaryDir dir;
  // Both overrides are needed before the first gsettings call: together they keep the test's
  // writes in a private file, away from the settings of whoever runs it.
  ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  ScopedEnv config("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  auto get = [](const char* schema, const char* key) { return run("gsettings", {"get", schema, key}); };
  // Values are kept as gsettings prints them, quotes included, so a change of type or quoting
  // would show up as well as a changed value.
  auto userSetUp = [&] {
    return Strings{get("org.gnome.system.proxy", "mode"),       get("org.gnome.system.proxy", "autoconfig-url"),
                   get("org.gnome.system.proxy.http", "host"),  get("org.gnome.system.proxy.http", "port"),
                   get("org.gnome.system.proxy.socks", "port"), get("org.gnome.system.proxy", "ignore-hosts")};
  };
  run("gsettings", {"set", "org.gnome.system.proxy", "mode", "'auto'"});
  run("gsettings", {"set", "org.gnome.system.proxy", "autoconfig-url", "'http://wpad/proxy.pac'"});
  run("gsettings", {"set", "org.gnome.system.proxy.http", "host", "'proxy.corp'"});
  run("gsettings", {"set", "org.gnome.system.proxy.http", "port", "3128"});
  // The apostrophe has to survive the trip through the saved file and back into a gsettings
  // argument.
  run("gsettings", {"set", "org.gnome.system.proxy", "ignore-hosts", R"(['it\'s.corp'])"});
  const Strings user = userSetUp();
  // Stops if the set-up did not take effect; otherwise the later before-and-after comparisons
  // could pass on untouched defaults.
  ASSERT_EQ(user[0], "'auto'");

  auto helper = std::make_unique<SystemProxyHelper>(std::make_unique<GnomeSystemProxyBackend>(), dir.path());
  runTask(helper->updateSystemProxy(off()));  // start: nothing of ours to undo
  EXPECT_EQ(userSetUp(), user);
  // The first round switches off with the same helper, the second with a new one that knows
  // nothing but the saved file in the same directory.
  for (bool crash : {false, true}) {
    runTask(helper->updateSystemProxy(on(7790, {"localhost", "10.*", "it's"})));
    EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
    for (const char* kind :
         {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
      EXPECT_EQ(get(kind, "host") + ":" + get(kind, "port"), "'127.0.0.1':7790") << kind;
    }
    // gsettings prints a string containing an apostrophe in double quotes, hence the mixed
    // quoting.
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts"), R"(['localhost', '10.0.0.0/8', "it's"])");
    // A crash leaves our settings and the saved file; the next start's switch-off repairs them.
    if (crash) helper = std::make_unique<SystemProxyHelper>(std::make_unique<GnomeSystemProxyBackend>(), dir.path());
    runTask(helper->updateSystemProxy(off()));
    EXPECT_EQ(userSetUp(), user) << "crash " << crash;
  }
}

// KDE for real: kwriteconfig5 and kreadconfig5 on a private configuration.
TEST(SystemProxy, KdeSwitchesOnAndGivesTheUserHisSettingsBack) {
  QTemporaryDir dir;
  ScopedEnv config("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  // The read and write tools share these arguments; a write appends the value after them.
  auto at = [](const char* key) {
    return QStringList{"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key};
  };
  auto get = [&](const char* key) { return run("kreadconfig5", at(key)); };
  // The set-up below writes three of these keys; the others are compared too, so a proxy entry of
  // ours left behind would be noticed.
  const char* keys[] = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor", "Proxy Config Script"};
  auto userSetUp = [&] {
    Strings values;
    for (const char* k : keys) values.push_back(get(k));
    return values;
  };
  run("kwriteconfig5", at("ProxyType") + QStringList{"2"});
  run("kwriteconfig5", at("Proxy Config Script") + QStringList{"http://wpad/proxy.pac"});
  // The "--" ends the options, so a value that starts with a dash is not taken for one.
  run("kwriteconfig5", at("NoProxyFor") + QStringList{"--", "-corp,.lan"});
  const Strings user = userSetUp();

  SystemProxyHelper helper(std::make_unique<KdeSystemProxyBackend>(), dir.path());
  EXPECT_TRUE(runTask(helper.enableSystemProxy(7790, {"localhost", "-x", "10.*"})));
  EXPECT_EQ(get("ProxyType"), "1");
  // The host and port are separated by a space, not a colon.
  EXPECT_EQ(get("httpProxy"), "http://127.0.0.1 7790");
  EXPECT_EQ(get("httpsProxy"), "http://127.0.0.1 7790");
  EXPECT_EQ(get("socksProxy"), "socks://127.0.0.1 7790");
  // "-x" checks that the backend also gets a leading dash past the tool's option parsing.
  EXPECT_EQ(get("NoProxyFor"), "localhost,-x,10.0.0.0/8");
  EXPECT_TRUE(runTask(helper.disableSystemProxy()));
  EXPECT_EQ(userSetUp(), user);
}

// macOS: networksetup is a fake that keeps each service's proxies in a file.
class MacSystemProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile f(dir.filePath("state.json"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The services differ so that each path is met: Wi-Fi has an automatic proxy and a bypass list
    // to restore, the LAN has a manual proxy that is on, one service is disabled and one has an
    // empty name.
    f.write(R"({"services": [
      {"name": "Wi-Fi", "enabled": true, "web": {"on": false, "server": "", "port": 0},
       "secure": {"on": false, "server": "", "port": 0}, "socks": {"on": false, "server": "", "port": 0},
       "auto": {"on": true, "url": "http://wpad/proxy.pac"}, "bypass": ["*.corp", "intranet"]},
      {"name": "Thunderbolt Bridge", "enabled": false, "web": {"on": false, "server": "", "port": 0},
       "secure": {"on": false, "server": "", "port": 0}, "socks": {"on": false, "server": "", "port": 0},
       "auto": {"on": false, "url": ""}, "bypass": []},
      {"name": "", "enabled": true},
      {"name": "USB 10/100/1000 LAN", "enabled": true, "web": {"on": true, "server": "proxy.corp", "port": 3128},
       "secure": {"on": false, "server": "", "port": 0}, "socks": {"on": false, "server": "", "port": 0},
       "auto": {"on": false, "url": ""}, "bypass": []}]})");
  }
  // What the user sees in effect: the server of a proxy that is off stays unseen (the tool keeps it).
  boost::json::value state() {
    QFile f(dir.filePath("state.json"));
    f.open(QIODevice::ReadOnly);
    auto v = boost::json::parse(f.readAll().toStdString());
    for (auto& s : v.at("services").as_array()) {
      for (const char* kind : {"web", "secure", "socks"}) {
        auto* p = s.as_object().if_contains(kind);
        if (p && !p->at("on").as_bool()) *p = {{"on", false}};
      }
    }
    return v;
  }
  // The logged commands that change something, per service, in the order given.
  std::map<std::string, std::vector<Strings>> changes() {
    std::map<std::string, std::vector<Strings>> out;
    for (auto& call : readLog(dir.filePath("log"))) {
      // An entry holds the tool's name, the command, then the service. Queries are left out by the
      // "-set" prefix, and the size check keeps the lookup of the service in range.
      if (call.size() > 2 && call[1].starts_with("-set")) out[call[2]].push_back({call.begin() + 1, call.end()});
    }
    // Emptying the log makes the next call return only the commands given after this one.
    QFile::remove(dir.filePath("log"));
    return out;
  }
  // Declaration order matters: the directory comes first because the members below build paths in
  // it, and it is destroyed last, after the helper and the overrides.
  QTemporaryDir dir;
  ScopedEnv stateEnv{"FAKE_NETWORKSETUP_STATE", dir.filePath("state.json").toUtf8()};
  ScopedEnv log{"FAKE_LOG", dir.filePath("log").toUtf8()};
  // Owned by the helper declared next; kept here so tests can call the backend directly.
  MacSystemProxyBackend* mac = new MacSystemProxyBackend(testdata("fake_networksetup"));
  SystemProxyHelper helper{std::unique_ptr<SystemProxyBackend>(mac), dir.path()};
};

TEST_F(MacSystemProxy, SevenOnAndFiveOffCommandsPerEnabledService) {
  const auto before = state();
  EXPECT_EQ(runTask(mac->listNetworkServices()), (QStringList{"Wi-Fi", "USB 10/100/1000 LAN"}));
  using Calls = std::vector<Strings>;
  // The second round covers an empty bypass list, which is sent as one empty argument rather than
  // left out. Patterns such as "10.*" go to this tool unchanged, not as CIDR ranges.
  for (auto bypass : {Strings{"localhost", "*.local", "10.*"}, Strings{}}) {
    const std::string b = bypass.empty() ? "" : "localhost,*.local,10.*";
    EXPECT_TRUE(runTask(helper.enableSystemProxy(7790, bypass)));
    auto on = changes();
    ASSERT_EQ(on.size(), 2u);  // neither the disabled service nor an empty name
    for (auto& [s, calls] : on) {
      std::sort(calls.begin(), calls.end());  // the seven run at the same time
      EXPECT_EQ(calls, (Calls{{"-setproxybypassdomains", s, b},
                              {"-setsecurewebproxy", s, "127.0.0.1", "7790"},
                              {"-setsecurewebproxystate", s, "on"},
                              {"-setsocksfirewallproxy", s, "127.0.0.1", "7790"},
                              {"-setsocksfirewallproxystate", s, "on"},
                              {"-setwebproxy", s, "127.0.0.1", "7790"},
                              {"-setwebproxystate", s, "on"}}));
    }
    EXPECT_TRUE(runTask(helper.disableSystemProxy()));
    auto offCalls = changes();
    for (auto& [s, calls] : offCalls) {
      ASSERT_GE(calls.size(), 5u);
      // The five switch-off commands come before any that restore a service's own set-up, so the
      // first five are compared as a group; sorting makes their order among themselves irrelevant.
      Calls first(calls.begin(), calls.begin() + 5);
      std::sort(first.begin(), first.end());
      EXPECT_EQ(first, (Calls{{"-setautoproxystate", s, "off"},
                              {"-setproxybypassdomains", s, ""},
                              {"-setsecurewebproxystate", s, "off"},
                              {"-setsocksfirewallproxystate", s, "off"},
                              {"-setwebproxystate", s, "off"}}));
    }
    // Then each service's own set-up again: Wi-Fi's automatic proxy and bypass list, the LAN's proxy.
    EXPECT_EQ(state(), before);
  }
}

TEST_F(MacSystemProxy, TheSwitchOffWhileConnectedSwitchesOff) {
  ConsoleCapture out;
  runTask(helper.updateSystemProxy(on()));
  // Proxying still runs but the user's switch is now off, which must lead to the same restore as a
  // disconnect.
  runTask(helper.updateSystemProxy({true, false, {"localhost"}, 7790}));
  EXPECT_TRUE(out.contains("windows端关闭代理：true"));
  EXPECT_FALSE(QFile::exists(helper.savedFilePath()));
}

TEST_F(MacSystemProxy, AFailingCommandIsPrintedAndMakesTheRunFalse) {
  ConsoleCapture out;
  // Hides the fixture's override until the test body ends, so the fake finds no state file and
  // fails.
  ScopedEnv broken("FAKE_NETWORKSETUP_STATE", dir.filePath("missing.json").toUtf8());
  // A failed listing gives an empty list instead of an exception; the printed line is what tells
  // it apart from a machine with no services.
  EXPECT_TRUE(runTask(mac->listNetworkServices()).isEmpty());
  EXPECT_TRUE(out.contains("-listallnetworkservices exited with status 1"));
}

}  // namespace
}  // namespace vantorel::app::system
