// AES-GCM, AES-CCM and ChaCha20-Poly1305 through OpenSSL's EVP interface. The key schedule is set
// once per object; each message only sets its nonce.
#include <openssl/evp.h>

#include <sodium.h>

#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Picks the AES variant from the key length alone; nullptr for another length is what NewAead
// turns into its key size error.
const EVP_CIPHER* aesCipher(AeadKind kind, size_t keyLen) {
  bool gcm = kind == AeadKind::AesGcm;
  switch (keyLen) {
    case 16: return gcm ? EVP_aes_128_gcm() : EVP_aes_128_ccm();
    case 24: return gcm ? EVP_aes_192_gcm() : EVP_aes_192_ccm();
    case 32: return gcm ? EVP_aes_256_gcm() : EVP_aes_256_ccm();
    default: return nullptr;
  }
}

// Keeps one context per direction, so sealing and opening can alternate without setting the key
// again. Both calls change their context, so one object must not run two Seals or two Opens at the
// same time.
class EvpAead final : public Aead {
 public:
  EvpAead(const EVP_CIPHER* cipher, bool ccm, std::span<const std::byte> key)
      : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()), ccm_(ccm) {
    auto* k = reinterpret_cast<const unsigned char*>(key.data());
    for (auto* c : {enc_.get(), dec_.get()}) {
      bool encrypt = c == enc_.get();
      // The order matters: the cipher is chosen first without a key, then the nonce and tag
      // lengths are set, and the key comes last, because CCM builds both lengths into its state
      // when the key is set.
      EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
      // A null tag pointer sets only the length; without this CCM would use its shorter default
      // tag.
      if (ccm_) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr);
      EVP_CipherInit_ex(c, nullptr, nullptr, k, nullptr, encrypt ? 1 : 0);
    }
  }

  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* c = enc_.get();
    auto* p = reinterpret_cast<unsigned char*>(data);
    int l = 0;
    // Null cipher and key arguments keep what the constructor set and start a new message with
    // this nonce.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    // CCM mixes the message length into its first block, so the total must be announced, with null
    // buffers, before the data.
    if (ccm_) EVP_EncryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(n));
    EVP_EncryptUpdate(c, p, &l, p, static_cast<int>(n));
    // Writes no further bytes in these modes but completes the tag, so it has to run before the
    // tag is read.
    EVP_EncryptFinal_ex(c, p + l, &l);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, p + n);
  }

  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* c = dec_.get();
    auto* p = reinterpret_cast<unsigned char*>(data);
    // The tag is the last 16 bytes: with n = 116, m is 100 and the tag sits at bytes 100 to 115,
    // where Seal put it for a 100-byte message.
    int m = static_cast<int>(n - kTagSize);
    int l = 0;
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    if (ccm_) {
      // CCM checks the tag inside the update; the tag must be known first.
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, p + m);
      if (EVP_DecryptUpdate(c, nullptr, &l, nullptr, m) != 1) return false;
      return EVP_DecryptUpdate(c, p, &l, p, m) == 1;
    }
    // GCM and ChaCha20-Poly1305 decrypt in place first and compare the tag only in the final call,
    // so after a false result the buffer may already hold unverified plaintext.
    if (EVP_DecryptUpdate(c, p, &l, p, m) != 1) return false;
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, p + m);
    return EVP_DecryptFinal_ex(c, p + l, &l) == 1;
  }

 private:
  CtxPtr enc_, dec_;
  bool ccm_;
};

// Uses libsodium, which keeps no context here, so the object holds the raw key and wipes it on
// destruction. The constructor copies 32 bytes without a check and relies on NewAead having tested
// the length.
class XChaCha20Poly1305 final : public Aead {
 public:
  explicit XChaCha20Poly1305(std::span<const std::byte> key) {
    std::memcpy(key_, key.data(), sizeof key_);
  }
  ~XChaCha20Poly1305() override { sodium_memzero(key_, sizeof key_); }

  size_t NonceSize() const override { return 24; }
  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<unsigned char*>(data);
    // Input and output are the same buffer, with the tag written separately right behind it; there
    // is no associated data.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(p, p + n, nullptr, p, n, nullptr, 0, nullptr, nonce, key_);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<unsigned char*>(data);
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(p, nullptr, p, n - kTagSize, p + n - kTagSize,
                                                               nullptr, 0, nonce, key_) == 0;
  }

 private:
  unsigned char key_[32];
};

}  // namespace

