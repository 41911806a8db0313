#include "common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "common/asio.h"

namespace vantorel::singleflight {
namespace {

using R = Result<int>;

// A function that counts its runs and returns value once the gate opens.
struct Gated {
  Latch gate;
  std::atomic<int> runs{0};
  auto Fn(int value) {
    return [this, value]() -> Task<vantorel::Result<int>> {
      runs++;
      co_await gate.Wait();
      co_return value;
    };
  }
};

// Starts a task (an awaitable, or a coroutine lambda, which co_spawn keeps alive while it runs).
template <class X>
auto Start(asio::io_context& io, X x) {
  return asio::co_spawn(io, std::move(x), asio::use_future);
}

void Drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(SingleflightTest, JoinersOnOtherExecutorsShareOneRun) {
  Group<int> g;
  Gated f;
  asio::io_context a, b;
  auto first = Start(a, g.Do("k", f.Fn(1)));
  Drain(a);  // running, waiting at the gate
  auto second = Start(b, g.Do("k", f.Fn(2)));
  auto viaChan = Start(b, [&]() -> Task<std::optional<R>> {
    auto ch = g.DoChan(b.get_executor(), "k", f.Fn(3));
    co_return co_await ch->Receive();
  });
  Drain(b);  // both joined
  f.gate.Release();
  Drain(a);
  Drain(b);
  R r1 = first.get(), r2 = second.get();
  auto r3 = viaChan.get();
  EXPECT_EQ(f.runs.load(), 1);
  EXPECT_EQ(r1.Val, 1);
  EXPECT_TRUE(r1.Shared);
  EXPECT_EQ(r2.Val, 1);
  EXPECT_TRUE(r2.Shared);
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->Val, 1);
  EXPECT_TRUE(r3->Shared);
}

TEST(SingleflightTest, ReceiverWhoseContextEndsLeavesWhileTheRunGoesOn) {
  Group<int> g;
  Gated f;
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto ch = g.DoChan(io.get_executor(), "k", f.Fn(7));
  auto leaving = Start(io, ch->Receive(ctx));
  auto staying = Start(io, ch->Receive());
  Drain(io);  // the run waits at the gate, both receivers wait for it
  // Ended from another thread, as a deadline or a closing connection ends it.
  std::thread([c = cancel] { c(); }).join();
  Drain(io);
  ASSERT_EQ(leaving.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(leaving.get());
  EXPECT_EQ(staying.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // A context that has ended already: none at once.
  auto late = Start(io, ch->Receive(ctx));
  Drain(io);
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(late.get());
  f.gate.Release();
  Drain(io);
  auto r = staying.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 7);
  EXPECT_EQ(f.runs.load(), 1);
  // Once the run has ended, an ended context does not hide its result.
  auto after = Start(io, ch->Receive(ctx));
  Drain(io);
  ASSERT_TRUE(after.get());
}

TEST(SingleflightTest, ResultsAndErrorsOfFinishedRuns) {
  asio::io_context io;
  Group<int> g;
  std::atomic<int> runs{0};
  auto fn = [&]() -> Task<vantorel::Result<int>> {
    runs++;
    co_return Fail(Error::New("load failed"));
  };
  auto r = Start(io, g.Do("k", fn));
  Drain(io);
  R one = r.get();
  EXPECT_FALSE(one.Shared);
  ASSERT_TRUE(one.Err);
  EXPECT_EQ(one.Err->Message(), "load failed");
  r = Start(io, g.Do("k", fn));  // not stored: runs again
  Drain(io);
  EXPECT_FALSE(r.get().Shared);
  EXPECT_EQ(runs.load(), 2);

  Group<int> stored;
  stored.StoreResult = true;
  int n = 0;
  auto count = [&]() -> Task<vantorel::Result<int>> { co_return ++n; };
  auto s1 = Start(io, stored.Do("k", count));
  Drain(io);
  EXPECT_EQ(s1.get().Val, 1);
  auto s2 = Start(io, stored.Do("k", count));
  auto s3 = Start(io, [&]() -> Task<std::optional<R>> {
    auto ch = stored.DoChan(io.get_executor(), "k", count);
    co_return co_await ch->Receive();
  });
  Drain(io);
  R again = s2.get();
  EXPECT_EQ(again.Val, 1);
  EXPECT_TRUE(again.Shared);
  EXPECT_EQ(s3.get()->Val, 1);
  stored.Forget("k");
  auto s4 = Start(io, stored.Do("k", count));
  Drain(io);
  EXPECT_EQ(s4.get().Val, 2);
  stored.Reset();
  auto s5 = Start(io, stored.Do("k", count));
  Drain(io);
  EXPECT_EQ(s5.get().Val, 3);
}

TEST(SingleflightTest, ForgetDuringARunStartsANewOneAndLeavesItFiled) {
  asio::io_context io;
  Group<int> g;
  Gated f1, f2;
  auto first = Start(io, g.Do("k", f1.Fn(1)));
  Drain(io);
  g.Forget("k");
  auto second = Start(io, g.Do("k", f2.Fn(2)));
  Drain(io);
  EXPECT_EQ(f2.runs.load(), 1);  // started at once, beside the first run
  f1.gate.Release();
  Drain(io);
  EXPECT_EQ(first.get().Val, 1);
  // The first run's end left the second run filed: a new caller joins it.
  auto third = Start(io, g.Do("k", f2.Fn(3)));
  Drain(io);
  f2.gate.Release();
  Drain(io);
  EXPECT_EQ(second.get().Val, 2);
  R r3 = third.get();
  EXPECT_EQ(r3.Val, 2);
  EXPECT_TRUE(r3.Shared);
  EXPECT_EQ(f2.runs.load(), 1);
}

TEST(SingleflightTest, RaisedFailureReachesEveryCaller) {
  asio::io_context io;
  Group<int> g;
  Latch gate;
  auto boom = [&]() -> Task<vantorel::Result<int>> {
    co_await gate.Wait();
    throw std::runtime_error("boom");
  };
  auto first = Start(io, g.Do("k", boom));
  Drain(io);
  auto second = Start(io, g.Do("k", boom));
  auto viaChan = Start(io, [&]() -> Task<std::optional<R>> {
    auto ch = g.DoChan(io.get_executor(), "k", boom);
    co_return co_await ch->Receive();
  });
  Drain(io);
  gate.Release();
  Drain(io);
  for (auto* f : {&first, &second}) {
    try {
      f->get();
      ADD_FAILURE() << "no failure raised";
    } catch (const PanicError& e) {
      EXPECT_EQ(e.Error().rfind("boom\n\n", 0), 0u) << e.Error();
      EXPECT_FALSE(e.Stack().empty());
      EXPECT_FALSE(e.Unwrap());
    }
  }
  auto r = viaChan.get();
  ASSERT_TRUE(r && r->Err);
  EXPECT_EQ(r->Err->Message().rfind("boom\n\n", 0), 0u);

  // A raised Error stays recognisable.
  static const Error& sentinel = *new Error(Error::New("sentinel"));
  auto raiseErr = [&]() -> Task<vantorel::Result<int>> {
    throw sentinel;
    co_return 0;
  };
  auto third = Start(io, g.Do("e", raiseErr));
  Drain(io);
  try {
    third.get();
    ADD_FAILURE() << "no failure raised";
  } catch (const PanicError& e) {
    ASSERT_TRUE(e.Unwrap());
    EXPECT_TRUE(e.Unwrap()->Is(sentinel));
  }
}

TEST(SingleflightTest, PanicErrorTextDropsTheStackHeader) {
  auto p = PanicError::New("value", std::nullopt, "task 7 [running]:\nframe a\nframe b\n");
  EXPECT_EQ(p.Error(), "value\n\nframe a\nframe b\n");
  EXPECT_EQ(PanicError::New("v", std::nullopt, "single line").Error(), "v\n\nsingle line");
}

TEST(SingleflightTest, RunTornDownReleasesEveryWaiter) {
  Group<int> g;
  Gated f;
  asio::io_context other;
  std::future<R> joiner;
  std::future<std::optional<R>> chan;
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, g.Do("k", f.Fn(1)), asio::detached);
    Drain(doomed);
    joiner = Start(other, g.Do("k", f.Fn(2)));
    chan = Start(other, [&]() -> Task<std::optional<R>> {
      auto ch = g.DoChan(other.get_executor(), "k", f.Fn(3));
      co_return co_await ch->Receive();
    });
    Drain(other);
  }  // the running task is destroyed with its context
  Drain(other);
  R r = joiner.get();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrEarlyExit()));
  EXPECT_FALSE(chan.get().has_value());  // closed without a result
  // The key is free again.
  Gated fresh;
  fresh.gate.Release();
  auto again = Start(other, g.Do("k", fresh.Fn(4)));
  Drain(other);
  EXPECT_EQ(again.get().Val, 4);
}

