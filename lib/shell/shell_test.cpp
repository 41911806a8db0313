/*
 * Drives the desktop shell's tray menu, app links, QR pictures, launch at login and hot keys, and
 * checks what the user would see or what reaches the core and the desktop. The fakes write down
 * the calls they get, so a test compares a recorded list with the expected one; other tests use a
 * real core process, a real socket, or programs such as python3, qrencode and gio, which must be
 * installed. runTask runs one task to its end, while runUntil turns the event loop until a
 * condition holds, for results that arrive later. A test that starts a core stops it in its last
 * step.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <map>
#include <string>
#include <vector>

#include "control/testdata/recording_shell.h"
#include "core/core_facade.h"
#include "desktop/debouncer.h"
#include "host/single_instance.h"
#include "i18n/localized_messages.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "runtime/errors.h"
#include "shell/app_links.h"
#include "shell/auto_launch.h"
#include "shell/desktop_shell.h"
#include "shell/hot_keys.h"
#include "shell/qr_image_reader.h"
#include "shell/tray.h"
#include "testing/app_fixtures.h"
#include "testing/loop.h"

namespace vantorel::app::shell {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;
using testing::runTask;
using testing::runUntil;

// The app's own locale, once per program.
const i18n::LocalizedMessages& messages() {
  // A function-local static is initialised on the first call only, so later calls skip the load
  // and just read the current messages. Tests that need the locale but not a text call this
  // function for that effect alone.
  static bool loaded = i18n::loadLocaleSetting(std::string("zh_CN"));
  (void)loaded;
  return i18n::LocalizedMessages::current();
}

// ---- tray

class FakeTray final : public Tray {
 public:
  // One log shared by the four task methods, so a test can check their order relative to each
  // other and not just how often each ran.
  std::vector<std::string> calls;
  // A copy of the last menu set. Tests look up item ids here, because ids belong to one built menu
  // and a rebuild installs another.
  TrayMenu installed;
  int popups = 0;
  // Makes the next setIcon wait until released (to queue rebuilds behind it).
  std::optional<Signal> gate;

  Task<> removeIcon() override {
    calls.push_back("remove");
    co_return;
  }
  Task<> setIcon(const QString&) override {
    calls.push_back("icon");
    if (gate) {
      // The wait is on a copy in the coroutine's own frame, because the test empties gate while
      // this call is still suspended. Copies of a Signal share their state, so completing the
      // test's copy wakes this one. The "icon" entry is logged before the wait.
      Signal g = *gate;
      co_await g;
    }
  }
  Task<> setToolTip(const QString& text) override {
    calls.push_back("tip:" + text.toStdString());
    co_return;
  }
  Task<> setContextMenu(const TrayMenu& menu) override {
    calls.push_back("menu");
    installed = menu;
    co_return;
  }
  void popUpContextMenu() override { ++popups; }
  // Sends an event along the same path as the real tray, through the base class's emitEvent to the
  // listener that was set.
  void send(TrayEvent e) { emitEvent(e); }
};

// The menu as text: labels, "-" for separators, [x] checked and [ ] unchecked boxes, (off)
// disabled, submenus in braces.
std::string describe(const TrayMenu& menu) {
  // The marks follow the label in a fixed order: box, (off), braces. A greyed mode submenu thus
  // reads 切换模式(off){智能模式[x](off) 全局模式[ ](off)}. A separator skips the marks altogether, and a
  // submenu without items gets no braces, so it looks like a plain item.
  std::string out;
  for (const TrayMenuItem& i : menu) {
    if (!out.empty()) out += " ";
    if (i.kind == TrayMenuItem::Kind::separator) {
      out += "-";
      continue;
    }
    out += i.label;
    if (i.kind == TrayMenuItem::Kind::checkbox) out += i.checked ? "[x]" : "[ ]";
    if (i.disabled) out += "(off)";
    if (!i.submenu.empty()) out += "{" + describe(i.submenu) + "}";
  }
  return out;
}

// The inputs stand for login, running, the index of the mode and whether the nodes are grouped.
// The second case differs from the first in the last three and expects the same text: logged out,
// they have no effect. Logged in, running swaps the connect label and the index moves the check
// mark.
TEST(TrayMenu, ItemsFollowLoginRunStateModeAndGrouping) {
  struct Case {
    TrayInputs in;
    const char* menu;
  } cases[] = {
      {{false, false, 0, false}, "登录 - 退出"},
      {{false, true, 1, true}, "登录 - 退出"},
      {{true, false, 0, true}, "打开面板 - 一键加速 - 切换模式{智能模式[x] 全局模式[ ]} - 退出"},
      {{true, true, 1, true}, "打开面板 - 断开连接 - 切换模式{智能模式[ ] 全局模式[x]} - 退出"},
      // Before the first grouping the menu still opens, with connect and mode greyed.
      {{true, false, 0, false}, "打开面板 - 一键加速(off) - 切换模式(off){智能模式[x](off) 全局模式[ ](off)} - 退出"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(buildTrayItems(c.in, {})), c.menu);
}

TEST(TrayMenu, ClicksRouteByIdAndPressesAlwaysOpenTheMenu) {
  FakeTray tray;
  TrayInputs in{true, false, 0, false};
  std::vector<std::string> ran;
  TrayActions a;
  a.showWindow = [&] { ran.push_back("show"); };
  a.connectTap = [&] { ran.push_back("connect"); };
  a.selectMode = [&](int i) { ran.push_back("mode" + std::to_string(i)); };
  a.exitApp = [&] { ran.push_back("exit"); };
  a.afterItemAction = [&] { ran.push_back("after"); };
  TrayMenuHandlers handlers(
      tray, [&] { return in; }, a, "icon.png");
  tray.setListener([&](const TrayEvent& e) { handlers.handleTrayEvent(e); });
  runTask(handlers.updateTray());
  auto idOf = [&](const char* label) {
    // A depth-first search that returns the first item with the label. Zero means not found and
    // makes the search go on, so an item whose id were 0 could not be found this way. It is a
    // std::function with a written type because a lambda held by auto could not call itself by
    // name.
    std::function<int(const TrayMenu&)> find = [&](const TrayMenu& m) {
      for (const auto& i : m) {
        if (i.label == label) return i.id;
        if (int inner = find(i.submenu)) return inner;
      }
      return 0;
    };
    return find(tray.installed);
  };

  // Three events but two popups: the menu opens on a press and not on the release. QtTray sends a
  // press and a release for one activation, so opening on both would pop the menu up twice per
  // click.
  tray.send({TrayEventKind::rightDown});
  tray.send({TrayEventKind::rightUp});
  tray.send({TrayEventKind::leftDown});
  EXPECT_EQ(tray.popups, 2);

  // Greyed items do nothing; an unknown id does nothing.
  tray.send({TrayEventKind::menuItemClick, idOf("一键加速")});
  tray.send({TrayEventKind::menuItemClick, idOf("全局模式")});
  tray.send({TrayEventKind::menuItemClick, 999});
  EXPECT_TRUE(ran.empty());

  // The grouping reaches the menu when it is next opened: rebuilt, then shown.
  in.nodesReady = true;
  // The popup count is awaited here, unlike above, because the changed input makes the handler
  // rebuild the menu first, and that is a task. The menu must not open with the greyed items of
  // the old build.
  tray.send({TrayEventKind::leftDown});
  ASSERT_TRUE(runUntil([&] { return tray.popups == 3; }));
  EXPECT_EQ(describe(tray.installed).find("(off)"), std::string::npos);
  // idOf runs again for each click, so the ids come from the rebuilt menu. Four clicks give eight
  // entries, since afterItemAction follows each action.
  for (const char* label : {"打开面板", "一键加速", "全局模式", "退出"})
    tray.send({TrayEventKind::menuItemClick, idOf(label)});
  EXPECT_EQ(ran, (std::vector<std::string>{"show", "after", "connect", "after", "mode1", "after", "exit", "after"}));
}

// The first rebuild is held inside setIcon while two more requests come in. The log must then show
// one complete run (icon, tip, menu) followed by a single second run that starts with remove.
// Three separate runs would give ten entries instead of seven, and losing the forced flag would
// drop the remove.
TEST(TrayMenu, RebuildsNeverOverlapAndAForcedRequestSurvivesALaterOne) {
  FakeTray tray;
  TrayInputs in{false, false, 0, false};
  TrayMenuHandlers handlers(
      tray, [&] { return in; }, {}, "icon.png");
  tray.gate = Signal();
  auto first = handlers.updateTray(false);
  auto forced = handlers.updateTray(true);
  in.loggedIn = true;
  auto latest = handlers.updateTray(false);  // replaces the forced request while it waits
  // The signal is copied out before gate is emptied, since it is still needed to wake the first
  // run. With gate empty, the setIcon of the second run goes straight through.
  Signal release = *tray.gate;
  tray.gate.reset();
  release.complete({});
  runTask(std::move(first));
  runTask(std::move(forced));
  runTask(std::move(latest));
  EXPECT_EQ(tray.calls,
            (std::vector<std::string>{"icon", "tip:VantorelApp", "menu", "remove", "icon", "tip:VantorelApp", "menu"}));
  // Twelve bytes are the four characters of the first label, three bytes each in UTF-8. That label
  // exists only when logged in, so the second run read the inputs after loggedIn changed and not
  // when it was requested.
  EXPECT_EQ(describe(tray.installed).substr(0, 12), "打开面板");
}

// The inputs given to the handlers are constant, so each rebuild would produce the same menu. What
// is counted is therefore the scope's reaction to a state change, not a difference in labels.
// Creating the scope builds nothing by itself.
TEST(TrayScope, RebuildsOnAnyTrayStateChangeAndOnlyThen) {
  ZelvoConfig engine;
  Config config;
  ProxiesState proxies;
  RuntimeState runtime;
  FakeTray tray;
  TrayMenuHandlers handlers(
      tray, [] { return TrayInputs{}; }, {}, "icon.png");
  TrayScope scope(tray, handlers, proxies, runtime, config, engine);
  auto menus = [&] { return std::count(tray.calls.begin(), tray.calls.end(), "menu"); };
  EXPECT_EQ(menus(), 0);
  engine.setMixedPort(engine.mixedPort() + 1);  // no label changes, still a rebuild
  ASSERT_TRUE(runUntil([&] { return menus() == 1; }));
  // Setting the port to the value it already has is no change and must not rebuild either.
  engine.setMixedPort(engine.mixedPort());
  config.setWindowProps(WindowProps{800, 600, 1, 2});  // not part of the tray state
  // A rebuild that must not happen cannot be awaited, so the loop gets 50 ms in which an unwanted
  // one would show in the count.
  testing::runFor(50ms);
  EXPECT_EQ(menus(), 1);
  // The scope is the tray's listener for its life.
  tray.send({TrayEventKind::leftDown});
  EXPECT_EQ(tray.popups, 1);
}

// ---- app links

TEST(AppLinks, TheParserIsStrict) {
  struct Case {
    std::string link;
    std::string url;  // "" when refused
  } cases[] = {
      {"vantorel://install-config?url=http%3A%2F%2F127.0.0.1%3A8080%2Fsub.yaml", "http://127.0.0.1:8080/sub.yaml"},
      {"VANTOREL://install-config/?url=https://a.example/x%20y+z#frag", "https://a.example/x y z"},
      {"vantorel://install-config?name=a&url=https://a.example/s", "https://a.example/s"},
      {"vantorel://install-config?other=1", ""},
      {"vantorel://install-config?url=", ""},
      {"vantorel://install-config?url=a&url=b", ""},
      {"vantorel://Install-Config?url=https://a", ""},
      {"vantorel://install-config:80?url=https://a", ""},
      {"vantorel://user@install-config?url=https://a", ""},
      {"vantorel://install-config/path?url=https://a", ""},
      {"other://install-config?url=https://a", ""},
      {"vantorel:install-config?url=https://a", ""},
      {"vantorel://install-config?url=%zz", ""},
      {"vantorel://install-config?url=abc%4", ""},
      {"vantorel://install-config?url=https://a%0Ab", ""},
      {"vantorel://install-config?url=%FF%FE", ""},
      {"vantorel://install-config?url=" + std::string(4100, 'a'), ""},
  };
  for (const Case& c : cases) {
    // Stays empty when the parser throws FormatError, which is how a refusal matches the empty url
    // of its case. Any other exception leaves the loop and fails the test.
    std::string got;
    try {
      got = parseInstallConfigLink(c.link);
    } catch (const FormatError&) {
    }
    EXPECT_EQ(got, c.url) << c.link;
  }
}

TEST(AppLinks, TheStreamKeepsTheLaunchLinkForTheFirstListenerOnly) {
  AppLinkStream stream;
  // Delivered before anyone listens, so the stream has to hold it. The first startListening gets
  // it; the second must not, or the list would also contain an "again:" entry for early.example.
  stream.deliver("vantorel://install-config?url=https://early.example/a");
  std::vector<std::string> imported;
  {
    AppLinksHandler handler(stream);
    handler.startListening([&](const std::string& url) { imported.push_back(url); });
    stream.deliver("vantorel://other?url=https://x");  // not an import link: ignored
    stream.deliver("vantorel://install-config");       // no url: ignored
    stream.deliver("vantorel://install-config?url=https%3A%2F%2Flate.example%2Fb");
    // Listening again replaces the earlier callback rather than adding one: c.example is expected
    // once, with the "again:" prefix. The end of this block destroys the handler, and that ends
    // the listening. No event loop runs in this test, so deliver has to call the listener
    // directly.
    handler.startListening([&](const std::string& url) { imported.push_back("again:" + url); });
    stream.deliver("vantorel://install-config?url=https://c.example/");
  }
  stream.deliver("vantorel://install-config?url=https://after-stop.example/");
  EXPECT_EQ(imported, (std::vector<std::string>{"https://early.example/a", "https://late.example/b",
                                                "again:https://c.example/"}));
}

TEST(AppLinks, ForwardedLinksCrossTheInstanceSocketAsOneBoundedLine) {
  QTemporaryDir dir;
  const QString path = dir.filePath("i.sock");
  std::vector<host::InstanceMessage> got;
  host::InstanceListener listener(path, [&](const host::InstanceMessage& m) { got.push_back(m); });
  const std::string link = "vantorel://install-config?url=http%3A%2F%2F127.0.0.1%3A1%2Fs.yaml";
  ASSERT_TRUE(host::forwardToInstance(path, host::InstanceMessage::openLink(link)));
  // Sender and listener share this thread, so the message is only read once the loop turns, after
  // forwardToInstance has returned.
  ASSERT_TRUE(runUntil([&] { return got.size() == 1; }));
  EXPECT_EQ(got[0], host::InstanceMessage::openLink(link));
  // Too long for one line, or with a line break: never sent.
  EXPECT_FALSE(host::forwardToInstance(path, host::InstanceMessage::openLink(std::string(4090, 'a'))));
  // The break would end the line early and leave "reopen" standing as a message of its own.
  EXPECT_FALSE(host::forwardToInstance(path, host::InstanceMessage::openLink("a\nreopen")));
  // A peer writing an over-long line is dropped.
  QLocalSocket raw;
  raw.connectToServer(path);
  ASSERT_TRUE(raw.waitForConnected(5000));
  // Written to the socket directly, because forwardToInstance already refuses such a link and the
  // listener's own limit would never be reached. The prefix, 5000 letters and the break make 5011
  // bytes.
  raw.write(QByteArray("open-link ") + QByteArray(5000, 'a') + "\n");
  raw.waitForBytesWritten(5000);
  testing::runFor(300ms);
  EXPECT_EQ(got.size(), 1u);
}

TEST(AppLinks, TheDialogsThreeAnswers) {
  messages();
  const std::string url = "http://127.0.0.1:9/<b>x</b>&y";
  // The answer has three states: confirmed, refused, and none for a dialog closed without a
  // choice. The last must act like a refusal and import nothing.
  struct Case {
    std::optional<bool> answer;
    bool imports;
  } cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
  for (const Case& c : cases) {
    testing::RecordingShell shell;
    shell.dialogAnswer = c.answer;
    std::vector<std::string> imported;
    int home = 0;
    // The import callback is a coroutine lambda that reaches its captures through the closure, so
    // the closure must outlive the task. It does here, because runTask finishes before the
    // temporaries of this statement are destroyed.
    runTask(confirmProfileImport(
        shell, url,
        [&](const std::string& u) -> Task<> {
          imported.push_back(u);
          co_return;
        },
        [&] { ++home; }));
    ASSERT_EQ(shell.dialogs.size(), 1u);
    const auto& m = messages();
    // Title "add" + "profile"; the address escaped inside the underlined run.
    EXPECT_EQ(shell.dialogs[0].substr(0, shell.dialogs[0].find('|')), m.add() + m.profile());
    EXPECT_NE(shell.dialogs[0].find(
                  "<u><font color=\"#FDD63A\">&nbsp;http://127.0.0.1:9/&lt;b&gt;x&lt;/b&gt;&amp;y&nbsp;</font></u>"),
              std::string::npos);
    EXPECT_EQ(imported.size(), c.imports ? 1u : 0u);
    EXPECT_EQ(home, c.imports ? 1 : 0);
    EXPECT_TRUE(shell.toasts.empty());
  }
}

TEST(AppLinks, OnlyHttpAndHttpsAddressesAreImportedAndFailuresAreShown) {
  messages();
  for (const char* url : {"ftp://a.example/s", "file:///etc/passwd"}) {
    testing::RecordingShell shell;
    // The dialog would be confirmed, so a missing import can only come from the check of the
    // scheme.
    shell.dialogAnswer = true;
    int imports = 0, home = 0;
    runTask(confirmProfileImport(
        shell, url,
        [&](const std::string&) -> Task<> {
          ++imports;
          co_return;
        },
        [&] { ++home; }));
    EXPECT_EQ(imports, 0);
    EXPECT_EQ(home, 0);
    ASSERT_EQ(shell.toasts.size(), 1u) << url;
    EXPECT_EQ(shell.toasts[0], std::string(kImportSchemeRefused) + " [OT00]");
  }
}

// Confirming creates, downloads, stores and applies the profile: the core then has its proxies.
TEST(AppLinks, ConfirmImportsTheProfileIntoTheRealCore) {
  testing::useTestHome();
  messages();
  QTemporaryDir site;
  QFile yaml(site.filePath("sub.yaml"));
  ASSERT_TRUE(yaml.open(QIODevice::WriteOnly));
  // One node inside one select group. The two names are searched for again at the end of the test,
  // in the core's groups and in the home tab's selection, so they must change together.
  yaml.write(
      "proxies:\n  - {name: \"香港 01\", type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: x}\n"
      "proxy-groups:\n  - {name: 节点选择, type: select, proxies: [\"香港 01\"]}\nrules:\n  - MATCH,节点选择\n");
  yaml.close();
  QFile page(site.filePath("page.html"));  // what a wrong address gives: no profile
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("hello, this is a web page\n");
  page.close();
  const int port = testing::freeLoopbackPort();
  QProcess server;
  server.setWorkingDirectory(site.path());
  server.start("python3", {"-m", "http.server", "--bind", "127.0.0.1", QString::number(port)});
  ASSERT_TRUE(server.waitForStarted());
  // A failed ASSERT returns from the test at once, so the server is stopped by a destructor and
  // not by a last line. The guard is declared after the process and is therefore destroyed first,
  // while the process object still exists.
  struct Stop {
    QProcess& p;
    ~Stop() {
      p.kill();
      p.waitForFinished();
    }
  } stop{server};
  QTcpSocket ready;
  // waitForStarted only says that the process runs, not that it listens yet, so the test connects
  // until that works. The abort drops the previous attempt, since a socket must be unconnected
  // before it can connect again.
  ASSERT_TRUE(runUntil([&] {
    ready.abort();
    ready.connectToHost(QHostAddress::LocalHost, port);
    return ready.waitForConnected(200);
  }));
  ready.abort();

  testing::TestCore core(VANTOREL_CORE_PATH);
  ASSERT_TRUE(runUntil([&] { return core.client.connected(); }));
  core.applyProfile(testing::kNodeGroupProfile);
  // The home tab's controller has made its first selection from the old profile.
  pages::ControllerRegistry registry;
  auto& home = registry.put(std::make_unique<pages::HomeController>(core.app, pages::PagesUi{}, &registry), true);
  runTask(home.regroupNodes());
  ASSERT_EQ(home.selectedName(), "DIRECT");
  int updates = 0;
  // Added after the first selection, so the count holds only changes that the imports below cause.
  home.addListener([&] { ++updates; });
  testing::RecordingShell shell;
  shell.dialogAnswer = true;
  AppLinkStream stream;
  AppLinksHandler handler(stream);
  bool done = false;
  handler.startListening([&](const std::string& url) {
    // The spawned task outlives this callback, and the lambda object is gone once the statement
    // ends. It therefore captures nothing and takes what it needs as parameters, which the
    // coroutine frame keeps. The url is passed by value because the callback's reference may not
    // last as long; shell, core and done are locals of the test.
    spawn(
        [](testing::RecordingShell& shell, AppController& app, std::string url, bool& done) -> Task<> {
          auto confirm = confirmProfileImport(
              shell, url, [&app](const std::string& u) { return importProfileAndRegroup(app, u); },
              [&done] { done = true; });
          co_await std::move(confirm);
        }(shell, core.app, url, done),
        "import");
  });
  const std::string base = "vantorel://install-config?url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port);
  // What the core refuses and what does not download are told in the app's words; nothing changes.
  struct Refused {
    const char* path;
    const char* toast;
  } refused[] = {{"%2Fpage.html", kImportProfileRefused}, {"%2Fmissing.yaml", kImportFailed}};
  // The failing links go first, because each round also checks that nothing was imported: done is
  // still false and the selection is still the old profile's. The toasts are emptied per round, as
  // the wait ends at the first one. page.html does download and is refused by the core, while
  // missing.yaml is not on the server.
  for (const Refused& r : refused) {
    shell.toasts.clear();
    stream.deliver(base + r.path);
    ASSERT_TRUE(runUntil([&] { return !shell.toasts.empty(); }, 60s)) << r.path;
    EXPECT_EQ(shell.toasts[0], std::string(r.toast) + " [OT00]");
    EXPECT_FALSE(done);
    EXPECT_EQ(home.selectedName(), "DIRECT");
  }
  shell.toasts.clear();
  stream.deliver(base + "%2Fsub.yaml");
  // Waiting for a toast as well ends the wait early when the import fails, instead of using up the
  // 60 seconds.
  ASSERT_TRUE(runUntil([&] { return done || !shell.toasts.empty(); }, 60s));
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(shell.toasts.empty()) << shell.toasts.front();
  const std::vector<Group> groups = runTask(core.facade.getProxies());
  bool found = false;
  for (const Group& g : groups)
    for (const Proxy& p : g.all) found = found || p.name == "香港 01";
  EXPECT_TRUE(found);
  // The home tab follows: the new profile's node, in the controller and in the core's group.
  EXPECT_EQ(home.selectedName(), "香港 01");
  EXPECT_GE(updates, 1);
  // Each round reloads the groups before it reads the selection, because the stored state
  // otherwise keeps what the last load brought.
  EXPECT_TRUE(runUntil([&] {
    runTask(core.app.global().reloadGroups());
    return core.proxies.selectedIn("节点选择") == std::optional<std::string>("香港 01");
  }));
  runTask(core.client.stopCore());
}

// ---- QR pictures

class FakePicker final : public ImagePicker {
 public:
  // None plays the user who cancels the picker.
  std::optional<QString> path;
  Task<std::optional<QString>> pickImage() override { co_return path; }
};

class QrPictures : public ::testing::Test {
 protected:
  QString qr(const QString& name, const QString& text) {
    const QString path = dir_.filePath(name);
    QProcess p;
    p.start("qrencode", {"-o", path, "-s", "6", text});
    // An EXPECT and not an ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot stand in a function that returns one.
    EXPECT_TRUE(p.waitForFinished(20000) && p.exitCode() == 0);
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(QrPictures, OnlyAPictureWhoseFirstCodeIsALinkGivesTheLink) {
  const std::string invalid = messages().pleaseUploadValidQrcode() + " [OT00]";
  const QString link = qr("link.png", "https://a.example/sub?token=1");
  const QString upper = qr("upper.png", "HTTPS://A.EXAMPLE/SUB");
  const QString text = qr("text.png", "just words");
  const QString two = dir_.filePath("two.png");
  QProcess montage;
  // -append stacks the pictures from top to bottom in the order given. A valid link lies below the
  // plain words, so this case shows that the reader judges the first code and does not go on to a
  // later one.
  montage.start("convert", {text, link, "-append", two});  // the non-link on top
  ASSERT_TRUE(montage.waitForFinished(20000) && montage.exitCode() == 0);
  const QString notPicture = dir_.filePath("notes.png");
  QFile f(notPicture);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not a picture at all");
  f.close();
  QFile blank(dir_.filePath("blank.png"));
  QImage(64, 64, QImage::Format_RGB32).save(blank.fileName());

  // A cancelled pick and a failed one both give none; the toast tells them apart, and a cancel
  // shows none. The upper-case address is refused, so here the scheme is matched with regard to
  // case, unlike the scheme of an app link.
  struct Case {
    std::optional<QString> picked;
    std::optional<std::string> result;
    std::string toast;  // "" for none
  } cases[] = {
      {link, "https://a.example/sub?token=1", ""},
      {upper, std::nullopt, invalid},
      {two, std::nullopt, invalid},
      {notPicture, std::nullopt, invalid},
      {blank.fileName(), std::nullopt, invalid},
      {std::nullopt, std::nullopt, ""},  // the picker cancelled
  };
  for (const Case& c : cases) {
    FakePicker picker;
    picker.path = c.picked;
    QrImageReader reader(picker);
    testing::RecordingShell shell;
    int home = 0;
    EXPECT_EQ(runTask(scanQrImage(shell, reader, [&] { ++home; })), c.result)
        << c.picked.value_or("(none)").toStdString();
    EXPECT_EQ(home, c.result ? 1 : 0);
    EXPECT_EQ(shell.toasts, c.toast.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.toast});
  }
}

// ---- launch at login

class FakeAutoLaunch final : public AutoLaunch {
 public:
  bool enabled = false;
  // Counts how often the current state was asked for. The helper asks before it changes anything,
  // so this shows that it ran even when there was nothing to change.
  int questions = 0;
  std::vector<std::string> changes;
  Task<bool> isEnabled() override {
    ++questions;
    co_return enabled;
  }
  Task<> enable() override {
    changes.push_back("on");
    enabled = true;
    co_return;
  }
  Task<> disable() override {
    changes.push_back("off");
    enabled = false;
    co_return;
  }
};

// True and then false arrive 300 ms apart, and the quiet second after them leads to one question.
// The last value, false, is what the facility already has, so no change is recorded. The later
// true is followed by 700 ms of quiet, which is long enough for it to be applied.
TEST(AutoLaunch, QuickTogglesMakeOneCallWithTheLastValue) {
  FakeClock clk;
  desktop::Debouncer debouncer;
  Config config;
  FakeAutoLaunch facility;
  AutoLaunchHelper helper(facility);
  AutoLaunchWatch watch(config, helper, debouncer);
  auto set = [&](bool on) {
    // The settings are replaced as a whole, so the helper changes one field in a copy and keeps
    // the others.
    AppSetting s = config.appSetting();
    s.autoLaunch = on;
    config.setAppSetting(s);
  };
  set(true);
  clk.advance(300ms);
  set(false);
  clk.advance(1000ms);
  runUntil([&] { return facility.questions > 0; }, 2s);
  EXPECT_EQ(facility.questions, 1);
  EXPECT_TRUE(facility.changes.empty());
  set(true);
  clk.advance(700ms);
  ASSERT_TRUE(runUntil([&] { return !facility.changes.empty(); }));
  EXPECT_EQ(facility.changes, std::vector<std::string>{"on"});
}

TEST(AutoLaunch, TheXdgEntryAppearsValidatesAndGoesAndAForeignOneIsRemoved) {
  QTemporaryDir dir;
  // Holds a space, a dollar sign, quotes and a percent sign, which an Exec line escapes in
  // different ways. Quoting puts a backslash before $ and ", the string rule of desktop files
  // doubles that backslash, and % is doubled. The file therefore has two backslashes before
  // $weird, and 100% becomes 100%%.
  const QString program = "/opt/My Apps/$weird \"name\"/100%/Vantorel";
  XdgAutoLaunch facility("VantorelApp", program, dir.filePath("autostart"));
  AutoLaunchHelper helper(facility);
  runTask(helper.updateAutoLaunch(false));  // off and nothing there: nothing changes
  EXPECT_FALSE(QFileInfo::exists(facility.entryPath()));
  runTask(helper.updateAutoLaunch(true));
  ASSERT_TRUE(runUntil([&] { return QFileInfo::exists(facility.entryPath()); }));
  QProcess validate;
  validate.start("desktop-file-validate", {facility.entryPath()});
  ASSERT_TRUE(validate.waitForFinished(20000));
  EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();
  // The Exec key gives the path back unchanged, as the desktop's launcher splits it.
  EXPECT_NE(autostartEntryText("VantorelApp", program)
                .find("Exec=\"/opt/My Apps/\\\\$weird \\\\\"name\\\\\"/100%%/Vantorel\"\n"),
            std::string::npos);
  // A plain path stays bare, which simple launchers (xdg-open's own) read as well.
  EXPECT_NE(linkHandlerEntryText("/usr/bin/Vantorel").find("Exec=/usr/bin/Vantorel %u\n"), std::string::npos);
  runTask(helper.updateAutoLaunch(false));
  ASSERT_TRUE(runUntil([&] { return !QFileInfo::exists(facility.entryPath()); }));
  // An entry the user made under our name counts as a registration and goes when off.
  QFile foreign(facility.entryPath());
  ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
  foreign.write("[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/true\n");
  foreign.close();
  runTask(helper.updateAutoLaunch(false));
  EXPECT_TRUE(runUntil([&] { return !QFileInfo::exists(facility.entryPath()); }));
}

// The handler of "vantorel:" links as the desktop finds it: gio (GNOME's xdg-open) reads the
// user's mimeapps.list, which "xdg-mime query default" does not need to name our file.
TEST(AppLinks, TheLinkHandlerBecomesTheUsersDefault) {
  QTemporaryDir dir;
  struct Env {
    const char* name;
    QByteArray saved;
  } env[] = {{"XDG_CONFIG_HOME", qgetenv("XDG_CONFIG_HOME")}, {"XDG_DATA_HOME", qgetenv("XDG_DATA_HOME")}};
  // Puts both variables back however the test ends, as later tests of this program share its
  // environment. One that was unset comes back empty, which the XDG rules treat the same way.
  struct Restore {
    Env* e;
    ~Restore() {
      for (int i = 0; i < 2; ++i) qputenv(e[i].name, e[i].saved);
    }
  } restore{env};
  // Set before the first gio run, because a child process gets its environment when it starts.
  // From here on the user's real configuration is neither read nor written.
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
  qputenv("XDG_DATA_HOME", dir.filePath("data").toUtf8());
  const QString apps = dir.filePath("data/applications");
  // The test program itself, as an executable that exists: GIO does not load a desktop entry whose
  // program it cannot find.
  const QString program = QCoreApplication::applicationFilePath();
  const QString mime = "x-scheme-handler/vantorel";
  auto gioDefault = [&] {
    QProcess gio;
    gio.start("gio", {"mime", mime});
    EXPECT_TRUE(gio.waitForFinished(20000));
    return QString::fromUtf8(gio.readAllStandardOutput());
  };
  // Our desktop file alone: xdg-mime's query finds it by its MimeType line, gio does not.
  ASSERT_TRUE(QDir().mkpath(apps));
  QFile entry(apps + "/vantorel-app.desktop");
  ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
  entry.write(QByteArray::fromStdString(linkHandlerEntryText(program)));
  entry.close();
  EXPECT_EQ(userDefaultHandler(mime), "");
  EXPECT_FALSE(gioDefault().contains("vantorel-app.desktop"));
  runTask(registerLinkHandler(program, apps));
  EXPECT_EQ(userDefaultHandler(mime), "vantorel-app.desktop");
  EXPECT_TRUE(gioDefault().contains("Default application for")) << gioDefault().toStdString();
  EXPECT_TRUE(gioDefault().contains("vantorel-app.desktop")) << gioDefault().toStdString();
  // Another handler the user chose later is replaced at the next start, as before.
  QFile list(dir.filePath("config/mimeapps.list"));
  ASSERT_TRUE(list.open(QIODevice::WriteOnly));
  list.write(
      "[Added Associations]\nx-scheme-handler/vantorel=vantorel-app.desktop;\n"
      "[Default Applications]\nx-scheme-handler/vantorel=other.desktop;vantorel-app.desktop;\n");
  list.close();
  // The first name in the list is the default. Ours is already there in second place, so
  // registering has to compare with the first one and not merely look for our name.
  EXPECT_EQ(userDefaultHandler(mime), "other.desktop");
  runTask(registerLinkHandler(program, apps));
  EXPECT_EQ(userDefaultHandler(mime), "vantorel-app.desktop");
}

// ---- hot keys

class FakeHotKeys final : public HotKeyService {
 public:
  std::vector<std::string> calls;
  // Keyed by the registration's id and emptied by unregisterAll, so after a new registration no
  // callback of the old list can still be called from here.
  std::map<std::string, std::function<void()>> handlers;
  Task<> unregisterAll() override {
    calls.push_back("clear");
    handlers.clear();
    co_return;
  }
  Task<> registerHotKey(HotKeyRegistration r) override {
    std::string mods;
    // Writes a binding as its modifiers and the key in decimal: control and alt with key 0x04
    // become "control+alt+4".
    for (auto m : r.modifiers) mods += std::string(nameOf(m)) + "+";
    calls.push_back(mods + std::to_string(r.key));
    handlers[r.id] = r.onKeyDown;
    co_return;
  }
};

HotKeyAction binding(HotAction action, std::optional<std::int64_t> key, std::vector<KeyboardModifier> mods) {
  HotKeyAction a;
  a.action = action;
  a.key = key;
  for (auto m : mods) a.modifiers.insert(m);
  return a;
}

TEST(HotKeys, OnlyChangedListsRegisterAgainAndIncompleteBindingsAreSkipped) {
  Config config;
  FakeHotKeys service;
  std::vector<HotAction> ran;
  HotKeyRegistrar registrar(service, [&](HotAction a) { ran.push_back(a); });
  HotKeyScope scope(config, registrar);
  ASSERT_TRUE(runUntil([&] { return service.calls.size() == 1; }));  // the first build: the empty list
  // Of the three bindings one is complete: view has no key and mode has no modifiers. A
  // registration round thus logs two calls, a clear and one key, which takes the count from 1 to 3
  // and later from 3 to 5.
  auto list = [](std::int64_t key) {
    return std::vector<HotKeyAction>{binding(HotAction::start, key, {KeyboardModifier::control, KeyboardModifier::alt}),
                                     binding(HotAction::view, std::nullopt, {KeyboardModifier::shift}),
                                     binding(HotAction::mode, 0x10, {})};
  };
  config.setHotKeyActions(std::make_shared<const std::vector<HotKeyAction>>(list(0x04)));
  ASSERT_TRUE(runUntil([&] { return service.calls.size() == 3; }));
  EXPECT_EQ(service.calls[2], "control+alt+4");
  // An equal list in a new object: nothing; one changed key: everything again.
  config.setHotKeyActions(std::make_shared<const std::vector<HotKeyAction>>(list(0x04)));
  testing::runFor(50ms);
  EXPECT_EQ(service.calls.size(), 3u);
  config.setHotKeyActions(std::make_shared<const std::vector<HotKeyAction>>(list(0x05)));
  ASSERT_TRUE(runUntil([&] { return service.calls.size() == 5; }));
  EXPECT_EQ(service.calls[3], "clear");
  ASSERT_EQ(service.handlers.size(), 1u);
  // Calls the registered callback as a key press would, to show that it leads back to the action
  // of its binding.
  service.handlers.begin()->second();
  EXPECT_EQ(ran, std::vector<HotAction>{HotAction::start});
}

// The TUN and system-proxy hot keys flip their settings. TUN is applied to the core at once (switching
// it on asks for the core's rights first); the system proxy is followed by the system-proxy wrapper,
// which also follows a new bypass list while proxying runs.
TEST(HotKeys, TunAndSystemProxyTogglesReachTheCoreAndTheSystemProxy) {
  testing::useTestHome();
  testing::TestCore core(VANTOREL_CORE_PATH);
  ASSERT_TRUE(runUntil([&] { return core.client.connected(); }));
  core.applyProfile(testing::kNodeGroupProfile);
  int asked = 0;
  // Answers that the rights were not given, so the test can tell the user's setting from what the
  // core really runs with.
  core.app.global().authorizeCore = [&]() -> Task<AuthorizeCode> {
    ++asked;
    co_return AuthorizeCode::error;
  };
  HotKeyActions actions;
  actions.app = &core.app;
  std::vector<ProxyState> updates;
  auto scope =
      systemProxyScope(core.runtime, core.config, core.engine, [&](const ProxyState& s) { updates.push_back(s); });
  ASSERT_EQ(updates.size(), 1u);  // at once, with proxying stopped
  EXPECT_FALSE(updates[0].isStart);
  // Read and not assumed, so the checks below hold for either default: one toggle gives !wanted,
  // two give wanted again.
  const bool wanted = core.config.networkProps().systemProxy;
  EXPECT_EQ(updates[0].systemProxy, wanted);

  ASSERT_EQ(failureOf(handleHotKeyAction(actions, HotAction::tun)), "");
  EXPECT_TRUE(core.engine.tun().enable);
  EXPECT_EQ(asked, 1);                               // applied: the core's rights were asked for
  EXPECT_FALSE(core.app.global().lastTunEnabled());  // refused: the core runs without TUN
  // Switching off needs no rights, so the count of questions stays at 1.
  ASSERT_EQ(failureOf(handleHotKeyAction(actions, HotAction::tun)), "");
  EXPECT_FALSE(core.engine.tun().enable);
  EXPECT_EQ(asked, 1);

  ASSERT_EQ(failureOf(handleHotKeyAction(actions, HotAction::proxy)), "");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates.back().systemProxy, !wanted);
  EXPECT_EQ(core.config.networkProps().systemProxy, !wanted);

  // A run time that is set means proxying runs. The update is checked on the next line without
  // turning the loop, so the scope must report a change directly from the setter.
  core.runtime.setRunTime(1);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_TRUE(updates.back().isStart);
  NetworkProps props = core.config.networkProps();
  props.bypassDomain = {"*.example.test", "localhost"};
  core.config.setNetworkProps(props);
  ASSERT_EQ(updates.size(), 4u);
  EXPECT_EQ(updates.back().bassDomain, props.bypassDomain);
  EXPECT_EQ(updates.back().systemProxy, !wanted);
  core.config.setNetworkProps(props);  // an equal list: nothing
  EXPECT_EQ(updates.size(), 4u);

  // The second toggle changes the switch alone; the bypass list set in between must come along in
  // the same update.
  ASSERT_EQ(failureOf(handleHotKeyAction(actions, HotAction::proxy)), "");
  ASSERT_EQ(updates.size(), 5u);
  EXPECT_EQ(updates.back().systemProxy, wanted);
  EXPECT_EQ(updates.back().bassDomain, props.bypassDomain);
  runTask(core.client.stopCore());
}

// The start hot key of a run whose mixed port another program holds: nothing starts, and the user
// is told why, as the circle tells it.
TEST(HotKeys, AStartWhosePortIsHeldElsewhereStartsNothingAndSaysWhy) {
  testing::useTestHome();
  testing::TestCore core(VANTOREL_CORE_PATH);
  ASSERT_TRUE(runUntil([&] { return core.client.connected(); }));
  core.applyProfile(testing::kNodeGroupProfile);
  // (The port applied first is the core's: the run moves to one held before it is applied.)
  const auto port = static_cast<quint16>(testing::freeLoopbackPort());
  QTcpServer holder;
  // The port is taken before the core is told to use it, and holder lives to the end of the test.
  // Were it released earlier, the start below could succeed.
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, port)) << port;
  core.engine.setMixedPort(port);
  runTask(core.app.global().initCoreAndApply());
  std::vector<std::string> toasts;
  HotKeyActions actions;
  actions.app = &core.app;
  actions.toast = [&](const std::string& t) { toasts.push_back(t); };
  // The empty text means that the action threw nothing: the failed start is reported through the
  // toast and not as an exception.
  ASSERT_EQ(failureOf(handleHotKeyAction(actions, HotAction::start)), "");
  EXPECT_FALSE(core.app.global().isStarted());
  ASSERT_EQ(toasts.size(), 1u);
  // rfind from position 0 asks whether the text begins with these words. The rest must name the
  // address and port, so the user can find the program that holds it.
  EXPECT_EQ(toasts[0].rfind("连接失败：", 0), 0u) << toasts[0];
  EXPECT_NE(toasts[0].find("127.0.0.1:" + std::to_string(port)), std::string::npos) << toasts[0];
  runTask(core.client.stopCore());
}

// The tray shows the core's mode however it was switched: the mode hot key changes only the core's
// settings, and the tray's check follows it through rule, global, direct (no item checked) and back.
TEST(HotKeys, TheTrayFollowsTheModeHotKey) {
  testing::useTestHome();
  testing::TestCore core(VANTOREL_CORE_PATH);
  ASSERT_TRUE(runUntil([&] { return core.client.connected(); }));
  core.applyProfile(testing::kNodeGroupProfile);
  ASSERT_EQ(core.engine.mode(), Mode::rule);
  pages::ControllerRegistry registry;
  // Without login the tray menu has no mode submenu, and there would be no check mark to follow.
  registry.put(std::make_unique<pages::AppStateController>([] { return std::nullopt; })).setLoggedIn(true);
  DesktopShellServices services;
  services.app = &core.app;
  services.registry = &registry;
  auto owned = std::make_unique<FakeTray>();
  // Taken before the pointer is moved away. The move passes on ownership but leaves the object
  // where it is, so the reference stays valid as long as the desktop shell keeps its tray.
  FakeTray& tray = *owned;
  services.tray = std::move(owned);
  DesktopShell desktop(std::move(services));
  desktop.start();
  auto modes = [&]() -> std::string {
    // The mode item is the one entry with a submenu. Before the first menu is installed the result
    // is empty, which the waits below simply see as not there yet.
    for (const TrayMenuItem& i : tray.installed)
      if (!i.submenu.empty()) return describe(i.submenu);
    return "";
  };
  ASSERT_TRUE(runUntil([&] { return modes() == "智能模式[x](off) 全局模式[ ](off)"; })) << modes();
  HotKeyActions actions;
  actions.app = &core.app;
  // Three presses go round once, from rule to global, direct and rule. Direct has no item of its
  // own, so both boxes are empty. The items stay greyed because no nodes were grouped, yet their
  // check marks still follow.
  for (const char* want : {"智能模式[ ](off) 全局模式[x](off)", "智能模式[ ](off) 全局模式[ ](off)",
                           "智能模式[x](off) 全局模式[ ](off)"}) {
    ASSERT_EQ(failureOf(handleHotKeyAction(actions, HotAction::mode)), "");
    EXPECT_TRUE(runUntil([&] { return modes() == want; })) << want << " vs " << modes();
  }
  EXPECT_EQ(core.engine.mode(), Mode::rule);
  runTask(core.client.stopCore());
}

TEST(HotKeys, UsagesMapToKeysymsAndModesCycle) {
  // A usage may carry its page in the upper 16 bits: 0x0007001d is 0x1d on the keyboard page and
  // gives z, while 0x00080004 lies on another page and gives 0. Digits start at 1, so 0 comes
  // last, at 0x27. An unmapped usage such as 0x03 also gives 0.
  struct Case {
    std::int64_t usage;
    std::uint32_t keysym;
  } cases[] = {{0x04, 'a'}, {0x0007001d, 'z'}, {0x1e, '1'},    {0x27, '0'}, {0x3a, 0xffbe}, {0x45, 0xffc9},
               {0x2c, ' '}, {0x52, 0xff52},    {0x62, 0xffb0}, {0x03, 0},   {0x00080004, 0}};
  for (const Case& c : cases) EXPECT_EQ(keysymOfHidUsage(c.usage), c.keysym) << c.usage;
  Mode m = Mode::rule;
  std::vector<Mode> seen;
  // Four steps for three modes, so the last one shows that the cycle begins again.
  for (int i = 0; i < 4; ++i) seen.push_back(m = nextMode(m));
  EXPECT_EQ(seen, (std::vector<Mode>{Mode::global, Mode::direct, Mode::rule, Mode::global}));
}

}  // namespace
}  // namespace vantorel::app::shell
