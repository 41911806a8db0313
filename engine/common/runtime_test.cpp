#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "common/asio.h"
#include "common/context.h"
#include "common/cores.h"
#include "common/error.h"
#include "common/runtime.h"
#include "common/sync.h"

namespace vantorel {
namespace {

TEST(ErrorTest, WrapKeepsIdentityThroughManyLayers) {
  static const Error& base = *new Error(Error::New("couldn't find ip"));
  Error e1 = Errorf("%w: %s", base, "example.com");
  Error e2 = Errorf("%s connect error: %w", "proxy", e1);
  EXPECT_EQ(e2.Message(), "proxy connect error: couldn't find ip: example.com");
  EXPECT_TRUE(e2.Is(base));
  EXPECT_FALSE(e2.Is(Error::New("couldn't find ip")));  // identity, not text
  Error joined = Error::Join({Error::New("a"), e2});
  EXPECT_EQ(joined.Message(), "a\nproxy connect error: couldn't find ip: example.com");
  EXPECT_TRUE(joined.Is(base));
  Error sys = Error::FromCode(std::make_error_code(std::errc::connection_refused));
  EXPECT_TRUE(Errorf("dial: %w", sys).Is(std::make_error_code(std::errc::connection_refused)));
  EXPECT_EQ(Errorf("100%% %d", 5).Message(), "100% 5");
}

TEST(ErrorTest, DetailsAreFoundThroughWrapsByType) {
  struct Code {
    uint64_t value;
  };
  struct Other {
    int x;
  };
  Error inner = Error::WithDetail("closed: 7", Code{7});
  Error outer = Errorf("request: %w", Errorf("stream: %w", inner));
  ASSERT_NE(outer.As<Code>(), nullptr);
  EXPECT_EQ(outer.As<Code>()->value, 7u);
  EXPECT_EQ(outer.As<Other>(), nullptr);
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_EQ(Error::New("plain").As<Code>(), nullptr);
}

template <class F>
auto RunOn(asio::io_context& io, F f) {
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

TEST(ContextTest, CancelInterruptsPendingSocketRead) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = RunOn(io, [&, cancel = cancel]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
    auto server = co_await acc.async_accept(asio::use_awaitable);
    // Nobody writes; cancel from another thread after a short while.
    std::thread t([cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      cancel();
    });
    char b[16];
    auto [ec, n] = co_await Await(ctx, [&](auto tok) { return server.async_read_some(asio::buffer(b), tok); });
    t.join();
    co_return ContextError(ctx, ec).Message();
  });
  EXPECT_EQ(r, "context canceled");
}

// An operation awaited under a context that is already done does not start: nothing is written,
// even where the socket would have taken the bytes at once. A short timer's expiry cannot beat the
// cancellation either, however late the thread runs.
TEST(ContextTest, AwaitUnderADoneContextStartsNothing) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = RunOn(io, [&]() -> Task<std::string> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
    auto server = co_await acc.async_accept(asio::use_awaitable);
    auto [ec, n] =
        co_await Await(ctx, [&](auto tok) { return asio::async_write(client, asio::buffer("data", 4), tok); });
    if (ec != asio::error::operation_aborted || n != 0) co_return "the write ran: " + ec.message();
    server.non_blocking(true);
    char b[4];
    boost::system::error_code readEc;
    if (server.read_some(asio::buffer(b), readEc) != 0) co_return "bytes arrived";
    asio::steady_timer timer(ex, std::chrono::nanoseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // expired before the wait starts
    auto [timerEc] = co_await Await(ctx, [&](auto tok) { return timer.async_wait(tok); });
    co_return ContextError(ctx, timerEc).Message();
  });
  EXPECT_EQ(r, "context canceled");
}

