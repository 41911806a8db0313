// The realm server on the given port, kept running until standard input closes
// (bench/server-realm.sh drives wrk against its 404 route and against nginx).
//
// Usage: bench_server-realm --port P
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "protocol/hysteria2_realm/server.h"

int main(int argc, char** argv) {
  using namespace vantorel;
  std::string port;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--port") == 0) port = argv[i + 1];
  }
  if (port.empty()) {
    std::fprintf(stderr, "usage: bench_server-realm --port P\n");
    return 2;
  }
  hysteria2_realm::Hysteria2RealmServer cfg;
  cfg.Listen = "127.0.0.1:" + port;
  cfg.Token = "bench-token";
  auto s = hysteria2_realm::New(cfg, nullptr, {});
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (void)(*s)->Close();
  return 0;
}
