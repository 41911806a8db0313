#include "component/fakeip/fakeip.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "common/log/log.h"
#include "component/profile/cachefile/cachefile.h"

namespace vantorel::fakeip {

namespace {

using u128 = unsigned __int128;

u128 toInt(const IPAddr& ip) {
  if (ip.Is4()) return ip.V4Uint();
  u128 v = 0;
  for (uint8_t b : ip.Bytes()) v = v << 8 | b;
  return v;
}

IPAddr fromInt(u128 v, bool v4) {
  if (v4) return IPAddr::V4(static_cast<uint32_t>(v));
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; i--) {
    b[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return IPAddr::V6(b);
}

std::string ipBytes(const IPAddr& ip) {
  const auto& b = ip.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), ip.Is4() ? 4 : 16);
}

std::optional<IPAddr> bytesIP(std::string_view v) {
  if (v.size() == 4) return IPAddr::V4({uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3])});
  if (v.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), v.data(), 16);
    return IPAddr::V6(b);
  }
  return std::nullopt;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Record keys of the persistent buckets: bindings by name and by address, apart from the pool's
// state records so that no name can collide with an address.
constexpr std::string_view kHostKey = "h:";
constexpr std::string_view kIPKey = "i:";
constexpr const char* kOffsetKey = "key-offset-fake-ip";
constexpr const char* kCycleKey = "key-cycle-fake-ip";

std::string stamped(const IPAddr& ip, int64_t when) {
  std::string v = ipBytes(ip);
  for (int i = 7; i >= 0; i--) v.push_back(static_cast<char>(static_cast<uint64_t>(when) >> (i * 8)));
  return v;
}

}  // namespace

// ---- memory store ----

memoryStore::memoryStore(int64_t size)
    : cacheIP_(cache::WithSize(size),
               cache::WithEvict([this](const std::string& host, const IPAddr&) { forgetHost(host); })),
      cacheHost_(cache::WithSize(size),
                 cache::WithEvict([this](const IPAddr& ip, const std::string&) { forgetIP(ip); })) {}

std::optional<IPAddr> memoryStore::GetByHost(const std::string& host) {
  auto [ip, ok] = cacheIP_.Get(host);
  if (!ok) return std::nullopt;
  (void)cacheHost_.Get(ip);  // marks the other direction as used too
  return ip;
}

void memoryStore::PutByHost(const std::string& host, const IPAddr& ip) {
  cacheIP_.Set(host, ip);
  changed();
}

std::optional<std::string> memoryStore::GetByIP(const IPAddr& ip) {
  auto [host, ok] = cacheHost_.Get(ip);
  if (!ok) return std::nullopt;
  (void)cacheIP_.Get(host);
  return host;
}

void memoryStore::PutByIP(const IPAddr& ip, const std::string& host) {
  cacheHost_.Set(ip, host);
  changed();
}

void memoryStore::DelByIP(const IPAddr& ip) {
  if (auto [host, ok] = cacheHost_.Get(ip); ok) {
    // Only the name's binding to this address goes: a name that has since moved to another
    // address keeps it.
    if (auto [cur, found] = cacheIP_.Get(host); found && cur == ip) cacheIP_.Delete(host);
  }
  cacheHost_.Delete(ip);
  changed();
}

bool memoryStore::Exist(const IPAddr& ip) { return cacheHost_.Exist(ip); }

void memoryStore::CloneTo(store& other) {
  if (typeid(other) != typeid(memoryStore)) return;
  auto& o = static_cast<memoryStore&>(other);
  cacheIP_.CloneTo(o.cacheIP_);
  cacheHost_.CloneTo(o.cacheHost_);
  o.changed();
}

Result<void> memoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  changed();
  return {};
}

// ---- cache-file store ----

