#pragma once
// The exact part of a domain set: reversed names without wildcards in a hashed table of
// cache-line buckets, each name with two flags: whether the name itself is a key, and whether
// every longer name under it (the name, ".", one more character at least) is. Names are stored in
// their buckets, so a look-up reads one bucket line (and the next when its bucket overflowed),
// never a second place in memory, except for the rare names too long to sit in a bucket.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel::trie {

class NameTable {
 public:
  static constexpr uint8_t kExact = 1;
  static constexpr uint8_t kBelow = 2;

  // names sorted by their text, each once, with non-zero flags.
  static NameTable Build(const std::vector<std::pair<std::string, uint8_t>>& names);

  bool Empty() const { return buckets_.empty(); }
  // Hashes of the prefixes of one text, each what Hash gives for that prefix; ends asked in
  // increasing order share the work of the bytes before them (a look-up hashes every label
  // boundary of one name).
  class PrefixHash {
   public:
    PrefixHash(const NameTable& t, std::string_view text) : p_(text.data()), h_(t.seed_) {}
    uint64_t At(size_t end) {
      for (; done_ + 8 <= end; done_ += 8) {
        uint64_t w;
        std::memcpy(&w, p_ + done_, 8);
        h_ = mix(h_, w);
      }
      uint64_t h = h_;
      if (end > done_) {
        uint64_t w = 0;
        std::memcpy(&w, p_ + done_, end - done_);
        h = mix(h, w);
      }
      return fmix(h ^ (uint64_t(end) * 0x9E3779B97F4A7C15ULL));
    }

   private:
    const char* p_;
    uint64_t h_;
    size_t done_ = 0;
  };
  uint64_t Hash(std::string_view name) const { return PrefixHash(*this, name).At(name.size()); }
  // False when the name of this hash is surely not stored: a bit filter of about a byte per
  // name, small enough to stay in a core's own cache, spares most misses their bucket line.
  bool MayHold(uint64_t hash) const {
    const uint64_t w = filter_[size_t((hash & 0xffffffffULL) * filter_.size() >> 32)];
    return (w >> (hash >> 32 & 63) & w >> (hash >> 40 & 63) & 1) != 0;
  }
  // Starts loading the bucket of a hash (and the one after it, where its overflow goes) ahead of
  // Find.
  void Prefetch(uint64_t hash) const {
    const Bucket* b = &buckets_[bucketOf(hash)];
    __builtin_prefetch(b);
    if (b + 1 != buckets_.data() + buckets_.size()) __builtin_prefetch(b + 1);
  }
  // The flags of name (whose Hash is hash), 0 when it is not stored.
  uint8_t Find(std::string_view name, uint64_t hash) const;
  // Calls f(name, flags) for every stored name.
  template <class F>
  void Foreach(F&& f) const {
    for (const Bucket& bk : buckets_) {
      const size_t c = bk.b[0] & kCountMask;
      for (size_t i = 0; i < c; ++i) {
        const uint8_t meta = bk.b[1 + c + i];
        const size_t len = meta >> 2;
        const uint8_t* at = bk.b + kBucket - payloadBytes(bk.b, i + 1);
        if (len == kLong) {
          uint32_t off;
          std::memcpy(&off, at, 4);
          size_t pos = off;
          size_t n = longLength(pos);
          f(std::string_view(blob_).substr(pos, n), uint8_t(meta & 3));
        } else {
          f(std::string_view(reinterpret_cast<const char*>(at), len), uint8_t(meta & 3));
        }
      }
    }
  }
  size_t MemoryBytes() const {
    return buckets_.capacity() * sizeof(Bucket) + blob_.capacity() + filter_.capacity() * sizeof(uint64_t);
  }

 private:
  // One cache line. Byte 0: how many names it holds (c), and a flag set when a name whose own
  // bucket is this one or an earlier one went on past it. Then c 8-bit fingerprints of the
  // names' hashes (compared eight at once), c bytes of length * 4 + flags, and the names' bytes
  // packed down from the line's end, the first name last. A name longer than kInline has the
  // length kLong and, for its bytes, a 32-bit offset of its record in blob_.
  struct alignas(64) Bucket {
    uint8_t b[64];
  };
  static_assert(sizeof(Bucket) == 64);
  static constexpr size_t kBucket = 64;
  static constexpr uint8_t kCountMask = 0x3f;
  static constexpr uint8_t kOverflow = 0x80;
  static constexpr size_t kInline = 40;
  static constexpr size_t kLong = 63;

  // The bytes the first k names of a bucket hold at its end.
  static size_t payloadBytes(const uint8_t* b, size_t k) {
    const size_t c = b[0] & kCountMask;
    size_t sum = 0;
    for (size_t i = 0; i < k; ++i) {
      const size_t len = b[1 + c + i] >> 2;
      sum += len == kLong ? 4 : len;
    }
    return sum;
  }
  static bool fits(const Bucket& bk, size_t payload) {
    const size_t c = bk.b[0] & kCountMask;
    return c < kCountMask && 1 + 2 * (c + 1) + payloadBytes(bk.b, c) + payload <= kBucket;
  }
  // Eight bytes at a step: names are short and this runs for every candidate of every look-up.
  static uint64_t mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
  }
  static uint64_t fmix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }
  size_t bucketOf(uint64_t hash) const { return size_t((unsigned __int128)hash * buckets_.size() >> 64); }
  // Decodes a long name's length at `at` in blob_ and moves `at` to its first byte.
  size_t longLength(size_t& at) const;
  // Places every name in a table of n buckets; false when one found no room.
  bool place(const std::vector<std::pair<std::string, uint8_t>>& names, size_t n);

  std::vector<Bucket> buckets_;
  // The long names, each as a varint of its length and its bytes.
  std::string blob_;
  // Two bits of one word per name, chosen by its hash.
  std::vector<uint64_t> filter_;
  uint64_t seed_ = 0;
};

}  // namespace vantorel::trie