// The switch has no default, so a compiler can warn when a new kind is not handled. A result of 0
// means that several lengths fit, not that the kind is invalid.
size_t AeadKeySize(AeadKind kind) {
  switch (kind) {
    case AeadKind::Rabbit128Poly1305:
    case AeadKind::Aegis128L:
    case AeadKind::Ascon128:
    case AeadKind::Ascon128a: return 16;
    case AeadKind::Aez384: return 48;
    case AeadKind::ChaCha20Poly1305:
    case AeadKind::XChaCha20Poly1305:
    case AeadKind::ChaCha8Poly1305:
    case AeadKind::XChaCha8Poly1305:
    case AeadKind::Aegis256:
    case AeadKind::DeoxysII256: return 32;
    case AeadKind::AesGcm:
    case AeadKind::AesCcm:
    case AeadKind::AesGcmSiv:
    case AeadKind::LeaGcm: return 0;
  }
  return 0;
}

// Checks the key length before calling most makers, since those return a bare pointer and have no
// way to report a bad key.
Result<AeadPtr> NewAead(AeadKind kind, std::span<const std::byte> key) {
  switch (kind) {
    case AeadKind::AesGcm:
    case AeadKind::AesCcm: {
      const EVP_CIPHER* c = aesCipher(kind, key.size());
      if (c == nullptr) return Fail(Errorf("crypto/aes: invalid key size %d", key.size()));
      return AeadPtr(new EvpAead(c, kind == AeadKind::AesCcm, key));
    }
    case AeadKind::ChaCha20Poly1305:
      if (key.size() != 32) return Fail(Errorf("key size error: need %d bytes", 32));
      return AeadPtr(new EvpAead(EVP_chacha20_poly1305(), false, key));
    case AeadKind::XChaCha20Poly1305:
      if (key.size() != 32) return Fail(Errorf("key size error: need %d bytes", 32));
      // sodium_init may be called repeatedly: it returns 1 when the library is already set up, and
      // only a negative value is a failure.
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      return AeadPtr(new XChaCha20Poly1305(key));
    case AeadKind::ChaCha8Poly1305:
      if (key.size() != 32) return Fail(Errorf("key size error: need %d bytes", 32));
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      return NewChaCha8Poly1305(key);
    case AeadKind::LeaGcm:
      if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        return Fail(Errorf("crypto/lea: invalid key size %d", key.size()));
      }
      return NewLeaGcm(key);
    case AeadKind::Rabbit128Poly1305:
    case AeadKind::Aez384:
    case AeadKind::DeoxysII256: {
      // Taking the size from AeadKeySize lets three kinds share one check: 16 for Rabbit, 48 for
      // AEZ and 32 for Deoxys-II.
      size_t need = AeadKeySize(kind);
      if (key.size() != need) return Fail(Errorf("key size error: need %d bytes", need));
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      if (kind == AeadKind::Rabbit128Poly1305) return NewRabbitPoly1305(key);
      return kind == AeadKind::Aez384 ? NewAez(key) : NewDeoxysII(key);
    }
    case AeadKind::XChaCha8Poly1305:
      if (key.size() != 32) return Fail(Errorf("key size error: need %d bytes", 32));
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      return NewXChaCha8Poly1305(key);
    case AeadKind::AesGcmSiv:
      // No length check is needed here because this maker returns a Result and can report a
      // failure itself.
      return NewAesGcmSiv(key);
    case AeadKind::Aegis128L:
    case AeadKind::Aegis256: {
      size_t want = kind == AeadKind::Aegis128L ? 16 : 32;
      if (key.size() != want) return Fail(Errorf("key size error: need %d bytes", want));
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      // The default arguments apply: a 16-byte tag, and AES instructions where they are available.
      return NewAegis(kind, key);
    }
    case AeadKind::Ascon128:
    case AeadKind::Ascon128a:
      if (key.size() != 16) return Fail(Errorf("key size error: need %d bytes", 16));
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      return kind == AeadKind::Ascon128 ? NewAscon128(key) : NewAscon128a(key);
  }
  // Each case above returns, so this is reached only when kind holds a value outside the
  // enumeration.
  return Fail(Error::New("unknown AEAD"));
}

}  // namespace vantorel::shadowsocks::crypto
