#pragma once
// Transparent-proxy listeners. The mechanism they need is not offered on this platform: both
// constructors check that the address can be bound, release it, and fail.

#include <memory>
#include <string>

#include "constant/tunnel.h"
#include "inbound/addition.h"

namespace vantorel::listener::tproxy {

inline constexpr const char* kDefaultInName = "DEFAULT-TPROXY";

// "not supported on current platform".
const Error& ErrNotSupported();

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::TunnelPtr tunnel,
                                               vantorel::inbound::Additions additions);
  std::string Address() const { return {}; }
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close() { return {}; }

 private:
  std::string addr_;
};
using ListenerPtr = std::shared_ptr<Listener>;

class UDPListener {
 public:
  static Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::TunnelPtr tunnel,
                                                     vantorel::inbound::Additions additions);
  std::string Address() const { return {}; }
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close() { return {}; }

 private:
  std::string addr_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

}  // namespace vantorel::listener::tproxy
