#include "protocol/vmess/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantorel::vmess {
namespace {

constexpr size_t kBlock = 64;
constexpr size_t kOut = 32;

// SHA-256 fetched once: an implicit fetch on every init costs more than the hashing here.
const EVP_MD* sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md;
}

class Sha256Hash final : public Hash {
 public:
  // A fresh hash, or one that goes on from a saved state.
  explicit Sha256Hash(const EVP_MD_CTX* from = nullptr) : ctx_(EVP_MD_CTX_new()) {
    bool ok =
        ctx_ != nullptr && (from ? EVP_MD_CTX_copy_ex(ctx_, from) : EVP_DigestInit_ex(ctx_, sha256(), nullptr)) == 1;
    if (!ok) std::abort();
  }
  ~Sha256Hash() override { EVP_MD_CTX_free(ctx_); }
  void Update(std::span<const std::byte> d) override { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  void Final(std::byte* out) override {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, u8(out), &n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The root HMAC's key never changes: the SHA-256 states after its padded key blocks are made
// once, and every root-level HMAC starts from copies of them.
struct RootStates {
  EVP_MD_CTX* inner;
  EVP_MD_CTX* outer;
};
const RootStates& rootStates() {
  static const RootStates* r = [] {
    auto* s = new RootStates{EVP_MD_CTX_new(), EVP_MD_CTX_new()};
    std::byte ipad[64], opad[64];
    // The key is 14 bytes, so positions 14 to 63 count as zero and become plain 0x36 and 0x5c.
    // Each pad fills exactly one SHA-256 block.
    auto key = AsBytes("VMess AEAD KDF");
    for (size_t i = 0; i < 64; ++i) {
      std::byte k = i < key.size() ? key[i] : std::byte{0};
      ipad[i] = k ^ std::byte{0x36};
      opad[i] = k ^ std::byte{0x5c};
    }
    EVP_DigestInit_ex(s->inner, sha256(), nullptr);
    EVP_DigestUpdate(s->inner, ipad, 64);
    EVP_DigestInit_ex(s->outer, sha256(), nullptr);
    EVP_DigestUpdate(s->outer, opad, 64);
    return s;
  }();
  return *r;
}

class RootHmac final : public Hash {
 public:
  RootHmac() : inner_(rootStates().inner) {}
  void Update(std::span<const std::byte> d) override { inner_.Update(d); }
  void Final(std::byte* out) override {
    std::byte t[32];
    inner_.Final(t);
    // The copied state already holds opad, so only the inner digest is left to add.
    Sha256Hash outer(rootStates().outer);
    outer.Update(t);
    outer.Final(out);
  }

 private:
  Sha256Hash inner_;
};

// The levels of the nested HMAC: level 0 is SHA-256, level i an HMAC keyed with keys[i-1] whose
// hash is level i-1.
using Keys = std::vector<std::span<const std::byte>>;
std::unique_ptr<Hash> newLevel(const Keys& keys, size_t level);

class HmacHash final : public Hash {
 public:
  // Called with level 2 or higher, since newLevel gives level 1 to RootHmac; keys[0] is therefore
  // never read here.
  HmacHash(const Keys& keys, size_t level) : keys_(keys), level_(level) {
    std::byte k[kBlock] = {};
    auto key = keys[level - 1];
    // HMAC shortens a key longer than its block with its own hash, here the level below. That
    // yields 32 bytes and the rest of k stays zero; a key of exactly 64 bytes is used as it is.
    if (key.size() > kBlock) {
      auto h = newLevel(keys, level - 1);
      h->Update(key);
      h->Final(k);
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    for (size_t i = 0; i < kBlock; ++i) {
      ipad_[i] = k[i] ^ std::byte{0x36};
      opad_[i] = k[i] ^ std::byte{0x5c};
    }
    inner_ = newLevel(keys, level - 1);
    inner_->Update(ipad_);
  }
  void Update(std::span<const std::byte> d) override { inner_->Update(d); }
  void Final(std::byte* out) override {
    std::byte t[kOut];
    inner_->Final(t);
    // The inner hash is spent, so the outer pass needs a fresh one. Each level thus finishes two
    // hashes of the level below: three short path elements make level 4 and cost 2 * 2 * 2 = 8
    // root HMACs.
    auto outer = newLevel(keys_, level_ - 1);
    outer->Update(opad_);
    outer->Update(t);
    outer->Final(out);
  }

 private:
  // A reference, not a copy: the list must outlive this object, because Final builds another level
  // from it.
  const Keys& keys_;
  size_t level_;
  std::byte ipad_[kBlock], opad_[kBlock];
  std::unique_ptr<Hash> inner_;
};

std::unique_ptr<Hash> newLevel(const Keys& keys, size_t level) {
  if (level == 0) return std::make_unique<Sha256Hash>();
  if (level == 1) return std::make_unique<RootHmac>();
  return std::make_unique<HmacHash>(keys, level);
}

}  // namespace

uint32_t Fnv1a32(std::span<const std::byte> data) {
  // Empty input returns this starting value unchanged.
  uint32_t h = 0x811c9dc5u;
  for (auto b : data) {
    h ^= std::to_integer<uint32_t>(b);
    h *= 16777619u;
  }
  return h;
}

uint32_t Crc32(std::span<const std::byte> data) {
  return static_cast<uint32_t>(::crc32(0L, u8(data.data()), static_cast<uInt>(data.size())));
}

Bytes16 Md5(std::initializer_list<std::span<const std::byte>> parts) {
  Bytes16 out;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_md5(), nullptr);
  for (auto p : parts) EVP_DigestUpdate(c, p.data(), p.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, u8(out.data()), &n);
  EVP_MD_CTX_free(c);
  return out;
}

Bytes32 Sha256(std::span<const std::byte> data) {
  Bytes32 out;
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), u8(out.data()), &n, EVP_sha256(), nullptr);
  return out;
}

Bytes16 HmacMd5(std::span<const std::byte> key, std::span<const std::byte> data) {
  Bytes16 out;
  unsigned n = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), u8(data.data()), data.size(), u8(out.data()), &n);
  return out;
}

void Aes128Block(const Bytes16& key, std::byte* block, bool decrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int l = 0;
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, u8(key.data()), nullptr, decrypt ? 0 : 1);
  // With padding on, decryption would hold the block back until a final call, which is not made
  // here.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, u8(block), &l, u8(block), 16);
  EVP_CIPHER_CTX_free(c);
}

Bytes32 VmessKdf(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> path) {
  // Declared before h so that it is destroyed after it: the levels refer to this list. The path
  // bytes are only viewed, so they must stay valid until the function returns.
  Keys keys;
  keys.reserve(path.size() + 1);
  keys.push_back(AsBytes("VMess AEAD KDF"));
  keys.insert(keys.end(), path.begin(), path.end());
  auto h = newLevel(keys, keys.size());
  h->Update(key);
  Bytes32 out;
  h->Final(out.data());
  return out;
}

Bytes16 Kdf16(std::span<const std::byte> key, std::initializer_list<std::span<const std::byte>> path) {
  auto full = VmessKdf(key, path);
  Bytes16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

std::array<std::byte, 12> Kdf12(std::span<const std::byte> key,
                                std::initializer_list<std::span<const std::byte>> path) {
  // The same key and path would give Kdf16 these same 12 bytes as its start, so callers pass
  // different labels for a key and its nonce.
  auto full = VmessKdf(key, path);
  std::array<std::byte, 12> out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Bytes32 ChaChaKey(std::span<const std::byte> k) {
  Bytes32 out;
  auto a = Md5({k});
  auto b = Md5({a});
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

}  // namespace vantorel::vmess
