// The screens' layer on a real Qt Quick window (offscreen platform, software renderer): the app
// root with fake flows, driven by mouse and keys like a user.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <optional>

#include "crypto/asset_images.h"
#include "desktop/render_pauser.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/country_region_table.h"
#include "runtime/async.h"
#include "testing/loop.h"
#include "ui/picture_items.h"
#include "ui/root_window.h"
#include "ui/ui_host.h"

namespace vantorel::app::ui {
namespace {

using testing::runUntil;

// The account flows as the login page calls them.
class FakeFlows : public QObject {
  Q_OBJECT

 public:
  int emailLogins = 0;
  int qrRefreshes = 0;
  int mainPageOpenings = 0;
  Q_INVOKABLE void loginWithEmail() { ++emailLogins; }
  Q_INVOKABLE void openMainPage() { ++mainPageOpenings; }
  Q_INVOKABLE void startQrLogin() {}
  Q_INVOKABLE void refreshQr() { ++qrRefreshes; }
};

QByteArray pngOf(QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The app root in a window of the given width, with a login controller and fake flows.
struct Screens {
  // fixedSize: the window set up as start-up does, before the screens are made.
  explicit Screens(int width = 1000, bool hold = false, QSize fixedSize = {}) {
    window.resize(width, 680 * width / 1000);
    root.emplace(&window);
    if (hold) root->holdFirstFrame();
    if (fixedSize.isValid()) root->initWindow(fixedSize);
    QObject::connect(&*root, &RootWindow::firstFrameSwapped, [this] { ++framesSwapped; });
    login = &registry.put(
        std::make_unique<pages::LoginController>([]() -> Task<std::optional<std::string>> { co_return std::nullopt; },
                                                 [](pages::LoginController&) -> Task<> { co_return; }),
        true);
    AppRootServices s;
    s.registry = &registry;
    s.accountFlows = &flows;
    s.initialPage = []() -> Task<ShellPage> { co_return ShellPage::login; };
    root->load(std::move(s));
    if (!hold) {
      window.show();
      EXPECT_TRUE(runUntil([this] { return window.isExposed() && root->rootItem()->width() > 0; }));
    }
  }
  ~Screens() { root.reset(); }

  UiHost& host() { return root->uiHost(); }

  // A QML snippet made in the screens' engine (the module and the singletons imported).
  std::unique_ptr<QObject> make(const QByteArray& body) {
    QQmlComponent c(root->engine());
    c.setData("import Vantorel.Ui.Native\nimport QtQuick\nimport Vantorel.Ui\n" + body, QUrl("qrc:/test.qml"));
    std::unique_ptr<QObject> o(c.create());
    EXPECT_TRUE(o) << c.errorString().toStdString();
    if (auto* item = qobject_cast<QQuickItem*>(o.get())) item->setParentItem(root->rootItem());
    return o;
  }

  // The first item of that name in the visual tree (delegates are not QObject children).
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (item->objectName() == name) return item;
    for (QQuickItem* c : item->childItems())
      if (QQuickItem* found = findIn(c, name)) return found;
    return nullptr;
  }
  QQuickItem* find(const char* objectName) const { return findIn(root->rootItem(), QString::fromLatin1(objectName)); }

  void click(QQuickItem* item, QPointF at = {-1, -1}) {
    ASSERT_TRUE(item);
    const QPointF local = at.x() < 0 ? QPointF(item->width() / 2, item->height() / 2) : at;
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, item->mapToScene(local).toPoint());
  }

  void type(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(&window, *c);
  }

  QStringList toastTexts() {
    QStringList out;
    for (const QVariant& v : host().toasts()) out << v.toMap().value("text").toString();
    return out;
  }

  QQuickWindow window;
  pages::ControllerRegistry registry;
  std::optional<RootWindow> root;
  pages::LoginController* login = nullptr;
  FakeFlows flows;
  int framesSwapped = 0;
};

TEST(Ui, DocumentsOpenInTheDialogAndThePhonePages) {
  Screens s;
  // The phone page with the build's own terms document.
  auto page = s.make("MobileTermsPage { width: 400; height: 700 }");
  auto* text = Screens::findIn(qobject_cast<QQuickItem*>(page.get()), "documentText");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->property("text").toString().contains("服务条款"));
  EXPECT_EQ(text->property("textFormat").toInt(), Qt::RichText);
  // The PC dialog: open, then closed by its icon.
  auto* model = s.root->engine()->rootContext()->contextProperty("documentDialog").value<QObject*>();
  ASSERT_TRUE(model);
  QMetaObject::invokeMethod(model, "open", Q_ARG(QString, "隐私政策"), Q_ARG(QString, "privacy.md"));
  QQuickItem* dialog = s.find("documentDialog");
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(runUntil([&] { return dialog->isVisible(); }));
  EXPECT_TRUE(s.find("documentBody")->property("text").toString().contains("隐私政策"));
  s.click(s.find("documentClose"));
  EXPECT_TRUE(runUntil([&] { return !dialog->isVisible(); }));
}

