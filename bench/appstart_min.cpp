// The floor of the app's start-up figures (bench/appstart.sh): a minimal Qt Quick window of the
// app's size, one rectangle and one text, loaded through the QML engine. Prints "first frame" when
// its first frame is on the screen; with VANTOREL_EXIT_AFTER_FIRST_FRAME=1 it then exits 0, else it
// stays open (idle) until it is ended. VANTOREL_MIN_WINDOW=WxH sizes it otherwise (the TV canvas).
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

namespace {

const char* kQml = R"(
import QtQuick
Window {
    width: 1000
    height: 680
    visible: true
    title: "appstart floor"
    color: "#14213d"
    Text {
        anchors.centerIn: parent
        text: "Vantorel"
        color: "white"
        font.pixelSize: 24
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  const bool exitAfterFirstFrame = qEnvironmentVariable("VANTOREL_EXIT_AFTER_FIRST_FRAME") == QLatin1String("1");
  QQmlApplicationEngine engine;
  engine.loadData(kQml);
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;
  const QStringList size = qEnvironmentVariable("VANTOREL_MIN_WINDOW").split(QLatin1Char('x'));
  if (size.size() == 2 && size[0].toInt() > 0 && size[1].toInt() > 0) window->resize(size[0].toInt(), size[1].toInt());
  bool seen = false;
  QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&] {
    if (seen) return;
    seen = true;
    std::printf("first frame\n");
    std::fflush(stdout);
    if (exitAfterFirstFrame) QCoreApplication::exit(0);
  });
  return app.exec();
}