cachefileStore::cachefileStore(cachefile::CacheFile& file, std::string bucket, int64_t size, int64_t now)
    : memoryStore(size), file_(file), bucket_(std::move(bucket)) {
  struct binding {
    std::string host;
    IPAddr ip;
    int64_t when;
  };
  std::vector<binding> hosts;
  std::unordered_map<IPAddr, std::string> ips;
  std::vector<std::string> stale;
  const int64_t lifetime = std::chrono::duration_cast<std::chrono::seconds>(kRecordLifetime).count();
  file_.ForEach(bucket_, [&](std::string_view k, std::string_view v) {
    if (k.starts_with(kHostKey) && (v.size() == 12 || v.size() == 24)) {
      int64_t when = 0;
      for (size_t i = v.size() - 8; i < v.size(); i++) when = when << 8 | static_cast<uint8_t>(v[i]);
      auto ip = bytesIP(v.substr(0, v.size() - 8));
      if (ip && when + lifetime > now) {
        hosts.push_back({std::string(k.substr(kHostKey.size())), *ip, when});
        return;
      }
    } else if (k.starts_with(kIPKey)) {
      if (auto ip = bytesIP(k.substr(kIPKey.size()))) {
        ips.emplace(*ip, std::string(v));
        return;
      }
    } else if (k == kOffsetKey || k == kCycleKey) {
      if (auto ip = bytesIP(v)) {
        state_.emplace(std::string(k), *ip);
        return;
      }
    }
    stale.emplace_back(k);
  });
  // Newest last, so that the caches' order of use follows the age of the bindings; only
  // bindings that both directions agree on are kept, at most size of them.
  std::sort(hosts.begin(), hosts.end(), [](const binding& a, const binding& b) { return a.when < b.when; });
  const size_t keep = std::min<size_t>(hosts.size(), static_cast<size_t>(std::max<int64_t>(size, 0)));
  std::vector<cachefile::CacheFile::Change> drop;
  for (size_t i = 0; i < hosts.size(); i++) {
    const auto& b = hosts[i];
    auto it = ips.find(b.ip);
    if (i >= hosts.size() - keep && it != ips.end() && it->second == b.host) {
      cacheIP_.Set(b.host, b.ip);
      cacheHost_.Set(b.ip, b.host);
      ips.erase(it);
    } else {
      drop.emplace_back(std::string(kHostKey) + b.host, std::nullopt);
    }
  }
  for (const auto& [ip, host] : ips) drop.emplace_back(std::string(kIPKey) + ipBytes(ip), std::nullopt);
  for (auto& k : stale) drop.emplace_back(std::move(k), std::nullopt);
  if (!drop.empty()) {
    if (auto r = file_.Write(bucket_, drop); !r)
      log::Warnln("[CacheFile] write cache to %s failed: %s", file_.Path(), r.error());
  }
  thread_ = std::thread([this] { writer(); });
}

cachefileStore::~cachefileStore() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  Sync();
}

void cachefileStore::queue(std::string key, std::optional<std::string> value) {
  std::lock_guard lk(mu_);
  pending_.insert_or_assign(std::move(key), std::move(value));
}

void cachefileStore::PutByHost(const std::string& host, const IPAddr& ip) {
  memoryStore::PutByHost(host, ip);
  queue(std::string(kHostKey) + host, stamped(ip, nowSeconds()));
}

void cachefileStore::PutByIP(const IPAddr& ip, const std::string& host) {
  memoryStore::PutByIP(ip, host);
  queue(std::string(kIPKey) + ipBytes(ip), host);
}

void cachefileStore::forgetHost(const std::string& host) { queue(std::string(kHostKey) + host, std::nullopt); }
void cachefileStore::forgetIP(const IPAddr& ip) { queue(std::string(kIPKey) + ipBytes(ip), std::nullopt); }

std::optional<IPAddr> cachefileStore::GetState(const std::string& key) {
  std::lock_guard lk(mu_);
  if (auto it = state_.find(key); it != state_.end()) return it->second;
  return std::nullopt;
}

void cachefileStore::PutState(const std::string& key, const IPAddr& ip) {
  std::lock_guard lk(mu_);
  state_.insert_or_assign(key, ip);
  pending_.insert_or_assign(key, ipBytes(ip));
}

Result<void> cachefileStore::FlushFakeIP() {
  {
    std::lock_guard wlk(writeMu_);
    {
      std::lock_guard lk(mu_);
      pending_.clear();
      state_.clear();
    }
    if (auto r = file_.Drop(bucket_); !r) return r;
  }
  // Silent: clearing does not report the dropped bindings as forgotten one by one.
  return memoryStore::FlushFakeIP();
}

void cachefileStore::Sync() {
  std::lock_guard wlk(writeMu_);
  std::vector<cachefile::CacheFile::Change> changes;
  {
    std::lock_guard lk(mu_);
    changes.reserve(pending_.size());
    for (auto& [k, v] : pending_) changes.emplace_back(k, std::move(v));
    pending_.clear();
  }
  if (changes.empty()) return;
  if (auto r = file_.Write(bucket_, changes); !r)
    log::Warnln("[CacheFile] write cache to %s failed: %s", file_.Path(), r.error());
}

void cachefileStore::writer() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; });
    if (pending_.empty()) continue;
    lk.unlock();
    Sync();
    lk.lock();
  }
}

// ---- pool ----

