#pragma once
// Map: a concurrent hash map that any number of threads read and write at once. Lookups take no
// lock and never wait; a write locks only the chain of buckets its key hashes to. The table grows
// and shrinks by itself; the write that starts a resize, and every write that runs into it, copy
// claimed ranges of buckets in parallel while lookups go on reading the old table.
//
// Entries are immutable: a store puts a new entry in the key's slot. Replaced entries, removed
// entries and replaced tables are freed through epoch-based reclamation (ebr.h), so a reader never
// touches freed memory, and a value (a shared_ptr, say) is copied out of an entry that stays valid
// for the whole copy. The zero value (default construction) is an empty map ready for use.
//
// K needs operator== and a MapKeyHash (integers, texts, IPAddr, AddrPort, or any std::hash type);
// V must be default-constructible and copyable.

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/xsync/bucket_mutex.h"
#include "common/xsync/ebr.h"
#include "common/xsync/maphash.h"

namespace vantorel::xsync {

// The answer of a value function to a conditional write.
enum class ComputeOp : int { Keep = 0, Update = 1, Delete = 2 };

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
inline constexpr size_t kDefaultMinTableLen = 32;
inline constexpr double kLoadFactor = 0.75;
inline constexpr int kShrinkFraction = 128;
inline constexpr int64_t kMinTransferClaim = 64;
inline constexpr size_t kRangeListCap = 80;  // 16 chains of 5 before the list must grow
inline constexpr uint64_t kResizing = 1ULL << 5;
inline constexpr uint64_t kAssistMask = kResizing - 1;
inline constexpr uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kSlotTops = 0x0000008080808080ULL;

// Candidate slots whose tag byte equals tag (may include false candidates next to true ones).
inline uint64_t MatchTag(uint64_t doze, uint8_t tag) {
  uint64_t x = doze ^ (kByteOnes * tag);
  return (x - kByteOnes) & ~x & kSlotTops;
}
inline uint64_t EmptySlots(uint64_t doze) { return ~doze & kSlotTops; }
inline int SlotOf(uint64_t m) { return std::countr_zero(m) >> 3; }
inline uint8_t TagOf(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }
inline int StripesFor(size_t len) { return static_cast<int>(std::clamp<size_t>(len >> 10, 8, 32)); }

// Tasks that may copy a resize besides its leader: the usable cores - 1, within [1, 31].
int ResizeAssistLimit();
[[noreturn]] void FatalResizeHint(int hint);

template <class M>
struct MapTestPeer;

}  // namespace detail

template <class K, class V>
class Map {
 public:
  Map() = default;
  ~Map() {
    if (Table* t = table_.load(std::memory_order_relaxed)) freeTable(t, true);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value stored under key and true, or an empty V and false.
  std::pair<V, bool> Load(const K& key) const {
    ebr::Guard g;
    const Table* t = table_.load();
    if (!t) return {V{}, false};
    if (const Entry* e = find(t, MapKeyHash(t->seed, key), key)) return {e->value, true};
    return {V{}, false};
  }

  // Stores value under key, replacing a stored value.
  void Store(const K& key, V value) {
    ensureInit();
    ebr::Guard g;
    doCompute(
        key,
        [&](const V*, std::optional<V>& out) {
          out.emplace(std::move(value));
          return ComputeOp::Update;
        },
        Mode::None);
  }

  // The stored value and true; or stores value and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    ensureInit();
    ebr::Guard g;
    auto [e, loaded] = doCompute(
        key,
        [&](const V* old, std::optional<V>& out) {
          if (old) return ComputeOp::Keep;
          out.emplace(std::move(value));
          return ComputeOp::Update;
        },
        Mode::ReturnIfPresent);
    return {e->value, loaded};
  }

