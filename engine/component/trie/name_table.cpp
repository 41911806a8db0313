#include "component/trie/name_table.h"

#include <bit>
#include <cstring>
#include <random>

namespace vantorel::trie {

namespace {

constexpr double kLoad = 0.8;  // of the buckets' entry bytes: a bucket holds about four names

}  // namespace

size_t NameTable::longLength(size_t& at) const {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto b = uint8_t(blob_[at++]);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return size_t(v);
}

NameTable NameTable::Build(const std::vector<std::pair<std::string, uint8_t>>& names) {
  NameTable t;
  if (names.empty()) return t;
  // A seed of its own per table: names that come from outside cannot be chosen to pile up.
  std::random_device rd;
  t.seed_ = (uint64_t(rd()) << 32) ^ rd();
  size_t bytes = 0;
  for (const auto& [name, flags] : names) bytes += name.size() <= kInline ? 2 + name.size() : 6;
  size_t n = size_t(double(bytes) / (double(kBucket - 1) * kLoad)) + 1;
  while (!t.place(names, n)) n += n / 4 + 1;
  t.filter_.assign(names.size() / 8 + 1, 0);
  for (const auto& [name, flags] : names) {
    const uint64_t h = t.Hash(name);
    t.filter_[size_t((h & 0xffffffffULL) * t.filter_.size() >> 32)] |=
        uint64_t(1) << (h >> 32 & 63) | uint64_t(1) << (h >> 40 & 63);
  }
  t.blob_.shrink_to_fit();
  return t;
}

bool NameTable::place(const std::vector<std::pair<std::string, uint8_t>>& names, size_t n) {
  buckets_.assign(n, Bucket{});
  blob_.clear();
  for (const auto& [name, flags] : names) {
    const uint64_t h = Hash(name);
    const bool inlined = name.size() <= kInline;
    const size_t payload = inlined ? name.size() : 4;
    size_t b = bucketOf(h);
    // Linear probing over whole buckets; each bucket passed is flagged so look-ups go on past it.
    for (size_t tries = 1; !fits(buckets_[b], payload); ++tries) {
      if (tries == n) return false;
      buckets_[b].b[0] |= kOverflow;
      b = b + 1 == n ? 0 : b + 1;
    }
    uint8_t* bk = buckets_[b].b;
    const size_t c = bk[0] & kCountMask;
    const size_t end = kBucket - payloadBytes(bk, c);
    // The metadata bytes move up one to make room for the new fingerprint.
    std::memmove(bk + 2 + c, bk + 1 + c, c);
    bk[1 + c] = uint8_t(h);
    bk[2 + 2 * c] = uint8_t((inlined ? name.size() : kLong) << 2 | flags);
    if (inlined) {
      std::memcpy(bk + end - payload, name.data(), name.size());
    } else {
      const auto off = uint32_t(blob_.size());
      std::memcpy(bk + end - payload, &off, 4);
      for (uint64_t v = name.size();; v >>= 7) {
        blob_ += char((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        if (v <= 0x7f) break;
      }
      blob_ += name;
    }
    bk[0] = uint8_t((bk[0] & kOverflow) | (c + 1));
  }
  // A bucket that never overflowed ends every search.
  for (const Bucket& bk : buckets_) {
    if (!(bk.b[0] & kOverflow)) return true;
  }
  return false;
}

uint8_t NameTable::Find(std::string_view name, uint64_t hash) const {
  if (buckets_.empty()) return 0;
  const auto fp = uint8_t(hash);
  const size_t n = name.size();
  const uint64_t ones = 0x0101010101010101ULL;
  auto zeroBytes = [&](uint64_t x) { return (x - ones) & ~x & (ones << 7); };
  size_t b = bucketOf(hash);
  for (size_t left = buckets_.size(); left; --left) {
    const uint8_t* p = buckets_[b].b;
    const size_t c = p[0] & kCountMask;
    // The entries whose fingerprint agrees, eight compared at once; a borrow may mark a byte
    // above a true match, so each mark is checked against its byte.
    for (size_t w = 0; w < c; w += 8) {
      uint64_t word;
      std::memcpy(&word, p + 1 + w, 8);
      uint64_t m = zeroBytes(word ^ (ones * fp)) >> 7;
      if (c - w < 8) m &= (uint64_t(1) << (8 * (c - w))) - 1;
      for (; m; m &= m - 1) {
        const size_t i = w + size_t(std::countr_zero(m)) / 8;
        if (p[1 + i] != fp) continue;
        const uint8_t meta = p[1 + c + i];
        const size_t len = meta >> 2;
        if (len != n && !(len == kLong && n > kInline)) continue;
        const uint8_t* at = p + kBucket - payloadBytes(p, i + 1);
        if (len != kLong) {
          if (std::memcmp(at, name.data(), n) == 0) return meta & 3;
          continue;
        }
        uint32_t off;
        std::memcpy(&off, at, 4);
        size_t pos = off;
        if (longLength(pos) == n && std::memcmp(blob_.data() + pos, name.data(), n) == 0) return meta & 3;
      }
    }
    if (!(p[0] & kOverflow)) return 0;
    b = b + 1 == buckets_.size() ? 0 : b + 1;
  }
  return 0;
}

}  // namespace vantorel::trie
