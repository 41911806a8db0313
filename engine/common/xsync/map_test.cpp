/*
 * Checks the map through its public calls and, by way of a befriended peer, through its private
 * layout: table length, seed, chain length and the slot a key landed in. Seeds differ between
 * tables, so tests that need colliding keys first make the table with a store and then search for
 * keys that hash to the wanted bucket. Resizes are provoked by filling or emptying the table and
 * confirmed by its length and the growth and shrink counters. One test races eight threads on a
 * single key; the others run on one thread.
 */
#include "common/xsync/map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/netip.h"

namespace vantorel::xsync {
namespace detail {

// Map befriends this template, which gives the tests its private members. Apart from Resize, the
// helpers walk the table without pinning the epoch, so call them only while no other thread can
// replace the table.
template <class K, class V>
struct MapTestPeer<Map<K, V>> {
  using M = Map<K, V>;
  static size_t TableLen(const M& m) {
    auto* t = m.table_.load();
    // The table is allocated by the first write, so an untouched map reports 0. The helpers below
    // dereference the table and need that write to have happened.
    return t ? t->len : 0;
  }
  static uint64_t Seed(const M& m) { return m.table_.load()->seed; }
  static size_t BucketOf(const M& m, const K& k) {
    auto* t = m.table_.load();
    // The low 7 hash bits go into the tag, and the bits above them choose the bucket. With 32
    // buckets the mask is 31, which selects hash bits 7 to 11.
    return (MapKeyHash(t->seed, k) >> 7) & (t->len - 1);
  }
  static uint8_t TagFor(const M& m, const K& k) { return TagOf(MapKeyHash(m.table_.load()->seed, k)); }
  // Where a key sits: (bucket of the chain, slot), or (-1, -1).
  static std::pair<int, int> Place(const M& m, const K& k) {
    auto* t = m.table_.load();
    int depth = 0;
    // Compares keys in every slot and ignores the tags, so the reported place does not depend on
    // the tag lookup that Load uses.
    for (auto* b = static_cast<const typename M::Bucket*>(&t->buckets[BucketOf(m, k)]); b; b = b->next.load(), ++depth)
      for (int s = 0; s < kEntriesPerBucket; ++s)
        if (auto* e = b->entries[s].load(); e && e->key == k) return {depth, s};
    return {-1, -1};
  }
  static int ChainLen(const M& m, size_t bucket) {
    int n = 0;
    for (auto* b = static_cast<const typename M::Bucket*>(&m.table_.load()->buckets[bucket]); b; b = b->next.load())
      n++;
    return n;
  }
  static int64_t Growths(const M& m) { return m.totalGrowths_.load(); }
  static int64_t Shrinks(const M& m) { return m.totalShrinks_.load(); }
  static void Resize(M& m, int hint) {
    // resize() does not pin by itself; the map's own methods hold a guard around it, and this
    // helper does the same.
    ebr::Guard g;
    m.resize(m.table_.load(), static_cast<typename M::Hint>(hint));
  }
};

}  // namespace detail

namespace {

template <class M>
using Peer = detail::MapTestPeer<M>;
using StrMap = Map<std::string, int>;

TEST(MapTest, ZeroValueIsAnEmptyMap) {
  StrMap m;
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  m.Range([](const std::string&, int) {
    ADD_FAILURE() << "visited an empty map";
    return true;
  });
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 0u);
  m.Store("a", 1);
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 32u);
}

TEST(MapTest, StoreLoadOrStoreAndDelete) {
  StrMap m;
  m.Store("a", 1);
  EXPECT_EQ(m.Load("a"), std::make_pair(1, true));
  m.Store("a", 2);
  EXPECT_EQ(m.Load("a"), std::make_pair(2, true));
  EXPECT_EQ(m.Size(), 1);

  EXPECT_EQ(m.LoadOrStore("b", 3), std::make_pair(3, false));
  EXPECT_EQ(m.LoadOrStore("b", 4), std::make_pair(3, true));
  EXPECT_EQ(m.Load("b"), std::make_pair(3, true));
  int calls = 0;
  // "b" is present, so the constructor is skipped and calls stays 0; for "c" it runs once and
  // yields 10 + 1 = 11.
  EXPECT_EQ(m.LoadOrStoreFn("b", [&] { return ++calls; }), std::make_pair(3, true));
  EXPECT_EQ(m.LoadOrStoreFn("c", [&] { return 10 + ++calls; }), std::make_pair(11, false));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.Size(), 3);

  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(2, true));
  EXPECT_EQ(m.Size(), 2);
  // The key is already gone: the lookup before locking misses, and the size counter is left alone.
  EXPECT_EQ(m.LoadAndDelete("a"), std::make_pair(0, false));
  EXPECT_EQ(m.Load("a"), std::make_pair(0, false));
  EXPECT_EQ(m.Size(), 2);
}

