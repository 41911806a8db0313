#pragma once
// Helpers for the network tests: running a coroutine on an io_context and loopback socket pairs.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/net/forward_conn.h"
#include "common/net/tcp_conn.h"

// Assertions for coroutines returning Task<>: record the failure and leave the coroutine.
#define CO_ASSERT_TRUE(c)                    \
  do {                                       \
    if (!(c)) {                              \
      ADD_FAILURE() << "Expected true: " #c; \
      co_return;                             \
    }                                        \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace vantorel::net::nettest {

// Runs f on io until it finishes and returns its result; tasks it leaves behind are dropped with io.
template <class F>
auto RunTask(asio::io_context& io, F f) {
  auto fut = asio::co_spawn(io, std::move(f), asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(20));
    if (io.stopped()) io.restart();
  }
  return fut.get();
}

inline std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::string Str(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A connected pair of loopback TCP sockets on the calling coroutine's executor.
inline Task<std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket a(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto b = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair{TcpConn::New(std::move(a)), TcpConn::New(std::move(b))};
}

// Reads until end of stream (or error) and returns everything read.
inline Task<std::string> ReadAll(Conn& c) {
  std::string out;
  std::byte b[4096];
  for (;;) {
    auto r = co_await c.Read(b);
    if (!r) co_return out;
    out.append(reinterpret_cast<const char*>(b), *r);
  }
}

inline Task<std::string> ReadN(Conn& c, size_t n) {
  std::string out;
  std::byte b[4096];
  while (out.size() < n) {
    auto r = co_await c.Read(std::span(b, std::min(sizeof b, n - out.size())));
    if (!r) co_return out;
    out.append(reinterpret_cast<const char*>(b), *r);
  }
  co_return out;
}

// What a reader over a loopback socket hands out when the socket first carries only
// wire[0, cut): reads with a short deadline until one fails (the cut: a reader waiting inside a
// frame or header is stopped there, as the tunnel's first-byte wait stops it), then, once the
// rest has arrived, reads on to `want` bytes. A reader that keeps its place across a failed read
// gives every byte; one that lost it waits (20 s at most) or fails. Both connections close
// before it returns, so no deadline outlives the loop.
struct CutRead {
  std::string got;
  std::string cutError;  // the short read's failure ("" when `want` bytes came before the cut)
};
inline CutRead ReadCutShort(asio::io_context& io, std::string_view wire, size_t cut, size_t want,
                            const std::function<ConnPtr(ConnPtr)>& wrap) {
  return RunTask(io, [&]() -> Task<CutRead> {
    auto [a, b] = co_await TcpPair();
    auto r = wrap(b);
    CutRead out;
    (void)co_await a->Write(Bytes(wire.substr(0, cut)));
    std::byte buf[64];
    // Bounded: each read hands out a byte at least, until the bytes before the cut run out.
    for (size_t i = 0; i <= cut && out.got.size() < want; ++i) {
      (void)r->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
      auto n = co_await r->Read(buf);
      if (!n) {
        out.cutError = n.error().Message();
        break;
      }
      out.got.append(reinterpret_cast<const char*>(buf), *n);
    }
    (void)r->SetReadDeadline(Clock::now() + std::chrono::seconds(20));
    (void)co_await a->Write(Bytes(wire.substr(cut)));
    if (out.got.size() < want) out.got += co_await ReadN(*r, want - out.got.size());
    (void)a->Close();
    (void)b->Close();
    co_return out;
  });
}

// A wrapper that tells where a reader above waits: in a read (holding the buffer it reads into)
// or for readiness (holding none).
class Gauged final : public ForwardConn<> {
 public:
  using ForwardConn::ForwardConn;
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    ++reading;
    auto r = co_await conn_->Read(b);
    --reading;
    co_return r;
  }
  Task<Result<void>> ReadBuffer(buf::Buffer& b) override { return Conn::ReadBuffer(b); }
  Task<Result<void>> WaitReadable() override {
    ++waiting;
    auto r = co_await conn_->WaitReadable();
    --waiting;
    co_return r;
  }
  std::atomic<int> reading{0}, waiting{0};
};

// Runs f on a task of its own with f kept in this frame: a coroutine lambda's captures live in
// the lambda object, which Spawn would not keep.
template <class F>
Task<> Kept(F f) {
  co_await f();
}

}  // namespace vantorel::net::nettest
