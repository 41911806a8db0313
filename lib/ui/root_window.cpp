#include "ui/root_window.h"

#include "ui/document_dialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTextStream>
#include <QThreadPool>
#include <QVariantMap>

#include <unistd.h>
#include <cstdio>
#include <ctime>

#include "control/app_controller.h"
#include "desktop/app_preferences.h"
#include "desktop/render_pauser.h"
#include "model/device.h"
#include "pages/account_controllers.h"
#include "pages/controller_registry.h"
#include "pages/home_controller.h"
#include "runtime/console.h"
#include "runtime/errors.h"
#include "scan/qr_scan_controller.h"
#include "ui/login_page_model.h"
#include "ui/node_card.h"
#include "ui/picture_items.h"
#include "ui/scale.h"
#include "ui/tv/tv_screens.h"
#include "ui/ui_host.h"

namespace vantorel::app::ui {

namespace {

const char* const kHostProperty = "vantorelUiHost";
// The design size and the window's width AppRoot will give the scaler, set before it is made.
const char* const kScaleStartProperty = "vantorelScaleStart";
const char* const kAppRootUrl = "qrc:/qt/qml/Vantorel/Ui/AppRoot.qml";
// The TV wrappers' focus glow, made when a wrapper is first highlighted (TvFocusable).
const char* const kTvFocusGlowUrl = "qrc:/qt/qml/Vantorel/Ui/TvFocusGlow.qml";

// The screens' text family is an alias of the installed CJK sans face (the one place it is set).
void installAppFonts() {
  QFont::insertSubstitutions(
      QStringLiteral("SourceHanSansCN"),
      {QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Sans CJK"), QStringLiteral("Noto Sans")});
}

void registerQmlTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  QQuickStyle::setStyle(QStringLiteral("Basic"));
  qmlRegisterType<QrCodeItem>("Vantorel.Ui.Native", 1, 0, "QrCodeItem");
  qmlRegisterType<NodeCardFace>("Vantorel.Ui.Native", 1, 0, "NodeCardFace");
  registerTvTypes();
  scan::registerScanQmlTypes();
  qmlRegisterSingletonType<UiHost>("Vantorel.Ui.Native", 1, 0, "UiHost",
                                   [](QQmlEngine* engine, QJSEngine*) -> QObject* {
                                     auto* host = engine->property(kHostProperty).value<QObject*>();
                                     if (host) QJSEngine::setObjectOwnership(host, QJSEngine::CppOwnership);
                                     return host;
                                   });
  // A C++ singleton: QtQuick's own Scale type would hide a QML one of that name.
  qmlRegisterSingletonType<Scale>("Vantorel.Ui.Native", 1, 0, "Scale",
                                  [](QQmlEngine* engine, QJSEngine* js) -> QObject* {
                                    auto* scale = new Scale(*js);
                                    // Made with the values AppRoot's bindings are about to give it:
                                    // otherwise each of them changes the factor once more and every
                                    // binding that scales re-evaluates, text laid out again.
                                    const QVariant start = engine ? engine->property(kScaleStartProperty) : QVariant();
                                    if (start.isValid()) {
                                      const QVariantMap m = start.toMap();
                                      scale->setDesignWidth(m.value(QStringLiteral("designWidth")).toDouble());
                                      scale->setDesignHeight(m.value(QStringLiteral("designHeight")).toDouble());
                                      scale->setWindowWidth(m.value(QStringLiteral("windowWidth")).toDouble());
                                    }
                                    return scale;
                                  });
}

bool envFlag(const char* name) { return qEnvironmentVariable(name) == QLatin1String("1"); }

Task<ShellPage> pageFromPreferences() {
  auto store = co_await desktop::AppPreferences::instance().store();
  if (store && store->getString("login_action").value_or("") == "1") co_return ShellPage::main;
  co_return ShellPage::login;
}

}  // namespace

double msSinceProcessStart() {
  // The process's start in clock ticks since boot (field 22 of /proc/self/stat), against the
  // boot-based monotonic clock.
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (stat.open(QIODevice::ReadOnly)) {
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close > 0) {
      const QList<QByteArray> fields = line.mid(close + 2).split(' ');
      // Fields after the name start at field 3; starttime is field 22.
      if (fields.size() > 19) {
        bool ok = false;
        const double ticks = fields[19].toDouble(&ok);
        const long hz = ::sysconf(_SC_CLK_TCK);
        timespec now{};
        if (ok && hz > 0 && ::clock_gettime(CLOCK_BOOTTIME, &now) == 0)
          return (now.tv_sec + now.tv_nsec / 1e9 - ticks / hz) * 1000.0;
      }
    }
  }
  return -1;
}

RootWindow::RootWindow(QQuickWindow* window, QObject* parent)
    : QObject(parent), window_(window), quick_(window), host_(std::make_unique<UiHost>()) {
  if (!window_) throw ArgumentError("the root window needs the host's window");
  installAppFonts();
  registerQmlTypes();
  window_->setTitle(QStringLiteral("VantorelApp"));
  quick_->setColor(Qt::white);
  window_->installEventFilter(this);
  host_->setWindow(window_);
  host_->setWindowActions([this] { return showWindow(); }, [this] { return hideWindow(); });
  callbacks_.beginFrame = [] {};
  callbacks_.drawFrame = [] {};
  connect(quick_, &QQuickWindow::frameSwapped, this, &RootWindow::onFrameSwapped, Qt::QueuedConnection);
  connect(quick_->contentItem(), &QObject::destroyed, this, [this] { quick_ = nullptr; });
  connect(window_, &QWindow::activeChanged, this, [this] {
    if (!window_ || !quick_) return;
    if (window_->isActive()) {
      desktop::RenderPauser::instance().resumeRendering();
    } else {
      desktop::RenderPauser::instance().schedulePauseRendering();
    }
  });
  connect(window_, &QWindow::windowStateChanged, this, [this](Qt::WindowState state) {
    if (state == Qt::WindowMinimized && onMinimized) onMinimized();
  });
  connect(window_, &QWindow::xChanged, this, [this] {
    if (onMoved && window_) onMoved(window_->position());
  });
  connect(window_, &QWindow::yChanged, this, [this] {
    if (onMoved && window_) onMoved(window_->position());
  });
  desktop::RenderPauser::instance().setFrameScheduler(this);
  // The loop is ending: the screens go while the window still stands.
  if (QCoreApplication::instance())
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &RootWindow::teardownScreens);
}