TEST(Ui, TvFocusableTakesFocusMovesAndSelectsOnKeyDownOnly) {
  Screens s;
  auto scene = s.make(R"(
      Item {
        width: 600; height: 200
        TvFocusable {
          objectName: "tvA"; x: 0; y: 0; width: 100; height: 50
          property int hits: 0
          onSelected: hits++
          Rectangle { objectName: "tvAChild"; width: 40; height: 20 }
        }
        TvFocusable { objectName: "tvB"; x: 300; y: 10; width: 100; height: 50; cornerRadius: 12; autofocus: true }
        TvPageFrame { objectName: "tvFrame"; visible: false }
      })");
  auto* root = qobject_cast<QQuickItem*>(scene.get());
  QQuickItem* a = Screens::findIn(root, "tvA");
  QQuickItem* b = Screens::findIn(root, "tvB");
  ASSERT_TRUE(a && b);
  // Autofocus after 1 s, not at once. The glow is made with the first highlight, around the frame.
  EXPECT_FALSE(b->hasActiveFocus());
  EXPECT_EQ(Screens::findIn(b, "tvFocusGlow"), nullptr);
  EXPECT_TRUE(runUntil([&] { return b->hasActiveFocus(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(Screens::findIn(b, "tvFocusHighlight")->isVisible());
  EXPECT_FALSE(Screens::findIn(a, "tvFocusHighlight")->isVisible());
  QQuickItem* glowB = Screens::findIn(b, "tvFocusGlow");
  ASSERT_TRUE(glowB);
  EXPECT_TRUE(glowB->isVisible());
  EXPECT_DOUBLE_EQ(glowB->property("cornerRadius").toDouble(), 12.0 + 3.0);
  EXPECT_EQ(glowB->size(), Screens::findIn(b, "tvFocusHighlight")->size());
  EXPECT_EQ(Screens::findIn(a, "tvFocusGlow"), nullptr);
  // The direction keys move to the nearest wrapper that way; none further right.
  QTest::keyClick(&s.window, Qt::Key_Right);
  EXPECT_TRUE(b->hasActiveFocus());
  QTest::keyClick(&s.window, Qt::Key_Left);
  EXPECT_TRUE(a->hasActiveFocus());
  // The glow follows the highlight; the one made stays for the next.
  EXPECT_FALSE(glowB->isVisible());
  EXPECT_EQ(Screens::findIn(b, "tvFocusGlow"), glowB);
  ASSERT_TRUE(Screens::findIn(a, "tvFocusGlow"));
  EXPECT_TRUE(Screens::findIn(a, "tvFocusGlow")->isVisible());
  // The select key: its key-down once; repeats and the key-up do nothing.
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Select, Qt::NoModifier);
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Select, Qt::NoModifier, QString(), true);
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Select, Qt::NoModifier);
  for (QKeyEvent* e : {&down, &repeat, &repeat, &up}) QCoreApplication::sendEvent(&s.window, e);
  EXPECT_EQ(a->property("hits").toInt(), 1);
  QTest::keyClick(&s.window, Qt::Key_Return);  // the desktop's select key
  EXPECT_EQ(a->property("hits").toInt(), 2);
  // Default inner spacing: 6 units on every side.
  EXPECT_DOUBLE_EQ(Screens::findIn(a, "tvAChild")->mapToItem(a, QPointF(0, 0)).x(), 6.0);
  // The TV page frame is the TV canvas.
  QQuickItem* frame = Screens::findIn(root, "tvFrame");
  EXPECT_DOUBLE_EQ(frame->width(), 1280.0);
  EXPECT_DOUBLE_EQ(frame->height(), 720.0);
}

TEST(Ui, TvQrPanelOverlaysAndItsRetryByKeyOrTap) {
  Screens s;
  auto scene = s.make(R"(
      TvQrLoginPanel {
        qrContent: "vantorel-tv-code"; validityMinutes: 5
        property int refreshes: 0
        onRefresh: refreshes++
      })");
  auto* panel = qobject_cast<QQuickItem*>(scene.get());
  EXPECT_EQ(Screens::findIn(panel, "tvQrValidity")->property("text").toString(), "二维码5分钟内有效");
  EXPECT_FALSE(Screens::findIn(panel, "tvQrExpired")->isVisible());
  panel->setProperty("expired", true);
  QQuickItem* retry = Screens::findIn(panel, "tvQrRetry");
  ASSERT_TRUE(retry);
  EXPECT_TRUE(Screens::findIn(panel, "tvQrExpired")->isVisible());
  // The focus stays where it was when the code expires; the select key on the button refreshes,
  // and so does a tap.
  EXPECT_FALSE(retry->hasActiveFocus());
  retry->forceActiveFocus();
  QTest::keyClick(&s.window, Qt::Key_Select);
  EXPECT_EQ(panel->property("refreshes").toInt(), 1);
  s.click(retry);
  EXPECT_EQ(panel->property("refreshes").toInt(), 2);
  panel->setProperty("expired", false);
  panel->setProperty("scanned", true);
  EXPECT_TRUE(Screens::findIn(panel, "tvQrScanned")->isVisible());
}

// The proxy-list buttons run their action once their animation has ended, and a tap during the
// animation is ignored; the phone's latency button grows as a whole on the way.
TEST(Ui, ProxyListButtonsRunTheirActionAfterTheAnimationOnce) {
  struct Case {
    const char* type;
    int durationMs;    // until the action
    bool scalesWhole;  // the button itself grows
  } cases[] = {
      {"PcRefreshButton", 1000, false},
      {"PcLatencyTestButton", 400, false},
      {"RefreshButton", 800, false},
      {"LatencyTestButton", 1000, true},
  };
  Screens s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto scene = s.make(QByteArray(c.type) + " { property int taps: 0; onTap: taps++ }");
    auto* button = qobject_cast<QQuickItem*>(scene.get());
    ASSERT_TRUE(button);
    QElapsedTimer clock;
    clock.start();
    s.click(button);
    QTest::qWait(100);
    s.click(button);  // during the animation: ignored
    double largest = 1.0;
    qint64 tappedAt = -1;
    EXPECT_TRUE(runUntil(
        [&] {
          largest = std::max(largest, button->scale());
          if (tappedAt < 0 && button->property("taps").toInt() > 0) tappedAt = clock.elapsed();
          return tappedAt >= 0;
        },
        std::chrono::seconds(10)));
    EXPECT_GE(tappedAt, c.durationMs * 9 / 10);
    QTest::qWait(c.durationMs + 200);
    EXPECT_EQ(button->property("taps").toInt(), 1);
    if (c.scalesWhole) {
      EXPECT_GT(largest, 1.2);
      EXPECT_DOUBLE_EQ(button->scale(), 1.0);
    }
    // Idle again: the next tap animates and runs once more.
    s.click(button);
    EXPECT_TRUE(runUntil([&] { return button->property("taps").toInt() == 2; }, std::chrono::seconds(10)));
  }
}

