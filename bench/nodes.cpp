// The proxy tab's costs against their floors, each measured in one run:
//   nodes.grid_frame_ratio     mean frame time scrolling 3,000 node cards (the tab's GridView with
//                              PcNodeCard delegates over NodeGridModel) / the same GridView with plain
//                              rectangles for delegates, same count and geometry
//   nodes.latency_test_ratio   pages::testGroupDelays over a 2,000-member node group on the real core
//                              / the same asyncTestDelay requests from a bare client on the core
//                              socket, in batches of 100
//   nodes.ui_stall_frames      the longest UI-thread block during that test, in 16.7 ms frames
//                              (the longest gap between ticks of a 1 ms timer on the UI thread)
//   nodes.tap_to_free_ms       "测速" with the screens that follow the delays in place (the home
//                              controller, the proxy tab's grid model over the whole group, the
//                              tray menu's selector): from the tap until the UI thread is free to
//                              draw the "测速中" dialog; nodes.tap_stall_ms the longest block of that
//                              whole test; the _tray_per_delay figures the same with the tray's
//                              selector recomputed on every stored delay, as it was while the
//                              delays notified the holder's plain listeners
// Beside the grid ratio, the frame times themselves and those of a 1 px nudge in mid-list (the
// whole view drawn, no delegate made) tell drawing from delegate making.
// Frames are drawn by the software renderer on the GUI thread, each one forced by grabWindow, so
// a frame's time is its polish, sync and paint and nothing waits for a display.
// Usage: bench_nodes [--core path/to/VantorelCore] (QT_QPA_PLATFORM=offscreen, QT_QUICK_BACKEND=software)
//        bench_nodes --download https://URL --out FILE --ca CA.pem   (prints the seconds of one
//        download by the app's update path)
//        bench_nodes --shots DIR   (pictures of the card grid: cards_top.png, cards_mid.png,
//        cards_back.png)

#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "account/update_installer.h"
#include "control/testdata/recording_shell.h"
#include "crypto/asset_images.h"
#include "net/http_transport.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "shell/tray.h"
#include "testing/app_fixtures.h"
#include "ui/main/proxy_tab_model.h"
#include "ui/root_window.h"

namespace app = vantorel::app;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_nodes: %s\n", why.c_str());
  std::exit(1);
}

void runUntil(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) fail("timed out waiting");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// ---- the grid ----

// The tab's grid as PcProxyTab lays it out; `plain` swaps the cards for bare rectangles.
QByteArray gridQml(bool plain) {
  const QByteArray card = R"(PcNodeCard {
            width: grid.cellWidth - Scale.u(16)
            height: grid.cellHeight - Scale.u(16)
            name: model.name
            flagCode: model.flagCode
            latency: model.latency
            latencyColor: model.latencyColor
            speedIcon: model.speedIcon
            selected: model.selected
        })";
  const QByteArray rect = R"(Rectangle {
            width: grid.cellWidth - Scale.u(16)
            height: grid.cellHeight - Scale.u(16)
            color: "#202020"
        })";
  return "import Vantorel.Ui.Native\nimport QtQuick\nimport Vantorel.Ui\n"
         "Rectangle {\n    color: \"#101010\"\n    property alias grid: grid\n    property var nodes: null\n"
         "    GridView {\n        id: grid\n        objectName: \"nodeGrid\"\n        x: Scale.u(20)\n"
         "        y: Scale.u(70)\n        width: parent.width - Scale.u(40) + Scale.u(16)\n"
         "        height: parent.height - y - Scale.u(14)\n        clip: true\n        model: parent.nodes\n"
         "        cellWidth: width / 3\n        cellHeight: (cellWidth - Scale.u(16)) / (68 / 19) + Scale.u(16)\n"
         "        boundsBehavior: Flickable.StopAtBounds\n        cacheBuffer: Math.ceil(cellHeight * 2)\n        "
         "reuseItems: true\n        delegate: " +
         (plain ? rect : card) + "\n    }\n}\n";
}

std::vector<app::ui::NodeGridModel::Row> gridRows(int n) {
  static const char* regions[][2] = {{"香港", "HK"}, {"日本", "JP"}, {"美国", "US"}, {"德国", "DE"}, {"新加坡", "SG"}};
  std::vector<app::ui::NodeGridModel::Row> rows;
  for (int i = 0; i < n; ++i) {
    const auto& r = regions[i % 5];
    const std::int64_t latency = i % 7 == 0 ? 0 : 40 + (i * 37) % 1500;
    rows.push_back({i + 1, fmt::format("{} {:04} 专线 IEPL", r[0], i), r[1], latency, i == 3});
  }
  return rows;
}