TEST(MapTest, IntegerAndAddressKeys) {
  Map<uint16_t, int> m16;
  Map<uint32_t, int> m32;
  // k + 1 is computed as int, so 0xffff gives 0x10000 and does not wrap to 0.
  for (uint16_t k : {uint16_t{0}, uint16_t{1}, uint16_t{0xffff}}) m16.Store(k, k + 1);
  for (uint32_t k : {0u, 1u, 0xffffffffu}) m32.Store(k, 7);
  EXPECT_EQ(m16.Load(0), std::make_pair(1, true));
  EXPECT_EQ(m16.Load(0xffff), std::make_pair(0x10000, true));
  EXPECT_EQ(m32.Load(0xffffffffu), std::make_pair(7, true));
  EXPECT_EQ(m32.Load(2), std::make_pair(0, false));

  Map<AddrPort, bool> set;
  set.Store(*AddrPort::Parse("127.0.0.1:80"), true);
  // The zone is part of the key: the same address and port without %lo must miss below.
  set.Store(*AddrPort::Parse("[fe80::1%lo]:80"), true);
  EXPECT_TRUE(set.Load(*AddrPort::Parse("127.0.0.1:80")).second);
  EXPECT_TRUE(set.Load(*AddrPort::Parse("[fe80::1%lo]:80")).second);
  EXPECT_FALSE(set.Load(*AddrPort::Parse("[fe80::1]:80")).second);
  EXPECT_FALSE(set.Load(*AddrPort::Parse("127.0.0.1:81")).second);
}

// Keys of the map whose chain is the same root bucket.
std::vector<std::string> KeysInOneBucket(const StrMap& m, size_t n) {
  // The result holds only for this map's present seed and table length; a grow or Clear scatters
  // the keys. "k0" defines the target, so it comes first.
  std::vector<std::string> out;
  size_t target = Peer<StrMap>::BucketOf(m, "k0");
  for (int i = 0; out.size() < n; ++i) {
    std::string k = "k" + std::to_string(i);
    if (Peer<StrMap>::BucketOf(m, k) == target) out.push_back(k);
  }
  return out;
}

TEST(MapTest, FullChainTakesAnOverflowBucketAndFreedSlotsAreReused) {
  StrMap m;
  m.Store("x", 0);  // makes the table; the chain under test stays to itself
  // Empties the bucket again. The shrink this asks for is refused, because the table already has
  // its minimum length of 32.
  m.LoadAndDelete("x");
  auto keys = KeysInOneBucket(m, 7);
  size_t bucket = Peer<StrMap>::BucketOf(m, keys[0]);
  // Five keys fill the root's slots 0 to 4. The sixth finds no empty slot, but 5 entries are far
  // below the growth threshold of 120, so it goes to slot 0 of a new overflow bucket.
  for (int i = 0; i < 6; ++i) m.Store(keys[i], i);
  EXPECT_EQ(Peer<StrMap>::ChainLen(m, bucket), 2);
  EXPECT_EQ(Peer<StrMap>::Place(m, keys[5]), std::make_pair(1, 0));
  EXPECT_EQ(Peer<StrMap>::Place(m, keys[0]), std::make_pair(0, 0));
  m.LoadAndDelete(keys[0]);
  // An insertion takes the first empty slot along the chain, here the root's slot 0 just freed,
  // although the overflow bucket has room too.
  m.Store(keys[6], 6);
  EXPECT_EQ(Peer<StrMap>::Place(m, keys[6]), std::make_pair(0, 0));
  EXPECT_EQ(Peer<StrMap>::ChainLen(m, bucket), 2);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(m.Load(keys[i]), std::make_pair(i, true));
}

