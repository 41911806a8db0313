#include "control/life_cycle.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include "control/profile_files.h"
#include "core/core_facade.h"
#include "crypto/assets.h"
#include "desktop/app_directories.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app {

using namespace std::chrono_literals;

const std::vector<QString>& geoDatabaseNames() {
  static const std::vector<QString> names{"geoip.kelmdb", "GeoIP.dat", "GeoSite.dat", "ASN.mmdb"};
  return names;
}

Task<> installGeoFiles(QString homeDir) {
  if (!QDir().mkpath(homeDir)) throw AppError("cannot create the home folder " + homeDir.toStdString());
  for (const auto& name : geoDatabaseNames()) {
    const QString target = QDir(homeDir).filePath(name);
    if (QFileInfo::exists(target)) continue;  // the user's (or a download's) file stays
    try {
      const QByteArray bytes = crypto::readAsset("data/" + name);
      QSaveFile out(target);
      if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw AppError("cannot write " + target.toStdString() + ": " + out.errorString().toStdString());
    } catch (const std::exception& e) {
      // Without its databases the core cannot load rules that need them: the start fails here,
      // and the start-up ends the process with status 1 (the partial file never takes the name).
      const std::string text = "cannot install the geo database " + name.toStdString() + ": " + e.what();
      consolePrint(text);
      throw AppError(text);
    }
  }
  co_return;
}

UpdateConfigParams buildUpdateConfigParams(const Config& config, std::shared_ptr<const ZelvoConfig> engine,
                                           bool isPatch) {
  UpdateConfigParams p;
  p.profileId = config.currentProfileId().value_or("");
  p.config = std::move(engine);
  p.params.isPatch = isPatch;
  p.params.isCompatible = true;
  p.params.selectedMap = config.currentSelectedMap();
  p.params.overrideDns = config.overrideDns();
  p.params.testUrl = config.appSetting().testUrl;
  p.params.onlyStatisticsProxy = config.appSetting().onlyStatisticsProxy;
  return p;
}

GlobalState::GlobalState(core::CoreFacade& facade, ProxiesState& proxies, RuntimeState& runtime, ZelvoConfig& engine,
                         Config& config)
    : facade_(facade), proxies_(proxies), runtime_(runtime), engine_(engine), config_(config) {}

Task<> GlobalState::initCoreAndApply() {
  co_await initCore();
  co_await refreshCore();
}

Task<> GlobalState::initCore() {
  const bool wasInit = co_await facade_.getIsInit();
  proxies_.setIsInit(wasInit);
  if (proxies_.isInit()) co_return;
  const QString home = co_await desktop::AppDirectories::instance().homePath();
  co_await installGeoFiles(home);
  const std::string homeText = home.toStdString();
  const bool init = co_await facade_.initZelvo(homeText);
  proxies_.setIsInit(init);
}

Task<> GlobalState::applySettings(bool isPatch) {
  auto work = [this, isPatch]() { return applySettingsNow(isPatch); };
  co_await settingsRunner_.run(std::move(work));
}

Task<> GlobalState::applySettingsNow(bool isPatch) {
  const std::optional<Profile> profile = config_.currentProfile();
  if (profile) {
    // A download that fails leaves the file missing: the application goes on with the core's
    // defaults and the user is told below, where failing here would end a start-up.
    std::string failed;
    try {
      auto ensure = ensureProfileFile(facade_, *profile);
      co_await std::move(ensure);
    } catch (const core::CoreNoAnswerError&) {
      throw;
    } catch (const std::exception& e) {
      failed = e.what();
    }
    if (!failed.empty())
      consolePrint("profile " + profile->id + ": the download of its missing file failed: " + failed);
  }
  std::shared_ptr<ZelvoConfig> work = engine_.copy();
  if (engine_.tun().enable != lastTunEnabled_ && !lastTunEnabled_) {
    // TUN was switched on since the last application: the core needs the rights for it first.
    const AuthorizeCode code = authorizeCore ? co_await authorizeCore() : AuthorizeCode::none;
    if (code == AuthorizeCode::error) {
      Tun off = work->tun();
      off.enable = false;
      work->setTun(off);
    } else if (code == AuthorizeCode::success) {
      lastTunEnabled_ = work->tun().enable;
      // The new child runs with the rights just granted; its start applies the settings itself.
      co_await facade_.client().startCore();
      co_await initCore();
      co_await refreshNow();
      if (isStarted()) {
        std::vector<PollTask> same;  // the polling tasks stay as they are
        co_await startRunning(std::move(same));
      }
      co_return;
    }
  }
  if (config_.appSetting().openLogs)
    spawn(facade_.startLog(), "startLog");
  else
    spawn(facade_.stopLog(), "stopLog");
  // Looked at before profileFileModified below makes a missing file as an empty one.
  std::optional<std::string> problem;
  if (profile) problem = co_await profileFileProblem(*profile);
  const UpdateConfigParams params = buildUpdateConfigParams(config_, work, isPatch);
  co_await facade_.updateConfig(params);
  lastTunEnabled_ = work->tun().enable;
  if (!problem) {
    toldUnusable_.reset();
  } else if (toldUnusable_ != profile->id) {
    // Once per profile: the file left missing is made empty below, which is no news.
    toldUnusable_ = profile->id;
    consolePrint("profile " + profile->id + ": " + *problem);
    if (onUnusableProfile) onUnusableProfile(*problem);
  }
  if (profile)
    lastProfileModified_ = co_await profileFileModified(*profile);
  else
    lastProfileModified_.reset();
}

