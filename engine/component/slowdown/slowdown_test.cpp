/*
 * Checks the delay arithmetic of Backoff against fixed values and the failure counting of Do by
 * running it on an io_context. Jittered delays are random, so they are tested against bounds,
 * while the Do test turns jitter off and uses delays of a few milliseconds.
 */
#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include "common/asio.h"
#include "tests/support/net_util.h"

namespace vantorel::slowdown {
namespace {

using namespace std::chrono_literals;
using net::nettest::RunTask;
using std::chrono::nanoseconds;

TEST(BackoffTest, ForAttemptBounds) {
  Backoff zero;  // 100 ms, factor 2, 10 s
  EXPECT_EQ(zero.ForAttempt(0), 100ms);
  EXPECT_EQ(zero.ForAttempt(3), 800ms);
  EXPECT_EQ(zero.ForAttempt(6), 6400ms);
  // 100 ms × 2^6 is 6400 ms, still under the cap; one more doubling gives 12800 ms, which is cut
  // to 10 s.
  EXPECT_EQ(zero.ForAttempt(7), 10s);
  EXPECT_EQ(zero.ForAttempt(10), 10s);
  EXPECT_EQ(zero.ForAttempt(1e6), 10s);  // the power overflows

  // When Min is not below Max, Max is returned before any power is computed.
  Backoff inverted(2, false, 2s, 1s);
  for (double a : {0.0, 1.0, 50.0}) EXPECT_EQ(inverted.ForAttempt(a), 1s);

  Backoff jittered(2, true, 0ns, 0ns);
  EXPECT_EQ(jittered.ForAttempt(1e6), 10s);

  // The engine's values: 10 ms doubling up to 1 s, each jittered into [10 ms, value].
  for (int round = 0; round < 50; ++round) {
    for (int a = 0; a < 12; ++a) {
      Backoff b(2, true, 10ms, 1s);
      auto d = b.ForAttempt(a);
      // The bound doubles up to attempt 6 (640 ms); attempt 7 would give 1280 ms and is held at 1
      // s.
      nanoseconds cap = std::min<nanoseconds>(10ms * (int64_t{1} << a), 1s);
      EXPECT_GE(d, 10ms) << a;
      EXPECT_LE(d, cap) << a;
    }
  }

  Backoff counting;
  // Duration uses the count before raising it, so the first delay belongs to attempt 0.
  EXPECT_EQ(counting.Duration(), 100ms);
  EXPECT_EQ(counting.Duration(), 200ms);
  EXPECT_EQ(counting.Attempt(), 2);
  counting.Reset();
  EXPECT_EQ(counting.Duration(), 100ms);
}

TEST(SlowDownTest, DoWaitsOnlyAfterElevenFailuresAndResetsOnSuccess) {
  static const Error& fail = *new Error(Error::New("fail"));
  asio::io_context io;
  SlowDown s(Backoff(2, false, 1ms, 5ms));
  int calls = 0;
  bool ok = false;
  auto fn = [&]() -> Task<Result<int>> {
    ++calls;
    if (ok) co_return 7;
    co_return Fail(fail);
  };
  RunTask(io, [&]() -> Task<> {
    // Do tests for more than 10 failures before calling fn, so the eleventh call still sees 10 and
    // does not wait.
    for (int i = 0; i < 11; ++i) {
      auto r = co_await Do(s, Context::Background(), fn);
      EXPECT_FALSE(r.has_value());
    }
    EXPECT_EQ(s.ErrTimes(), 11);
    EXPECT_EQ(s.Attempt(), 0);  // no wait so far
    (void)co_await Do(s, Context::Background(), fn);
    (void)co_await Do(s, Context::Background(), fn);
    EXPECT_EQ(s.Attempt(), 2);  // the twelfth and thirteenth calls waited

    // The context ends during the wait: the function is not called, the count stays.
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    int before = calls;
    auto r = co_await Do(s, ctx, fn);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
    EXPECT_EQ(calls, before);
    EXPECT_EQ(s.ErrTimes(), 13);

    // This call still waits, as 13 failures are on record. The cancelled wait used up attempt 2,
    // so attempt 3 applies: 1 ms × 2^3 is 8 ms, capped at 5 ms.
    ok = true;
    auto good = co_await Do(s, Context::Background(), fn);
    EXPECT_EQ(good.value_or(0), 7);
    EXPECT_EQ(s.ErrTimes(), 0);
    EXPECT_EQ(s.Attempt(), 0);
  });
}

}  // namespace
}  // namespace vantorel::slowdown
