#pragma once
// The small primitives of the VMess wire format: the nested-HMAC key derivation, the SHAKE128
// stream that draws chunk masks and padding, FNV-1a, and the digests and single-block AES the
// headers use. Digests and ciphers come from OpenSSL; the KDF and SHAKE are our own because
// OpenSSL's HMAC cannot take another HMAC as its hash and OpenSSL 3.0 cannot squeeze a XOF twice.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

namespace vantorel::vmess {

using Bytes16 = std::array<std::byte, 16>;
using Bytes32 = std::array<std::byte, 32>;

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// OpenSSL's view of our bytes.
inline unsigned char* u8(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* u8(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// FNV-1a, 32 bits (offset basis 0x811c9dc5, prime 16777619).
uint32_t Fnv1a32(std::span<const std::byte> data);
// CRC-32 (IEEE), zlib's.
uint32_t Crc32(std::span<const std::byte> data);
Bytes16 Md5(std::initializer_list<std::span<const std::byte>> parts);
Bytes32 Sha256(std::span<const std::byte> data);
Bytes16 HmacMd5(std::span<const std::byte> key, std::span<const std::byte> data);
// One AES-128 block, encrypted or decrypted in place.
void Aes128Block(const Bytes16& key, std::byte* block, bool decrypt);

// A hash with a 64-byte block, fed in pieces (the interface the nested HMAC is built on).
class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Update(std::span<const std::byte> data) = 0;
  // Writes the 32-byte digest; the object is not used afterwards.
  virtual void Final(std::byte* out) = 0;
};

// The VMess key derivation: HMAC-SHA256 keyed "VMess AEAD KDF" at the root, then for each path
// element an HMAC keyed with it whose hash is the previous level; the result is the last level
// over `key`.
Bytes32 VmessKdf(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> path);
// The first 16 (key) or 12 (nonce) bytes of VmessKdf.
Bytes16 Kdf16(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> path);
std::array<std::byte, 12> Kdf12(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> path);

// SHAKE128 (FIPS 202) as a stream: absorb the seed once, then squeeze any number of times.
class Shake128 {
 public:
  explicit Shake128(std::span<const std::byte> seed);
  void Squeeze(std::byte* out, size_t n);
  // The next two bytes, big-endian.
  uint16_t Next16() {
    std::byte b[2];
    Squeeze(b, 2);
    return static_cast<uint16_t>(std::to_integer<unsigned>(b[0]) << 8 | std::to_integer<unsigned>(b[1]));
  }

 private:
  static constexpr size_t kRate = 168;
  void permute();
  uint64_t st_[25] = {};
  size_t pos_ = kRate;  // bytes of the current block already squeezed
};

// The 32-byte ChaCha20-Poly1305 key of a 16-byte VMess key: MD5(k) || MD5(MD5(k)).
Bytes32 ChaChaKey(std::span<const std::byte> k);

}  // namespace vantorel::vmess
