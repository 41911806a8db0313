#pragma once
// The HTTP/2 carrier of the MASQUE tunnel: a CONNECT marked by the "cf-connect-proto" header whose
// request body (to the server) and response body (from it) are streams of DATAGRAM capsules, one
// IP packet each, with no context ID.

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "component/http/h2conn.h"
#include "protocol/masque/masque.h"

namespace vantorel::masque {

// The outbound's HTTP/2 transport: a new TLS connection to the service per tunnel (TLS is the
// dial's), spoken as HTTP/2 alone.
struct H2Transport {
  std::function<Task<Result<net::ConnPtr>>(const Context& ctx)> Dial;
  http::H2ClientOptions Options;
};

struct H2Tunnel {
  http::H2ClientConnPtr Transport;
  IpConnPtr Conn;
};
Task<Result<H2Tunnel>> ConnectTunnelH2(const Context& ctx, const H2Transport& t, std::string uri);

// The tunnel over one CONNECT stream (exposed for the tests and the fuzz target).
IpConnPtr NewH2IpConn(std::shared_ptr<net::Conn> stream);

}  // namespace vantorel::masque
