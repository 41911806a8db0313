#include "runtime/async.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/console.h"
#include "testing/loop.h"

namespace vantorel::app {
namespace {

using namespace std::chrono_literals;

Task<int> after(std::chrono::milliseconds d, int v) {
  co_await sleepFor(d);
  co_return v;
}

TEST(Async, WithTimeoutGivesTheResultOrTheFallbackInVirtualTime) {
  FakeClock clk;
  struct Case {
    std::chrono::milliseconds work, limit;
    int expected;
  } cases[] = {{100ms, 1000ms, 7}, {1000ms, 100ms, -1}, {0ms, 0ms, 7}};
  for (const auto& c : cases) {
    std::optional<int> got;
    spawn([](auto c, auto& got) -> Task<> { got = co_await withTimeout(after(c.work, 7), c.limit, -1); }(c, got));
    clk.advance(2000ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected) << c.work.count() << " against " << c.limit.count();
  }
  EXPECT_EQ(clk.pendingTimers(), 0);  // the loser's timer was cancelled or has fired
}

TEST(Async, SpawnPrintsAFailureAndGoesOn) {
  ConsoleCapture out;
  spawn(
      []() -> Task<> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "refresh");
  EXPECT_TRUE(out.contains("uncaught error: refresh: boom"));
}

TEST(Async, SerialRunnerKeepsOrderAndSurvivesFailures) {
  FakeClock clk;
  SerialRunner runner;
  std::vector<std::string> log;
  auto job = [&](std::string name, std::chrono::milliseconds d, bool fail) {
    return [&log, name, d, fail]() -> Task<int> {
      log.push_back(name + "+");
      co_await sleepFor(d);
      log.push_back(name + "-");
      if (fail) throw std::runtime_error(name);
      co_return 1;
    };
  };
  std::vector<std::string> errors;
  for (auto [n, d, f] : {std::tuple{"a", 300ms, false}, {"b", 10ms, true}, {"c", 100ms, false}}) {
    spawn([](SerialRunner& r, auto work, std::vector<std::string>& errors) -> Task<> {
      try {
        co_await r.run(work);
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
    }(runner, job(n, d, f), errors));
  }
  // One after another the jobs end at 300, 310 and 410 ms; side by side, b would log its end
  // first, at 10 ms.
  clk.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-", "c+", "c-"}));
  EXPECT_EQ(errors, std::vector<std::string>{"b"});
  EXPECT_TRUE(runner.idle());
}

TEST(Async, LatestWinsRunsOnlyTheNewestWaitingRequest) {
  FakeClock clk;
  LatestWinsRunner runner;
  std::vector<int> ran;
  int finished = 0;
  for (int i = 0; i < 4; ++i) {
    spawn([](LatestWinsRunner& r, int i, std::vector<int>& ran, int& finished) -> Task<> {
      co_await r.run([i, &ran]() -> Task<> {
        ran.push_back(i);
        co_await sleepFor(100ms);
      });
      ++finished;
    }(runner, i, ran, finished));
  }
  clk.advance(1s);
  EXPECT_EQ(ran, (std::vector<int>{0, 3}));  // 1 and 2 were replaced while 0 ran
  // The replaced requests 1 and 2 count too: their run() calls return although their work never
  // started.
  EXPECT_EQ(finished, 4);
  EXPECT_FALSE(runner.running());
}

TEST(Async, RealTimersFireOnTheQtLoop) {
  auto v = testing::runTask(withTimeout(after(20ms, 5), 2000ms, -1));
  EXPECT_EQ(v, 5);
  // A failing task ends the wait with its failure instead of hanging the test.
  EXPECT_THROW(testing::runTask([]() -> Task<int> {
                 co_await sleepFor(5ms);
                 throw std::runtime_error("late");
               }()),
               std::runtime_error);
}

// Cancelled timers leave the shared queue: the earliest one cancelled, the next still fires on
// time; one cancelled by another's callback in the same round does not run.
TEST(Async, RealTimersCancelledInAnyOrderNeverRun) {
  std::vector<std::string> fired;
  auto note = [&](std::string name) { return [&fired, name] { fired.push_back(name); }; };
  TimerPtr first = clock().singleShot(5ms, note("first"));
  TimerPtr last = clock().singleShot(40ms, note("last"));
  TimerPtr middle = clock().singleShot(20ms, note("middle"));
  TimerPtr sameRound;
  TimerPtr canceller = clock().singleShot(30ms, [&] {
    fired.push_back("canceller");
    sameRound->cancel();
  });
  sameRound = clock().singleShot(30ms, note("same round"));
  first->cancel();
  EXPECT_FALSE(first->active());
  EXPECT_TRUE(middle->active());
  testing::runTask(sleepFor(60ms));
  EXPECT_EQ(fired, (std::vector<std::string>{"middle", "canceller", "last"}));
  middle->cancel();  // after it ran: nothing happens
  EXPECT_FALSE(middle->active());
}

}  // namespace
}  // namespace vantorel::app
