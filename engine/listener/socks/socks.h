#pragma once
// The local SOCKS proxy: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, and the UDP side that
// relays the datagrams of SOCKS5 UDP ASSOCIATE clients.
//
// A datagram is served only while its sender holds an open UDP ASSOCIATE connection on the
// same port (authenticated, when the port asks for credentials); others are dropped.

#include <atomic>
#include <memory>
#include <string>

#include "common/net/buffered_conn.h"
#include "constant/tunnel.h"
#include "inbound/addition.h"
#include "listener/auth/auth.h"
#include "listener/common/auth_server.h"
#include "listener/config/config.h"

namespace vantorel::net {
class UdpConn;  // common/net/udp_conn.h
}  // namespace vantorel::net

namespace vantorel::listener::socks {

inline constexpr const char* kDefaultInName = "DEFAULT-SOCKS";

// The stream listener.
class Listener {
 public:
  static Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                         vantorel::inbound::Additions additions);
  std::string Address() const { return l_->Address(); }
  const std::string& RawAddress() const { return l_->RawAddress(); }
  Result<void> Close() { return l_->Close(); }

 private:
  AuthListenerPtr l_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// Dispatches on the first byte: 4 SOCKS4, 5 SOCKS5, anything else closes. The first byte and the
// handshake are read within the header time-out; a finished handshake lifts it.
Task<> HandleSocks(net::ConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                   vantorel::inbound::Additions additions);
// Serve one request; the connection is positioned at the request (greeting for SOCKS5).
Task<> HandleSocks4(net::BufferedConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                    vantorel::inbound::Additions additions);
Task<> HandleSocks5(net::BufferedConnPtr conn, constant::TunnelPtr tunnel, auth::AuthStorePtr store,
                    vantorel::inbound::Additions additions);

// The UDP side.
class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  static Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::TunnelPtr tunnel,
                                                     vantorel::inbound::Additions additions);
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close();

 private:
  Task<> readLoop();

  std::shared_ptr<net::UdpConn> pc_;
  std::string addr_;
  constant::TunnelPtr tunnel_;
  vantorel::inbound::Additions additions_;
  std::atomic<bool> closed_{false};
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

// Open UDP associations: (listening port, client IP) pairs. Exposed for tests.
bool HasAssociation(uint16_t port, const IPAddr& client);

}  // namespace vantorel::listener::socks
