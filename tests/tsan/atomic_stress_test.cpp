// ThreadSanitizer stress of the shared holders that the engine's configuration lives in: readers
// copy and read the current value while writers replace it by store, exchange and
// compare-and-swap. Each value carries a check word its writer set, so a reader that got one
// value's pointer with another's ownership, or a freed value, fails here even without TSan.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic/shared_ptr.h"
#include "common/atomic/value.h"

namespace vantorel::atomic {
namespace {

struct Payload {
  explicit Payload(uint64_t n) : n(n), check(~n), text(std::to_string(n)) {}
  uint64_t n, check;
  std::string text;  // heap memory, so reading a freed value shows under TSan and ASan alike
};

TEST(AtomicStressTsan, SharedPtrReadersRaceEveryKindOfWriter) {
  SharedPtr<const Payload> cell{std::make_shared<const Payload>(0)};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> next{1}, bad{0};
  std::vector<std::thread> ts;
  for (int r = 0; r < 3; ++r) {
    ts.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto p = cell.load();
        if (!p || p->check != ~p->n || p->text != std::to_string(p->n)) bad.fetch_add(1);
      }
    });
  }
  ts.emplace_back([&] {
    for (int k = 0; k < 20000; ++k) cell.store(std::make_shared<const Payload>(next.fetch_add(1)));
  });
  ts.emplace_back([&] {
    for (int k = 0; k < 20000; ++k) {
      auto old = cell.exchange(std::make_shared<const Payload>(next.fetch_add(1)));
      if (!old || old->check != ~old->n) bad.fetch_add(1);
    }
  });
  ts.emplace_back([&] {
    for (int k = 0; k < 20000; ++k) {
      auto cur = cell.load();
      auto fresh = std::make_shared<const Payload>(next.fetch_add(1));
      while (!cell.compare_exchange_strong(cur, fresh)) {
        if (!cur || cur->check != ~cur->n) bad.fetch_add(1);
      }
    }
  });
  for (size_t i = 3; i < ts.size(); ++i) ts[i].join();
  stop = true;
  for (int i = 0; i < 3; ++i) ts[i].join();
  EXPECT_EQ(bad.load(), 0u);
}

TEST(AtomicStressTsan, TypedValueIncrementsByCompareAndSwapLoseNothing) {
  TypedValue<std::string> v{std::string()};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        for (;;) {
          auto cur = v.Load();
          if (v.CompareAndSwap(cur, cur + "x")) break;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(v.Load().size(), 8000u);
}

}  // namespace
}  // namespace vantorel::atomic
