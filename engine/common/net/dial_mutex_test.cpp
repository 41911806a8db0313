#include "common/net/dial_mutex.h"

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/runtime.h"
#include "tests/support/net_util.h"

namespace vantorel::net {
namespace {

using namespace std::chrono_literals;
using nettest::Kept;
using nettest::RunTask;

// While a set-up holds the lock, a wait from a dial made under that set-up (the mark of this lock
// among others) fails at once; a dial under another lock's set-up, or under none, waits and gets
// the lock once it is let go; a waiter whose context ends first gives up with that context's error
// and leaves the lock as it was.
TEST(DialMutexTest, AWaitFromItsOwnSetUpFailsAndOthersWaitTheirTurn) {
  asio::io_context io;
  DialMutex a, b;
  const Context bg = Context::Background();
  struct Case {
    const char* name;
    Context ctx;
    bool loops;
  } cases[] = {
      {"under this set-up", a.Holding(bg), true},
      {"under another set-up inside this one", b.Holding(a.Holding(bg)), true},
      {"under this set-up inside another one", a.Holding(b.Holding(bg)), true},
      {"under another set-up", b.Holding(bg), false},
      {"under none", bg, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(io, [&]() -> Task<> {
      auto held = co_await a.Lock(bg);
      CO_ASSERT_TRUE(held.has_value());
      bool got = false;
      Spawn(io.get_executor(), Kept([&]() -> Task<> {
              auto r = co_await a.Lock(c.ctx);
              if (c.loops) {
                EXPECT_TRUE(!r && r.error().Is(ErrDialLoop())) << (r ? "locked" : r.error().Message());
              } else {
                EXPECT_TRUE(r.has_value()) << r.error().Message();
                if (r) a.Unlock();
              }
              got = true;
            }));
      for (int i = 0; i < 5; ++i) co_await asio::post(asio::use_awaitable);
      EXPECT_EQ(got, c.loops);  // only the dial that came back is answered while the lock is held
      a.Unlock();
      for (int i = 0; i < 100 && !got; ++i) co_await asio::post(asio::use_awaitable);
      EXPECT_TRUE(got);
    });
  }

  RunTask(io, [&]() -> Task<> {
    CO_ASSERT_TRUE((co_await a.Lock(bg)).has_value());
    auto [ctx, cancel] = WithTimeout(bg, 30ms);
    auto r = co_await a.Lock(ctx);
    cancel();
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(vantorel::ErrDeadlineExceeded())) << r.error().Message();
    a.Unlock();
    // Free again: the next caller takes it at once, whatever its context.
    auto again = co_await a.Lock(a.Holding(bg));
    EXPECT_TRUE(again.has_value());
    a.Unlock();
  });
}

}  // namespace
}  // namespace vantorel::net
