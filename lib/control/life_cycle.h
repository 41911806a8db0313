#pragma once
// The order in which the app drives the core: initialise it (home directory, geo databases),
// apply the settings and the current profile, reload groups and providers, switch proxying on and
// off, and poll traffic and run time once a second while it runs.
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/states.h"
#include "model/config.h"
#include "model/state_records.h"
#include "model/zelvo_config.h"
#include "runtime/async.h"

namespace vantorel::app {

namespace core {
class CoreFacade;
}

// The geo databases, in the order they are installed into the home directory.
const std::vector<QString>& geoDatabaseNames();

// Copies each geo database that the home directory lacks from the assets ("data/<name>"), through
// a temporary file renamed into place; an existing file is never replaced. A failure is printed
// and thrown: the start-up that called it ends the process with status 1.
Task<> installGeoFiles(QString homeDir);

// The data of updateConfig: the current profile, the given engine settings and the profile's
// selected map.
UpdateConfigParams buildUpdateConfigParams(const Config& config, std::shared_ptr<const ZelvoConfig> engine,
                                           bool isPatch);

// The run state of the core and the operations that change it.
class GlobalState {
 public:
  using PollTask = std::function<Task<>()>;

  GlobalState(core::CoreFacade& facade, ProxiesState& proxies, RuntimeState& runtime, ZelvoConfig& engine,
              Config& config);
  GlobalState(const GlobalState&) = delete;
  GlobalState& operator=(const GlobalState&) = delete;

  // initCore, then refreshCore.
  Task<> initCoreAndApply();
  // Makes sure the core has its home directory (and the geo databases).
  Task<> initCore();
  // Applies the settings to the core; fails with the core's error text. Applications never overlap:
  // one asked for while another works starts after it.
  Task<> applySettings(bool isPatch = true);
  // forceGc, a full application, then groups and providers.
  Task<> refreshCore();
  // A new core child (after a granted privilege set-up or when the old one ended), initialised
  // and applied; listeners re-opened when proxying was on.
  Task<> restartCore();
  Task<> reloadGroups();
  Task<> reloadProviders();
  // The member the user chose in a group (the latest per group), chosen again after every full
  // application.
  void rememberChoice(const std::string& group, const std::string& member);

  // Opens the core's listeners and starts polling with the given tasks.
  Task<> startRunning(std::vector<PollTask> tasks = {});
  // Closes the listeners and stops polling.
  Task<> stopRunning();
  // The run state as when proxying stopped: no start time, no polling, no samples, no run time.
  void clearRunState();
  // One polling cycle; the next one is armed a second after it ends.
  Task<> pollCycle(std::vector<PollTask> tasks = {});
  bool isStarted() const;
  bool polling() const { return polling_; }

  // The tasks of a start: the run time, then the traffic (and trafficTick after it).
  Task<> runTimeTask();
  Task<> trafficTask();
  Task<> fetchTraffic();
  std::function<void()> trafficTick;

  // Asks for a privilege set-up of the core before TUN is applied (none, success or error).
  std::function<Task<AuthorizeCode>()> authorizeCore;
  // Told why the current profile gave the core nothing (its file missing or blank) after an
  // application that went on with the core's defaults; once per profile until its file is of
  // use again.
  std::function<void(const std::string&)> onUnusableProfile;

  std::optional<std::int64_t> startTimeMillis() const { return startTime_; }
  bool lastTunEnabled() const { return lastTunEnabled_; }
  std::optional<std::int64_t> lastProfileModified() const { return lastProfileModified_; }
  core::CoreFacade& facade() { return facade_; }

 private:
  Task<> applySettingsNow(bool isPatch);
  // refreshCore's steps, for callers already inside an application.
  Task<> refreshNow();

  core::CoreFacade& facade_;
  ProxiesState& proxies_;
  RuntimeState& runtime_;
  ZelvoConfig& engine_;
  Config& config_;

  std::optional<std::int64_t> startTime_;  // wall time in milliseconds
  TimerPtr pollTimer_;
  bool polling_ = false;
  // The run (generation) whose polling cycle is working, if any.
  std::optional<std::uint64_t> cycleOf_;
  // Changes whenever proxying stops: work of an earlier run sees it and stores nothing.
  std::uint64_t generation_ = 0;
  std::vector<PollTask> pollTasks_;
  bool lastTunEnabled_ = false;
  std::optional<std::int64_t> lastProfileModified_;
  // The profile last told to onUnusableProfile, until a usable file is applied.
  std::optional<std::string> toldUnusable_;
  SerialRunner settingsRunner_;
  // A full application builds the groups anew, each on its first member, and a new core has none
  // chosen: without these the core would leave through another node than the screens show.
  StringMap choices_;
};

}  // namespace vantorel::app
