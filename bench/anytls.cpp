// The AnyTLS outbound's side of bench/anytls.sh, which starts a stunnel client and server pair
// and nginx and passes their ports. Our side is our AnyTLS server end in this process and the
// outbound built from an "anytls" proxy entry behind a local port (bench::OutboundRelay); both
// sides are driven by the same bulk and connection-rate clients, alternating for --rounds rounds.
//
// Usage: see bench/anytls.sh. Prints the figures named there and the raw rates.

#include <signal.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "tests/support/anytls_server.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

Result<constant::ProxyPtr> anytlsEntry(uint16_t serverPort) {
  auto entry = structure::FromYAML(fmt::format(
      "{{name: bench, type: anytls, server: 127.0.0.1, port: {}, password: bench, sni: localhost, "
      "skip-cert-verify: true}}",
      serverPort));
  if (!entry) return Fail(entry.error());
  return adapter::ParseProxy(*entry->If<structure::ValueMap>());
}

}  // namespace

int main(int argc, char** argv) {
  auto [bytes, rounds, seconds, bulkSeconds, conns] = ParseArgs(argc, argv, "anytls");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);

  int sinkFd = listenOn(port("sink-port"));
  std::thread(countingSink, sinkFd).detach();
  gNames[port("stunnel-bulk")] = "the stunnel pair";
  gNames[port("stunnel-http")] = "the stunnel pair";
  Runtime rt(std::max(2u, std::min(8u, std::thread::hardware_concurrency())), 1);

  testing::AnyTLSServer server({"bench"});
  auto proxy = server.Ok() ? anytlsEntry(server.Port()) : Result<constant::ProxyPtr>(Fail(Error::New("server")));
  if (!proxy) {
    for (auto n : {"anytls.ratio_vs_stunnel", "anytls.stream_rate_ratio_vs_stunnel"}) {
      missing(n, "our AnyTLS server or outbound: " + proxy.error().Message());
    }
    return 0;
  }
  OutboundRelay bulkRelay(rt, port("sink-port"), *proxy);
  OutboundRelay httpRelay(rt, port("http-port"), *proxy);
  gNames[bulkRelay.Port()] = "our AnyTLS";
  gNames[httpRelay.Port()] = "our AnyTLS";
  if (!getOnce(httpRelay.Port())) {
    for (auto n : {"anytls.ratio_vs_stunnel", "anytls.stream_rate_ratio_vs_stunnel"}) {
      missing(n, "a GET through our AnyTLS failed");
    }
    return 0;
  }

  RunFunc bulk1 = [=](uint16_t p) { return bulkRate(p, bytes, 1, bulkSeconds); };
  RunFunc warm1 = [=](uint16_t p) { return bulkRate(p, bytes / 16, 1, 2); };
  auto m = alternate({bulkRelay.Port(), port("stunnel-bulk")}, rounds, bulk1, warm1);
  figure("anytls.gbps_1", m[0], "%.2f");
  figure("stunnel.gbps_1", m[1], "%.2f");
  figure("anytls.ratio_vs_stunnel", m[1] > 0 ? m[0] / m[1] : 0);

  int failed = 0;
  RunFunc rate = [&](uint16_t p) { return connRate(p, seconds, conns, &failed); };
  RunFunc warmRate = [&](uint16_t p) { return connRate(p, 1, conns, &failed); };
  auto c = alternate({httpRelay.Port(), port("stunnel-http")}, rounds, rate, warmRate);
  if (failed) std::fprintf(stderr, "anytls: %d proxied GETs failed\n", failed);
  figure("anytls.stream_per_second", c[0], "%.0f");
  figure("stunnel.conn_per_second", c[1], "%.0f");
  figure("anytls.stream_rate_ratio_vs_stunnel", c[1] > 0 ? c[0] / c[1] : 0);
  return 0;
}
