#pragma once
// The wire side of our mieru client: one session per dial over its own TCP connection or UDP
// socket (see protocol/mieru/choices.h), handed to the caller as an in-memory stream; and the
// UDP-associate packet connection over such a stream.

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/net/conn.h"
#include "constant/adapters.h"
#include "protocol/mieru/client.h"
#include "protocol/mieru/segment.h"

namespace vantorel::protocol::mieru {

struct WireConfig {
  std::string user, password;  // never logged
  std::string serverIP, serverName;
  int portBegin = 0, portEnd = 0;
  TransportProtocol transport = TransportProtocol::TCP;
  bool noWait = false;
  Shape shape;
  bool tcpFragment = false;
  int maxSleepMs = 0;
  constant::DialerPtr dialer;
  std::shared_ptr<PacketDialer> packetDialer;
  std::shared_ptr<DNSResolver> resolver;
  std::function<int64_t()> now;  // Unix seconds
  RandomFunc random;             // empty: the system's
};

// The shaping a traffic pattern asks for.
void ApplyPattern(const TrafficPattern& p, WireConfig& w);

// Opens a session to dst; the stream carries the destination's bytes.
Task<Result<net::ConnPtr>> DialSession(const Context& ctx, std::shared_ptr<const WireConfig> cfg,
                                       const NetAddrSpec& dst);

// SOCKS5 UDP datagrams in the frame 0x00, length, packet, 0xFF over a session's stream.
net::PacketConnPtr NewAssociateConn(net::ConnPtr stream);

}  // namespace vantorel::protocol::mieru
