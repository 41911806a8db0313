#include "protocol/shadowsocks/kcptun/crypt.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/modes.h>
#include <cryptopp/tea.h>
#include <cryptopp/twofish.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <mutex>

#include "common/utils/masks.h"

namespace vantorel::kcptun {

namespace {

// The session library's fixed CFB IV (8-byte ciphers use its first half): a protocol constant.
constexpr uint8_t kIV[16] = {167, 115, 79, 156, 18, 172, 27, 1, 164, 21, 242, 193, 252, 120, 230, 107};
// The session library's salt for the XOR table: a protocol constant.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";

// Encrypts or decrypts a whole packet in place.
class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  virtual void Encrypt(std::span<uint8_t> p) = 0;
  virtual void Decrypt(std::span<uint8_t> p) = 0;
};

class EvpCfb final : public BlockCrypt {
 public:
  EvpCfb(const EVP_CIPHER* cipher, const uint8_t* key) : enc_(EVP_CIPHER_CTX_new()), dec_(EVP_CIPHER_CTX_new()) {
    EVP_EncryptInit_ex(enc_, cipher, nullptr, key, kIV);
    EVP_DecryptInit_ex(dec_, cipher, nullptr, key, kIV);
  }
  ~EvpCfb() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  EvpCfb(const EvpCfb&) = delete;
  EvpCfb& operator=(const EvpCfb&) = delete;
  void Encrypt(std::span<uint8_t> p) override { run(enc_, p, true); }
  void Decrypt(std::span<uint8_t> p) override { run(dec_, p, false); }

 private:
  static void run(EVP_CIPHER_CTX* ctx, std::span<uint8_t> p, bool enc) {
    int n = 0;
    // Every packet starts again from the fixed IV.
    if (enc) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIV);
      EVP_EncryptUpdate(ctx, p.data(), &n, p.data(), static_cast<int>(p.size()));
    } else {
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, kIV);
      EVP_DecryptUpdate(ctx, p.data(), &n, p.data(), static_cast<int>(p.size()));
    }
  }
  EVP_CIPHER_CTX* enc_;
  EVP_CIPHER_CTX* dec_;
};

// CFB over a Crypto++ block cipher (the ciphers OpenSSL keeps in its legacy provider, and TEA/XTEA).
template <class Cipher>
class CryptoppCfb final : public BlockCrypt {
 public:
  CryptoppCfb(const uint8_t* key, size_t keyLen, int rounds = 0) {
    if (rounds > 0) {
      cipher_.SetKeyWithRounds(key, keyLen, rounds);
    } else {
      cipher_.SetKey(key, keyLen);
    }
    enc_.SetCipherWithIV(cipher_, kIV);
    dec_.SetCipherWithIV(cipher_, kIV);
  }
  void Encrypt(std::span<uint8_t> p) override {
    enc_.Resynchronize(kIV, Cipher::BLOCKSIZE);
    enc_.ProcessData(p.data(), p.data(), p.size());
  }
  void Decrypt(std::span<uint8_t> p) override {
    dec_.Resynchronize(kIV, Cipher::BLOCKSIZE);
    dec_.ProcessData(p.data(), p.data(), p.size());
  }

 private:
  typename Cipher::Encryption cipher_;
  CryptoPP::CFB_Mode_ExternalCipher::Encryption enc_;
  CryptoPP::CFB_Mode_ExternalCipher::Decryption dec_;
};

class Salsa20 final : public BlockCrypt {
 public:
  explicit Salsa20(const std::array<uint8_t, 32>& key) : key_(key) {}
  ~Salsa20() override { OPENSSL_cleanse(key_.data(), key_.size()); }
  // The first 8 bytes (part of the random nonce) are the Salsa20 nonce and stay readable.
  void Encrypt(std::span<uint8_t> p) override { run(p); }
  void Decrypt(std::span<uint8_t> p) override { run(p); }

