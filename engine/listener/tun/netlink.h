#pragma once
// The few routing-socket requests the TUN inbound needs on Linux: bring a link up with its MTU,
// give it addresses, and add or remove routes of one table and the policy rules that send
// traffic into that table. Every request waits for the kernel's acknowledgement, so a failure
// comes back with the kernel's own reason.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "component/iface/iface.h"

namespace vantorel::listener::tun::netlink {

// Sets the MTU and the up flag of the interface.
Result<void> LinkUp(const std::string& name, uint32_t mtu);
Result<void> AddrAdd(int ifindex, const iface::Prefix& prefix);
// The largest generic-segmentation packet the kernel builds for the interface, and reads it back.
Result<void> SetGSOMaxSize(int ifindex, uint32_t size);
Result<uint32_t> GSOMaxSize(int ifindex);

struct Route {
  iface::Prefix Dst;  // the network (host bits are masked off)
  uint32_t Table = 0;
  int IfIndex = 0;     // 0 with Throw
  bool Throw = false;  // a "throw" route: the lookup goes on with the next rule
};
Result<void> RouteAdd(const Route& r);

// A rule at Priority that looks Table up for every packet whose mark is not Mark (all packets
// when Mark is 0).
struct Rule {
  int Family = 0;  // AF_INET or AF_INET6
  uint32_t Priority = 0;
  uint32_t Table = 0;
  uint32_t Mark = 0;
};
Result<void> RuleAdd(const Rule& r);
Result<void> RuleDel(const Rule& r);

// Removes what a run that ended without cleaning up may have left: every rule of either family
// at `priority` that looks up `table`, and every route in `table`. Returns how many were removed.
Result<int> FlushStale(uint32_t table, uint32_t priority);

// The interface index of the main table's default route, IPv4 before IPv6; 0 for none.
Result<int> DefaultRouteIndex();

// Every route in table, as texts "dst/len" ("throw dst/len" for throw routes); for tests.
Result<std::vector<std::string>> ListRoutes(uint32_t table);

}  // namespace vantorel::listener::tun::netlink
