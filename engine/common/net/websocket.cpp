/*
 * Masks WebSocket payloads in place and derives the handshake's accept value; the two jobs share
 * no state. Masking works through the data in falling strides, then one 4-byte step, then single
 * bytes, so the key has to rotate only in the last stage. The accept value is built in one stack
 * buffer that holds the hash input and then its digest.
 */
#include "common/net/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vantorel::net {
namespace {

inline uint64_t load64(const std::byte* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(std::byte* p, uint64_t v) { std::memcpy(p, &v, 8); }

// XORs n bytes (a multiple of 8) word by word.
inline void maskWords(std::byte* p, size_t n, uint64_t k) {
  for (size_t i = 0; i < n; i += 8) store64(p + i, load64(p + i) ^ k);
}

}  // namespace

void MaskWebSocket(uint32_t key, std::span<std::byte> data) {
  static_assert(std::endian::native == std::endian::little, "word masking assumes little-endian");
  std::byte* p = data.data();
  size_t n = data.size();
  if (n >= 8) {
    // Both halves hold the key, so each 8-byte word starts again at key byte 0.
    uint64_t k = static_cast<uint64_t>(key) << 32 | key;
    for (size_t block : {128u, 64u, 32u, 16u, 8u}) {
      while (n >= block) {
        maskWords(p, block, k);
        p += block;
        n -= block;
      }
    }
  }
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    v ^= key;
    std::memcpy(p, &v, 4);
    p += 4;
    n -= 4;
  }
  // Earlier steps consumed multiples of 4, so this tail of at most 3 bytes also starts at key byte
  // 0.
  for (size_t i = 0; i < n; ++i) {
    p[i] ^= static_cast<std::byte>(key & 0xff);
    key = key >> 8 | key << 24;
  }
}

std::string GetWebSocketSecAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char scratch[80] = {};  // 60 bytes of input, then the 20-byte digest
  std::memcpy(scratch, key.data(), std::min<size_t>(key.size(), 24));
  std::memcpy(scratch + 24, kGUID.data(), kGUID.size());
  unsigned int len = 0;
  EVP_Digest(scratch, 60, scratch + 60, &len, EVP_sha1(), nullptr);
  std::string out(28, '\0');
  // The NUL lands on the string's own terminator, out.data()[28], where writing '\0' is allowed.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), scratch + 60, 20);  // 28 chars + NUL
  return out;
}

}  // namespace vantorel::net
