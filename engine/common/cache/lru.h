#pragma once
// LruCache: the engine's general key-value cache, a hash table joined to a list in order of use,
// bounded by an optional size and an optional age per entry. Expiry counts whole seconds of the wall
// clock and is lazy: expired entries are dropped only while the cache is used. In stale mode expired
// entries are kept and returned, and GetWithExpire tells the caller how old they are.
//
// One mutex serialises every operation (a lookup reorders the list). The functions given to
// GetOrStore and Compute, and the eviction callback, run under it and must not use the same cache.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/cache/options.h"
#include "common/xsync/maphash.h"

namespace vantorel::cache {

template <class K, class V, class Hash = xsync::Hasher<K>>
class LruCache {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using EvictCallback = std::function<void(const K&, const V&)>;

  // New: an empty cache with no limits; the options are applied in order.
  template <class... Opts>
  explicit LruCache(Opts&&... opts) {
    (apply(std::forward<Opts>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value of a live entry and true, or an empty V and false.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  // As Get, with the entry's expiry (at its whole second); the zero time point when not found.
  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
    return {V{}, TimePoint{}, false};
  }

  // Whether the key is held: no expiry test, no change of order.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    set(key, std::move(value));
  }

  // Stores with an expiry of its own (the fraction of a second is dropped).
  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(mu_);
    setWithExpire(key, std::move(value), toSeconds(expires));
  }

  // The live value and true; or ctor()'s value, stored, and false.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& ctor) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    V v = ctor();
    set(key, v);
    return {std::move(v), false};
  }

  // fn(old value, loaded) -> (new value, delete). Delete removes the key and gives (empty V, false);
  // otherwise the new value is stored and returned with true.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    Entry* e = get(key);
    auto [nv, del] = e ? fn(e->value, true) : fn(V{}, false);
    if (del) {
      if (e) deleteElement(cache_.find(key)->second);
      return {V{}, false};
    }
    set(key, nv);
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) deleteElement(it->second);
  }

  // Drops every entry silently; settings stay.
  void Clear() {
    std::lock_guard lk(mu_);
    lru_.clear();
    cache_.clear();
  }

  // Makes target's content a copy of this cache's, in the same order of use: no limit, expiry or
  // callback applies to the copy. Locks this cache, then the target.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::lock_guard lk(mu_);
    std::lock_guard tlk(target.mu_);
    target.lru_.clear();
    target.cache_.clear();
    for (const Entry& e : lru_) {
      target.lru_.push_back(e);
      target.cache_.emplace(e.key, std::prev(target.lru_.end()));
    }
  }

 private:
  template <class C>
  friend struct detail::CacheTestPeer;

  struct Entry {
    K key;
    V value;
    int64_t expires;  // whole seconds since the Unix epoch
  };
  using List = std::list<Entry>;  // front: least recently used

  void apply(const WithSize& o) { maxSize_ = o.size; }
  void apply(const WithAge& o) { maxAge_ = o.age; }
  void apply(const WithUpdateAgeOnGet&) { updateAgeOnGet_ = true; }
  void apply(const WithStale& o) { staleReturn_ = o.stale; }
  void apply(WithClock o) { now_ = std::move(o.now); }
  template <class F>
  void apply(WithEvict<F> o) {
    onEvict_ = std::move(o.fn);
  }

  static int64_t toSeconds(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  int64_t now() const { return toSeconds(now_ ? now_() : std::chrono::system_clock::now()); }
  bool expiryApplies() const { return maxAge_ > 0 && !staleReturn_; }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    auto node = it->second;
    if (expiryApplies() && node->expires <= now()) {
      deleteElement(node);
      maybeDeleteOldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, node);
    if (maxAge_ > 0 && updateAgeOnGet_) node->expires = now() + maxAge_;
    return &*node;
  }

  void set(const K& key, V value) { setWithExpire(key, std::move(value), maxAge_ > 0 ? now() + maxAge_ : 0); }

  void setWithExpire(const K& key, V value, int64_t expires) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      auto node = it->second;
      lru_.splice(lru_.end(), lru_, node);
      node->value = std::move(value);
      node->expires = expires;
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      cache_.emplace(key, std::prev(lru_.end()));
      if (maxSize_ > 0 && static_cast<int64_t>(lru_.size()) > maxSize_) deleteElement(lru_.begin());
    }
    maybeDeleteOldest();
  }

  void deleteElement(typename List::iterator node) {
    Entry e = std::move(*node);
    lru_.erase(node);
    cache_.erase(e.key);
    if (onEvict_) onEvict_(e.key, e.value);
  }

  // Drops expired entries from the front; stops at the first live one.
  void maybeDeleteOldest() {
    if (!expiryApplies()) return;
    const int64_t n = now();
    while (!lru_.empty() && lru_.front().expires <= n) deleteElement(lru_.begin());
  }

  int64_t maxAge_ = 0;
  int64_t maxSize_ = 0;
  std::mutex mu_;
  std::unordered_map<K, typename List::iterator, Hash> cache_;
  List lru_;
  bool updateAgeOnGet_ = false;
  bool staleReturn_ = false;
  EvictCallback onEvict_;
  std::function<TimePoint()> now_;
};

}  // namespace vantorel::cache