Result<PoolPtr> New(const iface::Prefix& ipnet, int64_t size, bool persistent, cachefile::CacheFile* file) {
  const bool v4 = ipnet.addr.Is4();
  const int fam = v4 ? 32 : 128;
  if (!ipnet.addr.IsValid() || ipnet.bits < 0 || ipnet.bits > fam || fam - ipnet.bits < 3)
    return Fail(Error::New("ipnet don't have valid ip"));
  const int hostBits = fam - ipnet.bits;
  const u128 mask = hostBits >= 128 ? ~u128(0) : (u128(1) << hostBits) - 1;
  const u128 network = toInt(ipnet.addr) & ~mask;
  auto p = std::shared_ptr<Pool>(new Pool());
  p->ipnet_ = ipnet;
  p->gateway_ = fromInt(network + 1, v4);
  p->first_ = fromInt(network + 4, v4);
  p->last_ = fromInt(network | mask, v4);
  p->offset_ = fromInt(network + 3, v4);
  p->indexMax_ = std::clamp<int64_t>(size, 64, int64_t{1} << 20) * 2;
  if (persistent) {
    // One store per bucket while any pool uses it: a configuration applied again continues the
    // bindings and the allocation of the pool it replaces instead of reloading a stale file.
    static std::mutex mu;
    static std::map<std::pair<cachefile::CacheFile*, std::string>, std::weak_ptr<cachefileStore>> live;
    auto& f = file ? *file : cachefile::Cache();
    const std::string bucket = v4 ? "fakeip" : "fakeip6";
    std::lock_guard lk(mu);
    auto& slot = live[{&f, bucket}];
    auto s = slot.lock();
    if (!s) {
      // The file keeps more than memory would: names from earlier runs wait there for their clients.
      s = std::make_shared<cachefileStore>(f, bucket, std::max<int64_t>(size, cachefileStore::kMaxEntries));
      slot = s;
    }
    p->persistent_ = s;
    p->store_ = s;
    p->restoreState();
  } else {
    p->store_ = std::make_shared<memoryStore>(size);
  }
  return p;
}

IPAddr Pool::Lookup(std::string_view host) {
  thread_local std::string h;
  h.assign(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A name already looked up since the store last changed is answered from the index: no lock,
  // and the store's order of use is not touched (nothing leaves the store until it changes, and
  // the first look-up after each change still goes through it below).
  if (auto [hit, ok] = index_.Load(h); ok && hit.gen == store_->Generation()) return hit.ip;
  std::lock_guard lk(mux_);
  // Read before the binding: a change after this read makes the remembered hit stale at once.
  const uint64_t gen = store_->Generation();
  std::optional<IPAddr> ip = store_->GetByHost(h);
  if (!ip) {
    ip = get(h);
    store_->PutByHost(h, *ip);
  }
  // Names that left the store stay in the index (stale) until it outgrows the store.
  if (index_.Size() >= indexMax_) index_.Clear();
  index_.Store(h, indexHit{*ip, gen});
  return *ip;
}

IPAddr Pool::get(const std::string& host) {
  const bool v4 = first_.Is4();
  u128 next = toInt(offset_) + 1;
  if (next >= toInt(last_)) {
    cycle_ = true;
    next = toInt(first_);
  }
  offset_ = fromInt(next, v4);
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  if (persistent_) {
    // Queued with the binding (one record, rewritten in place): a pool made later over the same
    // store, or after a crash, continues from here.
    persistent_->PutState(kOffsetKey, offset_);
    if (cycle_) persistent_->PutState(kCycleKey, offset_);
  }
  return offset_;
}

std::optional<std::string> Pool::LookBack(const IPAddr& ip) {
  std::lock_guard lk(mux_);
  return store_->GetByIP(ip.Unmap());
}

Result<void> Pool::FlushFakeIP() {
  std::lock_guard lk(mux_);
  if (auto r = store_->FlushFakeIP(); !r) return r;
  cycle_ = false;
  offset_ = fromInt(toInt(first_) - 1, first_.Is4());
  return {};
}

void Pool::StoreState() {
  std::lock_guard lk(mux_);
  if (!persistent_) return;
  persistent_->PutState(kOffsetKey, offset_);
  if (cycle_) persistent_->PutState(kCycleKey, offset_);
  persistent_->Sync();
}

void Pool::CloneTo(Pool& other) {
  if (&other == this) return;
  store_->CloneTo(*other.store_);
}

void Pool::restoreState() {
  if (persistent_->GetState(kCycleKey)) cycle_ = true;
  if (auto off = persistent_->GetState(kOffsetKey)) {
    if (ipnet_.Contains(*off)) {
      offset_ = *off;
    } else {
      (void)persistent_->FlushFakeIP();
      cycle_ = false;
    }
  } else if (store_->Exist(first_)) {
    (void)persistent_->FlushFakeIP();
    cycle_ = false;
  }
}

// ---- skipper ----

bool Skipper::ShouldSkipped(std::string_view host) const {
  if (!Rules.empty()) {
    constant::Metadata m;
    m.Host = std::string(host);
    constant::RuleMatchHelper helper;
    for (const auto& r : Rules) {
      auto res = r->Match(m, helper);
      if (res.matched) return r->Adapter() == "real-ip";
    }
    return false;
  }
  bool listed = false;
  for (const auto& h : Host) {
    if (h->MatchDomain(host)) {
      listed = true;
      break;
    }
  }
  return Mode == constant::FilterMode::WhiteList ? !listed : listed;
}

}  // namespace vantorel::fakeip
