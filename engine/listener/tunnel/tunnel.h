#pragma once
// Fixed-target tunnels: everything received on a local address goes to one destination through
// the tunnel, optionally through one named proxy or group. TCP connections become connections to
// the target; UDP datagrams become packets to the target whose answers go back to their sender.

#include <atomic>
#include <memory>
#include <string>

#include "common/net/udp_conn.h"
#include "constant/tunnel.h"
#include "inbound/accept.h"
#include "inbound/addition.h"
#include "transport/socks5/socks5.h"

namespace vantorel::listener::tunnel {

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(const std::string& addr, const std::string& target,
                                               const std::string& proxy, constant::TunnelPtr tunnel,
                                               vantorel::inbound::Additions additions);
  std::string Address() const { return acceptor_->Address(); }
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close() {
    acceptor_->Close();
    return {};
  }

 private:
  inbound::TCPAcceptorPtr acceptor_;
  std::string addr_;
};
using ListenerPtr = std::shared_ptr<Listener>;

class PacketConn : public std::enable_shared_from_this<PacketConn> {
 public:
  static Result<std::shared_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target,
                                                    const std::string& proxy, constant::TunnelPtr tunnel,
                                                    vantorel::inbound::Additions additions);
  std::string Address() const { return conn_->LocalAddr().ap.String(); }
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close();

 private:
  Task<> readLoop();

  std::shared_ptr<net::UdpConn> conn_;
  std::string addr_;
  socks5::Addr target_;
  constant::TunnelPtr tunnel_;
  vantorel::inbound::Additions additions_;
  std::atomic<bool> closed_{false};
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

}  // namespace vantorel::listener::tunnel
