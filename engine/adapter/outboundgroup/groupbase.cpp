/*
 * Builds a group's member list from its providers and turns repeated dial failures into provider
 * health checks. GetProxies filters, orders and caches the list, keyed by the providers' version
 * numbers, and the lookups here go through it. dialMember and listenMember report a failure to
 * onDialFailed, which counts failures in a time window and runs the start function the group kind
 * gave; that leads to healthCheck, which clears the count. getProxiesMutex_ guards the list cache,
 * failedTestMux_ the failure window.
 */
#include "adapter/outboundgroup/groupbase.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>

#include <set>

#include "adapter/outbound/base.h"
#include "adapter/outbound/direct.h"
#include "adapter/proxy.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "common/text/strings.h"
#include "component/callback/callback.h"
#include "component/memory/memory.h"

namespace vantorel::outboundgroup {

namespace {

// An empty pattern gives an empty list, which GetProxies reads as no filter. Otherwise a`b gives
// two expressions in that order, and the order later decides how members are sorted.
Result<std::vector<text::RegexPtr>> compile(const std::string& pattern, const char* what) {
  std::vector<text::RegexPtr> out;
  if (pattern.empty()) return out;
  for (const auto& piece : text::Split(pattern, '`')) {
    auto re = text::Regex::Compile(piece);
    if (!re) return Fail(Errorf("invalid %s regex: %w", std::string_view(what), re.error()));
    out.push_back(std::move(*re));
  }
  return out;
}

// Runs every job in a task of its own and waits for all of them.
Task<void> runAll(std::vector<std::function<Task<void>()>> jobs) {
  auto wg = std::make_shared<WaitGroup>();
  for (auto& job : jobs) {
    // Counted before the task is spawned: were Add inside the task, Wait could see zero and return
    // before any job had begun.
    wg->Add(1);
    Spawn(Runtime::Default().Next(), [wg, job = std::move(job)]() -> Task<void> {
      struct Done {
        WaitGroup& w;
        ~Done() { w.Done(); }
      } done{*wg};
      co_await job();
    });
  }
  co_await wg->Wait();
}

}  // namespace

const Error& ErrProxyNotExist() {
  static const Error& e = *new Error(Error::New("proxy not exist"));
  return e;
}

// One shared instance for the process. URLTestGroup::compute recognises an empty group by
// comparing against this very pointer, so a new object per call would break that test.
const constant::ProxyPtr& CompatibleProxy() {
  static const constant::ProxyPtr p = adapter::NewProxy(outbound::NewCompatible());
  return p;
}

utils::IntRanges<uint16_t> ExpectedRanges(const std::string& text) {
  auto r = utils::NewUnsignedRanges<uint16_t>(text);
  return r ? std::move(*r) : utils::IntRanges<uint16_t>{};
}

// The filter is compiled first, so when both texts are bad the error names the filter.
Result<GroupBase::Filters> GroupBase::CompileFilters(const std::string& filter, const std::string& excludeFilter) {
  Filters f;
  auto a = compile(filter, "filter");
  if (!a) return Fail(a.error());
  auto b = compile(excludeFilter, "excludeFilter");
  if (!b) return Fail(b.error());
  f.filter = std::move(*a);
  f.excludeFilter = std::move(*b);
  return f;
}

GroupBase::GroupBase(Options o, Filters f)
    : name_(std::move(o.name)),
      type_(o.type),
      hidden_(o.hidden),
      icon_(std::move(o.icon)),
      filterRegs_(std::move(f.filter)),
      excludeFilterRegs_(std::move(f.excludeFilter)),
      providers_(std::move(o.providers)),
      testTimeout_(o.testTimeout == 0 ? 5000 : o.testTimeout),
      maxFailedTimes_(o.maxFailedTimes == 0 ? 5 : o.maxFailedTimes) {
  if (!o.excludeType.empty()) excludeTypeArray_ = text::Split(o.excludeType, '|');
}

void GroupBase::Touch() const {
  for (const auto& p : providers_) p->Touch();
}

std::vector<constant::ProxyPtr> GroupBase::GetProxies(bool touch) const {
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    // Versions are read before the member lists. If a provider updates in between, the newer list
    // is stored under the older number and the next call rebuilds it; the other order could keep
    // an outdated list.
    versions.push_back(p->Version());
  }
  std::lock_guard lk(getProxiesMutex_);
  if (!providerProxies_.empty() && versions == providerVersions_) return providerProxies_;

