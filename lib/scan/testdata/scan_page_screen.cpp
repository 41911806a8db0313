// The QR scan page in the app root on a real window: the fake camera plays one frame holding the
// QR code picture given (made by qrencode), the page's video sink carries it to the decoder, and
// the detection reaches the UI host (whose authorize-login page is not in the module yet, so a
// "not built yet" toast says it arrived). Then the torch is switched on and the window saved.
// Checks the picture's overlay, outline and torch colours; exits 0 when all hold.
// With --no-media (run with a libApp that has no media library beside it) the page must say
// instead, where the camera would be, that the library cannot be opened (scan_page_no_media.png).
// Usage: scan_page_screen CODE.png OUT_DIR [--no-media]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>

#include <cstdio>
#include <functional>
#include <string>

#include "model/device.h"
#include "pages/controller_registry.h"
#include "testing/idle_flows.h"
#include "ui/root_window.h"
#include "ui/ui_host.h"

namespace app = vantorel::app;

namespace {

bool waitFor(const std::function<bool()>& pred, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

QQuickItem* findIn(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QQuickItem* c : item->childItems())
    if (QQuickItem* found = findIn(c, name)) return found;
  return nullptr;
}

int fail(const char* why) {
  std::fprintf(stderr, "scan_page_screen: %s\n", why);
  return 1;
}

int grey(QRgb c) { return (qRed(c) + qGreen(c) + qBlue(c)) / 3; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: scan_page_screen CODE.png OUT_DIR [--no-media]");
  const bool noMedia = argc > 3 && std::string(argv[3]) == "--no-media";
  QApplication qapp(argc, argv);
  const QString outDir = QString::fromLocal8Bit(argv[2]);
  QDir().mkpath(outDir);

  // The camera's frame: the code in the middle of a grey 720x1280 picture.
  const QImage code(QString::fromLocal8Bit(argv[1]));
  if (code.isNull()) return fail("the code picture does not load");
  QImage frame(720, 1280, QImage::Format_RGB32);
  frame.fill(QColor(150, 150, 150));
  QPainter(&frame).drawImage((720 - code.width()) / 2, (1280 - code.height()) / 2, code);
  const QString framePath = QDir(outDir).filePath("camera_frame.png");
  frame.save(framePath);
  qputenv("VANTOREL_FAKE_CAMERA", framePath.toLocal8Bit());

  const auto design = app::designSizeFor(app::deviceType());
  QQuickWindow window;
  window.resize(design.width, design.height);  // the phone window of test builds
  app::pages::ControllerRegistry registry;
  app::ui::RootWindow root(&window);
  app::testing::IdleFlows flows;
  app::ui::AppRootServices s;
  s.registry = &registry;
  s.accountFlows = &flows;
  s.initialPage = []() -> app::Task<app::ShellPage> { co_return app::ShellPage::main; };
  s.designSize = QSize(design.width, design.height);
  root.load(std::move(s));
  window.show();
  app::ui::UiHost& host = root.uiHost();
  if (!waitFor([&] { return window.isExposed() && host.currentPage() == "main"; })) return fail("no main page");
  // The scan page stays on top: the detection's authorize page is refused with a toast.
  host.setPageFileCheck([](const QString& file) {
    return file != "AuthorizeLoginPage.qml" && QFile::exists(":/qt/qml/Vantorel/Ui/" + file);
  });
  host.pushPage("QrScanPage");
  if (!waitFor([&] { return findIn(root.rootItem(), "QrScanPage") != nullptr; })) return fail("no scan page");
  auto* controller = findIn(root.rootItem(), "QrScanPage")->property("controller").value<QObject*>();
  if (!controller) return fail("the scan page has no controller");
  if (noMedia) {
    QQuickItem* error = findIn(root.rootItem(), "cameraError");
    const auto says = [&] {
      return error && error->isVisible() &&
             error->property("text").toString().startsWith("cannot open the media library ");
    };
    if (!waitFor(says)) return fail("the page does not say that the media library cannot be opened");
    waitFor([] { return false; }, 300);
    window.grabWindow().save(QDir(outDir).filePath("scan_page_no_media.png"));
    std::printf("%s\n", qPrintable(error->property("text").toString()));
    return controller->property("running").toBool() ? fail("a camera runs without the media library") : 0;
  }

  auto toastSaid = [&](const QString& text) {
    for (const QVariant& v : host.toasts())
      if (v.toMap().value("text").toString() == text) return true;
    return false;
  };
  if (!waitFor([&] { return toastSaid("AuthorizeLoginPage: not built yet"); }))
    return fail("the code shown to the camera was not detected");
  QMetaObject::invokeMethod(controller, "toggleTorch");
  if (!waitFor([&] { return controller->property("torchState").toString() == "on"; }))
    return fail("the torch stays off");
  // A few frames for the torch button's colour.
  waitFor([] { return false; }, 500);

  const QImage shot = window.grabWindow();
  shot.save(QDir(outDir).filePath("scan_page.png"));
  const double dpr = shot.width() / double(window.width());
  auto at = [&](double x, double y) { return shot.pixel(int(x * dpr), int(y * dpr)); };
  const double w = window.width(), h = window.height();
  const double side = std::min(0.67 * w, 400.0);
  const double left = (w - side) / 2, top = (h - side) / 2;
  int bad = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "scan_page_screen: %s\n", what);
      ++bad;
    }
  };
  // The frame's grey is 150: halved outside the window, untouched inside it (the code's quiet zone).
  check(std::abs(grey(at(left / 2, h / 2)) - 75) < 20, "outside the window is not darkened by half");
  check(grey(at(left + 12, top + 12)) > 140, "inside the window is darkened");
  check(grey(at(left, h / 2)) > 235, "no white outline along the window");
  const QRgb torch = at(w - 8 - 24 - 17, 8 + 28);  // beside the white icon
  check(qRed(torch) > 200 && qGreen(torch) > 120 && qGreen(torch) < 200 && qBlue(torch) < 60,
        "the torch button is not orange");
  const QRgb gallery = at(w / 2 - 24, h - 32 - 32);
  check(std::abs(qRed(gallery) - 128) < 10 && std::abs(qBlue(gallery) - 128) < 10, "no grey gallery button");
  std::printf("scan window %.2f px square on a %.0f px wide screen; %d check(s) failed\n", side, w, bad);
  return bad == 0 ? 0 : 1;
}
