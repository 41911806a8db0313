// LEA in GCM mode, both from Crypto++ (the Debian library that has LEA). GCM there works over any
// 128-bit block cipher; the key schedule and the hash key are set once per object and each
// message only resynchronises the nonce.
#include <crypto++/aes.h>
#include <crypto++/gcm.h>
#include <crypto++/lea.h>

#include "transport/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

template <class BlockCipher>
class CryptoppGcm final : public Aead {
 public:
  explicit CryptoppGcm(std::span<const std::byte> key) {
    auto* k = reinterpret_cast<const CryptoPP::byte*>(key.data());
    // Every message sets its own nonce; this one only satisfies the keying call.
    const CryptoPP::byte iv[12] = {};
    enc_.SetKeyWithIV(k, key.size(), iv, sizeof iv);
    dec_.SetKeyWithIV(k, key.size(), iv, sizeof iv);
  }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<CryptoPP::byte*>(data);
    enc_.EncryptAndAuthenticate(p, p + n, kTagSize, nonce, 12, nullptr, 0, p, n);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<CryptoPP::byte*>(data);
    size_t m = n - kTagSize;
    return dec_.DecryptAndVerify(p, p + m, kTagSize, nonce, 12, nullptr, 0, p, m);
  }

 private:
  typename CryptoPP::GCM<BlockCipher, CryptoPP::GCM_64K_Tables>::Encryption enc_;
  typename CryptoPP::GCM<BlockCipher, CryptoPP::GCM_64K_Tables>::Decryption dec_;
};

}  // namespace

AeadPtr NewLeaGcm(std::span<const std::byte> key) { return AeadPtr(new CryptoppGcm<CryptoPP::LEA>(key)); }

AeadPtr NewAesGcmOverCryptoppForTest(std::span<const std::byte> key) {
  return AeadPtr(new CryptoppGcm<CryptoPP::AES>(key));
}

}  // namespace vantorel::shadowsocks::crypto
