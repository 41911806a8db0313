// The desktop shell's figures (bench/shell.sh): the QR reader on the pictures of a folder (zbarimg
// is timed by the script on the same folder), and one logged-in tray menu rebuild against building
// and installing the same menu as a bare QMenu. Prints `name value` lines.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "runtime/async.h"
#include "shell/qr_image_reader.h"
#include "shell/qt_tray.h"
#include "shell/tray.h"

using namespace vantorel::app;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a task that completes without waiting for the loop (every tray step here does).
void runNow(Task<> t) {
  bool done = false;
  spawn(
      [](Task<> t, bool& done) -> Task<> {
        co_await std::move(t);
        done = true;
      }(std::move(t), done),
      "bench");
  while (!done) QCoreApplication::processEvents();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_shell QR_FOLDER ICON\n");
    return 2;
  }
  // QR: every picture of the folder, read once; the whole pass in seconds.
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  const QStringList files = folder.entryList({"*.png"}, QDir::Files, QDir::Name);
  int read = 0;
  QElapsedTimer qrTimer;
  qrTimer.start();
  for (const QString& f : files) {
    const auto codes = shell::decodeQrCodes(folder.filePath(f));
    read += !codes.empty() && codes.front().has_value();
  }
  const double qrSeconds = qrTimer.nsecsElapsed() / 1e9;
  std::printf("shell.qr_decode_seconds %.4f\nshell.qr_decoded %d\n", qrSeconds, read);

  // Tray: the logged-in menu rebuilt through the app's handlers (icon, tooltip, menu) against the
  // same items built into a bare QMenu and installed on an icon.
  const QString icon = QString::fromLocal8Bit(argv[2]);
  shell::QtTray tray;
  shell::TrayInputs in{true, true, 1, true};
  shell::TrayMenuHandlers handlers(
      tray, [&] { return in; }, {}, icon);
  runNow(handlers.updateTray(false));
  const shell::TrayMenu items = shell::buildTrayItems(in, {});
  QSystemTrayIcon bareIcon;
  bareIcon.setIcon(QIcon(icon));
  std::unique_ptr<QMenu> bare;
  std::vector<double> ours, floor;
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    QElapsedTimer t;
    t.start();
    runNow(handlers.updateTray(false));
    ours.push_back(double(t.nsecsElapsed()));
    QCoreApplication::processEvents();  // the replaced menus are deleted later

    t.restart();
    auto menu = std::make_unique<QMenu>();
    for (const auto& item : items) {
      if (item.kind == shell::TrayMenuItem::Kind::separator) {
        menu->addSeparator();
      } else if (item.kind == shell::TrayMenuItem::Kind::submenu) {
        QMenu* sub = menu->addMenu(QString::fromStdString(item.label));
        for (const auto& s : item.submenu) {
          QAction* a = sub->addAction(QString::fromStdString(s.label));
          a->setCheckable(true);
          a->setChecked(s.checked);
        }
      } else {
        QAction* a = menu->addAction(QString::fromStdString(item.label));
        a->setCheckable(item.kind == shell::TrayMenuItem::Kind::checkbox);
      }
    }
    bareIcon.setContextMenu(menu.get());
    bare = std::move(menu);
    floor.push_back(double(t.nsecsElapsed()));
  }
  const double o = median(ours), f = median(floor);
  std::printf("shell.tray_rebuild_us %.1f\nshell.tray_bare_menu_us %.1f\nshell.tray_rebuild_ratio %.3f\n", o / 1e3,
              f / 1e3, o / f);
  return 0;
}
