/*
 * Takes the app down through an ordered list of steps, and wraps a few shell operations for the
 * screens. exitStepsFor builds the list and AppExit walks through it once, whether the exit came
 * from the window's close button or from a "shouldTerminate" call. A step's exception or overrun
 * is printed instead of passed on, so later steps still get their turn. The guarded run turns an
 * operation's exception into a toast and a false result.
 */
#include "control/app_exit.h"

#include "control/app_controller.h"
#include "core/core_client.h"
#include "core/core_facade.h"
#include "desktop/debouncer.h"
#include "desktop/preferences_store.h"
#include "model/error_codes.h"
#include "runtime/console.h"
#include "system/system_proxy.h"

namespace vantorel::app {

// Nothing runs here; the steps keep a reference to app and the raw proxy pointer, so both must
// outlive the list. Proxying stops first, while the core is still there to take its requests.
std::vector<ExitStep> exitStepsFor(AppController& app, system::SystemProxyHelper* proxy) {
  std::vector<ExitStep> steps;
  steps.push_back({"updateStatus(false)", [&app]() -> Task<> {
                     auto t = app.updateStatus(false);
                     co_await std::move(t);
                   }});
  steps.push_back({"stopCore", [&app]() -> Task<> {
                     auto t = app.facade().stopCore();
                     co_await std::move(t);
                   }});
  steps.push_back({"closeServer", [&app]() -> Task<> {
                     auto t = app.facade().client().closeServer();
                     co_await std::move(t);
                   }});
  steps.push_back({"disableSystemProxy", [proxy]() -> Task<> {
                     // Without a proxy helper the step stays in the list and does nothing.
                     if (!proxy) co_return;
                     auto t = proxy->disableSystemProxy();
                     co_await std::move(t);
                   }});
  return steps;
}

// The limit applies to each step, not to the whole exit: four steps at 5000 ms can take up to 20
// seconds.
AppExit::AppExit(std::vector<ExitStep> steps, EndProcess endProcess, std::chrono::milliseconds stepLimit)
    : steps_(std::move(steps)), endProcess_(std::move(endProcess)), stepLimit_(stepLimit) {}

Task<> AppExit::exitApp() {
  if (started_) {
    Signal done = done_;
    co_await done;
    co_return;
  }
  // Set before the first suspension, so a call arriving during any step waits on done_ and does
  // not run the steps again.
  started_ = true;
  consolePrint("exitApp: exiting");
  for (const auto& step : steps_) {
    std::string failure;
    bool overran = false;
    try {
      auto task = step.run();
      auto bounded = withTimeout(std::move(task), stepLimit_);
      auto result = co_await std::move(bounded);
      // No result means the limit passed. The step may still finish later, but nothing waits for
      // it.
      overran = !result.has_value();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    // The exit goes on whatever a step did: the process must end.
    if (!failure.empty()) consolePrint("exitApp: " + step.name + " failed: " + failure);
    if (overran) consolePrint("exitApp: " + step.name + " did not end in time");
  }
  auto save = savePreferences();
  co_await std::move(save);
  consolePrint("exitApp: done");
  // Completed before endProcess_ is called, as that call may not return and other callers of
  // exitApp are waiting on this signal.
  done_.complete({});
  if (endProcess_) endProcess_(0);
}

Task<> AppExit::handleWindowClose(bool minimizeOnExit, Shell& shell) {
  if (minimizeOnExit) {
    scheduleSavePreferences();
    auto hide = shell.hideWindow();
    co_await std::move(hide);
    co_return;
  }
  auto exit = exitApp();
  co_await std::move(exit);
}

Task<> AppExit::savePreferences() { co_return; }

void AppExit::scheduleSavePreferences() {
  desktop::Debouncer::instance().debounce(DebounceTag::savePreferences,
                                          [this] { spawn(savePreferences(), "savePreferences"); });
}

void AppExit::onWindowExtCall(const std::string& method) {
  if (method == "shouldTerminate") {
    // Spawned because this function cannot await; a repeated request joins the exit already under
    // way.
    spawn(exitApp(), "exitApp");
  } else if (method == "taskbarCreated") {
    if (onTaskbarCreated)
      onTaskbarCreated();
    else
      consolePrint("updateTray(recreate): the tray is not built yet");
  }
}

ShellPage initialPage(const desktop::PreferencesStore* prefs) {
  const auto action = prefs ? prefs->getString("login_action") : std::nullopt;
  // The match is exact: "1" opens the main page, while "0", "yes", a missing key or null prefs
  // lead to the login page.
  return action == std::optional<std::string>("1") ? ShellPage::main : ShellPage::login;
}

void showErrorText(Shell& shell, const std::string& text) {
  if (text.empty()) return;
  shell.toast(text);
}

std::string errorTextOfCurrent(std::exception_ptr e) { return errorMessageOf(e); }

Task<bool> safeRunVoid(Shell& shell, std::function<Task<>()> operation) {
  std::exception_ptr failure;
  try {
    // Called inside the try, so an exception thrown before the task is even returned becomes a
    // toast too.
    auto task = operation();
    co_await std::move(task);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  showErrorText(shell, errorTextOfCurrent(failure));
  co_return false;
}

Task<std::optional<bool>> showCommonDialog(Shell& shell, std::string title, std::string content) {
  auto task = shell.showCommonDialog(std::move(title), std::move(content));
  co_return co_await std::move(task);
}

}  // namespace vantorel::app
