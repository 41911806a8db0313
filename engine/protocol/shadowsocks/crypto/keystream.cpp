// Keystreams: AES-CTR, AES-CFB and RC4 through OpenSSL (RC4 from the legacy provider, in a
// library context of its own so the rest of the process keeps the default algorithms only), the
// ChaCha family through libsodium's counter-addressed stream functions.
#include "protocol/shadowsocks/crypto/keystream.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace vantorel::shadowsocks::crypto {
namespace {

// Owns the context it is given, already keyed by evp(). The cipher's position lives in that
// context, so successive calls continue one stream.
class EvpStream final : public Keystream {
 public:
  explicit EvpStream(EVP_CIPHER_CTX* c) : c_(c) {}
  ~EvpStream() override { EVP_CIPHER_CTX_free(c_); }
  void XOR(std::byte* dst, const std::byte* src, size_t n) override {
    int l = 0;
    // Stream modes produce exactly n bytes per update.
    while (n > 0) {
      // OpenSSL takes the length as an int, so larger inputs go in steps of at most 2^30 bytes;
      // 2.5 GiB takes three.
      int step = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
      EVP_CipherUpdate(c_, reinterpret_cast<unsigned char*>(dst), &l, reinterpret_cast<const unsigned char*>(src),
                       step);
      dst += step;
      src += step;
      n -= step;
    }
  }

 private:
  EVP_CIPHER_CTX* c_;
};

// libsodium's ChaCha functions start at a block counter; a call that ends inside a block keeps
// the rest of that block's keystream for the next call.
class ChaChaStream final : public Keystream {
 public:
  // The key must hold at least 32 bytes and the IV at most 24, which NewKeystream's key check and
  // StreamIVSize provide. A shorter IV fills only the front of nonce_, and the 8- and 12-byte
  // variants read no further than that.
  ChaChaStream(StreamKind kind, std::span<const std::byte> key, std::span<const std::byte> iv) : kind_(kind) {
    std::memcpy(key_, key.data(), 32);
    std::memcpy(nonce_, iv.data(), iv.size());
  }
  ~ChaChaStream() override { sodium_memzero(key_, sizeof key_); }

  // Works in three stages: leftover keystream, whole blocks straight from libsodium, then a
  // buffered block for the tail. From a fresh object, 100 bytes use block 0 directly and 36 bytes
  // of block 1, leaving used_ at 36 and counter_ at 2. A next call of 50 bytes takes the remaining
  // 28 from block 1 and 22 from block 2.
  void XOR(std::byte* dst, const std::byte* src, size_t n) override {
    auto* d = reinterpret_cast<unsigned char*>(dst);
    auto* s = reinterpret_cast<const unsigned char*>(src);
    while (n > 0 && used_ < 64) {
      *d++ = *s++ ^ block_[used_++];
      --n;
    }
    size_t whole = n / 64 * 64;
    if (whole > 0) {
      xorAt(d, s, whole, counter_);
      counter_ += whole / 64;
      d += whole;
      s += whole;
      n -= whole;
    }
    if (n > 0) {
      std::memset(block_, 0, sizeof block_);
      // XORing zeros yields the bare keystream. The counter moves past this block at once, since
      // its unused bytes are served from block_ and not generated again.
      xorAt(block_, block_, 64, counter_++);
      used_ = 0;
      while (n > 0) {
        *d++ = *s++ ^ block_[used_++];
        --n;
      }
    }
  }

 private:
  void xorAt(unsigned char* d, const unsigned char* s, size_t n, uint64_t ic) {
    switch (kind_) {
      case StreamKind::ChaCha20: crypto_stream_chacha20_xor_ic(d, s, n, nonce_, ic, key_); break;
      // The 32-bit counter wraps silently, as the method's peers expect.
      case StreamKind::ChaCha20IETF:
        crypto_stream_chacha20_ietf_xor_ic(d, s, n, nonce_, static_cast<uint32_t>(ic), key_);
        break;
      default: crypto_stream_xchacha20_xor_ic(d, s, n, nonce_, ic, key_); break;
    }
  }