TEST(Ui, MobileLoginFormFieldsClearsAndErrorLines) {
  Screens s;
  s.login->setLoginEmail("saved@vantorel.test");
  auto made = s.make(R"(
      MobileLoginForm {
        controller: UiHost.controller("LoginController")
        width: 600
        property int logins: 0
        property int registrations: 0
        onLogin: logins++
        onRegister: registrations++
      })");
  auto* form = qobject_cast<QQuickItem*>(made.get());
  QQuickItem* email = Screens::findIn(Screens::findIn(form, "emailBox"), "field");
  QQuickItem* password = Screens::findIn(Screens::findIn(form, "passwordBox"), "field");
  ASSERT_TRUE(email && password);
  EXPECT_EQ(email->property("text").toString(), "saved@vantorel.test");
  EXPECT_EQ(form->property("focusedField").toInt(), -1);
  // A tap picks the field (its clear icon shows); typing goes to the controller at once.
  s.click(password);
  EXPECT_EQ(form->property("focusedField").toInt(), 1);
  EXPECT_TRUE(Screens::findIn(Screens::findIn(form, "passwordBox"), "clear")->isVisible());
  EXPECT_FALSE(Screens::findIn(Screens::findIn(form, "emailBox"), "clear")->isVisible());
  s.type("pw");
  EXPECT_EQ(s.login->loginPassword(), "pw");
  s.click(email);
  EXPECT_EQ(form->property("focusedField").toInt(), 0);
  int notified = 0;
  s.login->addListener([&] { ++notified; });
  s.click(Screens::findIn(Screens::findIn(form, "emailBox"), "clear"));
  EXPECT_EQ(s.login->loginEmail(), "");
  EXPECT_EQ(email->property("text").toString(), "");
  EXPECT_EQ(notified, 1);
  // A refused login: both error lines, for as long as the form lives.
  EXPECT_FALSE(Screens::findIn(form, "emailError")->isVisible());
  s.click(Screens::findIn(form, "mobileLoginButton"));
  EXPECT_EQ(form->property("logins").toInt(), 1);
  QMetaObject::invokeMethod(form, "loginFailed");
  EXPECT_TRUE(Screens::findIn(form, "emailError")->isVisible());
  EXPECT_TRUE(Screens::findIn(form, "passwordError")->isVisible());
  s.click(Screens::findIn(form, "registerLink"));
  EXPECT_EQ(form->property("registrations").toInt(), 1);
}

TEST(Ui, DesignUnitsFollowTheWindowWidth) {
  Screens s(1000);
  auto probe = s.make("AppText { property real box: Scale.u(32); size: 36 }");
  struct Case {
    int width;
    double box, font;
  } cases[] = {{1000, 32, 36}, {500, 16, 18}, {1000, 32, 36}};
  for (const auto& c : cases) {
    s.window.resize(c.width, 680);
    ASSERT_TRUE(runUntil([&] { return s.root->rootItem()->width() == c.width; }));
    EXPECT_DOUBLE_EQ(probe->property("box").toDouble(), c.box) << c.width;
    EXPECT_EQ(probe->property("font").value<QFont>().pixelSize(), c.font) << c.width;
  }
}

