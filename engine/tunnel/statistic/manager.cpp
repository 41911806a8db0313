#include "tunnel/statistic/manager.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/json/array.hpp>

#include "common/pool/alloc.h"
#include "component/memory/memory.h"

namespace vantorel::statistic {

JoinHookSlot JoinHook;

Manager::Manager() : pid_(static_cast<int32_t>(::getpid())) {}

void Manager::Join(const TrackerPtr& t) {
  connections_.Store(t->ID(), std::make_shared<Slot>(t));
  tracked_.Enter();
  JoinHook(t);
}

void Manager::Leave(const Tracker& t) {
  auto [slot, found] = connections_.LoadAndDelete(t.ID());
  if (!found) return;
  tracked_.Leave();
  // Dropped here, which may be the tracker's last reference: t must not be used after this.
  (void)slot->Take();
}

TrackerPtr Manager::Get(const std::string& id) const {
  auto [slot, found] = connections_.Load(id);
  return found ? slot->Get() : nullptr;
}

void Manager::ResetStatistic() {
  up_.temp.store(0);
  up_.blip.store(0);
  up_.total.store(0);
  down_.temp.store(0);
  down_.blip.store(0);
  down_.total.store(0);
}

uint64_t Manager::Memory() {
  if (auto m = memory::GetMemoryInfo(pid_)) memory_.store(m->RSS);
  return memory_.load();
}

statistic::Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    s.Connections.push_back(t->Info());
    return true;
  });
  s.UploadTotal = up_.total.load();
  s.DownloadTotal = down_.total.load();
  s.Memory = memory_.load();
  return s;
}

void Manager::Tick() {
  up_.blip.store(up_.temp.exchange(0));
  down_.blip.store(down_.temp.exchange(0));
  // Both asked, so that each burst is counted once.
  const bool trackedLeft = tracked_.BurstLeft();
  if (memory::AcceptedConnections().BurstLeft() || trackedLeft) {
    // The shared idle lists of the pool (the I/O threads' own short lists stay theirs); trimming
    // walks every arena, which suits this thread, away from the I/O threads.
    pool::ReleaseIdle();
    memory::FreeOSMemory();
  }
}

Manager& SharedManager() {
  // A function-local static is built once even when threads race to the first call. The manager is
  // not deleted because the detached thread keeps using it.
  static Manager* const m = [] {
    auto* mgr = new Manager();
    // Ticks on absolute one-second steps, so a slow tick does not shift the ones after it.
    std::thread([mgr] {
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        mgr->Tick();
      }
    }).detach();
    return mgr;
  }();
  return *m;
}

boost::json::object Snapshot::MarshalJSON() const {
  boost::json::object o;
  o["downloadTotal"] = DownloadTotal;
  o["uploadTotal"] = UploadTotal;
  if (Connections.empty()) {
    o["connections"] = nullptr;
  } else {
    boost::json::array a;
    a.reserve(Connections.size());
    // A null record becomes a JSON null, so the array keeps one element per listed connection.
    for (const auto& c : Connections) a.emplace_back(c ? boost::json::value(c->MarshalJSON()) : nullptr);
    o["connections"] = std::move(a);
  }
  o["memory"] = Memory;
  return o;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const Snapshot& s) { jv = s.MarshalJSON(); }

JoinHookSlot& JoinHookSlot::operator=(Func f) {
  auto p = f ? std::make_shared<const Func>(std::move(f)) : nullptr;
  std::lock_guard lk(mu_);
  fn_ = std::move(p);
  return *this;
}

JoinHookSlot::operator bool() const {
  std::lock_guard lk(mu_);
  return fn_ != nullptr;
}

void JoinHookSlot::operator()(const TrackerPtr& t) const {
  std::shared_ptr<const Func> f;
  {
    // The lock covers only the copy of the pointer. A hook replaced meanwhile lives until this
    // call ends, and a hook may itself assign to the slot without deadlock.
    std::lock_guard lk(mu_);
    f = fn_;
  }
  if (f) (*f)(t);
}

}  // namespace vantorel::statistic
