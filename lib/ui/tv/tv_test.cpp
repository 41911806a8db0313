// The TV layout's remote-control behaviour on a real Qt Quick window (offscreen, software
// renderer): the select key's semantics, the arrow keys' traversal on a table of layouts, a
// scrolling grid, dialogs that keep the focus, the document pages' scrolling, the update dialog,
// the phone's authorize-login page, the rules behind the looks and the button sound.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include "crypto/assets.h"
#include "pages/controller_registry.h"
#include "testing/loop.h"
#include "ui/root_window.h"
#include "ui/tv/button_sound.h"
#include "ui/tv/tv_focus.h"
#include "ui/tv/tv_screens.h"

namespace vantorel::app::ui {
namespace {

using testing::runUntil;

class TvFlows : public QObject {
  Q_OBJECT

 public:
  QStringList verified;
  Q_INVOKABLE void verifyQrLogin(const QString& code) { verified << code; }
  Q_INVOKABLE void startQrLogin() {}
};

// The app root in a 1280x720 window; QML snippets made in its engine.
struct TvScene {
  TvScene() {
    window.resize(1280, 720);
    root.emplace(&window);
    AppRootServices s;
    s.registry = &registry;
    s.accountFlows = &flows;
    s.designSize = QSize(1280, 720);
    s.initialPage = []() -> Task<ShellPage> { co_return ShellPage::login; };
    root->load(std::move(s));
    window.show();
    EXPECT_TRUE(runUntil([this] { return window.isExposed() && root->rootItem()->width() > 0; }));
  }
  std::unique_ptr<QObject> make(const QByteArray& body) {
    QQmlComponent c(root->engine());
    c.setData("import Vantorel.Ui.Native\nimport QtQuick\nimport QtQuick.Controls\nimport Vantorel.Ui\n" + body,
              QUrl("qrc:/tv_test.qml"));
    std::unique_ptr<QObject> o(c.create());
    EXPECT_TRUE(o) << c.errorString().toStdString();
    if (auto* item = qobject_cast<QQuickItem*>(o.get())) {
      item->setParentItem(root->rootItem());
      item->setZ(100);
    }
    return o;
  }
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* c : item->childItems())
      if (QQuickItem* found = findIn(c, name)) return found;
    return nullptr;
  }
  QString focusedName() const {
    for (QQuickItem* f = window.activeFocusItem(); f; f = f->parentItem())
      if (qobject_cast<TvFocusScope*>(f)) return f->objectName();
    return {};
  }
  void key(int k) { QTest::keyClick(&window, static_cast<Qt::Key>(k)); }

  QQuickWindow window;
  pages::ControllerRegistry registry;
  TvFlows flows;
  std::optional<RootWindow> root;
};

TEST(TvKeys, SelectFiresOnceOnKeyDownAndEveryKeyPassesOn) {
  TvScene s;
  auto scene = s.make(R"(
      Item {
        width: 400; height: 200
        property int presses: 0
        property int releases: 0
        focus: true
        Keys.onPressed: presses++
        Keys.onReleased: releases++
        TvFocusable {
          objectName: "a"; width: 100; height: 50
          property int hits: 0
          onSelected: hits++
        }
      })");
  auto* root = qobject_cast<QQuickItem*>(scene.get());
  QQuickItem* a = TvScene::findIn(root, "a");
  a->forceActiveFocus();
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Select, Qt::NoModifier);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Select, Qt::NoModifier, QString(), true);
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Select, Qt::NoModifier);
  for (QKeyEvent* e : {&down, &repeat, &repeat, &up}) QCoreApplication::sendEvent(&s.window, e);
  EXPECT_EQ(a->property("hits").toInt(), 1);
  // None of them is consumed: the handlers around see the key-down, the repeats and the key-up.
  EXPECT_EQ(root->property("presses").toInt(), 3);
  EXPECT_EQ(root->property("releases").toInt(), 1);
  // The X11 Select key (Qt gives it no key code, only its key sym), and Return on the desktop.
  QKeyEvent x11(QEvent::KeyPress, 0, Qt::NoModifier, 120, 0xff60, 0);
  QCoreApplication::sendEvent(&s.window, &x11);
  QTest::keyClick(&s.window, Qt::Key_Return);
  EXPECT_EQ(a->property("hits").toInt(), 3);
  // Other keys do nothing here.
  QTest::keyClick(&s.window, Qt::Key_Space);
  EXPECT_EQ(a->property("hits").toInt(), 3);
}

