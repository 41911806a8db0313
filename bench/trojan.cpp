// The Trojan outbound's side of bench/trojan.sh, which starts the peers (trojan run_type server
// and forward, v2ray with trojan over TLS and WebSocket+TLS, nginx) and passes their ports. Our
// side is the outbound built from a "trojan" proxy entry behind a local port (bench::OutboundRelay),
// in this process; both sides are driven by the same clients:
//  - bulk: one stream (or 32) of --bytes (or what --bulk-seconds lets through) to the sink,
//    alternating ours and theirs for --rounds rounds after a warm-up, the median of each side;
//  - connections: --conns clients opening a proxied connection each, sending one small GET to
//    nginx and reading the answer to its end, for --seconds, alternating like the bulk runs;
//  - gRPC: our own gRPC tunnel handler over the engine's TLS server, with a small Trojan server of
//    our framing behind it, against the same Trojan server straight over TLS. Both servers run on
//    a runtime of their own, as a remote server would, and the handler spreads its tunnels over
//    that runtime as the engine's inbound does.
//
// Usage: see bench/trojan.sh. Prints the figures named there and the raw rates (Gbit/s,
// connections per second); a figure whose parts are not built prints "missing" (reason on stderr).

#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "component/http/dial.h"
#include "component/http/h2conn.h"
#include "component/tls/conn.h"
#include "protocol/trojan/trojan.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "transport/socks5/socks5.h"
#include "transport/v2ray/gun.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

// A proxy entry of type trojan with the password and the certificate's name; extra: more keys.
Result<constant::ProxyPtr> trojanEntry(uint16_t serverPort, const std::string& extra) {
  auto entry = structure::FromYAML(
      fmt::format("{{name: bench, type: trojan, server: 127.0.0.1, port: {}, password: '{}', sni: localhost{}}}",
                  serverPort, arg("password"), extra));
  if (!entry) return Fail(entry.error());
  return adapter::ParseProxy(*entry->If<structure::ValueMap>());
}

// Our outbound from a proxy entry, behind one port to the sink and one to nginx; the reason when
// it cannot be built or does not carry a request.
struct Ours {
  std::unique_ptr<OutboundRelay> bulk, http;
  std::string reason;
};
Ours makeOurs(Runtime& rt, const std::string& name, uint16_t serverPort, const std::string& extra) {
  Ours o;
  auto proxy = trojanEntry(serverPort, extra);
  if (!proxy) {
    o.reason = proxy.error().Message();
    return o;
  }
  o.bulk = std::make_unique<OutboundRelay>(rt, port("sink-port"), *proxy);
  gNames[o.bulk->Port()] = name;
  o.http = std::make_unique<OutboundRelay>(rt, port("http-port"), *proxy);
  if (!getOnce(o.http->Port())) o.reason = "a GET through it failed (a dial error, if there was one, is printed above)";
  return o;
}

// A Trojan server of our framing on the engine's TLS server: straight over TLS, or inside gRPC
// tunnels (ALPN h2, our gRPC handler). Connect requests only; each is relayed to its target.
class TrojanServer {
 public:
  TrojanServer(Runtime& rt, ca::KeyPairPtr cert, std::string password, bool grpc)
      : rt_(rt),
        key_(trojan::Key(password)),
        grpc_(grpc),
        cfg_(serverConfig(std::move(cert), grpc)),
        acc_(rt, [this](auto client) { return serve(net::TcpConn::New(std::move(*client))); }) {}
  uint16_t Port() const { return acc_.Port(); }

