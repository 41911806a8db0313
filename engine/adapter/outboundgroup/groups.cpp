/*
 * Implements the four group kinds on top of GroupBase; they differ in how one member is picked
 * from the list GetProxies returns. Selector takes the fixed name, URLTestGroup the lowest delay
 * with a tolerance, Fallback the first live member, and LoadBalance asks a strategy function. Each
 * dial picks a member with touch set and hands it to dialMember or listenMember, along with a
 * start function where failures count. The fixed name and the cached choice are guarded by mu_;
 * the New functions compile the filters before they construct a group.
 */
#include "adapter/outboundgroup/groups.h"

#include <libpsl.h>

#include <cmath>

#include "common/context.h"
#include "common/utils/maphash.h"

namespace vantorel::outboundgroup {

namespace {

GroupBase::Options baseOptions(const GroupCommonOption& o, constant::AdapterType type, ProviderList providers) {
  GroupBase::Options b;
  b.name = o.Name;
  b.type = type;
  b.hidden = o.Hidden;
  b.icon = o.Icon;
  b.filter = o.Filter;
  b.excludeFilter = o.ExcludeFilter;
  b.excludeType = o.ExcludeType;
  b.testTimeout = o.TestTimeout;
  b.maxFailedTimes = o.MaxFailedTimes;
  b.providers = std::move(providers);
  return b;
}

// Compiles the filters first, so a bad expression comes back as an error and no group is
// constructed. extra carries what a single kind needs beyond that, such as the tolerance or the
// strategy.
template <class G, class... Extra>
Result<std::shared_ptr<G>> build(const GroupCommonOption& o, constant::AdapterType type, ProviderList providers,
                                 Extra&&... extra) {
  auto f = GroupBase::CompileFilters(o.Filter, o.ExcludeFilter);
  if (!f) return Fail(f.error());
  return std::make_shared<G>(o, baseOptions(o, type, std::move(providers)), std::move(*f),
                             std::forward<Extra>(extra)...);
}

constexpr auto kFastWait = std::chrono::seconds(10);

}  // namespace

// ---- Selector ----

Selector::Selector(const GroupCommonOption& option, Options base, Filters f)
    : GroupBase(std::move(base), std::move(f)), disableUDP_(option.DisableUDP), testUrl_(option.URL) {}

// Falls back to the first member when the fixed name is not in the list, but keeps the name, so
// the choice takes effect again once a provider brings that member back. front() is valid because
// GetProxies never returns an empty list.
constant::ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  std::string want;
  {
    std::lock_guard lk(mu_);
    want = selected_;
  }
  for (const auto& p : members) {
    if (p->Name() == want) return p;
  }
  return members.front();
}

Task<Result<constant::ConnPtr>> Selector::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = selectedProxy(true);
  std::function<Task<void>()> start;
  co_return co_await dialMember(member, ctx, metadata, false, start);
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(const Context& ctx,
                                                                    const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = selectedProxy(true);
  std::function<Task<void>()> start;
  co_return co_await listenMember(member, ctx, metadata, false, start);
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  return selectedProxy(false)->IsL3Protocol(metadata);
}

bool Selector::SupportUDP() const { return !disableUDP_ && selectedProxy(false)->SupportUDP(); }

constant::ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) { return selectedProxy(touch); }

std::string Selector::Now() const { return selectedProxy(false)->Name(); }

void Selector::ForceSet(std::string name) {
  std::lock_guard lk(mu_);
  selected_ = std::move(name);
}

Result<void> Selector::Set(const std::string& name) {
  if (!Member(name)) return Fail(ErrProxyNotExist());
  ForceSet(name);
  return {};
}

Result<boost::json::object> Selector::MarshalJSON() const {
  auto o = baseJSON();
  o["now"] = Now();
  o["testUrl"] = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  return o;
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProviderList providers) {
  return build<Selector>(option, constant::AdapterType::Selector, std::move(providers));
}

// ---- URLTest ----

URLTestGroup::URLTestGroup(const GroupCommonOption& option, Options base, Filters f, uint16_t tolerance)
    : GroupBase(std::move(base), std::move(f)),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus),
      tolerance_(tolerance),
      disableUDP_(option.DisableUDP) {}

