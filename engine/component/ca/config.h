#pragma once
// The engine's trust settings: the process-wide pool of trusted roots (the system's roots, the
// built-in bundle and the user's custom certificates) and GetTLSConfig, which completes the TLS
// client configuration of every TLS-speaking outbound, DNS transport, URL test and HTTP request.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/ca/cert_pool.h"
#include "component/ca/fingerprint.h"
#include "component/ca/keypair.h"

namespace vantorel::ca {

// What a finished handshake tells the connection check.
struct ConnectionState {
  std::string ServerName;
  // The peer's chain as sent, leaf first.
  std::vector<X509Ptr> PeerCertificates;
  std::string NegotiatedProtocol;
};

// A TLS client configuration. The handshake code (tls_conn.h) applies it to OpenSSL.
struct TLSConfig {
  // The name sent as SNI and checked against the certificate; an IP literal is checked as an
  // address and not sent.
  std::string ServerName;
  // No chain or name check (VerifyConnection still runs).
  bool InsecureSkipVerify = false;
  // ALPN protocols, most preferred first.
  std::vector<std::string> NextProtos;
  // Trusted roots; none: the shared root pool with SharedRoots, else the system's roots.
  CertPoolPtr RootCAs;
  // Trust the shared root pool as it stands at each handshake (what GetTLSConfig sets): settings
  // made while a profile is parsed trust the certificates its apply installs afterwards.
  bool SharedRoots = false;
  // The current time for certificate checks; none: the engine's clock.
  TimeFunc Time;
  // Runs once the peer's chain is known, during the handshake; an error aborts it.
  std::function<Result<void>(const ConnectionState&)> VerifyConnection;
  // The client certificate to send when the server asks for one.
  std::function<Result<KeyPairPtr>()> GetClientCertificate;

  // The roots a handshake verifies against now.
  CertPoolPtr Roots() const;
};
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

// The request of GetTLSConfig.
struct Option {
  TLSConfigPtr TLSConfig;   // completed in place; none: a new one
  std::string Fingerprint;  // SHA-256 pin, empty for none
  bool ZeroTrust = false;   // trust the built-in bundle only
  std::string Certificate;  // client certificate: PEM text or path
  std::string PrivateKey;   // its key: PEM text or path
};

// Adds the certificates of a PEM text, or of one DER certificate, to the shared root pool.
Result<void> AddCertificate(std::string_view certificate);
// Rebuilds the shared root pool, dropping every added certificate.
void ResetCertificate();
// The shared root pool (built on first use).
CertPoolPtr GetCertPool();
Result<TLSConfigPtr> GetTLSConfig(Option opt);

// The system's root certificates (parsed once); empty when they cannot be read.
const std::vector<X509Ptr>& SystemRoots();
// A pool of the system's roots, made once: the roots a configuration without RootCAs trusts.
CertPoolPtr SystemCertPool();

// Start-up switches, read once from the environment.
struct Switches {
  bool DisableSystemCA = false;  // DISABLE_SYSTEM_CA
  bool DisableEmbedCA = false;   // DISABLE_EMBED_CA
};
const Switches& StartupSwitches();

namespace detail {
// Reads the switches from the environment now.
Switches ReadSwitches();
// A root pool as the shared pool is built under the given switches.
CertPoolPtr NewRootPool(const Switches& s);
// The built-in pool: none when the built-in bundle holds no certificate.
CertPoolPtr EmbedPool();
}  // namespace detail

}  // namespace vantorel::ca