// The grid (cards or plain rectangles) over the given model, laid over the whole of parent; the
// created object owns it, *grid is its GridView.
std::unique_ptr<QObject> makeGrid(QQmlEngine& engine, QQuickItem* parent, app::ui::NodeGridModel& model, bool plain,
                                  QQuickItem** grid) {
  QQmlComponent c(&engine);
  c.setData(gridQml(plain), QUrl(plain ? "qrc:/bench_plain.qml" : "qrc:/bench_cards.qml"));
  std::unique_ptr<QObject> o(c.create());
  if (!o) fail("grid: " + c.errorString().toStdString());
  auto* root = qobject_cast<QQuickItem*>(o.get());
  root->setParentItem(parent);
  root->setZ(1000);
  root->setWidth(parent->width());
  root->setHeight(parent->height());
  root->setProperty("nodes", QVariant::fromValue<QObject*>(&model));
  *grid = root->property("grid").value<QQuickItem*>();
  if (!*grid) fail("grid: no GridView");
  return o;
}

// Mean milliseconds per frame over one scroll from the top to the bottom of the grid, and per
// frame of a 1 px nudge (the drawing alone, no delegate made).
std::pair<double, double> scrollRun(QQuickWindow& window, QQmlEngine& engine, QQuickItem* parent,
                                    app::ui::NodeGridModel& model, bool plain, int frames) {
  QQuickItem* grid = nullptr;
  std::unique_ptr<QObject> o = makeGrid(engine, parent, model, plain, &grid);
  window.grabWindow();  // first frame: the delegates in view are made
  const double span = grid->property("contentHeight").toDouble() - grid->height();
  if (span <= 0) fail("grid: nothing to scroll");
  double total = 0;
  for (int f = 1; f <= frames; ++f) {
    grid->setProperty("contentY", span * f / frames);
    const auto t0 = Clock::now();
    window.grabWindow();
    total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  // A 1 px nudge up and down in mid-list: every frame repaints the whole view, but the rows in
  // view stay the same, so no delegate is made.
  const double mid = std::floor(span / 2);
  const int nudges = 100;
  double nudged = 0;
  for (int f = 0; f < nudges; ++f) {
    grid->setProperty("contentY", mid + (f % 2));
    const auto t0 = Clock::now();
    window.grabWindow();
    nudged += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  const double stillMs = nudged / nudges;
  o.reset();
  window.grabWindow();
  return {total / frames, stillMs};
}

// The window the grids are drawn in: the app's root with its pictures, the page beneath hidden.
struct GridWindow {
  QQuickWindow window;
  app::pages::ControllerRegistry registry;
  // The login page's entry points: nothing here signs in, so any object serves.
  QObject flows;
  std::unique_ptr<app::ui::RootWindow> root;
  app::ui::NodeGridModel model;

  GridWindow() {
    // The cards' pictures, as the app holds them from start-up (without them the cards draw less).
    try {
      app::testing::runTask(app::crypto::preloadImages());
    } catch (const std::exception& e) {
      fail(std::string("grid: the screen images: ") + e.what());
    }
    window.resize(1000, 680);
    registry.put(std::make_unique<app::pages::LoginController>(
                     []() -> app::Task<std::optional<std::string>> { co_return std::nullopt; },
                     [](app::pages::LoginController&) -> app::Task<> { co_return; }),
                 true);
    root = std::make_unique<app::ui::RootWindow>(&window);
    app::ui::AppRootServices s;
    s.registry = &registry;
    s.accountFlows = &flows;
    s.initialPage = []() -> app::Task<app::ShellPage> { co_return app::ShellPage::login; };
    root->load(std::move(s));
    window.show();
    runUntil([&] { return window.isExposed() && root->rootItem() && root->rootItem()->width() > 0; });
    // Only the grid is drawn: the page beneath is hidden.
    for (QQuickItem* c : root->rootItem()->childItems()) c->setVisible(false);
    model.setRows(gridRows(3000));
  }
};

// Pictures of the card grid at the top, in mid-list and after scrolling back to the top (cards
// that were made again or reused), for comparing the cards' look across changes.
void gridShots(const QString& dir) {
  GridWindow g;
  QQuickItem* grid = nullptr;
  std::unique_ptr<QObject> o = makeGrid(*g.root->engine(), g.root->rootItem(), g.model, false, &grid);
  const double span = grid->property("contentHeight").toDouble() - grid->height();
  const std::pair<const char*, double> at[] = {{"top", 0}, {"mid", std::floor(span / 2) + 37}, {"back", 0}};
  for (const auto& [name, y] : at) {
    // Through a few frames of scrolling, as a flick would go.
    const double from = grid->property("contentY").toDouble();
    for (int f = 1; f <= 10; ++f) {
      grid->setProperty("contentY", from + (y - from) * f / 10);
      g.window.grabWindow();
    }
    const QString path = dir + "/cards_" + name + ".png";
    if (!g.window.grabWindow().save(path)) fail("grid: cannot write " + path.toStdString());
  }
}

void gridFigures() {
  GridWindow g;
  QQuickWindow& window = g.window;
  app::ui::RootWindow& root = *g.root;
  app::ui::NodeGridModel& model = g.model;
  const int frames = 600;  // about 170 px a frame: a quick flick through the whole list
  // Alternating rounds; the best round of each counts (the machine is shared).
  double cards = 1e9, plain = 1e9, cardsStill = 1e9, plainStill = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto [p, ps] = scrollRun(window, *root.engine(), root.rootItem(), model, true, frames);
    auto [c, cs] = scrollRun(window, *root.engine(), root.rootItem(), model, false, frames);
    plain = std::min(plain, p);
    plainStill = std::min(plainStill, ps);
    cards = std::min(cards, c);
    cardsStill = std::min(cardsStill, cs);
  }
  std::printf("nodes.grid_frame_ms %.3f\n", cards);
  std::printf("nodes.grid_plain_frame_ms %.3f\n", plain);
  std::printf("nodes.grid_nudge_frame_ms %.3f\n", cardsStill);
  std::printf("nodes.grid_plain_nudge_frame_ms %.3f\n", plainStill);
  std::printf("nodes.grid_frame_ratio %.2f\n", cards / plain);
  std::fflush(stdout);
}

// ---- the latency test ----

constexpr int kMembers = 2000;

std::string memberName(int i) { return fmt::format("香港 {:04}", i); }

// Members on a closed loopback port: each test is refused at once, so both sides measure their
// own cost, not a network's.
std::string latencyProfile() {
  std::string y = "proxies:\n";
  for (int i = 0; i < kMembers; ++i)
    y += fmt::format("  - {{name: \"{}\", type: http, server: 127.0.0.1, port: 1}}\n", memberName(i));
  y += "proxy-groups:\n  - name: 节点选择\n    type: select\n    proxies: [";
  for (int i = 0; i < kMembers; ++i) y += (i ? ", \"" : "\"") + memberName(i) + "\"";
  y += "]\nrules:\n  - MATCH,节点选择\n";
  return y;
}

// The same requests the facade sends, written in batches of 100 on the core's socket, each batch
// read back before the next; seconds.
double bareTest(int fd) {
  std::string buf;
  char chunk[65536];
  const auto t0 = Clock::now();
  for (int start = 0; start < kMembers; start += 100) {
    std::string lines;
    const int end = std::min(kMembers, start + 100);
    for (int i = start; i < end; ++i) {
      boost::json::object params{{"proxy-name", memberName(i)}, {"timeout", 5000}, {"test-url", ""}};
      boost::json::object a{{"method", "asyncTestDelay"},
                            {"data", boost::json::serialize(params)},
                            {"default-value", ""},
                            {"id", fmt::format("asyncTestDelay#bare{}", i)}};
      lines += boost::json::serialize(a) + "\n";
    }
    for (std::size_t off = 0; off < lines.size();) {
      const ssize_t w = ::write(fd, lines.data() + off, lines.size() - off);
      if (w <= 0) fail("bare: write");
      off += static_cast<std::size_t>(w);
    }
    int left = end - start;
    while (left > 0) {
      for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
        if (buf.find("asyncTestDelay#bare") < nl) --left;
        buf.erase(0, nl + 1);
      }
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) fail("bare: no reply");
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) fail("bare: read");
      buf.append(chunk, static_cast<size_t>(got));
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One testGroupDelays run; seconds, and the longest gap of a 1 ms UI-thread timer in ms.
std::pair<double, double> appTest(app::testing::TestCore& core) {
  app::DelayMap none;
  core.proxies.setDelays(none);
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(1);
  auto last = Clock::now();
  double longest = 0;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  tick.start();
  const auto t0 = Clock::now();
  last = t0;
  app::testing::runTask(app::pages::testGroupDelays(core.app));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  tick.stop();
  const auto& d = core.proxies.delays();
  if (d.count("") == 0 || d.at("").size() < kMembers) fail("latency: not every member was tested");
  return {seconds, longest};
}

// "测速" as the user taps it, with what listens to the delays in the app.
void tapFigures(app::testing::TestCore& core) {
  app::pages::ControllerRegistry registry;
  auto& home =
      registry.put(std::make_unique<app::pages::HomeController>(core.app, app::pages::PagesUi{}, &registry), true);
  app::testing::runTask(home.regroupNodes());
  app::testing::RecordingShell shell;
  app::ui::ProxyTabActions actions;
  actions.showStatusDialog = [](const std::string&, int, int) {};
  app::ui::ProxyTabModel tab(core.app, &home, shell, actions);
  if (tab.grid().count() != kMembers) fail(fmt::format("tap: the grid shows {} cards", tab.grid().count()));
  app::Selector<app::TrayState> tray(
      {&core.proxies, &core.runtime, &core.config, &core.engine},
      [&] { return app::shell::trayStateOf(core.proxies, core.runtime, core.config, core.engine); },
      [](const app::TrayState&) {});
  auto measure = [&](const char* suffix) {
    double toFree = 1e9, stall = 0;
    for (int round = 0; round < 3; ++round) {
      app::DelayMap none;
      core.proxies.setDelays(none);
      // What the last round left (the cards' follow-up redraw) is over before the tap.
      for (const auto until = Clock::now() + std::chrono::milliseconds(300); Clock::now() < until;)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QTimer tick;
      tick.setTimerType(Qt::PreciseTimer);
      tick.setInterval(1);
      const auto t0 = Clock::now();
      auto last = t0;
      double longest = 0, first = -1;
      QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (first < 0) first = std::chrono::duration<double, std::milli>(now - t0).count();
        longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
      });
      tick.start();
      app::testing::runTask(tab.onLatencyTestTap());
      tick.stop();
      toFree = std::min(toFree, first);
      stall = std::max(stall, longest);
    }
    std::printf("nodes.tap_to_free%s_ms %.2f\n", suffix, toFree);
    std::printf("nodes.tap_stall%s_ms %.2f\n", suffix, stall);
    std::fflush(stdout);
  };
  measure("");
  QObject::connect(&core.proxies, &app::ProxiesState::delaysChanged, &tab, [&tray] { tray.refresh(); });
  measure("_tray_per_delay");
}