void URLTestGroup::ResetFast() {
  std::lock_guard lk(mu_);
  cached_.reset();
}

// Drops the cached choice too; otherwise the old member could serve for up to ten more seconds.
void URLTestGroup::ForceSet(std::string name) {
  std::lock_guard lk(mu_);
  selected_ = std::move(name);
  cached_.reset();
}

Result<void> URLTestGroup::Set(const std::string& name) {
  if (!Member(name)) return Fail(ErrProxyNotExist());
  ForceSet(name);
  return {};
}

constant::ProxyPtr URLTestGroup::fast(bool touch) const {
  {
    std::lock_guard lk(mu_);
    if (cached_ && Clock::now() - cachedAt_ < kFastWait) {
      auto kept = cached_;
      // A cache hit does not reach GetProxies, so the providers are marked as used here.
      if (touch) Touch();
      return kept;
    }
  }
  return compute(touch);
}

// Runs under no lock but mu_ for the short moments it reads and writes the choice; one
// computation is a walk over the cached member list.
constant::ProxyPtr URLTestGroup::compute(bool touch) const {
  auto members = GetProxies(touch);
  // No member yet (the providers have not loaded: a provider's own first download through the
  // rules asks while the configuration is applied): the stand-in serves this caller and is not
  // kept, or the connections of the next ten seconds would go out directly past the members
  // that have arrived meanwhile.
  if (members.size() == 1 && members.front() == CompatibleProxy()) return members.front();
  std::lock_guard lk(mu_);
  if (cached_ && Clock::now() - cachedAt_ < kFastWait) return cached_;  // another caller just computed
  auto keep = [&](constant::ProxyPtr p) {
    cached_ = p;
    cachedAt_ = Clock::now();
    return p;
  };
  // A live fixed member wins whatever its delay. A dead one is passed over but selected_ stays, so
  // it comes back into use once it is alive again.
  if (!selected_.empty()) {
    for (const auto& p : members) {
      if (p->Name() == selected_ && p->AliveForTestUrl(testUrl_)) {
        fastNode_ = p;
        return keep(p);
      }
    }
  }
  // The starting point is taken without an alive check, so a group with no live member still has
  // an answer. Equal delays keep the earlier member.
  constant::ProxyPtr fastest = members.front();
  uint16_t minDelay = fastest->LastDelayForTestUrl(testUrl_);
  for (size_t i = 1; i < members.size(); i++) {
    const auto& p = members[i];
    if (!p->AliveForTestUrl(testUrl_)) continue;
    uint16_t d = p->LastDelayForTestUrl(testUrl_);
    if (d < minDelay) {
      fastest = p;
      minDelay = d;
    }
  }
  // The last choice is kept by its name: after a provider's update the list holds a new node of
  // that name (its server may have moved) and the old object is tested no more, so the member of
  // the list stands for it, the same object when it is still there.
  constant::ProxyPtr present;
  if (fastNode_) {
    std::string n = fastNode_->Name();
    for (const auto& p : members) {
      if (p == fastNode_) {
        present = p;
        break;
      }
      if (!present && p->Name() == n) present = p;
    }
  }
  // The tolerance keeps the group from switching over small differences: with a tolerance of 50
  // and a fastest delay of 100, a last choice at 140 or 150 stays, while one at 151 is replaced.
  if (!present || !present->AliveForTestUrl(testUrl_) ||
      present->LastDelayForTestUrl(testUrl_) > uint16_t(fastest->LastDelayForTestUrl(testUrl_) + tolerance_)) {
    fastNode_ = fastest;
  } else {
    fastNode_ = present;
  }
  return keep(fastNode_);
}

// The first reset makes dials during the check choose afresh; the second throws away a choice
// cached from delays read before the check ended. Without the second it could be used for up to
// ten seconds.
std::function<Task<void>()> URLTestGroup::groupHealthCheck() {
  auto self = std::static_pointer_cast<URLTestGroup>(shared_from_this());
  return [self]() -> Task<void> {
    self->ResetFast();
    co_await self->healthCheck();
    self->ResetFast();
  };
}

