#include "component/fakeip/fakeip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "component/profile/cachefile/cachefile.h"
#include "component/trie/domain_set.h"
#include "tests/support/peers.h"

namespace vantorel::fakeip {
namespace {

using testing::TempDir;

iface::Prefix prefix(std::string_view s) {
  auto slash = s.find('/');
  return {*IPAddr::Parse(s.substr(0, slash)), std::stoi(std::string(s.substr(slash + 1)))};
}
IPAddr ip(std::string_view s) { return *IPAddr::Parse(s); }

TEST(FakeIPPool, AllocatesInOrderSkipsReservedAndWraps) {
  auto p = *New(prefix("10.0.0.0/29"), 1000, false);
  EXPECT_EQ(p->Gateway(), ip("10.0.0.1"));
  EXPECT_EQ(p->Lookup("a.test"), ip("10.0.0.4"));
  EXPECT_EQ(p->Lookup("B.test"), ip("10.0.0.5"));
  EXPECT_EQ(p->Lookup("c.test"), ip("10.0.0.6"));
  EXPECT_EQ(p->Lookup("b.TEST"), ip("10.0.0.5"));  // case folded, no allocation
  EXPECT_EQ(p->LookBack(ip("10.0.0.5")), "b.test");
  // The range is used up: the next name takes over the first address from its old name.
  EXPECT_EQ(p->Lookup("d.test"), ip("10.0.0.4"));
  EXPECT_EQ(p->LookBack(ip("10.0.0.4")), "d.test");
  EXPECT_EQ(p->Lookup("c.test"), ip("10.0.0.6"));  // still bound after the wrap
  EXPECT_EQ(p->Lookup("a.test"), ip("10.0.0.5"));  // lost its address, gets the next one
  EXPECT_FALSE(p->LookBack(ip("10.0.0.7")));
  ASSERT_TRUE(p->FlushFakeIP());
  EXPECT_FALSE(p->LookBack(ip("10.0.0.6")));
  EXPECT_EQ(p->Lookup("z.test"), ip("10.0.0.4"));
}

// Threads asking for a few hot names while others keep taking new ones, so that addresses are
// reused under them: whatever a thread was told, the pool ends consistent in both directions.
TEST(FakeIPPool, ConcurrentLookupsStayConsistentWhileAddressesAreReused) {
  auto p = *New(prefix("10.0.0.0/26"), 1000, false);
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; i++) {
        const std::string name =
            t < 2 ? "hot" + std::to_string(i % 8) + ".test" : "new" + std::to_string(t * 10000 + i);
        const IPAddr a = p->Lookup(name);
        if (!p->IPNet().Contains(a) || a == p->Gateway() || a == p->Broadcast()) wrong = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(wrong);
  for (int i = 0; i < 8; i++) {
    const std::string name = "hot" + std::to_string(i) + ".test";
    const IPAddr a = p->Lookup(name);
    EXPECT_EQ(p->LookBack(a), name);
    EXPECT_EQ(p->Lookup(name), a);
  }
}

TEST(FakeIPPool, RangesAndTheirLimits) {
  EXPECT_EQ(New(prefix("10.0.0.0/30"), 10, false).error().Message(), "ipnet don't have valid ip");
  EXPECT_FALSE(New(prefix("fd00::/126"), 10, false));
  EXPECT_TRUE(New(prefix("fd00::/125"), 10, false));
  auto p = *New(prefix("198.18.0.1/16"), 1000, false);
  EXPECT_EQ(p->Gateway(), ip("198.18.0.1"));
  EXPECT_EQ(p->Broadcast(), ip("198.18.255.255"));
  EXPECT_EQ(p->Lookup("a"), ip("198.18.0.4"));
  auto p6 = *New(prefix("fdfe:dcba:9876::1/64"), 1000, false);
  EXPECT_EQ(p6->Lookup("a"), ip("fdfe:dcba:9876::4"));
  EXPECT_EQ(p6->Broadcast(), ip("fdfe:dcba:9876:0:ffff:ffff:ffff:ffff"));
}

TEST(FakeIPPool, MemoryStoreIsBoundedAndClones) {
  auto p = *New(prefix("198.18.0.0/16"), 2, false);
  p->Lookup("a");
  p->Lookup("b");
  p->Lookup("c");  // "a" falls out of both directions
  EXPECT_FALSE(p->LookBack(ip("198.18.0.4")));
  EXPECT_EQ(p->LookBack(ip("198.18.0.6")), "c");
  auto q = *New(prefix("198.18.0.0/16"), 2, false);
  p->CloneTo(*q);
  EXPECT_EQ(q->LookBack(ip("198.18.0.5")), "b");
  // The new pool's allocation starts afresh and takes over carried-over addresses.
  EXPECT_EQ(q->Lookup("d"), ip("198.18.0.4"));
}

TEST(FakeIPPool, PersistentBindingsAndStateSurviveARestart) {
  TempDir dir;
  auto file = cachefile::CacheFile::Open(dir.Path() + "/cache.db", false);
  {
    auto p = *New(prefix("198.18.0.1/16"), 1000, true, file.get());
    EXPECT_EQ(p->Lookup("a.test"), ip("198.18.0.4"));
    EXPECT_EQ(p->Lookup("b.test"), ip("198.18.0.5"));
    p->StoreState();
  }
  {
    auto p = *New(prefix("198.18.0.1/16"), 1000, true, file.get());
    EXPECT_EQ(p->LookBack(ip("198.18.0.5")), "b.test");
    EXPECT_EQ(p->Lookup("a.test"), ip("198.18.0.4"));
    EXPECT_EQ(p->Lookup("c.test"), ip("198.18.0.6"));  // offset + 1 of the saved state
  }  // no StoreState: the bindings are still written behind on the way out
  {
    auto p = *New(prefix("198.18.0.1/16"), 1000, true, file.get());
    EXPECT_EQ(p->LookBack(ip("198.18.0.6")), "c.test");
  }
  {
    // A configuration applied again while the old pool still serves: the new pool continues it.
    auto old = *New(prefix("198.18.0.1/16"), 1000, true, file.get());
    EXPECT_EQ(old->Lookup("d.test"), ip("198.18.0.7"));
    auto next = *New(prefix("198.18.0.1/16"), 1000, true, file.get());
    EXPECT_EQ(next->LookBack(ip("198.18.0.7")), "d.test");
    EXPECT_EQ(next->Lookup("e.test"), ip("198.18.0.8"));
  }
  // A saved offset outside the new range: the pool starts empty.
  auto other = *New(prefix("10.10.0.0/16"), 1000, true, file.get());
  EXPECT_FALSE(other->LookBack(ip("198.18.0.4")));
  EXPECT_EQ(other->Lookup("x.test"), ip("10.10.0.4"));
}

TEST(FakeIPPool, PersistentRecordsExpireAndStayBounded) {
  TempDir dir;
  auto file = cachefile::CacheFile::Open(dir.Path() + "/cache.db", false);
  {
    cachefileStore s(*file, "fakeip", 2);
    s.PutByHost("a", ip("198.18.0.4"));
    s.PutByIP(ip("198.18.0.4"), "a");
    s.PutByHost("b", ip("198.18.0.5"));
    s.PutByIP(ip("198.18.0.5"), "b");
    s.PutByHost("c", ip("198.18.0.6"));  // "a" leaves memory and the file
    s.PutByIP(ip("198.18.0.6"), "c");
  }
  size_t records = 0;
  file->ForEach("fakeip", [&](std::string_view, std::string_view) { records++; });
  EXPECT_EQ(records, 4u);
  {
    cachefileStore s(*file, "fakeip", 2);
    EXPECT_EQ(s.GetByIP(ip("198.18.0.6")), "c");
    EXPECT_FALSE(s.GetByHost("a"));
  }
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() + cachefileStore::kRecordLifetime).time_since_epoch())
                            .count() +
                        1;
  {
    cachefileStore s(*file, "fakeip", 2, later);
    EXPECT_FALSE(s.GetByIP(ip("198.18.0.6")));
  }
  records = 0;
  file->ForEach("fakeip", [&](std::string_view, std::string_view) { records++; });
  EXPECT_EQ(records, 0u);
}

struct Names final : constant::DomainMatcher {
  std::vector<std::string> names;
  bool MatchDomain(std::string_view d) const override {
    return std::find(names.begin(), names.end(), d) != names.end();
  }
};

TEST(FakeIPSkipper, BlacklistAndWhitelist) {
  auto m = std::make_shared<Names>();
  m->names = {"listed.test"};
  Skipper black{.Host = {m}, .Mode = constant::FilterMode::BlackList};
  Skipper white{.Host = {m}, .Mode = constant::FilterMode::WhiteList};
  EXPECT_TRUE(black.ShouldSkipped("listed.test"));
  EXPECT_FALSE(black.ShouldSkipped("other.test"));
  EXPECT_FALSE(white.ShouldSkipped("listed.test"));
  EXPECT_TRUE(white.ShouldSkipped("other.test"));
}

}  // namespace
}  // namespace vantorel::fakeip
