/*
 * Runs Batch and Picker on one thread: RunOn drives a test coroutine on an io_context, and the
 * jobs it spawns share that context, so they interleave only where one suspends. The Batch cases
 * cover the job limit, results handed out once and the first failure. The Picker cases cover a
 * winning attempt, no winner and an expired time limit. Each body awaits Wait before its locals go
 * away, which keeps the jobs' reference captures valid.
 */
#include "common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/asio.h"
#include "common/batch/picker.h"

namespace vantorel::batch {
namespace {

using namespace std::chrono_literals;

// get() rethrows whatever f threw; restart() clears the stopped state so that io can run again.
template <class F>
auto RunOn(asio::io_context& io, F f) {
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

TEST(BatchTest, LimitBoundsRunningJobsAndFilesEveryResult) {
  asio::io_context io;
  std::atomic<int> running{0}, peak{0};
  RunOn(io, [&]() -> Task<> {
    auto [b, ctx] = Batch<bool>::New(io.get_executor(), Context::Background(), WithConcurrencyNum(2));
    for (int i = 0; i < 5; ++i) {
      b->Spawn("job" + std::to_string(i), [&, i]() -> Task<vantorel::Result<bool>> {
        int now = ++running;
        int p = peak.load();
        // A failed exchange reloads p with the current peak, so the loop ends once peak is at
        // least now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Suspending while counted in running lets a second job overlap; otherwise peak could stay
        // at 1.
        co_await Sleep(5ms);
        --running;
        co_return i % 2 == 0;
      });
    }
    co_await b->Wait();
    for (int i = 0; i < 5; ++i) {
      auto r = b->Take("job" + std::to_string(i));
      EXPECT_TRUE(r.has_value()) << i;
      if (r) {
        EXPECT_EQ(r->Value, i % 2 == 0);
      }
      EXPECT_FALSE(b->Take("job" + std::to_string(i)).has_value());  // handed out once
    }
    EXPECT_FALSE(b->Err());
    EXPECT_FALSE(ctx.Done());
  });
  // Equality checks both sides: 3 would mean the limit leaked, 1 that jobs never overlapped.
  EXPECT_EQ(peak.load(), 2);
}

TEST(BatchTest, FirstFailureIsRecordedAndCancelsButLaterJobsRun) {
  asio::io_context io;
  RunOn(io, [&]() -> Task<> {
    auto [b, ctx] = Batch<int>::New(io.get_executor(), Context::Background());
    b->Spawn("a", []() -> Task<vantorel::Result<int>> { co_return Fail(Error::New("a failed")); });
    b->Spawn("b", []() -> Task<vantorel::Result<int>> { co_return Fail(Error::New("b failed")); });
    co_await b->Wait();
    auto err = b->Err();
    EXPECT_TRUE(err.has_value());
    if (err) {
      EXPECT_EQ(err->Key, "a");
      EXPECT_EQ(err->Err.Message(), "a failed");
    }
    // Holds as soon as Wait returns, because a failing job cancels before its Slot counts it done.
    EXPECT_TRUE(ctx.Done());
    b->Spawn("c", []() -> Task<vantorel::Result<int>> { co_return 3; });
    co_await b->Wait();
    EXPECT_EQ(b->Take("c")->Value, 3);
    EXPECT_EQ(b->Take("b")->Err->Message(), "b failed");
    EXPECT_EQ(b->Err()->Key, "a");
  });
}

TEST(PickerTest, FirstSuccessWinsAndWaitOutlastsTheOthers) {
  asio::io_context io;
  std::atomic<int> returned{0};
  RunOn(io, [&]() -> Task<> {
    auto [p, ctx] = Picker<int>::WithTimeout(io.get_executor(), Context::Background(), 10s);
    auto slow = [&, ctx = ctx]() -> Task<vantorel::Result<int>> {
      co_await ctx.Wait();  // stops once a success cancels the context
      ++returned;
      co_return Fail(*ctx.Err());
    };
    p->Spawn(slow);
    p->Spawn([&]() -> Task<vantorel::Result<int>> {
      ++returned;
      co_return 2;
    });
    p->Spawn(slow);
    int v = co_await p->Wait();
    EXPECT_EQ(v, 2);
    // The winner plus both slow attempts: Wait returns only after the cancelled ones have finished
    // too.
    EXPECT_EQ(returned.load(), 3);
    EXPECT_TRUE(ctx.Done());
    EXPECT_TRUE(ctx.Err()->Is(ErrCanceled()));
    // Wait already took the cancel function out of the picker, so both calls find nothing to run.
    p->Close();
    p->Close();
  });
}

TEST(PickerTest, NoSuccessGivesEmptyValueAndTheFirstError) {
  asio::io_context io;
  RunOn(io, [&]() -> Task<> {
    auto [p, ctx] = Picker<std::string>::WithTimeout(io.get_executor(), Context::Background(), 10s);
    p->Spawn([]() -> Task<vantorel::Result<std::string>> { co_return Fail(Error::New("first")); });
    p->Spawn([]() -> Task<vantorel::Result<std::string>> { co_return Fail(Error::New("second")); });
    std::string v = co_await p->Wait();
    EXPECT_EQ(v, "");
    EXPECT_EQ(p->Error()->Message(), "first");
    p->Close();

    // Attempts cut off by the time limit.
    auto [q, qctx] = Picker<std::string>::WithTimeout(io.get_executor(), Context::Background(), 20ms);
    // Only the 20ms limit can end this context in time, since Wait cancels after the attempts have
    // returned.
    q->Spawn([c = qctx]() -> Task<vantorel::Result<std::string>> {
      co_await c.Wait();
      co_return Fail(*c.Err());
    });
    v = co_await q->Wait();
    EXPECT_EQ(v, "");
    EXPECT_TRUE(q->Error()->Is(ErrDeadlineExceeded()));
    q->Close();
  });
}

}  // namespace
}  // namespace vantorel::batch
