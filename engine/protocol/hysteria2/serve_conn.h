#pragma once
// The server side of one Hysteria2 connection: an HTTP/3 server towards everyone until the
// authentication request succeeds (status 233), then TCP requests on streams and UDP messages in
// datagrams. The caller decides what a credential is worth, where TCP requests go and which
// socket a UDP session uses. Serves the tests now; a server inbound can take it as it is.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"

namespace vantorel::hysteria2 {

// How long the server keeps a UDP session that carries nothing: what the protocol's own server
// does by default.
inline constexpr std::chrono::seconds kDefaultUDPIdle{60};

struct ServerOptions {
  // Whether the credential (the Hysteria-Auth text) is accepted.
  std::function<bool(std::string_view credential)> Authenticate;
  // Instead of Authenticate: the user a credential belongs to, none when it is refused. The name
  // is handed to HandleTCP and ListenUDPFor.
  std::function<std::optional<std::string>(std::string_view credential)> AuthenticateUser;
  // Called once a connection authenticated, with the client's Hysteria-CC-RX (0: unknown or
  // unreadable): the place to choose its congestion controller.
  std::function<void(quic::Connection& conn, uint64_t clientRx)> OnAuthenticated;
  // What everyone else gets: an ordinary web server's answer. Null: 404 "404 page not found".
  http3::Handler Masquerade;
  // The answer's Hysteria-CC-RX: a rate in bytes per second (0: no limit) or "auto".
  std::string RxText = "0";
  bool UDP = true;
  // The TCP target of a request ("host:port"); a failure is answered with its text.
  std::function<Task<Result<net::ConnPtr>>(std::string address)> DialTCP;
  // Instead of DialTCP: the request is answered OK at once and the stream, positioned after it, is
  // handed over with its target and the connection's user.
  std::function<Task<>(net::ConnPtr stream, std::string address, std::string user)> HandleTCP;
  // A fresh socket for one UDP session.
  std::function<Result<net::PacketConnPtr>()> ListenUDP;
  // Instead of ListenUDP: the session's socket, given the connection's user and address.
  std::function<Result<net::PacketConnPtr>(const std::string& user, const NetAddr& client)> ListenUDPFor;
  // Whether packets to a host name go to the session's socket as names (which it then resolves);
  // otherwise they are dropped.
  bool UDPNames = false;
  // The largest UDP message sent back in one datagram.
  size_t UDPMTU = 1197;
  // A UDP session without a datagram either way for this long is forgotten: its socket closes, and
  // a later message of its id opens a new one. The protocol has no close message.
  std::chrono::nanoseconds UDPIdle = kDefaultUDPIdle;
};

// Serves conn until it ends. The options are shared by every connection.
Task<> ServeConn(std::shared_ptr<const ServerOptions> opts, quic::ConnectionPtr conn);

}  // namespace vantorel::hysteria2