  // As LoadOrStore, but the value comes from ctor(), called only when the key is absent, at most
  // once, with the key's chain locked: ctor must not use this map.
  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& ctor) {
    ensureInit();
    ebr::Guard g;
    auto [e, loaded] = doCompute(
        key,
        [&](const V* old, std::optional<V>& out) {
          if (old) return ComputeOp::Keep;
          out.emplace(ctor());
          return ComputeOp::Update;
        },
        Mode::ReturnIfPresent);
    return {e->value, loaded};
  }

  // Removes key and returns its value and true, or an empty V and false. An absent key takes no lock.
  std::pair<V, bool> LoadAndDelete(const K& key) {
    ensureInit();
    ebr::Guard g;
    auto [e, loaded] = doCompute(
        key, [](const V* old, std::optional<V>&) { return old ? ComputeOp::Delete : ComputeOp::Keep; },
        Mode::DeleteIfPresent);
    if (!loaded) return {V{}, false};
    return {e->value, true};
  }

  // Calls visit(key, value) for the entries until it returns false. Each chain is copied under its
  // lock and visited with no lock held, so the visitor may use this map, removals included. Each
  // key is seen at most once, with the value it had when its chain was copied.
  template <class F>
  void Range(F&& visit) const {
    ebr::Guard g;
    const Table* t = table_.load();
    if (!t) return;
    std::vector<const Entry*> list;
    list.reserve(detail::kRangeListCap);
    for (size_t i = 0; i < t->len; ++i) {
      {
        std::lock_guard lk(t->buckets[i].mu);
        for (const Bucket* b = &t->buckets[i]; b; b = b->next.load())
          for (int s = 0; s < detail::kEntriesPerBucket; ++s)
            if (const Entry* e = b->entries[s].load()) list.push_back(e);
      }
      for (auto& e : list) {
        if (!visit(e->key, e->value)) return;
        e = nullptr;
      }
      list.clear();
    }
  }

  // The number of entries; not a snapshot while writes run.
  int64_t Size() const {
    ebr::Guard g;
    const Table* t = table_.load();
    return t ? t->sumSize() : 0;
  }

  // Drops every entry: a fresh minimum-length table under a new seed.
  void Clear() {
    ensureInit();
    ebr::Guard g;
    resize(table_.load(), Hint::Clear);
  }

 private:
  template <class M>
  friend struct detail::MapTestPeer;

  struct Entry {
    K key;
    V value;
  };
  struct Bucket {
    std::atomic<uint64_t> doze{0};  // byte i: tag of slot i, 0 when empty
    std::atomic<Entry*> entries[detail::kEntriesPerBucket]{};
    std::atomic<Bucket*> next{nullptr};
    mutable BucketMutex mu;  // only a root bucket's is used: it guards writes to the whole chain
  };
  struct alignas(64) BucketPadded : Bucket {};
  static_assert(sizeof(BucketPadded) == 64, "a bucket must fill exactly one cache line");
  struct alignas(64) Stripe {
    std::atomic<int64_t> c{0};
  };
  struct Table {
    Table(size_t n, uint64_t s)
        : len(n), stripes(detail::StripesFor(n)), seed(s), buckets(new BucketPadded[n]), size(new Stripe[stripes]) {}
    int64_t sumSize() const {
      int64_t sum = 0;
      for (int i = 0; i < stripes; ++i) sum += size[i].c.load(std::memory_order_relaxed);
      return sum;
    }
    Stripe& stripeOf(size_t bucket) { return size[bucket & static_cast<size_t>(stripes - 1)]; }
    const size_t len;
    const int stripes;
    const uint64_t seed;
    std::unique_ptr<BucketPadded[]> buckets;
    std::unique_ptr<Stripe[]> size;
  };
  enum class Mode { None, ReturnIfPresent, DeleteIfPresent };
  enum class Hint : int { Grow = 0, Shrink = 1, Clear = 2 };

  static int64_t growThreshold(size_t len) {
    return static_cast<int64_t>(static_cast<double>(len * detail::kEntriesPerBucket) * detail::kLoadFactor);
  }
  static int64_t shrinkThreshold(size_t len) {
    return static_cast<int64_t>(len * detail::kEntriesPerBucket) / detail::kShrinkFraction;
  }

  // Frees a table that no reader can reach; its entries too when they were not moved elsewhere.
  static void freeTable(Table* t, bool withEntries) {
    for (size_t i = 0; i < t->len; ++i) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b;) {
        if (withEntries)
          for (auto& s : b->entries) delete s.load(std::memory_order_relaxed);
        Bucket* next = b->next.load(std::memory_order_relaxed);
        if (b != root) delete b;
        b = next;
      }
    }
    delete t;
  }

  void ensureInit() {
    if (table_.load(std::memory_order_acquire)) return;
    std::call_once(initOnce_, [this] {
      if (minTableLen_ == 0) minTableLen_ = detail::kDefaultMinTableLen;
      auto* t = new Table(minTableLen_, MakeSeed());
      minTableLen_ = t->len;
      table_.store(t);
    });
  }

  static const Entry* find(const Table* t, uint64_t h, const K& key) {
    const uint8_t tag = detail::TagOf(h);
    for (const Bucket* b = &t->buckets[(h >> 7) & (t->len - 1)]; b; b = b->next.load()) {
      for (uint64_t m = detail::MatchTag(b->doze.load(), tag); m; m &= m - 1) {
        const Entry* e = b->entries[detail::SlotOf(m)].load();
        if (e && e->key == key) return e;
      }
    }
    return nullptr;
  }

  // The core of every write; fn(old value or null, out) -> ComputeOp runs at most once, with the
  // chain locked. Returns the entry whose value the caller reports (the old one when the key was
  // found, the new one after an insertion, none otherwise) and whether the key was found. The
  // caller holds a guard, so the returned entry stays valid even once retired.
  template <class Fn>
  std::pair<const Entry*, bool> doCompute(const K& key, Fn&& fn, Mode mode) {
    for (;;) {
      Table* t = table_.load();
      const uint64_t h = MapKeyHash(t->seed, key);
      if (mode != Mode::None) {
        const Entry* e = find(t, h, key);
        if (e && mode == Mode::ReturnIfPresent) return {e, true};
        if (!e && mode == Mode::DeleteIfPresent) return {nullptr, false};
      }
      const size_t idx = (h >> 7) & (t->len - 1);
      Bucket& root = t->buckets[idx];
      std::unique_lock lk(root.mu);
      const uint64_t ctl = resizeCtl_.load();
      if (ctl & detail::kResizing) {
        lk.unlock();
        helpResize(ctl >> 5);
        continue;
      }
      if (table_.load() != t) continue;

      const uint8_t tag = detail::TagOf(h);
      Entry* found = nullptr;
      Bucket* foundB = nullptr;
      int foundI = 0;
      Bucket* emptyB = nullptr;
      int emptyI = 0;
      Bucket* last = nullptr;
      for (Bucket* b = &root; b && !found; b = b->next.load()) {
        const uint64_t doze = b->doze.load();
        for (uint64_t m = detail::MatchTag(doze, tag); m; m &= m - 1) {
          Entry* e = b->entries[detail::SlotOf(m)].load();
          if (e && e->key == key) {
            found = e;
            foundB = b;
            foundI = detail::SlotOf(m);
            break;
          }
        }
        if (!emptyB) {
          if (uint64_t em = detail::EmptySlots(doze)) {
            emptyB = b;
            emptyI = detail::SlotOf(em);
          }
        }
        last = b;
      }

      std::optional<V> nv;
      if (found) {
        const ComputeOp op = fn(&found->value, nv);
        if (op == ComputeOp::Update) {
          foundB->entries[foundI].store(new Entry{key, std::move(*nv)});
          lk.unlock();
          ebr::Retire(found);
        } else if (op == ComputeOp::Delete) {
          const uint64_t doze = foundB->doze.load() & ~(0xffULL << (8 * foundI));
          foundB->doze.store(doze);  // tag cleared before the slot
          foundB->entries[foundI].store(nullptr);
          lk.unlock();
          t->stripeOf(idx).c.fetch_sub(1);
          ebr::Retire(found);
          if (doze == 0) resize(t, Hint::Shrink);
        }
        return {found, true};
      }
      // Growth is considered only when the chain is full.
      if (!emptyB && t->sumSize() > growThreshold(t->len)) {
        lk.unlock();
        resize(t, Hint::Grow);
        continue;
      }
      if (fn(nullptr, nv) != ComputeOp::Update) return {nullptr, false};
      auto* ne = new Entry{key, std::move(*nv)};
      if (emptyB) {
        // Tag before entry: a reader that sees the entry also finds it by its tag.
        emptyB->doze.store(emptyB->doze.load() | (uint64_t{tag} << (8 * emptyI)));
        emptyB->entries[emptyI].store(ne);
      } else {
        auto* nb = new Bucket;
        nb->doze.store(tag, std::memory_order_relaxed);
        nb->entries[0].store(ne, std::memory_order_relaxed);
        last->next.store(nb);  // complete before it becomes reachable
      }
      lk.unlock();
      t->stripeOf(idx).c.fetch_add(1);
      return {ne, false};
    }
  }

  // Asks for a grow, shrink or clear; returns once it is done, refused, or left to a running resize.
  void resize(Table* known, Hint hint) {
    if (hint == Hint::Shrink &&
        (growOnly_ || known->len == minTableLen_ || known->sumSize() > shrinkThreshold(known->len)))
      return;
    const uint64_t ctl = resizeCtl_.load();
    if (ctl & detail::kResizing) {
      helpResize(ctl >> 5);
      return;
    }
    const uint64_t seq = ctl >> 5;
    uint64_t idle = seq << 5;
    if (!resizeCtl_.compare_exchange_strong(idle, (seq + 1) << 5)) {
      helpResize(seq);
      return;
    }
    Table* cur = table_.load();
    const size_t len = cur->len;
    Table* next = nullptr;
    switch (hint) {
      case Hint::Grow:
        totalGrowths_.fetch_add(1);
        next = new Table(len * 2, cur->seed);
        break;
      case Hint::Shrink:
        if (!(minTableLen_ < len && cur->sumSize() <= shrinkThreshold(len))) {
          std::lock_guard lk(resizeMu_);
          resizeCtl_.store((seq + 2) << 5);
          resizeCond_.notify_all();
          return;
        }
        totalShrinks_.fetch_add(1);
        next = new Table(len / 2, cur->seed);
        break;
      case Hint::Clear: next = new Table(minTableLen_, MakeSeed()); break;
      default: detail::FatalResizeHint(static_cast<int>(hint));
    }
    if (hint != Hint::Clear) {
      resizeIdx_.store(0);
      nextTable_.store(next);
      transfer(cur, next);
    }
    while (resizeCtl_.load() & detail::kAssistMask) std::this_thread::yield();
    table_.store(next);
    nextTable_.store(nullptr);
    {
      std::lock_guard lk(resizeMu_);
      for (;;) {
        uint64_t running = (seq + 1) << 5;
        if (resizeCtl_.compare_exchange_strong(running, (seq + 2) << 5)) break;
        std::this_thread::yield();  // a late assistant still holds its bit
      }
      resizeCond_.notify_all();
    }
    // Lookups and ranges may still read the old table; a grown or shrunk table hands its entries to
    // the new one, a cleared table takes them along.
    if (hint == Hint::Clear)
      ebr::Retire(static_cast<void*>(cur), [](void* p) { freeTable(static_cast<Table*>(p), true); });
    else
      ebr::Retire(static_cast<void*>(cur), [](void* p) { freeTable(static_cast<Table*>(p), false); });
  }

  // Helps the running resize with sequence number seq; returns once it has ended or another began.
  void helpResize(uint64_t seq) {
    for (;;) {
      Table* t = table_.load();
      Table* next = nextTable_.load();
      uint64_t ctl = resizeCtl_.load();
      if ((ctl >> 5) != seq) return;
      if (!next || next == t) {  // not published yet, or a clear
        std::this_thread::yield();
        continue;
      }
      for (;;) {
        ctl = resizeCtl_.load();
        if ((ctl >> 5) != seq || (ctl & detail::kAssistMask) >= static_cast<uint64_t>(detail::ResizeAssistLimit()))
          break;
        if (resizeCtl_.compare_exchange_weak(ctl, ctl + 1)) {
          transfer(t, next);
          resizeCtl_.fetch_sub(1);
          break;
        }
      }
      waitForResize();
      return;
    }
  }

  void waitForResize() {
    std::unique_lock lk(resizeMu_);
    while (resizeCtl_.load() & detail::kResizing) resizeCond_.wait(lk);
  }

  // Copies claimed ranges of positions until none is left. Grow and shrink keep the seed, so each
  // new root bucket takes entries from one position only: no two tasks write the same new bucket.
  void transfer(Table* old, Table* next) {
    const size_t oldLen = old->len;
    const size_t span = std::min(oldLen, next->len);
    const int64_t claim =
        std::max<int64_t>(static_cast<int64_t>(oldLen >> 3) / detail::ResizeAssistLimit(), detail::kMinTransferClaim);
    for (;;) {
      const int64_t start = std::max<int64_t>(resizeIdx_.fetch_add(claim), 0);
      if (static_cast<size_t>(start) >= span) return;
      const size_t end = std::min(static_cast<size_t>(start + claim), span);
      int64_t copied = 0;
      for (size_t i = static_cast<size_t>(start); i < end; ++i)
        for (size_t j = i; j < oldLen; j += span) copied += transferBucketUnsafe(old->buckets[j], next);
      next->stripeOf(static_cast<size_t>(start)).c.fetch_add(copied);
    }
  }

  // Moves the entries of one old chain (by reference) into the unpublished new table. The chain
  // lock waits for a write in progress; later writes see the resize and leave the chain alone.
  static int64_t transferBucketUnsafe(Bucket& root, Table* next) {
    std::lock_guard lk(root.mu);
    int64_t n = 0;
    for (Bucket* b = &root; b; b = b->next.load()) {
      for (auto& slot : b->entries) {
        Entry* e = slot.load();
        if (!e) continue;
        const uint64_t h = MapKeyHash(next->seed, e->key);
        appendToBucket(detail::TagOf(h), e, &next->buckets[(h >> 7) & (next->len - 1)]);
        ++n;
      }
    }
    return n;
  }

  // Plain stores suffice: nobody reads the new table before it is published.
  static void appendToBucket(uint8_t tag, Entry* e, Bucket* b) {
    for (;;) {
      const uint64_t doze = b->doze.load(std::memory_order_relaxed);
      if (uint64_t em = detail::EmptySlots(doze)) {
        const int i = detail::SlotOf(em);
        b->doze.store(doze | (uint64_t{tag} << (8 * i)), std::memory_order_relaxed);
        b->entries[i].store(e, std::memory_order_relaxed);
        return;
      }
      Bucket* next = b->next.load(std::memory_order_relaxed);
      if (!next) {
        auto* nb = new Bucket;
        nb->doze.store(tag, std::memory_order_relaxed);
        nb->entries[0].store(e, std::memory_order_relaxed);
        b->next.store(nb, std::memory_order_relaxed);
        return;
      }
      b = next;
    }
  }

  std::once_flag initOnce_;
  std::atomic<int64_t> totalGrowths_{0};
  std::atomic<int64_t> totalShrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> nextTable_{nullptr};
  std::atomic<uint64_t> resizeCtl_{0};  // bits 0-4: assistants; bits 5-63: sequence, odd while resizing
  std::mutex resizeMu_;
  std::condition_variable resizeCond_;
  std::atomic<int64_t> resizeIdx_{0};
  size_t minTableLen_ = 0;
  bool growOnly_ = false;
};

}  // namespace vantorel::xsync