TEST(Ui, PicturesNotHeldTakeNoSpace) {
  crypto::assetImageBytes().insert(QStringLiteral("test_wide.png"), pngOf({200, 50}));
  Screens s;
  auto held = s.make("AssetImage { name: \"test_wide.png\"; designWidth: 56 }");
  auto missing = s.make("AssetImage { name: \"no_such.png\"; designWidth: 56 }");
  auto noFlag = s.make("FlagImage { code: \"ZZZ\"; designWidth: 24 }");
  auto flag = s.make("FlagImage { code: \"CHN\"; designWidth: 24 }");
  EXPECT_TRUE(held->property("held").toBool());
  EXPECT_DOUBLE_EQ(held->property("aspect").toDouble(), 0.25);
  EXPECT_DOUBLE_EQ(held->property("width").toDouble(), 56);
  EXPECT_DOUBLE_EQ(held->property("height").toDouble(), 14);
  for (QObject* o : {missing.get(), noFlag.get()}) {
    EXPECT_EQ(o->property("width").toDouble(), 0);
    EXPECT_EQ(o->property("height").toDouble(), 0);
  }
  // Made before its box had a size, the picture asked for 1 pixel first: once laid out it shows
  // the decoded picture at its size, not that placeholder.
  ASSERT_TRUE(runUntil([&] { return held->property("status").toInt() == 1; }));  // Image.Ready
  auto* heldItem = qobject_cast<QQuickItem*>(held.get());
  const QPoint middle = heldItem->mapToScene(QPointF(28, 7)).toPoint();
  EXPECT_TRUE(runUntil([&] { return s.window.grabWindow().pixelColor(middle) == QColor(Qt::red); }));
  EXPECT_EQ(held->property("sourceSize").toSize().width(), 112);
  AssetImageProvider assets;
  QSize full;
  EXPECT_EQ(assets.requestImage("test_wide.png", &full, QSize(1, 0)).size(), QSize(1, 1));
  EXPECT_EQ(full, QSize(200, 50));
  const QImage shown = assets.requestImage("test_wide.png", &full, QSize(112, 0));
  EXPECT_EQ(shown.size(), QSize(112, 28));
  EXPECT_EQ(shown.pixelColor(56, 14), QColor(Qt::red));
  EXPECT_EQ(flag->property("source").toUrl(), QUrl("image://flags/cn"));
  EXPECT_TRUE(runUntil([&] { return flag->property("status").toInt() == 1; }));  // Image.Ready
  // The provider draws the flag set's file at the asked size; other ids draw nothing.
  FlagImageProvider flags(flagDirectory());
  EXPECT_EQ(flags.requestImage("cn", nullptr, QSize(48, 36)).size(), QSize(48, 36));
  // The blank flag of groups and built-ins comes from the same set.
  EXPECT_EQ(s.host().flagSource(pages::kBlankFlag), QUrl("image://flags/_generic"));
  EXPECT_EQ(flags.requestImage(pages::kBlankFlag, nullptr, QSize(48, 36)).size(), QSize(48, 36));
  for (const char* id : {"qq", "CN", "..", "cn/../cn"})
    EXPECT_TRUE(flags.requestImage(id, nullptr, QSize(48, 36)).isNull()) << id;
  crypto::assetImageBytes().remove(QStringLiteral("test_wide.png"));
}

// A node card, changed as a reused delegate or a latency update changes it, draws its new inputs in
// the very next frame, as a card made with them does; so does one changed while clipped away (a
// delegate made ahead of the view) once it is moved into view.
TEST(Ui, NodeCardDrawsItsInputsInTheFrameAfterEachChange) {
  Screens s;
  for (QQuickItem* c : s.root->rootItem()->childItems()) c->setVisible(false);
  auto view = s.make("Item { x: 20; y: 100; width: 340; height: 100; clip: true }");
  auto* clip = qobject_cast<QQuickItem*>(view.get());
  const QByteArray card = "PcNodeCard { x: 10; width: 309.33; height: 86.43 }";
  auto changing = s.make(card);
  auto* item = qobject_cast<QQuickItem*>(changing.get());
  item->setParentItem(clip);
  const std::vector<std::pair<QVariantMap, bool>> steps = {
      {{{"name", "香港 0001 专线 IEPL"}, {"flagCode", "HK"}, {"latency", 40}}, false},
      {{{"latency", 1234}, {"latencyColor", QColor(0xFF, 0x6A, 0x00)}}, false},
      {{{"selected", true}}, false},
      {{{"flagCode", "DE"}}, false},
      {{{"name", "日本 1496 专线 IEPL"}, {"flagCode", "JP"}, {"latency", 77}, {"selected", false}}, true},
      {{{"latency", 88}}, true},
  };
  QVariantMap inputs;
  QImage before;
  for (const auto& [change, clipped] : steps) {
    const QString what = QVariant(change).toJsonDocument().toJson(QJsonDocument::Compact);
    if (clipped) {
      item->setY(clip->height() + 20);
      s.window.grabWindow();
    }
    for (auto it = change.begin(); it != change.end(); ++it) {
      item->setProperty(it.key().toUtf8(), it.value());
      inputs[it.key()] = it.value();
    }
    if (clipped) {
      s.window.grabWindow();  // a frame with the changed card out of view
      item->setY(0);
    }
    const QImage shown = s.window.grabWindow();
    EXPECT_NE(shown, before) << what.toStdString();
    before = shown;
    item->setVisible(false);
    auto fresh = s.make(card);
    auto* freshItem = qobject_cast<QQuickItem*>(fresh.get());
    freshItem->setParentItem(clip);
    for (auto it = inputs.begin(); it != inputs.end(); ++it) freshItem->setProperty(it.key().toUtf8(), it.value());
    EXPECT_EQ(shown, s.window.grabWindow()) << what.toStdString();
    fresh.reset();
    item->setVisible(true);
  }
}