TEST(TvKeys, ArrowsMoveToTheWrapperThatWayOnEachLayout) {
  // Each layout: wrappers as name -> x, y, w, h; moves from a wrapper by a key to the expected one
  // ("" when the focus stays).
  struct Move {
    const char* from;
    int key;
    const char* to;
  };
  struct Layout {
    const char* name;
    QByteArray items;
    std::vector<Move> moves;
  };
  auto box = [](const char* n, int x, int y, int w, int h) {
    return QByteArray("TvFocusable { objectName: \"") + n + "\"; x: " + QByteArray::number(x) +
           "; y: " + QByteArray::number(y) + "; width: " + QByteArray::number(w) +
           "; height: " + QByteArray::number(h) + " }\n";
  };
  const Layout layouts[] = {
      {"row",
       box("r0", 0, 0, 100, 40) + box("r1", 120, 10, 100, 40) + box("r2", 240, 0, 100, 40),
       {{"r0", Qt::Key_Right, "r1"},
        {"r1", Qt::Key_Right, "r2"},
        {"r2", Qt::Key_Right, ""},
        {"r2", Qt::Key_Left, "r1"},
        {"r0", Qt::Key_Left, ""},
        {"r1", Qt::Key_Down, ""}}},
      // A 3x2 grid: straight moves stay in the row or column.
      {"grid",
       box("g00", 0, 0, 100, 50) + box("g01", 110, 0, 100, 50) + box("g02", 220, 0, 100, 50) +
           box("g10", 0, 60, 100, 50) + box("g11", 110, 60, 100, 50) + box("g12", 220, 60, 100, 50),
       {{"g00", Qt::Key_Down, "g10"},
        {"g11", Qt::Key_Up, "g01"},
        {"g12", Qt::Key_Left, "g11"},
        {"g01", Qt::Key_Right, "g02"},
        {"g10", Qt::Key_Down, ""}}},
      // Tab buttons on the right of a header over a three-column grid: down lands on the tile
      // under the button (overlap before distance), a far one too; back up to the nearest button.
      {"header over grid",
       box("tab0", 700, 0, 100, 40) + box("tab1", 820, 0, 100, 40) + box("t0", 0, 100, 300, 80) +
           box("t1", 320, 100, 300, 80) + box("t2", 640, 100, 300, 80) + box("t3", 0, 200, 300, 80),
       {{"tab1", Qt::Key_Down, "t2"},
        {"tab0", Qt::Key_Down, "t2"},
        {"t2", Qt::Key_Up, "tab0"},
        {"t0", Qt::Key_Up, "tab0"},
        {"t1", Qt::Key_Right, "t2"},
        {"t3", Qt::Key_Right, "t1"}}},
  };
  for (const Layout& l : layouts) {
    TvScene s;
    auto scene = s.make("Item { width: 1280; height: 720\n" + l.items + "}");
    auto* root = qobject_cast<QQuickItem*>(scene.get());
    for (const Move& m : l.moves) {
      TvScene::findIn(root, m.from)->forceActiveFocus();
      s.key(m.key);
      const QString expected = *m.to ? QString::fromLatin1(m.to) : QString::fromLatin1(m.from);
      EXPECT_EQ(s.focusedName(), expected) << l.name << ": from " << m.from << " key " << m.key;
    }
  }
}

