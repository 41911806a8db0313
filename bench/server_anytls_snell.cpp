// Our AnyTLS and Snell servers, each behind our own outbound, against reference pairs on loopback:
//  - bulk TCP: our AnyTLS outbound -> our AnyTLS server -> a sink, over trojan 1.16 in forward
//    mode -> trojan 1.16 as server -> the sink (both TLS with one certificate);
//  - bulk TCP: our Snell outbound (version 4) -> our Snell server -> the sink, over our
//    Shadowsocks outbound (aes-128-gcm) -> ss-server -> the sink.
// Our outbounds sit behind a local port (bench::OutboundRelay); our servers hand streams to the
// engine's tunnel in rule mode without rules (Direct).
//
// Usage: bench_server_anytls_snell [--bytes N] [--only anytls|snell]
// Prints: server_anytls.ratio_vs_trojan, server_snell.ratio_vs_ss and the rates behind them.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "protocol/anytls/server.h"
#include "protocol/snell/server.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// Our rate over theirs through the two client ports, after a warm-up of each.
double ratio(uint16_t ours, uint16_t theirs, size_t bytes, const char* label) {
  measure(ours, bytes / 16, 1);
  measure(theirs, bytes / 16, 1);
  double o = measure(ours, bytes, 1);
  double t = measure(theirs, bytes, 1);
  std::printf("%s.ours.gbps_1 %.2f\n%s.theirs.gbps_1 %.2f\n", label, o, label, t);
  return o / t;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "server-anytls-snell: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t(1) << 30;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  auto part = [&](const char* name) { return only.empty() || only == name; };
  log::SetLevel(log::LogLevel::Error);
  std::string ssServer = testing::FindProgram("ss-server"), trojan = testing::FindProgram("trojan");
  if (ssServer.empty() || trojan.empty()) return fail("ss-server (shadowsocks-libev) and trojan are needed");
  int sinkFd = listenOn(0);
  uint16_t sinkPort = portOf(sinkFd);
  std::thread(runSink, sinkFd).detach();
  Runtime rt(2, 1);
  testing::MixedEngine engine;  // its tunnel serves our servers
  testing::TempDir dir;
  std::vector<std::unique_ptr<testing::Process>> procs;
  auto start = [&](const std::vector<std::string>& args, uint16_t port, const std::string& log) {
    procs.push_back(std::make_unique<testing::Process>(args, dir.Path() + "/" + log));
    if (testing::WaitForPort(port, procs.back().get())) return true;
    std::fprintf(stderr, "server-anytls-snell: %s did not start: %s\n", args[0].c_str(), procs.back()->Log().c_str());
    return false;
  };
  std::vector<std::unique_ptr<OutboundRelay>> relays;
  auto relayTo = [&](const std::string& yaml) -> uint16_t {
    auto p = proxyOf(yaml);
    if (!p) return 0;
    relays.push_back(std::make_unique<OutboundRelay>(rt, sinkPort, *p));
    return relays.back()->Port();
  };
  const std::string sink = std::to_string(sinkPort);
  int rc = 0;

  if (part("anytls")) {
    auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
    anytls::server::AnyTLSServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"bench", "bench password"}};
    rec.Certificate = cert.certPEM;
    rec.PrivateKey = cert.keyPEM;
    auto ours = anytls::server::New(rec, engine.Tunnel(), {});
    if (!ours) return fail(ours.error().Message());
    uint16_t toOurs =
        relayTo("{name: a, type: anytls, server: 127.0.0.1, port: " + std::to_string((*ours)->AddrList()[0].ap.port) +
                ", password: bench password, sni: localhost, skip-cert-verify: true}");
    const std::string certFile = dir.Write("cert.pem", cert.certPEM), keyFile = dir.Write("key.pem", cert.keyPEM);
    uint16_t refPort = testing::FreePort(), toRef = testing::FreePort();
    const std::string serverConf =
        "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(refPort) +
        ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + sink +
        ", \"password\": [\"bench password\"], \"log_level\": 3, \"ssl\": {\"cert\": \"" + certFile +
        "\", \"key\": \"" + keyFile + "\"}}";
    const std::string forwardConf =
        "{\"run_type\": \"forward\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(toRef) +
        ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(refPort) +
        ", \"target_addr\": \"127.0.0.1\", \"target_port\": " + sink +
        ", \"password\": [\"bench password\"], \"log_level\": 3, \"ssl\": {\"verify\": false, \"sni\": \"localhost\"}}";
    if (toOurs == 0) return fail("the AnyTLS entry does not parse");
    if (!start({trojan, "-c", dir.Write("server.json", serverConf)}, refPort, "trojan-server.log") ||
        !start({trojan, "-c", dir.Write("forward.json", forwardConf)}, toRef, "trojan-forward.log")) {
      rc = 1;
    } else {
      std::printf("server_anytls.ratio_vs_trojan %.3f\n", ratio(toOurs, toRef, bytes, "anytls"));
      std::fflush(stdout);
    }
  }

  if (part("snell") && rc == 0) {
    snell::server::SnellServer rec;
    rec.Listen = "127.0.0.1:0";
    rec.Psk = "bench password";
    rec.Version = 4;
    auto ours = snell::server::New(rec, engine.Tunnel(), {});
    if (!ours) return fail(ours.error().Message());
    uint16_t toOurs =
        relayTo("{name: s, type: snell, server: 127.0.0.1, port: " + std::to_string((*ours)->AddrList()[0].ap.port) +
                ", psk: bench password, version: 4}");
    uint16_t refPort = testing::FreePort();
    uint16_t toRef = relayTo("{name: ss, type: ss, server: 127.0.0.1, port: " + std::to_string(refPort) +
                             ", cipher: aes-128-gcm, password: bench password}");
    if (toOurs == 0 || toRef == 0) return fail("the Snell or Shadowsocks entry does not parse");
    if (!start(
            {ssServer, "-s", "127.0.0.1", "-p", std::to_string(refPort), "-k", "bench password", "-m", "aes-128-gcm"},
            refPort, "ss-server.log")) {
      rc = 1;
    } else {
      std::printf("server_snell.ratio_vs_ss %.3f\n", ratio(toOurs, toRef, bytes, "snell"));
      std::fflush(stdout);
    }
  }
  // _Exit runs no destructors: the peers go first.
  procs.clear();
  dir.Remove();
  std::fflush(stdout);
  std::_Exit(rc);
}
