#pragma once
// How the engine's own HTTP requests open their connections: through the tunnel (the in-process
// inbound) when it takes them, so that rules or a named proxy decide how they leave, otherwise
// directly.

#include <functional>
#include <string>

#include "common/asio.h"
#include "common/context.h"
#include "common/net/conn.h"

namespace vantorel::http {

// Hands "host:port" to the tunnel, leaving through specialProxy when it is not empty.
using InnerDialFunc =
    std::function<Task<Result<net::ConnPtr>>(const Context& ctx, std::string address, std::string specialProxy)>;

// Installs the tunnel's entry (empty: none, every connection is dialled directly).
void SetInnerDial(InnerDialFunc fn);

// One connection of a request: the tunnel first, a direct dial when the tunnel cannot take it.
Task<Result<net::ConnPtr>> DialRequestConn(const Context& ctx, std::string address, std::string specialProxy);

// A plain TCP connection to "host:port" (names resolved by the system), under ctx.
Task<Result<net::ConnPtr>> DialDirect(const Context& ctx, std::string address);

}  // namespace vantorel::http
