/*
 * Computes BLAKE3 as a stream: input fills 64-byte blocks, blocks chain into 1024-byte chunks, and
 * finished chunks are joined pairwise into a binary tree. Update buffers input and pushes a
 * completed chunk onto a stack of subtree values, where pushChunkCV joins subtrees of equal size.
 * The last block is held back until more input proves that it is not the end, since the final node
 * needs its own flags. Finalize builds that node from the buffered block, folds in the stack and
 * expands the root to the requested length, leaving the hasher unchanged.
 */
#include "component/crypto/blake3.h"

#include <cstring>

namespace vantorel::crypto {
namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;
constexpr size_t kChunkLen = 1024;

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The first 8 words of out are the chaining value; all 16 serve as root output. out must not
// overlap cv, because out[i] is written before cv[i] is read.
void compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t blockLen, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    uint32_t(counter),
                    uint32_t(counter >> 32),
                    blockLen,
                    flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The message words are reordered between rounds only; after the seventh nothing reads them.
    if (r < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void wordsOf(const uint8_t* p, size_t n, uint32_t* w) {
  // Assembles little-endian words whatever the host's byte order; a tail shorter than 4 bytes
  // would be dropped, and callers pass 64 or 32.
  for (size_t i = 0; i < n / 4; ++i) {
    w[i] =
        uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 | uint32_t(p[4 * i + 3]) << 24;
  }
}

// The node whose output is still to be taken: a chunk's last block or a parent.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;
  void ChainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    compress(cv, block, counter, blockLen, flags, full);
    std::memcpy(out, full, 32);
  }
  void Root(std::span<std::byte> out) const {
    uint64_t ctr = 0;
    size_t done = 0;
    // Each pass raises the counter and yields 64 bytes: an output of 100 bytes takes two passes
    // and 36 bytes of the second. A shorter output is therefore a prefix of a longer one.
    while (done < out.size()) {
      uint32_t w[16];
      compress(cv, block, ctr++, blockLen, flags | kRoot, w);
      for (size_t i = 0; i < 64 && done < out.size(); ++i, ++done) out[done] = std::byte(w[i / 4] >> (8 * (i % 4)));
    }
  }
};

Output parentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o{};
  // A parent starts from the key, not from a child's value; both children go into the block, and
  // swapping them would change the hash.
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.blockLen = 64;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  resetChunk(0);
}

// Hashes the context to 32 bytes and uses them as the key of the returned hasher, which then
// expects the key material through Update.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 h(kIV, kDeriveKeyContext);
  h.Update(std::as_bytes(std::span(context.data(), context.size())));
  std::byte ck[32];
  h.Finalize(ck);
  uint32_t key[8];
  wordsOf(reinterpret_cast<const uint8_t*>(ck), 32, key);
  return Blake3(key, kDeriveKeyMaterial);
}

void Blake3::resetChunk(uint64_t counter) {
  chunk_ = Chunk{};
  std::memcpy(chunk_.cv, key_, sizeof key_);
  chunk_.counter = counter;
  chunk_.flags = flags_;
}

void Blake3::chunkUpdate(const uint8_t* p, size_t n) {
  while (n > 0) {
    // A full block is compressed only once more input is waiting, so it cannot be the chunk's last
    // and needs no kChunkEnd. Clearing the buffer afterwards keeps a short final block padded with
    // zeros.
    if (chunk_.blockLen == 64) {
      uint32_t w[16], out[16];
      wordsOf(chunk_.block, 64, w);
      compress(chunk_.cv, w, chunk_.counter, 64, chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u), out);
      std::memcpy(chunk_.cv, out, 32);
      ++chunk_.blocksCompressed;
      std::memset(chunk_.block, 0, 64);
      chunk_.blockLen = 0;
    }
    size_t take = std::min<size_t>(64 - chunk_.blockLen, n);
    std::memcpy(chunk_.block + chunk_.blockLen, p, take);
    chunk_.blockLen += static_cast<uint32_t>(take);
    p += take;
    n -= take;
  }
}

// totalChunks includes the chunk being pushed and must not be 0, or the loop would not end. After
// three chunks the stack holds the pair 1-2 and chunk 3; the fourth (binary 100) merges twice and
// leaves one entry.
void Blake3::pushChunkCV(const uint32_t cv[8], uint64_t totalChunks) {
  uint32_t cur[8];
  std::memcpy(cur, cv, 32);
  // Merge completed subtrees: one merge per trailing zero bit of the chunk count.
  while ((totalChunks & 1) == 0) {
    parentOutput(stack_[--stackLen_], cur, key_, flags_).ChainingValue(cur);
    totalChunks >>= 1;
  }
  std::memcpy(stack_[stackLen_++], cur, 32);
}

void Blake3::Update(std::span<const std::byte> in) {
  auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  while (n > 0) {
    // A full chunk is closed only when further bytes arrive; until then it may be the root, which
    // has to be compressed with kRoot.
    if (chunk_.Len() == kChunkLen) {
      uint32_t w[16];
      wordsOf(chunk_.block, 64, w);
      Output o{};
      std::memcpy(o.cv, chunk_.cv, 32);
      std::memcpy(o.block, w, 64);
      o.counter = chunk_.counter;
      o.blockLen = chunk_.blockLen;
      o.flags = chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u) | kChunkEnd;
      uint32_t cv[8];
      o.ChainingValue(cv);
      uint64_t total = chunk_.counter + 1;
      pushChunkCV(cv, total);
      resetChunk(total);
    }
    size_t take = std::min(kChunkLen - chunk_.Len(), n);
    chunkUpdate(p, take);
    p += take;
    n -= take;
  }
}

void Blake3::Finalize(std::span<std::byte> out) const {
  Output o{};
  std::memcpy(o.cv, chunk_.cv, 32);
  wordsOf(chunk_.block, 64, o.block);
  o.counter = chunk_.counter;
  o.blockLen = chunk_.blockLen;
  o.flags = chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u) | kChunkEnd;
  // Folds from the top of the stack, the smallest and most recent subtree, always as the left
  // child. For 2500 bytes, two chunks are one stack entry and the remaining 452 bytes are its
  // right sibling, so one parent becomes the root.
  for (size_t i = stackLen_; i > 0; --i) {
    uint32_t cv[8];
    o.ChainingValue(cv);
    o = parentOutput(stack_[i - 1], cv, key_, flags_);
  }
  o.Root(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const std::byte> material, std::span<std::byte> out) {
  auto h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace vantorel::crypto
