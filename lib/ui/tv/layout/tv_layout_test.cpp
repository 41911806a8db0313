// The app root as the TV layout draws it (the test build honours VANTOREL_DEVICE_TYPE, which this
// folder's main sets to "tv"): offscreen, software-rendered, at the TV's 1280x720. The other
// folders run the PC and phone layouts.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>

#include <optional>

#include "account/update_dialogs.h"
#include "crypto/asset_images.h"
#include "model/device.h"
#include "pages/controller_registry.h"
#include "pages/update_controller.h"
#include "testing/loop.h"
#include "testing/quick_items.h"
#include "ui/root_window.h"
#include "ui/ui_host.h"

namespace vantorel::app::ui {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;

// What the TV login page asks of the account flows, doing nothing.
class IdleFlows : public QObject {
  Q_OBJECT

 public:
  Q_INVOKABLE void startQrLogin() {}
  Q_INVOKABLE void verifyQrLogin(const QString&) {}
};

bool shown(QQuickItem* root, const QString& name) {
  QQuickItem* item = testing::findItem(root, name);
  return item && item->isVisible();
}

// A newer version on a TV: the TV's own dialog (white card, the focus on "立即升级"), never the
// PC's, which the TV layout leaves to the PCs.
TEST(TvLayout, TheUpdateDialogIsTheTvOne) {
  ASSERT_EQ(deviceType(), VantorelDeviceType::tv);
  pages::ControllerRegistry registry;
  auto& controller = registry.put(std::make_unique<pages::UpdateController>());
  account::UpdateDialogs dialogs(controller);
  IdleFlows flows;
  QQuickWindow window;
  window.resize(1280, 720);
  std::optional<RootWindow> root;
  root.emplace(&window);
  AppRootServices s;
  s.registry = &registry;
  s.accountFlows = &flows;
  s.updateDialogs = &dialogs;
  s.designSize = QSize(1280, 720);
  s.initialPage = []() -> Task<ShellPage> { co_return ShellPage::login; };
  root->load(std::move(s));
  window.show();
  ASSERT_TRUE(runUntil([&] { return window.isExposed() && root->rootItem()->width() > 0; }));
  QQuickItem* top = root->rootItem();
  // The QML checks of the layout compare with the plain name.
  EXPECT_EQ(root->uiHost().property("deviceType").toString().toStdString(), "tv");

  // What the updater calls for a newer version.
  dialogs.screens({}).showUpdateDialog(false, "https://example.invalid/Vantorel_linux_v9-9-9.tar.gz", "9.9.9");
  ASSERT_TRUE(runUntil([&] { return shown(top, "tvUpdateNow"); }));
  EXPECT_TRUE(shown(top, "tvUpdateDialog"));
  EXPECT_TRUE(shown(top, "tvUpdateLater"));
  EXPECT_FALSE(shown(top, "updateDialog"));  // the PC card
  EXPECT_TRUE(runUntil([&] { return testing::findItem(top, "tvUpdateNow")->hasActiveFocus(); }, 5s));
  runUntil([] { return false; }, 200ms);
  testing::keepShot(window, "VANTOREL_TV_SHOTS", "tv_update_dialog");

  // "下次一定" closes it.
  testing::click(window, testing::findItem(top, "tvUpdateLater"));
  EXPECT_TRUE(runUntil([&] { return !shown(top, "tvUpdateDialog"); }));
  EXPECT_FALSE(dialogs.updateShown());
  EXPECT_FALSE(shown(top, "updateDialog"));
  root.reset();
}

}  // namespace
}  // namespace vantorel::app::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QUICK_BACKEND", "software");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Before anything reads the device type (it is read once).
  qputenv("VANTOREL_DEVICE_TYPE", "tv");
  QStandardPaths::setTestModeEnabled(true);
  QApplication app(argc, argv);
  // The pictures the build made, as start-up loads them.
  vantorel::app::testing::runTask(vantorel::app::crypto::preloadImages());
  const int result = RUN_ALL_TESTS();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}

#include "tv_layout_test.moc"
