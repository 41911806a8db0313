// The local DNS server answering fake-ip queries: started on the given port and kept running
// until standard input closes (bench/dnsserver.sh drives dnsperf against it and against unbound).
//
// Usage: bench_dnsserver --port P

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "component/fakeip/fakeip.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/server.h"

int main(int argc, char** argv) {
  using namespace vantorel;
  std::string port;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
  }
  if (port.empty()) {
    std::fprintf(stderr, "usage: bench_dnsserver --port P\n");
    return 2;
  }
  auto pool = fakeip::New({*IPAddr::Parse("198.18.0.1"), 16}, 1000, false);
  if (!pool) return 1;
  auto resolvers = dns::NewResolver({});
  auto enhancer =
      dns::NewEnhancer(false, constant::DNSMode::FakeIP, *pool, nullptr, std::make_shared<fakeip::Skipper>(), 1, false);
  dns::ReCreateServer("127.0.0.1:" + port, dns::NewService(resolvers, enhancer));
  if (dns::ServerAddress().empty()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  dns::ReCreateServer("", nullptr);
  return 0;
}
