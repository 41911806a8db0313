#pragma once
// The app's one orderly way out and the small operations the rest of the app reaches the screens
// by: the first page, error text, guarded runs, the confirmation dialog.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/shell.h"
#include "runtime/async.h"
#include "runtime/completer.h"

namespace vantorel::app {

class AppController;
namespace desktop {
class PreferencesStore;
}
namespace system {
class SystemProxyHelper;
}

// One step of the exit: its name (printed when it fails or overruns) and its work.
struct ExitStep {
  std::string name;
  std::function<Task<>()> run;
};

// The exit's steps in order: proxying stopped, the core stopped, the socket closed and removed,
// the system proxy off, the preferences saved. proxy may be null (no system proxy driven).
std::vector<ExitStep> exitStepsFor(AppController& app, system::SystemProxyHelper* proxy);

class AppExit {
 public:
  static constexpr std::chrono::milliseconds kStepLimit{5000};
  using EndProcess = std::function<void(int status)>;

  AppExit(std::vector<ExitStep> steps, EndProcess endProcess, std::chrono::milliseconds stepLimit = kStepLimit);

  // Runs every step, each bounded by the step limit: a step that fails or hangs is printed and
  // the next one runs. Then the process ends with status 0. A second call while one runs waits
  // for the same end.
  Task<> exitApp();
  bool exiting() const { return started_; }

  // The window's close button: hidden (and a debounced save) with minimizeOnExit, else the exit.
  Task<> handleWindowClose(bool minimizeOnExit, Shell& shell);
  // Writes nothing: the app keeps its settings in memory only.
  Task<> savePreferences();
  // Runs savePreferences 600 ms after the last request.
  void scheduleSavePreferences();
  // "shouldTerminate" runs the exit, "taskbarCreated" rebuilds the tray; anything else is ignored.
  void onWindowExtCall(const std::string& method);
  // The forced tray rebuild that "taskbarCreated" runs; none while there is no tray.
  std::function<void()> onTaskbarCreated;

 private:
  std::vector<ExitStep> steps_;
  EndProcess endProcess_;
  std::chrono::milliseconds stepLimit_;
  bool started_ = false;
  Signal done_;
};

// The first page: the main page when "login_action" is "1", else the login page.
ShellPage initialPage(const desktop::PreferencesStore* prefs);

// Shows a non-empty text as a toast.
void showErrorText(Shell& shell, const std::string& text);

// Runs the operation; its failure becomes a toast with its message and code, and none.
template <class T>
Task<std::optional<T>> safeRun(Shell& shell, std::function<Task<T>()> operation);
Task<bool> safeRunVoid(Shell& shell, std::function<Task<>()> operation);
std::string errorTextOfCurrent(std::exception_ptr e);

template <class T>
Task<std::optional<T>> safeRun(Shell& shell, std::function<Task<T>()> operation) {
  std::exception_ptr failure;
  try {
    auto task = operation();
    T value = co_await std::move(task);
    co_return value;
  } catch (...) {
    failure = std::current_exception();
  }
  showErrorText(shell, errorTextOfCurrent(failure));
  co_return std::nullopt;
}

// The confirmation dialog: true, false, or none when dismissed.
Task<std::optional<bool>> showCommonDialog(Shell& shell, std::string title, std::string content);

}  // namespace vantorel::app
