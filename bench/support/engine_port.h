#pragma once
// The engine side of a tunnel benchmark: a mixed port (with SOCKS5 UDP) whose every connection
// goes out through the proxy entry given, in process (engineThrough) or as the program a script
// drives (serveThrough: prints "READY <port>" once listening and runs until killed).

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "tests/support/mixed_engine.h"

namespace vantorel::bench {

// A mixed port (with SOCKS5 UDP) whose every connection goes out through the proxy entry given;
// null, with the reason on stderr, when the port does not start or the entry does not parse.
inline std::unique_ptr<testing::MixedEngine> engineThrough(const structure::ValueMap& option, const char* program) {
  auto engine = std::make_unique<testing::MixedEngine>(testing::MixedEngine::WithUDP{});
  if (!engine->Ok()) {
    std::fprintf(stderr, "%s: the mixed port did not start\n", program);
    return nullptr;
  }
  auto p = adapter::ParseProxy(option);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", program, p.error().Message().c_str());
    return nullptr;
  }
  engine->RouteAllTo(*p);
  return engine;
}

inline int serveThrough(const structure::ValueMap& option, const char* program) {
  auto engine = engineThrough(option, program);
  if (!engine) return 1;
  std::printf("READY %d\n", engine->Port());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace vantorel::bench