RootWindow::~RootWindow() {
  desktop::RenderPauser::instance().setFrameScheduler(nullptr);
  if (window_) window_->removeEventFilter(this);
  teardownScreens();
}

void RootWindow::teardownScreens() {
  // The screens go before the objects they bind to.
  const bool hadScreens = root_ != nullptr;
  delete root_;
  root_ = nullptr;
  // Qt Quick frees the textures of deleted pictures at the end of a frame only (not when the
  // window goes): one more frame, drawn offscreen, so none outlives the window.
  if (hadScreens && window_ && quick_) quick_->grabWindow();
  compiling_.clear();
  compiledPages_.clear();
  engine_.reset();
  loginModel_.reset();
}

void RootWindow::initWindow(QSize size) {
  window_->resize(size);
  // Qt Quick sizes its content item at the window's first resize event, when it is shown: the
  // screens made before would be laid out at width 0, then all again for the first frame.
  if (quick_->contentItem()) quick_->contentItem()->setSize(size);
  window_->setMinimumSize(size);
  window_->setMaximumSize(size);
  // The system's title bar and buttons, without maximise; the size is fixed. Frameless, the pages
  // draw the buttons themselves.
  Qt::WindowFlags flags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint;
  if (UiHost::framelessWindows()) flags |= Qt::FramelessWindowHint;
  window_->setFlags(flags);
  if (held_) {
    showWhenReleased_ = true;
    return;
  }
  showActive();
}

