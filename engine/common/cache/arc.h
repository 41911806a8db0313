#pragma once
// ARC: a key-value cache with adaptive replacement. Live entries sit on t1 (requested once since
// they entered) or t2 (requested at least twice); keys pushed out of them are remembered without
// values on the ghost lists b1 and b2, and a hit on a ghost moves the target size p of t1 towards
// the list that would have kept it. Each entry carries an expiry that is stored and reported only.
//
// One mutex serialises every operation (a lookup reorders the lists and adapts p).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "common/cache/options.h"
#include "common/xsync/maphash.h"

namespace vantorel::cache {

template <class K, class V, class Hash = xsync::Hasher<K>>
class ARC {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // New: capacity 0 until WithSize sets it; a negative capacity disables replacement.
  template <class... Opts>
  explicit ARC(Opts&&... opts) {
    (apply(std::forward<Opts>(opts)), ...);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // The value and true for a live key. Looking up a ghost counts as a request: it adapts p and
  // parks the ghost on t2 for the value that the caller is expected to store next.
  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, true};
    return {V{}, false};
  }

  std::tuple<V, TimePoint, bool> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    if (Entry* e = get(key)) return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
    return {V{}, TimePoint{}, false};
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(mu_);
    const int64_t sec = std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) len_++;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = sec;
      req(e);
      return;
    }
    len_++;
    auto e = std::make_unique<Entry>(Entry{key, std::move(value), kNone, {}, false, sec});
    req(e.get());
    cache_.emplace(key, std::move(e));
  }

  // Forgets every key, ghosts included; the capacity stays.
  void Clear() {
    std::lock_guard lk(mu_);
    p_ = 0;
    for (auto& l : lists_) l.clear();
    len_ = 0;
    cache_.clear();
  }

  // Live entries.
  int64_t Len() {
    std::lock_guard lk(mu_);
    return len_;
  }

 private:
  template <class C>
  friend struct detail::CacheTestPeer;

  enum ListId : int { kNone = -1, kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3 };
  struct Entry;
  using List = std::list<Entry*>;  // front: most recently placed
  struct Entry {
    K key;
    V value;
    int ll;  // the list it is on
    typename List::iterator el;
    bool ghost;
    int64_t expires;
  };

  void apply(const WithSize& o) { c_ = o.size; }

  int64_t size(ListId l) const { return static_cast<int64_t>(lists_[l].size()); }

  Entry* get(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = it->second.get();
    req(e);
    return e->ghost ? nullptr : e;
  }

  void req(Entry* e) {
    switch (e->ll) {
      case kT1:
      case kT2: setMRU(e, kT2); return;
      case kB1: {
        const int64_t delta = size(kB2) > size(kB1) ? size(kB2) / size(kB1) : 1;
        p_ = std::min(p_ + delta, c_);
        replace(e);
        setMRU(e, kT2);
        return;
      }
      case kB2: {
        const int64_t delta = size(kB1) > size(kB2) ? size(kB1) / size(kB2) : 1;
        p_ = std::max<int64_t>(p_ - delta, 0);
        replace(e);
        setMRU(e, kT2);
        return;
      }
      default: break;
    }
    const int64_t t1b1 = size(kT1) + size(kB1);
    if (t1b1 == c_) {
      if (size(kT1) < c_) {
        delLRU(kB1);
        replace(e);
      } else {
        delLRU(kT1);  // dropped outright, no ghost
      }
    } else if (t1b1 < c_) {
      const int64_t total = t1b1 + size(kT2) + size(kB2);
      if (total >= c_) {
        if (total == 2 * c_) delLRU(kB2);
        replace(e);
      }
    }
    setMRU(e, kT1);
  }

  // Turns one live entry (the back of t1 or of t2) into a ghost.
  void replace(Entry* requested) {
    const int64_t t1 = size(kT1);
    if (t1 > 0 && (t1 > p_ || (requested->ll == kB2 && t1 == p_))) {
      Entry* old = lists_[kT1].back();
      old->value = V{};
      old->ghost = true;
      len_--;
      setMRU(old, kB1);
    } else if (!lists_[kT2].empty()) {
      Entry* old = lists_[kT2].back();
      old->value = V{};
      if (!old->ghost) {
        old->ghost = true;
        len_--;
      }
      setMRU(old, kB2);
    }
  }

  // Forgets the back entry of a list.
  void delLRU(ListId l) {
    if (lists_[l].empty()) return;
    Entry* e = lists_[l].back();
    lists_[l].pop_back();
    if (l == kT1) len_--;
    cache_.erase(cache_.find(e->key));
  }

  void setMRU(Entry* e, ListId l) {
    if (e->ll != kNone) {
      lists_[l].splice(lists_[l].begin(), lists_[e->ll], e->el);
    } else {
      lists_[l].push_front(e);
    }
    e->ll = l;
    e->el = lists_[l].begin();
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List lists_[4];
  std::mutex mu_;
  int64_t len_ = 0;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash> cache_;
};

}  // namespace vantorel::cache
