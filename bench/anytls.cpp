// The AnyTLS outbound's side of bench/anytls.sh, which starts a stunnel client and server pair
// and nginx and passes their ports. Our side is our AnyTLS server end in this process and the
// outbound built from an "anytls" proxy entry behind a local port (bench::OutboundRelay); both
// sides are driven by the same bulk and connection-rate clients, alternating for --rounds rounds.
// With the SSH pair's settings (--ssh-port, --ssh-key, --ssh-host-key, --source-port,
// --openssh-forward) it also serves downloads on --source-port and measures them through our
// mixed port and an "ssh" proxy entry against OpenSSH's forwarded port.
//
// Usage: see bench/anytls.sh. Prints the figures named there and the raw rates.

#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "support/engine_port.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "tests/support/anytls_server.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

Result<constant::ProxyPtr> anytlsEntry(uint16_t serverPort) {
  auto entry = structure::FromYAML(
      fmt::format("{{name: bench, type: anytls, server: 127.0.0.1, port: {}, password: bench, sni: localhost, "
                  "skip-cert-verify: true}}",
                  serverPort));
  if (!entry) return Fail(entry.error());
  return adapter::ParseProxy(*entry->If<structure::ValueMap>());
}

// An "ssh" entry for the sshd on sshPort: root by the client key in keyFile, its host key pinned
// to the public key in hostKeyFile.
std::optional<structure::ValueMap> sshEntry(uint16_t sshPort, const std::string& keyFile,
                                            const std::string& hostKeyFile) {
  std::string key = readFile(keyFile), host = readFile(hostKeyFile);
  while (!host.empty() && (host.back() == '\n' || host.back() == '\r')) host.pop_back();
  if (key.empty() || host.empty()) return std::nullopt;
  auto entry = structure::FromYAML(
      fmt::format("{{name: bench-ssh, type: ssh, server: 127.0.0.1, port: {}, username: root, host-key: [\"{}\"]}}",
                  sshPort, host));
  if (!entry || !entry->If<structure::ValueMap>()) return std::nullopt;
  auto option = *entry->If<structure::ValueMap>();
  option.Set("private-key", structure::Value(key));
  return option;
}

// ssh.ratio_vs_openssh: one download at a time from the counting source, through our mixed port
// and SSH outbound and through OpenSSH's forwarded port, to the same sshd.
void sshFigures(const RunSettings& s) {
  const char* name = "ssh.ratio_vs_openssh";
  auto option = sshEntry(port("ssh-port"), arg("ssh-key"), arg("ssh-host-key"));
  if (!option) return missing(name, "the SSH keys could not be read");
  int sourceFd = listenOn(port("source-port"));
  std::thread(countingSource, sourceFd).detach();
  auto engine = engineThrough(*option, "anytls");
  if (!engine) return missing(name, "our mixed port or SSH entry did not start");
  uint16_t ours = engine->Port(), theirs = port("openssh-forward");
  gSocksTo[ours] = port("source-port");
  gNames[ours] = "our SSH outbound";
  gNames[theirs] = "ssh -L";
  if (downloadRate(ours, 1 << 20, 1, 10) <= 0) return missing(name, "a download through our SSH outbound failed");
  RunFunc down1 = [&](uint16_t p) { return downloadRate(p, s.bytes, 1, s.bulkSeconds); };
  RunFunc warm1 = [&](uint16_t p) { return downloadRate(p, s.bytes / 16, 1, 2); };
  auto m = alternate({ours, theirs}, s.rounds, down1, warm1);
  figure("ssh.gbps_down_1", m[0], "%.2f");
  figure("openssh.gbps_down_1", m[1], "%.2f");
  figure(name, m[1] > 0 ? m[0] / m[1] : 0);
}

// The AnyTLS figures: bulk to the sink and connection rate to nginx, against the stunnel pair.
void anytlsFigures(Runtime& rt, const RunSettings& settings) {
  auto [bytes, rounds, seconds, bulkSeconds, conns] = settings;
  testing::AnyTLSServer server({"bench"});
  auto proxy = server.Ok() ? anytlsEntry(server.Port()) : Result<constant::ProxyPtr>(Fail(Error::New("server")));
  if (!proxy) {
    for (auto n : {"anytls.ratio_vs_stunnel", "anytls.stream_rate_ratio_vs_stunnel"}) {
      missing(n, "our AnyTLS server or outbound: " + proxy.error().Message());
    }
    return;
  }
  OutboundRelay bulkRelay(rt, port("sink-port"), *proxy);
  OutboundRelay httpRelay(rt, port("http-port"), *proxy);
  gNames[bulkRelay.Port()] = "our AnyTLS";
  gNames[httpRelay.Port()] = "our AnyTLS";
  if (!getOnce(httpRelay.Port())) {
    for (auto n : {"anytls.ratio_vs_stunnel", "anytls.stream_rate_ratio_vs_stunnel"}) {
      missing(n, "a GET through our AnyTLS failed");
    }
    return;
  }

  RunFunc bulk1 = [=](uint16_t p) { return bulkRate(p, bytes, 1, bulkSeconds); };
  RunFunc warm1 = [=](uint16_t p) { return bulkRate(p, bytes / 16, 1, 2); };
  auto m = alternate({bulkRelay.Port(), port("stunnel-bulk")}, rounds, bulk1, warm1);
  figure("anytls.gbps_1", m[0], "%.2f");
  figure("stunnel.gbps_1", m[1], "%.2f");
  figure("anytls.ratio_vs_stunnel", m[1] > 0 ? m[0] / m[1] : 0);

  int failed = 0;
  RunFunc rate = [&, seconds = seconds, conns = conns](uint16_t p) { return connRate(p, seconds, conns, &failed); };
  RunFunc warmRate = [&, conns = conns](uint16_t p) { return connRate(p, 1, conns, &failed); };
  auto c = alternate({httpRelay.Port(), port("stunnel-http")}, rounds, rate, warmRate);
  if (failed) std::fprintf(stderr, "anytls: %d proxied GETs failed\n", failed);
  figure("anytls.stream_per_second", c[0], "%.0f");
  figure("stunnel.conn_per_second", c[1], "%.0f");
  figure("anytls.stream_rate_ratio_vs_stunnel", c[1] > 0 ? c[0] / c[1] : 0);
}

}  // namespace

int main(int argc, char** argv) {
  auto settings = ParseArgs(argc, argv, "anytls");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);

  int sinkFd = listenOn(port("sink-port"));
  std::thread(countingSink, sinkFd).detach();
  gNames[port("stunnel-bulk")] = "the stunnel pair";
  gNames[port("stunnel-http")] = "the stunnel pair";
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);
  anytlsFigures(rt, settings);
  if (gArgs.count("ssh-port")) sshFigures(settings);
  return 0;
}
