#pragma once
// The server side of one Hysteria2 connection: an HTTP/3 server towards everyone until the
// authentication request succeeds (status 233), then TCP requests on streams and UDP messages in
// datagrams. The caller decides what a credential is worth, where TCP requests go and which
// socket a UDP session uses. Serves the tests now; a server inbound can take it as it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"

namespace vantorel::hysteria2 {

struct ServerOptions {
  // Whether the credential (the Hysteria-Auth text) is accepted.
  std::function<bool(std::string_view credential)> Authenticate;
  // What everyone else gets: an ordinary web server's answer. Null: 404 "404 page not found".
  http3::Handler Masquerade;
  // The answer's Hysteria-CC-RX: a rate in bytes per second (0: no limit) or "auto".
  std::string RxText = "0";
  bool UDP = true;
  // The TCP target of a request ("host:port"); a failure is answered with its text.
  std::function<Task<Result<net::ConnPtr>>(std::string address)> DialTCP;
  // A fresh socket for one UDP session.
  std::function<Result<net::PacketConnPtr>()> ListenUDP;
  // The largest UDP message sent back in one datagram.
  size_t UDPMTU = 1197;
};

// Serves conn until it ends. The options are shared by every connection.
Task<> ServeConn(std::shared_ptr<const ServerOptions> opts, quic::ConnectionPtr conn);

}  // namespace vantorel::hysteria2