 private:
  void run(std::span<uint8_t> p) {
    if (p.size() <= 8) return;
    crypto_stream_salsa20_xor(p.data() + 8, p.data() + 8, p.size() - 8, p.data(), key_.data());
  }
  std::array<uint8_t, 32> key_;
};

class XorTableCrypt final : public BlockCrypt {
 public:
  explicit XorTableCrypt(const std::array<uint8_t, 32>& key) : table_(XorTable(key)) {}
  void Encrypt(std::span<uint8_t> p) override { run(p); }
  void Decrypt(std::span<uint8_t> p) override { run(p); }

 private:
  // Bytes past the table's length stay as they are, as the peer leaves them.
  void run(std::span<uint8_t> p) {
    size_t n = std::min(p.size(), table_.size());
    for (size_t i = 0; i < n; ++i) p[i] ^= table_[i];
  }
  std::array<uint8_t, kMtuLimit> table_;
};

class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  void Decrypt(std::span<uint8_t>) override {}
};

uint32_t crc32Of(std::span<const uint8_t> p) {
  return static_cast<uint32_t>(::crc32(0L, p.data(), static_cast<uInt>(p.size())));
}

// Nonce and checksum in front, then the whole packet through the block cipher.
class ChecksumCrypt final : public PacketCrypt {
 public:
  explicit ChecksumCrypt(std::unique_ptr<BlockCrypt> block) : block_(std::move(block)) {}
  size_t HeaderSize() const override { return kCryptHeaderSize; }
  void Seal(std::span<uint8_t> p) override {
    (void)utils::FillRandom(std::as_writable_bytes(p.first(kNonceSize)));
    uint32_t sum = crc32Of(p.subspan(kCryptHeaderSize));
    for (size_t i = 0; i < 4; ++i) p[kNonceSize + i] = static_cast<uint8_t>(sum >> (8 * i));
    std::lock_guard lock(mu_);
    block_->Encrypt(p);
  }
  std::optional<std::span<uint8_t>> Open(std::span<uint8_t> p) override {
    if (p.size() < kCryptHeaderSize) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      block_->Decrypt(p);
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < 4; ++i) sum |= uint32_t(p[kNonceSize + i]) << (8 * i);
    if (sum != crc32Of(p.subspan(kCryptHeaderSize))) return std::nullopt;
    return p.subspan(kCryptHeaderSize);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<BlockCrypt> block_;
};

// "aes-128-gcm": 12-byte random nonce in front, the 16-byte tag after the payload, no checksum.
class GcmCrypt final : public PacketCrypt {
 public:
  static constexpr size_t kGcmNonce = 12, kGcmTag = 16;
  explicit GcmCrypt(const uint8_t* key) : ctx_(EVP_CIPHER_CTX_new()) { std::memcpy(key_, key, 16); }
  ~GcmCrypt() override {
    EVP_CIPHER_CTX_free(ctx_);
    OPENSSL_cleanse(key_, sizeof key_);
  }
  GcmCrypt(const GcmCrypt&) = delete;
  GcmCrypt& operator=(const GcmCrypt&) = delete;
  size_t HeaderSize() const override { return kGcmNonce; }
  size_t TrailerSize() const override { return kGcmTag; }
  void Seal(std::span<uint8_t> p) override {
    (void)utils::FillRandom(std::as_writable_bytes(p.first(kGcmNonce)));
    auto body = p.subspan(kGcmNonce, p.size() - kGcmNonce - kGcmTag);
    std::lock_guard lock(mu_);
    int n = 0;
    EVP_EncryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_, p.data());
    EVP_EncryptUpdate(ctx_, body.data(), &n, body.data(), static_cast<int>(body.size()));
    EVP_EncryptFinal_ex(ctx_, body.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kGcmTag, p.data() + p.size() - kGcmTag);
  }
  std::optional<std::span<uint8_t>> Open(std::span<uint8_t> p) override {
    if (p.size() < kGcmNonce + kGcmTag) return std::nullopt;
    auto body = p.subspan(kGcmNonce, p.size() - kGcmNonce - kGcmTag);
    std::lock_guard lock(mu_);
    int n = 0;
    EVP_DecryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_, p.data());
    EVP_DecryptUpdate(ctx_, body.data(), &n, body.data(), static_cast<int>(body.size()));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kGcmTag, p.data() + p.size() - kGcmTag);
    if (EVP_DecryptFinal_ex(ctx_, body.data() + n, &n) != 1) return std::nullopt;
    return body;
  }

 private:
  std::mutex mu_;
  EVP_CIPHER_CTX* ctx_;
  uint8_t key_[16];
};

