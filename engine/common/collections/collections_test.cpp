#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/collections/deque.h"
#include "common/collections/ordered_map.h"
#include "common/collections/queue.h"

namespace vantorel::collections {
namespace {

using JsonMap = OrderedMap<std::string, boost::json::value>;

// Joins the keys in iteration order, so one string comparison checks order and content together.
std::string keys(const auto& m) {
  std::string out;
  for (const auto& p : m) out += p.Key;
  return out;
}

TEST(OrderedMapTest, JSONKeepsFirstInsertionOrder) {
  JsonMap m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"b":1,"a":{"z":1,"y":2},"c":"x","b":3})").has_value());
  EXPECT_EQ(keys(m), "bac");
  EXPECT_EQ(m.Get("b"), boost::json::value(3));  // repeated key: first position, last value
  // Each encoded key and value ends with a line feed, hence the breaks before the colons and
  // commas; nested objects are written compactly.
  EXPECT_EQ(*m.MarshalJSON(), "{\"b\"\n:3\n,\"a\"\n:{\"z\":1,\"y\":2}\n,\"c\"\n:\"x\"\n}");
  EXPECT_TRUE(boost::json::parse(*m.MarshalJSON()).is_object());

  // A second document appends new keys and updates repeated ones in place.
  ASSERT_TRUE(m.UnmarshalJSON(R"({"d":4,"a":5})").has_value());
  EXPECT_EQ(keys(m), "bacd");
  EXPECT_EQ(m.Get("a"), boost::json::value(5));
  EXPECT_EQ(m.Len(), 4u);

  auto old = m.Set("c", "new");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(*old, boost::json::value("x"));
  EXPECT_FALSE(m.Set("e", nullptr).has_value());
  EXPECT_EQ(keys(m), "bacde");
  EXPECT_FALSE(m.Get("zz").has_value());
}

TEST(OrderedMapTest, JSONEdgeForms) {
  JsonMap never;
  EXPECT_EQ(*never.MarshalJSON(), "null");
  EXPECT_EQ(never.Len(), 0u);
  JsonMap empty;
  ASSERT_TRUE(empty.UnmarshalJSON(" {} ").has_value());
  EXPECT_EQ(*empty.MarshalJSON(), "{}");

  JsonMap bad;
  EXPECT_EQ(bad.UnmarshalJSON("[1,2]").error().Message(), "expect JSON object open with '{'");
  EXPECT_EQ(bad.UnmarshalJSON("").error().Message(), "expect JSON object open with '{'");
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"a":1,)").has_value());
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"a":1} x)").has_value());

  // HTML-sensitive characters are escaped as the encoder writes them.
  JsonMap html;
  html.Set("<k>", "a&b");
  EXPECT_EQ(*html.MarshalJSON(), "{\"\\u003ck\\u003e\"\n:\"a\\u0026b\"\n}");

  // A byte that begins no UTF-8 character becomes U+FFFD, one for each such byte; characters pass
  // as they are, the line and paragraph separators escaped.
  struct {
    std::string in, out;
  } texts[] = {
      {"bad\xff\xfe.test", R"("bad\ufffd\ufffd.test")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // an overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"\xf0\x9f\x9a\x80 \xc3\xa9 \xe2\x80\xa8\xe2\x80\xa9", "\"\xf0\x9f\x9a\x80 \xc3\xa9 \\u2028\\u2029\""},
  };
  for (const auto& t : texts) EXPECT_EQ(detail::EncodeJSONValue(boost::json::value(t.in)), t.out + "\n") << t.out;
}

TEST(OrderedMapTest, YAML) {
  using YamlMap = OrderedMap<std::string, YAML::Node>;
  YamlMap m;
  ASSERT_TRUE(m.UnmarshalYAML(YAML::Load("z: 1\n'+.lan': [a, b]\nm: {x: 1}\n")).has_value());
  EXPECT_EQ(keys(m), "z+.lanm");
  EXPECT_EQ(m.Get("+.lan")->size(), 2u);
  EXPECT_EQ(YAML::Dump(m.MarshalYAML()), "z: 1\n+.lan: [a, b]\nm: {x: 1}");

  YamlMap bad;
  EXPECT_EQ(bad.UnmarshalYAML(YAML::Load("- a\n- b")).error().Message(), "pipeline must contain YAML mapping, has 2");
  EXPECT_EQ(bad.UnmarshalYAML(YAML::Load("text")).error().Message(), "pipeline must contain YAML mapping, has 8");
  EXPECT_EQ(YAML::Dump(YamlMap().MarshalYAML()), "{}");
}

