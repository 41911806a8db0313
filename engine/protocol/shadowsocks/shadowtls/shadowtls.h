#pragma once
// ShadowTLS client, versions 1 to 3: a real TLS handshake with a well-known server, relayed by the
// ShadowTLS server, then the proxied stream. Version 1 sends the stream raw after a TLS 1.2
// handshake; version 2 tags its first application-data record with an HMAC over what the server
// sent during the handshake; version 3 tags the hello's session ID, checks the server's tagged
// records during the handshake and frames every data record with a running tag.
//
// Two seams: the protocol client (`Protocol`) runs a `HandshakeFunc` at the right moment, and the
// handshake function is the glue to the engine's TLS client (fingerprints, ALPN, version caps).
// Details the published notes leave open are fixed in wire.h.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::shadowtls {

struct Option {
  std::string Password;
  std::string Host;  // server name of the real TLS server
  std::string Fingerprint;
  std::string Certificate, PrivateKey;
  std::string ClientFingerprint;  // browser hello to imitate; empty: the engine-wide default
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
};

// Writes the session ID of an encoded hello message (given with its current session ID).
using SessionIDGenerator = std::function<void(std::span<const uint8_t> hello, std::span<uint8_t> sessionID)>;
// After the handshake: whether a whole record read from the server is the handshake server's own,
// sent after the handshake (a TLS 1.3 session ticket) and relayed before the ShadowTLS server
// switched to its data; one that is counts as read.
using LateRecordCheck = std::function<bool(std::span<const uint8_t> record)>;
// A TLS client handshake over conn within ctx, its hello's session ID from the generator (none:
// the TLS client's own); the session's check of late records.
using HandshakeFunc =
    std::function<Task<Result<LateRecordCheck>>(const Context& ctx, net::ConnPtr conn, SessionIDGenerator gen)>;

class Protocol {
 public:
  virtual ~Protocol() = default;
  // The stream over conn after the protocol's handshake. Errors leave conn to the caller.
  virtual Task<Result<net::ConnPtr>> Dial(const Context& ctx, net::ConnPtr conn, const HandshakeFunc& handshake) = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// "unknown protocol version: N" outside 1 to 3.
Result<ProtocolPtr> NewProtocol(int version, const std::string& password);

// The handshake function of the options: their TLS configuration (an error of the pin or the
// client key pair is returned here), version 1 capped at TLS 1.2 without a browser hello,
// ALPN exactly ["http/1.1"] rebuilt into a fingerprinted hello, version 2 without the hybrid
// post-quantum group.
Result<HandshakeFunc> NewHandshakeFunc(const Option& option);

// The client stream over conn: errors of the TLS configuration, of the version and of the
// handshake come back unchanged, and conn stays the caller's.
Task<Result<net::ConnPtr>> NewShadowTLS(const Context& ctx, net::ConnPtr conn, const Option& option);

}  // namespace vantorel::shadowtls
