#pragma once
// How the NTP service reaches its server: a connected UDP connection from a dial function.

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"

namespace vantorel::ntp {

// Dials `address` (host:port) over `network` ("udp") under ctx.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(const Context& ctx, const std::string& network,
                                                          const std::string& address)>;

// A UDP socket connected to the server through the engine's system dialer: the interface, the
// routing mark, the hosts table and the engine's resolver apply as to any direct dial.
Task<Result<net::ConnPtr>> DialUDP(const Context& ctx, const std::string& network, const std::string& address);

}  // namespace vantorel::ntp
