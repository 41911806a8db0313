#pragma once
// The fake-IP pool: hands out addresses of a private range to names, one per name, walking the
// range once and then reusing addresses in the same order, and maps the addresses back to their
// names. Bindings live in memory (bounded LRU caches) or, when persistent, also in the cache file,
// written behind in batches so that no DNS answer waits for a disk transaction.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/lru.h"
#include "common/error.h"
#include "common/netip.h"
#include "common/xsync/map.h"
#include "component/iface/iface.h"
#include "constant/dns.h"
#include "constant/rule.h"

namespace vantorel::cachefile {
class CacheFile;
}

namespace vantorel::fakeip {

// The bindings of one pool.
class store {
 public:
  virtual ~store() = default;
  virtual std::optional<IPAddr> GetByHost(const std::string& host) = 0;
  virtual void PutByHost(const std::string& host, const IPAddr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const IPAddr& ip) = 0;
  virtual void PutByIP(const IPAddr& ip, const std::string& host) = 0;
  // Removes the address's binding and the binding of the name it pointed to.
  virtual void DelByIP(const IPAddr& ip) = 0;
  virtual bool Exist(const IPAddr& ip) = 0;
  // Copies this store's bindings into other (memory stores only).
  virtual void CloneTo(store& other) = 0;
  virtual Result<void> FlushFakeIP() = 0;

  // Counts the changes of the bindings (each after the change is made): a binding read after
  // Generation() gave g is still bound while it gives g.
  uint64_t Generation() const { return gen_.load(std::memory_order_acquire); }

 protected:
  void changed() { gen_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> gen_{0};
};

// Two LRU caches, one per direction, each bounded to the size given.
class memoryStore : public store {
 public:
  explicit memoryStore(int64_t size);
  std::optional<IPAddr> GetByHost(const std::string& host) override;
  void PutByHost(const std::string& host, const IPAddr& ip) override;
  std::optional<std::string> GetByIP(const IPAddr& ip) override;
  void PutByIP(const IPAddr& ip, const std::string& host) override;
  void DelByIP(const IPAddr& ip) override;
  bool Exist(const IPAddr& ip) override;
  void CloneTo(store& other) override;
  Result<void> FlushFakeIP() override;

 protected:
  // Told of every binding that leaves a cache (the persistent store forgets it on disk too).
  virtual void forgetHost(const std::string&) {}
  virtual void forgetIP(const IPAddr&) {}

  cache::LruCache<std::string, IPAddr> cacheIP_;
  cache::LruCache<IPAddr, std::string> cacheHost_;
};

// The memory store mirrored into a bucket of the cache file. Reads never touch the file; every
// change is queued and a writer thread commits the queue in one transaction about once a second
// (and at once on StoreState and on destruction). The bucket holds at most the store's size of
// bindings per direction, and bindings older than kRecordLifetime are dropped when loaded.
class cachefileStore final : public memoryStore {
 public:
  static constexpr int64_t kMaxEntries = 16384;
  static constexpr std::chrono::hours kRecordLifetime{24 * 7};

  // Loads the live bindings of bucket; `now` is the wall clock in seconds (tests move it).
  cachefileStore(cachefile::CacheFile& file, std::string bucket, int64_t size,
                 int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  ~cachefileStore() override;

  void PutByHost(const std::string& host, const IPAddr& ip) override;
  void PutByIP(const IPAddr& ip, const std::string& host) override;
  void CloneTo(store&) override {}
  Result<void> FlushFakeIP() override;

  // A reserved record (the pool's allocation state); not a binding.
  std::optional<IPAddr> GetState(const std::string& key);
  void PutState(const std::string& key, const IPAddr& ip);
  // Commits the queued changes now.
  void Sync();

 private:
  void forgetHost(const std::string& host) override;
  void forgetIP(const IPAddr& ip) override;
  void queue(std::string key, std::optional<std::string> value);
  void writer();

  cachefile::CacheFile& file_;
  std::string bucket_;
  std::map<std::string, IPAddr> state_;
  std::mutex mu_;  // guards pending_ and stop_; never held while taking a cache's lock
  std::condition_variable cv_;
  std::map<std::string, std::optional<std::string>> pending_;  // key -> value, or none: delete
  bool stop_ = false;
  std::mutex writeMu_;  // one commit at a time
  std::thread thread_;
};

class Pool {
 public:
  // The range's gateway (network + 1).
  IPAddr Gateway() const { return gateway_; }
  // The last address of the range (never handed out).
  IPAddr Broadcast() const { return last_; }
  const iface::Prefix& IPNet() const { return ipnet_; }

  // The name's fake address, allocating one when it has none.
  IPAddr Lookup(std::string_view host);
  // The name bound to ip.
  std::optional<std::string> LookBack(const IPAddr& ip);
  // Forgets every binding and restarts allocation at the first address.
  Result<void> FlushFakeIP();
  // Saves the allocation state (persistent pools only).
  void StoreState();
  // Copies this pool's bindings into other's store (memory stores only).
  void CloneTo(Pool& other);

  // Tests.
  store& Store() { return *store_; }

 private:
  friend Result<std::shared_ptr<Pool>> New(const iface::Prefix&, int64_t, bool, cachefile::CacheFile*);
  IPAddr get(const std::string& host);
  void restoreState();

  struct indexHit {
    IPAddr ip;
    uint64_t gen = 0;  // the store's generation the binding was read at
  };

  IPAddr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mux_;
  iface::Prefix ipnet_;
  std::shared_ptr<store> store_;
  std::shared_ptr<cachefileStore> persistent_;  // store_ when it is one
  // Names to addresses as last read from the store, read by every DNS thread without a lock.
  xsync::Map<std::string, indexHit> index_;
  int64_t indexMax_ = 0;
};
using PoolPtr = std::shared_ptr<Pool>;

// A pool over `ipnet`; `size` bounds each direction of the memory store. With `persistent` the
// bindings live in `file` (the process's cache file when null), bucket "fakeip" or "fakeip6".
Result<PoolPtr> New(const iface::Prefix& ipnet, int64_t size, bool persistent, cachefile::CacheFile* file = nullptr);

// Decides which names get real addresses instead of fake ones.
struct Skipper {
  std::vector<constant::RulePtr> Rules;
  std::vector<constant::DomainMatcherPtr> Host;
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  bool ShouldSkipped(std::string_view host) const;
};
using SkipperPtr = std::shared_ptr<const Skipper>;

}  // namespace vantorel::fakeip
