#include "protocol/masque/tls.h"

#include <openssl/x509v3.h>

#include <chrono>

#include "ntp/clock.h"

namespace vantorel::masque {

Result<ca::X509Ptr> GenerateCert(EVP_PKEY* key) {
  if (!key) return Fail(Error::New("no private key"));
  ca::X509Ptr x = ca::AdoptX509(X509_new());
  if (!x) return Fail(Error::New(ca::TakeOpenSSLError("x509: cannot make a certificate")));
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 0);
  auto now = std::chrono::system_clock::to_time_t(ntp::Now());
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), now + 24 * 3600)) {
    return Fail(Error::New(ca::TakeOpenSSLError("x509: cannot set the validity")));
  }
  X509_NAME* empty = X509_NAME_new();
  bool named = empty && X509_set_subject_name(x.get(), empty) && X509_set_issuer_name(x.get(), empty);
  X509_NAME_free(empty);
  if (!named || !X509_set_pubkey(x.get(), key))
    return Fail(Error::New(ca::TakeOpenSSLError("x509: cannot set the key")));
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return Fail(Error::New(ca::TakeOpenSSLError("x509: signing failed")));
  return x;
}

Result<void> CheckPinnedKey(const std::vector<ca::X509Ptr>& chain, EVP_PKEY* pinned) {
  std::string joined;
  std::vector<Error> causes;
  for (const auto& c : chain) {
    EVP_PKEY* k = X509_get0_pubkey(c.get());
    std::string why;
    // The key type is tested first, so a key that is not EC gets its own error text instead of the
    // mismatch one.
    if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) {
      why = "x509: cannot verify signature: algorithm unimplemented";
    } else if (EVP_PKEY_eq(k, pinned) != 1) {
      why = "x509: no valid chains built: remote endpoint has a different public key than what we trust";
    } else {
      continue;
    }
    if (!joined.empty()) joined += "\n";
    joined += why;
  }
  // Without this an empty chain would leave no error text and pass as a success.
  if (chain.empty()) joined = "x509: no valid chains built: no certificate";
  if (joined.empty()) return {};
  return Fail(Error::New(joined));
}

Result<std::shared_ptr<tls::Config>> PrepareTlsConfig(ca::PKeyPtr privateKey, ca::PKeyPtr serverPublicKey,
                                                      const std::string& serverName, bool skipVerify) {
  // Must run before the key is moved into the pair below, which leaves privateKey empty.
  auto cert = GenerateCert(privateKey.get());
  if (!cert) return Fail(Errorf("failed to generate cert: %v", cert.error()));
  auto pair = std::make_shared<ca::KeyPair>();
  pair->Certificate = {*cert};
  pair->Leaf = *cert;
  pair->PrivateKey = std::move(privateKey);
  auto c = std::make_shared<tls::Config>();
  c->Base.ServerName = serverName;
  c->Base.NextProtos = {"h3"};
  // The service's certificate is not checked against roots or the name: the pin below is the check.
  c->Base.InsecureSkipVerify = true;
  c->Base.GetClientCertificate = [pair = ca::KeyPairPtr(pair)]() -> Result<ca::KeyPairPtr> { return pair; };
  if (!skipVerify) {
    c->Base.VerifyConnection = [pin = std::move(serverPublicKey)](const ca::ConnectionState& st) -> Result<void> {
      return CheckPinnedKey(st.PeerCertificates, pin.get());
    };
  }
  return c;
}

}  // namespace vantorel::masque