void RootWindow::showActive() {
  if (window_->windowStates() & Qt::WindowMinimized)
    window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void RootWindow::holdFirstFrame() { held_ = true; }

void RootWindow::releaseFirstFrame() {
  if (!held_) return;
  held_ = false;
  if (showWhenReleased_) {
    showWhenReleased_ = false;
    showActive();
  }
}

void RootWindow::onFrameSwapped() {
  if (firstFrameSeen_) return;
  firstFrameSeen_ = true;
  const double ms = msSinceProcessStart();
  consolePrint(QStringLiteral("first frame (%1 ms since process start)").arg(ms, 0, 'f', 1));
  if (envFlag("VANTOREL_EXIT_AFTER_FIRST_FRAME")) {
    // The start-up benchmark's switch: nothing else runs, the process ends here.
    consoleFlush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
  // The pages' hidden tabs are made before the start wiring runs, as they were before it when
  // they came with the first page.
  host_->setFirstFrameShown();
  Q_EMIT firstFrameSwapped();
  // Whichever page this start did not need first is ready when the user goes there.
  for (const QString& page : {QStringLiteral("main"), QStringLiteral("login")}) compilePage(page);
  // The TV focus glow and the effects module it imports compile now: the first highlight (the
  // autofocus a second after the page shows) then makes it without loading them on the loop.
  if (engine_ && deviceType() == VantorelDeviceType::tv)
    compiling_.push_back(
        std::make_unique<QQmlComponent>(engine_.get(), QUrl(kTvFocusGlowUrl), QQmlComponent::Asynchronous));
}

void RootWindow::prepare() {
  if (engine_) return;
  engine_ = std::make_unique<QQmlEngine>();
  engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine_->addImageProvider(QStringLiteral("assets"), new AssetImageProvider);
  engine_->addImageProvider(QStringLiteral("flags"), new FlagImageProvider(flagDirectory()));
  engine_->setProperty(kHostProperty, QVariant::fromValue<QObject*>(host_.get()));
  // The root only: the first page compiles once start-up knows which it is (compilePage), the
  // other after the first frame. Compiled beside the first, the page not shown held the login
  // page's first frame back by about a fifth on two cores.
  compiling_.push_back(std::make_unique<QQmlComponent>(engine_.get(), QUrl(kAppRootUrl), QQmlComponent::Asynchronous));
  // The system's font list (fontconfig's set-up) is shared by every thread: read once here, the
  // first text of the screens does not wait for it.
  QThreadPool::globalInstance()->start([] { (void)QFontDatabase::families(); });
}

void RootWindow::compilePage(const QString& name) {
  if (!engine_ || compiledPages_.contains(name)) return;
  const QUrl url = host_->pageUrl(name);
  if (url.isEmpty()) return;
  compiledPages_.insert(name);
  compiling_.push_back(std::make_unique<QQmlComponent>(engine_.get(), url, QQmlComponent::Asynchronous));
}

Task<> RootWindow::rootCompiled() {
  prepare();
  if (compiling_.empty()) co_return;  // torn down
  QPointer<QQmlComponent> root = compiling_.front().get();
  if (!root->isLoading()) co_return;
  Completer<bool> done;
  QObject::connect(root, &QQmlComponent::statusChanged, root, [done](QQmlComponent::Status status) mutable {
    if (status != QQmlComponent::Loading) done.complete(true);
  });
  // A component that goes (the screens torn down) ends the wait too.
  QObject::connect(root, &QObject::destroyed, [done]() mutable { done.complete(true); });
  co_await done;
}

void RootWindow::load(AppRootServices services) {
  if (root_) throw AppError("the app root is loaded already");
  if (!window_ || !quick_) throw AppError("the window is gone");
  prepare();
  auto& registry = services.registry ? *services.registry : pages::ControllerRegistry::instance();
  QObject* flows = services.accountFlows;
  if (!flows) throw AppError("the app root needs the account flows");
  loginModel_ =
      std::make_unique<LoginPageModel>([&registry] { return registry.find<pages::LoginController>(); }, flows, *host_);

  QQmlContext* ctx = engine_->rootContext();
  ctx->setContextProperty(QStringLiteral("accountFlows"), flows);
  ctx->setContextProperty(QStringLiteral("loginPage"), loginModel_.get());
  ctx->setContextProperty(QStringLiteral("appStateController"), registry.find<pages::AppStateController>());
  ctx->setContextProperty(QStringLiteral("appController"), services.app);
  ctx->setContextProperty(QStringLiteral("updateDialogs"), services.updateDialogs);
  documents_ = std::make_unique<DocumentDialogModel>();
  ctx->setContextProperty(QStringLiteral("documentDialog"), documents_.get());
  host_->setControllerLookup([&registry](const QString& name) -> QObject* {
    if (name == QLatin1String("HomeController")) return registry.find<pages::HomeController>();
    if (name == QLatin1String("NodeListController")) return registry.find<pages::NodeListController>();
    if (name == QLatin1String("LoginController")) return registry.find<pages::LoginController>();
    if (name == QLatin1String("AppStateController")) return registry.find<pages::AppStateController>();
    return nullptr;
  });

  engine_->setProperty(kScaleStartProperty,
                       QVariantMap{{QStringLiteral("designWidth"), services.designSize.width()},
                                   {QStringLiteral("designHeight"), services.designSize.height()},
                                   {QStringLiteral("windowWidth"), quick_->contentItem()->width()}});
  QQmlComponent component(engine_.get(), QUrl(kAppRootUrl));
  if (component.isError()) throw AppError("the app root did not load: " + component.errorString().toStdString());
  QObject* obj = component.beginCreate(engine_->rootContext());
  if (obj) {
    obj->setProperty("designWidth", services.designSize.width());
    obj->setProperty("designHeight", services.designSize.height());
    if (auto* item = qobject_cast<QQuickItem*>(obj)) {
      item->setParentItem(quick_->contentItem());
      // Its fill of the window applies only once it is complete, after its bindings ran: they
      // would read width 0 first and give the scaler a factor of 0.
      item->setSize(quick_->contentItem()->size());
    }
    component.completeCreate();
  }
  root_ = qobject_cast<QQuickItem*>(obj);
  if (!root_) {
    delete obj;
    throw AppError("the app root did not load: " + component.errorString().toStdString());
  }
  root_->setParentItem(quick_->contentItem());
  root_->setParent(quick_->contentItem());

  auto initialPage = services.initialPage ? services.initialPage : pageFromPreferences;
  QPointer<UiHost> host = host_.get();
  spawn(
      [](std::function<Task<ShellPage>()> choose, QPointer<UiHost> host) -> Task<> {
        auto pending = choose();
        const ShellPage page = co_await std::move(pending);
        if (host) host->replaceAllPages(page);
      }(std::move(initialPage), host),
      "initial page");
}

void RootWindow::setAppController(AppController* app) {
  if (!root_) throw AppError("the app root is not loaded yet");
  engine_->rootContext()->setContextProperty(QStringLiteral("appController"), app);
}

Task<> RootWindow::showWindow() {
  if (window_) showActive();
  desktop::RenderPauser::instance().resumeRendering();
  co_return;
}

Task<> RootWindow::hideWindow() {
  if (window_) window_->hide();
  desktop::RenderPauser::instance().schedulePauseRendering();
  co_return;
}

void RootWindow::scheduleFrame() {
  if (window_ && quick_) quick_->update();
}

bool RootWindow::windowShown() const {
  return window_ && window_->isVisible() && window_->isExposed() && !(window_->windowStates() & Qt::WindowMinimized);
}

bool RootWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    if (event->type() == QEvent::Close) {
      // The window never closes by itself: start-up decides (hide, or the orderly exit).
      event->ignore();
      if (onCloseRequested) onCloseRequested();
      return true;
    }
    if (event->type() == QEvent::Expose && window_->isExposed()) {
      // On the screen again without the focus (restored by the window manager, uncovered): it
      // paints at once.
      desktop::RenderPauser::instance().resumeRendering();
    }
    if (event->type() == QEvent::UpdateRequest) {
      if (!callbacks_.beginFrame) return true;  // paused: the request produces no work
      callbacks_.beginFrame();
      if (callbacks_.drawFrame) callbacks_.drawFrame();
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace vantorel::app::ui
