#pragma once
// Concurrency stress of xsync::Map shared by the ThreadSanitizer build (large counts) and the normal
// and AddressSanitizer builds (small counts): writers insert and remove their own keys across grows
// and shrinks while readers and ranges run, with shared_ptr values that readers dereference.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/xsync/map.h"

namespace vantorel::xsync::stress {

struct Item {
  uint64_t key;
  int round;
};
using ItemPtr = std::shared_ptr<const Item>;

inline std::string KeyText(uint64_t k) { return "conn-" + std::to_string(k); }

struct Counts {
  int writers;
  int keysPerWriter;
  int rounds;
};

// Every round: writers fill their key ranges (the table grows), all keys are checked, then writers
// remove them again (the table shrinks). Readers and a ranger run throughout and check every value
// they see against its key; a range pass never shows one key twice.
inline void RunGrowShrink(const Counts& c) {
  Map<std::string, ItemPtr> m;
  const uint64_t total = static_cast<uint64_t>(c.writers) * c.keysPerWriter;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> readerHits{0};
  std::atomic<int> failures{0};
  std::barrier sync(c.writers + 1);

  std::vector<std::thread> others;
  for (int r = 0; r < 2; ++r) {
    others.emplace_back([&, r] {
      std::mt19937_64 rng(r + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t k = rng() % total;
        auto [v, ok] = m.Load(KeyText(k));
        if (ok) {
          if (!v || v->key != k) failures++;
          readerHits.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  others.emplace_back([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      std::unordered_set<std::string> seen;
      m.Range([&](const std::string& k, const ItemPtr& v) {
        if (!seen.insert(k).second || !v || KeyText(v->key) != k) failures++;
        return true;
      });
    }
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < c.writers; ++w) {
    writers.emplace_back([&, w] {
      const uint64_t lo = static_cast<uint64_t>(w) * c.keysPerWriter;
      for (int round = 0; round < c.rounds; ++round) {
        for (uint64_t k = lo; k < lo + c.keysPerWriter; ++k) {
          auto item = std::make_shared<const Item>(Item{k, round});
          if (k % 3 == 0) {
            auto [v, loaded] = m.LoadOrStore(KeyText(k), item);
            if (loaded || v != item) failures++;
          } else {
            m.Store(KeyText(k), item);
          }
        }
        // Replace every other value once more: updates race with readers of the old entry.
        for (uint64_t k = lo; k < lo + c.keysPerWriter; k += 2)
          m.Store(KeyText(k), std::make_shared<const Item>(Item{k, round}));
        sync.arrive_and_wait();  // all keys are in
        for (uint64_t k = lo; k < lo + c.keysPerWriter; ++k) {
          auto [v, ok] = m.Load(KeyText(k));
          if (!ok || v->key != k || v->round != round) failures++;
        }
        sync.arrive_and_wait();
        for (uint64_t k = lo; k < lo + c.keysPerWriter; ++k) {
          auto [v, ok] = m.LoadAndDelete(KeyText(k));
          if (!ok || v->key != k) failures++;
        }
        sync.arrive_and_wait();  // all keys are out
        sync.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < c.rounds; ++round) {
    sync.arrive_and_wait();
    EXPECT_EQ(m.Size(), static_cast<int64_t>(total)) << "round " << round;
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    EXPECT_EQ(m.Size(), 0) << "round " << round;
    int left = 0;
    m.Range([&](const std::string&, const ItemPtr&) { return ++left, true; });
    EXPECT_EQ(left, 0);
    sync.arrive_and_wait();
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : others) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Writers store and delete over one small key set while another thread clears the map again and
// again: whatever survives is consistent, and nothing blocks.
inline void RunWithClears(int writers, int ops) {
  Map<uint32_t, ItemPtr> m;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; ++w) {
    ts.emplace_back([&, w] {
      std::mt19937 rng(w + 7);
      for (int i = 0; i < ops; ++i) {
        uint32_t k = rng() % 512;
        switch (rng() % 4) {
          case 0: m.Store(k, std::make_shared<const Item>(Item{k, i})); break;
          case 1: {
            auto [v, ok] = m.LoadOrStoreFn(k, [&] { return std::make_shared<const Item>(Item{k, i}); });
            if (!v || v->key != k) failures++;
            (void)ok;
            break;
          }
          case 2: {
            auto [v, ok] = m.LoadAndDelete(k);
            if (ok && (!v || v->key != k)) failures++;
            break;
          }
          default: {
            auto [v, ok] = m.Load(k);
            if (ok && (!v || v->key != k)) failures++;
          }
        }
      }
    });
  }
  std::thread clearer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      m.Clear();
      std::this_thread::yield();
    }
  });
  for (auto& t : ts) t.join();
  stop = true;
  clearer.join();
  int n = 0;
  m.Range([&](uint32_t k, const ItemPtr& v) {
    if (v->key != k) failures++;
    return ++n, true;
  });
  EXPECT_EQ(n, m.Size());
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace vantorel::xsync::stress
