#include "component/memory/memory.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <cstring>
#include <vector>

namespace vantorel::memory {
namespace {

TEST(MemoryTest, OwnProcessIsPlausibleAndGrowsWithTouchedMemory) {
  auto before = GetMemoryInfo(static_cast<int32_t>(getpid()));
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_GT(before->RSS, 0u);
  EXPECT_LE(before->RSS, before->VMS);
  // Touch 64 MiB: the resident size must see it (kept alive until the second read).
  std::vector<char> block(64 << 20);
  std::memset(block.data(), 1, block.size());
  auto after = GetMemoryInfo(static_cast<int32_t>(getpid()));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_GE(after->RSS, before->RSS + (32u << 20));
  EXPECT_EQ(block[block.size() / 2], 1);
}

TEST(MemoryTest, MissingProcessIsAnErrorAndJSONUsesLowerCaseKeys) {
  // Beyond the kernel's pid limit, so no process has it.
  auto r = GetMemoryInfo(0x7ffffff0);
  EXPECT_FALSE(r);
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(MemoryInfoStat{5, 7})), R"({"rss":5,"vms":7})");
}

}  // namespace
}  // namespace vantorel::memory
