/*
 * Checks the atomic holders for flags, counters, typed values and enumerations: what each
 * operation returns, how values pass through JSON and YAML, and that rejected input leaves the
 * held value alone. Swap, And and Or return the old value, whereas Add returns the new sum.
 * Holders carry their state from one check to the next, so the order of the lines matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/atomic/enum.h"
#include "common/atomic/type.h"
#include "common/atomic/value.h"

namespace vantorel::atomic {
namespace {

TEST(AtomicTest, BoolForms) {
  Bool b;
  EXPECT_EQ(b.String(), "false");
  EXPECT_FALSE(b.Swap(true));
  EXPECT_EQ(b.String(), "true");
  EXPECT_EQ(b.MarshalJSON(), "true");
  EXPECT_TRUE(b.UnmarshalJSON("false").has_value());
  EXPECT_FALSE(b.Load());
  // Set to true first, so that a failed parse that reset the flag to false would be noticed.
  b.Store(true);
  for (const char* bad : {"1", "\"true\"", "tru", ""}) {
    EXPECT_FALSE(b.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_TRUE(b.Load()) << bad;
  }
  EXPECT_EQ(b.UnmarshalJSON("1").error().Message(), "json: cannot unmarshal number 1 into value of type bool");

  EXPECT_TRUE(b.UnmarshalYAML(YAML::Load("false")).has_value());
  EXPECT_FALSE(b.Load());
  EXPECT_FALSE(b.UnmarshalYAML(YAML::Load("[1]")).has_value());
  EXPECT_FALSE(b.Load());
  EXPECT_EQ(YAML::Dump(Bool(true).MarshalYAML()), "true");
  // as<Bool>() goes through the YAML::convert specialization, not a direct UnmarshalYAML call.
  EXPECT_TRUE(YAML::Load("x: true")["x"].as<Bool>().Load());
}

TEST(AtomicTest, Int64Forms) {
  Int64 i;
  EXPECT_EQ(i.Add(5), 5);
  EXPECT_EQ(i.Swap(-12), 5);
  EXPECT_TRUE(i.CompareAndSwap(-12, -7));
  // Fails because the line above already changed -12 to -7.
  EXPECT_FALSE(i.CompareAndSwap(-12, 1));
  EXPECT_EQ(i.String(), "-7");
  EXPECT_EQ(i.MarshalJSON(), "-7");
  // Or with 0 changes no bits, so this just reads the value back.
  EXPECT_EQ(i.Or(0), -7);
  i.Store(0b1100);
  // Returns the old 12 and leaves 12 & 4 = 4.
  EXPECT_EQ(i.And(0b0100), 0b1100);
  EXPECT_EQ(i.Load(), 0b0100);

  EXPECT_TRUE(i.UnmarshalJSON("9223372036854775807").has_value());
  EXPECT_EQ(i.Load(), INT64_MAX);
  // Wrong kinds and values that don't fit keep the old value.
  for (const char* bad : {"\"42\"", "1.5", "9223372036854775808", "true", "{}"}) {
    EXPECT_FALSE(i.UnmarshalJSON(bad).has_value()) << bad;
    EXPECT_EQ(i.Load(), INT64_MAX) << bad;
  }
  EXPECT_EQ(i.UnmarshalJSON("\"42\"").error().Message(), "json: cannot unmarshal string into value of type int64");

  // Embedded in a record's JSON the counter is a bare number.
  boost::json::object rec{{"upload", boost::json::value_from(Int64(1024))}};
  EXPECT_EQ(boost::json::serialize(rec), R"({"upload":1024})");
  auto back = boost::json::try_value_to<Int64>(rec["upload"]);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Load(), 1024);

  EXPECT_TRUE(i.UnmarshalYAML(YAML::Load("-3")).has_value());
  EXPECT_EQ(i.Load(), -3);
  EXPECT_FALSE(i.UnmarshalYAML(YAML::Load("abc")).has_value());
  EXPECT_EQ(i.Load(), -3);
}

TEST(AtomicTest, TypedValueOfText) {
  TypedValue<std::string> v;
  EXPECT_EQ(v.Load(), "");
  EXPECT_EQ(v.MarshalJSON(), "\"\"");
  EXPECT_EQ(v.Swap("en0"), "");
  EXPECT_EQ(v.Load(), "en0");

  TypedValue<std::string> fresh;
  EXPECT_TRUE(fresh.CompareAndSwap("", "utun3"));  // untouched holder equals the zero value
  EXPECT_FALSE(fresh.CompareAndSwap("other", "x"));
  EXPECT_EQ(fresh.Load(), "utun3");

  EXPECT_TRUE(v.UnmarshalJSON(R"("wlan0")").has_value());
  EXPECT_EQ(v.Load(), "wlan0");
  EXPECT_FALSE(v.UnmarshalJSON("12").has_value());
  EXPECT_EQ(v.Load(), "wlan0");
  EXPECT_TRUE(v.UnmarshalYAML(YAML::Load("eth1")).has_value());
  EXPECT_EQ(YAML::Dump(v.MarshalYAML()), "eth1");
}

TEST(AtomicTest, TypedValueCompareAndSwapByOwner) {
  // A holder installed by one owner is cleared only by that owner.
  using Finder = std::shared_ptr<int>;
  TypedValue<Finder> holder;
  auto mine = std::make_shared<int>(1), theirs = std::make_shared<int>(2);
  EXPECT_TRUE(holder.CompareAndSwap(nullptr, mine));
  EXPECT_FALSE(holder.CompareAndSwap(nullptr, theirs));
  // The holder contains `mine`, so naming another owner as the expected value clears nothing.
  EXPECT_FALSE(holder.CompareAndSwap(theirs, nullptr));
  EXPECT_TRUE(holder.CompareAndSwap(mine, nullptr));
  EXPECT_EQ(holder.Load(), nullptr);

  // Concurrent increments through CompareAndSwap lose nothing.
  TypedValue<int> n;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        for (;;) {
          int cur = n.Load();
          // Succeeds only if no other thread changed n since the Load; otherwise the loop reads
          // again and retries. A plain Load and Store could overwrite another thread's step and
          // end below 4 x 1000 = 4000.
          if (n.CompareAndSwap(cur, cur + 1)) break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(n.Load(), 4000);
}

TEST(AtomicTest, Int32Enum) {
  // Int32Enum accepts only types as wide as int32_t, so an enumeration over int8_t would not
  // compile here.
  enum class Status : int32_t { Suspend, Inner, Running };
  Int32Enum<Status> s(Status::Suspend);
  EXPECT_EQ(s.Load(), Status::Suspend);
  s.Store(Status::Running);
  EXPECT_EQ(s.Load(), Status::Running);
}

}  // namespace
}  // namespace vantorel::atomic
