#pragma once
// The TLS side of a MASQUE tunnel: the service knows the client by a certificate made on the fly
// from its EC key, and the client knows the service by its public key alone.

#include <string>

#include "common/error.h"
#include "component/ca/x509.h"
#include "component/tls/handshake.h"

namespace vantorel::masque {

// A self-signed certificate of the private key's public key: serial 0, empty subject and issuer,
// valid from now for 24 hours. The key never leaves the process.
Result<ca::X509Ptr> GenerateCert(EVP_PKEY* privateKey);

// The client configuration: the generated certificate as client certificate, the server name,
// ALPN "h3", and instead of the chain and name checks a pin: every certificate presented must carry
// an ECDSA key equal to serverPublicKey (skipVerify drops the pin too). Fails with
// "failed to generate cert: %v".
Result<std::shared_ptr<tls::Config>> PrepareTlsConfig(ca::PKeyPtr privateKey, ca::PKeyPtr serverPublicKey,
                                                      const std::string& serverName, bool skipVerify);

// The pin alone: the error of a chain that does not carry the key, joined over its certificates.
Result<void> CheckPinnedKey(const std::vector<ca::X509Ptr>& chain, EVP_PKEY* serverPublicKey);

}  // namespace vantorel::masque