TEST(TvKeys, ArrowsScrollAGridAndSkipWhatIsClippedAway) {
  TvScene s;
  auto scene = s.make(R"(
      Item {
        width: 1280; height: 720
        TvFocusable { objectName: "head"; x: 0; y: 0; width: 200; height: 40 }
        // The grid inside a clipping page area (as the main page's paged view holds it).
        Item {
          y: 60; width: 900; height: 300
          clip: true
        GridView {
          id: grid
          objectName: "grid"
          width: 900; height: 300
          clip: true
          cellWidth: 300; cellHeight: 100
          cacheBuffer: 200
          model: 30
          delegate: TvFocusable { objectName: "tile" + index; width: 280; height: 80 }
        }
        }
      })");
  auto* root = qobject_cast<QQuickItem*>(scene.get());
  auto* grid = TvScene::findIn(root, "grid");
  ASSERT_TRUE(runUntil([&] { return TvScene::findIn(root, "tile0") != nullptr; }));
  TvScene::findIn(root, "tile0")->forceActiveFocus();
  for (int row = 1; row < 10; ++row) {
    s.key(Qt::Key_Down);
    ASSERT_EQ(s.focusedName(), "tile" + QString::number(row * 3)) << row;
    // The target is scrolled into the view.
    QQuickItem* tile = TvScene::findIn(root, s.focusedName());
    const QRectF r = tile->mapRectToItem(grid, QRectF(0, 0, tile->width(), tile->height()));
    EXPECT_GE(r.top(), -0.5);
    EXPECT_LE(r.bottom(), grid->height() + 0.5);
  }
  EXPECT_NEAR(grid->property("contentY").toReal(), 680, 1);  // the last 80-high tile's bottom at 980
  // Back up to the top row, and from there to the header.
  for (int row = 8; row >= 0; --row) s.key(Qt::Key_Up);
  EXPECT_EQ(s.focusedName(), "tile0");
  EXPECT_NEAR(grid->property("contentY").toReal(), 0, 1);
  s.key(Qt::Key_Up);
  EXPECT_EQ(s.focusedName(), "head");
  // Across the grid only what is in view counts: rightwards of the header, moved down beside
  // the rows below the view, the move lands in a row in view.
  TvScene::findIn(root, "head")->setProperty("y", 470);
  TvScene::findIn(root, "head")->forceActiveFocus();
  s.key(Qt::Key_Right);
  ASSERT_TRUE(s.focusedName().startsWith("tile"));
  EXPECT_LT(s.focusedName().mid(4).toInt(), 9);
  EXPECT_NEAR(grid->property("contentY").toReal(), 0, 1);
  // A page beside the current one, cut away by its clipping parent, is never a target.
  root->setVisible(false);
  auto pages = s.make(R"(
      Item {
        y: 600; width: 400; height: 100
        clip: true
        TvFocusable { objectName: "hidden"; x: 500; y: 0; width: 100; height: 50 }
        TvFocusable { objectName: "shown"; x: 0; y: 0; width: 100; height: 50 }
      })");
  TvScene::findIn(qobject_cast<QQuickItem*>(pages.get()), "shown")->forceActiveFocus();
  s.key(Qt::Key_Right);
  EXPECT_EQ(s.focusedName(), "shown");
}

TEST(TvKeys, ADialogKeepsTheFocusAndAPageGivesItToItsFirstWrapper) {
  TvScene s;
  auto scene = s.make(R"(
      TvPageKeys {
        TvFocusable { objectName: "behind"; x: 600; y: 300; width: 100; height: 50 }
        TvFocusable { objectName: "first"; x: 100; y: 100; width: 100; height: 50 }
        Item {
          readonly property bool tvModal: true
          x: 300; y: 300; width: 200; height: 100
          TvFocusable { objectName: "cancel"; width: 80; height: 50 }
          TvFocusable { objectName: "confirm"; x: 100; width: 80; height: 50 }
        }
      })");
  auto* root = qobject_cast<QQuickItem*>(scene.get());
  // Nothing has the focus: an arrow gives it to the wrapper at the top left.
  s.key(Qt::Key_Down);
  EXPECT_EQ(s.focusedName(), "first");
  TvScene::findIn(root, "confirm")->forceActiveFocus();
  s.key(Qt::Key_Right);  // "behind" lies that way, outside the dialog
  EXPECT_EQ(s.focusedName(), "confirm");
  s.key(Qt::Key_Left);
  EXPECT_EQ(s.focusedName(), "cancel");
}

