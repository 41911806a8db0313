#pragma once
// The exact part of a domain set: reversed names without wildcards in a hashed table of
// cache-line buckets, each name with two flags: whether the name itself is a key, and whether
// every longer name under it (the name, ".", one more character at least) is. A look-up costs one
// bucket line and, only when an 8-bit fingerprint agrees, one read of the stored name.

#include <cstdint>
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
  uint64_t Hash(std::string_view name) const;
  // Starts loading the bucket of a hash ahead of Find.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&buckets_[bucketOf(hash)]); }
  // The flags of name (whose Hash is hash), 0 when it is not stored.
  uint8_t Find(std::string_view name, uint64_t hash) const;
  // Calls f(name, flags) for every stored name.
  template <class F>
  void Foreach(F&& f) const {
    for (size_t at = 0; at < blob_.size();) {
      auto [len, flags] = record(at);
      f(std::string_view(blob_).substr(at, len), flags);
      at += len;
    }
  }
  size_t MemoryBytes() const { return buckets_.capacity() * sizeof(Bucket) + blob_.capacity(); }

 private:
  static constexpr size_t kSlots = 12;
  // One cache line: the names' offsets in blob_, their fingerprints, and how many slots are used
  // (slots fill from the front and nothing is removed).
  struct alignas(64) Bucket {
    uint32_t off[kSlots];
    uint8_t fp[kSlots];
    uint8_t used;
  };
  static_assert(sizeof(Bucket) == 64);

  size_t bucketOf(uint64_t hash) const { return size_t((unsigned __int128)hash * buckets_.size() >> 64); }
  // Decodes the record header at `at` (length and flags) and moves `at` to the name's first byte.
  std::pair<size_t, uint8_t> record(size_t& at) const;

  std::vector<Bucket> buckets_;
  // Records one after the other: a varint of length * 4 + flags, then the name's bytes.
  std::string blob_;
  uint64_t seed_ = 0;
};

}  // namespace vantorel::trie