TEST(MapTest, KeysSharingTagAndBucketAreTellApartByKey) {
  Map<uint32_t, uint32_t> m;
  m.Store(0xdead, 0);
  using P = Peer<Map<uint32_t, uint32_t>>;
  size_t bucket = P::BucketOf(m, 0);
  uint8_t tag = P::TagFor(m, 0);
  std::vector<uint32_t> keys;
  // Bucket and tag together use 5 + 7 hash bits, so about one key in 4096 qualifies. Twelve such
  // keys need at least three buckets of 5 slots.
  for (uint32_t k = 0; keys.size() < 12; ++k)
    if (P::BucketOf(m, k) == bucket && P::TagFor(m, k) == tag) keys.push_back(k);
  for (auto k : keys) m.Store(k, k * 3);
  for (auto k : keys) EXPECT_EQ(m.Load(k), std::make_pair(k * 3, true));
  EXPECT_GE(P::ChainLen(m, bucket), 3);
  // Removal clears one slot and leaves the chain linked, so a key with the same tag stored after
  // it is still found.
  m.LoadAndDelete(keys[4]);
  EXPECT_FALSE(m.Load(keys[4]).second);
  EXPECT_TRUE(m.Load(keys[5]).second);
}

TEST(MapTest, RangeVisitsEachOnceStopsEarlyAndToleratesWrites) {
  StrMap m;
  for (int i = 0; i < 300; ++i) m.Store("k" + std::to_string(i), i);
  // A multiset keeps duplicates: 300 here and 300 distinct keys below together show that no key
  // was visited twice.
  std::multiset<std::string> seen;
  m.Range([&](const std::string& k, int v) {
    EXPECT_EQ(k, "k" + std::to_string(v));
    seen.insert(k);
    return true;
  });
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 300u);

  int calls = 0;
  m.Range([&](const std::string&, int) { return ++calls < 5; });
  EXPECT_EQ(calls, 5);

  // Removing what is visited (and inserting more) neither blocks nor ends the pass.
  calls = 0;
  // Range releases the chain lock before visiting, so these writes can take it. Its guard keeps
  // the table and the copied entries alive even if the removals shrink the map.
  m.Range([&](const std::string& k, int v) {
    ++calls;
    m.LoadAndDelete(k);
    if (v % 10 == 0) m.Store("new" + std::to_string(v), v);
    return true;
  });
  // A "new" key may land in a chain not yet copied and be visited too, hence at least 300. Such a
  // visit removes the key and stores it again, as its value is also a multiple of 10.
  EXPECT_GE(calls, 300);
  EXPECT_EQ(m.Load("k7").second, false);
  EXPECT_EQ(m.Load("new70"), std::make_pair(70, true));
}

TEST(MapTest, ConcurrentLoadOrStoreFnRunsTheConstructorOnce) {
  Map<std::string, std::shared_ptr<int>> m;
  std::atomic<int> ctorCalls{0}, fresh{0};
  std::atomic<bool> go{false};
  std::vector<std::shared_ptr<int>> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Losers either find the entry without locking or wait for the chain lock and then see it;
      // in both cases their own constructor is not called.
      auto [v, loaded] = m.LoadOrStoreFn("nat", [&] {
        ctorCalls++;
        return std::make_shared<int>(i);
      });
      if (!loaded) fresh++;
      // Each thread writes only its own element, and the joins come before the reads, so the
      // vector needs no lock.
      got[i] = v;
    });
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(ctorCalls.load(), 1);
  EXPECT_EQ(fresh.load(), 1);
  for (auto& v : got) EXPECT_EQ(v, got[0]);
}

TEST(MapTest, GrowsOnlyWhenAFullChainMeetsALoadAboveThreeQuarters) {
  StrMap m;
  int n = 0;
  for (; n < 121; ++n) m.Store("g" + std::to_string(n), n);
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 32u);  // 121 entries: every growth test saw at most 120
  EXPECT_EQ(Peer<StrMap>::Growths(m), 0);
  // The growth threshold is 32 * 5 * 0.75 = 120 entries, but a store that still finds an empty
  // slot in its chain does not grow the table. The store that does grow it then retries and
  // inserts its key in the new one.
  while (Peer<StrMap>::TableLen(m) == 32) {
    m.Store("g" + std::to_string(n), n);
    ++n;
  }
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 64u);
  EXPECT_EQ(Peer<StrMap>::Growths(m), 1);
  EXPECT_EQ(m.Size(), n);
  for (int i = 0; i < n; ++i) ASSERT_EQ(m.Load("g" + std::to_string(i)), std::make_pair(i, true)) << i;
}

