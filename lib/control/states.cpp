/*
 * Stores new state and then announces it, so a listener that reads back from inside the call sees
 * the new value. Setters that compare first return early on an equal value, which keeps repeated
 * identical updates silent. Traffic samples are swapped as whole immutable lists, while logs and
 * single delays are edited in place.
 */
#include "control/states.h"

namespace vantorel::app {

void ProxiesState::setIsInit(bool v) {
  if (v == isInit_) return;
  isInit_ = v;
  notifyListeners();
}

void ProxiesState::setGroups(std::vector<Group> v) {
  if (v == groups_) return;
  groups_ = std::move(v);
}

void ProxiesState::setProviders(std::vector<ExternalProvider> v) {
  if (v == providers_) return;
  providers_ = std::move(v);
  notifyListeners();
}

void ProxiesState::increaseCheckIpCounter() {
  ++checkIpCounter_;
  notifyListeners();
}

void ProxiesState::setDelays(DelayMap v) {
  delays_ = std::move(v);
  Q_EMIT delaysChanged();
}

void ProxiesState::setDelay(const std::string& url, const std::string& name, std::optional<std::int64_t> value) {
  // A name seen for the first time counts as a change even when its value is none, so the signal
  // still goes out.
  auto [it, fresh] = delays_[url].try_emplace(name, value);
  if (!fresh) {
    if (it->second == value) return;
    it->second = value;
  }
  Q_EMIT delaysChanged();
}

void ProxiesState::setDelayRound(std::int64_t v) {
  if (v == delayRound_) return;
  delayRound_ = v;
  notifyListeners();
}

std::optional<std::string> ProxiesState::selectedIn(const std::string& group) const {
  for (const auto& g : groups_)
    if (g.name == group) return g.now;
  return std::nullopt;
}

RuntimeState::RuntimeState() : samples_(std::make_shared<const std::vector<Traffic>>()) {}

void RuntimeState::addTrafficSample(const Traffic& t) {
  // Works on a copy, so a reader still holding the earlier pointer keeps an unchanged list.
  auto next = std::make_shared<std::vector<Traffic>>(*samples_);
  next->push_back(t);
  // With 31 entries, end minus 30 is the second one, so just the oldest goes; a longer list set
  // from outside is cut to 30 here too.
  if (next->size() > kMaxSamples) next->erase(next->begin(), next->end() - kMaxSamples);
  samples_ = std::move(next);
  notifyListeners();
}

void RuntimeState::setTrafficSamples(TrafficSamples v) {
  // Keeps samples_ non-null, since addTrafficSample dereferences it. Each null makes a new empty
  // list, so it notifies even when the old one was empty.
  if (!v) v = std::make_shared<const std::vector<Traffic>>();
  if (v == samples_) return;
  samples_ = std::move(v);
  notifyListeners();
}

void RuntimeState::setTotalTraffic(const Traffic& v) {
  if (v == total_) return;
  total_ = v;
  notifyListeners();
}

void RuntimeState::setRunTime(std::optional<std::int64_t> v) {
  if (v == runTime_) return;
  runTime_ = v;
  notifyListeners();
}

void RuntimeState::addLog(Log log) {
  if (logs_.size() >= kMaxLogs) logs_.pop_front();
  logs_.push_back(std::move(log));
  notifyListeners();
}

}  // namespace vantorel::app
