#pragma once
// A network address with a free network name and text that carries the real address underneath;
// the engine labels packet flows with it.

#include <string>

#include "common/netip.h"

namespace vantorel::net {

class CustomAddr {
 public:
  CustomAddr(std::string network, std::string addr, NetAddr raw)
      : network_(std::move(network)), addr_(std::move(addr)), raw_(std::move(raw)) {}
  const std::string& Network() const { return network_; }
  // The label, not the real address.
  const std::string& String() const { return addr_; }
  const NetAddr& RawAddr() const { return raw_; }

 private:
  std::string network_;
  std::string addr_;
  NetAddr raw_;
};

inline CustomAddr NewCustomAddr(std::string network, std::string addr, NetAddr raw) {
  return CustomAddr(std::move(network), std::move(addr), std::move(raw));
}

}  // namespace vantorel::net
