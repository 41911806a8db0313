#include "common/utils/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vantorel::utils {

namespace {

void systemRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("system random source unavailable");
    }
    p += r;
    n -= size_t(r);
  }
}

// A forked child drops what its parent had drawn, so the two never hand out the same bytes.
std::atomic<uint64_t> forkGeneration{0};

constexpr size_t kPooledMax = 64;

}  // namespace

void PooledRandomBytes(uint8_t* p, size_t n) {
  if (n > kPooledMax) return systemRandom(p, n);
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)hooked;
  struct Pool {
    uint8_t bytes[1024];
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Pool pool;
  uint64_t gen = forkGeneration.load(std::memory_order_relaxed);
  if (pool.used + n > sizeof pool.bytes || pool.generation != gen) {
    systemRandom(pool.bytes, sizeof pool.bytes);
    pool.used = 0;
    pool.generation = gen;
  }
  std::memcpy(p, pool.bytes + pool.used, n);
  // What was served does not stay behind.
  std::memset(pool.bytes + pool.used, 0, n);
  pool.used += n;
}

}  // namespace vantorel::utils
