// The TV layout's focus move against its floor, in one run:
//   tv.focus_move_ratio   one arrow-key focus move on a 300-tile grid (20 x 15 TvFocusable tiles,
//                         our geometric traversal, the wrapper's highlight drawn) / the same move on
//                         a bare grid of the same size whose tiles are wired with KeyNavigation
//                         (a border drawn while focused)
// A move is the key press and release sent to the window and the next frame, forced by
// grabWindow (software renderer on the GUI thread: polish, sync and paint; nothing waits for a
// display). Rounds of each alternate, the median move counts. Raw figures beside the ratio, and
// the traversal's own search time (no frame).
// Usage: bench_tv [--moves N] (QT_QPA_PLATFORM=offscreen, QT_QUICK_BACKEND=software)

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pages/controller_registry.h"
#include "ui/root_window.h"
#include "ui/tv/tv_focus.h"

namespace app = vantorel::app;

namespace {

constexpr int kColumns = 20;
constexpr int kRows = 15;

const char* kOurs = R"(
import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
Grid {
    columns: 20
    spacing: 4
    Repeater {
        model: 300
        TvFocusable {
            objectName: "tile" + index
            width: 60; height: 44
            cornerRadius: 12
            Rectangle { width: 48; height: 32; radius: 8; color: "#232B3D" }
        }
    }
}
)";

const char* kBare = R"(
import QtQuick
Grid {
    id: grid
    columns: 20
    spacing: 4
    Repeater {
        id: tiles
        model: 300
        FocusScope {
            objectName: "tile" + index
            width: 60; height: 44
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: "transparent"
                border.color: "#E6FFFFFF"
                visible: parent.activeFocus
            }
            Rectangle { x: 6; y: 6; width: 48; height: 32; radius: 8; color: "#232B3D" }
        }
    }
    // Wired by hand: each tile's neighbours in the four directions.
    Component.onCompleted: {
        for (let i = 0; i < tiles.count; ++i) {
            const t = tiles.itemAt(i), c = i % columns
            if (c > 0) t.KeyNavigation.left = tiles.itemAt(i - 1)
            if (c < columns - 1) t.KeyNavigation.right = tiles.itemAt(i + 1)
            if (i >= columns) t.KeyNavigation.up = tiles.itemAt(i - columns)
            if (i + columns < tiles.count) t.KeyNavigation.down = tiles.itemAt(i + columns)
        }
    }
}
)";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_tv: %s\n", why.c_str());
  std::exit(1);
}

QQuickItem* findIn(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* c : item->childItems())
    if (QQuickItem* f = findIn(c, name)) return f;
  return nullptr;
}

struct Scene {
  QQuickWindow* window;
  QQuickItem* grid = nullptr;
  std::unique_ptr<QObject> holder;
};

Scene make(app::ui::RootWindow& root, QQuickWindow& window, const char* qml) {
  QQmlComponent c(root.engine());
  c.setData(qml, QUrl("qrc:/bench_tv.qml"));
  std::unique_ptr<QObject> o(c.create());
  if (!o) fail("the scene did not load: " + c.errorString().toStdString());
  auto* item = qobject_cast<QQuickItem*>(o.get());
  item->setParentItem(root.rootItem());
  item->setZ(100);
  return {&window, item, std::move(o)};
}

// Seconds of each move: right along the middle row and back, a frame after each.
std::vector<double> moves(Scene& s, int n) {
  s.grid->setVisible(true);
  QQuickItem* start = findIn(s.grid, QStringLiteral("tile%1").arg((kRows / 2) * kColumns));
  start->forceActiveFocus();
  s.window->grabWindow();
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  int along = 0;
  bool right = true;
  for (int i = 0; i < n; ++i) {
    if (along == kColumns - 1) {
      right = !right;
      along = 0;
    }
    const int key = right ? Qt::Key_Right : Qt::Key_Left;
    QElapsedTimer t;
    t.start();
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QCoreApplication::sendEvent(s.window, &press);
    QCoreApplication::sendEvent(s.window, &release);
    s.window->grabWindow();
    out.push_back(t.nsecsElapsed() / 1e9);
    ++along;
  }
  if (!s.window->activeFocusItem() || s.window->activeFocusItem() == start) fail("the focus did not move");
  s.grid->setVisible(false);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = 400;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--moves") == 0) n = std::max(20, std::atoi(argv[i + 1]));
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  QApplication qapp(argc, argv);
  QQuickWindow window;
  window.resize(1280, 720);
  app::pages::ControllerRegistry registry;
  std::optional<app::ui::RootWindow> root;
  root.emplace(&window);
  // The login page's entry points: nothing here signs in, so any object serves.
  QObject flows;
  app::ui::AppRootServices services;
  services.registry = &registry;
  services.accountFlows = &flows;
  services.designSize = QSize(1280, 720);
  services.initialPage = []() -> app::Task<app::ShellPage> { co_return app::ShellPage::login; };
  root->load(std::move(services));
  window.show();
  for (int i = 0; i < 50 && !window.isExposed(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

  Scene ours = make(*root, window, kOurs);
  Scene bare = make(*root, window, kBare);
  ours.grid->setVisible(false);
  bare.grid->setVisible(false);
  // A warm-up round of each, then rounds alternating.
  moves(ours, 40);
  moves(bare, 40);
  std::vector<double> oursT, bareT;
  for (int round = 0; round < 5; ++round) {
    for (double t : moves(ours, n / 5)) oursT.push_back(t);
    for (double t : moves(bare, n / 5)) bareT.push_back(t);
  }
  // The search alone: the nearest wrapper from the middle tile, no frame.
  ours.grid->setVisible(true);
  QQuickItem* middle = findIn(ours.grid, QStringLiteral("tile%1").arg((kRows / 2) * kColumns + kColumns / 2));
  QElapsedTimer t;
  t.start();
  constexpr int kSearches = 2000;
  for (int i = 0; i < kSearches; ++i)
    if (!app::ui::TvFocusScope::nearestInDirection(middle,
                                                   i % 2 ? app::ui::TvDirection::right : app::ui::TvDirection::down))
      fail("no neighbour");
  const double searchUs = t.nsecsElapsed() / 1e3 / kSearches;

  const double o = median(oursT), b = median(bareT);
  std::printf("tv.focus_move_ours_us %.1f\n", o * 1e6);
  std::printf("tv.focus_move_bare_us %.1f\n", b * 1e6);
  std::printf("tv.focus_search_us %.1f\n", searchUs);
  std::printf("tv.focus_move_ratio %.2f\n", o / b);
  std::fflush(stdout);
  ours.holder.reset();
  bare.holder.reset();
  root.reset();
  return 0;
}
