#pragma once
// The frame of the two-thread stress tests of connections: three event loops on threads of their
// own, one for the sockets and the peers ("home"), one the writer runs on, one the reader runs
// on, and a writer that sends a text in pieces of varying size.

#include <future>
#include <random>
#include <string_view>
#include <thread>

#include "common/asio.h"
#include "common/net/conn.h"
#include "tests/support/net_util.h"

namespace vantorel::testing {

class StressLoops {
 public:
  StressLoops() {
    t1_ = std::thread([this] { home.run(); });
    t2_ = std::thread([this] { writers.run(); });
    t3_ = std::thread([this] { readers.run(); });
  }
  ~StressLoops() {
    g1_.reset();
    g2_.reset();
    g3_.reset();
    home.stop();
    t1_.join();
    t2_.join();
    t3_.join();
  }
  StressLoops(const StressLoops&) = delete;
  StressLoops& operator=(const StressLoops&) = delete;

  // Runs f on ctx and waits for its result.
  template <class F>
  static auto Run(asio::io_context& ctx, F f) {
    return asio::co_spawn(ctx, std::move(f), asio::use_future).get();
  }

  asio::io_context home, writers, readers;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> g1_ = asio::make_work_guard(home),
                                                             g2_ = asio::make_work_guard(writers),
                                                             g3_ = asio::make_work_guard(readers);
  std::thread t1_, t2_, t3_;
};

// Writes text[from:] through c in pieces of 1 to maxPiece bytes, their sizes drawn from seed;
// false when a write fails.
inline Task<bool> WriteInPieces(net::ConnPtr c, std::string_view text, size_t from, unsigned seed, size_t maxPiece) {
  std::mt19937 r(seed);
  for (size_t at = from; at < text.size();) {
    size_t n = std::min(text.size() - at, size_t(1 + r() % maxPiece));
    if (!co_await c->Write(net::nettest::Bytes(text.substr(at, n)))) co_return false;
    at += n;
  }
  co_return true;
}

}  // namespace vantorel::testing
