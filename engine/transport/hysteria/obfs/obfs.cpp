#include "transport/hysteria/obfs/obfs.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace vantorel::hysteria::obfs {

namespace {

using Pad = std::array<std::byte, 32>;

// out[i] = in[i] ^ pad[i mod 32], eight bytes at a time. `out` may equal `in` or lie before it.
void xorPad(std::span<const std::byte> in, std::byte* out, const Pad& p) {
  uint64_t words[4];
  std::memcpy(words, p.data(), sizeof words);
  size_t i = 0;
  for (; i + 32 <= in.size(); i += 32) {
    for (int w = 0; w < 4; ++w) {
      uint64_t v;
      // Each word is read in full before its result is stored, so an output that starts a few
      // bytes earlier overwrites only input already used.
      std::memcpy(&v, in.data() + i + 8 * w, 8);
      v ^= words[w];
      std::memcpy(out + i + 8 * w, &v, 8);
    }
  }
  // i is a multiple of 32 here, so the pad continues without a jump: of 100 bytes, 96 go by words
  // and the last four use p[0] to p[3].
  for (; i < in.size(); ++i) out[i] = in[i] ^ p[i % p.size()];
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

struct XPlusObfuscator::State {
  static constexpr size_t kPoolSize = 4096;
  crypto_hash_sha256_state keyed;  // SHA-256 after the key: each pad copies it
  std::mutex poolAccess;
  std::array<std::byte, kPoolSize> pool;
  // Starts at the end, so the first call to salt() fills the pool.
  size_t used = kPoolSize;

  // SHA-256(key || salt).
  Pad pad(std::span<const std::byte> salt) const {
    crypto_hash_sha256_state st = keyed;
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
    Pad out;
    crypto_hash_sha256_final(&st, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  }
  // A fresh salt; false when the random source fails.
  bool salt(std::span<std::byte, kSaltLen> out) {
    std::lock_guard lk(poolAccess);
    if (used + kSaltLen > pool.size()) {
      // On failure used stays as it is, so the next call tries to refill again and no stale bytes
      // are handed out.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(pool.data()), int(pool.size())) != 1) return false;
      used = 0;
    }
    std::memcpy(out.data(), pool.data() + used, kSaltLen);
    // A salt is handed out once.
    sodium_memzero(pool.data() + used, kSaltLen);
    used += kSaltLen;
    return true;
  }
};

XPlusObfuscator::XPlusObfuscator(std::vector<std::byte> key) : Key(std::move(key)), s_(std::make_unique<State>()) {
  [[maybe_unused]] int initialised = sodium_init();
  crypto_hash_sha256_init(&s_->keyed);
  // Reads the member Key, because the parameter has already been moved from.
  crypto_hash_sha256_update(&s_->keyed, reinterpret_cast<const unsigned char*>(Key.data()), Key.size());
}

XPlusObfuscator::XPlusObfuscator(std::string_view key)
    : XPlusObfuscator(std::vector<std::byte>(reinterpret_cast<const std::byte*>(key.data()),
                                             reinterpret_cast<const std::byte*>(key.data()) + key.size())) {}

XPlusObfuscator::~XPlusObfuscator() = default;

size_t XPlusObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  std::array<std::byte, kSaltLen> salt{};
  if (!s_->salt(salt)) return 0;
  const Pad p = s_->pad(salt);
  std::byte* dst = out.data() + kSaltLen;
  if (dst != in.data() && out.data() < in.data() + in.size() && in.data() < dst + in.size()) {
    // Overlapping: back to front, so that every input byte is read before it is overwritten.
    for (size_t i = in.size(); i-- > 0;) out[kSaltLen + i] = in[i] ^ p[i % p.size()];
  } else {
    xorPad(in, dst, p);  // apart, or exactly in place
  }
  std::memcpy(out.data(), salt.data(), kSaltLen);
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) const {
  // A datagram with a salt but no payload is refused too.
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  const Pad p = s_->pad(in.first(kSaltLen));
  const size_t n = in.size() - kSaltLen;
  xorPad(in.subspan(kSaltLen), out.data(), p);
  return n;
}

}  // namespace vantorel::hysteria::obfs