Task<Result<constant::ConnPtr>> URLTestGroup::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = fast(true);
  auto start = groupHealthCheck();
  co_return co_await dialMember(member, ctx, metadata, true, start);
}

Task<Result<constant::PacketConnPtr>> URLTestGroup::ListenPacketContext(const Context& ctx,
                                                                        const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = fast(true);
  auto start = groupHealthCheck();
  co_return co_await listenMember(member, ctx, metadata, true, start);
}

bool URLTestGroup::IsL3Protocol(const constant::Metadata& metadata) const {
  return fast(false)->IsL3Protocol(metadata);
}

bool URLTestGroup::SupportUDP() const { return !disableUDP_ && fast(false)->SupportUDP(); }

constant::ProxyPtr URLTestGroup::Unwrap(const constant::Metadata&, bool touch) { return fast(touch); }

std::string URLTestGroup::Now() const { return fast(false)->Name(); }

// The url argument is ignored: members are tested against the group's own URL, the one compute
// reads delays for.
Task<Result<std::map<std::string, uint16_t>>> URLTestGroup::URLTest(const Context& ctx, std::string,
                                                                    utils::IntRanges<uint16_t> expectedStatus) {
  auto self = shared_from_this();
  std::string url = testUrl_;
  co_return co_await GroupBase::URLTest(ctx, url, expectedStatus);
}

Result<boost::json::object> URLTestGroup::MarshalJSON() const {
  auto o = baseJSON();
  o["now"] = Now();
  o["testUrl"] = testUrl_;
  o["expectedStatus"] = expectedStatus_;
  // Now() takes mu_ itself and std::mutex is not recursive, so the lock may only be taken after
  // that call.
  std::lock_guard lk(mu_);
  o["fixed"] = selected_;
  return o;
}

Result<std::shared_ptr<URLTestGroup>> NewURLTest(const GroupCommonOption& option, ProviderList providers,
                                                 uint16_t tolerance) {
  return build<URLTestGroup>(option, constant::AdapterType::URLTest, std::move(providers), tolerance);
}

// ---- Fallback ----

Fallback::Fallback(const GroupCommonOption& option, Options base, Filters f)
    : GroupBase(std::move(base), std::move(f)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus) {}