  std::vector<constant::ProxyPtr> list;
  if (!filterRegs_.empty()) {
    for (const auto& pd : providers_) {
      auto members = pd->Proxies();
      // Members of a Compatible provider skip the filter, but the exclusions further down still
      // apply to them.
      if (pd->VehicleType() == constant::provider::VehicleType::Compatible) {
        list.insert(list.end(), members.begin(), members.end());
        continue;
      }
      // The set is per provider: a member matching two expressions is added once, while the same
      // name from another provider is still added.
      std::set<std::string> taken;
      for (const auto& re : filterRegs_) {
        for (const auto& p : members) {
          std::string n = p->Name();
          if (re->Search(n) && taken.insert(n).second) list.push_back(p);
        }
      }
    }
  } else {
    for (const auto& pd : providers_) {
      auto members = pd->Proxies();
      list.insert(list.end(), members.begin(), members.end());
    }
  }

  // With one provider the loop above already yields filter order. With several it does so only
  // inside each provider: for HK`JP over [JP1, HK1] and [HK2] the list is HK1, JP1, HK2 here and
  // becomes HK1, HK2, JP1. Of members with the same name only the first is kept.
  if (providers_.size() >= 2 && filterRegs_.size() >= 2) {
    std::vector<constant::ProxyPtr> ordered;
    std::set<std::string> taken;
    for (const auto& re : filterRegs_) {
      for (const auto& p : list) {
        std::string n = p->Name();
        if (!taken.contains(n) && re->Search(n)) {
          taken.insert(n);
          ordered.push_back(p);
        }
      }
    }
    for (const auto& p : list) {
      if (taken.insert(p->Name()).second) ordered.push_back(p);
    }
    list = std::move(ordered);
  }

  if (!excludeFilterRegs_.empty()) {
    std::erase_if(list, [&](const constant::ProxyPtr& p) {
      std::string n = p->Name();
      for (const auto& re : excludeFilterRegs_) {
        if (re->Search(n)) return true;
      }
      return false;
    });
  }
  if (!excludeTypeArray_.empty()) {
    std::erase_if(list, [&](const constant::ProxyPtr& p) {
      std::string t(constant::String(p->Type()));
      for (const auto& x : excludeTypeArray_) {
        if (::strcasecmp(x.c_str(), t.c_str()) == 0) return true;
      }
      return false;
    });
  }

  if (list.empty()) return {CompatibleProxy()};
  providerVersions_ = std::move(versions);
  providerProxies_ = list;
  return list;
}

constant::ProxyPtr GroupBase::Member(const std::string& name) const {
  for (const auto& p : GetProxies(false)) {
    if (p->Name() == name) return p;
  }
  return nullptr;
}

Task<Result<std::map<std::string, uint16_t>>> GroupBase::URLTest(const Context& ctx, std::string url,
                                                                 utils::IntRanges<uint16_t> expectedStatus) {
  auto members = GetProxies(false);
  auto mu = std::make_shared<std::mutex>();
  auto delays = std::make_shared<std::map<std::string, uint16_t>>();
  std::vector<std::function<Task<void>()>> jobs;
  for (const auto& p : members) {
    jobs.push_back([p, ctx, url, expectedStatus, mu, delays]() -> Task<void> {
      auto d = co_await p->URLTest(ctx, url, expectedStatus);
      if (d) {
        std::lock_guard lk(*mu);
        (*delays)[p->Name()] = *d;
      }
    });
  }
  co_await runAll(std::move(jobs));
  // A test of this many members at once ran as many handshakes side by side; what they leave
  // idle goes back to the system, or each such test would raise the core's memory for good.
  if (members.size() >= memory::kReleaseAfterTests) memory::ReleaseAfterBurst();
  if (delays->empty()) {
    static const Error& e = *new Error(Error::New("get delay: all proxies timeout"));
    co_return Fail(e);
  }
  co_return std::move(*delays);
}

