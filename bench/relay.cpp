// Relay throughput: moves data from a client through a relay to a sink over loopback TCP and
// compares the engine's relay with socat (started by relay.sh) and with the client writing
// straight to the sink.
//
// Usage: bench_relay --sink-port S [--socat-port P] [--bytes N]
// Prints: relay.ratio_vs_socat, relay.ratio_vs_direct, relay.gbps_1, relay.gbps_16.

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

#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/threads.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

}  // namespace

int main(int argc, char** argv) {
  uint16_t sinkPort = 0, socatPort = 0;
  size_t bytes = size_t(2) << 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--sink-port") sinkPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (k == "--socat-port") socatPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (k == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
  }
  int sinkFd = listenOn(sinkPort);
  sinkPort = portOf(sinkFd);
  std::thread(runSink, sinkFd).detach();

  Runtime rt(vantorel::bench::RuntimeThreads(), 1);
  // The engine's relay: accepts on its own port and relays each connection to the sink.
  OutboundRelay relay(rt, sinkPort, nullptr);

  // Warm-up, then the measurements (the same volume through each path).
  measure(sinkPort, bytes / 16, 1);
  double direct = measure(sinkPort, bytes, 1);
  double engine1 = measure(relay.Port(), bytes, 1);
  double engine16 = measure(relay.Port(), bytes, 16);
  std::printf("relay.gbps_1 %.2f\n", engine1);
  std::printf("relay.gbps_16 %.2f\n", engine16);
  std::printf("relay.ratio_vs_direct %.3f\n", engine1 / direct);
  if (socatPort) {
    double socat = measure(socatPort, bytes, 1);
    std::printf("relay.ratio_vs_socat %.2f\n", engine1 / socat);
  }
  std::fflush(stdout);
  std::_Exit(0);  // the sink and the runtime's threads are not wound down
}
