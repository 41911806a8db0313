#pragma once
// The in-process inbound: streams the engine's own code opens (downloads of rule sets, geo files
// and providers; fallbacks of protocol servers) pass through the tunnel like accepted
// connections, so the rules decide how they leave.

#include <string>

#include "common/net/conn.h"
#include "constant/tunnel.h"

namespace vantorel::inbound::inner {

// The process name the connection table shows for these streams.
inline constexpr const char* kProcessName = "kestrovan";

// "tunnel uninitialized".
const Error& ErrTunnelUninitialized();

// Stores the tunnel the engine's HTTP client uses, and points that client's connection opener
// at it (null: the client dials directly).
void New(constant::TunnelPtr tunnel);
constant::TunnelPtr Tunnel();

// Opens a stream to "host:port" through the tunnel, to `proxy` when it is not empty. The stream
// is returned at once; a destination that cannot be reached shows as the stream closing.
Result<net::ConnPtr> HandleTcp(const constant::TunnelPtr& tunnel, const std::string& address, const std::string& proxy,
                               asio::any_io_executor ex = {});

}  // namespace vantorel::inbound::inner
