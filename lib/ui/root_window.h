#pragma once
// The app's one window as start-up sees it: set-up at a fixed size, the first frame held back
// until the screens are attached, the app root loaded with the controllers, the window's events
// handed to start-up's callbacks, and the frame callbacks the render pause takes away.
//
// Holding the first frame: while held, initWindow prepares the window but does not show it; the
// window is shown (and its first frame drawn) only by releaseFirstFrame, so no empty frame ever
// reaches the screen. Pausing: frames of a Qt Quick window start from update requests; while the
// frame callbacks are taken away those requests are swallowed (an exposure still draws).
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickWindow>
#include <QSet>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "control/shell.h"
#include "desktop/frame_scheduler.h"
#include "runtime/async.h"

class QQmlComponent;
class QQmlEngine;
#include <QQuickItem>

namespace vantorel::app {
class AppController;
namespace pages {
class ControllerRegistry;
}
}  // namespace vantorel::app

namespace vantorel::app::ui {

class UiHost;
class LoginPageModel;
class DocumentDialogModel;

struct AppRootServices {
  // Exposed to QML as appController when given.
  AppController* app = nullptr;
  // Where the controllers are found (LoginController, AppStateController, HomeController...).
  pages::ControllerRegistry* registry = nullptr;  // none: the process's registry
  // The account flows (loginWithEmail, startQrLogin, refreshQr, openMainPage); load refuses to go
  // on without them.
  QObject* accountFlows = nullptr;
  // The update dialogs' state, QML's "updateDialogs" (none: the dialogs never open).
  QObject* updateDialogs = nullptr;
  // The first page; none: "main" when the preference "login_action" is "1", else "login".
  std::function<Task<ShellPage>()> initialPage;
  // Design size of the screens (design units).
  QSize designSize{1000, 680};
};

class RootWindow final : public QObject, public desktop::FrameScheduler {
  Q_OBJECT

 public:
  // window: the host's window (kept; not owned).
  explicit RootWindow(QQuickWindow* window, QObject* parent = nullptr);
  ~RootWindow() override;

  QQuickWindow* window() const { return window_ ? quick_ : nullptr; }  // none once it is going
  UiHost& uiHost() { return *host_; }
  // The engine of the screens (after load).
  QQmlEngine* engine() const { return engine_.get(); }
  // The AppRoot item (after load).
  QQuickItem* rootItem() const { return root_; }

  // Fixed size (minimum = maximum = size), the system's decorations without maximise, then shown
  // active and focused (at the release when the first frame is held).
  void initWindow(QSize size);
  void holdFirstFrame();
  void releaseFirstFrame();
  bool firstFrameHeld() const { return held_; }

  // Makes the screens' engine and starts compiling AppRoot on Qt's loader thread (and the font
  // list on a worker), so that start-up's waits for the network and the keyring overlap it.
  // Nothing is created or shown; load() does it if it was not called. The layout's pages compile
  // when compilePage asks for one, and both after the first frame.
  void prepare();
  // Starts compiling the layout's page "main" or "login" on the loader thread, unless it was
  // (nothing before prepare() or after the screens are torn down).
  void compilePage(const QString& name);
  // Done once AppRoot's compilation (prepare's, started if it was not) has ended, ready or not.
  // Awaited before load(), the loop goes on meanwhile: load() would wait for it blocked.
  Task<> rootCompiled();

  // Creates AppRoot with the services; fails with an AppError carrying QML's errors.
  void load(AppRootServices services);

  // The app controller once it exists (it is made after the first frame): QML's appController.
  void setAppController(AppController* app);

  // Restored, shown, raised and focused, then rendering resumes.
  Task<> showWindow();
  // Hidden (Linux has no separate skip-taskbar: a hidden window leaves the task bar and the
  // switcher by itself), then rendering pauses 5 s later unless shown again.
  Task<> hideWindow();

  // Window events for start-up: the close button (the window stays: the callback decides),
  // minimising, moves.
  std::function<void()> onCloseRequested;
  std::function<void()> onMinimized;
  std::function<void(QPoint)> onMoved;

  // FrameScheduler
  desktop::FrameCallbacks frameCallbacks() const override { return callbacks_; }
  void setFrameCallbacks(desktop::FrameCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  void scheduleFrame() override;
  bool windowShown() const override;

 Q_SIGNALS:
  void firstFrameSwapped();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showActive();
  // Deletes the app root and its engine (before the window goes; at the loop's end at the latest).
  void teardownScreens();
  void onFrameSwapped();

  // The window as a QWindow (its signals still come while ~QQuickWindow runs, when a QQuickWindow
  // pointer may no longer be used), and as the Qt Quick window until its destruction starts (its
  // content item goes first).
  QPointer<QWindow> window_;
  QQuickWindow* quick_ = nullptr;
  std::unique_ptr<UiHost> host_;
  std::unique_ptr<LoginPageModel> loginModel_;
  std::unique_ptr<DocumentDialogModel> documents_;
  std::unique_ptr<QQmlEngine> engine_;
  // The compilations prepare() started: held so their types stay in the engine's cache.
  std::vector<std::unique_ptr<QQmlComponent>> compiling_;
  QSet<QString> compiledPages_;  // the pages among them
  QPointer<QQuickItem> root_;
  desktop::FrameCallbacks callbacks_;
  bool held_ = false;
  bool showWhenReleased_ = false;
  bool firstFrameSeen_ = false;
};

// Milliseconds on the monotonic clock since this process started.
double msSinceProcessStart();

}  // namespace vantorel::app::ui
