#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/asio.h"
#include "constant/adapters.h"
#include "constant/features/version.h"
#include "constant/provider/interface.h"
#include "constant/rule.h"
#include "constant/tunnel.h"
#include "constant/version.h"

namespace vantorel::constant {
namespace {

TEST(ChainTest, String) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ((Chain{"A"}).String(), "A");
  Chain c{"A", "B", "C"};
  // The short form is the last entry with the first in brackets; "B" appears only in the JSON
  // array, which keeps the stored order.
  EXPECT_EQ(c.String(), "C[A]");
  EXPECT_EQ(c.Last(), "C");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(c)), R"(["A","B","C"])");
}

TEST(EnumTextTest, OutOfRangeValuesAreUnknown) {
  EXPECT_EQ(String(AdapterType::Direct), "Direct");
  EXPECT_EQ(String(AdapterType::URLTest), "URLTest");
  EXPECT_EQ(String(AdapterType::GostRelay), "GostRelay");
  // Casts make values without an enumerator, above and below the named range.
  EXPECT_EQ(String(AdapterType(32)), "Unknown");
  EXPECT_EQ(String(AdapterType(-1)), "Unknown");
  EXPECT_EQ(String(RuleType::Domain), "Domain");
  EXPECT_EQ(String(RuleType::ProcessPathWildcard), "ProcessPathWildcard");
  EXPECT_EQ(String(RuleType::NOT), "NOT");
  EXPECT_EQ(String(RuleType(35)), "Unknown");
  EXPECT_EQ(fmt::format("{} {}", AdapterType::Pass, RuleType::Match), "Pass Match");

  using namespace provider;
  EXPECT_EQ(String(ProviderType::Rule), "Rule");
  EXPECT_EQ(String(ProviderType(2)), "Unknown");
  EXPECT_EQ(String(VehicleType::Inline), "Inline");
  EXPECT_EQ(String(VehicleType(4)), "Unknown");
  EXPECT_EQ(String(RuleBehavior::Classical), "Classical");
  EXPECT_EQ(String(RuleFormat::MrsRule), "MrsRule");
  EXPECT_EQ(String(RuleFormat(-1)), "Unknown");
}

TEST(ProviderParseTest, BehaviorAndFormat) {
  using namespace provider;
  EXPECT_EQ(*ParseBehavior("ipcidr"), RuleBehavior::IPCIDR);
  // The match is case-sensitive, and the error repeats the text as given.
  auto b = ParseBehavior("Domain");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "unsupported behavior type: Domain");

  // An empty format is accepted and means YAML, while "YAML" in capitals is an error.
  EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("mrs"), RuleFormat::MrsRule);
  auto f = ParseRuleFormat("YAML");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "unsupported format type: YAML");
}

TEST(DelayJSONTest, HistoryAndState) {
  DelayHistory h{std::chrono::system_clock::time_point(std::chrono::seconds(0)), 120};
  auto jv = boost::json::value_from(h);
  EXPECT_EQ(jv.at("delay"), 120);
  EXPECT_TRUE(jv.at("time").is_string());
  // An empty history is written as null, not as [].
  ProxyState never{true, {}};
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(never)), R"({"alive":true,"history":null})");
  ProxyState once{false, {h}};
  EXPECT_EQ(boost::json::value_from(once).at("history").as_array().size(), 1u);
}

// A packet whose reported client address changes after the first question.
class fakePacket final : public UDPPacket {
 public:
  std::span<const std::byte> Data() const override { return {}; }
  void Drop() override { ++drops; }
  NetAddr LocalAddr() const override { return NetAddr::Udp({*IPAddr::Parse("192.0.2.1"), uint16_t(40000 + calls++)}); }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const NetAddr&) override { co_return b.size(); }
  mutable int calls = 0;
  int drops = 0;
};

TEST(PacketAdapterTest, KeyIsTakenOnceAndCallsForward) {
  auto packet = std::make_shared<fakePacket>();
  auto metadata = std::make_shared<Metadata>();
  auto a = NewPacketAdapter(packet, metadata);
  EXPECT_EQ(a->Key(), "192.0.2.1:40000");
  EXPECT_EQ(a->LocalAddr().String(), "192.0.2.1:40001");
  // A key computed afresh on each call would read port 40002 here, after the two earlier
  // questions.
  EXPECT_EQ(a->Key(), "192.0.2.1:40000");
  EXPECT_EQ(a->Metadata(), metadata);
  a->Drop();
  EXPECT_EQ(packet->drops, 1);

  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      [a]() -> Task<Result<size_t>> {
        // The buffer and address live in the coroutine frame, so the span and reference passed on
        // stay valid until the await ends.
        std::byte data[3]{};
        NetAddr to;  // named: g++ 12 mishandles temporaries inside co_await expressions
        co_return co_await a->WriteBack(data, to);
      },
      asio::use_future);
  // Must come before get(): no other thread runs the context, so waiting on the future first would
  // block forever.
  io.run();
  auto n = fut.get();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
}

TEST(VersionTest, Texts) {
  EXPECT_EQ(EngineName, "kestrovan");
  EXPECT_EQ(EngineVersion, "1.10.0");
#if defined(__x86_64__) && !defined(VANTOREL_AMD64_VARIANT)
  // Without an override, an x86-64 build falls back to "v1" at the least.
  EXPECT_FALSE(features::Amd64Variant.empty());
  EXPECT_TRUE(features::ArmVariant.empty());
#endif
}

}  // namespace
}  // namespace vantorel::constant
