#include "component/trie/domain_set.h"

#include <algorithm>
#include <bit>
#include <deque>

#include "component/cidr/binary.h"
#include "component/cidr/ipcidr_set.h"
#include "component/wildcard/wildcard.h"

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

// Reverses s by characters (UTF-8 sequences) into out.
void reverseRunes(std::string_view s, std::string& out) {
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

void setBit(std::vector<uint64_t>& v, size_t i) {
  while ((i >> 6) >= v.size()) v.push_back(0);
  v[i >> 6] |= uint64_t(1) << (i & 63);
}

// Position of the r-th (from 0) set bit of w; w has more than r set bits.
unsigned selectInWord(uint64_t w, unsigned r) {
  for (unsigned i = 0; i < r; ++i) w &= w - 1;
  return unsigned(std::countr_zero(w));
}

}  // namespace

std::shared_ptr<DomainSet> DomainSet::Build(std::vector<std::string> patterns) {
  std::vector<std::string> keys;
  keys.reserve(patterns.size());
  for (auto& p : patterns) {
    std::string k;
    reverseRunes(p, k);
    keys.push_back(std::move(k));
  }
  patterns.clear();
  if (keys.empty()) return nullptr;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::shared_ptr<DomainSet>(new DomainSet());
  struct QElt {
    size_t s, e, col;
  };
  std::deque<QElt> queue{{0, keys.size(), 0}};
  size_t bit = 0;
  for (size_t node = 0; !queue.empty(); ++node) {
    QElt q = queue.front();
    queue.pop_front();
    if (q.s < q.e && keys[q.s].size() == q.col) {
      setBit(set->leaves_, node);
      ++q.s;
    }
    for (size_t j = q.s; j < q.e;) {
      char c = keys[j][q.col];
      size_t start = j;
      while (j < q.e && keys[j][q.col] == c) ++j;
      queue.push_back({start, j, q.col + 1});
      set->labels_ += c;
      while ((bit >> 6) >= set->labelBitmap_.size()) set->labelBitmap_.push_back(0);
      ++bit;  // a 0 bit per edge
    }
    setBit(set->labelBitmap_, bit++);
  }
  if (set->leaves_.empty()) set->leaves_.push_back(0);
  set->leaves_.shrink_to_fit();
  set->labelBitmap_.shrink_to_fit();
  set->labels_.shrink_to_fit();
  set->buildIndex();
  return set;
}

void DomainSet::buildIndex() {
  size_t blocks = (labelBitmap_.size() + kBlockWords - 1) / kBlockWords;
  ranks_.assign(blocks + 1, 0);
  selects_.clear();
  size_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    if (w % kBlockWords == 0) ranks_[w / kBlockWords] = uint32_t(ones);
    uint64_t word = labelBitmap_[w];
    auto c = size_t(std::popcount(word));
    // Record the block of every kSelectStep-th one that falls in this word.
    size_t next = (ones + kSelectStep - 1) / kSelectStep * kSelectStep;
    for (; next < ones + c; next += kSelectStep) selects_.push_back(uint32_t(w / kBlockWords));
    ones += c;
  }
  ranks_[blocks] = uint32_t(ones);
  ones_ = ones;
  ranks_.shrink_to_fit();
  selects_.shrink_to_fit();
}

size_t DomainSet::selectIthOne(size_t k) const {
  if (k >= ones_) return npos;
  size_t b = selects_[k / kSelectStep];
  // Blocks after the sampled one until the block holding the k-th one.
  while (b + 1 < ranks_.size() - 1 && ranks_[b + 1] <= k) ++b;
  size_t left = k - ranks_[b];
  for (size_t w = b * kBlockWords; w < labelBitmap_.size(); ++w) {
    auto c = size_t(std::popcount(labelBitmap_[w]));
    if (left < c) return w * 64 + selectInWord(labelBitmap_[w], unsigned(left));
    left -= c;
  }
  return npos;
}

