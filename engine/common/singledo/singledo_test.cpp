/*
 * Steps Single through its states by polling io_contexts by hand, so a test decides when a run
 * starts, parks and ends. A call is spawned, then drained until nothing is ready; a latch can hold
 * the run open while another caller joins or Reset intervenes. The run number returned as the
 * value tells a fresh computation from a shared or kept one.
 */
#include "common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "common/asio.h"

namespace vantorel::singledo {
namespace {

using namespace std::chrono_literals;
using R = Result<int>;

struct FakeClock {
  Clock::time_point t = Clock::time_point(1000h);
  std::function<Clock::time_point()> fn() {
    return [this] { return t; };
  }
};

template <class X>
auto Start(asio::io_context& io, X x) {
  return asio::co_spawn(io, std::move(x), asio::use_future);
}

void Drain(asio::io_context& io) {
  // A context that ran out of work counts as stopped, and poll() would do nothing without the
  // restart.
  io.restart();
  io.poll();
}

// Counts runs; each run returns its number, or an error when fail is set, after the gate opens.
struct Counter {
  std::atomic<int> runs{0};
  singleflight::Latch gate;
  bool gated = false;
  bool fail = false;
  auto Fn() {
    return [this]() -> Task<vantorel::Result<int>> {
      // Numbered before the gate, so a parked run keeps its number when a later one overtakes it.
      int n = ++runs;
      if (gated) co_await gate.Wait();
      if (fail) co_return Fail(Error::New("check failed"));
      co_return n;
    };
  }
};

// For calls that can finish in one drain; get() would block forever on a parked one.
R DoOnce(asio::io_context& io, Single<int>& s, Counter& c) {
  auto f = Start(io, s.Do(c.Fn()));
  Drain(io);
  return f.get();
}

TEST(SingleDoTest, KeepsTheOutcomeForStrictlyLessThanTheWait) {
  asio::io_context io;
  FakeClock clk;
  Single<int> s(20s, clk.fn());
  Counter c;
  R first = DoOnce(io, s, c);
  EXPECT_EQ(first.Val, 1);
  EXPECT_FALSE(first.Shared);
  clk.t += 19900ms;
  R kept = DoOnce(io, s, c);
  EXPECT_EQ(kept.Val, 1);
  EXPECT_TRUE(kept.Shared);
  // The age is now 20 s, which is not less than the wait, so the function runs again.
  clk.t += 100ms;  // exactly 20 s after the run ended
  R again = DoOnce(io, s, c);
  EXPECT_EQ(again.Val, 2);
  EXPECT_FALSE(again.Shared);
  EXPECT_EQ(c.runs.load(), 2);
}

TEST(SingleDoTest, ErrorOutcomesAreKeptToo) {
  asio::io_context io;
  FakeClock clk;
  Single<int> s(1s, clk.fn());
  Counter c;
  c.fail = true;
  R r1 = DoOnce(io, s, c);
  ASSERT_TRUE(r1.Err);
  R r2 = DoOnce(io, s, c);
  ASSERT_TRUE(r2.Err);
  EXPECT_EQ(r2.Err->Message(), "check failed");
  EXPECT_TRUE(r2.Shared);
  EXPECT_EQ(c.runs.load(), 1);
}

TEST(SingleDoTest, ZeroWaitStillSharesARunInProgress) {
  asio::io_context a, b;
  Single<int> s(0s);
  Counter c;
  c.gated = true;
  auto r1 = Start(a, s.Do(c.Fn()));
  Drain(a);
  auto r2 = Start(b, s.Do(c.Fn()));  // joins from another executor
  Drain(b);
  c.gate.Release();
  // Order matters: finishing the run on a releases the caller waiting on b, which the next drain
  // resumes.
  Drain(a);
  Drain(b);
  R x = r1.get(), y = r2.get();
  EXPECT_EQ(x.Val, 1);
  EXPECT_FALSE(x.Shared);
  EXPECT_EQ(y.Val, 1);
  EXPECT_TRUE(y.Shared);
  c.gated = false;
  // With a zero wait even an age of 0 is not below the limit.
  EXPECT_EQ(DoOnce(a, s, c).Val, 2);  // nothing kept
}

TEST(SingleDoTest, ResetDuringARunAndWhileHolding) {
  asio::io_context io;
  FakeClock clk;
  Single<int> s(20s, clk.fn());
  Counter c;
  c.gated = true;
  auto runner = Start(io, s.Do(c.Fn()));
  Drain(io);
  auto waiter = Start(io, s.Do(c.Fn()));
  Drain(io);
  // Runner and waiter still hold the old call between them, so the waiter gets value 1 although
  // Single has forgotten that run.
  s.Reset();
  // The older run is already past this check and stays parked; just the fresh one skips the gate.
  c.gated = false;
  R fresh = DoOnce(io, s, c);  // runs at once, beside the older run
  EXPECT_EQ(fresh.Val, 2);
  c.gate.Release();
  Drain(io);
  EXPECT_EQ(runner.get().Val, 1);
  EXPECT_EQ(waiter.get().Val, 1);
  // The older run's outcome was not kept; the fresh one was.
  EXPECT_EQ(DoOnce(io, s, c).Val, 2);
  s.Reset();
  EXPECT_EQ(DoOnce(io, s, c).Val, 3);
}

TEST(SingleDoTest, ARaisingFunctionReleasesItsWaiters) {
  asio::io_context io;
  Single<int> s(20s);
  singleflight::Latch gate;
  auto boom = [&]() -> Task<vantorel::Result<int>> {
    co_await gate.Wait();
    throw std::runtime_error("boom");
  };
  auto runner = Start(io, s.Do(boom));
  Drain(io);
  auto waiter = Start(io, s.Do(boom));
  Drain(io);
  gate.Release();
  Drain(io);
  // The running caller gets the original exception, the waiter an error outcome in its place.
  EXPECT_THROW(runner.get(), std::runtime_error);
  R w = waiter.get();
  ASSERT_TRUE(w.Err);
  EXPECT_TRUE(w.Err->Is(ErrNoResult()));
  Counter c;
  EXPECT_EQ(DoOnce(io, s, c).Val, 1);  // nothing was kept
}

}  // namespace
}  // namespace vantorel::singledo
