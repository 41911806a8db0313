// AES-GCM-SIV (RFC 8452) through libgcrypt, the one Debian crypto library that has it (OpenSSL
// gains it only in 3.2). libgcrypt uses AES-NI and carry-less multiplication where the processor
// has them. The key is set once per object; each message derives its own keys from the nonce.
#include <gcrypt.h>

#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

// libgcrypt must be told once that the process is done configuring it; its secure memory
// (locked pages for keys) is not used, the handles wipe their keys on close.
bool gcryptReady() {
  static const bool ready = [] {
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return true;
    if (gcry_check_version("1.10.0") == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

class AesGcmSiv final : public Aead {
 public:
  explicit AesGcmSiv(gcry_cipher_hd_t h) : h_(h) {}
  ~AesGcmSiv() override { gcry_cipher_close(h_); }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<unsigned char*>(data);
    gcry_cipher_reset(h_);
    gcry_cipher_setiv(h_, nonce, 12);
    gcry_cipher_final(h_);
    // Cannot fail for a set key and nonce and a buffer of the message's own size.
    gcry_cipher_encrypt(h_, p, n, nullptr, 0);
    gcry_cipher_gettag(h_, p + n, kTagSize);
  }

  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<unsigned char*>(data);
    size_t m = n - kTagSize;
    gcry_cipher_reset(h_);
    if (gcry_cipher_setiv(h_, nonce, 12) != 0) return false;
    if (gcry_cipher_set_decryption_tag(h_, p + m, kTagSize) != 0) return false;
    gcry_cipher_final(h_);
    return gcry_cipher_decrypt(h_, p, m, nullptr, 0) == 0;
  }

 private:
  gcry_cipher_hd_t h_;
};

}  // namespace

Result<AeadPtr> NewAesGcmSiv(std::span<const std::byte> key) {
  int algo = key.size() == 16 ? GCRY_CIPHER_AES128 : key.size() == 32 ? GCRY_CIPHER_AES256 : 0;
  if (algo == 0) return Fail(Errorf("crypto/aes: invalid key size %d", key.size()));
  if (!gcryptReady()) return Fail(Error::New("libgcrypt 1.10 or later is needed for AES-GCM-SIV"));
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_GCM_SIV, 0) != 0) {
    return Fail(Error::New("libgcrypt has no AES-GCM-SIV"));
  }
  if (gcry_cipher_setkey(h, key.data(), key.size()) != 0) {
    gcry_cipher_close(h);
    return Fail(Error::New("AES-GCM-SIV key rejected"));
  }
  return AeadPtr(new AesGcmSiv(h));
}

}  // namespace vantorel::shadowsocks::crypto