 private:
  static tls::ServerConfigPtr serverConfig(ca::KeyPairPtr cert, bool grpc) {
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->Certificate = std::move(cert);
    cfg->NextProtos = {grpc ? "h2" : "http/1.1"};
    cfg->SessionTicketsDisabled = true;
    return cfg;
  }
  Task<> serve(net::ConnPtr raw) {
    auto conn = std::make_shared<tls::Conn>(raw, cfg_);
    auto bg = Context::Background();
    if (!co_await conn->HandshakeContext(bg)) {
      (void)conn->Close();
      co_return;
    }
    if (!grpc_) {
      co_await serveTrojan(conn, key_);
      co_return;
    }
    auto key = key_;
    auto handler = v2ray::gun::NewServerHandler("GunService", [key](net::ConnPtr c) { return serveTrojan(c, key); });
    auto opts = v2ray::gun::ServerOptions();
    opts.HandlerExecutor = [&rt = rt_] { return rt.Next(); };
    auto h2 = http::NewH2ServerConn(conn, opts, std::move(handler));
    if (!h2) {
      (void)conn->Close();
      co_return;
    }
    (void)co_await (*h2)->Serve(bg);
  }
  // Key CRLF, command, address, CRLF; then the relay to the address.
  static Task<void> serveTrojan(net::ConnPtr c, trojan::PasswordKey key) {
    std::array<std::byte, trojan::kKeyLength + 3> head;
    std::array<std::byte, 2> crlf;
    auto r = co_await socks5::ReadFull(*c, head);
    if (!r || !std::equal(key.begin(), key.end(), head.begin()) || head[trojan::kKeyLength] != std::byte{'\r'} ||
        head[trojan::kKeyLength + 1] != std::byte{'\n'} || head[trojan::kKeyLength + 2] != std::byte{1}) {
      (void)c->Close();
      co_return;
    }
    auto target = co_await socks5::ReadAddr0(*c);
    if (target) r = co_await socks5::ReadFull(*c, crlf);
    if (!target || !r) {
      (void)c->Close();
      co_return;
    }
    auto bg = Context::Background();
    std::string address = target->String();
    auto out = co_await http::DialDirect(bg, address);
    if (!out) {
      (void)c->Close();
      co_return;
    }
    co_await net::Relay(c, *out);
  }

  Runtime& rt_;
  trojan::PasswordKey key_;
  bool grpc_;
  tls::ServerConfigPtr cfg_;
  LoopbackAcceptor acc_;  // last: it serves as soon as it is made
};

}  // namespace