// Waiters left behind on a loop that its owner destroys (a test's io_context, an engine that
// stops) go with that loop: the run that ends later on another thread wakes only the living.
TEST(SingleflightTest, WaitersOnADestroyedLoopAreNeverWoken) {
  Group<int> g;
  Gated f;
  asio::io_context runner, other;
  auto work = asio::make_work_guard(runner);
  std::thread t([&] { runner.run(); });
  {
    asio::io_context doomed;
    // As the resolver asks: the run on the engine's executor, the waiter on its own.
    asio::co_spawn(
        doomed,
        [&]() -> Task<> {
          auto ch = g.DoChan(runner.get_executor(), "k", f.Fn(1));
          (void)co_await ch->Receive();
          ADD_FAILURE() << "woken on a destroyed loop";
        },
        asio::detached);
    Drain(doomed);
    while (f.runs.load() == 0) std::this_thread::yield();
    asio::co_spawn(doomed, g.Do("k", f.Fn(2)), asio::detached);
    Drain(doomed);
  }
  auto alive = Start(other, [&]() -> Task<std::optional<R>> {
    co_return co_await g.DoChan(runner.get_executor(), "k", f.Fn(3))->Receive();
  });
  Drain(other);
  f.gate.Release();
  while (alive.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) Drain(other);
  auto r = alive.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Val, 1);
  EXPECT_EQ(f.runs.load(), 1);
  work.reset();
  t.join();
}