// Without a fixed name, the first live member wins. With one, earlier members are skipped: for A,
// B, C with B fixed and dead, this call clears the name and returns C if it is alive, and the next
// call starts at A again. Even a status query such as Now() can clear the name this way. A fixed
// name that is not in the list stays and yields the first member.
constant::ProxyPtr Fallback::findAlive(bool touch) const {
  auto members = GetProxies(touch);
  std::lock_guard lk(mu_);
  for (const auto& p : members) {
    if (!selected_.empty()) {
      if (p->Name() != selected_) continue;
      if (p->AliveForTestUrl(testUrl_)) return p;
      selected_.clear();  // the fixed member died: drop it and go on after it
      continue;
    }
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return members.front();
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = findAlive(true);
  auto start = baseHealthCheck();
  co_return co_await dialMember(member, ctx, metadata, true, start);
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(const Context& ctx,
                                                                    const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = findAlive(true);
  std::function<Task<void>()> start;
  co_return co_await listenMember(member, ctx, metadata, false, start);
}

bool Fallback::IsL3Protocol(const constant::Metadata& metadata) const {
  return findAlive(false)->IsL3Protocol(metadata);
}

bool Fallback::SupportUDP() const { return !disableUDP_ && findAlive(false)->SupportUDP(); }

constant::ProxyPtr Fallback::Unwrap(const constant::Metadata&, bool touch) { return findAlive(touch); }

std::string Fallback::Now() const { return findAlive(false)->Name(); }

void Fallback::ForceSet(std::string name) {
  std::lock_guard lk(mu_);
  selected_ = std::move(name);
}

Result<void> Fallback::Set(const std::string& name) {
  if (!Member(name)) return Fail(ErrProxyNotExist());
  ForceSet(name);
  return {};
}

// Tests the member only when it is not known to be alive, since findAlive drops a dead fixed
// member. The test has five seconds, and its outcome does not change the result: a known name
// returns success.
Task<Result<void>> Fallback::SetAndTest(const std::string& name) {
  auto self = shared_from_this();
  auto member = Member(name);
  if (!member) co_return Fail(ErrProxyNotExist());
  ForceSet(name);
  if (!member->AliveForTestUrl(testUrl_)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto ranges = ExpectedRanges(expectedStatus_);
    std::string url = testUrl_;
    auto r = co_await member->URLTest(ctx, url, ranges);
    (void)r;
    cancel();
  }
  co_return Result<void>{};
}

Result<boost::json::object> Fallback::MarshalJSON() const {
  auto o = baseJSON();
  o["now"] = Now();  // before "fixed": a dead fixed member found here shows as no longer fixed
  o["testUrl"] = testUrl_;
  o["expectedStatus"] = expectedStatus_;
  std::lock_guard lk(mu_);
  o["fixed"] = selected_;
  return o;
}

Task<Result<void>> Choose(std::shared_ptr<SelectAble> group, std::string member) {
  if (auto fb = std::dynamic_pointer_cast<Fallback>(group)) co_return co_await fb->SetAndTest(member);
  co_return group->Set(member);
}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProviderList providers) {
  return build<Fallback>(option, constant::AdapterType::Fallback, std::move(providers));
}

// ---- LoadBalance ----

int32_t JumpHash(uint64_t key, int32_t buckets) {
  // Jump consistent hash: maps key to a bucket from 0 to buckets - 1, and growing from n to n + 1
  // buckets moves only about one key in n + 1. Each round jumps ahead to a larger j, and the last
  // b below buckets is the answer. Key 0 with 8 buckets: b is 0, key becomes 1, j becomes
  // 2147483648, the loop ends and 0 is returned. A count of 0 also returns 0, so callers must have
  // at least one member before they index with it.
  int64_t b = 0, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(double(b + 1) * (double(int64_t(1) << 31) / double((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

// Gives connections to one site the same key: an IP host is used as it is, and a domain is cut to
// its registrable part, so its subdomains share a key. A host with no registrable part falls back
// to the destination address. Null is accepted because LoadBalance::Now() has no connection to
// pass.
std::string GetKey(const constant::Metadata* m) {
  if (!m) return {};
  if (!m->Host.empty()) {
    if (IPAddr::Parse(m->Host)) return m->Host;
    // The built-in list of the library: no file to read at connection time.
    static const psl_ctx_t* psl = psl_builtin();
    if (psl) {
      if (const char* d = psl_registrable_domain(psl, m->Host.c_str())) return std::string(d);
    }
  }
  if (m->DstIP.IsValid()) return m->DstIP.String();
  return {};
}

std::string GetKeyWithSrcAndDst(const constant::Metadata* m) {
  std::string src = m && m->SrcIP.IsValid() ? m->SrcIP.String() : std::string();
  return src + GetKey(m);
}

namespace {

// The same key and list give the same member as long as it is alive. A dead one is followed by up
// to four more draws, with key + 1 to key + 4, which may repeat a member; the plain scan
// afterwards finds a live one if the draws missed it.
LoadBalance::Strategy consistentHashing(const std::string& testUrl) {
  return [testUrl](const std::vector<constant::ProxyPtr>& ps, const constant::Metadata* m, bool) {
    uint64_t key = utils::MapHash(GetKey(m));
    const auto n = static_cast<int32_t>(ps.size());
    for (uint64_t i = 0; i < 5; i++) {
      const auto& p = ps[JumpHash(key + i, n)];
      if (p->AliveForTestUrl(testUrl)) return p;
    }
    for (const auto& p : ps) {
      if (p->AliveForTestUrl(testUrl)) return p;
    }
    return ps.front();
  };
}

LoadBalance::Strategy roundRobin(const std::string& testUrl) {
  struct State {
    std::mutex mu;
    size_t idx = 0;
  };
  // Held by pointer so that copies of the returned function share one counter.
  auto st = std::make_shared<State>();
  return [testUrl, st](const std::vector<constant::ProxyPtr>& ps, const constant::Metadata*, bool touch) {
    std::lock_guard lk(st->mu);
    const size_t n = ps.size();
    for (size_t i = 0; i < n; i++) {
      size_t id = (st->idx + i) % n;
      const auto& p = ps[id];
      if (p->AliveForTestUrl(testUrl)) {
        // The next turn starts after the member just used: with 3 members, idx 1, member 1 dead
        // and member 2 alive, i is 1 and idx becomes 0. Without touch nothing moves, so Now() and
        // IsL3Protocol do not use up a turn.
        if (touch) st->idx = (st->idx + i + 1) % n;
        return p;
      }
    }
    return ps.front();
  };
}

// Remembers an index per source and destination, in a cache with room for 1000 keys. It is a
// position, not a member, so after the list changes the same index can mean another proxy.
LoadBalance::Strategy stickySessions(const std::string& testUrl) {
  using Cache = cache::LruCache<uint64_t, int32_t>;
  auto lru = std::make_shared<Cache>(cache::WithSize(1000), cache::WithAge(600));
  return [testUrl, lru](const std::vector<constant::ProxyPtr>& ps, const constant::Metadata* m, bool) {
    const auto n = static_cast<int32_t>(ps.size());
    uint64_t key = utils::MapHash(GetKeyWithSrcAndDst(m));
    auto nowNanos = [] { return static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()); };
    auto [idx, found] = lru->Get(key);
    // A remembered index can lie past the end once the list has shrunk; it then counts as not
    // found. The clock count in the draw spreads new sessions of the same key instead of repeating
    // one bucket.
    if (!found || idx >= n) {
      idx = JumpHash(key + nowNanos(), n);
      found = false;
    }
    const int32_t start = idx;
    for (int i = 0; i < 4; i++) {
      const auto& p = ps[idx];
      if (p->AliveForTestUrl(testUrl)) {
        if (!found || idx != start) lru->Set(key, idx);
        return p;
      }
      idx = JumpHash(key + nowNanos(), n);
    }
    // Index 0 is the member returned here, so the next lookup begins with the same position.
    lru->Set(key, 0);
    return ps.front();
  };
}

}  // namespace

LoadBalance::LoadBalance(const GroupCommonOption& option, Options base, Filters f, Strategy strategy)
    : GroupBase(std::move(base), std::move(f)),
      disableUDP_(option.DisableUDP),
      testUrl_(option.URL),
      expectedStatus_(option.ExpectedStatus),
      strategy_(std::move(strategy)) {}

constant::ProxyPtr LoadBalance::Unwrap(const constant::Metadata& metadata, bool touch) {
  return strategy_(GetProxies(touch), &metadata, touch);
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(const Context& ctx, const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = Unwrap(metadata, true);
  auto start = baseHealthCheck();
  co_return co_await dialMember(member, ctx, metadata, true, start);
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(const Context& ctx,
                                                                       const constant::Metadata& metadata) {
  auto self = shared_from_this();
  auto member = Unwrap(metadata, true);
  std::function<Task<void>()> start;
  co_return co_await listenMember(member, ctx, metadata, false, start);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& metadata) const {
  return strategy_(GetProxies(false), &metadata, false)->IsL3Protocol(metadata);
}

// There is no connection to hash here, so strategies must accept null metadata.
std::string LoadBalance::Now() const { return strategy_(GetProxies(false), nullptr, false)->Name(); }

Result<boost::json::object> LoadBalance::MarshalJSON() const {
  auto o = baseJSON();
  o["testUrl"] = testUrl_;
  o["expectedStatus"] = expectedStatus_;
  return o;
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProviderList providers,
                                                    const std::string& strategy) {
  // The strategy is resolved before the filters are compiled, so an unsupported name is the error
  // reported when both are wrong. Names must match exactly.
  LoadBalance::Strategy fn;
  if (strategy == "consistent-hashing") {
    fn = consistentHashing(option.URL);
  } else if (strategy == "round-robin") {
    fn = roundRobin(option.URL);
  } else if (strategy == "sticky-sessions") {
    fn = stickySessions(option.URL);
  } else {
    static const Error& e = *new Error(Error::New("unsupported strategy"));
    return Fail(Errorf("%w: %s", e, strategy));
  }
  return build<LoadBalance>(option, constant::AdapterType::LoadBalance, std::move(providers), std::move(fn));
}

}  // namespace vantorel::outboundgroup
