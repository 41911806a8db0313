#include "component/trie/name_table.h"

#include <bit>
#include <cstring>
#include <random>

namespace vantorel::trie {

namespace {

constexpr double kLoad = 0.88;  // of the slots; 12-slot buckets rarely overflow below it

uint64_t fmix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

uint64_t NameTable::Hash(std::string_view name) const {
  // Eight bytes at a step: names are short and this runs once per candidate of every look-up.
  uint64_t h = seed_ ^ (uint64_t(name.size()) * 0x9E3779B97F4A7C15ULL);
  const char* p = name.data();
  size_t n = name.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 29;
  }
  return fmix(h);
}

std::pair<size_t, uint8_t> NameTable::record(size_t& at) const {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto b = uint8_t(blob_[at++]);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return {size_t(v >> 2), uint8_t(v & 3)};
}

NameTable NameTable::Build(const std::vector<std::pair<std::string, uint8_t>>& names) {
  NameTable t;
  if (names.empty()) return t;
  // A seed of its own per table: names that come from outside cannot be chosen to pile up.
  std::random_device rd;
  t.seed_ = (uint64_t(rd()) << 32) ^ rd();
  size_t bytes = 0;
  for (const auto& [name, flags] : names) bytes += name.size() + 2;
  t.blob_.reserve(bytes);
  t.buckets_.resize(size_t(double(names.size()) / (kSlots * kLoad)) + 1);
  for (const auto& [name, flags] : names) {
    size_t off = t.blob_.size();
    for (uint64_t v = uint64_t(name.size()) << 2 | flags;; v >>= 7) {
      t.blob_ += char((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
      if (v <= 0x7f) break;
    }
    t.blob_ += name;
    uint64_t h = t.Hash(name);
    size_t b = t.bucketOf(h);
    while (t.buckets_[b].used == kSlots) b = b + 1 == t.buckets_.size() ? 0 : b + 1;
    Bucket& bk = t.buckets_[b];
    bk.off[bk.used] = uint32_t(off);
    bk.fp[bk.used] = uint8_t(h);
    ++bk.used;
  }
  t.blob_.shrink_to_fit();
  return t;
}

uint8_t NameTable::Find(std::string_view name, uint64_t hash) const {
  if (buckets_.empty()) return 0;
  const auto fp = uint8_t(hash);
  for (size_t b = bucketOf(hash);; b = b + 1 == buckets_.size() ? 0 : b + 1) {
    const Bucket& bk = buckets_[b];
    // The slots whose fingerprint agrees, twelve bytes compared at once.
    uint64_t lo;
    uint32_t hi;
    std::memcpy(&lo, bk.fp, 8);
    std::memcpy(&hi, bk.fp + 8, 4);
    const uint64_t ones = 0x0101010101010101ULL;
    auto zeroBytes = [&](uint64_t x) { return (x - ones) & ~x & (ones << 7); };
    uint64_t m = zeroBytes(lo ^ (ones * fp)) >> 7;
    uint64_t mh = zeroBytes(uint64_t(hi ^ uint32_t(ones * fp)) | (~uint64_t(0) << 32)) >> 7;
    // A borrow may mark a byte above a true match: every mark is checked against its byte.
    uint32_t marks = 0;
    for (uint64_t x = m; x; x &= x - 1) marks |= 1u << (std::countr_zero(x) / 8);
    for (uint64_t x = mh; x; x &= x - 1) marks |= 1u << (8 + std::countr_zero(x) / 8);
    marks &= (1u << bk.used) - 1;
    for (; marks; marks &= marks - 1) {
      const auto i = size_t(std::countr_zero(marks));
      if (bk.fp[i] != fp) continue;
      size_t at = bk.off[i];
      auto [len, flags] = record(at);
      if (len == name.size() && std::memcmp(blob_.data() + at, name.data(), len) == 0) return flags;
    }
    // A bucket with room ends the search: the name would have been placed there.
    if (bk.used < kSlots) return 0;
  }
}

}  // namespace vantorel::trie
