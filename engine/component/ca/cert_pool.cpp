/*
 * Feeds each new certificate to both a list and an OpenSSL store under one mutex; the list answers
 * counts, copies and duplicate checks, while the store serves verification.
 */
#include "component/ca/cert_pool.h"

#include <openssl/err.h>

namespace vantorel::ca {

CertPool::CertPool() : store_(X509_STORE_new()) {
  // Every certificate of a pool is a trust anchor, root or not.
  X509_STORE_set_flags(store_, X509_V_FLAG_PARTIAL_CHAIN);
}

CertPool::~CertPool() { X509_STORE_free(store_); }

size_t CertPool::AppendCertsFromPEM(std::string_view pem) {
  auto certs = ParsePEMCertificates(pem);
  for (const auto& c : certs) AddCert(c);
  return certs.size();
}

void CertPool::AddCert(const X509Ptr& cert) {
  if (!cert) return;
  std::lock_guard lk(mu_);
  for (const auto& c : certs_) {
    if (X509_cmp(c.get(), cert.get()) == 0) return;
  }
  certs_.push_back(cert);
  X509_STORE_add_cert(store_, cert.get());
  // A failed add can leave an entry in this thread's OpenSSL error queue, where a later
  // SSL_get_error could mistake it for its own.
  ERR_clear_error();
}

size_t CertPool::Len() const {
  std::lock_guard lk(mu_);
  return certs_.size();
}

std::vector<X509Ptr> CertPool::Certs() const {
  std::lock_guard lk(mu_);
  return certs_;
}

}  // namespace vantorel::ca
