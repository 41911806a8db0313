#pragma once
// The AEADs behind the Shadowsocks methods, behind one small interface so the framing code seals
// and opens in place without knowing which library does the work. One object serves one key; it
// keeps its library contexts, so a connection sets the key up once and pays only per message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

namespace vantorel::shadowsocks::crypto {

// Every AEAD here has a 16-byte tag.
inline constexpr size_t kTagSize = 16;
// The largest nonce of any AEAD here (AEGIS-256).
inline constexpr size_t kMaxNonceSize = 32;

class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  // Seals data[0, n) in place and writes the tag to data[n, n + 16).
  virtual void Seal(const uint8_t* nonce, std::byte* data, size_t n) = 0;
  // Opens data[0, n) (ciphertext then tag, n >= 16) in place into data[0, n - 16); false when the
  // tag does not match (the plaintext bytes are then not to be used).
  virtual bool Open(const uint8_t* nonce, std::byte* data, size_t n) = 0;
};
using AeadPtr = std::unique_ptr<Aead>;

enum class AeadKind {
  AesGcm,             // 12-byte nonce; key 16, 24 or 32
  AesCcm,             // 12-byte nonce, 16-byte tag; key 16, 24 or 32
  ChaCha20Poly1305,   // RFC 8439, 12-byte nonce
  XChaCha20Poly1305,  // 24-byte nonce
  ChaCha8Poly1305,    // RFC 8439 construction with 8 ChaCha rounds, 12-byte nonce
  LeaGcm,             // LEA block cipher in GCM mode, 12-byte nonce; key 16, 24 or 32
  Rabbit128Poly1305,  // Rabbit with Poly1305, 8-byte nonce; key 16
  Aez384,             // AEZ, 16-byte nonce; key 48
  DeoxysII256,        // Deoxys-II-256-128, 15-byte nonce; key 32
  XChaCha8Poly1305,   // its 24-byte nonce form, 8 rounds in HChaCha too
  AesGcmSiv,          // RFC 8452, 12-byte nonce; key 16 or 32
  Aegis128L,          // 16-byte key and nonce
  Aegis256,           // 32-byte key and nonce
  Ascon128,           // 16-byte key and nonce
  Ascon128a,          // 16-byte key and nonce
};

// The key size an AEAD needs, or 0 when it takes several (AES and LEA: 16, 24 or 32; AES-GCM-SIV 16 or 32).
size_t AeadKeySize(AeadKind kind);

// "crypto/aes: invalid key size %d" for AES keys of other lengths; KeySizeError-like text
// "key size error: need 32 bytes" for the ChaCha family.
Result<AeadPtr> NewAead(AeadKind kind, std::span<const std::byte> key);
// ChaCha8-Poly1305 with a 32-byte key (own keystream, chacha8_poly1305.cpp).
AeadPtr NewChaCha8Poly1305(std::span<const std::byte> key);
// Makers behind the kinds of the same names; the key length has been checked.
AeadPtr NewLeaGcm(std::span<const std::byte> key);
AeadPtr NewRabbitPoly1305(std::span<const std::byte> key);
AeadPtr NewAez(std::span<const std::byte> key);
AeadPtr NewDeoxysII(std::span<const std::byte> key);
// The GCM wrapper of NewLeaGcm over AES, so tests can hold it against OpenSSL's AES-GCM.
AeadPtr NewAesGcmOverCryptoppForTest(std::span<const std::byte> key);
AeadPtr NewXChaCha8Poly1305(std::span<const std::byte> key);
// libgcrypt told once that the process is done configuring it (its secure memory, locked pages
// for keys, is not used: the handles wipe their keys on close); false when it is older than 1.10.
bool GcryptReady();
// AES-GCM with a 16-, 24- or 32-byte key through libgcrypt, or null where libgcrypt has no vector
// AES path (OpenSSL is then the faster one) (gcrypt.cpp).
AeadPtr NewVectorAesGcm(std::span<const std::byte> key);
// AES-GCM through OpenSSL whichever the processor, so tests hold both paths against a reference.
AeadPtr NewOpenSslAesGcmForTest(std::span<const std::byte> key);
// AES-GCM-SIV with a 16- or 32-byte key (libgcrypt, gcrypt.cpp).
Result<AeadPtr> NewAesGcmSiv(std::span<const std::byte> key);
// AEGIS-128L or AEGIS-256 with a key of the right size (aegis.cpp). The methods use 16-byte tags;
// tagLen 32 gives AEGIS's full 32-byte tag, which seals and opens with 32-byte tags.
// `portable` forces the fallback without AES instructions (for tests).
AeadPtr NewAegis(AeadKind kind, std::span<const std::byte> key, size_t tagLen = kTagSize, bool portable = false);
// Ascon-128 and Ascon-128a with a 16-byte key (ascon.cpp).
AeadPtr NewAscon128(std::span<const std::byte> key);
AeadPtr NewAscon128a(std::span<const std::byte> key);

}  // namespace vantorel::shadowsocks::crypto