TEST(TvScreensRules, LooksAndFlags) {
  // The login button after an edit of either field.
  struct Fields {
    QString email, password;
    TvButtonStatus status;
  };
  for (const Fields& f : {Fields{"", "", TvButtonStatus::normal}, Fields{"a@b.cc", "", TvButtonStatus::normal},
                          Fields{"", "pw", TvButtonStatus::normal}, Fields{"a@b.cc", "pw", TvButtonStatus::active},
                          Fields{" ", " ", TvButtonStatus::active}})
    EXPECT_EQ(loginButtonStatusAfterEdit(f.email, f.password), f.status)
        << f.email.toStdString() << "/" << f.password.toStdString();

  // A tile's latency look by the measured delay.
  struct Latency {
    std::int64_t ms;
    std::string color, image;
  };
  for (const Latency& l :
       {Latency{-1, "#13C2C2", "images/tv/tv_speed.png"}, Latency{0, "#13C2C2", "images/tv/tv_speed.png"},
        Latency{299, "#13C2C2", "images/tv/tv_speed.png"}, Latency{300, "#13C2C2", "images/tv/tv_speed3.png"},
        Latency{1001, "#13C2C2", "images/tv/tv_speed3.png"}, Latency{1002, "#FF6600", "images/tv/tv_speed2.png"}}) {
    EXPECT_EQ(tvLatencyLook(l.ms).color, l.color) << l.ms;
    EXPECT_EQ(tvLatencyLook(l.ms).image, l.image) << l.ms;
  }

  // The connect ring through the connect flows: it turns exactly while connecting.
  struct Run {
    const char* name;
    std::vector<int> statuses;  // after the first wait
    std::vector<bool> turning;
  };
  for (const Run& r : {Run{"connect, disconnect", {1, 2, 0}, {true, false, false}},
                       Run{"a failed connect, then again", {1, 0, 1, 2}, {true, false, true, false}},
                       Run{"proxying started elsewhere", {2, 0}, {false, false}},
                       Run{"the same state again", {1, 1, 2, 2}, {true, true, false, false}}}) {
    bool turning = false;
    int from = 0;
    for (std::size_t i = 0; i < r.statuses.size(); ++i) {
      turning = ringTurnsAfter(turning, from, r.statuses[i]);
      from = r.statuses[i];
      EXPECT_EQ(turning, r.turning[i]) << r.name << " step " << i;
    }
  }
}

TEST(TvScreensRules, BackToTopFlagFollowsTheGridOffset) {
  TvScene s;
  // The node list without the app's services: an empty grid whose content is made scrollable here.
  auto scene = s.make("TvProxyPage { width: 1280; height: 620 }");
  auto* page = qobject_cast<QQuickItem*>(scene.get());
  auto* grid = TvScene::findIn(page, "tvNodeGrid");
  ASSERT_TRUE(grid);
  grid->setProperty("contentHeight", 3000);
  auto* button = TvScene::findIn(page, "tvBackToTop");
  int changes = 0;
  for (double y : {0.0, 300.0, 499.0, 500.0, 800.0, 600.0, 499.5, 100.0}) {
    const bool before = page->property("backToTop").toBool();
    grid->setProperty("contentY", y);
    changes += page->property("backToTop").toBool() != before;
    EXPECT_EQ(button->isVisible(), y >= 500) << y;
  }
  EXPECT_EQ(changes, 2);
  // Its select key brings the grid back to the top (500 ms) and the button goes.
  grid->setProperty("contentY", 900);
  button->forceActiveFocus();
  s.key(Qt::Key_Select);
  EXPECT_TRUE(runUntil([&] { return grid->property("contentY").toReal() == 0; }, std::chrono::seconds(5)));
  EXPECT_FALSE(button->isVisible());
}