TEST(Ui, ToastsKeepSingleOrReplaceTheirTag) {
  Screens s;
  UiHost& h = s.host();
  h.showToast("a", "", false);
  h.showToast("b", "net", false);
  h.showToast("c", "net", false);
  EXPECT_EQ(s.toastTexts(), (QStringList{"a", "c"}));
  h.showToast("d");  // keep-single by default
  EXPECT_EQ(s.toastTexts(), QStringList{"d"});
  ASSERT_TRUE(runUntil([&] { return s.find("toast") != nullptr; }));
  EXPECT_EQ(s.find("toast")->property("text").toString(), "d");
  h.showToast("e", "", false, 100);
  EXPECT_TRUE(runUntil([&] { return s.toastTexts() == QStringList{"d"}; }, std::chrono::seconds(10)));
  h.dismissToast("");
  EXPECT_TRUE(runUntil([&] { return s.toastTexts().isEmpty(); }, std::chrono::seconds(10)));
  // A notice stays beside the toasts that follow it; a second notice replaces it.
  h.notice("why");
  h.showToast("f");
  EXPECT_EQ(s.toastTexts(), (QStringList{"why", "f"}));
  h.notice("why now");
  EXPECT_EQ(s.toastTexts(), (QStringList{"f", "why now"}));
}

// Each screen state as it is first made: the values it starts with and what it starts.
TEST(Ui, ScreenStatesStartAsTheirSetUpSays) {
  Screens s;
  struct Case {
    const char* component;   // made in the screens' engine
    const char* objectName;  // "" for the made object itself
    const char* property;
    QVariant expected;
  };
  const Case cases[] = {
      {"PcWindowButtons {}", "", "hovered", -1},
      {"PcWindowButtons {}", "minimizeButton", "name", QStringLiteral("pc_window_min.png")},
      {"PcWindowButtons {}", "closeButton", "name", QStringLiteral("pc_window_close.png")},
      {"import Vantorel.Ui.Main\nPcModeDropDown { items: [\"a\", \"b\"] }", "", "isOpen", false},
      {"import Vantorel.Ui.Main\nPcModeDropDown { items: [\"a\", \"b\"] }", "", "chosenIndex", 0},
      {"import Vantorel.Ui.Main\nPcMainPage {}", "", "selectedTab", 0},
      {"PcLoginPage {}", "versionText", "text", QString()},
      {"StatusDialogContent {}", "", "status", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.component) + " " + c.objectName + "." + c.property);
    std::unique_ptr<QObject> made = s.make(c.component);
    ASSERT_TRUE(made);
    QObject* target = made.get();
    if (*c.objectName) {
      auto* item = qobject_cast<QQuickItem*>(made.get());
      target = item ? Screens::findIn(item, QString::fromLatin1(c.objectName)) : nullptr;
      ASSERT_TRUE(target);
    }
    EXPECT_EQ(target->property(c.property), c.expected);
  }

  // The working picture turns once every 2 s without end while the status is "working".
  std::unique_ptr<QObject> status = s.make("StatusDialogContent { status: 0 }");
  ASSERT_TRUE(status);
  QObject* turn = nullptr;
  for (QObject* o : status->findChildren<QObject*>())
    if (QByteArray(o->metaObject()->className()).contains("RotationAnimator")) turn = o;
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->property("duration").toInt(), 2000);
  EXPECT_EQ(turn->property("from").toDouble(), 0.0);
  EXPECT_EQ(turn->property("to").toDouble(), 360.0);
  EXPECT_EQ(turn->property("loops").toInt(), -1);  // Animation.Infinite
  EXPECT_TRUE(turn->property("running").toBool());
}

TEST(Ui, ConfirmDialogAnswersByButtonAndNoneOutside) {
  Screens s;
  struct Case {
    const char* target;  // objectName clicked; nullptr: the barrier's corner, outside the card
    std::optional<bool> answer;
  } cases[] = {{nullptr, std::nullopt}, {"commonDialogConfirm", true}, {"commonDialogCancel", false}};
  for (const auto& c : cases) {
    std::optional<std::optional<bool>> got;
    spawn([](UiHost& h, std::optional<std::optional<bool>>& out) -> Task<> {
      auto asked = h.showCommonDialog("提示", "确定吗？");
      out = co_await std::move(asked);
    }(s.host(), got));
    ASSERT_TRUE(runUntil([&] { return s.find("commonDialogBarrier")->isVisible(); }));
    if (c.target) {
      s.click(s.find(c.target));
    } else {
      s.click(s.find("commonDialogBarrier"), {5, 5});
    }
    ASSERT_TRUE(runUntil([&] { return got.has_value(); })) << (c.target ? c.target : "outside");
    EXPECT_EQ(*got, c.answer) << (c.target ? c.target : "outside");
    EXPECT_FALSE(s.find("commonDialogBarrier")->isVisible());
  }
}

