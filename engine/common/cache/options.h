#pragma once
// Options of the caches, applied in the order given to the constructor; a later option overrides an
// earlier one of the same kind.

#include <chrono>
#include <cstdint>
#include <functional>

namespace vantorel::cache {

// Most entries kept (LruCache: 0 or less means no limit; ARC: the capacity).
struct WithSize {
  explicit WithSize(int64_t n) : size(n) {}
  int64_t size;
};

// Default lifetime of an entry in seconds; 0 or less: entries never expire.
struct WithAge {
  explicit WithAge(int64_t seconds) : age(seconds) {}
  int64_t age;
};

// A successful lookup renews the entry's lifetime.
struct WithUpdateAgeOnGet {};

// Expired entries are kept and returned; the caller judges freshness from GetWithExpire.
struct WithStale {
  explicit WithStale(bool on) : stale(on) {}
  bool stale;
};

// Told of every entry that leaves the cache by deletion, expiry or eviction (after removal, with the
// cache's lock held: it must not use the cache).
template <class F>
struct WithEvict {
  explicit WithEvict(F f) : fn(std::move(f)) {}
  F fn;
};

// The wall clock the cache reads; for tests.
struct WithClock {
  explicit WithClock(std::function<std::chrono::system_clock::time_point()> f) : now(std::move(f)) {}
  std::function<std::chrono::system_clock::time_point()> now;
};

namespace detail {
template <class C>
struct CacheTestPeer;
}  // namespace detail

}  // namespace vantorel::cache