void latencyFigures(const QString& program) {
  const std::string path = program.toStdString();
  app::testing::useTestHome();
  app::testing::TestCore core(path.c_str());
  runUntil([&] { return core.client.connected(); });
  const std::string profile = latencyProfile();
  core.applyProfile(profile.c_str());
  std::size_t members = 0;
  for (const auto& g : core.proxies.groups())
    if (g.name == "节点选择") members = g.all.size();
  if (members != kMembers) fail(fmt::format("latency: the node group has {} members", members));
  const int fd = static_cast<int>(core.client.connectionDescriptor());
  if (fd < 0) fail("latency: no core socket");
  appTest(core);  // warm
  double ours = 1e9, bare = 1e9, stall = 0;
  for (int round = 0; round < 3; ++round) {
    bare = std::min(bare, bareTest(fd));
    auto [s, gap] = appTest(core);
    ours = std::min(ours, s);
    stall = std::max(stall, gap);
  }
  std::printf("nodes.latency_test_seconds %.4f\n", ours);
  std::printf("nodes.latency_bare_seconds %.4f\n", bare);
  std::printf("nodes.latency_test_ratio %.2f\n", ours / bare);
  std::printf("nodes.ui_stall_ms %.2f\n", stall);
  std::printf("nodes.ui_stall_frames %.2f\n", stall / 16.7);
  std::fflush(stdout);
  tapFigures(core);
  app::testing::runTask(core.client.stopCore());
}