TEST(Ui, FirstFrameWaitsForTheRelease) {
  Screens s(1000, /*hold=*/true);
  s.root->initWindow(QSize(1000, 680));
  testing::runFor(std::chrono::milliseconds(500));
  EXPECT_FALSE(s.window.isVisible());
  EXPECT_EQ(s.framesSwapped, 0);
  s.root->releaseFirstFrame();
  EXPECT_TRUE(s.window.isVisible());
  EXPECT_EQ(s.window.minimumSize(), QSize(1000, 680));
  EXPECT_EQ(s.window.maximumSize(), QSize(1000, 680));
  EXPECT_TRUE(runUntil([&] { return s.framesSwapped == 1; }));
}

// The document and update dialogs, the loading overlay, the status dialog and the confirmation
// dialog, which the first frame never shows, are made after it; any of them asked for before it
// is made and shown at once.
TEST(Ui, DialogsNotShownWaitForTheFirstFrameUnlessAskedFor) {
  const char* const kOverlays[] = {"loadingOverlay", "statusDialog", "commonDialogBarrier"};
  auto loaded = [](Screens& s, const char* loader) {
    QQuickItem* l = s.find(loader);
    return l && l->property("item").value<QQuickItem*>() != nullptr;
  };
  {
    Screens s(1000, /*hold=*/true, QSize(1000, 680));
    EXPECT_FALSE(loaded(s, "documentDialogLoader"));
    EXPECT_FALSE(loaded(s, "updateDialogsLoader"));
    for (const char* name : kOverlays) EXPECT_EQ(s.find(name), nullptr) << name;
    EXPECT_EQ(s.find("documentDialog"), nullptr);
    s.root->releaseFirstFrame();
    ASSERT_TRUE(runUntil([&] { return s.framesSwapped == 1; }));
    EXPECT_TRUE(runUntil([&] { return loaded(s, "documentDialogLoader") && loaded(s, "updateDialogsLoader"); }));
    QQuickItem* dialog = s.find("documentDialog");
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->isVisible());
    for (const char* name : kOverlays) {
      ASSERT_TRUE(s.find(name)) << name;
      EXPECT_FALSE(s.find(name)->isVisible()) << name;
    }
  }
  {
    // Asked for before the first frame: each is there and shown without a turn of the loop.
    Screens s(1000, /*hold=*/true, QSize(1000, 680));
    s.host().showLoading("加载中", 0);
    s.host().showStatusDialog(QStringLiteral("已连接"), 1, 0);
    spawn([](UiHost& h) -> Task<> {
      auto asked = h.showCommonDialog("提示", "确定吗？");
      co_await std::move(asked);
    }(s.host()));
    for (const char* name : kOverlays) {
      ASSERT_TRUE(s.find(name)) << name;
      EXPECT_TRUE(s.find(name)->isVisible()) << name;
    }
    EXPECT_EQ(s.framesSwapped, 0);
    s.host().finishCommonDialog(-1);
  }
  {
    Screens s(1000, /*hold=*/true, QSize(1000, 680));
    auto* model = s.root->engine()->rootContext()->contextProperty("documentDialog").value<QObject*>();
    ASSERT_TRUE(model);
    QMetaObject::invokeMethod(model, "open", Q_ARG(QString, "隐私政策"), Q_ARG(QString, "privacy.md"));
    QQuickItem* dialog = s.find("documentDialog");
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(s.framesSwapped, 0);
  }
}

TEST(Ui, HeldScreensAreLaidOutAtTheWindowSizeBeforeItShows) {
  // As start-up makes them: the window sized and held, then the screens; nothing is shown yet.
  Screens s(1000, /*hold=*/true, QSize(1280, 720));
  auto probe = s.make("AppText { property real box: Scale.u(32); size: 36 }");
  EXPECT_FALSE(s.window.isVisible());
  EXPECT_EQ(s.root->rootItem()->width(), 1280);
  EXPECT_DOUBLE_EQ(probe->property("box").toDouble(), 32 * 1.28);
  s.root->releaseFirstFrame();
  ASSERT_TRUE(runUntil([&] { return s.framesSwapped == 1; }));
  EXPECT_DOUBLE_EQ(probe->property("box").toDouble(), 32 * 1.28);
}

