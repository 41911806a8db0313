#pragma once
// The local DNS server over UDP and TCP, answering each query with the current service.

#include <string>

#include "component/resolver/resolver.h"

namespace vantorel::dns {

// Starts, keeps (same address: only the service is swapped) or stops the local DNS server. An
// empty address, a port of "0" or no service: no server.
void ReCreateServer(const std::string& addr, resolver::ServicePtr service);
// The UDP and TCP addresses the server listens on (empty when none), for tests.
std::string ServerAddress();

}  // namespace vantorel::dns