PacketCryptPtr checksummed(std::unique_ptr<BlockCrypt> b) { return std::make_shared<ChecksumCrypt>(std::move(b)); }

}  // namespace

std::array<uint8_t, kMtuLimit> XorTable(const std::array<uint8_t, 32>& key) {
  std::array<uint8_t, kMtuLimit> t{};
  PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()),
                         reinterpret_cast<const unsigned char*>(kXorSalt.data()), static_cast<int>(kXorSalt.size()), 32,
                         static_cast<int>(t.size()), t.data());
  return t;
}

Result<PacketCryptPtr> NewPacketCrypt(std::string_view crypt, const std::array<uint8_t, 32>& key) {
  const uint8_t* k = key.data();
  if (crypt == "null") return PacketCryptPtr{};
  if (crypt == "none") return checksummed(std::make_unique<NoneCrypt>());
  if (crypt == "aes") return checksummed(std::make_unique<EvpCfb>(EVP_aes_256_cfb128(), k));
  if (crypt == "aes-128") return checksummed(std::make_unique<EvpCfb>(EVP_aes_128_cfb128(), k));
  if (crypt == "aes-192") return checksummed(std::make_unique<EvpCfb>(EVP_aes_192_cfb128(), k));
  if (crypt == "3des") return checksummed(std::make_unique<EvpCfb>(EVP_des_ede3_cfb64(), k));
  if (crypt == "aes-128-gcm") return PacketCryptPtr(std::make_shared<GcmCrypt>(k));
  if (crypt == "salsa20") return checksummed(std::make_unique<Salsa20>(key));
  if (crypt == "blowfish") return checksummed(std::make_unique<CryptoppCfb<CryptoPP::Blowfish>>(k, 32));
  if (crypt == "twofish") return checksummed(std::make_unique<CryptoppCfb<CryptoPP::Twofish>>(k, 32));
  if (crypt == "cast5") return checksummed(std::make_unique<CryptoppCfb<CryptoPP::CAST128>>(k, 16));
  // The session library runs TEA with 16 rounds, that is 8 cycles of two rounds.
  if (crypt == "tea") return checksummed(std::make_unique<CryptoppCfb<CryptoPP::TEA>>(k, 16, 8));
  if (crypt == "xtea") return checksummed(std::make_unique<CryptoppCfb<CryptoPP::XTEA>>(k, 16));
  if (crypt == "xor") return checksummed(std::make_unique<XorTableCrypt>(key));
  return Fail(Errorf("kcptun: unknown crypt %s", crypt));
}

Result<PacketCryptPtr> NewBlock(Config& c) {
  static constexpr std::string_view kKnown[] = {"null",  "none",        "aes",     "aes-128",  "aes-192",
                                                "3des",  "aes-128-gcm", "salsa20", "blowfish", "twofish",
                                                "cast5", "tea",         "xtea",    "xor"};
  if (std::find(std::begin(kKnown), std::end(kKnown), c.Crypt) == std::end(kKnown)) c.Crypt = "aes";
  if (c.Crypt == "null") return PacketCryptPtr{};
  auto key = DeriveKey(c.Key);
  auto r = NewPacketCrypt(c.Crypt, key);
  OPENSSL_cleanse(key.data(), key.size());
  return r;
}

}  // namespace vantorel::kcptun