TEST(Ui, PausedRenderingDrawsNoFrames) {
  int frames = 0;  // outlives the window, which draws once more as it goes
  Screens s;
  ASSERT_TRUE(runUntil([&] { return s.framesSwapped == 1; }));
  QObject::connect(&s.window, &QQuickWindow::frameSwapped, [&] { ++frames; });
  auto& pauser = desktop::RenderPauser::instance();
  pauser.pauseRendering();
  s.host().showToast("while paused");
  testing::runFor(std::chrono::milliseconds(500));
  EXPECT_EQ(frames, 0);
  pauser.restoreRendering();
  EXPECT_TRUE(runUntil([&] { return frames > 0; }));
}

TEST(Ui, CloseButtonLeavesTheDecisionToStartUp) {
  Screens s;
  int asked = 0;
  s.root->onCloseRequested = [&] { ++asked; };
  s.window.close();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(s.window.isVisible());
}

TEST(Ui, LoginButtonChecksTheFormFirst) {
  Screens s;
  ASSERT_TRUE(runUntil([&] { return s.find("loginButton") != nullptr; }));
  QQuickItem* button = s.find("loginButton");
  QQuickItem* emailInput = s.find("emailBox")->findChild<QQuickItem*>("input");
  QQuickItem* passwordInput = s.find("passwordBox")->findChild<QQuickItem*>("input");

  // Nothing typed: only the e-mail is asked for.
  s.click(button);
  EXPECT_EQ(s.toastTexts(), QStringList{"请输入邮箱"});

  s.click(emailInput);
  s.type("demo@vantorel.test");
  EXPECT_EQ(s.login->loginEmail(), "demo@vantorel.test");
  s.click(button);
  EXPECT_EQ(s.toastTexts(), QStringList{"请输入密码"});

  // Spaces count as a password.
  s.click(passwordInput);
  s.type("  ");
  s.click(button);
  EXPECT_EQ(s.flows.emailLogins, 1);

  // The clear icon shows only while its field has the focus, and empties field and controller.
  s.click(emailInput);
  QQuickItem* clear = s.find("emailBox")->findChild<QQuickItem*>("clearIcon");
  ASSERT_TRUE(runUntil([&] { return clear->isVisible(); }));
  EXPECT_FALSE(s.find("passwordBox")->findChild<QQuickItem*>("clearIcon")->isVisible());
  s.click(clear);
  EXPECT_EQ(s.login->loginEmail(), "");
  s.click(button);
  EXPECT_EQ(s.toastTexts(), QStringList{"请输入邮箱"});
  EXPECT_EQ(s.flows.emailLogins, 1);
}

TEST(Ui, QrPanelShowsTheCodeAndItsOverlays) {
  Screens s;
  ASSERT_TRUE(runUntil([&] { return s.find("cornerIcon") != nullptr; }));
  s.click(s.find("cornerIcon"));
  ASSERT_TRUE(runUntil([&] { return s.find("qrPanel")->isVisible(); }));
  s.login->qrContent = R"({"deviceCode":"dc-123","deviceName":""})";
  s.login->qrValidityMinutes = 0;
  s.login->update();
  EXPECT_EQ(s.find("qrImage")->findChild<QQuickItem*>()->property("text").toString(),
            QString::fromStdString(s.login->qrContent));
  EXPECT_EQ(s.find("qrCaption")->property("text").toString(), "二维码0分钟内有效");

  s.login->onQrExpired();
  ASSERT_TRUE(runUntil([&] { return s.find("qrExpiredOverlay")->isVisible(); }));
  EXPECT_EQ(s.find("qrCaption")->property("text").toString(), "二维码已失效，请刷新重试");
  s.click(s.find("qrExpiredOverlay")->findChild<QQuickItem*>("overlayButton"));
  EXPECT_EQ(s.flows.qrRefreshes, 1);
  EXPECT_TRUE(runUntil([&] { return !s.find("qrExpiredOverlay")->isVisible(); }));
  EXPECT_EQ(s.find("qrCaption")->property("text").toString(), "二维码0分钟内有效");

  // Scanned: the overlay at once, the main page a second later.
  s.login->onQrScanned();
  EXPECT_TRUE(s.find("qrScannedOverlay")->isVisible());
  EXPECT_EQ(s.flows.mainPageOpenings, 0);
  EXPECT_TRUE(runUntil([&] { return s.flows.mainPageOpenings == 1; }));
}

// The modules read back by an independent decoder (zbarimg).
TEST(Ui, QrCodesDecode) {
  QTemporaryDir dir;
  const QByteArray text = R"({"deviceCode":"3f9a-77c1","deviceName":""})";
  const QrModules m = encodeQr(text);
  ASSERT_GT(m.width, 0);
  // 43 bytes: more than version 2 holds at level L (32), so version 3, 29 modules.
  EXPECT_EQ(m.width, 29);
  const int cell = 8, margin = 4 * cell;
  QImage image(m.width * cell + 2 * margin, m.width * cell + 2 * margin, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < m.width; ++y)
    for (int x = 0; x < m.width; ++x)
      if (m.dark[static_cast<size_t>(y) * m.width + x])
        for (int dy = 0; dy < cell; ++dy)
          for (int dx = 0; dx < cell; ++dx)
            image.setPixel(margin + x * cell + dx, margin + y * cell + dy, qRgb(0, 0, 0));
  const QString file = dir.filePath("qr.png");
  ASSERT_TRUE(image.save(file));
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", file});
  ASSERT_TRUE(zbar.waitForFinished(30000));
  EXPECT_EQ(zbar.readAllStandardOutput().trimmed(), text);
  EXPECT_EQ(encodeQr({}).width, 0);
}

