#pragma once
// The TLS side of the servers that speak QUIC (TUIC, Hysteria2): the engine's TLS 1.3 server with
// the certificate from a key-pair loader (both texts empty: a freshly generated pair, and a
// warning that clients must skip verification), ECH keys when given, and the application
// protocols ("h3" when none are given).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/ca/server_tls.h"

namespace vantorel::tls {
struct ServerConfig;  // component/tls/server.h
}  // namespace vantorel::tls

namespace vantorel::frame {

struct QUICSecurityOptions {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN;
};

// Puts a client-certificate mode on the engine's TLS server; the verifying modes check each chain
// against the certificates of clientAuthCert (the pool's load error is returned).
Result<void> SetClientAuth(tls::ServerConfig& cfg, ca::ClientAuthType mode, const std::string& clientAuthCert);

// Errors: the key-pair loader's, the ECH keys', the client-certificate pool's. `label` names the
// server in the warning about a generated certificate.
Result<std::shared_ptr<const tls::ServerConfig>> QUICServerTLS(const QUICSecurityOptions& options,
                                                               std::string_view label);

// The key of a QUIC server's stateless resets (and address tokens) on `listen`: derived from the
// certificate's private key and the address, so that a server started again with the same
// settings answers its earlier run's clients with resets they accept, and they reconnect at once
// instead of waiting for their idle time-out. Empty (a random key per start) when no certificate
// is configured or it does not load.
std::vector<uint8_t> QUICStatelessResetKey(const QUICSecurityOptions& options, std::string_view listen);

}  // namespace vantorel::frame
