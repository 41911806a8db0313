#include "common/xsync/ebr.h"

#include <algorithm>

namespace vantorel::xsync::ebr {
namespace detail {
namespace {

// Gives the thread's record back when the thread ends, with whatever garbage is still pending:
// the next thread to take the record frees it.
struct Releaser {
  ~Releaser() {
    ThreadRec* r = tRec;
    if (!r) return;
    if (r->nest == 0) collect(r);
    if (r->nest == 0) {
      tRec = nullptr;
      r->inUse.store(false, std::memory_order_release);
    }
  }
};

// Advances the global epoch when every pinned thread has seen the current one.
void tryAdvance() {
  uint64_t g = global.epoch.load();
  for (ThreadRec* x = global.head.load(std::memory_order_acquire); x; x = x->next) {
    uint64_t e = x->epoch.load();
    if (e != 0 && e != g) return;
  }
  global.epoch.compare_exchange_strong(g, g + 1);
}

}  // namespace

ThreadRec* acquire() {
  // Constructed on this thread's first pin; its destructor runs at thread exit. A thread whose
  // thread-locals are already gone keeps the record it takes here.
  thread_local Releaser releaser;
  (void)releaser;
  for (ThreadRec* x = global.head.load(std::memory_order_acquire); x; x = x->next) {
    bool expected = false;
    if (!x->inUse.load(std::memory_order_relaxed) &&
        x->inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      tRec = x;
      return x;
    }
  }
  auto* r = new ThreadRec;
  r->inUse.store(true, std::memory_order_relaxed);
  ThreadRec* head = global.head.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!global.head.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  tRec = r;
  return r;
}

void collect(ThreadRec* r) {
  if (r->collecting || r->garbage.empty()) return;
  r->collecting = true;
  tryAdvance();
  tryAdvance();
  uint64_t g = global.epoch.load();
  // Epochs in the list never decrease: the freeable objects are a prefix. Deleters may run map
  // operations (a value's destructor) that retire more, so take the prefix out before running any.
  size_t n = 0;
  while (n < r->garbage.size() && r->garbage[n].epoch + 2 <= g) ++n;
  std::vector<Retired> ready(r->garbage.begin(), r->garbage.begin() + static_cast<std::ptrdiff_t>(n));
  r->garbage.erase(r->garbage.begin(), r->garbage.begin() + static_cast<std::ptrdiff_t>(n));
  // While a pinned thread holds the epoch back, back off so that retiring stays amortised O(1).
  r->collectAt = std::max(kCollectAt, r->garbage.size() * 2);
  for (auto& x : ready) x.del(x.p);
  r->collecting = false;
}

}  // namespace detail

void Retire(void* p, void (*deleter)(void*)) {
  detail::ThreadRec* r = detail::self();
  r->garbage.push_back({p, deleter, detail::global.epoch.load()});
  if (r->nest == 0 && r->garbage.size() >= r->collectAt) detail::collect(r);
}

void Flush() {
  detail::ThreadRec* r = detail::self();
  if (r->nest == 0) detail::collect(r);
}

}  // namespace vantorel::xsync::ebr
