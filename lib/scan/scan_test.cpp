// The QR scan page's logic: the scan-result handler, the fake camera through the real decoder
// into the UI host's navigator, the lifecycle, the torch and the scan window's geometry, and the
// media library that holds the camera and the decoder. Frames are made with the qrencode tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QVideoSink>

#include <string>

#include "media/media_library.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "scan/code_scanner.h"
#include "scan/qr_scan_controller.h"
#include "scan/qr_scan_result.h"
#include "testing/loop.h"
#include "ui/ui_host.h"

namespace vantorel::app::scan {
namespace {

using testing::runUntil;

const char* const kLoginCode = R"({"deviceCode":"dc-8f2a","deviceName":"MacBook"})";

// A QR code of text drawn by qrencode, placed at (x, y) on a grey 720x1280 frame.
QImage frameWith(QTemporaryDir& dir, const std::vector<std::pair<std::string, QPoint>>& codes) {
  QImage frame(720, 1280, QImage::Format_RGB32);
  frame.fill(QColor(90, 96, 104));
  QPainter p(&frame);
  // Numbering starts again at code0.png on each call. A later call in the same folder overwrites
  // the file, which does no harm because the earlier picture is already drawn into its frame.
  int n = 0;
  for (const auto& [text, at] : codes) {
    const QString file = dir.filePath(QString("code%1.png").arg(n++));
    QProcess q;
    // The arguments go to the process as a list, with no shell between, so the quotes and braces
    // of a JSON text arrive unchanged.
    q.start("qrencode", {"-o", file, "-s", "6", "-m", "3", "-l", "L", QString::fromStdString(text)});
    // A failure gives a null image, which callers notice through isNull() or through save()
    // returning false.
    if (!q.waitForFinished(20000) || q.exitCode() != 0) return {};
    p.drawImage(at, QImage(file));
  }
  return frame;
}

class Scan : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so without the tool these tests count
  // as skipped and not as failed.
  void SetUp() override {
    if (QStandardPaths::findExecutable("qrencode").isEmpty()) GTEST_SKIP() << "qrencode is not installed";
  }
  QTemporaryDir dir;
};

TEST(ScanResult, OnlyTheLoginObjectOpensTheAuthorizePage) {
  struct Case {
    std::optional<std::string> text;
    bool opens;
    QVariant deviceCode;
  };
  // Well-formed JSON with a good deviceCode, so only its length, just over kMaxCodeText, can be
  // the reason to refuse it.
  const std::string padded = R"({"deviceCode":"x","pad":")" + std::string(kMaxCodeText, 'a') + "\"}";
  const std::vector<Case> cases = {
      {kLoginCode, true, QString("dc-8f2a")},
      {R"({"deviceCode":"dc-1","deviceName":""})", true, QString("dc-1")},
      {R"({"deviceName":"TV"})", true, QVariant::fromValue(nullptr)},
      {R"({"deviceCode":"二维码"})", true, QString("二维码")},
      {"https://example.org/login?code=1", false, {}},
      {R"(["deviceCode"])", false, {}},
      {R"("deviceCode")", false, {}},
      {R"({"deviceCode":17})", false, {}},
      {R"({"deviceCode":"a","deviceName":null})", false, {}},
      {R"({"deviceCode":"a")", false, {}},
      {"", false, {}},
      {std::nullopt, false, {}},
      {padded, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)").substr(0, 60));
    ConsoleCapture console;
    std::vector<std::pair<QString, QVariantMap>> pushes;
    // A valid login code always stands second. If the handler looked past the first code, each
    // case that must open nothing would push a page.
    onQrCodeScanned({c.text, std::string(kLoginCode)},
                    [&](const QString& name, const QVariantMap& props) { pushes.emplace_back(name, props); });
    ASSERT_EQ(pushes.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(console.lines().front().rfind("二维码扫描结果：", 0), 0u);
    // Leaves out the padded text, for which the line gives a byte count instead, and the missing
    // one, for which it says "null".
    if (c.text && c.text->size() <= 100) {
      EXPECT_EQ(console.lines().front(), "二维码扫描结果：" + *c.text);
    }
    if (!c.opens) continue;
    EXPECT_EQ(pushes[0].first, "AuthorizeLoginPage");
    EXPECT_EQ(pushes[0].second.value("deviceCode"), c.deviceCode);
  }
  // A detection without codes is no detection.
  ConsoleCapture console;
  // An empty list must return before the print, so neither a push nor a console line may come of
  // it.
  onQrCodeScanned({}, [](const QString&, const QVariantMap&) { ADD_FAILURE(); });
  EXPECT_TRUE(console.lines().empty());
}

TEST(ScanGeometry, WindowAndTheFramePartUnderIt) {
  EXPECT_DOUBLE_EQ(scanWindowSide(375), 251.25);
  EXPECT_DOUBLE_EQ(scanWindowSide(800), 400);
  // A 720x1280 frame in a 750x1082 view by cover: scaled by 750/720, 1333.3 high, 125.7 cut above.
  const double side = scanWindowSide(750);  // 400
  // Centres the window: (750 - 400) / 2 = 175 and (1082 - 400) / 2 = 341. The tests below use
  // these numbers directly.
  const QRectF window((750 - side) / 2, (1082 - side) / 2, side, side);
  const QRect r = frameRegionUnder(QSize(720, 1280), QSizeF(750, 1082), window);
  // Back in frame pixels at a scale of 750/720: x is 175 / 1.0417 = 168, y is (341 + 125.7) /
  // 1.0417 = 448 and the side is 400 / 1.0417 = 384.
  EXPECT_NEAR(r.x(), 168, 1);
  EXPECT_NEAR(r.y(), 448, 1);
  EXPECT_NEAR(r.width(), 384, 2);
  // A landscape frame in the same view: the sides are cut instead.
  const QRect l = frameRegionUnder(QSize(1280, 720), QSizeF(750, 1082), window);
  // Here the height sets the scale, 1082/720 = 1.503. Nothing is cut above, so y is 341 / 1.503,
  // about 226.9, and the side is 400 / 1.503, about 266.
  EXPECT_NEAR(l.y(), 226, 1);
  EXPECT_NEAR(l.width(), 266, 2);
}

TEST_F(Scan, OnlyTheCodeInsideTheWindowIsRead) {
  // The login code in the centre, another code at the top, outside the window.
  const QImage frame = frameWith(dir, {{kLoginCode, QPoint(250, 530)}, {"outside", QPoint(40, 40)}});
  ASSERT_FALSE(frame.isNull());
  // Without a region both codes are found, which proves that the second one is readable and that
  // only the region leaves it out below.
  EXPECT_EQ(decodeQrFrame(frame).size(), 2u);
  const QRectF window(175, 341, 400, 400);
  // The region covers about 168 to 552 across and 448 to 832 down. The login code starts at (250,
  // 530) inside it, the other one at (40, 40) far above.
  const auto inside = decodeQrFrame(frame, frameRegionUnder(frame.size(), QSizeF(750, 1082), window));
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0], std::optional<std::string>(kLoginCode));
}

