#pragma once
// The client side of an IP tunnel over MASQUE CONNECT-IP (RFC 9484). Over HTTP/3 the tunnel is an
// extended CONNECT with the protocol "cf-connect-ip" whose packets travel as HTTP datagrams with
// context 0 (RFC 9297); over HTTP/2 (client_h2.h) a CONNECT whose bodies carry DATAGRAM capsules.
// The outbound owns the tunnel and pumps packets between it and its stack device.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "transport/http3/http3.h"
#include "transport/quic/quic.h"

namespace vantorel::masque {

// "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access
// service": the service refused the client certificate.
const Error& ErrLoginFailed();

// The tunnel as the outbound sees it: one reader and one writer at a time; Close from anywhere.
class IpConn {
 public:
  virtual ~IpConn() = default;
  // The next IP packet from the server; valid until the next ReadPacket. Malformed packets are
  // dropped (debug log) and reading goes on. After Close: net::ErrClosed.
  virtual Task<Result<std::span<const uint8_t>>> ReadPacket() = 0;
  // A packet ReadPacket would return now without waiting, valid until the next read; none when
  // it would wait (or is not known to be ready).
  virtual std::optional<std::span<const uint8_t>> TryReadPacket() { return std::nullopt; }
  // Sends one IP packet, its TTL or hop limit decremented in place; a packet that cannot be
  // proxied is dropped (debug log) and reported as sent. Returns a packet for the sender, empty
  // when none: over HTTP/3 a packet too large for a datagram gets the ICMP "too big" answer.
  virtual Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) = 0;
  virtual Result<void> Close() = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// The HTTP/3 tunnel on an established QUIC connection: the HTTP/3 connection (which then owns the
// QUIC connection; close it when the tunnel ends) and the tunnel.
struct H3Tunnel {
  http3::ClientConnPtr Transport;
  IpConnPtr Conn;
};
Task<Result<H3Tunnel>> ConnectTunnel(const Context& ctx, quic::ConnectionPtr conn, std::string uri);

// Whether the error is the service's refusal of the client certificate: over QUIC the peer's
// CRYPTO_ERROR 0x131 (access_denied), over TLS on TCP the text "tls: access denied".
bool IsAccessDenied(const Error& e);

// The HTTP status line text ("204 No Content").
std::string StatusText(int status);

}  // namespace vantorel::masque