int main(int argc, char** argv) {
  auto [bytes, rounds, seconds, bulkSeconds, conns] = ParseArgs(argc, argv, "trojan");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);

  int sinkFd = listenOn(port("sink-port"));
  std::thread(countingSink, sinkFd).detach();
  std::string certPEM = readFile(arg("cert")), keyPEM = readFile(arg("key"));
  if (auto r = ca::AddCertificate(certPEM); !r) {
    std::fprintf(stderr, "trojan: the certificate: %s\n", r.error().Message().c_str());
    return 1;
  }
  gNames[port("trojan-forward")] = "trojan run_type forward";
  gNames[port("v2ray-tls")] = "v2ray's trojan outbound over TLS";
  gNames[port("v2ray-ws")] = "v2ray's trojan outbound over WebSocket";
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);

  auto bulk = [&](int streams) {
    return std::pair<RunFunc, RunFunc>{[=](uint16_t p) { return bulkRate(p, bytes, streams, bulkSeconds); },
                                       [=](uint16_t p) { return bulkRate(p, bytes / 16, streams, 2); }};
  };
  auto [bulk1, warm1] = bulk(1);

  // Over TLS, against trojan forward and v2ray, both to the trojan server.
  Ours tls = makeOurs(rt, "our Trojan over TLS to trojan", port("trojan-server"), "");
  if (tls.bulk && tls.reason.empty()) {
    auto m = alternate({tls.bulk->Port(), port("trojan-forward"), port("v2ray-tls")}, rounds, bulk1, warm1);
    double o = m[0], t = m[1], v = m[2];
    figure("trojan.gbps_1", o, "%.2f");
    figure("trojan-forward.gbps_1", t, "%.2f");
    figure("v2ray.trojan.gbps_1", v, "%.2f");
    figure("trojan.ratio_vs_trojan", o / t);
    figure("trojan.ratio_vs_v2ray", o / v);
    int failed = 0;
    RunFunc rate = [&](uint16_t p) { return connRate(p, seconds, conns, &failed); };
    RunFunc warmRate = [&](uint16_t p) { return connRate(p, 1, conns, &failed); };
    auto c = alternate({tls.http->Port(), port("trojan-forward-http")}, rounds, rate, warmRate);
    double oc = c[0], tc = c[1];
    if (failed) std::fprintf(stderr, "trojan: %d proxied GETs failed\n", failed);
    figure("trojan.conn_per_second", oc, "%.0f");
    figure("trojan-forward.conn_per_second", tc, "%.0f");
    figure("trojan.conn_ratio_vs_trojan", tc > 0 ? oc / tc : 0);
  } else {
    for (auto n : {"trojan.ratio_vs_trojan", "trojan.ratio_vs_v2ray", "trojan.conn_ratio_vs_trojan"}) {
      missing(n, "the Trojan outbound over TLS: " + tls.reason);
    }
  }

  // WebSocket+TLS, both to v2ray's trojan inbound over ws.
  Ours ws = makeOurs(rt, "our Trojan over WebSocket to v2ray", port("v2ray-ws-server"),
                     ", network: ws, ws-opts: {path: " + arg("ws-path") + "}");
  if (ws.bulk && ws.reason.empty()) {
    auto m = alternate({ws.bulk->Port(), port("v2ray-ws")}, rounds, bulk1, warm1);
    double o = m[0], v = m[1];
    figure("trojan.ws.gbps_1", o, "%.2f");
    figure("v2ray.trojan.ws.gbps_1", v, "%.2f");
    figure("trojan.ws_ratio_vs_v2ray", o / v);
  } else {
    missing("trojan.ws_ratio_vs_v2ray", "the Trojan outbound over WebSocket: " + ws.reason);
  }

  // gRPC tunnels to our handler over Trojan straight over TLS, both to our Trojan server.
  auto pair = ca::X509KeyPair(certPEM, keyPEM);
  if (!pair) {
    std::fprintf(stderr, "trojan: the key pair: %s\n", pair.error().Message().c_str());
    return 1;
  }
  // The servers stand for a remote one: on a runtime of their own, so that neither side's
  // connections share an event loop with ours (placed round robin, a gRPC connection and its
  // server's could otherwise land on one thread and carry both ends' work there).
  Runtime serverRt(vantorel::bench::RuntimeThreads(), 1);
  TrojanServer overTLS(serverRt, *pair, arg("password"), false), overGRPC(serverRt, *pair, arg("password"), true);
  Ours direct = makeOurs(rt, "our Trojan over TLS to our server", overTLS.Port(), "");
  Ours grpc = makeOurs(rt, "our Trojan over gRPC to our handler", overGRPC.Port(),
                       ", network: grpc, grpc-opts: {grpc-service-name: GunService}");
  if (direct.reason.empty() && grpc.reason.empty()) {
    double worst = 0;
    for (int streams : {1, 32}) {
      auto [run, warm] = bulk(streams);
      auto m = alternate({grpc.bulk->Port(), direct.bulk->Port()}, rounds, run, warm);
      double g = m[0], t = m[1];
      figure(fmt::format("grpc.gbps_{}", streams), g, "%.2f");
      figure(fmt::format("grpc.tls.gbps_{}", streams), t, "%.2f");
      figure(fmt::format("grpc.ratio_vs_tls_{}", streams), g / t);
      worst = streams == 1 ? g / t : std::min(worst, g / t);
    }
    figure("grpc.ratio_vs_tls", worst);
  } else {
    missing("grpc.ratio_vs_tls",
            "Trojan over " + (direct.reason.empty() ? "gRPC: " + grpc.reason : "TLS: " + direct.reason));
  }
  std::_Exit(0);
}
