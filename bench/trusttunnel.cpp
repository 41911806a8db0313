// The TrustTunnel side of bench/trusttunnel.sh, which starts nghttpx (-s) in front of tinyproxy
// and passes its port. Our service is the trusttunnel server kind in this process (HTTP/2 on TCP,
// HTTP/3 on UDP, connections dialled directly); the outbound comes from "trusttunnel" proxy
// entries behind local ports (bench::OutboundRelay). Downloads from a counting source alternate
// between the sides for --rounds rounds.
//
// Usage: see bench/trusttunnel.sh. Prints the figures named there and the raw rates.

#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "protocol/trusttunnel/server.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "tests/support/direct_tunnel.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

Result<constant::ProxyPtr> entry(uint16_t port, bool quic) {
  auto v = structure::FromYAML(
      fmt::format("{{name: bench-{}, type: trusttunnel, server: 127.0.0.1, port: {}, username: bench, password: bench, "
                  "sni: localhost, skip-cert-verify: true{}}}",
                  quic ? "h3" : "h2", port, quic ? ", quic: true" : ""));
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

}  // namespace

int main(int argc, char** argv) {
  auto s = ParseArgs(argc, argv, "trusttunnel");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  int sourceFd = listenOn(port("source-port"));
  std::thread(countingSource, sourceFd).detach();
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);

  trusttunnel::server::TrustTunnelOption cfg;
  cfg.Users = {{"bench", "bench"}};
  cfg.Certificate = readFile(arg("cert"));
  cfg.PrivateKey = readFile(arg("key"));
  cfg.Network = {"tcp", "udp"};
  auto server = trusttunnel::server::New(cfg, "127.0.0.1:0", std::make_shared<listener::testutil::DirectTunnel>(), {});
  if (!server) {
    missing("tt.h2_ratio_vs_nghttpx", "our service: " + server.error().Message());
    missing("tt.h3_ratio_vs_h2", "our service: " + server.error().Message());
    return 0;
  }
  auto addrs = (*server)->AddrList();
  auto h2 = entry(addrs[0].ap.port, false);
  auto h3 = entry(addrs[1].ap.port, true);
  auto viaNghttpx = entry(port("nghttpx-port"), false);
  if (!h2 || !h3 || !viaNghttpx) {
    missing("tt.h2_ratio_vs_nghttpx", "an outbound entry did not parse");
    missing("tt.h3_ratio_vs_h2", "an outbound entry did not parse");
    return 0;
  }
  OutboundRelay ours2(rt, port("source-port"), *h2);
  OutboundRelay ours3(rt, port("source-port"), *h3);
  OutboundRelay theirs(rt, port("source-port"), *viaNghttpx);
  gNames[ours2.Port()] = "our outbound to our service over HTTP/2";
  gNames[ours3.Port()] = "our outbound to our service over HTTP/3";
  gNames[theirs.Port()] = "our outbound to nghttpx and tinyproxy";

  RunFunc down = [&](uint16_t p) { return downloadRate(p, s.bytes, 1, s.bulkSeconds); };
  RunFunc warm = [&](uint16_t p) { return downloadRate(p, s.bytes / 16, 1, 5); };
  auto m = alternate({ours2.Port(), theirs.Port(), ours3.Port()}, s.rounds, down, warm);
  figure("tt.h2.gbps_down_1", m[0], "%.2f");
  figure("tt.nghttpx.gbps_down_1", m[1], "%.2f");
  figure("tt.h3.gbps_down_1", m[2], "%.2f");
  figure("tt.h2_ratio_vs_nghttpx", m[1] > 0 ? m[0] / m[1] : 0);
  figure("tt.h3_ratio_vs_h2", m[0] > 0 ? m[2] / m[0] : 0);
  (void)(*server)->Close();
  std::fflush(stdout);
  std::_Exit(0);
}
