#pragma once
// ShadowTLS server, versions 1 to 3: relays a client's TLS handshake to a real TLS server (the
// handshake server) and, once the client has proved a password, hands its stream on as the data
// stream. Anyone else (a browser, an active prober) stays with the handshake server for the whole
// connection.
//
// - Version 1: no proof; the stream goes raw once the handshake server's Finished (the record
//   after its ChangeCipherSpec) has been relayed. TLS 1.2 only.
// - Version 2: among the client's first three application-data records, one that leads with the
//   8-byte response (the HMAC over all the server relayed to the client) switches over; data then
//   travels in untagged application-data records.
// - Version 3: the hello's session ID carries the tag of one user's password (else the connection
//   is relayed plainly to the handshake server from then on); the handshake server's
//   application-data records reach the client masked and tagged (H_SR); the client's first record
//   tagged with H_C switches over, and every data frame then carries a running tag (H_C from the
//   client, H_S from us). Strict mode accepts only handshake servers that negotiate TLS 1.3: with
//   another version the client is left with the handshake server.
//
// The handshake server is chosen by the hello's server name (versions 2 and 3, from the table),
// else, with wildcard SNI, the server name itself on port 443 (for clients whose hello tag checks,
// or for everyone), else the default one. Details the published notes leave open follow wire.h.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::shadowtls {

// Opens a connection to a handshake server at "host:port".
using HandshakeDialFunc = std::function<Task<Result<net::ConnPtr>>(const Context& ctx, const std::string& address)>;

struct HandshakeServer {
  std::string Address;  // "host:port"
  HandshakeDialFunc Dial;
};

enum class WildcardSNI { Off, Authed, All };

struct ServerUser {
  std::string Name;
  std::string Password;
};

struct ServerOptions {
  int Version = 3;
  std::string Password;  // a user without a name, when not empty
  std::vector<ServerUser> Users;
  HandshakeServer Handshake;
  std::map<std::string, HandshakeServer> HandshakeForServerName;  // versions 2 and 3
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::Off;  // version 3
};

// The stream of a client that proved a password, and whose password it was.
struct Accepted {
  net::ConnPtr Conn;
  std::string User;
};

class Server {
 public:
  // "unknown protocol version: N" outside 1 to 3; "shadow-tls: handshake server required"
  // without a default handshake server (unless wildcard SNI serves everyone), "shadow-tls: no
  // password" for versions 2 and 3 without any.
  static Result<std::shared_ptr<const Server>> New(ServerOptions options);

  // Runs one accepted connection: the data stream once a client has proved a password (the
  // handshake server's connection is closed by then); none when the connection was relayed to
  // its end with the handshake server, or failed. conn is closed in that case. A read deadline
  // set on conn bounds the wait for the hello and is lifted once it is in.
  Task<std::optional<Accepted>> Serve(net::ConnPtr conn) const;

  const ServerOptions& Options() const { return o_; }

 private:
  Server() = default;
  ServerOptions o_;
};
using ServerPtr = std::shared_ptr<const Server>;

}  // namespace vantorel::shadowtls
