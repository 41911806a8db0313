// AES-GCM, AES-CCM and ChaCha20-Poly1305 through OpenSSL's EVP interface (AES-GCM through
// libgcrypt where that is faster: gcrypt.cpp). The key schedule is set once per object; each
// message only sets its nonce.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "protocol/shadowsocks/crypto/aead.h"

namespace vantorel::shadowsocks::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The ciphers are fetched from the library once: a legacy cipher object makes every context
// initialisation look its implementation up by name again, which costs more than sealing a
// datagram.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* legacy) {
  // A null result means the library offers no such cipher by that name, and the legacy object then
  // serves instead. A fetched cipher is never freed: the callers keep it in statics for the life
  // of the process.
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c != nullptr ? c : legacy;
}

// The first call fetches all six ciphers, and static initialisation makes that happen once even
// with several threads. Every kind other than AesGcm is treated as CCM, so callers must pass one
// of these two. An unsupported key length gives null, which NewAead turns into its key size error.
const EVP_CIPHER* aesCipher(AeadKind kind, size_t keyLen) {
  bool gcm = kind == AeadKind::AesGcm;
  static const EVP_CIPHER* gcm128 = fetched("AES-128-GCM", EVP_aes_128_gcm());
  static const EVP_CIPHER* gcm192 = fetched("AES-192-GCM", EVP_aes_192_gcm());
  static const EVP_CIPHER* gcm256 = fetched("AES-256-GCM", EVP_aes_256_gcm());
  static const EVP_CIPHER* ccm128 = fetched("AES-128-CCM", EVP_aes_128_ccm());
  static const EVP_CIPHER* ccm192 = fetched("AES-192-CCM", EVP_aes_192_ccm());
  static const EVP_CIPHER* ccm256 = fetched("AES-256-CCM", EVP_aes_256_ccm());
  switch (keyLen) {
    case 16: return gcm ? gcm128 : ccm128;
    case 24: return gcm ? gcm192 : ccm192;
    case 32: return gcm ? gcm256 : ccm256;
    default: return nullptr;
  }
}

const EVP_CIPHER* chachaCipher() {
  static const EVP_CIPHER* c = fetched("ChaCha20-Poly1305", EVP_chacha20_poly1305());
  return c;
}

// Each direction's context is keyed when first used: a datagram's AEAD only ever seals or
// opens.
class EvpAead final : public Aead {
 public:
  // The key has to be copied because the contexts are keyed later, on first use, when the caller's
  // bytes may be gone. The cipher determines how many bytes of key_ are read.
  EvpAead(const EVP_CIPHER* cipher, bool ccm, std::span<const std::byte> key) : cipher_(cipher), ccm_(ccm) {
    std::memcpy(key_, key.data(), std::min(key.size(), sizeof key_));  // 16, 24 or 32 bytes
  }
  // A plain memset just before the object dies could be optimised away; OPENSSL_cleanse is not.
  ~EvpAead() override { OPENSSL_cleanse(key_, sizeof key_); }

  size_t NonceSize() const override { return 12; }

  // The buffer must have 16 writable bytes behind data[n - 1] for the tag. The caller must not use
  // a nonce twice with the same key.
  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* c = ctx(enc_, true);
    auto* p = reinterpret_cast<unsigned char*>(data);
    int l = 0;
    // With a null cipher and key, this call keeps the key schedule and sets only the nonce for the
    // new message.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    // CCM authenticates the message length ahead of the data, so the total must be announced
    // first, with null input and output. GCM and ChaCha20-Poly1305 need no such step.
    if (ccm_) EVP_EncryptUpdate(c, nullptr, &l, nullptr, static_cast<int>(n));
    EVP_EncryptUpdate(c, p, &l, p, static_cast<int>(n));
    // Final adds no bytes in these modes, but it completes the tag and so must run before the tag
    // is read.
    EVP_EncryptFinal_ex(c, p + l, &l);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, p + n);
  }

  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* c = ctx(dec_, false);
    auto* p = reinterpret_cast<unsigned char*>(data);
    // For n = 116 there are 100 bytes of ciphertext and the tag starts at data + 100.
    int m = static_cast<int>(n - kTagSize);
    int l = 0;
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    if (ccm_) {
      // CCM checks the tag inside the update; the tag must be known first.
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, p + m);
      if (EVP_DecryptUpdate(c, nullptr, &l, nullptr, m) != 1) return false;
      return EVP_DecryptUpdate(c, p, &l, p, m) == 1;
    }
    // In this branch the data is decrypted before the tag is compared. When Final then fails, the
    // buffer already holds unverified plaintext and the ciphertext is gone.
    if (EVP_DecryptUpdate(c, p, &l, p, m) != 1) return false;
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, p + m);
    return EVP_DecryptFinal_ex(c, p + l, &l) == 1;
  }

 private:
  // Makes the context on first use and returns the same one afterwards. It holds the state of the
  // message in progress, so one object must not seal two messages, or open two, at the same time.
  EVP_CIPHER_CTX* ctx(CtxPtr& slot, bool encrypt) {
    if (slot) return slot.get();
    slot.reset(EVP_CIPHER_CTX_new());
    auto* c = slot.get();
    // Selects the cipher without a key, because CCM needs its nonce and tag lengths fixed before
    // the key is set. The second init call below then supplies the key.
    EVP_CipherInit_ex(c, cipher_, nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    // GCM and ChaCha20-Poly1305 take a 12-byte nonce by default; CCM's must be set, and its tag size.
    if (ccm_) {
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
      // The null pointer sets only the tag's length. When opening, the tag's value is supplied for
      // each message.
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr);
    }
    EVP_CipherInit_ex(c, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key_), nullptr, encrypt ? 1 : 0);
    return c;
  }

  // Not owned: it points to one of the ciphers held in the statics above.
  const EVP_CIPHER* cipher_;
  CtxPtr enc_, dec_;
  bool ccm_;
  std::byte key_[32];
};