TEST(TvScreens, ConnectRingTurnsWhileConnectingAndStandsWhereItStopped) {
  TvScene s;
  auto scene = s.make("TvConnectButton {}");
  auto* ring = qobject_cast<QQuickItem*>(scene.get());
  auto* label = TvScene::findIn(ring, "tvConnectLabel");
  EXPECT_EQ(label->property("text").toString(), "一键加速");
  ring->setProperty("status", 1);
  EXPECT_EQ(label->property("text").toString(), "连接中...");
  EXPECT_TRUE(ring->property("turning").toBool());
  QQuickItem* turning = TvScene::findIn(ring, "tvConnectRing")->parentItem();
  ASSERT_TRUE(runUntil([&] { return turning->rotation() > 10; }));
  ring->setProperty("status", 2);
  EXPECT_EQ(label->property("text").toString(), "断开连接");
  const qreal stopped = turning->rotation();
  QTest::qWait(200);
  EXPECT_EQ(turning->rotation(), stopped);
  ring->setProperty("status", 0);
  EXPECT_FALSE(ring->property("turning").toBool());
  EXPECT_EQ(label->property("text").toString(), "一键加速");
}

TEST(TvScreens, DocumentPageScrollsByTheArrowKeysOnly) {
  TvScene s;
  auto scene = s.make("TvTermsPage {}");
  auto* page = qobject_cast<QQuickItem*>(scene.get());
  auto* flick = TvScene::findIn(page, "tvDocumentScroll");
  ASSERT_TRUE(flick);
  EXPECT_TRUE(TvScene::findIn(page, "tvDocumentText")->property("text").toString().contains("服务条款"));
  EXPECT_TRUE(runUntil([&] { return page->hasActiveFocus(); }));
  auto settle = [&] {
    QTest::qWait(300);
    return flick->property("contentY").toReal();
  };
  s.key(Qt::Key_Down);
  EXPECT_NEAR(settle(), 100, 0.5);
  s.key(Qt::Key_Down);
  EXPECT_NEAR(settle(), 200, 0.5);
  s.key(Qt::Key_Up);
  EXPECT_NEAR(settle(), 100, 0.5);
  // Other keys and repeats do not scroll it.
  s.key(Qt::Key_Right);
  s.key(Qt::Key_Select);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier, QString(), true);
  QCoreApplication::sendEvent(&s.window, &repeat);
  EXPECT_NEAR(settle(), 100, 0.5);
}

TEST(TvScreens, UpdateDialogFocusesUpgradeAndHidesLaterWhenForced) {
  TvScene s;
  for (bool force : {false, true}) {
    auto scene = s.make(QByteArray(R"(
        TvUpdateDialog {
          width: 1280; height: 720
          model: QtObject {
            property bool updateShown: true
            property bool force: )") +
                        (force ? "true" : "false") + R"(
            property string version: "9.9.9"
            property bool downloading: false
            property real progress: 0
            property int upgrades: 0
            function upgrade() { upgrades++; downloading = true }
            function later() { updateShown = false }
          }
        })");
    auto* dialog = qobject_cast<QQuickItem*>(scene.get());
    ASSERT_TRUE(runUntil([&] { return TvScene::findIn(dialog, "tvUpdateNow") != nullptr; }));
    EXPECT_EQ(TvScene::findIn(dialog, "tvUpdateLater")->isVisible(), !force);
    QQuickItem* now = TvScene::findIn(dialog, "tvUpdateNow");
    EXPECT_TRUE(runUntil([&] { return now->hasActiveFocus(); }, std::chrono::seconds(5)));
    s.key(Qt::Key_Select);
    QObject* model = dialog->property("model").value<QObject*>();
    EXPECT_EQ(model->property("upgrades").toInt(), 1);
    EXPECT_EQ(TvScene::findIn(dialog, "tvUpdateTitle")->property("text").toString(), "正在更新");
    EXPECT_TRUE(TvScene::findIn(dialog, "tvUpdateProgress")->isVisible());
  }
}

