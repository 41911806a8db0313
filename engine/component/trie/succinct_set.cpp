#include "component/trie/succinct_set.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>

#include "component/cidr/binary.h"
#include "component/cidr/ipcidr_set.h"

namespace vantorel::trie {

namespace {

// Length of the UTF-8 sequence starting with b; a stray continuation byte or an invalid lead
// stands alone, so any text reverses without loss.
size_t seqLen(uint8_t b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  return 1;
}

void setBit(std::vector<uint64_t>& v, size_t i) {
  while ((i >> 6) >= v.size()) v.push_back(0);
  v[i >> 6] |= uint64_t(1) << (i & 63);
}

// Position of the r-th (from 0) set bit of w; w has more than r set bits. Whole bytes are
// skipped by their counts first.
unsigned selectInWord(uint64_t w, unsigned r) {
  unsigned base = 0;
  for (;;) {
    auto c = unsigned(std::popcount(w & 0xFF));
    if (r < c) break;
    r -= c;
    w >>= 8;
    base += 8;
  }
  for (unsigned i = 0; i < r; ++i) w &= w - 1;
  return base + unsigned(std::countr_zero(w));
}

}  // namespace

void ReverseRunes(std::string_view s, std::string& out) {
  out.resize(s.size());
  size_t w = s.size();
  for (size_t i = 0; i < s.size();) {
    size_t n = seqLen(uint8_t(s[i]));
    if (i + n > s.size()) n = 1;
    for (size_t k = 1; k < n; ++k) {
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    w -= n;
    std::copy_n(s.data() + i, n, out.data() + w);
    i += n;
  }
}

SuccinctSet SuccinctSet::Build(const std::vector<std::string>& keys) {
  SuccinctSet set;
  struct QElt {
    size_t s, e, col;
  };
  std::deque<QElt> queue{{0, keys.size(), 0}};
  size_t bit = 0;
  for (size_t node = 0; !queue.empty(); ++node) {
    QElt q = queue.front();
    queue.pop_front();
    if (q.s < q.e && keys[q.s].size() == q.col) {
      setBit(set.leaves_, node);
      ++q.s;
    }
    for (size_t j = q.s; j < q.e;) {
      char c = keys[j][q.col];
      size_t start = j;
      while (j < q.e && keys[j][q.col] == c) ++j;
      queue.push_back({start, j, q.col + 1});
      set.labels_ += c;
      while ((bit >> 6) >= set.labelBitmap_.size()) set.labelBitmap_.push_back(0);
      ++bit;  // a 0 bit per edge
    }
    setBit(set.labelBitmap_, bit++);
  }
  if (set.leaves_.empty()) set.leaves_.push_back(0);
  set.leaves_.shrink_to_fit();
  set.labelBitmap_.shrink_to_fit();
  set.labels_.shrink_to_fit();
  set.buildIndex();
  return set;
}

void SuccinctSet::buildIndex() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  size_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = uint32_t(ones);
    auto c = size_t(std::popcount(labelBitmap_[w]));
    // Record the word of every kSelectStep-th one that falls in this word.
    size_t next = (ones + kSelectStep - 1) / kSelectStep * kSelectStep;
    for (; next < ones + c; next += kSelectStep) selects_.push_back(uint32_t(w));
    ones += c;
  }
  ranks_[labelBitmap_.size()] = uint32_t(ones);
  ones_ = ones;
  ranks_.shrink_to_fit();
  selects_.shrink_to_fit();
}

size_t SuccinctSet::selectIthOne(size_t k) const {
  if (k >= ones_) return npos;
  // From the sampled word, the few words up to the one holding the k-th one.
  size_t w = selects_[k / kSelectStep];
  while (ranks_[w + 1] <= k) ++w;
  return w * 64 + selectInWord(labelBitmap_[w], unsigned(k - ranks_[w]));
}

bool SuccinctSet::HasKey(std::string_view key) const {
  const size_t nbits = labelBitmap_.size() * 64;
  // End of the edges that start at p: the next one bit, clamped to the labels that exist.
  auto edgesEnd = [&](size_t p, size_t owner) -> size_t {
    size_t end = nbits;
    size_t w = p >> 6;
    if (uint64_t x = labelBitmap_[w] >> (p & 63)) {
      end = p + size_t(std::countr_zero(x));
    } else {
      for (++w; w < labelBitmap_.size(); ++w) {
        if (labelBitmap_[w]) {
          end = w * 64 + size_t(std::countr_zero(labelBitmap_[w]));
          break;
        }
      }
    }
    return std::min(end, labels_.size() + owner);
  };
  // The edge of node n among [p, end) whose label is c, or npos.
  auto findEdge = [&](size_t n, size_t p, size_t end, char c) -> size_t {
    if (p >= end) return npos;
    auto* at = static_cast<const char*>(std::memchr(labels_.data() + (p - n), c, end - p));
    return at ? size_t(at - labels_.data()) + n : npos;
  };

  struct Cursor {
    size_t owner, edge, index;
  };
  Cursor stack[64];
  size_t depth = 0;
  std::vector<Cursor> more;  // only for names with more than 64 "*" edges on their path

  size_t n = 0, p = 0, i = 0;
  for (;;) {
    bool dead = false;
    if (i == key.size()) {
      if (leaf(n)) return true;
      dead = true;
    } else if (p == npos || p >= nbits || labelBit(p) || p - n >= labels_.size()) {
      dead = true;  // no edge here (or a body whose parts disagree)
    } else {
      const size_t end = edgesEnd(p, n);
      // "*" and "+" sort before every other label byte, so they lead the node's edges.
      size_t q = p;
      for (; q < end && (labels_[q - n] == '*' || labels_[q - n] == '+'); ++q) {
        if (labels_[q - n] == '+') return true;  // a "+." pattern covers everything below here
        if (depth < std::size(stack)) {
          stack[depth++] = {n, q, i};
        } else {
          more.push_back({n, q, i});
        }
      }
      size_t e = findEdge(n, q, end, key[i]);
      if (e == npos) {
        dead = true;
      } else {
        n = e + 1 - n;  // zeros up to and including e: the child's number
        p = firstEdge(n);
        ++i;
      }
    }
    if (!dead) continue;

    // Go back to the latest "*" edge that can stand for the key's next label: done when that
    // label ends the key at a leaf, else resume below the "*" through its "." edge. A dead end
    // after a "*" or a key used up off a leaf both come here, so every "*" on the path gets its
    // turn before the answer is no.
    for (;;) {
      Cursor cur;
      if (!more.empty()) {
        cur = more.back();
        more.pop_back();
      } else if (depth) {
        cur = stack[--depth];
      } else {
        return false;
      }
      size_t m = cur.edge + 1 - cur.owner;  // the node below that "*" edge
      size_t j = key.find('.', cur.index);
      if (j == std::string_view::npos) {
        if (leaf(m)) return true;
        continue;
      }
      size_t r = firstEdge(m);
      if (r == npos || r >= nbits || labelBit(r) || r - m >= labels_.size()) continue;
      size_t dot = findEdge(m, r, edgesEnd(r, m), '.');
      if (dot == npos) continue;
      n = dot + 1 - m;
      p = firstEdge(n);
      i = j + 1;
      break;
    }
  }
}

