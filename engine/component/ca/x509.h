#pragma once
// Certificates and keys as shared OpenSSL objects, and the PEM/DER readers the package uses.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vantorel::ca {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// Takes ownership of x (null stays null).
X509Ptr AdoptX509(X509* x);
PKeyPtr AdoptPKey(EVP_PKEY* k);
// A new reference to x.
X509Ptr ShareX509(X509* x);

// Every CERTIFICATE block of a PEM text, in order; other blocks are skipped.
std::vector<X509Ptr> ParsePEMCertificates(std::string_view pem);
// One DER certificate filling the whole input.
Result<X509Ptr> ParseDERCertificate(std::string_view der);
// The certificate's DER bytes.
std::string CertificateDER(X509* cert);
// The certificate as one PEM block.
std::string CertificatePEM(X509* cert);
// The first private key of a PEM text (PKCS #8, PKCS #1 or SEC 1).
Result<PKeyPtr> ParsePEMPrivateKey(std::string_view pem);

// The OpenSSL error queue as text (emptied), or fallback when it is empty.
std::string TakeOpenSSLError(std::string_view fallback);

}  // namespace vantorel::ca
