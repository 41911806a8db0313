#pragma once
// The salted AEAD construction of Shadowsocks: a cipher maker turns a per-direction salt into an
// AEAD keyed with the subkey HKDF-SHA1(psk, salt, "ss-subkey").

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::shadowaead {

// "key size error: need N bytes"
Error KeySizeError(size_t n);

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
  virtual Result<crypto::AeadPtr> Encrypter(std::span<const std::byte> salt) const = 0;
  virtual Result<crypto::AeadPtr> Decrypter(std::span<const std::byte> salt) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// Makers over a pre-shared key (kept as given). AES takes 16, 24 or 32 bytes (AES-GCM-SIV 16 or
// 32; else the AES key-size error); the others exactly their key size (else KeySizeError): 32
// for ChaCha and AEGIS-256, 16 for AEGIS-128L and Ascon.
Result<CipherPtr> AESGCM(std::vector<std::byte> psk);
Result<CipherPtr> AESCCM(std::vector<std::byte> psk);
Result<CipherPtr> Chacha20Poly1305(std::vector<std::byte> psk);
Result<CipherPtr> XChacha20Poly1305(std::vector<std::byte> psk);
Result<CipherPtr> Chacha8Poly1305(std::vector<std::byte> psk);
// LEA-GCM takes 16, 24 or 32 bytes ("crypto/lea: invalid key size N"); the others exactly their
// size: Rabbit-Poly1305 16, AEZ 48, Deoxys-II 32 (else KeySizeError).
Result<CipherPtr> LeaGCM(std::vector<std::byte> psk);
Result<CipherPtr> Rabbit128Poly1305(std::vector<std::byte> psk);
Result<CipherPtr> Aez384(std::vector<std::byte> psk);
Result<CipherPtr> DeoxysII256(std::vector<std::byte> psk);
Result<CipherPtr> XChacha8Poly1305(std::vector<std::byte> psk);
Result<CipherPtr> AESGCMSIV(std::vector<std::byte> psk);
Result<CipherPtr> Aegis128L(std::vector<std::byte> psk);
Result<CipherPtr> Aegis256(std::vector<std::byte> psk);
Result<CipherPtr> Ascon128(std::vector<std::byte> psk);
Result<CipherPtr> Ascon128a(std::vector<std::byte> psk);

}  // namespace vantorel::shadowsocks::shadowaead
