#pragma once
// REALITY: a TLS 1.3 client that names a real site, hides an authentication token in the
// ClientHello's session ID and accepts only a server whose certificate proves knowledge of the
// key bound to its key exchange. A server that does not know the token passes the connection to
// the real site; the client then talks to that site like a browser for a few seconds and fails.

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "component/ca/keypair.h"
#include "component/tls/client.h"

namespace vantorel::tls {

struct RealityConfig {
  std::shared_ptr<EVP_PKEY> PublicKey;  // the server's X25519 key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};
using RealityConfigPtr = std::shared_ptr<const RealityConfig>;

// The client handshake over conn (already connected); the established connection, or an error
// ("REALITY authentication failed" once the fallback to the real site has started).
Task<Result<ConnPtr>> GetRealityConn(const Context& ctx, net::ConnPtr conn, const Fingerprint& fp,
                                     std::string serverName, RealityConfigPtr config);

// Server side, as far as the engine's tests use it so far.
struct RealityClientToken {
  Bytes authKey;
  std::array<uint8_t, 3> version{};
  uint32_t unixTime = 0;
  std::array<uint8_t, 8> shortID{};
};
// Opens the session ID of a ClientHello (the whole handshake message) with the server's X25519
// private key; none when it is no REALITY token for this key.
std::optional<RealityClientToken> OpenRealityToken(View helloMessage, EVP_PKEY* serverPrivateKey);
// A throw-away Ed25519 certificate for name whose signature field carries the proof for authKey.
Result<ca::KeyPairPtr> RealityCertificate(const Bytes& authKey, const std::string& name);

}  // namespace vantorel::tls
