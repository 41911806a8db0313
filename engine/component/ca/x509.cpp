/*
 * Converts certificates and keys between PEM or DER bytes and reference-counted OpenSSL objects.
 * Raw pointers from OpenSSL pass through the Adopt functions, which tie the matching free function
 * to the shared pointer. The parsers empty the thread's OpenSSL error queue when they fail,
 * because a leftover entry could be taken for the error of a later, unrelated call.
 */
#include "component/ca/x509.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

namespace vantorel::ca {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, so they must outlive it.
BioPtr memBio(std::string_view data) { return BioPtr(BIO_new_mem_buf(data.data(), int(data.size()))); }

}  // namespace

X509Ptr AdoptX509(X509* x) { return x ? X509Ptr(x, X509_free) : nullptr; }
PKeyPtr AdoptPKey(EVP_PKEY* k) { return k ? PKeyPtr(k, EVP_PKEY_free) : nullptr; }
// The added reference is the one the returned pointer releases, so the caller's own reference to x
// is untouched.
X509Ptr ShareX509(X509* x) {
  if (!x) return nullptr;
  X509_up_ref(x);
  return AdoptX509(x);
}

std::vector<X509Ptr> ParsePEMCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  // PEM_read_bio_X509 would stop at the first block of another kind; walk every block instead.
  BioPtr bio = memBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Fails at the normal end of the text as well as at a malformed block; either way the
    // certificates found so far are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      // d2i_X509 moves p past what it parsed, so a block with bytes left over after the
      // certificate is dropped like one that does not parse.
      if (x && p == data + len) {
        out.push_back(AdoptX509(x));
      } else {
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Reaching the end of the input itself queues a "no start line" error.
  ERR_clear_error();
  return out;
}

Result<X509Ptr> ParseDERCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  // Trailing bytes fail here without an OpenSSL error, which is when the fallback text is used.
  if (!x || p != end) {
    X509_free(x);
    return Fail(Error::New("x509: " + TakeOpenSSLError("malformed certificate")));
  }
  return AdoptX509(x);
}

std::string CertificateDER(X509* cert) {
  unsigned char* buf = nullptr;
  // Given a null buffer, i2d_X509 allocates one, which must be released with OPENSSL_free.
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

std::string CertificatePEM(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(n));
}

Result<PKeyPtr> ParsePEMPrivateKey(std::string_view pem) {
  BioPtr bio = memBio(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!k) {
    ERR_clear_error();
    return Fail(Error::New("tls: failed to find any PEM data in key input"));
  }
  return AdoptPKey(k);
}

std::string TakeOpenSSLError(std::string_view fallback) {
  // Takes the oldest entry, usually the root cause; the later ones are discarded below.
  unsigned long code = ERR_get_error();
  std::string out;
  if (code) {
    const char* reason = ERR_reason_error_string(code);
    out = reason ? reason : "error";
  } else {
    out = fallback;
  }
  ERR_clear_error();
  return out;
}

}  // namespace vantorel::ca
