#pragma once
// Concurrency stress of the statistics, shared by the normal test build (small counts) and the
// ThreadSanitizer build (tests/tsan, large counts): worker threads make trackers, count through
// Read/Write and through the relay's counters, and close them, while a ticker turns the counts
// into rates and readers take snapshots, look trackers up and walk the table.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "common/asio.h"
#include "tunnel/statistic/manager.h"

namespace vantorel::statistic::stress {

// A connection that moves bytes without I/O: reads fill the buffer, writes take it all.
class NullConn final : public constant::Conn {
 public:
  Task<Result<size_t>> Read(std::span<std::byte> b) override { co_return b.size(); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override {
    closes.fetch_add(1);
    return {};
  }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  asio::any_io_executor Executor() const override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"DIRECT"}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "127.0.0.1:80"; }
  std::atomic<int> closes{0};
};

struct Counts {
  int workers;
  int trackersPerWorker;
  int opsPerTracker;
};

inline void RunTrackerStress(const Counts& c) {
  Manager m;
  std::atomic<int64_t> hookCalls{0};
  JoinHook = [&](const TrackerPtr& t) {
    if (t && !t->ID().empty()) hookCalls.fetch_add(1);
  };

  constexpr size_t kReadSize = 100;
  constexpr size_t kWriteSize = 7;
  constexpr int64_t kInitialUpload = 3;
  std::atomic<bool> stop{false};
  std::barrier start(c.workers + 3);

  // Sums the rate of every tick: together with the last tick they must equal the totals.
  int64_t upRates = 0, downRates = 0;
  std::thread ticker([&] {
    start.arrive_and_wait();
    while (!stop.load()) {
      m.Tick();
      auto [u, d] = m.Now();
      upRates += u;
      downRates += d;
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    start.arrive_and_wait();
    while (!stop.load()) {
      auto snap = m.Snapshot();
      for (const auto& info : snap.Connections) {
        EXPECT_GE(info->UploadTotal.Load(), kInitialUpload);
        EXPECT_GE(info->DownloadTotal.Load(), 0);
      }
      std::string text = boost::json::serialize(snap.MarshalJSON());
      EXPECT_FALSE(text.empty());
      m.Range([&](const TrackerPtr& t) {
        auto again = m.Get(t->ID());  // may have left meanwhile
        if (again) {
          EXPECT_EQ(again->ID(), t->ID());
        }
        return true;
      });
      (void)m.Total();
    }
  });

  std::vector<std::thread> workers;
  for (int w = 0; w < c.workers; ++w) {
    workers.emplace_back([&] {
      asio::io_context io;
      start.arrive_and_wait();
      for (int i = 0; i < c.trackersPerWorker; ++i) {
        auto inner = std::make_shared<NullConn>();
        auto meta = std::make_shared<constant::Metadata>();
        auto t = NewTCPTracker(inner, m, meta, nullptr, kInitialUpload, 0, true);
        EXPECT_EQ(m.Get(t->ID()), TrackerPtr(t));
        auto fut = asio::co_spawn(
            io,
            [&]() -> Task<> {
              std::byte rb[kReadSize];
              std::byte wb[kWriteSize] = {};
              for (int k = 0; k < c.opsPerTracker; ++k) {
                (void)co_await t->Read(rb);
                (void)co_await t->Write(wb);
              }
            },
            asio::use_future);
        io.run();
        io.restart();
        fut.get();
        // The relay's path: counting through the unwrapped counters.
        auto rc = t->UnwrapReader();
        auto wc = t->UnwrapWriter();
        for (int k = 0; k < c.opsPerTracker; ++k) {
          rc(kReadSize);
          wc(kWriteSize);
        }
        EXPECT_EQ(t->Info()->DownloadTotal.Load(), int64_t(2 * c.opsPerTracker * kReadSize));
        EXPECT_EQ(t->Info()->UploadTotal.Load(), int64_t(kInitialUpload + 2 * c.opsPerTracker * kWriteSize));
        // A close from another thread races with this one: the inner connection closes once.
        std::thread other([&] { (void)t->Close(); });
        (void)t->Close();
        other.join();
        EXPECT_EQ(inner->closes.load(), 1);
        EXPECT_EQ(m.Get(t->ID()), nullptr);
      }
    });
  }
  start.arrive_and_wait();
  for (auto& w : workers) w.join();
  stop.store(true);
  ticker.join();
  reader.join();
  JoinHook = nullptr;

  const int64_t trackers = int64_t(c.workers) * c.trackersPerWorker;
  const int64_t wantDown = trackers * 2 * c.opsPerTracker * int64_t(kReadSize);
  const int64_t wantUp = trackers * (kInitialUpload + 2 * c.opsPerTracker * int64_t(kWriteSize));
  EXPECT_EQ(hookCalls.load(), trackers);
  EXPECT_EQ(m.Total(), std::make_pair(wantUp, wantDown));
  m.Tick();
  EXPECT_EQ(upRates + m.Now().first, wantUp);
  EXPECT_EQ(downRates + m.Now().second, wantDown);
  EXPECT_TRUE(m.Snapshot().Connections.empty());
}

}  // namespace vantorel::statistic::stress
