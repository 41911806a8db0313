#include "transport/hysteria/obfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vantorel::hysteria::obfs {

namespace {

using Pad = std::array<std::byte, 32>;

Pad pad(const std::vector<std::byte>& key, std::span<const std::byte> salt) {
  Pad out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned len = 0;
  if (ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, key.data(), key.size()) == 1 && EVP_DigestUpdate(ctx, salt.data(), salt.size()) == 1) {
    (void)EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len);
  }
  EVP_MD_CTX_free(ctx);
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

XPlusObfuscator::XPlusObfuscator(std::string_view key)
    : Key(reinterpret_cast<const std::byte*>(key.data()), reinterpret_cast<const std::byte*>(key.data()) + key.size()) {}

size_t XPlusObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  std::array<std::byte, kSaltLen> salt{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), int(kSaltLen)) != 1) return 0;
  const Pad p = pad(Key, salt);
  // Back to front, so that `out` may overlap `in` from the same start.
  for (size_t i = in.size(); i-- > 0;) out[kSaltLen + i] = in[i] ^ p[i % p.size()];
  std::memcpy(out.data(), salt.data(), kSaltLen);
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  const Pad p = pad(Key, in.first(kSaltLen));
  const size_t n = in.size() - kSaltLen;
  for (size_t i = 0; i < n; ++i) out[i] = in[kSaltLen + i] ^ p[i % p.size()];
  return n;
}

}  // namespace vantorel::hysteria::obfs