// Tasks on the runtime's threads run on while the process exits: the background context stays
// usable through the exit.
TEST(ContextDeathTest, BackgroundOutlivesTheExit) {
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) (void)Context::Background();
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ContextTest, DeadlineAndTree) {
  asio::io_context io;
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithTimeout(parent, std::chrono::milliseconds(20));
  auto v = WithValue(child, "k", std::any(7));
  EXPECT_FALSE(v.Done());
  ASSERT_TRUE(v.Deadline());
  EXPECT_EQ(std::any_cast<int>(*v.Value("k")), 7);
  RunOn(io, [v = v]() -> Task<> { co_await v.Wait(); });
  EXPECT_TRUE(v.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(parent.Done());
  // Cancelling the parent reaches a fresh child; after-func runs, and stopping later reports false.
  auto [c2, cancel2] = WithCancel(parent);
  std::atomic<int> ran{0};
  auto stop = AfterFunc(c2, [&] { ran++; });
  cancelParent();
  EXPECT_TRUE(c2.Done());
  EXPECT_TRUE(c2.Err()->Is(ErrCanceled()));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(stop());
  auto [c3, cancel3] = WithCancel(Context::Background());
  auto stop3 = AfterFunc(c3, [&] { ran++; });
  EXPECT_TRUE(stop3());
  cancel3();
  EXPECT_EQ(ran.load(), 1);
  (void)cancelChild;
  (void)cancel2;
}

// Waits up to 10 s for ctx to end; true when it did.
bool EndsSoon(const Context& ctx) {
  for (int i = 0; i < 10000 && !ctx.Done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ctx.Done();
}

// Deadlines share one thread: one filed after a far one, earlier than it, still ends on time, and
// a withdrawn deadline (its context cancelled or gone) leaves the others to fire.
TEST(ContextTest, DeadlinesFireInTheirOrderWhateverOrderTheyAreFiled) {
  auto [far, cancelFar] = WithTimeout(Context::Background(), std::chrono::minutes(10));
  auto [near, cancelNear] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(EndsSoon(near));
  EXPECT_TRUE(near.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(far.Done());

  auto [withdrawn, cancelWithdrawn] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  cancelWithdrawn();
  { auto dropped = WithTimeout(Context::Background(), std::chrono::milliseconds(5)); }
  auto [next, cancelNext] = WithTimeout(Context::Background(), std::chrono::milliseconds(30));
  EXPECT_TRUE(EndsSoon(next));
  EXPECT_TRUE(next.Err()->Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(withdrawn.Err()->Is(ErrCanceled()));
  EXPECT_FALSE(far.Done());
  cancelFar();
  (void)cancelNear;
  (void)cancelNext;
}

// The deadline the timer thread sleeps towards is withdrawn, and an earlier one wakes the thread:
// the thread must not read the withdrawn deadline's time after waking (it was freed with it).
TEST(ContextTest, TheDeadlineSleptTowardsIsWithdrawnWhileTheThreadSleeps) {
  for (int i = 0; i < 3; i++) {
    auto [slept, cancelSlept] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancelSlept();
    auto [woken, cancelWoken] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
    EXPECT_TRUE(EndsSoon(woken));
    EXPECT_TRUE(woken.Err()->Is(ErrDeadlineExceeded()));
    EXPECT_TRUE(slept.Err()->Is(ErrCanceled()));
    (void)cancelWoken;
  }
}

// A registration dropped while its callback runs on the deadline's thread waits for the callback,
// so nothing the callback captured is used or released after its owner is gone.
TEST(ContextTest, StopWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  std::atomic<bool> started{false}, finished{false};
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> seen = owned;
  CancelRegistration reg = ctx.OnCancel([&, owned](const Error&) {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  owned.reset();
  while (!started) std::this_thread::yield();
  reg.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(seen.expired());  // the callback's captures went with it
  (void)cancel;
}

TEST(RuntimeTest, OwnsItsContextsOnly) {
  Runtime rt(2, 1), other(1, 1);
  asio::io_context mine;
  EXPECT_TRUE(rt.Owns(rt.Next()));
  EXPECT_TRUE(rt.Owns(rt.Context(1).get_executor()));
  EXPECT_TRUE(rt.Owns(asio::require(rt.Context(0).get_executor(), asio::execution::outstanding_work.tracked)));
  EXPECT_FALSE(rt.Owns(other.Next()));
  EXPECT_FALSE(rt.Owns(mine.get_executor()));
}

// Holds sock until the runtime goes: it waits for a timer that never fires.
Task<> holdUntilStopped([[maybe_unused]] std::shared_ptr<asio::ip::udp::socket> sock, std::promise<void>* waiting) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  waiting->set_value();
  co_await t.async_wait(asio::use_awaitable);
}

// A task on one I/O thread may hold what lives on another (a stream's task and its connection's
// socket). Stop destroys the tasks still pending while every context still exists, whichever way
// round they hold each other (the context freed first left the other's task to close its socket
// through freed memory).
TEST(RuntimeTest, StopDestroysPendingTasksBeforeAnyContextGoes) {
  for (size_t holder : {0, 1}) {
    SCOPED_TRACE(holder);
    std::weak_ptr<asio::ip::udp::socket> seen;
    Runtime rt(2, 1);
    auto sock = std::make_shared<asio::ip::udp::socket>(rt.Context(1 - holder),
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    seen = sock;
    std::promise<void> waiting;
    Spawn(rt.Context(holder), holdUntilStopped(std::move(sock), &waiting));
    waiting.get_future().wait();
    rt.Stop();
    EXPECT_TRUE(seen.expired());
  }
}

// A process held to fewer cores than the machine has (taskset, a container) gets one I/O thread
// per core it may use, not one per core of the machine.
TEST(RuntimeTest, SizedByTheCoresThisProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const int held = UsableCores();
  size_t threads = 0;
  {
    Runtime rt;
    threads = rt.Size();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(UsableCores(), CPU_COUNT(&all));
}

TEST(SyncTest, ChannelWaitGroupAndTimer) {
  Runtime rt(2, 2);
  asio::io_context io;
  auto r = RunOn(io, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    Channel<int> ch(ex, 0);
    WaitGroup wg;
    wg.Add(2);
    for (int i = 1; i <= 2; ++i)
      Spawn(rt.Next(), [&, i]() -> Task<> {
        co_await ch.Send(i);
        wg.Done();
      });
    int sum = 0;
    for (int i = 0; i < 2; ++i) sum += *co_await ch.Receive();
    co_await wg.Wait();
    auto none = co_await WithTimer(ch.Receive(), std::chrono::milliseconds(10));
    EXPECT_FALSE(none.has_value());
    int blocking = co_await RunBlocking([] { return 40; });
    co_return sum + blocking;
  });
  EXPECT_EQ(r, 43);
}

// The timed waits of one context share one lazily armed timer: a wait that ends in time leaves
// it armed, a later wait with an earlier deadline re-arms it, an expired one cancels just its own
// task, and the caller's cancellation and the task's exception reach through.
TEST(SyncTest, WithTimerSharesOneTimerPerContext) {
  using namespace std::chrono_literals;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto sleeper = [](Clock::duration d) -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(kUseTuple);
    co_return !ec;  // false: cancelled
  };
  auto r = RunOn(io, [&]() -> Task<std::string> {
    std::string out;
    auto fast = co_await WithTimer(sleeper(1ms), 10s);
    out += fast && *fast ? "in-time " : "lost ";
    // A long wait first, then a short one beside it: the short one's deadline must re-arm.
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> longDone = 0;
    Spawn(ex, [&]() -> Task<> {
      auto v = co_await WithTimer(sleeper(50ms), 10s);
      if (v && *v) longDone = 1;
    });
    const auto start = Clock::now();
    auto slow = co_await WithTimer(sleeper(10s), 20ms);
    out += slow ? "no-timeout " : "timeout ";
    out += Clock::now() - start < 5s ? "early " : "late ";
    // The deadline of a task that finished first no longer matters.
    // (A margin a loaded machine keeps: the task finishes at once, the deadline passes later.)
    auto done = co_await WithDeadline(sleeper(0ms), Clock::now() + 200ms);
    co_await Sleep(250ms);
    out += done ? "kept " : "dropped ";
    // Many waits, every other one expiring.
    int expired = 0, finished = 0;
    const auto loopStart = Clock::now();
    for (int i = 0; i < 20; i++) {
      auto v = co_await WithTimer(sleeper(i % 2 ? 10s : 0ms), i % 2 ? 2ms : 1s);
      (v ? finished : expired)++;
    }
    out += std::to_string(finished) + "/" + std::to_string(expired) + (Clock::now() - loopStart < 5s ? " " : "-late ");
    // The caller's own cancellation (the other side of || wins) cancels the timed task.
    const auto raceStart = Clock::now();
    auto raced = co_await (WithTimer(sleeper(10s), 10s) || sleeper(5ms));
    out += raced.index() == 1 && Clock::now() - raceStart < 5s ? "outer-cancel " : "no-outer-cancel ";
    try {
      auto thrower = []() -> Task<int> {
        co_await Sleep(1ms);
        throw std::runtime_error("boom");
      };
      (void)co_await WithTimer(thrower(), 1s);
      out += "swallowed ";
    } catch (const std::runtime_error&) {
      out += "thrown ";
    }
    // A task that throws because the deadline cancelled it has timed out.
    auto abortedOnCancel = []() -> Task<int> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      co_await t.async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
      co_return 1;
    };
    auto aborted = co_await WithTimer(abortedOnCancel(), 5ms);
    out += aborted ? "aborted-kept " : "aborted-timeout ";
    co_await Sleep(60ms);
    out += longDone ? "long-done" : "long-lost";
    co_return out;
  });
  EXPECT_EQ(r, "in-time timeout early kept 10/10 outer-cancel thrown aborted-timeout long-done");
}

}  // namespace
}  // namespace vantorel
