/*
 * Derives keys and random bytes with OpenSSL. One path stretches a password into key material
 * through chained digests, another turns a key and a salt into a subkey, and a third fills a
 * buffer from the random generator. They hold no state between calls except the HKDF method
 * fetched on first use.
 */
#include "protocol/shadowsocks/crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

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

void HkdfSHA1(std::span<const std::byte> psk, std::span<const std::byte> salt, std::span<std::byte> out) {
  // The KDF method is fetched once; each derivation only makes a small context.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
  static char digest[] = "SHA1";
  // Passed with sizeof minus 1, so the terminating NUL stays out of the derivation: 9 bytes.
  static char info[] = "ss-subkey";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::byte*>(psk.data()), psk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
      OSSL_PARAM_construct_end(),
  };
  // Lengths here are far below HKDF's limit, so a failure means a broken library.
  if (c == nullptr || EVP_KDF_derive(c, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1) {
    std::abort();
  }
  EVP_KDF_CTX_free(c);
}

void RandomBytes(std::span<std::byte> out) {
  if (out.empty()) return;
  // Aborting keeps a caller from going on with a buffer that was never filled.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace vantorel::shadowsocks::crypto
