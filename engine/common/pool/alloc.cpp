#include "common/pool/alloc.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vantorel::pool {
namespace {

constexpr size_t classSize(int i) { return kMinClassSize << i; }

// Bounds of the idle lists: about 1 MiB per class per thread, 8 MiB per class shared.
constexpr size_t localCap(int i) { return std::clamp<size_t>((1u << 20) / classSize(i), 8, 256); }
// Class 0 (64 bytes) is clamped to 256 local and 4096 shared blocks; class 10 (65536 bytes) gets
// 16 and 128.
constexpr size_t sharedCap(int i) { return std::clamp<size_t>((8u << 20) / classSize(i), 16, 4096); }

struct Shared {
  struct List {
    std::mutex mu;
    std::vector<std::byte*> idle;
  };
  std::array<List, kClassCount> lists;
  Shared() {
    for (int i = 0; i < kClassCount; ++i) lists[i].idle.reserve(sharedCap(i));
  }
};

Shared& shared() {
  static Shared* s = new Shared;  // outlives every thread's cache
  return *s;
}

// Whether this thread's lists are gone. They go before what outlives them and may still give
// storage back (a later thread-local object, an object of static storage at the process's exit):
// a flag that needs no destruction tells so, and such storage then goes to the shared list.
thread_local bool localGone = false;

struct Local {
  std::array<std::vector<std::byte*>, kClassCount> idle;

  Local() {
    for (int i = 0; i < kClassCount; ++i) idle[i].reserve(localCap(i));
  }
  ~Local() {
    for (int i = 0; i < kClassCount; ++i) spill(i, idle[i].size());
    localGone = true;
  }

  // Moves n idle blocks of class i to the shared list; what does not fit is freed.
  void spill(int i, size_t n) {
    auto& l = idle[i];
    auto& sl = shared().lists[i];
    size_t moved = 0;
    {
      std::lock_guard lk(sl.mu);
      while (moved < n && sl.idle.size() < sharedCap(i)) {
        sl.idle.push_back(l.back());
        l.pop_back();
        ++moved;
      }
    }
    // Freeing happens after the lock is released, so other threads don't wait for it.
    for (; moved < n; ++moved) {
      std::free(l.back());
      l.pop_back();
    }
  }

  // Refills class i from the shared list with up to half a local list.
  void refill(int i) {
    auto& l = idle[i];
    auto& sl = shared().lists[i];
    std::lock_guard lk(sl.mu);
    // Taking at most half a list leaves room for later Puts before the next spill.
    size_t n = std::min(sl.idle.size(), localCap(i) / 2);
    l.insert(l.end(), sl.idle.end() - static_cast<ptrdiff_t>(n), sl.idle.end());
    sl.idle.resize(sl.idle.size() - n);
  }
};

// This thread's lists; none once they are gone.
Local* local() {
  if (localGone) return nullptr;
  thread_local Local l;
  return &l;
}

// A block of class i straight into the shared list, or freed when that list is full.
void putShared(int i, std::byte* p) {
  auto& sl = shared().lists[i];
  {
    std::lock_guard lk(sl.mu);
    if (sl.idle.size() < sharedCap(i)) {
      sl.idle.push_back(p);
      return;
    }
  }
  std::free(p);
}

std::byte* fresh(size_t n) {
  auto* p = static_cast<std::byte*>(std::calloc(1, n));
  if (!p) {
    std::fputs("alloc: out of memory\n", stderr);
    std::abort();
  }
  return p;
}

}  // namespace

int ClassIndex(size_t size) {
  if (size <= kMinClassSize) return 0;
  // Subtracting 1 first keeps exact powers in their own class: 128 gives bit_width(127) = 7, class
  // 1, while 129 gives 8, class 2.
  return static_cast<int>(std::bit_width(size - 1)) - 6;
}

size_t CapacityFor(size_t size) { return size > kMaxClassSize ? size : classSize(ClassIndex(size)); }

Block Get(int64_t size) {
  if (size < 0) {
    std::fputs("alloc.Get: len out of range\n", stderr);
    std::abort();
  }
  auto n = static_cast<size_t>(size);
  if (n == 0) return {};
  if (n > kMaxClassSize) return {fresh(n), n, n};
  int i = ClassIndex(n);
  Local* lp = local();
  if (!lp) return {fresh(classSize(i)), n, classSize(i)};
  auto& l = *lp;
  auto& idle = l.idle[i];
  if (idle.empty()) l.refill(i);
  if (idle.empty()) return {fresh(classSize(i)), n, classSize(i)};
  std::byte* p = idle.back();
  idle.pop_back();
  return {p, n, classSize(i)};
}

Result<void> Put(Block b) {
  size_t c = b.cap;
  if (c == 0) return {};
  if (c > kMaxClassSize) {
    std::free(b.data);
    return {};
  }
  if (!std::has_single_bit(c)) {
    static const Error& e = *new Error(Error::New("allocator Put() incorrect buffer size"));
    return Fail(e);
  }
  if (c < kMinClassSize) {
    std::free(b.data);
    return {};
  }
  int i = std::countr_zero(c) - 6;
  Local* lp = local();
  if (!lp) {
    putShared(i, b.data);
    return {};
  }
  auto& l = *lp;
  auto& idle = l.idle[i];
  if (idle.size() >= localCap(i)) l.spill(i, localCap(i) / 2);
  idle.push_back(b.data);
  return {};
}

size_t LocalIdle(int classIndex) {
  Local* l = local();
  return l ? l->idle[classIndex].size() : 0;
}

void ReleaseIdle() {
  if (Local* l = local()) {
    for (auto& idle : l->idle) {
      for (auto* p : idle) std::free(p);
      idle.clear();
    }
  }
  for (int i = 0; i < kClassCount; ++i) {
    std::vector<std::byte*> taken;
    {
      auto& sl = shared().lists[i];
      std::lock_guard lk(sl.mu);
      taken.swap(sl.idle);
      sl.idle.reserve(sharedCap(i));
    }
    for (auto* p : taken) std::free(p);
  }
}

}  // namespace vantorel::pool
