#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/asio.h"
#include "common/buf/buffer.h"
#include "common/pool/alloc.h"
#include "common/pool/buffer_pool.h"
#include "common/pool/object_pool.h"

namespace vantorel::pool {
namespace {

TEST(AllocTest, SizeClasses) {
  struct Case {
    int64_t size;
    size_t cap;
  } cases[] = {{1, 64},        {64, 64},       {65, 128},      {128, 128},    {129, 256},
               {16384, 16384}, {32769, 65536}, {65536, 65536}, {65537, 65537}};
  for (auto c : cases) {
    Block b = Get(c.size);
    EXPECT_EQ(b.len, static_cast<size_t>(c.size)) << c.size;
    EXPECT_EQ(b.cap, c.cap) << c.size;
    EXPECT_TRUE(Put(b)) << c.size;
  }
  EXPECT_EQ(ClassIndex(65), 1);
  EXPECT_EQ(ClassIndex(129), 2);
  EXPECT_EQ(ClassIndex(65536), 10);
}

TEST(AllocTest, ZeroAndOutOfClassSizesTouchNoFreeList) {
  std::array<size_t, kClassCount> before;
  // Compared as a snapshot, not against zero, since earlier tests may have left idle blocks on
  // this thread.
  for (int i = 0; i < kClassCount; ++i) before[i] = LocalIdle(i);
  Block z = Get(0);
  EXPECT_EQ(z.data, nullptr);
  EXPECT_EQ(z.cap, 0u);
  EXPECT_TRUE(Put(z));
  EXPECT_TRUE(Put(Get(65537)));  // freed, not pooled
  // A capacity of 32, below the smallest class, is accepted without being pooled, while 100, which
  // lies between two classes, is refused below.
  auto* small = static_cast<std::byte*>(std::malloc(32));
  EXPECT_TRUE(Put({small, 32, 32}));
  for (int i = 0; i < kClassCount; ++i) EXPECT_EQ(LocalIdle(i), before[i]) << i;

  std::byte odd[100];
  auto r = Put({odd, 100, 100});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "allocator Put() incorrect buffer size");
}

TEST(AllocTest, ReturnedStorageIsReusedWithOldBytes) {
  Block b = Get(128);
  std::memset(b.data, 0xAB, 10);
  b.len = 10;  // judged by capacity, not length
  ASSERT_TRUE(Put(b));
  // 100 rounds up to the 128 class, where b's storage went, so the same address comes back, its
  // old bytes uncleared.
  Block c = Get(100);
  EXPECT_EQ(c.data, b.data);
  EXPECT_EQ(c.cap, 128u);
  EXPECT_EQ(c.data[9], std::byte{0xAB});
  ASSERT_TRUE(Put(c));
}

TEST(AllocTest, StorageMovesBetweenThreads) {
  // Buffers released on another thread (a release action run elsewhere) stay usable and pooled.
  std::vector<Block> blocks;
  // 2000 rounds up to 2048, so the final loop's Get(2048) draws on the same class.
  for (int i = 0; i < 1000; ++i) blocks.push_back(Get(2000));
  std::thread t([&] {
    // A failing ASSERT leaves just this lambda; the test body carries on with the join.
    for (auto& b : blocks) ASSERT_TRUE(Put(b));
  });
  t.join();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(Put(Get(2048)));
}

TEST(AllocTest, ReleaseIdleEmptiesThisThreadsAndTheSharedLists) {
  // More than a thread keeps: the rest spills into the shared list.
  std::vector<Block> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(Get(65536));
  for (auto& b : blocks) ASSERT_TRUE(Put(b));
  EXPECT_GT(LocalIdle(10), 0u);
  ReleaseIdle();
  EXPECT_EQ(LocalIdle(10), 0u);
  // Nothing is left to refill from either: the next storage is fresh (zero-filled).
  Block c = Get(65536);
  EXPECT_EQ(LocalIdle(10), 0u);
  EXPECT_EQ(c.data[0], std::byte{0});
  ASSERT_TRUE(Put(c));
  EXPECT_EQ(LocalIdle(10), 1u);
}

// An object given back through the allocator lands in its class's list, where the next one of its
// size finds it; one above the largest class is not kept.
TEST(AllocTest, AllocatorGivesObjectsBackToTheirClass) {
  auto roundTrip = []<size_t N>() {
    struct object {
      std::byte bytes[N];
    };
    int i = N + 16 <= kMaxClassSize ? ClassIndex(N + 16) : -1;  // with the shared count's header
    size_t idle = i >= 0 ? LocalIdle(i) : 0;
    auto first = std::allocate_shared<object>(Allocator<object>());
    auto* where = first.get();
    first.reset();
    if (i < 0) return;
    EXPECT_EQ(LocalIdle(i), idle + 1) << N;
    auto second = std::allocate_shared<object>(Allocator<object>());
    EXPECT_EQ(second.get(), where) << N;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(second.get()) % alignof(std::max_align_t), 0u) << N;
  };
  roundTrip.operator()<8>();
  roundTrip.operator()<300>();
  roundTrip.operator()<900>();
  roundTrip.operator()<70000>();
}