// A release racing the destruction of a waiter's loop touches neither the loop nor the waiter's
// signal once the loop has begun to go.
TEST(SingleflightTest, ReleaseRacingALoopsDestructionIsSafe) {
  for (int i = 0; i < 200; ++i) {
    Latch l;
    auto io = std::make_unique<asio::io_context>();
    for (int w = 0; w < 3; ++w)
      asio::co_spawn(
          *io, [&]() -> Task<> { (void)co_await l.Wait(); }, asio::detached);
    io->poll();
    std::thread releaser([&] { l.Release(); });
    io.reset();
    releaser.join();
  }
}

TEST(SingleflightTest, ManyCallersOnAThreadPoolResumeOnTheirOwnExecutors) {
  Runtime rt(4, 1);
  Group<int> g;
  Gated f;
  std::atomic<int> onOwn{0};
  std::vector<std::future<R>> fs;
  for (int i = 0; i < 16; ++i) {
    asio::io_context& ctx = rt.Context(i % 4);
    fs.push_back(asio::co_spawn(
        ctx,
        [&, &ctx = ctx]() -> Task<R> {
          R r = co_await g.Do("k", f.Fn(9));
          if (ctx.get_executor().running_in_this_thread()) onOwn++;
          co_return r;
        },
        asio::use_future));
  }
  while (f.runs.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others join (or not: either is valid)
  f.gate.Release();
  for (auto& x : fs) EXPECT_EQ(x.get().Val, 9);
  EXPECT_EQ(onOwn.load(), 16);
  EXPECT_LE(f.runs.load(), 16);
}

}  // namespace
}  // namespace vantorel::singleflight