TEST(TvScreens, AuthorizeLoginApprovesAndClosesTwoPagesOrCancelsOne) {
  for (bool approve : {true, false}) {
    TvScene s;
    // The scanner's page and the authorize page over the page it was opened from.
    auto scene = s.make(R"(
        StackView {
          width: 750; height: 1082
          initialItem: Item { objectName: "home" }
          Component { id: scannerPage; Item {} }
          Component.onCompleted: {
            push(scannerPage, {}, StackView.Immediate)
            push("qrc:/qt/qml/Vantorel/Ui/AuthorizeLoginPage.qml", {}, StackView.Immediate)
          }
        })");
    auto* stack = qobject_cast<QQuickItem*>(scene.get());
    ASSERT_TRUE(runUntil([&] { return stack->property("depth").toInt() == 3; }));
    auto* authorize = TvScene::findIn(stack, "authorizeLoginPage");
    ASSERT_TRUE(authorize);
    const int depth = stack->property("depth").toInt();
    auto* button = TvScene::findIn(authorize, approve ? "authorizeApprove" : "authorizeCancel");
    ASSERT_TRUE(runUntil([&] { return button->isVisible() && button->width() > 0; }));
    QTest::mouseClick(&s.window, Qt::LeftButton, Qt::NoModifier,
                      button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    EXPECT_TRUE(runUntil([&] { return stack->property("depth").toInt() == depth - (approve ? 2 : 1); }));
    // The approval sends the code ("" when the scan had none); a cancel sends nothing.
    EXPECT_EQ(s.flows.verified, approve ? QStringList{""} : QStringList{});
  }
}

TEST(TvButtonSound, PreparedFromTheAssetNeverPlayedAndQuietWithoutIt) {
  QTemporaryDir assets;
  crypto::setAssetRoot(assets.path());
  ButtonSound& sound = ButtonSound::instance();
  EXPECT_FALSE(sound.prepareButtonSound());  // no asset: nothing kept, no error
  EXPECT_FALSE(sound.prepared());
  QDir(assets.path()).mkpath("audio");
  QFile mp3(assets.filePath("audio/tv_button.mp3"));
  ASSERT_TRUE(mp3.open(QIODevice::WriteOnly));
  mp3.write(QByteArray(64, '\0'));
  mp3.close();
  EXPECT_TRUE(sound.prepareButtonSound());
  EXPECT_TRUE(sound.prepared());
  EXPECT_FALSE(sound.playing());
  // The read ends (this file is no sound) before the test does, so no reader outlives it.
  EXPECT_TRUE(runUntil([&] { return !sound.loading(); }));
  // Prepared with the library opened on the pool: the same outcome, with the asset (another file:
  // Qt Multimedia keeps the source it could not decode) and without it.
  for (const bool withAsset : {true, false}) {
    QTemporaryDir other;
    crypto::setAssetRoot(other.path());
    if (withAsset) {
      QDir(other.path()).mkpath("audio");
      QFile again(other.filePath("audio/tv_button.mp3"));
      ASSERT_TRUE(again.open(QIODevice::WriteOnly));
      again.write(QByteArray(64, '\0'));
    }
    std::optional<bool> prepared;
    spawn([](ButtonSound& s, std::optional<bool>& out) -> Task<> {
      auto soon = s.prepareButtonSoundSoon();
      out = co_await std::move(soon);
    }(sound, prepared));
    ASSERT_TRUE(runUntil([&] { return prepared.has_value(); }));
    EXPECT_EQ(*prepared, withAsset);
    EXPECT_TRUE(runUntil([&] { return !sound.loading(); }));
  }
  crypto::setAssetRoot({});
}

}  // namespace
}  // namespace vantorel::app::ui

#include "tv_test.moc"
