/*
 * Checks the ARC cache through its public calls and through a peer that reads its lists directly.
 * Each test builds a small cache, replays a fixed sequence of stores and lookups, and compares the
 * list holding each key, the value p and Len with results worked out by hand. The order of calls
 * matters, since one lookup moves keys between lists and changes what the next store drops.
 */
#include "common/cache/arc.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::cache {
namespace detail {

template <class K, class V, class H>
struct CacheTestPeer<ARC<K, V, H>> {
  using C = ARC<K, V, H>;
  // "t1", "b1", "t2", "b2", or "" when the key is unknown.
  static std::string ListOf(const C& c, const K& k) {
    // Goes straight to the map, so asking where a key sits does not count as a use of it.
    auto it = c.cache_.find(k);
    if (it == c.cache_.end()) return "";
    // The order must match the list numbers kept in ll: 0 is t1, 1 is b1, 2 is t2, 3 is b2.
    static const char* names[] = {"t1", "b1", "t2", "b2"};
    return it->second->ll < 0 ? "?" : names[it->second->ll];
  }
  static K Front(const C& c, int list) { return c.lists_[list].front()->key; }
  static int64_t P(const C& c) { return c.p_; }
};

}  // namespace detail

namespace {

using TP = std::chrono::system_clock::time_point;
using Arc = ARC<std::string, int>;
using Peer = detail::CacheTestPeer<Arc>;

void Put(Arc& c, const std::string& k, int v) { c.SetWithExpire(k, v, TP{}); }

TEST(ArcTest, FullT1DropsItsOldestOutright) {
  Arc c(WithSize(2));
  Put(c, "a", 1);
  Put(c, "b", 2);
  EXPECT_EQ(Peer::ListOf(c, "a"), "t1");
  EXPECT_EQ(Peer::Front(c, 0), "b");
  Put(c, "c", 3);
  EXPECT_EQ(c.Get("a"), std::make_pair(0, false));
  EXPECT_EQ(Peer::ListOf(c, "a"), "");  // not even a ghost
  EXPECT_EQ(c.Len(), 2);
}

// With room for two, reading "a" moves it to t2, so storing "c" pushes "b" out of t1 into b1.
TEST(ArcTest, GhostHitAdaptsAndParksUntilStored) {
  Arc c(WithSize(2));
  Put(c, "a", 1);
  Put(c, "b", 2);
  EXPECT_EQ(c.Get("a"), std::make_pair(1, true));
  Put(c, "c", 3);
  EXPECT_EQ(Peer::ListOf(c, "a"), "t2");
  EXPECT_EQ(Peer::ListOf(c, "b"), "b1");
  EXPECT_EQ(Peer::ListOf(c, "c"), "t1");
  EXPECT_EQ(c.Len(), 2);

  // The lookup misses but still changes state: p goes from 0 to 1, "a" loses its value and "b" is
  // listed in t2 without one, so Len counts "c" alone.
  EXPECT_EQ(c.Get("b"), std::make_pair(0, false));
  EXPECT_EQ(Peer::P(c), 1);
  EXPECT_EQ(Peer::ListOf(c, "a"), "b2");
  EXPECT_EQ(Peer::ListOf(c, "b"), "t2");
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get("b"), std::make_pair(0, false));  // still a parked ghost

  Put(c, "b", 22);
  EXPECT_EQ(Peer::ListOf(c, "b"), "t2");
  EXPECT_EQ(c.Get("b"), std::make_pair(22, true));
  EXPECT_EQ(c.Len(), 2);
}

TEST(ArcTest, StoreOverLiveKeyAndExpiryIsOnlyReported) {
  Arc c(WithSize(4));
  TP past = TP(std::chrono::seconds(1000)) + std::chrono::milliseconds(500);
  c.SetWithExpire("a", 1, past);
  c.SetWithExpire("a", 2, past);
  EXPECT_EQ(Peer::ListOf(c, "a"), "t2");
  EXPECT_EQ(c.Len(), 1);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 2);
  // Stored as 1000.5 s and reported as 1000 s, because the fraction is dropped.
  EXPECT_EQ(exp, TP(std::chrono::seconds(1000)));
  auto [v2, exp2, ok2] = c.GetWithExpire("none");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(exp2, TP{});
}

TEST(ArcTest, ClearForgetsGhostsAndResetsP) {
  Arc c(WithSize(2));
  Put(c, "a", 1);
  Put(c, "b", 2);
  c.Get("a");
  Put(c, "c", 3);
  c.Get("b");
  ASSERT_EQ(Peer::P(c), 1);
  c.Clear();
  EXPECT_EQ(Peer::P(c), 0);
  EXPECT_EQ(c.Len(), 0);
  EXPECT_EQ(Peer::ListOf(c, "b"), "");
  Put(c, "d", 4);
  EXPECT_EQ(Peer::ListOf(c, "d"), "t1");
}

TEST(ArcTest, NegativeCapacityNeverReplacesAndZeroDoesNotCrash) {
  Arc grow(WithSize(-1));
  for (int i = 0; i < 100; ++i) Put(grow, "k" + std::to_string(i), i);
  EXPECT_EQ(grow.Len(), 100);
  // The stored value is 0, the same as an empty int, so only the flag proves the hit.
  EXPECT_EQ(grow.Get("k0"), std::make_pair(0, true));

  Arc zero;
  for (int i = 0; i < 5; ++i) Put(zero, "k" + std::to_string(i), i);
  zero.Get("k1");
  Put(zero, "k1", 7);
  EXPECT_EQ(zero.Get("k1"), std::make_pair(7, true));
}

TEST(ArcTest, BoundsHoldUnderAMixedWorkload) {
  Arc c(WithSize(8));
  for (int i = 0; i < 2000; ++i) {
    // 7919 leaves 7 when divided by 23, so the keys run through all 23 names before one repeats,
    // far more than the 8 that fit.
    std::string k = "k" + std::to_string((i * 7919) % 23);
    if (!c.Get(k).second) Put(c, k, i);
    ASSERT_LE(c.Len(), 8);
  }
}

}  // namespace
}  // namespace vantorel::cache
