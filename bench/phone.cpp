// The phone layout's floors and its list (bench/phone.sh):
//   bench_phone min          a minimal Qt Quick window of 750x1082: prints "first frame" when its
//                            first frame is on the screen, then exits 0
//   bench_phone list KIND    a 750x1082 window with a list of 3,000 rows, KIND "tiles" (the app's
//                            NodeTile) or "bare" (plain rectangles of the same size), scrolled from
//                            top to bottom; each step renders one frame synchronously. Prints
//                            "phone.list_frame_ms_KIND <mean ms per frame>".
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ui/root_window.h"
#include "ui/ui_host.h"

namespace {

const char* kMinQml = R"(
import QtQuick
Window {
    width: 750
    height: 1082
    visible: true
    title: "phone floor"
    color: "#F2F3F5"
    Text {
        anchors.centerIn: parent
        text: "Vantorel"
        color: "black"
        font.pixelSize: 24
    }
}
)";

// The rows as the proxies page lays them out: 690x112, 16 apart, its tiles reused as they scroll.
const char* kListQml = R"(
import Vantorel.Ui.Native
import QtQuick
import Vantorel.Ui
Window {
    id: w
    width: 750
    height: 1082
    visible: true
    color: "#F2F3F5"
    property bool tiles: true
    Binding { target: Scale; property: "designWidth"; value: 750 }
    Binding { target: Scale; property: "designHeight"; value: 1082 }
    Binding { target: Scale; property: "windowWidth"; value: w.width }
    Component {
        id: tile
        NodeTile {
            x: 30
            name: "节点 " + index
            flag: ["HK", "JP", "US", "DE"][index % 4]
            latencyText: index % 4 === 3 ? "Timeout" : (index * 7 % 900) + "ms"
            latencyClass: index % 4
            latencyColor: ["#02CE8D", "#02CE8D", "#FF6600", "#F5222D"][index % 4]
            signalImage: "images/proxy/signal" + (index % 4 + 1) + ".png"
            selected: index === 0
        }
    }
    Component {
        id: bare
        Rectangle {
            x: 30
            width: 690
            height: 112
            radius: 20
            color: index % 2 ? "#FFFFFF" : "#FFF7D6"
        }
    }
    ListView {
        objectName: "list"
        anchors.fill: parent
        model: 3000
        spacing: 16
        // The proxies page reuses its tiles; the bare list is a default ListView.
        reuseItems: w.tiles
        delegate: w.tiles ? tile : bare
    }
}
)";

int minimal(QGuiApplication& app) {
  QQmlApplicationEngine engine;
  engine.loadData(kMinQml);
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  bool seen = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
    if (seen) return;
    seen = true;
    std::printf("first frame\n");
    std::fflush(stdout);
    QCoreApplication::exit(0);
  });
  return app.exec();
}

int list(bool tiles) {
  // The app's QML types (UiHost, Scale) and fonts, as the app's root window registers them.
  QQuickWindow holder;
  vantorel::app::ui::RootWindow root(&holder);
  vantorel::app::ui::UiHost host;
  QQmlEngine engine;
  engine.setProperty("vantorelUiHost", QVariant::fromValue<QObject*>(&host));
  QQmlComponent component(&engine);
  // Beside the module's files, so their types are found as the app's pages find them.
  component.setData(kListQml, QUrl(QStringLiteral("qrc:/qt/qml/Vantorel/Ui/PhoneBenchList.qml")));
  std::unique_ptr<QObject> obj(component.beginCreate(engine.rootContext()));
  if (!obj) {
    std::fprintf(stderr, "%s\n", component.errorString().toUtf8().constData());
    return 1;
  }
  obj->setProperty("tiles", tiles);
  component.completeCreate();
  auto* window = qobject_cast<QQuickWindow*>(obj.get());
  auto* view = window ? window->findChild<QQuickItem*>(QStringLiteral("list")) : nullptr;
  if (!view) return 1;
  window->grabWindow();  // the first frame is not scrolling
  const double end = view->property("contentHeight").toDouble() - window->height();
  // A third of a row a frame: every row is made once on the way down.
  const double step = 128.0 / 3;
  int frames = 0;
  QElapsedTimer t;
  t.start();
  for (double y = step; y <= end; y += step) {
    view->setProperty("contentY", y);
    window->grabWindow();
    ++frames;
  }
  const double ms = double(t.nsecsElapsed()) / 1e6 / frames;
  std::printf("phone.list_frame_ms_%s %.3f\n", tiles ? "tiles" : "bare", ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "min") == 0) return minimal(app);
  if (argc >= 3 && std::strcmp(argv[1], "list") == 0) return list(std::strcmp(argv[2], "tiles") == 0);
  std::fprintf(stderr, "usage: bench_phone min | list tiles|bare\n");
  return 2;
}
