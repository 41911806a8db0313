#pragma once
// The keystreams of the unauthenticated stream methods: an object XORs its keystream into data
// and keeps its position between calls.

#include <cstddef>
#include <memory>
#include <span>

#include "common/error.h"

namespace vantorel::shadowsocks::crypto {

class Keystream {
 public:
  virtual ~Keystream() = default;
  // dst[i] = src[i] ^ keystream, n bytes; dst may equal src.
  virtual void XOR(std::byte* dst, const std::byte* src, size_t n) = 0;
};
using KeystreamPtr = std::unique_ptr<Keystream>;

enum class StreamKind {
  AesCtr,        // IV = initial counter block (16)
  AesCfb,        // CFB with 16-byte segments; the decrypting side differs from the encrypting one
  Rc4Md5,        // RC4 keyed with MD5(key || IV), IV 16
  ChaCha20,      // Bernstein's ChaCha20, 8-byte nonce, 64-bit counter
  ChaCha20IETF,  // RFC 8439, 12-byte nonce
  XChaCha20,     // 24-byte nonce
};

size_t StreamIVSize(StreamKind kind);
// The key has been checked by the caller (AES 16/24/32, ChaCha 32, RC4-MD5 any), the IV has
// StreamIVSize bytes.
Result<KeystreamPtr> NewKeystream(StreamKind kind, std::span<const std::byte> key, std::span<const std::byte> iv,
                                  bool decrypt);
// Plain RC4 keyed with `key` (ShadowsocksR's auth_chain payloads).
Result<KeystreamPtr> NewRC4(std::span<const std::byte> key);

}  // namespace vantorel::shadowsocks::crypto
