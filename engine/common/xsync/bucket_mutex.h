#pragma once
// A 4-byte mutex for the map's root buckets: a bucket must fit one cache line, which a std::mutex
// (40 bytes) would overflow. Short spin, then sleep on the word (futex on Linux).

#include <atomic>
#include <cstdint>

namespace vantorel::xsync {

class BucketMutex {
 public:
  void lock() {
    uint32_t c = 0;
    if (s_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lockSlow();
  }
  void unlock() {
    if (s_.exchange(0, std::memory_order_release) == 2) s_.notify_one();
  }

 private:
  // A spin-wait hint to the core. The builtin is what _mm_pause expands to; <immintrin.h> would
  // bring every intrinsic (60k lines) into each file that includes the map.
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
  }
  void lockSlow() {
    for (int i = 0; i < 100; ++i) {
      relax();
      uint32_t c = 0;
      if (s_.load(std::memory_order_relaxed) == 0 &&
          s_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    // 2 = locked with possible sleepers: the unlocker must wake one.
    while (s_.exchange(2, std::memory_order_acquire) != 0) s_.wait(2, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> s_{0};  // 0 free, 1 locked, 2 locked with sleepers
};

}  // namespace vantorel::xsync
