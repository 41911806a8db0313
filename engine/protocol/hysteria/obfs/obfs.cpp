#include "protocol/hysteria/obfs/obfs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "common/utils/masks.h"

namespace vantorel::hysteria::obfs {

namespace {

using Pad = std::array<std::byte, 32>;

// SHA-256(key || salt). The key's part of the hash is computed once per key and thread, and copied
// for each packet.
Pad pad(const std::vector<std::byte>& key, std::span<const std::byte> salt) {
  struct Keyed {
    std::vector<std::byte> key;
    EVP_MD_CTX* base = nullptr;
    EVP_MD_CTX* work = nullptr;
    ~Keyed() {
      EVP_MD_CTX_free(base);
      EVP_MD_CTX_free(work);
    }
  };
  thread_local Keyed k;
  Pad out{};
  // Only the last key is remembered, so a thread that alternates between two keys hashes the key
  // again on each switch.
  if (!k.base || k.key != key) {
    EVP_MD_CTX_free(k.base);
    k.base = EVP_MD_CTX_new();
    if (!k.work) k.work = EVP_MD_CTX_new();
    k.key = key;
    if (!k.base || EVP_DigestInit_ex(k.base, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(k.base, key.data(), key.size()) != 1) {
      EVP_MD_CTX_free(k.base);
      // k.key already holds the new key here; the null base is what makes the next call rebuild
      // instead of taking the cache as valid.
      k.base = nullptr;
      return out;
    }
  }
  unsigned len = 0;
  // Finalizing consumes a context, so the salt goes into a copy and base stays at "key absorbed"
  // for the next packet.
  if (k.work && EVP_MD_CTX_copy_ex(k.work, k.base) == 1 && EVP_DigestUpdate(k.work, salt.data(), salt.size()) == 1) {
    (void)EVP_DigestFinal_ex(k.work, reinterpret_cast<unsigned char*>(out.data()), &len);
  }
  return out;
}

}  // namespace

size_t DummyObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (out.size() < in.size()) return 0;
  if (!in.empty() && out.data() != in.data()) std::memmove(out.data(), in.data(), in.size());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  size_t n = std::min(in.size(), out.size());
  if (n && out.data() != in.data()) std::memmove(out.data(), in.data(), n);
  return n;
}

XPlusObfuscator::XPlusObfuscator(std::vector<std::byte> key) : Key(std::move(key)) {}

XPlusObfuscator::XPlusObfuscator(std::string_view key)
    : XPlusObfuscator(std::vector<std::byte>(reinterpret_cast<const std::byte*>(key.data()),
                                             reinterpret_cast<const std::byte*>(key.data()) + key.size())) {}

XPlusObfuscator::~XPlusObfuscator() = default;

size_t XPlusObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  std::array<std::byte, kSaltLen> salt{};
  if (!utils::FillRandom(salt)) return 0;
  const Pad p = pad(Key, salt);
  std::byte* dst = out.data() + kSaltLen;
  if (dst != in.data() && out.data() < in.data() + in.size() && in.data() < dst + in.size()) {
    // Overlapping: back to front, so that every input byte is read before it is overwritten.
    for (size_t i = in.size(); i-- > 0;) out[kSaltLen + i] = in[i] ^ p[i % p.size()];
  } else {
    utils::XorMask32(p, in.data(), dst, in.size());  // apart, or exactly in place
  }
  std::memcpy(out.data(), salt.data(), kSaltLen);
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  const Pad p = pad(Key, in.first(kSaltLen));
  const size_t n = in.size() - kSaltLen;
  utils::XorMask32(p, in.data() + kSaltLen, out.data(), n);
  return n;
}

}  // namespace vantorel::hysteria::obfs
