#include "protocol/shadowsocks/crypto/kdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vantorel::shadowsocks::crypto {

std::vector<std::byte> Kdf(std::string_view password, size_t size) {
  std::vector<std::byte> out;
  // Digests are appended whole, so the buffer can overshoot by up to 15 bytes before the cut: size
  // 24 takes two rounds, 32 bytes, then drops 8.
  out.reserve(size + 16);
  unsigned char prev[16];
  bool first = true;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  while (out.size() < size) {
    EVP_DigestInit_ex(c, EVP_md5(), nullptr);
    if (!first) EVP_DigestUpdate(c, prev, sizeof prev);
    EVP_DigestUpdate(c, password.data(), password.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, prev, &n);
    first = false;
    auto* b = reinterpret_cast<const std::byte*>(prev);
    out.insert(out.end(), b, b + 16);
  }
  EVP_MD_CTX_free(c);
  out.resize(size);
  return out;
}

namespace {

constexpr size_t kSha1Size = 20;
constexpr size_t kSha1Block = 64;

using Bytes = std::span<const unsigned char>;

// SHA-1 of first and the rest through the library's plain SHA-1 functions (deprecated in OpenSSL
// 3, which keeps them): a derivation is eight compressions, and the EVP interface's dispatch for
// each of its four digests (init, provider calls, final) cost half as much again (a 16-byte
// subkey 650 ns through EVP, 445 so; each datagram takes two).
void sha1(Bytes first, std::initializer_list<Bytes> rest, unsigned char* out) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA_CTX c;
  SHA1_Init(&c);
  SHA1_Update(&c, first.data(), first.size());
  for (auto p : rest) SHA1_Update(&c, p.data(), p.size());
  SHA1_Final(out, &c);
#pragma GCC diagnostic pop
  OPENSSL_cleanse(&c, sizeof c);
}

// HMAC-SHA1 (RFC 2104) of the message parts under key.
void hmacSha1(Bytes key, std::initializer_list<Bytes> msg, unsigned char* out) {
  unsigned char k[kSha1Block] = {};
  if (key.size() > kSha1Block) {
    sha1(key, {}, k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  unsigned char pad[kSha1Block];
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = k[i] ^ 0x36;
  unsigned char inner[kSha1Size];
  sha1(pad, msg, inner);
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = k[i] ^ 0x5c;
  sha1(pad, {Bytes(inner)}, out);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
}

Bytes bytesOf(std::span<const std::byte> b) { return {reinterpret_cast<const unsigned char*>(b.data()), b.size()}; }

}  // namespace

void HkdfSHA1(std::span<const std::byte> psk, std::span<const std::byte> salt, std::span<const std::byte> info,
              std::span<std::byte> out) {
  // The output is at most 255 blocks long; callers ask for a key's length.
  if (out.size() > 255 * kSha1Size) std::abort();
  unsigned char prk[kSha1Size];
  hmacSha1(bytesOf(salt), {bytesOf(psk)}, prk);
  unsigned char t[kSha1Size];
  size_t tLen = 0;
  for (size_t done = 0, i = 1; done < out.size(); ++i) {
    const unsigned char counter = static_cast<unsigned char>(i);
    hmacSha1(prk, {Bytes(t, tLen), bytesOf(info), Bytes(&counter, 1)}, t);
    tLen = kSha1Size;
    size_t k = std::min(kSha1Size, out.size() - done);
    std::memcpy(out.data() + done, t, k);
    done += k;
  }
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(t, sizeof t);
}

void HkdfSHA1(std::span<const std::byte> psk, std::span<const std::byte> salt, std::span<std::byte> out) {
  static constexpr char kInfo[] = "ss-subkey";
  HkdfSHA1(psk, salt, std::as_bytes(std::span(kInfo, sizeof kInfo - 1)), out);
}

// Straight from the kernel's source: a salt per connection and per datagram made OpenSSL's
// generator (a process id check, name look-ups and a lock shared by every thread on each call)
// cost as much as the key derivation and the sealing together. Each call draws fresh bytes, so a
// forked child never repeats its parent's.
void RandomBytes(std::span<std::byte> out) {
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  size_t n = out.size();
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No usable system call (an old kernel or a filter): OpenSSL's generator.
      if (RAND_bytes(p, static_cast<int>(n)) != 1) std::abort();
      return;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

}  // namespace vantorel::shadowsocks::crypto
