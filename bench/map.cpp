// The concurrent map against a 64-way sharded std::unordered_map with one mutex per shard, side by
// side in one run: 8 threads, 90% loads and 10% stores over the same pre-filled key set.
// Prints `map.load_ns_8threads` (our map: mean time per operation per thread) and
// `map.ratio_vs_sharded_mutex` (our throughput over the sharded map's; median of several rounds).

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/xsync/map.h"

namespace {

using Key = std::string;
using Value = uint64_t;

constexpr int kThreads = 8;
constexpr size_t kKeys = 1 << 16;
constexpr size_t kOpsPerThread = 1 << 21;
constexpr int kRounds = 5;

class ShardedMap {
 public:
  bool Load(const Key& k, Value& out) {
    Shard& s = shardOf(k);
    std::lock_guard lk(s.mu);
    auto it = s.m.find(k);
    if (it == s.m.end()) return false;
    out = it->second;
    return true;
  }
  void Store(const Key& k, Value v) {
    Shard& s = shardOf(k);
    std::lock_guard lk(s.mu);
    s.m.insert_or_assign(k, v);
  }

 private:
  struct alignas(64) Shard {
    std::mutex mu;
    std::unordered_map<Key, Value> m;
  };
  Shard& shardOf(const Key& k) {
    return shards_[vantorel::xsync::MixIntegerKey(std::hash<Key>{}(k), 0x9e3779b97f4a7c15ULL) & 63];
  }
  Shard shards_[64];
};

struct OurMap {
  bool Load(const Key& k, Value& out) {
    auto [v, ok] = m.Load(k);
    out = v;
    return ok;
  }
  void Store(const Key& k, Value v) { m.Store(k, v); }
  vantorel::xsync::Map<Key, Value> m;
};

struct Plan {
  std::vector<uint32_t> key;  // index into keys; top bit set marks a store
};

// Runs every thread's plan once over m; returns the wall time in nanoseconds.
template <class M>
double run(M& m, const std::vector<Key>& keys, const std::vector<Plan>& plans) {
  std::barrier start(kThreads + 1);
  std::vector<uint64_t> sinks(kThreads * 8);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      const auto& p = plans[t].key;
      uint64_t sink = 0;
      start.arrive_and_wait();
      for (uint32_t x : p) {
        const Key& k = keys[x & 0x7fffffff];
        if (x & 0x80000000u) {
          m.Store(k, x);
        } else {
          Value v;
          if (m.Load(k, v)) sink += v;
        }
      }
      sinks[t * 8] = sink;
    });
  }
  start.arrive_and_wait();
  auto t0 = std::chrono::steady_clock::now();
  for (auto& t : ts) t.join();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

}  // namespace

int main() {
  std::vector<Key> keys;
  keys.reserve(kKeys);
  for (size_t i = 0; i < kKeys; ++i) keys.push_back("conn-" + std::to_string(i * 2654435761u % 100000007u));
  std::vector<Plan> plans(kThreads);
  std::mt19937_64 rng(42);
  for (auto& p : plans) {
    p.key.resize(kOpsPerThread);
    for (auto& x : p.key) {
      x = static_cast<uint32_t>(rng() % kKeys);
      if (rng() % 10 == 0) x |= 0x80000000u;
    }
  }
  OurMap ours;
  ShardedMap sharded;
  for (size_t i = 0; i < kKeys; ++i) {
    ours.Store(keys[i], i);
    sharded.Store(keys[i], i);
  }
  run(ours, keys, plans);  // warm-up
  run(sharded, keys, plans);
  std::vector<double> ratios, oursNs;
  for (int r = 0; r < kRounds; ++r) {
    double a = run(ours, keys, plans);
    double b = run(sharded, keys, plans);
    ratios.push_back(b / a);
    oursNs.push_back(a * kThreads / (static_cast<double>(kOpsPerThread) * kThreads));
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(oursNs.begin(), oursNs.end());
  std::printf("map.load_ns_8threads %.1f\n", oursNs[kRounds / 2]);
  std::printf("map.ratio_vs_sharded_mutex %.2f\n", ratios[kRounds / 2]);
  return 0;
}
