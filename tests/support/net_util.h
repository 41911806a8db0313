#pragma once
// Helpers for the network tests: running a coroutine on an io_context and loopback socket pairs.

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "common/asio.h"
#include "common/net/tcp_conn.h"

// Assertions for coroutines returning Task<>: record the failure and leave the coroutine.
#define CO_ASSERT_TRUE(c)                                    \
  do {                                                       \
    if (!(c)) {                                              \
      ADD_FAILURE() << "Expected true: " #c;                 \
      co_return;                                             \
    }                                                        \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b)  \
  do {                      \
    EXPECT_EQ(a, b);        \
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
inline std::string Str(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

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

// Runs f on a task of its own with f kept in this frame: a coroutine lambda's captures live in
// the lambda object, which Spawn would not keep.
template <class F>
Task<> Kept(F f) {
  co_await f();
}

}  // namespace vantorel::net::nettest