// A picture decoded ahead serves the first request, once: at its own size as it is, at another
// scaled; a box still without a size leaves it there.
TEST(Ui, APictureDecodedAheadServesOneRequestAtItsSize) {
  auto png = [](QColor color) {
    QImage image(200, 50, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes;
  };
  const QString id = QStringLiteral("test_ahead.png");
  auto& bytes = crypto::assetImageBytes();
  auto colourOf = [&](const QSize& requested) {
    AssetImageProvider assets;  // a cache of its own each time
    QSize full;
    const QImage image = assets.requestImage(id, &full, requested);
    EXPECT_EQ(full, QSize(200, 50));
    return image.size() == QSize(1, 1) ? QColor() : image.pixelColor(image.width() / 2, image.height() / 2);
  };
  // The bytes change after the decode ahead: a request served from it shows the picture before.
  struct Step {
    const char* what;
    QSize requested;
    QColor shown;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"its own size, then again", {{"taken", QSize(200, 0), Qt::red}, {"taken once", QSize(200, 0), Qt::blue}}},
      {"no size at all", {{"taken", QSize(), Qt::red}}},
      {"a box without a size first", {{"blank", QSize(1, 0), QColor()}, {"still there", QSize(200, 50), Qt::red}}},
      {"another size first", {{"scaled from it", QSize(100, 0), Qt::red}, {"taken once", QSize(200, 0), Qt::blue}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bytes.insert(id, png(Qt::red));
    decodeAssetImagesAhead({id, QStringLiteral("no_such.png")});
    bytes.insert(id, png(Qt::blue));
    for (const Step& step : c.steps) EXPECT_EQ(colourOf(step.requested), step.shown) << step.what;
  }
  bytes.remove(id);
}

// Scaled from the picture decoded ahead, a request gets what the reader's own scaled decode gives
// (a smooth scale; translucent edges blended from the premultiplied colours), to a step or two of
// a channel: the reader scales with a filter of its own.
TEST(Ui, APictureDecodedAheadScalesAsTheReaderDoes) {
  // A logo's kind of picture: colour and coverage changing smoothly, an edge fading out.
  QImage source(160, 48, QImage::Format_ARGB32);
  for (int y = 0; y < source.height(); ++y)
    for (int x = 0; x < source.width(); ++x)
      source.setPixelColor(x, y, QColor::fromRgb(x * 255 / 159, y * 255 / 47, 128, std::min(255, x * 4)));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(source.save(&buffer, "PNG"));
  const QString id = QStringLiteral("test_ahead_scaled.png");
  crypto::assetImageBytes().insert(id, png);
  struct Remove {
    QString id;
    ~Remove() { crypto::assetImageBytes().remove(id); }
  } remove{id};
  for (const QSize& requested : {QSize(80, 0), QSize(0, 12), QSize(57, 19), QSize(320, 0)}) {
    SCOPED_TRACE(QStringLiteral("%1 x %2").arg(requested.width()).arg(requested.height()).toStdString());
    QSize full;
    const QImage own = AssetImageProvider().requestImage(id, &full, requested);
    decodeAssetImagesAhead({id});
    const QImage ahead = AssetImageProvider().requestImage(id, &full, requested);
    EXPECT_EQ(full, source.size());
    ASSERT_FALSE(own.isNull());
    ASSERT_EQ(ahead.size(), own.size());
    ASSERT_EQ(ahead.format(), QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(own.format(), QImage::Format_ARGB32_Premultiplied);
    int worst = 0;
    for (int y = 0; y < own.height(); ++y) {
      const auto* a = reinterpret_cast<const QRgb*>(ahead.constScanLine(y));
      const auto* o = reinterpret_cast<const QRgb*>(own.constScanLine(y));
      for (int x = 0; x < own.width(); ++x)
        worst = std::max({worst, std::abs(qRed(a[x]) - qRed(o[x])), std::abs(qGreen(a[x]) - qGreen(o[x])),
                          std::abs(qBlue(a[x]) - qBlue(o[x])), std::abs(qAlpha(a[x]) - qAlpha(o[x]))});
    }
    EXPECT_LE(worst, 2);
  }
}

}  // namespace
}  // namespace vantorel::app::ui

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QUICK_BACKEND", "software");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QStandardPaths::setTestModeEnabled(true);
  // A QApplication, as the host makes: the library links Qt Widgets (the tray), and Qt Test's mouse
  // helpers then take the application for one.
  QApplication app(argc, argv);
  // The pictures the build made, as start-up loads them.
  vantorel::app::testing::runTask(vantorel::app::crypto::preloadImages());
  const int result = RUN_ALL_TESTS();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return result;
}

#include "ui_test.moc"
