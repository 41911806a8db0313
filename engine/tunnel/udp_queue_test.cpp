#include "tunnel/udp_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace vantorel::tunnel {
namespace {

// The ring against a deque through growth while wrapped, with elements that own something
// (a leak or a double destruction shows in the use counts and under ASan).
TEST(RingBuffer, BehavesAsAQueueThroughGrowthAndWrapping) {
  auto owned = std::make_shared<int>(0);
  RingBuffer<std::shared_ptr<int>> ring;
  std::deque<int> want;
  int next = 0;
  // Push more than pop each step, so that the ring grows while its head is not at slot 0.
  for (int step = 0; step < 200; ++step) {
    for (int i = 0; i < 3; ++i) {
      ring.push_back(std::make_shared<int>(next));
      want.push_back(next++);
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(*ring.front(), want.front());
      ring.pop_front();
      want.pop_front();
    }
    ASSERT_EQ(ring.size(), want.size());
  }
  ring.push_back(owned);
  EXPECT_EQ(owned.use_count(), 2);
  RingBuffer<std::shared_ptr<int>> moved(std::move(ring));
  EXPECT_EQ(ring.size(), 0u);
  EXPECT_EQ(moved.size(), want.size() + 1);
  EXPECT_EQ(*moved.front(), want.front());
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(owned.use_count(), 1);
  moved.push_back(owned);  // usable after clear
  EXPECT_EQ(moved.front(), owned);
}

}  // namespace
}  // namespace vantorel::tunnel