// Storage given back after the thread's own lists are gone (by a thread-local object made before
// them, as by objects of static storage at the process's exit) goes to the shared list; under
// AddressSanitizer a write into the gone lists would be reported.
TEST(AllocTest, StorageGivenBackAfterTheThreadsListsAreGone) {
  std::thread([] {
    struct Late {
      Block b;
      ~Late() {
        EXPECT_TRUE(Put(b));
        EXPECT_EQ(LocalIdle(ClassIndex(100)), 0u);  // nothing of the gone lists is touched
      }
    };
    thread_local Late late;  // made before the lists, so destroyed after them
    late.b = Get(100);
  }).join();
}

TEST(AllocDeathTest, NegativeSizeEndsTheProcess) { EXPECT_DEATH(Get(-1), "alloc.Get: len out of range"); }

TEST(BufferTest, PooledBufferWithHeadroom) {
  auto p = buf::NewPacket();
  EXPECT_EQ(p.Cap(), 16384u);
  EXPECT_EQ(p.Len(), 0u);
  std::byte* storage = p.Raw();
  // Read while the packet is still held, so that its release shows as exactly one more.
  size_t idle = LocalIdle(8);
  p.Release();
  EXPECT_EQ(LocalIdle(8), idle + 1);  // back in the 16384 class
  EXPECT_EQ(buf::NewPacket().Raw(), storage);

  // 4 bytes of headroom plus 100 make 104, which the 128 class serves.
  auto b = buf::Buffer::WithHeadroom(4, 100);
  EXPECT_EQ(b.Cap(), 100u);  // exactly what was asked, though the storage is 128 bytes
  EXPECT_EQ(b.Write(std::as_bytes(std::span("payload", 7))), 7u);
  // The header is filled in after the payload: the reserved 4 bytes join the front, giving 4 + 7 =
  // 11 bytes in all.
  auto h = b.ExtendHeader(4);
  std::memcpy(h.data(), "HDR:", 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Bytes().data()), b.Len()), "HDR:payload");
  buf::Buffer moved = std::move(b);
  EXPECT_TRUE(b.IsNull());
  EXPECT_EQ(moved.Len(), 11u);
  EXPECT_TRUE(buf::Buffer::New(0).IsNull());
}

TEST(ByteBufferTest, ReturnsEmptied) {
  // Kept for its address alone; it is not dereferenced once the buffer has gone back.
  ByteBuffer* raw;
  {
    auto b = GetBuffer();
    b->Write("hello");
    std::byte out[2];
    // Leaves "llo" unread, so the zero length seen on reuse proves that leftovers are dropped.
    EXPECT_EQ(b->Read(out), 2u);
    EXPECT_EQ(b->Len(), 3u);
    raw = b.get();
  }
  auto again = GetBuffer();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
}