// The scan page without its QML: a fake camera, the controller and a UI host, wired in the order
// QML would use, with properties first and componentComplete() last. The pusher holds this, so a
// Page must stay where it was built.
struct Page {
  Page(QStringList files, bool torch) {
    auto fake = std::make_unique<FakeCodeScanner>(files, torch);
    // The controller takes ownership next; this pointer is kept for the signal spies and is valid
    // as long as the controller lives.
    scanner = fake.get();
    controller = std::make_unique<QrScanController>(std::move(fake));
    controller->setVideoSink(&sink);
    controller->setViewSize(QSizeF(750, 1082));
    controller->setScanWindow(QRectF(175, 341, 400, 400));
    controller->setPagePusher([this](const QString& name, const QVariantMap& p) { host.pushPage(name, p); });
    // Lets every page name pass as present, so that pushes do not depend on which pages the module
    // holds.
    host.setPageFileCheck([](const QString&) { return true; });
    host.replaceAllPagesNamed("main");
    host.pushPage("QrScanPage");
    controller->componentComplete();
  }
  // Waits for n more decoded frames.
  bool frames(int n) {
    // A new spy counts from zero, so frames decoded before this call do not count towards n.
    QSignalSpy spy(scanner, &CodeScanner::frameDecoded);
    return runUntil([&] { return spy.count() >= n; });
  }
  ui::UiHost host;
  QVideoSink sink;
  FakeCodeScanner* scanner = nullptr;
  // Declared last so that it is destroyed first: its scanner still uses sink and its pusher still
  // calls host.
  std::unique_ptr<QrScanController> controller;
};

