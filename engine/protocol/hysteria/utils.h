#pragma once
// What the Hysteria client needs of the outbound that drives it: a fresh UDP socket per QUIC
// connection (and per hop), the context for dialing, and the server's resolved address.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/net/conn.h"
#include "component/tls/handshake.h"

namespace vantorel::hysteria {

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // A fresh UDP socket for reaching `remote` (which guides interface and family choice).
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(const NetAddr& remote) = 0;
  // The cancellation context of QUIC dialing.
  virtual Context DialContext() const = 0;
  // The server's resolved UDP address for "host:port".
  virtual Task<Result<NetAddr>> RemoteAddr(std::string address) = 0;
  // The TLS configuration of one QUIC dial made from the shared `base` (a copy when the dial adds
  // something of its own, such as an ECH configuration); after RemoteAddr.
  virtual Task<Result<tls::ConfigPtr>> TLSConfig(tls::ConfigPtr base) { co_return base; }
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

struct SplitAddress {
  std::string host;
  uint16_t port = 0;
};
// "host:port" (an IPv6 host in brackets) with a decimal port from 0 to 65,535.
Result<SplitAddress> SplitHostPort(std::string_view address);

}  // namespace vantorel::hysteria
