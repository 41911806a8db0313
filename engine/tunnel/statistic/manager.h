#pragma once
// The engine's table of live connections and its traffic counters. One process-wide manager
// (SharedManager) adds up client traffic, turns it into a per-second rate with a one-second tick,
// and answers the traffic, connection and memory requests of the control interfaces.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include "common/xsync/map.h"
#include "component/memory/memory.h"
#include "tunnel/statistic/tracker.h"

namespace vantorel::statistic {

// The connection table and totals at one moment (not a consistent cut: trackers that join or
// leave meanwhile may or may not be listed).
struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;
  uint64_t Memory = 0;

  // {"downloadTotal", "uploadTotal", "connections" (null when empty), "memory"}.
  boost::json::object MarshalJSON() const;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Snapshot& s);

class Manager {
 public:
  // Reads the process id; counters at 0; no ticker (SharedManager's ticks on its own).
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Files t under its ID (replacing an entry with the same id), then calls the join hook with it.
  void Join(const TrackerPtr& t);
  // Removes the entry under t's ID and drops the table's reference (t may be gone afterwards).
  void Leave(const Tracker& t);
  // The tracker filed under id, or null.
  TrackerPtr Get(const std::string& id) const;
  // Calls visit(tracker) for each filed tracker until it returns false.
  template <class F>
  void Range(F&& visit) const {
    connections_.Range([&](const std::string&, const SlotPtr& s) {
      auto t = s->Get();
      return !t || static_cast<bool>(visit(t));  // an emptied slot has just left
    });
  }

  void PushUploaded(int64_t n) {
    up_.temp.fetch_add(n, std::memory_order_relaxed);
    up_.total.fetch_add(n, std::memory_order_relaxed);
  }
  void PushDownloaded(int64_t n) {
    down_.temp.fetch_add(n, std::memory_order_relaxed);
    down_.total.fetch_add(n, std::memory_order_relaxed);
  }

  // (upload, download) bytes per second over the last full second.
  std::pair<int64_t, int64_t> Now() const { return {up_.blip.load(), down_.blip.load()}; }
  // (upload, download) bytes since start or the last reset.
  std::pair<int64_t, int64_t> Total() const { return {up_.total.load(), down_.total.load()}; }
  void ResetStatistic();
  // Refreshes the process's resident size (a failed read keeps the last value) and returns it.
  uint64_t Memory();
  statistic::Snapshot Snapshot() const;

  // One second has passed: the bytes counted since the last tick become the current rate. Once a
  // burst of connections has left (kBurst or more at once, a quarter of them left at most), of
  // the tracked ones or of those the listeners accepted, what the buffer pool and the allocator
  // keep idle of them goes back to the system: the process's resident size comes down again
  // instead of staying at the burst's height.
  void Tick();
  static constexpr int64_t kBurst = memory::BurstGauge::kBurst;

 private:
  // Each direction on its own cache line: both relay directions count at once.
  struct alignas(64) Direction {
    std::atomic<int64_t> temp{0};
    std::atomic<int64_t> blip{0};
    std::atomic<int64_t> total{0};
  };

  // The table's reference to a tracker. The map frees removed entries a little later (epoch-based
  // reclamation, on whichever thread removed them); Leave empties the slot at once, so a closed
  // tracker and its connection are released with their last user, not with the map's garbage.
  class Slot {
   public:
    explicit Slot(TrackerPtr t) : t_(std::move(t)) {}
    TrackerPtr Get() const {
      std::lock_guard lk(mu_);
      return t_;
    }
    TrackerPtr Take() {
      std::lock_guard lk(mu_);
      return std::move(t_);
    }

   private:
    mutable std::mutex mu_;
    TrackerPtr t_;
  };
  using SlotPtr = std::shared_ptr<Slot>;

  xsync::Map<std::string, SlotPtr> connections_;
  Direction up_;
  Direction down_;
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  // Connections filed now, and the most filed at once since memory was last given back.
  memory::BurstGauge tracked_;
};

// The process-wide manager; created on first use and never freed. Its one-second ticker starts
// with it and runs for the life of the process.
Manager& SharedManager();

// A hook the bridge program sets once at start-up to push each new tracker to the app. It runs
// inside Join, in the task that made the tracker, before the tracker's maker returns.
class JoinHookSlot {
 public:
  using Func = std::function<void(const TrackerPtr&)>;
  // Installs f (an empty f removes the hook).
  JoinHookSlot& operator=(Func f);
  explicit operator bool() const;
  // Calls the hook, when set, outside any lock.
  void operator()(const TrackerPtr& t) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Func> fn_;
};

extern JoinHookSlot JoinHook;

}  // namespace vantorel::statistic