// ---- the update download ----

// One download of url into path by the app's update path; seconds. The transport is first made
// ready as in the running app, whose account requests came before any update: libcurl and
// OpenSSL set up and the trust store of the CA file made, by a request to a closed port. No
// connection to the server is kept from it, so the timed download makes its own, as curl does.
double downloadSeconds(const std::string& url, const QString& path, const std::string& ca) {
  {
    app::net::HttpRequest warm;
    warm.url = "https://127.0.0.1:1/";
    app::net::HttpOptions options;
    options.extraCaFile = ca;
    try {
      app::testing::runTask(app::net::HttpTransport::instance().send(std::move(warm), std::move(options)));
    } catch (const std::exception&) {
      // refused, as it should be
    }
  }
  app::account::UpdateInstaller::Download d;
  d.url = url;
  d.path = path;
  d.extraCaFile = ca;
  const auto t0 = Clock::now();
  app::testing::runTask(app::account::UpdateInstaller::download(std::move(d)));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QString core, download, out, ca, shots;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--shots") shots = argv[i + 1];
    if (a == "--core") core = argv[i + 1];
    if (a == "--download") download = argv[i + 1];
    if (a == "--out") out = argv[i + 1];
    if (a == "--ca") ca = argv[i + 1];
  }
  if (!download.isEmpty()) {
    // Only the download: bench/nodes.sh times curl beside it.
    std::printf("%.4f\n", downloadSeconds(download.toStdString(), out, ca.toStdString()));
    return 0;
  }
  if (!shots.isEmpty()) {
    gridShots(shots);
    return 0;
  }
  gridFigures();
  if (!core.isEmpty()) latencyFigures(core);
  return 0;
}