Task<> GlobalState::refreshNow() {
  spawn(facade_.forceGc(), "forceGc");
  co_await applySettingsNow(false);
  const StringMap choices = choices_;
  for (const auto& [group, member] : choices) {
    const ChangeProxyParams params{group, member};
    co_await facade_.changeProxy(params);  // a member gone from the new profile changes nothing
  }
  co_await reloadGroups();
  co_await reloadProviders();
}

Task<> GlobalState::refreshCore() {
  auto work = [this]() { return refreshNow(); };
  co_await settingsRunner_.run(std::move(work));
}

Task<> GlobalState::restartCore() {
  co_await facade_.client().startCore();
  co_await initCoreAndApply();
  if (isStarted()) {
    std::vector<PollTask> same;  // the polling tasks stay as they are
    co_await startRunning(std::move(same));
  }
}

void GlobalState::rememberChoice(const std::string& group, const std::string& member) { choices_.set(group, member); }

Task<> GlobalState::reloadGroups() {
  std::vector<Group> groups = co_await facade_.getProxies();
  proxies_.setGroups(std::move(groups));
}

Task<> GlobalState::reloadProviders() {
  std::vector<ExternalProvider> providers = co_await facade_.getExternalProviders();
  proxies_.setProviders(std::move(providers));
}

Task<> GlobalState::startRunning(std::vector<PollTask> tasks) {
  if (auto failed = co_await facade_.startListener()) {
    // The user's traffic would not reach this core (a port held by another program reaches
    // whoever holds it): no run starts, the core's listeners are closed again, and the reason
    // goes to the caller.
    co_await facade_.stopListener();
    throw AppError(*failed);
  }
  consolePrint("准备开启vpn！！！！！！！！");
  consolePrint("start vpn 的结果：null");
  polling_ = true;
  spawn(pollCycle(std::move(tasks)), "polling");
  if (!startTime_) startTime_ = clock().nowMicros() / 1000;
}

Task<> GlobalState::stopRunning() {
  startTime_.reset();
  polling_ = false;
  ++generation_;
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_.reset();
  co_await facade_.stopListener();
}

void GlobalState::clearRunState() {
  startTime_.reset();
  polling_ = false;
  ++generation_;
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_.reset();
  runtime_.setTrafficSamples(std::make_shared<const std::vector<Traffic>>());
  runtime_.setTotalTraffic(Traffic());
  runtime_.setRunTime(std::nullopt);
}

Task<> GlobalState::pollCycle(std::vector<PollTask> tasks) {
  // One cycle at a time: the next is armed only after this one has finished. A cycle of an
  // earlier run (still waiting for the old core's answer) does not hold up the new run's.
  if ((pollTimer_ && pollTimer_->active()) || cycleOf_ == generation_) co_return;
  if (!tasks.empty()) pollTasks_ = std::move(tasks);
  const std::uint64_t generation = generation_;
  cycleOf_ = generation;
  struct Done {
    std::optional<std::uint64_t>& cycleOf;
    std::uint64_t generation;
    ~Done() {
      if (cycleOf == generation) cycleOf.reset();
    }
  } done{cycleOf_, generation};
  const auto cycleTasks = pollTasks_;
  for (const auto& task : cycleTasks) {
    if (generation != generation_) co_return;  // stopped meanwhile
    co_await task();
  }
  if (!polling_ || generation != generation_) co_return;
  pollTimer_ = clock().singleShot(1s, [this] { spawn(pollCycle(), "polling"); });
}

bool GlobalState::isStarted() const { return startTime_ && *startTime_ < clock().nowMicros() / 1000 + 1; }

Task<> GlobalState::runTimeTask() {
  if (startTime_)
    runtime_.setRunTime(clock().nowMicros() / 1000 - *startTime_);
  else
    runtime_.setRunTime(std::nullopt);
  co_return;
}

Task<> GlobalState::trafficTask() {
  co_await fetchTraffic();
  if (trafficTick) trafficTick();
}

Task<> GlobalState::fetchTraffic() {
  const std::uint64_t generation = generation_;
  Traffic now = co_await facade_.getTraffic();
  // A reply that arrives after proxying stopped is not a sample of this run.
  if (generation != generation_) co_return;
  runtime_.addTrafficSample(now);
  Traffic total = co_await facade_.getTotalTraffic();
  if (generation != generation_) co_return;
  runtime_.setTotalTraffic(total);
}

}  // namespace vantorel::app
