// Outbound throughput: a client's data goes through the engine's relay to a sink over loopback,
// the relay's far side opened by an outbound adapter: DIRECT, or SOCKS5 through a dante server
// (started by outbound.sh). The ratio shows what the SOCKS5 outbound and the server cost.
//
// Usage: bench_outbound --socks-port P [--bytes N]
// Prints: socks5_out.ratio_vs_direct, socks5_out.gbps_1, direct_out.gbps_1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/outbound/direct.h"
#include "adapter/parser.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/threads.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

}  // namespace

int main(int argc, char** argv) {
  uint16_t socksPort = 0;
  size_t bytes = size_t(1) << 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--socks-port") socksPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (k == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (!socksPort) {
    std::fprintf(stderr, "outbound: --socks-port is required\n");
    return 1;
  }
  int sinkFd = listenOn(0);
  uint16_t sinkPort = portOf(sinkFd);
  std::thread(runSink, sinkFd).detach();

  auto entry =
      structure::FromYAML(fmt::format("{{name: bench, type: socks5, server: 127.0.0.1, port: {}}}", socksPort));
  auto socks = adapter::ParseProxy(*entry->If<structure::ValueMap>());
  if (!socks) {
    std::fprintf(stderr, "outbound: %s\n", socks.error().Message().c_str());
    return 1;
  }

  Runtime rt(vantorel::bench::RuntimeThreads(), 1);
  OutboundRelay direct(rt, sinkPort, outbound::NewDirect());
  OutboundRelay viaSocks(rt, sinkPort, *socks);

  // Warm-up, then the same volume through each path.
  measure(direct.Port(), bytes / 16, 1);
  measure(viaSocks.Port(), bytes / 16, 1);
  double d = measure(direct.Port(), bytes, 1);
  double s = measure(viaSocks.Port(), bytes, 1);
  std::printf("direct_out.gbps_1 %.2f\n", d);
  std::printf("socks5_out.gbps_1 %.2f\n", s);
  std::printf("socks5_out.ratio_vs_direct %.3f\n", s / d);
  std::fflush(stdout);
  std::_Exit(0);  // the sink and the runtime's threads are not wound down
}