size_t SuccinctSet::MemoryBytes() const {
  return leaves_.capacity() * 8 + labelBitmap_.capacity() * 8 + labels_.capacity() + ranks_.capacity() * 4 +
         selects_.capacity() * 4;
}

std::optional<std::vector<std::string>> SuccinctSet::Keys() const {
  // Each edge position belongs to one node and leads to one child, so the walk is a tree; the
  // bounds only keep a body shaped as one long chain of leaves from listing quadratic bytes.
  constexpr size_t kMaxKey = 4096, kMaxKeys = size_t(1) << 24;
  const size_t maxBytes = std::max<size_t>(size_t(64) << 20, labels_.size() * 32);
  std::vector<std::string> out;
  size_t bytes = 0;
  const size_t nbits = labelBitmap_.size() * 64;
  std::vector<std::pair<size_t, std::string>> todo{{0, {}}};
  while (!todo.empty()) {
    auto [n, k] = std::move(todo.back());
    todo.pop_back();
    if (leaf(n)) {
      bytes += k.size();
      if (out.size() == kMaxKeys || bytes > maxBytes) return std::nullopt;
      out.push_back(k);
    }
    size_t p = firstEdge(n);
    if (p == npos) continue;
    // A node's edges ascend by byte in every body this system or another tool builds, and no
    // domain has a byte below "*": the walk relies on both ("*" and "+" lead, one edge per
    // byte), so a body without them is not listed.
    int prev = -1;
    for (; p < nbits && !labelBit(p) && p - n < labels_.size(); ++p) {
      int c = uint8_t(labels_[p - n]);
      if (k.size() == kMaxKey || c <= prev || c < '*') return std::nullopt;
      prev = c;
      if (c == '+') {
        // The walk answers yes at a "+" edge and never goes below it: that is the key, whatever
        // (even nothing) a body from elsewhere put beneath.
        bytes += k.size() + 1;
        if (out.size() == kMaxKeys || bytes > maxBytes) return std::nullopt;
        out.push_back(k + '+');
        continue;
      }
      todo.emplace_back(p + 1 - n, k + labels_[p - n]);
    }
  }
  return out;
}

void SuccinctSet::WriteBin(std::ostream& out) const {
  auto u64 = [&](uint64_t v) {
    for (int i = 7; i >= 0; --i) out.put(char((v >> (i * 8)) & 0xff));
  };
  out.put(1);
  u64(leaves_.size());
  for (auto w : leaves_) u64(w);
  u64(labelBitmap_.size());
  for (auto w : labelBitmap_) u64(w);
  u64(labels_.size());
  out.write(labels_.data(), std::streamsize(labels_.size()));
}

Result<SuccinctSet> SuccinctSet::Read(std::istream& in) {
  namespace bin = cidr::binary;
  auto version = bin::ReadByte(in);
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail(cidr::ErrInvalidVersion());
  SuccinctSet set;
  // Counts carry no bound: words are appended as the data proves them, never reserved up front.
  auto readWords = [&](std::vector<uint64_t>& out) -> Result<void> {
    auto n = bin::ReadCount(in);
    if (!n) return Fail(n.error());
    for (int64_t i = 0; i < *n; ++i) {
      auto w = bin::ReadU64(in);
      if (!w) return Fail(w.error());
      out.push_back(*w);
    }
    out.shrink_to_fit();
    return {};
  };
  if (auto r = readWords(set.leaves_); !r) return Fail(r.error());
  if (auto r = readWords(set.labelBitmap_); !r) return Fail(r.error());
  auto n3 = bin::ReadCount(in);
  if (!n3) return Fail(n3.error());
  constexpr size_t kChunk = 64 * 1024;
  for (int64_t left = *n3; left > 0;) {
    size_t take = std::min<size_t>(kChunk, size_t(left));
    size_t at = set.labels_.size();
    set.labels_.resize(at + take);
    if (auto r = bin::ReadFull(in, set.labels_.data() + at, take); !r) {
      return Fail(r.error().Is(bin::ErrEOF()) ? bin::ErrUnexpectedEOF() : r.error());
    }
    left -= int64_t(take);
  }
  set.labels_.shrink_to_fit();
  set.buildIndex();
  return set;
}

}  // namespace vantorel::trie
