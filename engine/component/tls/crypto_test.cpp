#include "component/tls/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <vector>

namespace vantorel::tls {
namespace {

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

Bytes referenceHmac(const EVP_MD* md, const Bytes& key, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  static const uint8_t zero = 0;
  HMAC(md, key.empty() ? &zero : key.data(), int(key.size()), data.empty() ? &zero : data.data(), data.size(),
       out.data(), &n);
  out.resize(n);
  return out;
}

Bytes referenceExpand(const EVP_MD* md, const Bytes& prk, const Bytes& info, size_t len) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* c = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()), prk.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(len);
  bool ok = EVP_KDF_derive(c, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(c);
  EVP_KDF_free(kdf);
  return ok ? out : Bytes{};
}

// HMAC and HKDF-Expand agree with libcrypto's own for the key schedule's hashes (block-level path)
// and others (MAC-layer path): keys empty, shorter than, equal to and longer than the block (which
// is hashed first), and outputs of one, several and partial blocks.
TEST(TLSCrypto, HmacAndHkdfMatchLibcrypto) {
  const EVP_MD* hashes[] = {Sha256(), Sha384(), EVP_sha512(), EVP_sha1()};
  for (const EVP_MD* md : hashes) {
    SCOPED_TRACE(EVP_MD_get0_name(md));
    const size_t size = size_t(EVP_MD_get_size(md));
    const size_t keyLens[] = {0, 20, 32, 48, 64, 65, 128, 129, 300};
    for (size_t keyLen : keyLens) {
      SCOPED_TRACE(keyLen);
      Bytes key = pattern(keyLen, 3), data = pattern(keyLen % 97 + 1, 11);
      Bytes want = referenceHmac(md, key, data);
      EXPECT_EQ(Hmac(md, key, data), want);
      Bytes into(size);
      ASSERT_TRUE(HmacInto(md, key, data, into));
      EXPECT_EQ(into, want);
    }
    Bytes prk = pattern(size, 5), info = pattern(40, 9);
    const size_t lens[] = {1, 12, size, size + 1, 2 * size + 5, 255 * size};
    for (size_t len : lens) {
      SCOPED_TRACE(len);
      Bytes want = referenceExpand(md, prk, info, len);
      ASSERT_EQ(want.size(), len);
      EXPECT_EQ(HkdfExpand(md, prk, info, len), want);
      Bytes into(len);
      ASSERT_TRUE(HkdfExpandInto(md, prk, info, into));
      EXPECT_EQ(into, want);
    }
    // Extract with no salt is HMAC under HashLen zeros.
    Bytes ikm = pattern(32, 1);
    EXPECT_EQ(HkdfExtract(md, {}, ikm), referenceHmac(md, Bytes(size, 0), ikm));
    // Outputs of the wrong size are refused.
    Bytes small(size - 1), huge(255 * size + 1);
    EXPECT_FALSE(HmacInto(md, prk, info, small));
    EXPECT_FALSE(HkdfExpandInto(md, prk, info, huge));
  }
}

}  // namespace
}  // namespace vantorel::tls
