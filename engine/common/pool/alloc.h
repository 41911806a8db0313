#pragma once
// The process-wide size-class allocator: eleven power-of-two classes from 64 to 65536 bytes, so
// that datagram reads, codec chunks and relay copies reuse memory instead of allocating per read.
// Each thread keeps a short free list per class (a connection is pinned to one thread, so the relay
// takes and returns its chunks without a lock); a list that overflows spills into a shared list,
// and the shared list beyond its bound gives the memory back.

#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace vantorel::pool {

inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;
inline constexpr int kClassCount = 11;

// Storage handed out by Get: `len` bytes asked for, inside `cap` bytes of storage.
struct Block {
  std::byte* data = nullptr;
  size_t len = 0;
  size_t cap = 0;
};

// The class that serves `size` (1..65536): the smallest i with 64 << i >= size.
int ClassIndex(size_t size);
// The capacity Get gives a block of `size` (1 and more) bytes: its class size, or the size itself
// above the largest class.
size_t CapacityFor(size_t size);

// Storage for `size` bytes: len = size, cap = the class size. Size 0 yields an empty block;
// above 65536 a fresh block of exactly that size. Recycled storage keeps its old bytes; fresh
// storage is zero-filled. A negative size is a programming error and ends the process.
Block Get(int64_t size);

// Takes storage back, judged by its capacity only: a class size (a power of two from 64 to
// 65536) goes to that class's free list whatever its origin; storage outside the classes (0,
// below 64, above 65536) is released. A capacity inside the range that is not a power of two is
// refused with "allocator Put() incorrect buffer size" and stays the caller's.
Result<void> Put(Block b);

// An allocator over Get and Put for single objects (std::allocate_shared) that are made on one
// thread and often freed on another, such as a datagram's records handed from a listener to the
// tunnel's workers: the freeing thread keeps the storage in its list and the lists meet in the
// shared one, where the heap would take a lock of the making thread's arena for each of them.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    return reinterpret_cast<T*>(Get(static_cast<int64_t>(n * sizeof(T))).data);
  }
  void deallocate(T* p, size_t n) noexcept {
    size_t size = n * sizeof(T);
    (void)Put({reinterpret_cast<std::byte*>(p), size, CapacityFor(size)});
  }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// Idle storage of class i in this thread's list (for tests and diagnostics).
size_t LocalIdle(int classIndex);
// Frees the idle storage of this thread's lists and of the shared lists, so that a burst's memory
// can go back to the system (the lists fill again as storage is put back).
void ReleaseIdle();

}  // namespace vantorel::pool