TEST(DequeTest, GrowsShrinksAndKeepsOrder) {
  Deque<int> d;
  EXPECT_EQ(d.Cap(), 0u);
  d.PushBack(0);
  EXPECT_EQ(d.Cap(), 8u);
  for (int i = 1; i < 9; ++i) d.PushBack(i);
  // The ninth element finds all 8 slots taken, and the buffer doubles.
  EXPECT_EQ(d.Cap(), 16u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.PopFront(), i);
  // Five elements are left, and the buffer halves only when the count is exactly a quarter of it:
  // 5 * 4 is 20, not 16.
  EXPECT_EQ(d.Cap(), 16u);
  EXPECT_EQ(d.PopBack(), 8);  // four left: a quarter of 16
  EXPECT_EQ(d.Cap(), 8u);
  for (int i = 0; i < 4; ++i) d.PopFront();
  EXPECT_EQ(d.Cap(), 8u);  // never below the minimum

  // Order survives the wrap of the ring.
  Deque<int> w;
  for (int i = 0; i < 10; ++i) w.PushBack(i);
  for (int i = 0; i < 3; ++i) w.PopFront();
  for (int i = 10; i < 13; ++i) w.PushBack(i);
  // The deque holds 3 to 12, so this exchanges its two ends; swapping a position with itself
  // changes nothing.
  w.Swap(0, 9);
  w.Swap(4, 4);
  std::vector<int> got;
  while (w.Len() > 0) got.push_back(w.PopFront());
  // Draining also passes a shrink: with four elements left the buffer is halved and they are moved
  // over in order.
  EXPECT_EQ(got, (std::vector<int>{12, 4, 5, 6, 7, 8, 9, 10, 11, 3}));
}

TEST(DequeTest, MisuseAndClear) {
  Deque<std::shared_ptr<int>> d;
  try {
    d.PopFront();
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "deque: PopFront() called on empty queue");
  }
  EXPECT_THROW(d.PopBack(), std::out_of_range);
  auto p = std::make_shared<int>(1);
  d.PushBack(p);
  d.PushBack(p);
  try {
    // Position 2 is one past the end of two elements; both positions are checked before anything
    // moves.
    d.Swap(0, 2);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "deque: index out of range 2 with length 2");
  }
  d.PopBack();
  // One reference is p and the other the remaining slot; the popped slot was overwritten with an
  // empty pointer.
  EXPECT_EQ(p.use_count(), 2);  // a freed slot holds nothing
  d.Clear();
  EXPECT_EQ(p.use_count(), 1);
  EXPECT_EQ(d.Len(), 0u);
  d.PushBack(p);
  // Clear kept the buffer, so this push needs no new one.
  EXPECT_EQ(d.Cap(), 8u);
  EXPECT_EQ(d.PopFront(), p);
}

TEST(QueueTest, Operations) {
  Queue<std::string> q;
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Last(), "");
  q.Put();
  q.Put(std::string("a"), std::string("b"), std::string("c"));
  EXPECT_EQ(q.Last(), "c");
  // Taken before the pop, and still holds all three elements after it.
  auto copy = q.Copy();
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(copy, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.Len(), 2u);

  Queue<int> shared;
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) shared.Put(i);
  });
  int popped = 0;
  while (popped < 500) {
    // Testing the length and then popping is sound only because this thread alone removes; the
    // other one can only add.
    if (shared.Len() > 0) {
      shared.Pop();
      ++popped;
    }
  }
  t.join();
  // Exact only after the join, when all 1000 stores are done: 1000 - 500.
  EXPECT_EQ(shared.Len(), 500u);
}

}  // namespace
}  // namespace vantorel::collections
