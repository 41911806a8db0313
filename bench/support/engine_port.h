#pragma once
// The engine side of a tunnel benchmark a script drives: a mixed port (with SOCKS5 UDP) whose
// every connection goes out through the proxy entry given. Prints "READY <port>" once listening
// and runs until killed.

#include <chrono>
#include <cstdio>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "tests/support/mixed_engine.h"

namespace vantorel::bench {

inline int serveThrough(const structure::ValueMap& option, const char* program) {
  testing::MixedEngine engine{testing::MixedEngine::WithUDP{}};
  if (!engine.Ok()) {
    std::fprintf(stderr, "%s: the mixed port did not start\n", program);
    return 1;
  }
  auto p = adapter::ParseProxy(option);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", program, p.error().Message().c_str());
    return 1;
  }
  engine.RouteAllTo(*p);
  std::printf("READY %d\n", engine.Port());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vantorel::bench
