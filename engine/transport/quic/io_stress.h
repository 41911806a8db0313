#pragma once
// Concurrency stresses of QUIC connections, shared by the normal test build (small counts) and the
// ThreadSanitizer build (tests/tsan, large counts). One: tasks on every I/O thread of a runtime open
// streams of one client connection, echo data through a server whose stream handlers also run on
// other threads, move deadlines, reset streams and close them, all at once. Two: dials on every I/O
// thread resume the sessions of one shared cache, checking their chains against the engine's shared
// root pool while another thread extends and replaces that pool.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::quic::stress {

struct Params {
  int tasks = 8;
  int streamsPerTask = 4;
  size_t maxBytes = 64 * 1024;
};

// Server tasks not ended yet: every one ends once the client is gone, before the runtime stops.
inline std::atomic<int>& serverTasks() {
  static std::atomic<int> n{0};
  return n;
}
// Counts a server task in serverTasks from its spawn, a parameter of the task: one spawned but not
// started yet counts too (the last stream a server accepts is spawned just before its accept loop
// ends), until its frame goes.
struct ServerTask {
  ServerTask() { ++serverTasks(); }
  ~ServerTask() { --serverTasks(); }
  ServerTask(const ServerTask&) = delete;
  ServerTask& operator=(const ServerTask&) = delete;
};
using Counted = std::unique_ptr<ServerTask>;
inline Counted counted() { return std::make_unique<ServerTask>(); }

inline Task<> echoStream(StreamPtr s, Counted) { co_await iotest::EchoStream(std::move(s), 4096); }

inline Task<> serveEcho(Runtime& rt, ListenerPtr l, Counted) {
  auto c = co_await l->Accept(Context::Background());
  if (!c) co_return;
  for (;;) {
    auto s = co_await (*c)->AcceptStream(Context::Background());
    if (!s) co_return;
    // Each stream is served from another thread than the connection's.
    asio::co_spawn(rt.Next(), echoStream(*s, counted()), asio::detached);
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
  asio::co_spawn(rt.Context(0), serveEcho(rt, *l, counted()), asio::detached);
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

struct ResumeParams {
  int dialers = 4;
  int rounds = 4;
};

// The server's side of one resuming dial: the byte of its one stream comes back.
inline Task<> echoOneStream(ConnectionPtr c, Counted) {
  auto s = co_await c->AcceptStream(Context::Background());
  if (!s) co_return;
  StreamPtr st = std::move(*s);
  co_await iotest::EchoStream(std::move(st), 64);
}

inline Task<> serveResumingDials(ListenerPtr l, Counted) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept(Context::Background());
    if (!c) co_return;
    asio::co_spawn(ex, echoOneStream(std::move(*c), counted()), asio::detached);
  }
}

// Dials one after another; each waits for its byte to come back, by when its tickets are stored,
// so that the next dial here or on another thread finds one.
inline Task<> resumingDialer(asio::any_io_executor ex, NetAddr remote, tls::ConfigPtr tlsc, int rounds,
                             std::atomic<int>& resumed) {
  ConfigPtr cfg = std::make_shared<Config>();
  for (int i = 0; i < rounds; ++i) {
    auto ctx = Context::Background();
    net::PacketConnPtr sock = iotest::LoopbackUdp(ex);
    auto conn = co_await Dial(ctx, std::move(sock), true, remote, tlsc, cfg, false);
    if (!conn) continue;  // a dial during a reset finds the pool without the test CA
    auto s = co_await (*conn)->OpenStreamSync(ctx);
    if (s) {
      std::byte b[1] = {std::byte(1)};
      (void)co_await (*s)->Write(b);
      (void)(*s)->CloseWrite();
      (void)co_await iotest::ReadAll(**s);
    }
    if ((*conn)->State().TLS.didResume) ++resumed;
    (void)(*conn)->CloseWithError(0, "");
  }
}

// A dial that takes a cached session checks its chain against the shared pool of this moment (the
// pool a TUIC outbound trusts), which AddCertificate extends and ResetCertificate replaces.
inline void RunResumeStress(ResumeParams p) {
  Runtime rt(4);
  const auto& certs = iotest::Certs::Get();
  ASSERT_TRUE(ca::AddCertificate(certs.ca.certPEM));
  auto srvSock = iotest::LoopbackUdp(rt.Context(0).get_executor());
  auto l = Listen(srvSock, iotest::ServerTLS(), std::make_shared<Config>());
  ASSERT_TRUE(l);
  asio::co_spawn(rt.Context(0), serveResumingDials(*l, counted()), asio::detached);
  auto tlsc = iotest::ClientTLS();
  tlsc->Base.RootCAs = nullptr;
  tlsc->Base.SharedRoots = true;
  std::vector<std::string> others;
  for (int i = 0; i < 8; ++i)
    others.push_back(ca::testing::MakeCert("other " + std::to_string(i), "", nullptr, true).certPEM);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (size_t i = 0; !stop.load(); ++i) {
      if (i % 8 == 7) {
        ca::ResetCertificate();
        (void)ca::AddCertificate(certs.ca.certPEM);
      }
      (void)ca::AddCertificate(others[i % others.size()]);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::atomic<int> resumed{0};
  auto remote = srvSock->LocalAddr();
  std::vector<std::future<void>> done;
  for (int d = 0; d < p.dialers; ++d) {
    auto ex = rt.Next();
    done.push_back(asio::co_spawn(ex, resumingDialer(ex, remote, tlsc, p.rounds, resumed), asio::use_future));
  }
  for (auto& f : done) f.get();
  stop = true;
  churn.join();
  EXPECT_GT(resumed.load(), 0);
  (void)(*l)->Close();
  for (int i = 0; i < 3000 && serverTasks().load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(serverTasks().load(), 0);
  rt.Stop();
  ca::ResetCertificate();
}

}  // namespace vantorel::quic::stress