TEST(MapTest, ShrinksWhenNearlyEmptyButNeverBelowMinimum) {
  StrMap m;
  int n = 0;
  while (Peer<StrMap>::TableLen(m) < 64) {
    m.Store("s" + std::to_string(n), n);
    ++n;
  }
  // Remove all but two keys, last one whose bucket it leaves empty: that removal, with at most 2
  // entries left, shrinks the table.
  auto key = [](int i) { return "s" + std::to_string(i); };
  // For 64 buckets the shrink threshold is 64 * 5 / 128, truncated to 2. The last key must not
  // share a bucket with the two that stay, or its removal could leave tags behind and no shrink
  // would be tried.
  int last = 2;
  while (Peer<StrMap>::BucketOf(m, key(last)) == Peer<StrMap>::BucketOf(m, key(0)) ||
         Peer<StrMap>::BucketOf(m, key(last)) == Peer<StrMap>::BucketOf(m, key(1)))
    ++last;
  for (int i = 2; i < n; ++i)
    if (i != last) m.LoadAndDelete(key(i));
  // Removals so far left at least 3 entries, one above the threshold, so buckets that became empty
  // did not shrink the table.
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 64u);
  m.LoadAndDelete(key(last));
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 32u);
  EXPECT_EQ(Peer<StrMap>::Shrinks(m), 1);
  EXPECT_EQ(m.Size(), 2);
  EXPECT_EQ(m.Load("s0"), std::make_pair(0, true));
  EXPECT_EQ(m.Load("s1"), std::make_pair(1, true));
  m.LoadAndDelete("s0");
  m.LoadAndDelete("s1");
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 32u);
  EXPECT_EQ(Peer<StrMap>::Shrinks(m), 1);
}

TEST(MapTest, ClearEmptiesUnderANewSeed) {
  StrMap m;
  for (int i = 0; i < 500; ++i) m.Store("c" + std::to_string(i), i);
  ASSERT_GT(Peer<StrMap>::TableLen(m), 32u);
  uint64_t seed = Peer<StrMap>::Seed(m);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(Peer<StrMap>::TableLen(m), 32u);
  // Growing keeps the seed, so a changed seed shows that Clear built a fresh table.
  EXPECT_NE(Peer<StrMap>::Seed(m), seed);
  EXPECT_FALSE(m.Load("c1").second);
  m.Store("c1", 1);
  EXPECT_EQ(m.Load("c1"), std::make_pair(1, true));
}

TEST(MapTest, RemovedSharedValuesAreReleased) {
  auto first = std::make_shared<int>(1), second = std::make_shared<int>(2), third = std::make_shared<int>(3);
  // Weak pointers watch the values without keeping them alive; the moves below leave the map as
  // their only owner.
  std::weak_ptr<int> w1 = first, w2 = second, w3 = third;
  {
    Map<std::string, std::shared_ptr<int>> m;
    m.Store("a", std::move(first));
    m.Store("a", std::move(second));  // replaces: the old entry is retired
    m.Store("b", std::move(third));
    auto [v, ok] = m.LoadAndDelete("a");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*v, 2);
    // v is a copy of the removed value, and the retired entry holds another; both must go before
    // w2 expires.
    v.reset();
    // With no thread pinned, Flush advances the epoch twice, which is the distance an entry needs:
    // one retired at epoch 5 is freed at 7.
    ebr::Flush();
    EXPECT_TRUE(w1.expired());
    EXPECT_TRUE(w2.expired());
    EXPECT_FALSE(w3.expired());
  }
  EXPECT_TRUE(w3.expired());  // the map's destructor frees its entries
}

TEST(MapDeathTest, UnknownResizeHintIsFatal) {
  StrMap m;
  m.Store("a", 1);
  // The death test runs the call in a child process, so the abort, which comes after the resize
  // was marked as running, leaves this map untouched.
  EXPECT_DEATH(Peer<StrMap>::Resize(m, 3), "unexpected resize hint: 3");
}

}  // namespace
}  // namespace vantorel::xsync