// The counting runs in a spawned task, so the dialing caller does not wait for it, and self keeps
// the group alive until that task ends.
void GroupBase::onDialFailed(constant::AdapterType memberType, const Error& err, std::function<Task<void>()> start) {
  using constant::AdapterType;
  if (memberType == AdapterType::Direct || memberType == AdapterType::Reject || memberType == AdapterType::RejectDrop ||
      memberType == AdapterType::Compatible || memberType == AdapterType::Pass || err.Is(outbound::ErrNoSupport())) {
    return;
  }
  // A refused connection, however the platform words it (the system's message is capitalised).
  std::string msg = err.Message();
  std::transform(msg.begin(), msg.end(), msg.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const bool refused = err.Code().value() == ECONNREFUSED || msg.find("connection refused") != std::string::npos;
  auto self = shared_from_this();
  Spawn(Runtime::Default().Next(), [self, refused, start = std::move(start)]() -> Task<void> {
    // A refused connection starts the check at once, without counting. The flag in healthCheck
    // keeps several of these from running side by side.
    if (refused) {
      co_await start();
      co_return;
    }
    co_await self->failedTestMux_.Lock();
    struct Unlock {
      net::AsyncMutex& m;
      ~Unlock() { m.Unlock(); }
    } unlock{self->failedTestMux_};
    // With a limit of 5 and a 5000 ms window, the first failure only opens the window and the
    // fifth within it begins the check. A failure after the window sets the count back to 0, and
    // the next one opens a new window.
    int n = ++self->failedTimes_;
    if (n == 1) {
      log::Debugln("ProxyGroup: %s first failed", self->name_);
      self->failedTime_ = Clock::now();
      co_return;
    }
    if (Clock::now() - self->failedTime_ > std::chrono::milliseconds(self->testTimeout_)) {
      self->failedTimes_ = 0;
      co_return;
    }
    log::Debugln("ProxyGroup: %s failed count: %d", self->name_, n);
    if (n >= self->maxFailedTimes_) {
      log::Warnln("because %s failed multiple times, activate health check", self->name_);
      // The mutex stays held through the check, so failures arriving meanwhile queue up at Lock
      // and are counted only afterwards.
      co_await start();
    }
  });
}

void GroupBase::onDialSuccess() {
  if (!failedTesting_.load()) failedTimes_ = 0;
}

Task<void> GroupBase::healthCheck() {
  // exchange sets the flag and reads the old value in one step, so of several callers one runs the
  // check and the others return without waiting for it.
  if (failedTesting_.exchange(true)) co_return;
  std::vector<std::function<Task<void>()>> jobs;
  for (const auto& p : providers_) {
    jobs.push_back([p]() -> Task<void> { co_await p->HealthCheck(); });
  }
  co_await runAll(std::move(jobs));
  failedTesting_ = false;
  failedTimes_ = 0;
}

std::function<Task<void>()> GroupBase::baseHealthCheck() {
  return [self = shared_from_this()]() { return self->healthCheck(); };
}

// self keeps the group alive across the co_await, since the code after it still uses this. start
// may be empty when countFailures is false, because only onDialFailed calls it.
Task<Result<constant::ConnPtr>> GroupBase::dialMember(constant::ProxyPtr member, const Context& ctx,
                                                      const constant::Metadata& metadata, bool countFailures,
                                                      std::function<Task<void>()> start) {
  auto self = shared_from_this();
  auto c = co_await member->DialContext(ctx, metadata);
  if (!c) {
    if (countFailures) onDialFailed(member->Type(), c.error(), std::move(start));
    co_return c;
  }
  (*c)->AppendToChains(*this);
  // The member's handshake is still pending here, so the dial alone proves nothing. The verdict is
  // left to the first write, and the callback's self keeps the group alive until then.
  if (countFailures && (*c)->NeedHandshake()) {
    auto type = member->Type();
    co_return callback::NewFirstWriteCallBackConn(
        *c, [self, type, start = std::move(start)](const std::optional<Error>& e) {
          if (e) {
            self->onDialFailed(type, *e, start);
          } else {
            self->onDialSuccess();
          }
        });
  }
  co_return c;
}

Task<Result<constant::PacketConnPtr>> GroupBase::listenMember(constant::ProxyPtr member, const Context& ctx,
                                                              const constant::Metadata& metadata, bool countFailures,
                                                              std::function<Task<void>()> start) {
  auto self = shared_from_this();
  auto c = co_await member->ListenPacketContext(ctx, metadata);
  if (!c) {
    if (countFailures) onDialFailed(member->Type(), c.error(), std::move(start));
    co_return c;
  }
  (*c)->AppendToChains(*this);
  co_return c;
}

boost::json::object GroupBase::baseJSON() const {
  boost::json::array all;
  for (const auto& p : GetProxies(false)) all.emplace_back(p->Name());
  boost::json::object o;
  o["all"] = std::move(all);
  o["hidden"] = hidden_;
  o["icon"] = icon_;
  o["type"] = std::string(constant::String(type_));
  return o;
}

}  // namespace vantorel::outboundgroup
