/*
 * Exercises LruCache through its public methods: eviction by size, expiry by age, stale mode,
 * Compute, GetOrStore, Clear and CloneTo. Tests that depend on time give the cache a clock reading
 * a counter they own, so entries age without sleeping. Removals show up through Exist, which
 * neither sweeps nor reorders, and through a list of keys filled by the eviction callback. Get may
 * reorder, renew or drop entries, so the order of calls inside a test is part of what it checks.
 */
#include "common/cache/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/netip.h"

namespace vantorel::cache {
namespace {

using namespace std::chrono;
using LruTP = system_clock::time_point;

// A wall clock the test moves by hand, in whole seconds since the epoch.
struct FakeClock {
  int64_t sec = 1'700'000'000;
  WithClock opt() {
    // The cache keeps a pointer to this object, so the clock must stay in place while the cache is
    // used. The extra 300 ms shows that fractions are dropped: s+9.3 still counts as s+9.
    return WithClock([this] { return LruTP(seconds(sec)) + milliseconds(300); });
  }
};

struct Evictions {
  std::vector<std::string> keys;
  auto opt() {
    // Runs under the cache's mutex, so it only records the key and must not call the cache.
    return WithEvict([this](const std::string& k, const int&) { keys.push_back(k); });
  }
};

TEST(LruCacheTest, SizeLimitEvictsLeastRecentlyUsed) {
  LruCache<std::string, int> c(WithSize(2));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  EXPECT_FALSE(c.Exist("a"));
  EXPECT_TRUE(c.Exist("b") && c.Exist("c"));

  LruCache<std::string, int> d(WithSize(2));
  d.Set("a", 1);
  d.Set("b", 2);
  EXPECT_EQ(d.Get("a"), std::make_pair(1, true));
  d.Set("c", 3);
  EXPECT_TRUE(d.Exist("a") && d.Exist("c"));
  EXPECT_FALSE(d.Exist("b"));

  // Overwriting never evicts and makes the key the most recently used.
  d.Set("a", 10);
  EXPECT_TRUE(d.Exist("a") && d.Exist("c"));
  // The order of use is now c, a, so the third key pushes out c.
  d.Set("e", 5);
  EXPECT_EQ(d.Get("a"), std::make_pair(10, true));
  EXPECT_FALSE(d.Exist("c"));
}

TEST(LruCacheTest, OptionsApplyInOrder) {
  // The later size wins; with a limit of 1, "a" would be gone after the second Set.
  LruCache<std::string, int> c(WithSize(1), WithSize(3));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  EXPECT_TRUE(c.Exist("a"));
  FakeClock clk;
  LruCache<std::string, int> stale(WithAge(10), WithStale(true), clk.opt());
  LruCache<std::string, int> fresh(WithAge(10), WithStale(true), WithStale(false), clk.opt());
  stale.Set("a", 1);
  fresh.Set("a", 1);
  clk.sec += 100;
  EXPECT_EQ(stale.Get("a"), std::make_pair(1, true));  // kept and returned, never swept
  EXPECT_EQ(fresh.Get("a"), std::make_pair(0, false));
}

TEST(LruCacheTest, AgeExpiresAtTheStoredSecond) {
  FakeClock clk;
  Evictions ev;
  LruCache<std::string, int> c(WithAge(10), clk.opt(), ev.opt());
  const int64_t s = clk.sec;
  c.Set("a", 1);
  clk.sec = s + 9;
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_EQ(exp, LruTP(seconds(s + 10)));
  // An entry is dead once its expiry is equal to or below the current second, so age 10 covers s
  // to s+9 and ends exactly at s+10.
  clk.sec = s + 10;
  EXPECT_EQ(c.Get("a"), std::make_pair(0, false));
  EXPECT_EQ(ev.keys, std::vector<std::string>{"a"});
  EXPECT_FALSE(c.Exist("a"));
}

TEST(LruCacheTest, UpdateAgeOnGetKeepsReadEntriesAlive) {
  FakeClock clk;
  LruCache<std::string, int> renew(WithAge(10), WithUpdateAgeOnGet(), clk.opt());
  LruCache<std::string, int> plain(WithAge(10), clk.opt());
  renew.Set("k", 1);
  plain.Set("k", 1);
  const int64_t s = clk.sec;
  // Each read moves renew's expiry to ten seconds ahead (s+15, s+20, s+25, s+30), always beyond
  // the next read. The plain entry keeps s+10 and is gone at the second read.
  for (int i = 1; i <= 4; ++i) {
    clk.sec = s + 5 * i;
    EXPECT_TRUE(renew.Get("k").second) << i;
    EXPECT_EQ(plain.Get("k").second, 5 * i < 10) << i;
  }
}

TEST(LruCacheTest, ZeroAgeNeverExpiresAndReportsTheStoredTime) {
  LruCache<std::string, int> c;
  LruTP past = LruTP(seconds(1000)) + milliseconds(900);
  c.SetWithExpire("a", 1, past);
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, LruTP(seconds(1000)));
  auto [v2, exp2, ok2] = c.GetWithExpire("none");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(exp2, LruTP{});
}

TEST(LruCacheTest, LazySweepStopsAtTheFirstLiveEntry) {
  FakeClock clk;
  Evictions ev;
  LruCache<std::string, int> c(WithAge(10), clk.opt(), ev.opt());
  const int64_t s = clk.sec;
  c.Set("live", 1);                                  // expires s+10
  c.SetWithExpire("old", 2, LruTP(seconds(s - 5)));  // past, behind a live entry
  EXPECT_TRUE(c.Exist("old"));                       // the sweep stopped at "live"
  EXPECT_TRUE(ev.keys.empty());
  EXPECT_EQ(c.Get("old"), std::make_pair(0, false));  // a lookup meets it
  EXPECT_EQ(ev.keys, std::vector<std::string>{"old"});

  // With every entry in front expired too, the sweep after the store removes it at once.
  clk.sec = s + 20;
  c.SetWithExpire("past", 3, LruTP(seconds(s)));
  EXPECT_FALSE(c.Exist("live"));
  EXPECT_FALSE(c.Exist("past"));
}

TEST(LruCacheTest, ExistSeesUnsweptExpiredEntriesWithoutReordering) {
  FakeClock clk;
  LruCache<std::string, int> c(WithAge(10), WithSize(2), clk.opt());
  c.Set("a", 1);
  c.Set("b", 2);
  clk.sec += 30;
  EXPECT_TRUE(c.Exist("a"));
  // Back in time before the next store, so that its sweep finds nothing expired and only the size
  // limit can remove a key. Had Exist moved "a" to the back, "b" would be evicted instead.
  clk.sec -= 30;
  EXPECT_TRUE(c.Exist("a"));  // not moved to the back
  c.Set("c", 3);
  EXPECT_FALSE(c.Exist("a"));
}

TEST(LruCacheTest, ComputeAndGetOrStore) {
  FakeClock clk;
  Evictions ev;
  LruCache<std::string, int> c(WithAge(10), clk.opt(), ev.opt());
  // The second member asks for deletion, the reverse of the flag Compute returns, which is true
  // when a value was stored.
  auto add = [](const int& old, bool loaded) { return std::make_pair(loaded ? old + 1 : 1, false); };
  auto del = [](const int&, bool) { return std::make_pair(0, true); };
  EXPECT_EQ(c.Compute("k", add), std::make_pair(1, true));
  EXPECT_EQ(c.Compute("k", add), std::make_pair(2, true));
  // Nothing is held under this key, so the callback stays silent and the list below contains just
  // "k".
  EXPECT_EQ(c.Compute("none", del), std::make_pair(0, false));
  EXPECT_FALSE(c.Exist("none"));
  EXPECT_EQ(c.Compute("k", del), std::make_pair(0, false));
  EXPECT_EQ(ev.keys, std::vector<std::string>{"k"});

  // An expired key is gone before the function sees it.
  c.Set("e", 5);
  clk.sec += 10;
  bool sawLoaded = true;
  c.Compute("e", [&](const int&, bool loaded) {
    sawLoaded = loaded;
    return std::make_pair(1, false);
  });
  EXPECT_FALSE(sawLoaded);

  int calls = 0;
  EXPECT_EQ(c.GetOrStore("g", [&] { return ++calls; }), std::make_pair(1, false));
  EXPECT_EQ(c.GetOrStore("g", [&] { return ++calls; }), std::make_pair(1, true));
  EXPECT_EQ(calls, 1);
}

TEST(LruCacheTest, ClearAndCloneTo) {
  Evictions ev;
  LruCache<std::string, int> src(ev.opt());
  for (int i = 0; i < 5; ++i) src.Set("k" + std::to_string(i), i);
  src.Get("k0");  // order of use: k1 k2 k3 k4 k0
  LruCache<std::string, int> dst(WithSize(2));
  dst.Set("old", 9);
  src.CloneTo(dst);
  EXPECT_FALSE(dst.Exist("old"));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(dst.Exist("k" + std::to_string(i)));
  // The copy holds five entries despite the limit of 2. A new key makes six, but an insertion
  // removes one entry for size, not as many as the limit would need.
  dst.Set("n", 1);  // evicts only the front entry
  EXPECT_FALSE(dst.Exist("k1"));
  for (auto k : {"k2", "k3", "k4", "k0", "n"}) EXPECT_TRUE(dst.Exist(k)) << k;

  src.Clear();
  EXPECT_FALSE(src.Exist("k0"));
  // Neither Clear nor the eviction of k1 from the copy reached the source's callback.
  EXPECT_TRUE(ev.keys.empty());
  src.Set("again", 1);
  EXPECT_TRUE(src.Exist("again"));
}

TEST(LruCacheTest, AddressPortKeys) {
  LruCache<AddrPort, uint8_t> skip(WithSize(128), WithAge(600));
  auto a = *AddrPort::Parse("1.2.3.4:443");
  skip.Compute(a, [](const uint8_t& n, bool loaded) { return std::make_pair(uint8_t(loaded ? n + 1 : 1), false); });
  skip.Compute(a, [](const uint8_t& n, bool loaded) { return std::make_pair(uint8_t(loaded ? n + 1 : 1), false); });
  // A separately parsed address finds the entry, so keys match by value; the port counts too, as
  // the next check shows.
  EXPECT_EQ(skip.Get(*AddrPort::Parse("1.2.3.4:443")), std::make_pair(uint8_t{2}, true));
  EXPECT_FALSE(skip.Get(*AddrPort::Parse("1.2.3.4:80")).second);
}

}  // namespace
}  // namespace vantorel::cache
