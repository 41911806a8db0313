#pragma once
// Concurrency stress of one QUIC connection, shared by the normal test build (small counts) and
// the ThreadSanitizer build (tests/tsan, large counts): tasks on every I/O thread of a runtime open
// streams of one client connection, echo data through a server whose stream handlers also run on
// other threads, move deadlines, reset streams and close them, all at once.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "common/runtime.h"
#include "common/sync.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::quic::stress {

struct Params {
  int tasks = 8;
  int streamsPerTask = 4;
  size_t maxBytes = 64 * 1024;
};

// Server tasks still running: the runtime stops only once they ended (a task destroyed by the
// teardown of one I/O context must not reach into another one already gone).
inline std::atomic<int>& serverTasks() {
  static std::atomic<int> n{0};
  return n;
}

inline Task<> echoStream(StreamPtr s) {
  struct Count {
    Count() { ++serverTasks(); }
    ~Count() { --serverTasks(); }
  } count;
  co_await iotest::EchoStream(std::move(s), 4096);
}

inline Task<> serveEcho(Runtime& rt, ListenerPtr l) {
  struct Count {
    Count() { ++serverTasks(); }
    ~Count() { --serverTasks(); }
  } count;
  auto c = co_await l->Accept(Context::Background());
  if (!c) co_return;
  for (;;) {
    auto s = co_await (*c)->AcceptStream(Context::Background());
    if (!s) co_return;
    // Each stream is served from another thread than the connection's.
    asio::co_spawn(rt.Next(), echoStream(*s), asio::detached);
  }
}

// One task: streams one after another; every third one is cut short by a reset, the others must
// echo exactly. Meanwhile deadlines move from this thread.
inline Task<> client(ConnectionPtr conn, Params p, int seed, std::atomic<int>& echoed, std::atomic<int>& failed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < p.streamsPerTask; ++i) {
    auto s = co_await conn->OpenStreamSync(Context::Background());
    if (!s) {
      ++failed;
      co_return;
    }
    auto st = *s;
    size_t n = 1 + rng() % p.maxBytes;
    std::vector<std::byte> data(n);
    for (auto& b : data) b = std::byte(rng());
    (void)st->SetReadDeadline(Clock::now() + std::chrono::minutes(2));
    if (i % 3 == 2) {
      (void)co_await st->Write(std::span(data).first(n / 2));
      st->CancelWrite(5);
      st->CancelRead(6);
      (void)st->Close();
      continue;
    }
    auto w = co_await st->Write(data);
    (void)st->CloseWrite();
    auto back = co_await iotest::ReadAll(*st);
    if (w && back && *back == data) {
      ++echoed;
    } else {
      ++failed;
    }
    (void)st->Close();
  }
}

inline void RunStreamStress(Params p) {
  Runtime rt(4);
  auto srvSock = iotest::LoopbackUdp(rt.Context(0).get_executor());
  auto cfg = std::make_shared<Config>();
  cfg->MaxIncomingStreams = 16;  // fewer than the tasks: OpenStreamSync waits for credit too
  auto l = Listen(srvSock, iotest::ServerTLS(), cfg);
  ASSERT_TRUE(l);
  asio::co_spawn(rt.Context(0), serveEcho(rt, *l), asio::detached);
  auto cliSock = iotest::LoopbackUdp(rt.Context(1).get_executor());
  // Dial takes references: they must outlive the dial, which runs on another thread.
  auto ctx = Context::Background();
  auto remote = srvSock->LocalAddr();
  auto tlsc = iotest::ClientTLS();
  auto dial = asio::co_spawn(rt.Context(1), Dial(ctx, cliSock, true, remote, tlsc, nullptr, false), asio::use_future);
  auto conn = dial.get();
  ASSERT_TRUE(conn) << conn.error().Message();
  std::atomic<int> echoed{0}, failed{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < p.tasks; ++t) {
    done.push_back(asio::co_spawn(rt.Next(), client(*conn, p, t, echoed, failed), asio::use_future));
  }
  for (auto& f : done) f.get();
  int wantEchoed = p.tasks * (p.streamsPerTask - p.streamsPerTask / 3);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(echoed.load(), wantEchoed);
  (void)(*conn)->CloseWithError(0, "");
  (void)(*l)->Close();
  for (int i = 0; i < 3000 && serverTasks().load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(serverTasks().load(), 0);
  rt.Stop();
}

}  // namespace vantorel::quic::stress
