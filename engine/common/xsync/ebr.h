#pragma once
// Epoch-based reclamation for the lock-free map. A reader pins the thread for the length of an
// operation (one atomic exchange, no lock, no wait); an object that a writer has unlinked is retired
// and freed only once every thread that was pinned when it was unlinked has unpinned. Freeing runs
// later, on a thread that retired objects, outside any map lock.
//
// Retired objects hold the values they carried (often shared_ptrs) until they are freed: a value
// removed from a map is released a little later than its removal, by the removing thread's own
// later map operations or when that thread exits. Destructors of such values must not take locks
// that callers hold around map operations.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorel::xsync::ebr {
namespace detail {

struct Retired {
  void* p;
  void (*del)(void*);
  uint64_t epoch;
};

// One per thread that ever pinned; never freed, reused after its thread exits.
struct alignas(64) ThreadRec {
  std::atomic<uint64_t> epoch{0};  // the global epoch seen at pin time; 0 while not pinned
  std::atomic<bool> inUse{false};
  ThreadRec* next = nullptr;  // registry link, fixed once published
  // Touched only by the owning thread.
  uint32_t nest = 0;
  uint32_t unpins = 0;
  bool collecting = false;
  size_t collectAt = 64;         // garbage size that triggers the next collection
  std::vector<Retired> garbage;  // in retire order, so epochs never decrease
};

inline constexpr size_t kCollectAt = 64;

struct alignas(64) Global {
  std::atomic<uint64_t> epoch{1};
  alignas(64) std::atomic<ThreadRec*> head{nullptr};
};
inline Global global;
inline thread_local ThreadRec* tRec = nullptr;

ThreadRec* acquire();
void collect(ThreadRec* r);

inline ThreadRec* self() {
  ThreadRec* r = tRec;
  return r ? r : acquire();
}

}  // namespace detail

// Pins the calling thread while alive. Guards nest; only the outermost one pins.
class Guard {
 public:
  Guard() : r_(detail::self()) {
    if (r_->nest++ == 0) r_->epoch.exchange(detail::global.epoch.load(), std::memory_order_seq_cst);
  }
  ~Guard() {
    if (--r_->nest == 0) {
      r_->epoch.store(0, std::memory_order_release);
      if (!r_->garbage.empty() && ((++r_->unpins & 63) == 0 || r_->garbage.size() >= r_->collectAt))
        detail::collect(r_);
    }
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  detail::ThreadRec* r_;
};

// Hands an unlinked object over for freeing once no pinned thread can still hold it.
void Retire(void* p, void (*deleter)(void*));
template <class T>
void Retire(T* p) {
  Retire(static_cast<void*>(p), [](void* q) { delete static_cast<T*>(q); });
}

// Frees what the calling thread has retired, as far as other threads' pins allow. For tests and
// for threads about to go idle.
void Flush();

}  // namespace vantorel::xsync::ebr
