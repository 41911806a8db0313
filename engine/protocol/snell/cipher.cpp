/*
 * Derives Snell's AEAD keys and offers them to the Shadowsocks chunk stream as a cipher. Sending
 * and receiving both go through make, so one salt gives one key in either direction. Nothing is
 * cached: Argon2id runs again on each call.
 */
#include "protocol/snell/cipher.h"

#include <argon2.h>

namespace vantorel::snell {

Result<std::array<std::byte, 32>> DeriveKey(std::span<const std::byte> psk, std::span<const std::byte> salt) {
  std::array<std::byte, 32> out{};
  // Argon2 itself rejects a salt shorter than 8 bytes, which comes back as an error here.
  int rc = argon2id_hash_raw(3, 8, 1, psk.data(), psk.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Fail(Errorf("snell key derivation: %s", argon2_error_message(rc)));
  return out;
}

namespace {

class Cipher final : public shadowsocks::shadowaead::Cipher {
 public:
  Cipher(std::vector<std::byte> psk, bool chacha) : psk_(std::move(psk)), chacha_(chacha) {}
  size_t KeySize() const override { return chacha_ ? 32 : 16; }
  size_t SaltSize() const override { return kSaltSize; }
  Result<shadowsocks::crypto::AeadPtr> Encrypter(std::span<const std::byte> salt) const override { return make(salt); }
  Result<shadowsocks::crypto::AeadPtr> Decrypter(std::span<const std::byte> salt) const override { return make(salt); }

 private:
  Result<shadowsocks::crypto::AeadPtr> make(std::span<const std::byte> salt) const {
    auto k = DeriveKey(psk_, salt);
    if (!k) return Fail(k.error());
    auto kind = chacha_ ? shadowsocks::crypto::AeadKind::ChaCha20Poly1305 : shadowsocks::crypto::AeadKind::AesGcm;
    // The derived key has 32 bytes: ChaCha20-Poly1305 uses them all, while AES-GCM gets the first
    // 16, which makes it AES-128.
    return shadowsocks::crypto::NewAead(kind, std::span(*k).first(KeySize()));
  }

  std::vector<std::byte> psk_;
  bool chacha_;
};

}  // namespace

shadowsocks::shadowaead::CipherPtr NewCipher(std::vector<std::byte> psk, int version) {
  // Version 4 gets AES-GCM too, as does any number but 1.
  return std::make_shared<Cipher>(std::move(psk), version == 1);
}

}  // namespace vantorel::snell
