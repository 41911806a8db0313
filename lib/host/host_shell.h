#pragma once
// What the app library asks of the host program that opens the window and loads it. The host never
// ends the app on its own: every quit request of the system reaches the app as "shouldTerminate" on
// the "window_ext" channel, and the app ends the process itself when its exit steps are done.
#include <QString>
#include <functional>

class QQuickWindow;

namespace vantorel::app::host {

class HostShell {
 public:
  // A method of the "window_ext" channel, without arguments or result ("shouldTerminate",
  // "taskbarCreated").
  using WindowExtHandler = std::function<void(const QString& method)>;

  virtual ~HostShell() = default;

  // Installs the app's end of "window_ext". Until one is installed a quit request is cancelled and
  // nothing else happens.
  virtual void setWindowExtHandler(WindowExtHandler handler) = 0;
  // A second launch asked for this instance: with no window visible, show and raise every window
  // and bring the application to the front; otherwise nothing.
  virtual void reopen() = 0;
  // The host's window, created hidden, into which the app puts its screens; none when the host has
  // no window (tests).
  virtual QQuickWindow* window() { return nullptr; }
  // The window is created hidden; showing it is the app's decision.
  virtual void showWindow() = 0;
  virtual void hideWindow() = 0;
  // Leaves the host's event loop; the process then ends with this status.
  virtual void endProcess(int status) = 0;
};

}  // namespace vantorel::app::host
