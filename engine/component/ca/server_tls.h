#pragma once
// The standard TLS server (OpenSSL through Asio's SSL stream) shared by the controller and the
// protocol servers: the certificate comes from a key-pair loader at every handshake (so a watched
// file that changes is served from the next handshake on), the client-certificate modes, and
// ALPN in the server's order of preference.

#include <memory>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/net/conn.h"
#include "component/ca/keypair.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vantorel::ca {

class TLSConn;  // component/ca/tls_conn.h

struct ServerTLSOptions {
  // PEM texts or paths (NewTLSKeyPairLoader).
  std::string Certificate;
  std::string PrivateKey;
  // "request", "require-any", "verify-if-given", "require-and-verify"; anything else: none, or
  // "require-and-verify" when ClientAuthCert is set.
  std::string ClientAuthType;
  std::string ClientAuthCert;  // PEM text or path of the certificates that verify clients
  // ALPN in the server's order; a client that offers none of them goes on without a protocol.
  std::vector<std::string> NextProtos;
};

// An ALPN protocol list in wire form (empty and over-long names left out).
std::string ALPNWire(const std::vector<std::string>& protos);

// The mode the options give: ClientAuthTypeFromString, raised to require-and-verify when it is
// none and ClientAuthCert is set.
ClientAuthType EffectiveClientAuth(std::string_view clientAuthType, std::string_view clientAuthCert);

// One server TLS set-up, shared read-only by every connection it serves.
class ServerTLS {
 public:
  // Errors: the key-pair loader's, then the client-certificate loader's (an empty
  // ClientAuthCert with a verifying mode fails there).
  static Result<std::shared_ptr<const ServerTLS>> New(const ServerTLSOptions& options);
  ~ServerTLS();

  // The OpenSSL server context (for code that runs asio::ssl::stream itself).
  asio::ssl::context& SSLContext() const { return *ssl_; }
  std::shared_ptr<asio::ssl::context> SharedSSLContext() const { return ssl_; }
  ClientAuthType Mode() const { return mode_; }

  // The server handshake over conn, bounded by ctx; on failure conn is left to the caller.
  Task<Result<std::shared_ptr<TLSConn>>> Accept(const Context& ctx, net::ConnPtr conn) const;

  struct State;

 private:
  ServerTLS() = default;
  std::shared_ptr<asio::ssl::context> ssl_;
  std::shared_ptr<State> state_;
  ClientAuthType mode_ = ClientAuthType::NoClientCert;
};
using ServerTLSPtr = std::shared_ptr<const ServerTLS>;

}  // namespace vantorel::ca
