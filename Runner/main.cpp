// The host program: makes the (hidden) window the app draws its screens in, runs the app library's entry and turns
// every quit request of the system into "shouldTerminate" for the app. Only the app ends the process.
#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QQuickWindow>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <csignal>

#include "host/app_entry.h"
#include "runtime/console.h"

namespace {

using vantorel::app::consolePrint;
using vantorel::app::host::HostShell;

int signalPipe[2] = {-1, -1};

void onSignal(int signo) {
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  // Nothing else is safe here; the loop reads the byte.
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

class DesktopHost final : public HostShell {
 public:
  explicit DesktopHost(QApplication& app) : app_(app) {
    // Created, never shown here: the app shows it when its window is set up.
    window_.setTitle(QStringLiteral("Vantorel"));
    // The tray host (the panel's notification area) may go and come back: a new one knows nothing
    // of our icon, so the app is told to make it anew ("taskbarCreated").
    trayHostSeen_ = QSystemTrayIcon::isSystemTrayAvailable();
    QObject::connect(&trayHostPoll_, &QTimer::timeout, &trayHostPoll_, [this] {
      const bool now = QSystemTrayIcon::isSystemTrayAvailable();
      if (now == trayHostSeen_) return;
      trayHostSeen_ = now;
      if (now && windowExt_ && !ending_) windowExt_(QStringLiteral("taskbarCreated"));
    });
    trayHostPoll_.start(2000);
  }

  QQuickWindow* window() override { return &window_; }

  void setWindowExtHandler(WindowExtHandler handler) override { windowExt_ = std::move(handler); }

  void reopen() override {
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow* w : windows) {
      if (w->isVisible()) return;
    }
    for (QWindow* w : windows) {
      // Menus, tool tips and the tray's own windows are not the app's windows: they stay as they are.
      if (w->type() != Qt::Window && w->type() != Qt::Dialog) continue;
      if (w->windowStates() & Qt::WindowMinimized) w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
      w->show();
      w->raise();
      w->requestActivate();
    }
  }

  void showWindow() override { window_.show(); }
  void hideWindow() override { window_.hide(); }

  void endProcess(int status) override {
    ending_ = true;
    // Queued: the app may end before the loop has started, when exit() alone would be lost.
    QMetaObject::invokeMethod(
        &app_, [this, status] { app_.exit(status); }, Qt::QueuedConnection);
  }

  // Every quit request: the app decides. Without its end of the channel the request is simply
  // cancelled.
  void requestQuit() {
    if (ending_) return;
    if (windowExt_) windowExt_(QStringLiteral("shouldTerminate"));
  }

  bool ending() const { return ending_; }

 private:
  QApplication& app_;
  QQuickWindow window_;
  WindowExtHandler windowExt_;
  bool ending_ = false;
  QTimer trayHostPoll_;
  bool trayHostSeen_ = false;
};

void installSignalPipe(DesktopHost& host) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    consolePrint("host: no signal pipe; SIGTERM and SIGINT keep their default action");
    return;
  }
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [&host] {
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    host.requestQuit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication::setOrganizationName(QStringLiteral("Vantorel"));
  QApplication::setApplicationName(QStringLiteral("Vantorel"));
  QApplication::setApplicationVersion(QStringLiteral(VANTOREL_APP_VERSION));
  {
    // A second launch hands its link (or "reopen") to the running app and ends before the
    // application object and any window exist.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    if (vantorel::app::host::forwardToRunningInstance(arguments)) return 0;
  }
  QApplication app(argc, argv);
  // Closing or hiding the last window leaves the app running in the tray.
  QApplication::setQuitOnLastWindowClosed(false);
  DesktopHost host(app);
  installSignalPipe(host);
  // The session is ending: ask the app to exit in order rather than letting the session end it.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, [&host](QSessionManager& manager) {
    manager.setRestartHint(QSessionManager::RestartNever);
    host.requestQuit();
  });
  // A quit the app did not ask for (the platform's own): the app still hears of it, though its
  // asynchronous steps cannot outlive the loop.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&host] {
    if (!host.ending()) host.requestQuit();
  });
  vantorel::app::host::vantorelAppMain(host);
  return app.exec();
}
