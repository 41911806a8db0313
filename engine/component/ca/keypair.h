#pragma once
// Certificates with their keys for the engine's TLS servers and client certificates: loaders of
// inline PEM text or files (files watched and reloaded), trust pools for client verification and
// a random self-signed pair for servers that were given none.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/ca/cert_pool.h"
#include "component/ca/x509.h"

namespace vantorel::ca {

// A certificate chain (leaf first) with the leaf's private key. Never changed once made: a reload
// makes a new pair.
struct KeyPair {
  std::vector<X509Ptr> Certificate;
  PKeyPtr PrivateKey;
  X509Ptr Leaf;
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;

// Returns the current pair.
using KeyPairLoader = std::function<Result<KeyPairPtr>()>;

// A pair from PEM texts: the certificate chain and the private key that matches its leaf.
Result<KeyPairPtr> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);
// A pair from two PEM files.
Result<KeyPairPtr> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// Inline PEM texts, or paths inside the safe directories (then watched and reloaded). Both empty:
// a fresh random RSA pair.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view privateKey);

// A pool from inline PEM text or from a file inside the safe directories.
Result<CertPoolPtr> LoadCertificates(std::string_view certificate);

struct RandomKeyPair {
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PKCS #8 PEM
  std::string Fingerprint;  // SHA-256 of the certificate, hexadecimal
};
// keyType "rsa" (2048 bits), "p256", "p384", "ed25519"; anything else is "rsa". The certificate is
// self-signed, valid a year either side of now by the local clock, with no names.
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view keyType);

// The client-certificate modes of a TLS server, with the TLS stacks' numbers.
enum class ClientAuthType : int {
  NoClientCert = 0,
  RequestClientCert = 1,
  RequireAnyClientCert = 2,
  VerifyClientCertIfGiven = 3,
  RequireAndVerifyClientCert = 4,
};
// "request", "require-any", "verify-if-given", "require-and-verify"; anything else: none.
ClientAuthType ClientAuthTypeFromString(std::string_view text);

namespace detail {
// The reloading loader over two files, starting from `initial`; onReload (may be empty) is told
// the outcome of every reload attempt, after it took effect.
KeyPairLoader NewReloadingLoader(std::string certFile, std::string keyFile, KeyPairPtr initial,
                                 std::function<void(bool ok)> onReload);
}  // namespace detail

}  // namespace vantorel::ca
