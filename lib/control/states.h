#pragma once
// What the core reported (ProxiesState) and what the polling measured (RuntimeState): two
// change-notifying holders made once at start-up and read by the screens, the tray and the
// system-proxy selector.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/exchange_records.h"
#include "model/notifier.h"
#include "model/traffic.h"

namespace vantorel::app {

// Test URL -> proxy name -> delay in milliseconds (none: not measured).
using DelayMap = std::map<std::string, std::map<std::string, std::optional<std::int64_t>>>;

class ProxiesState final : public Notifier {
  Q_OBJECT

 public:
  bool isInit() const { return isInit_; }
  const std::vector<Group>& groups() const { return groups_; }
  const std::vector<ExternalProvider>& providers() const { return providers_; }
  std::int64_t checkIpCounter() const { return checkIpCounter_; }
  const DelayMap& delays() const { return delays_; }
  std::int64_t delayRound() const { return delayRound_; }

  // Notifies when it changes.
  void setIsInit(bool v);
  // Stores a list that is not equal to the stored one; notifies nobody (the screens re-read it).
  void setGroups(std::vector<Group> v);
  // Stores a list that is not equal to the stored one and notifies.
  void setProviders(std::vector<ExternalProvider> v);
  // One more IP check asked for; notifies.
  void increaseCheckIpCounter();
  // Stores the map and emits delaysChanged.
  void setDelays(DelayMap v);
  // One figure in place (a group test sets thousands, one by one); emits delaysChanged when it
  // changed.
  void setDelay(const std::string& url, const std::string& name, std::optional<std::int64_t> value);
  void setDelayRound(std::int64_t v);

  // The member chosen in a group ("now"), or none.
  std::optional<std::string> selectedIn(const std::string& group) const;

 Q_SIGNALS:
  // The delays changed. Only the screens read them, so the plain listeners (the tray and the
  // system proxy, which copy the groups to compare) are not called: a test of 5,000 nodes
  // changes them 10,000 times.
  void delaysChanged();

 private:
  bool isInit_ = false;
  std::vector<Group> groups_;
  std::vector<ExternalProvider> providers_;
  std::int64_t checkIpCounter_ = 0;
  DelayMap delays_;
  std::int64_t delayRound_ = 0;
};

using TrafficSamples = std::shared_ptr<const std::vector<Traffic>>;

class RuntimeState final : public Notifier {
  Q_OBJECT

 public:
  // At most this many samples are kept, oldest first.
  static constexpr std::size_t kMaxSamples = 30;
  // At most this many log entries are kept, oldest first.
  static constexpr std::size_t kMaxLogs = 1000;

  RuntimeState();
  const TrafficSamples& trafficSamples() const { return samples_; }
  const Traffic& totalTraffic() const { return total_; }
  // Milliseconds since proxying started; none while stopped (and in the first cycle of a start).
  const std::optional<std::int64_t>& runTime() const { return runTime_; }
  bool isStart() const { return runTime_.has_value(); }
  const std::deque<Log>& logs() const { return logs_; }
  // Appends an entry (the oldest goes first when kMaxLogs are held); notifies.
  void addLog(Log log);

  // Appends a sample, keeping the latest kMaxSamples; notifies.
  void addTrafficSample(const Traffic& t);
  // Notifies when v is another list object.
  void setTrafficSamples(TrafficSamples v);
  // Notifies when not equal.
  void setTotalTraffic(const Traffic& v);
  // Notifies when it changes.
  void setRunTime(std::optional<std::int64_t> v);

 private:
  TrafficSamples samples_;
  Traffic total_;
  std::optional<std::int64_t> runTime_;
  std::deque<Log> logs_;
};

}  // namespace vantorel::app
