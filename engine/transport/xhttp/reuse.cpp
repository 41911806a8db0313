/*
 * Shares a pool of transports among many handles, each handle being one counted use of a pooled
 * entry. GetTransport first sweeps out finished entries, then picks the least used one that
 * qualifies or makes another, and charges the use to its counters. Releasing a handle lowers
 * inUse, and the last release closes an entry that has reached a limit. The mutex guards the list,
 * while the counters are atomic because handles are released without taking it.
 */
#include "transport/xhttp/reuse.h"

namespace vantorel::xhttp {

struct ReuseManager::Entry {
  HTTPTransportPtr transport;
  std::atomic<int32_t> inUse{0};
  std::atomic<int32_t> left{0};
  std::atomic<int32_t> reuseCount{0};
  int32_t reuseLimit = 0;  // 0: none
  std::optional<Clock::time_point> reusableUntil;
  std::atomic<bool> closed{false};
  NowFunc now;

  // The comparison is strict, so an entry is still reusable at exactly reusableUntil.
  bool expired(Clock::time_point t) const { return reusableUntil && *reusableUntil < t; }
  // Handle release, clean-up and manager Close can all get here; the exchange lets just the first
  // one close the transport.
  void close() {
    if (closed.exchange(true)) return;
    transport->Close();
  }
};

namespace {

// A share of one entry's transport; released once, by Close or when dropped.
class ReuseTransport final : public HTTPTransport {
 public:
  explicit ReuseTransport(std::shared_ptr<ReuseManager::Entry> e) : e_(std::move(e)) {}
  ~ReuseTransport() override { Close(); }
  Task<Result<ClientResponsePtr>> RoundTrip(const Context& ctx, ClientRequest req) override {
    return e_->transport->RoundTrip(ctx, std::move(req));
  }
  void Close() override {
    // The destructor calls Close too, so without this flag an explicit Close would count twice
    // against inUse.
    if (released_.exchange(true)) return;
    int32_t n = e_->inUse.fetch_sub(1) - 1;
    if (n < 0) {
      e_->inUse.store(0);
      n = 0;
    }
    if (n != 0) return;
    // Idle now: a transport that reached a limit goes (the next clean-up drops it from the list).
    if (e_->left.load() <= 0 || (e_->reuseLimit > 0 && e_->reuseCount.load() >= e_->reuseLimit) ||
        e_->expired(e_->now())) {
      e_->close();
    }
  }

 private:
  std::shared_ptr<ReuseManager::Entry> e_;
  std::atomic<bool> released_{false};
};

}  // namespace

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const ReuseConfig* cfg, TransportMaker maker, NowFunc now) {
  // Success with a null pointer: callers must test the manager as well as the result.
  if (!cfg) return std::shared_ptr<ReuseManager>();
  auto mgr = cfg->ResolveManagerConfig();
  if (!mgr) return Fail(mgr.error());
  auto ent = cfg->ResolveEntryConfig();
  if (!ent) return Fail(ent.error());
  std::shared_ptr<ReuseManager> m(new ReuseManager());
  // These two are drawn once for the manager's life; the limits in ranges_ are drawn anew for each
  // entry.
  m->maxConcurrency_ = mgr->first.Rand();
  m->maxConnections_ = mgr->second.Rand();
  m->ranges_ = *ent;
  m->maker_ = std::move(maker);
  m->now_ = now ? std::move(now) : NowFunc([] { return Clock::now(); });
  return m;
}

ReuseManager::~ReuseManager() { (void)Close(); }

// Call with mu_ held. Entries still in use stay listed even when spent or expired.
void ReuseManager::cleanup(Clock::time_point now) {
  std::vector<std::shared_ptr<Entry>> keep;
  keep.reserve(entries_.size());
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    if (e->inUse.load() == 0 && (e->left.load() <= 0 || e->expired(now))) {
      e->close();
      continue;
    }
    keep.push_back(std::move(e));
  }
  entries_ = std::move(keep);
}

HTTPTransportPtr ReuseManager::GetTransport() {
  std::lock_guard lk(mu_);
  Clock::time_point now = now_();
  cleanup(now);

  std::shared_ptr<Entry> picked;
  // Below maxConnections_ the search is skipped, so with 3 the first three calls each make a
  // transport.
  if (!entries_.empty() && (maxConnections_ <= 0 || int32_t(entries_.size()) >= maxConnections_)) {
    for (const auto& e : entries_) {
      if (e->closed.load() || e->left.load() <= 0) continue;
      if (e->reuseLimit > 0 && e->reuseCount.load() >= e->reuseLimit) continue;
      int32_t inUse = e->inUse.load();
      if (maxConcurrency_ > 0 && inUse >= maxConcurrency_) continue;
      if (!picked || inUse < picked->inUse.load()) picked = e;  // a tie keeps the earlier one
    }
  }
  if (picked) {
    // Only repeat uses count: with a reuseLimit of 1, an entry serves two handles. left, by
    // contrast, is charged for the first handle too.
    picked->reuseCount.fetch_add(1);
  } else {
    picked = std::make_shared<Entry>();
    // Runs under mu_, so the maker must not call back into this manager.
    picked->transport = maker_();
    picked->now = now_;
    picked->left = ranges_.HMaxRequestTimes.Max < 1 ? kUnlimitedHandles : ranges_.HMaxRequestTimes.Rand();
    if (ranges_.HMaxReusableSecs.Max > 0) {
      picked->reusableUntil = now + std::chrono::seconds(ranges_.HMaxReusableSecs.Rand());
    }
    if (ranges_.CMaxReuseTimes.Max > 0) picked->reuseLimit = ranges_.CMaxReuseTimes.Rand();
    entries_.push_back(picked);
  }
  picked->inUse.fetch_add(1);
  if (picked->left.load() > 0) picked->left.fetch_sub(1);
  return std::make_shared<ReuseTransport>(std::move(picked));
}

Result<void> ReuseManager::Close() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    // Swapped out so that transports are closed without holding mu_. Outstanding handles keep
    // their entry alive.
    all.swap(entries_);
  }
  for (auto& e : all) e->close();
  return {};
}

size_t ReuseManager::NumEntries() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace vantorel::xhttp