bool DomainSet::Has(std::string_view domain) const {
  // The key: the name reversed by characters, then lower-cased.
  char stackBuf[256];
  std::string heap;
  std::string_view key;
  if (domain.size() <= sizeof(stackBuf) && wildcard::IsLowerASCII(domain)) {
    for (size_t i = 0; i < domain.size(); ++i) stackBuf[domain.size() - 1 - i] = domain[i];
    key = std::string_view(stackBuf, domain.size());
  } else if (domain.size() <= sizeof(stackBuf)) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    if (ascii) {
      for (size_t i = 0; i < domain.size(); ++i) {
        char c = domain[i];
        stackBuf[domain.size() - 1 - i] = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
      }
      key = std::string_view(stackBuf, domain.size());
    }
  }
  if (key.data() == nullptr) {
    std::string rev;
    reverseRunes(domain, rev);
    heap = wildcard::ToLower(rev);
    key = heap;
  }

  const size_t nbits = labelBitmap_.size() * 64;
  struct Cursor {
    size_t owner, edge, index;
  };
  Cursor stack[64];
  size_t depth = 0;
  std::vector<Cursor> more;  // only for names with more than 64 "*" edges on their path

  size_t n = 0, p = 0, i = 0;
  // Goes back to the latest "*" edge that can stand for the key's next label: true when that
  // label ends the key at a leaf; false when no "*" is left; else the search resumes below it at
  // its "." edge. A dead end after a "*" or a key used up off a leaf both come back here, so every
  // "*" on the path gets its turn.
  enum class Back { Yes, No, Resumed };
  auto backtrack = [&]() -> Back {
    for (;;) {
      Cursor cur;
      if (!more.empty()) {
        cur = more.back();
        more.pop_back();
      } else if (depth) {
        cur = stack[--depth];
      } else {
        return Back::No;
      }
      size_t m = cur.edge + 1 - cur.owner;  // the node below that "*" edge
      size_t j = key.find('.', cur.index);
      if (j == std::string_view::npos) {
        if (leaf(m)) return Back::Yes;
        continue;
      }
      size_t r = firstEdge(m);
      if (r == npos) continue;
      while (r < nbits && !labelBit(r) && r - m < labels_.size() && labels_[r - m] != '.') ++r;
      if (r >= nbits || labelBit(r) || r - m >= labels_.size()) continue;
      n = m;
      p = r;
      i = j;  // the "." at i matches the edge at p right away
      return Back::Resumed;
    }
  };

  for (;;) {
    bool dead = false;
    if (i == key.size()) {
      if (leaf(n)) return true;
      dead = true;
    } else if (p >= nbits || labelBit(p) || p - n >= labels_.size()) {
      dead = true;  // no further edge here (or a body whose parts disagree)
    } else {
      const char label = labels_[p - n];
      if (label == '+') return true;  // a "+." pattern covers everything below this point
      if (label == '*') {
        if (depth < std::size(stack)) {
          stack[depth++] = {n, p, i};
        } else {
          more.push_back({n, p, i});
        }
        ++p;
      } else if (label == key[i]) {
        n = p + 1 - n;  // zeros up to and including p: the child's number
        p = firstEdge(n);
        if (p == npos) {
          dead = true;
        } else {
          ++i;
        }
      } else {
        ++p;
      }
    }
    if (!dead) continue;
    switch (backtrack()) {
      case Back::Yes: return true;
      case Back::No: return false;
      case Back::Resumed: break;
    }
  }
}

size_t DomainSet::MemoryBytes() const {
  return leaves_.capacity() * 8 + labelBitmap_.capacity() * 8 + labels_.capacity() + ranks_.capacity() * 4 +
         selects_.capacity() * 4;
}

std::vector<std::string> DomainSet::Keys() const {
  std::vector<std::string> out;
  const size_t nbits = labelBitmap_.size() * 64;
  // Depth-first over (node, key so far); the size bound guards against bodies that loop.
  std::vector<std::pair<size_t, std::string>> todo{{0, {}}};
  while (!todo.empty() && out.size() < (size_t(1) << 24)) {
    auto [n, k] = std::move(todo.back());
    todo.pop_back();
    if (leaf(n)) out.push_back(k);
    size_t p = firstEdge(n);
    if (p == npos) continue;
    for (; p < nbits && !labelBit(p) && p - n < labels_.size(); ++p) {
      if (k.size() > 4096) break;
      todo.emplace_back(p + 1 - n, k + labels_[p - n]);
    }
  }
  return out;
}

Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::istream& in) {
  namespace bin = cidr::binary;
  auto version = bin::ReadByte(in);
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail(cidr::ErrInvalidVersion());
  auto set = std::shared_ptr<DomainSet>(new DomainSet());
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
  if (auto r = readWords(set->leaves_); !r) return Fail(r.error());
  if (auto r = readWords(set->labelBitmap_); !r) return Fail(r.error());
  auto n3 = bin::ReadCount(in);
  if (!n3) return Fail(n3.error());
  constexpr size_t kChunk = 64 * 1024;
  for (int64_t left = *n3; left > 0;) {
    size_t take = std::min<size_t>(kChunk, size_t(left));
    size_t at = set->labels_.size();
    set->labels_.resize(at + take);
    if (auto r = bin::ReadFull(in, set->labels_.data() + at, take); !r) {
      return Fail(r.error().Is(bin::ErrEOF()) ? bin::ErrUnexpectedEOF() : r.error());
    }
    left -= int64_t(take);
  }
  set->labels_.shrink_to_fit();
  set->buildIndex();
  return set;
}

}  // namespace vantorel::trie
