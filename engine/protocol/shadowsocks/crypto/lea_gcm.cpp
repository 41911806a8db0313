// LEA in GCM mode, both from Crypto++ (the Debian library that has LEA). GCM there works over any
// 128-bit block cipher; the key schedule and the hash key are set once per object and direction,
// and each message only resynchronises the nonce.
#include <crypto++/aes.h>
#include <crypto++/gcm.h>
#include <crypto++/lea.h>
#include <sodium.h>

#include <optional>
#include <vector>

#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

template <class BlockCipher>
class CryptoppGcm final : public Aead {
 public:
  explicit CryptoppGcm(std::span<const std::byte> key) : key_(key.begin(), key.end()) {}
  ~CryptoppGcm() override { sodium_memzero(key_.data(), key_.size()); }
  size_t NonceSize() const override { return 12; }

  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<CryptoPP::byte*>(data);
    keyed(enc_).EncryptAndAuthenticate(p, p + n, kTagSize, nonce, 12, nullptr, 0, p, n);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<CryptoPP::byte*>(data);
    size_t m = n - kTagSize;
    return keyed(dec_).DecryptAndVerify(p, p + m, kTagSize, nonce, 12, nullptr, 0, p, m);
  }

 private:
  // The 2K tables: the hash uses carry-less multiplication where the CPU has it, and a
  // connection's two AEADs stay small. Each direction of an object is keyed on first use, since
  // a connection seals with one object and opens with the other.
  using Enc = typename CryptoPP::GCM<BlockCipher, CryptoPP::GCM_2K_Tables>::Encryption;
  using Dec = typename CryptoPP::GCM<BlockCipher, CryptoPP::GCM_2K_Tables>::Decryption;
  template <class Mode>
  Mode& keyed(std::optional<Mode>& m) {
    if (!m) {
      m.emplace();
      // Every message sets its own nonce; this one only satisfies the keying call.
      const CryptoPP::byte iv[12] = {};
      m->SetKeyWithIV(reinterpret_cast<const CryptoPP::byte*>(key_.data()), key_.size(), iv, sizeof iv);
    }
    return *m;
  }

  std::vector<std::byte> key_;
  std::optional<Enc> enc_;
  std::optional<Dec> dec_;
};

}  // namespace

AeadPtr NewLeaGcm(std::span<const std::byte> key) { return AeadPtr(new CryptoppGcm<CryptoPP::LEA>(key)); }

AeadPtr NewAesGcmOverCryptoppForTest(std::span<const std::byte> key) {
  return AeadPtr(new CryptoppGcm<CryptoPP::AES>(key));
}

}  // namespace vantorel::shadowsocks::crypto
