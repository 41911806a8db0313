/*
 * Checks a pre-shared key against its AEAD kind and wraps both in an immutable cipher, which
 * derives a new subkey and builds a new AEAD for each salt it is given. The public makers differ
 * only in the kind they pass to the common make function. Since the cipher changes nothing after
 * construction, one instance can serve many connections and datagrams.
 */
#include "protocol/shadowsocks/shadowaead/cipher.h"

#include <algorithm>

#include "protocol/shadowsocks/crypto/kdf.h"

namespace vantorel::shadowsocks::shadowaead {

// Takes the size that is required, not the size that was given.
Error KeySizeError(size_t n) { return Errorf("key size error: need %d bytes", n); }

namespace {

class DozeCipher final : public Cipher {
 public:
  DozeCipher(std::vector<std::byte> psk, crypto::AeadKind kind) : psk_(std::move(psk)), kind_(kind) {}
  size_t KeySize() const override { return psk_.size(); }
  // The salt is as long as the key but at least 16 bytes: a 16-byte key gives 16, AEZ's 48-byte
  // key gives 48. Callers keep salts in 64-byte arrays, so a longer key would need those enlarged
  // too.
  size_t SaltSize() const override { return std::max<size_t>(psk_.size(), 16); }
  // Both directions derive their key the same way, so a peer holding the same key and salt arrives
  // at the same subkey. Only the differing salts keep the two directions apart.
  Result<crypto::AeadPtr> Encrypter(std::span<const std::byte> salt) const override { return make(salt); }
  Result<crypto::AeadPtr> Decrypter(std::span<const std::byte> salt) const override { return make(salt); }

 private:
  Result<crypto::AeadPtr> make(std::span<const std::byte> salt) const {
    std::byte subkey[64];  // the largest key is AEZ's 48 bytes
    // The subkey has the length of the pre-shared key, which must therefore fit the 64-byte array;
    // the size checks in the free make function ensure that before a cipher exists.
    std::span<std::byte> sk(subkey, psk_.size());
    crypto::HkdfSHA1(psk_, salt, sk);
    return crypto::NewAead(kind_, sk);
  }

  std::vector<std::byte> psk_;
  crypto::AeadKind kind_;
};

Result<CipherPtr> make(std::vector<std::byte> psk, crypto::AeadKind kind) {
  // A required size of 0 marks a kind that accepts several key lengths, so the two checks below
  // never both apply.
  size_t need = crypto::AeadKeySize(kind);
  // AES-GCM-SIV has no 192-bit form.
  bool sizeOk = psk.size() == 16 || psk.size() == 32 || (psk.size() == 24 && kind != crypto::AeadKind::AesGcmSiv);
  if (need == 0 && !sizeOk) {
    // A 20-byte AES key yields "crypto/aes: invalid key size 20"; the CCM and SIV forms report
    // under "aes" as well.
    return Fail(Errorf("crypto/%s: invalid key size %d", kind == crypto::AeadKind::LeaGcm ? "lea" : "aes", psk.size()));
  }
  if (need != 0 && psk.size() != need) return Fail(KeySizeError(need));
  // The key is moved only after both checks have read its size.
  return CipherPtr(std::make_shared<DozeCipher>(std::move(psk), kind));
}

}  // namespace

// The makers take the key by value and move it on, so a caller that still needs its key passes a
// copy.
Result<CipherPtr> AESGCM(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::AesGcm); }
Result<CipherPtr> AESCCM(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::AesCcm); }
Result<CipherPtr> Chacha20Poly1305(std::vector<std::byte> psk) {
  return make(std::move(psk), crypto::AeadKind::ChaCha20Poly1305);
}
// XChaCha uses a 24-byte nonce; the chunk sealer and opener ask the AEAD for its nonce size, so a
// new kind needs no change there.
Result<CipherPtr> XChacha20Poly1305(std::vector<std::byte> psk) {
  return make(std::move(psk), crypto::AeadKind::XChaCha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(std::vector<std::byte> psk) {
  return make(std::move(psk), crypto::AeadKind::ChaCha8Poly1305);
}

Result<CipherPtr> LeaGCM(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::LeaGcm); }
Result<CipherPtr> Rabbit128Poly1305(std::vector<std::byte> psk) {
  return make(std::move(psk), crypto::AeadKind::Rabbit128Poly1305);
}
Result<CipherPtr> Aez384(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::Aez384); }
Result<CipherPtr> DeoxysII256(std::vector<std::byte> psk) {
  return make(std::move(psk), crypto::AeadKind::DeoxysII256);
}
Result<CipherPtr> XChacha8Poly1305(std::vector<std::byte> psk) {
  return make(std::move(psk), crypto::AeadKind::XChaCha8Poly1305);
}
Result<CipherPtr> AESGCMSIV(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::AesGcmSiv); }
Result<CipherPtr> Aegis128L(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::Aegis128L); }
Result<CipherPtr> Aegis256(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::Aegis256); }
// Ascon128 and Ascon128a agree in key, nonce and tag size but are different algorithms, so no size
// check reveals a mismatch between peers; opening simply fails.
Result<CipherPtr> Ascon128(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::Ascon128); }
Result<CipherPtr> Ascon128a(std::vector<std::byte> psk) { return make(std::move(psk), crypto::AeadKind::Ascon128a); }

}  // namespace vantorel::shadowsocks::shadowaead