// run() returns once the task has finished and no work is left, so get() does not block; it
// rethrows what the task threw.
template <class F>
auto RunOn(F f) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  io.run();
  return fut.get();
}

// The option captures this, so the clock must outlive the pool that reads it; the tests declare it
// first.
struct FakeClock {
  Clock::time_point t = Clock::time_point(std::chrono::hours(1));
  auto option() {
    return [this](auto& c) { c.now = [this] { return t; }; };
  }
};

TEST(ObjectPoolTest, AgeLimitEvictsOnlyOlderThanMaxAge) {
  FakeClock clk;
  std::vector<int> evicted;
  int made = 0;
  auto p = New<int>([&](const Context&) -> Task<Result<int>> { co_return 100 + made++; }, WithAge(15000),
                    WithEvict([&](int v) { evicted.push_back(v); }), clk.option());
  p.Put(1);
  // The age is truncated to whole milliseconds, 15000, before the comparison, so the object is
  // still handed out.
  clk.t += std::chrono::microseconds(15000900);  // 15000.9 ms: not greater than 15000
  EXPECT_EQ(RunOn([&] { return p.Get(); }).value(), 1);
  p.Put(2);
  p.Put(3);
  // Ages 2 and 3 to 15001 ms, past the limit, while 4 is stamped after the step and has age 0.
  clk.t += std::chrono::milliseconds(15001);
  p.Put(4);
  // Both expired entries ahead of the fresh one go in one call.
  EXPECT_EQ(RunOn([&] { return p.Get(); }).value(), 4);
  EXPECT_EQ(evicted, (std::vector<int>{2, 3}));
  EXPECT_EQ(RunOn([&] { return p.Get(); }).value(), 100);  // empty: the factory
}

TEST(ObjectPoolTest, NoAgeLimitFullQueueAndRecycle) {
  FakeClock clk;
  std::vector<int> evicted;
  {
    auto p = New<int>([](const Context&) -> Task<Result<int>> { co_return Fail(Error::New("dial failed")); },
                      WithEvict([&](int v) { evicted.push_back(v); }), clk.option());
    // The default size is 10, so 0 to 9 stay idle and 10 goes straight to evict.
    for (int i = 0; i < 11; ++i) p.Put(i);
    EXPECT_EQ(evicted, std::vector<int>{10});  // the eleventh does not fit
    clk.t += std::chrono::hours(24);
    EXPECT_EQ(RunOn([&] { return p.Get(); }).value(), 0);  // any age without a limit
    // Both handles share one state, so eviction happens once, when the second is destroyed.
    // Clearing the list first leaves just those evictions to count: 1 to 9, as 0 was handed out.
    auto copy = p;
    evicted.clear();
  }
  // The last handle is gone: the nine idle objects are evicted.
  EXPECT_EQ(evicted.size(), 9u);
}

TEST(ObjectPoolTest, FactoryGetsTheContextAndItsErrorUnchanged) {
  // Is() compares identity, not text, so an error rebuilt with the same message would fail the
  // check.
  static const Error& failed = *new Error(Error::New("dial failed"));
  std::optional<Clock::time_point> seenDeadline;
  bool sawBackground = false;
  auto p = New<int>(
      [&](const Context& ctx) -> Task<Result<int>> {
        // Get() passes the background context, which has no deadline, so this branch tells the two
        // calls apart.
        if (ctx.Deadline()) {
          seenDeadline = ctx.Deadline();
        } else {
          sawBackground = true;
        }
        co_return Fail(failed);
      },
      WithSize(2));
  auto r = RunOn([&] { return p.Get(); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(failed));
  EXPECT_TRUE(sawBackground);
  auto ctxCancelPair = WithTimeout(Context::Background(), std::chrono::hours(1));
  auto ctx = std::move(ctxCancelPair.first);
  auto cancel = std::move(ctxCancelPair.second);
  (void)RunOn([&, ctx = ctx] { return p.GetContext(ctx); });
  EXPECT_TRUE(seenDeadline.has_value());
  cancel();
}

}  // namespace
}  // namespace vantorel::pool
