// The floor of a second launch (bench/shell.sh): a QGuiApplication that starts and exits at once.
#include <QGuiApplication>
#include <QTimer>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QTimer::singleShot(0, &app, [&app] { app.exit(0); });
  return app.exec();
}
