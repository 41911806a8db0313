#pragma once
// The redirect listener: accepts TCP connections that the system's packet filter redirected to a
// local port, asks the system for each connection's original destination and hands it to the
// tunnel as if the client had asked for that destination. The destination comes from the packet
// filter's NAT lookup on macOS and from the connection-tracking socket option on Linux.

#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "inbound/accept.h"
#include "inbound/addition.h"
#include "transport/socks5/socks5.h"

namespace vantorel::listener::redir {

inline constexpr const char* kDefaultInName = "DEFAULT-REDIR";

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::TunnelPtr tunnel,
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

// The destination the client asked for before the redirect.
Result<socks5::Addr> OriginalDestination(const net::Conn& conn);

}  // namespace vantorel::listener::redir