  StreamKind kind_;
  unsigned char key_[32];
  unsigned char nonce_[24] = {};
  unsigned char block_[64] = {};
  // 64 means block_ holds nothing to use. Starting at 0 would XOR the first 64 bytes with zeros
  // and pass them through unchanged.
  size_t used_ = 64;
  uint64_t counter_ = 0;
};

// Runs its set-up once, on first use, and keeps the outcome: a failed load gives nullptr on later
// calls too. The library context stays open because the fetched cipher depends on it.
const EVP_CIPHER* rc4() {
  static const EVP_CIPHER* c = [] {
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    if (lib == nullptr || OSSL_PROVIDER_load(lib, "legacy") == nullptr) return static_cast<EVP_CIPHER*>(nullptr);
    return EVP_CIPHER_fetch(lib, "RC4", nullptr);
  }();
  return c;
}

// Returns nullptr for a key length AES does not have, which NewKeystream turns into its error.
const EVP_CIPHER* aes(StreamKind kind, size_t keyLen) {
  bool ctr = kind == StreamKind::AesCtr;
  switch (keyLen) {
    case 16: return ctr ? EVP_aes_128_ctr() : EVP_aes_128_cfb128();
    case 24: return ctr ? EVP_aes_192_ctr() : EVP_aes_192_cfb128();
    case 32: return ctr ? EVP_aes_256_ctr() : EVP_aes_256_cfb128();
    default: return nullptr;
  }
}

// The cipher is chosen first and keyed last, because RC4's key length is variable and must be set
// before the key is read. A null iv suits RC4, which has none. On success the context passes to
// the EvpStream; on failure it is freed here.
Result<KeystreamPtr> evp(const EVP_CIPHER* cipher, const unsigned char* key, int keyLen, const unsigned char* iv,
                         bool decrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, decrypt ? 0 : 1) != 1 ||
      EVP_CIPHER_CTX_set_key_length(c, keyLen) != 1 ||
      EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, decrypt ? 0 : 1) != 1) {
    EVP_CIPHER_CTX_free(c);
    return Fail(Error::New("cipher set-up failed"));
  }
  return KeystreamPtr(new EvpStream(c));
}

}  // namespace

size_t StreamIVSize(StreamKind kind) {
  switch (kind) {
    case StreamKind::ChaCha20: return 8;
    case StreamKind::ChaCha20IETF: return 12;
    case StreamKind::XChaCha20: return 24;
    // Covers both AES modes and RC4-MD5.
    default: return 16;
  }
}

Result<KeystreamPtr> NewKeystream(StreamKind kind, std::span<const std::byte> key, std::span<const std::byte> iv,
                                  bool decrypt) {
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  switch (kind) {
    case StreamKind::AesCtr:
    case StreamKind::AesCfb: {
      const EVP_CIPHER* c = aes(kind, key.size());
      if (c == nullptr) return Fail(Errorf("crypto/aes: invalid key size %d", key.size()));
      // CTR is its own inverse; only CFB decrypts differently.
      return evp(c, k, static_cast<int>(key.size()), v, decrypt && kind == StreamKind::AesCfb);
    }
    case StreamKind::Rc4Md5: {
      const EVP_CIPHER* c = rc4();
      if (c == nullptr) return Fail(Error::New("rc4-md5: RC4 is not available (OpenSSL legacy provider missing)"));
      unsigned char rk[16];
      unsigned int n = 0;
      EVP_MD_CTX* m = EVP_MD_CTX_new();
      EVP_DigestInit_ex(m, EVP_md5(), nullptr);
      // Key first, then IV: the order decides the RC4 key, so both ends must share it. The IV has
      // done its work here, hence the null iv below.
      EVP_DigestUpdate(m, k, key.size());
      EVP_DigestUpdate(m, v, iv.size());
      EVP_DigestFinal_ex(m, rk, &n);
      EVP_MD_CTX_free(m);
      return evp(c, rk, 16, nullptr, false);
    }
    case StreamKind::ChaCha20:
    case StreamKind::ChaCha20IETF:
    case StreamKind::XChaCha20:
      // ChaChaStream copies 32 bytes without looking at the span's size, so the length has to be
      // settled before it is built.
      if (key.size() != 32) return Fail(Errorf("key size error: need %d bytes", 32));
      // A repeated call returns 1, not an error, so only negative results count as failure.
      if (sodium_init() < 0) return Fail(Error::New("libsodium failed to initialise"));
      return KeystreamPtr(new ChaChaStream(kind, key, iv));
  }
  return Fail(Error::New("unknown stream cipher"));
}

// The key goes in as it is, at its own length, with no IV mixed in: the same key gives the same
// keystream each time. Encrypting and decrypting are the same XOR, so no direction is asked for.
Result<KeystreamPtr> NewRC4(std::span<const std::byte> key) {
  const EVP_CIPHER* c = rc4();
  if (c == nullptr) return Fail(Error::New("rc4: RC4 is not available (OpenSSL legacy provider missing)"));
  return evp(c, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()), nullptr, false);
}

}  // namespace vantorel::shadowsocks::crypto