// Keeps only the key and no library context, since each libsodium call takes the key and nonce and
// does the whole message.
class XChaCha20Poly1305 final : public Aead {
 public:
  // Copies exactly 32 bytes whatever the span's size, so the length must be checked first, as
  // NewAead does.
  explicit XChaCha20Poly1305(std::span<const std::byte> key) { std::memcpy(key_, key.data(), sizeof key_); }
  ~XChaCha20Poly1305() override { sodium_memzero(key_, sizeof key_); }

  size_t NonceSize() const override { return 24; }
  void Seal(const uint8_t* nonce, std::byte* data, size_t n) override {
    auto* p = reinterpret_cast<unsigned char*>(data);
    // The detached form writes the tag to its own address, here directly behind the ciphertext,
    // and allows input and output to be the same buffer. No additional data is authenticated.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(p, p + n, nullptr, p, n, nullptr, 0, nullptr, nonce, key_);
  }
  bool Open(const uint8_t* nonce, std::byte* data, size_t n) override {
    if (n < kTagSize) return false;
    auto* p = reinterpret_cast<unsigned char*>(data);
    // libsodium compares the tag before it decrypts, and returns 0 only when the tag matches.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(p, nullptr, p, n - kTagSize, p + n - kTagSize, nullptr,
                                                               0, nonce, key_) == 0;
  }

 private:
  unsigned char key_[32];
};

}  // namespace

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
  // Reached only by a value that is not one of the enumerators. With no default in the switch,
  // compilers can warn when a new kind is left out.
  return 0;
}

AeadPtr NewOpenSslAesGcmForTest(std::span<const std::byte> key) {
  const EVP_CIPHER* c = aesCipher(AeadKind::AesGcm, key.size());
  return c != nullptr ? AeadPtr(new EvpAead(c, false, key)) : nullptr;
}

// Key lengths are checked here because the makers return a bare pointer and cannot report a bad
// one. The kinds that call sodium_init do so before their object is made, so a failure to
// initialise becomes an error and not a half-usable AEAD.
Result<AeadPtr> NewAead(AeadKind kind, std::span<const std::byte> key) {
  switch (kind) {
    case AeadKind::AesGcm:
    case AeadKind::AesCcm: {
      if (kind == AeadKind::AesGcm) {
        // Null is not an error here: it means the libgcrypt path is not available, and the OpenSSL
        // path below takes over.
        if (auto a = NewVectorAesGcm(key)) return a;
      }
      const EVP_CIPHER* c = aesCipher(kind, key.size());
      // A 20-byte key, for instance, matches no AES size and gives "crypto/aes: invalid key size
      // 20".
      if (c == nullptr) return Fail(Errorf("crypto/aes: invalid key size %d", key.size()));
      return AeadPtr(new EvpAead(c, kind == AeadKind::AesCcm, key));
    }
    case AeadKind::ChaCha20Poly1305:
      if (key.size() != 32) return Fail(Errorf("key size error: need %d bytes", 32));
      return AeadPtr(new EvpAead(chachaCipher(), false, key));
    case AeadKind::XChaCha20Poly1305:
      if (key.size() != 32) return Fail(Errorf("key size error: need %d bytes", 32));
      // sodium_init returns 1 when the library is already initialised, so only a negative result
      // is a failure and repeated calls are harmless.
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
      // The sizes come from AeadKeySize (16, 48 and 32 bytes), which must not return 0 for a kind
      // handled here.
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
    // No length check is made here: this maker returns a Result, so it can report a bad key
    // itself.
    case AeadKind::AesGcmSiv: return NewAesGcmSiv(key);
    case AeadKind::Aegis128L:
    case AeadKind::Aegis256: {
      size_t want = kind == AeadKind::Aegis128L ? 16 : 32;
      if (key.size() != want) return Fail(Errorf("key size error: need %d bytes", want));
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      return NewAegis(kind, key);
    }
    case AeadKind::Ascon128:
    case AeadKind::Ascon128a:
      if (key.size() != 16) return Fail(Errorf("key size error: need %d bytes", 16));
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      return kind == AeadKind::Ascon128 ? NewAscon128(key) : NewAscon128a(key);
  }
  // Every enumerator returns inside the switch, so this is reached only when an integer outside
  // the enumeration was cast to AeadKind.
  return Fail(Error::New("unknown AEAD"));
}

}  // namespace vantorel::shadowsocks::crypto