TEST_F(Scan, ADetectionPushesOneAuthorizePageAndTheLifecycleGatesTheCamera) {
  const QImage frame = frameWith(dir, {{kLoginCode, QPoint(250, 530)}});
  ASSERT_TRUE(frame.save(dir.filePath("frame.png")));
  Page page({dir.filePath("frame.png")}, true);
  QSignalSpy pushes(&page.host, &ui::UiHost::pagePushRequested);
  EXPECT_TRUE(page.controller->running());
  EXPECT_TRUE(page.controller->subscribed());

  ASSERT_TRUE(runUntil([&] { return pushes.count() >= 1; }));
  ASSERT_TRUE(page.frames(5));  // the same code seen again and again
  // The controller asks for the page at each detection; it is the host that lets no second request
  // through while that page is on top.
  EXPECT_EQ(pushes.count(), 1);
  EXPECT_EQ(page.host.topPage(), "AuthorizeLoginPage");
  EXPECT_EQ(pushes.at(0).at(1).toMap().value("deviceCode"), QString("dc-8f2a"));

  // Back on the scan page the next detection opens it again.
  page.host.popPage();
  ASSERT_TRUE(runUntil([&] { return pushes.count() >= 2; }));

  // In the background: no camera, no handler; back in front: both again.
  page.host.popPage();
  for (const char* state : {"inactive", "hidden", "detached"}) {
    SCOPED_TRACE(state);
    // Each round starts from a running, subscribed controller, so the checks below show the effect
    // of this one state and not of the round before.
    page.controller->handleLifecycle("resumed");
    page.controller->handleLifecycle(state);
    EXPECT_FALSE(page.controller->running());
    EXPECT_FALSE(page.controller->subscribed());
  }
  // Comes after "detached", so the camera is already off, and "paused" must not turn it back on.
  page.controller->handleLifecycle("paused");
  EXPECT_FALSE(page.controller->running());
  // Frames already queued may still arrive: none of them is handled.
  testing::runFor(std::chrono::milliseconds(300));
  // Two is the count from before the background states. The scan page is on top again, so a
  // detection that was still handled would raise it.
  EXPECT_EQ(pushes.count(), 2);
  page.controller->handleLifecycle("resumed");
  EXPECT_TRUE(page.controller->running());
  ASSERT_TRUE(runUntil([&] { return pushes.count() >= 3; }));
}

