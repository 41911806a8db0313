// The engine's side of bench/wg.sh: a mixed port whose every connection goes out through a
// "wireguard" proxy entry (the outbound under test). Prints "READY <port>" once listening and runs
// until killed. Usage: bench_wg --server IP --port N --private-key B64 --public-key B64 --ip A
#include <cstdio>
#include <thread>

#include "adapter/parser.h"
#include "bench/support/args.h"
#include "common/structure/value.h"
#include "tests/support/mixed_engine.h"

int main(int argc, char** argv) {
  using namespace vantorel;
  bench::Args args(argc, argv);
  testing::MixedEngine engine;
  if (!engine.Ok()) {
    std::fprintf(stderr, "wg bench: the mixed port did not start\n");
    return 1;
  }
  structure::ValueMap option{{"name", "wg"},
                             {"type", "wireguard"},
                             {"server", args.Get("server")},
                             {"port", std::stoi(args.Get("port", "51820"))},
                             {"ip", args.Get("ip", "10.99.0.2")},
                             {"private-key", args.Get("private-key")},
                             {"public-key", args.Get("public-key")},
                             {"udp", true}};
  auto p = adapter::ParseProxy(option);
  if (!p) {
    std::fprintf(stderr, "wg bench: %s\n", p.error().Message().c_str());
    return 1;
  }
  engine.RouteAllTo(*p);
  std::printf("READY %d\n", engine.Port());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
