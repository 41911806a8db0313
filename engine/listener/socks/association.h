#pragma once
// The registry of open SOCKS5 UDP associations. Associations change rarely (one per ASSOCIATE
// connection) and are read per datagram, so the set is copied on change and read through an
// atomically swapped snapshot.

#include <cstdint>
#include <memory>

#include "common/netip.h"

namespace vantorel::listener::socks {

// Keeps one association open until destroyed.
class AssociationGuard {
 public:
  AssociationGuard(uint16_t port, IPAddr client) : port_(port), client_(std::move(client)) {}
  ~AssociationGuard();
  AssociationGuard(const AssociationGuard&) = delete;
  AssociationGuard& operator=(const AssociationGuard&) = delete;

 private:
  uint16_t port_;
  IPAddr client_;
};

std::unique_ptr<AssociationGuard> AddAssociation(uint16_t port, const IPAddr& client);

}  // namespace vantorel::listener::socks
