#pragma once
// A set of trusted certificates. Handshakes verify against the pool's OpenSSL store while
// certificates are still being added to it: the store does its own locking, so a pool is safe to
// read and extend from any thread.

#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "component/ca/x509.h"

namespace vantorel::ca {

class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every PEM certificate of the text; the number of certificates found.
  size_t AppendCertsFromPEM(std::string_view pem);
  // Adds one certificate; a certificate already present is not added twice.
  void AddCert(const X509Ptr& cert);
  size_t Len() const;
  // The certificates, in the order they were added.
  std::vector<X509Ptr> Certs() const;
  // The store that verification uses; it lives as long as the pool or a handshake holding it.
  X509_STORE* Store() const { return store_; }

 private:
  mutable std::mutex mu_;
  std::vector<X509Ptr> certs_;
  X509_STORE* store_;
};
using CertPoolPtr = std::shared_ptr<CertPool>;

}  // namespace vantorel::ca
