// The wrapper's switch and counters.

#include "rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <thread>

#include "rules/common/kinds.h"

namespace vantorel::rules::wrapper {
namespace {

using constant::Metadata;

// One suffix rule goes through the whole life of the switch. Counts made before it is disabled
// must survive, stand still while it is off, and go on from the old value afterwards.
TEST(RuleWrapper, CountsAndDisable) {
  auto w = NewRuleWrapper(NewDomainRule(DomainKind::Suffix, "a.com", "P"));
  EXPECT_EQ(w->MissAt(), std::chrono::system_clock::time_point{});  // never missed: the epoch
  Metadata hit, miss;
  hit.Host = "x.a.com";
  miss.Host = "b.com";
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_FALSE(w->Match(miss, {}).matched);
  EXPECT_FALSE(w->Match(miss, {}).matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  EXPECT_GT(w->HitAt(), std::chrono::system_clock::time_point{});

  w->SetDisabled(true);
  // The metadata is the one that hit above, so only the switch can explain the missing match and
  // the empty adapter.
  auto res = w->Match(hit, {});
  EXPECT_FALSE(res.matched);
  EXPECT_EQ(res.adapter, "");
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 2u);
  w->SetDisabled(false);
  EXPECT_TRUE(w->Match(hit, {}).matched);
  EXPECT_EQ(w->HitCount(), 2u);

  // A walk's own instant is what its matches and misses note.
  constant::RuleMatchHelper walk;
  walk.WalkNanos = 1714550400500000000;  // 2024-05-01T08:00:00.5Z
  EXPECT_TRUE(w->Match(hit, walk).matched);
  EXPECT_FALSE(w->Match(miss, walk).matched);
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(walk.WalkNanos));
  EXPECT_EQ(w->HitAt(), at);
  EXPECT_EQ(w->MissAt(), at);
  // One hit before the switch went off, one after it came back, and one with the walk's instant.
  EXPECT_EQ(w->HitCount(), 3u);

  EXPECT_EQ(w->Payload(), "a.com");
  EXPECT_EQ(w->RuleType(), constant::RuleType::DomainSuffix);
  EXPECT_EQ(w->Unwrap()->Payload(), "a.com");
}

// A disabled rule does not call the wrapped rule, so it asks for no look-up; an answer given
// while a look-up is pending is provisional and counts nothing.
TEST(RuleWrapper, LookupsAndProvisionalAnswers) {
  auto w = NewRuleWrapper(*NewIPCIDR("10.0.0.0/8", "P", false, false));
  int resolves = 0;
  bool pending = false;
  constant::RuleMatchHelper h;
  // The callback raises the pending flag but fills in no address, so the CIDR rule's answer cannot
  // be final yet.
  h.ResolveIP = [&] {
    ++resolves;
    pending = true;
  };
  h.Provisional = &pending;
  Metadata m;
  m.Host = "name.test";
  w->SetDisabled(true);
  w->Match(m, h);
  EXPECT_EQ(resolves, 0);
  w->SetDisabled(false);
  EXPECT_FALSE(w->Match(m, h).matched);
  EXPECT_EQ(w->MissCount(), 0u);
  pending = false;
  h.ResolveIP = nullptr;
  m.DstIP = *IPAddr::Parse("10.9.9.9");
  EXPECT_TRUE(w->Match(m, h).matched);
  EXPECT_EQ(w->HitCount(), 1u);
  EXPECT_EQ(w->MissCount(), 0u);
}

// Counts from many threads add up exactly.
TEST(RuleWrapper, ConcurrentCounts) {
  auto w = NewRuleWrapper(NewMatch("P"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Metadata m;
      for (int i = 0; i < 10000; ++i) w->Match(m, {});
    });
  }
  // Joining first makes each thread's increments visible to the sum: 8 threads times 10,000
  // matches give 80,000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(w->HitCount(), 80000u);
}

TEST(AtomicTime, Text) {
  AtomicTime t;
  // 10:00 at +02:00 is 08:00 UTC, 1714550400 seconds after the epoch, and .5 adds 500,000,000
  // nanoseconds.
  ASSERT_TRUE(t.UnmarshalText("2024-05-01T10:00:00.5+02:00"));
  EXPECT_EQ(t.Nanos(), int64_t(1714550400) * 1000000000 + 500000000);
  AtomicTime back;
  // The text is in the local zone, so it is parsed back instead of being compared with a fixed
  // string that would depend on the machine.
  ASSERT_TRUE(back.UnmarshalText(t.MarshalText())) << t.MarshalText();
  EXPECT_EQ(back.Nanos(), t.Nanos());
  EXPECT_NE(t.MarshalText().find(".5"), std::string::npos);
  // In order: a space for the T, a day that does not exist, no zone, no date, a point without
  // digits, and hour 24.
  for (const char* bad : {"2024-05-01 10:00:00Z", "2024-02-30T00:00:00Z", "2024-05-01T10:00:00", "x",
                          "2024-05-01T10:00:00.Z", "2024-05-01T24:00:00Z"}) {
    EXPECT_FALSE(t.UnmarshalText(bad)) << bad;
  }
  EXPECT_EQ(t.Nanos(), int64_t(1714550400) * 1000000000 + 500000000);  // unchanged by failures
  auto prev = t.Swap(std::chrono::system_clock::time_point{});
  EXPECT_EQ(prev.time_since_epoch().count() > 0, true);
  EXPECT_EQ(t.Nanos(), 0);
}

}  // namespace
}  // namespace vantorel::rules::wrapper