TEST_F(Scan, APageNotInTheModuleIsAToastAndOtherCodesOpenNothing) {
  const QImage frame = frameWith(dir, {{"https://example.org/x", QPoint(250, 530)}});
  ASSERT_TRUE(frame.save(dir.filePath("a.png")));
  const QImage login = frameWith(dir, {{kLoginCode, QPoint(250, 530)}});
  ASSERT_TRUE(login.save(dir.filePath("b.png")));
  Page page({dir.filePath("a.png")}, true);
  QSignalSpy pushes(&page.host, &ui::UiHost::pagePushRequested);
  ConsoleCapture console;
  // Waiting for the printed text proves that the code went through the handler; only then does a
  // count of zero pushes mean anything.
  ASSERT_TRUE(runUntil([&] { return console.contains("二维码扫描结果：https://example.org/x"); }));
  EXPECT_EQ(pushes.count(), 0);

  // A module without the authorize-login page.
  Page second({dir.filePath("b.png")}, true);
  // The check gets the file name with its ".qml" ending, while pushPage() is given the bare page
  // name.
  second.host.setPageFileCheck([](const QString& file) { return file != "AuthorizeLoginPage.qml"; });
  QSignalSpy secondPushes(&second.host, &ui::UiHost::pagePushRequested);
  ASSERT_TRUE(runUntil([&] { return !second.host.toasts().isEmpty(); }));
  EXPECT_EQ(second.host.toasts().front().toMap().value("text").toString(), "AuthorizeLoginPage: not built yet");
  // A refused page gives the toast only, with no push request to the QML side.
  EXPECT_EQ(secondPushes.count(), 0);
}

TEST(MediaLibrary, FoundBesideLibAppAndAnyOtherFileIsAnErrorThatNamesIt) {
  const std::string path = media::mediaLibraryPath();
  // The + 1 keeps the slash, so dir can be put straight before a file name. Without a slash in
  // path, npos + 1 wraps to 0 and dir is empty.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  EXPECT_EQ(path.substr(dir.size()), "libAppMedia.so");
  // Two calls must give the same table, so the library is not opened anew for each use.
  EXPECT_EQ(&media::mediaApi(), &media::mediaApi());
  EXPECT_NE(media::mediaApi().readQrCodes, nullptr);

  QTemporaryDir tmp;
  QFile junk(tmp.filePath("libAppMedia.so"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not a library");
  // Closing writes the buffered bytes out, so the loader finds a file with content that is no
  // library.
  junk.close();
  struct Case {
    std::string path, says;
  };
  const std::vector<Case> cases = {
      {tmp.filePath("missing/libAppMedia.so").toStdString(), "cannot open the media library "},
      {junk.fileName().toStdString(), "cannot open the media library "},
      // A library without the table (libApp itself).
      {dir + "libApp.so", "has no export vantorel_media_api"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      media::MediaLibrary lib(c.path);
      // Reached only if the constructor did not throw; each of these paths must end in the catch
      // below.
      ADD_FAILURE() << "opened";
    } catch (const AppError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.path));
    }
  }

  // The scan page's scanner when the library cannot be opened: no camera, and the reason.
  CodeScanner none(nullptr, "cannot open the media library x");
  none.start();
  none.toggleTorch();
  EXPECT_FALSE(none.running());
  EXPECT_EQ(torchStateName(none.torchState()), "unavailable");
  EXPECT_EQ(none.errorText(), "cannot open the media library x");
}

TEST_F(Scan, TheTorchToggleReachesOnlyARunningCameraWithATorch) {
  const QImage frame = frameWith(dir, {{"x", QPoint(250, 530)}});
  ASSERT_TRUE(frame.save(dir.filePath("f.png")));
  Page withTorch({dir.filePath("f.png")}, true);
  EXPECT_EQ(withTorch.controller->torchState(), "off");
  withTorch.controller->toggleTorch();
  EXPECT_EQ(withTorch.controller->torchState(), "on");
  withTorch.controller->handleLifecycle("inactive");
  withTorch.controller->toggleTorch();
  // The stop keeps the last torch state. Had the toggle reached the stopped camera, this would
  // read "off".
  EXPECT_EQ(withTorch.controller->torchState(), "on");

  Page without({dir.filePath("f.png")}, false);
  EXPECT_EQ(without.controller->torchState(), "unavailable");
  without.controller->toggleTorch();
  EXPECT_EQ(without.controller->torchState(), "unavailable");
}

}  // namespace
}  // namespace vantorel::app::scan
