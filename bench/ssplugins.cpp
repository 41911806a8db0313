// The Shadowsocks plug-in transports against Debian's peers on loopback. bench/ssplugins.sh starts
// ss-server, kcptun-server in front of it, kcptun-client and ss-tunnel pairs, the lossy relays
// (this program with --part relay) and ss-server with ss-v2ray-plugin; this program runs our side
// in process and prints:
//  - kcp.ratio_vs_kcptun: bulk TCP through the engine's mixed port and our Shadowsocks outbound
//    with the kcptun plug-in over the same through ss-tunnel and kcptun-client, both to the one
//    kcptun-server (crypt aes, mode fast3, windows 1024);
//  - kcp.loss_ratio_vs_kcptun: the same, each through its own relay dropping every 50th datagram;
//  - kcp.server_ratio_vs_kcptun: ss-tunnel and kcptun-client to our Shadowsocks server with its
//    kcp-tun front (connections go out through the engine's tunnel) over the same to kcptun-server
//    and ss-server;
//  - v2rayplugin.ratio_vs_plugin: bulk TCP through the mixed port and our outbound with
//    v2ray-plugin (WebSocket, Mux.Cool on) over ss-tunnel with the ss-v2ray-plugin client, both to
//    ss-server behind the ss-v2ray-plugin server.
// A figure whose parts did not start prints as "missing" with the reason on stderr.
//
// Usage: bench_ssplugins --sink-port P --password PW --kcp-server P --kcp-tunnel P --lossy-relay P
//   --lossy-tunnel P --our-server P --our-server-tunnel P --v2ray-server P --v2ray-tunnel P
//   --bytes N --rounds N --seconds S --bulk-seconds S --conns N
//        bench_ssplugins --part relay --listen P --target P --every N   (runs until killed)

#include <signal.h>

#include <memory>
#include <string>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "protocol/shadowsocks/options.h"
#include "protocol/shadowsocks/server.h"
#include "support/args.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "tests/support/dropping_relay.h"
#include "tests/support/mixed_engine.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

constexpr const char* kCipher = "aes-128-gcm";
constexpr const char* kKcpKey = "bench kcp key";

// The KCP settings both sides of every KCP figure use.
structure::ValueMap kcpOpts() {
  return {{"key", std::string(kKcpKey)},
          {"crypt", std::string("aes")},
          {"mode", std::string("fast3")},
          {"sndwnd", 1024},
          {"rcvwnd", 1024}};
}

Result<constant::ProxyPtr> ssEntry(const std::string& name, uint16_t port, const std::string& plugin,
                                   structure::ValueMap opts) {
  structure::ValueMap option{
      {"name", name},      {"type", std::string("ss")},      {"server", std::string("127.0.0.1")},
      {"port", int(port)}, {"cipher", std::string(kCipher)}, {"password", arg("password")}};
  option.Set("plugin", structure::Value(plugin));
  option.Set("plugin-opts", structure::Value(std::move(opts)));
  return adapter::ParseProxy(option);
}

// The engine's mixed port routing every connection to the entry; its port is a SOCKS5 port of
// the bulk client, named for messages.
std::unique_ptr<testing::MixedEngine> engineFor(const constant::ProxyPtr& p, const std::string& name) {
  auto e = std::make_unique<testing::MixedEngine>();
  if (!e->Ok()) return nullptr;
  e->RouteAllTo(p);
  gSocksTo[e->Port()] = port("sink-port");
  gNames[e->Port()] = name;
  return e;
}

int runRelay(const Args& a) {
  testing::DroppingRelay relay(uint16_t(std::stoi(a.Get("target"))), std::stoi(a.Get("every", "50")),
                               uint16_t(std::stoi(a.Get("listen", "0"))));
  if (!relay.Ok()) die("relay bind");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  const Args a(argc, argv);
  if (a.Get("part") == "relay") return runRelay(a);
  auto [bytes, rounds, seconds, bulkSeconds, conns] = ParseArgs(argc, argv, "ssplugins");
  (void)seconds;
  (void)conns;
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  int sinkFd = listenOn(port("sink-port"));
  std::thread(countingSink, sinkFd).detach();
  gNames[port("kcp-tunnel")] = "ss-tunnel through kcptun-client";
  gNames[port("lossy-tunnel")] = "ss-tunnel through kcptun-client on the lossy path";
  gNames[port("our-server-tunnel")] = "ss-tunnel through kcptun-client to our server";
  gNames[port("v2ray-tunnel")] = "ss-tunnel with ss-v2ray-plugin";
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);

  // A run ends when the sink has everything: the multiplexed streams (KCP's smux, Mux.Cool) of
  // either side may pass a stream's end back late, which is not what is measured here.
  RunFunc bulk = [&](uint16_t p) { return bulkRateUntilSunk(p, bytes, bulkSeconds); };
  RunFunc warm = [&](uint16_t p) { return bulkRateUntilSunk(p, bytes / 16, 2); };

  // Our outbound's kcptun plug-in against kcptun-client, straight and on the lossy path.
  struct KcpCase {
    const char* prefix;
    const char* ratio;
    const char* server;  // the port our outbound goes to
    const char* tunnel;  // the yardstick's ss-tunnel
  };
  for (auto c : {KcpCase{"kcp", "kcp.ratio_vs_kcptun", "kcp-server", "kcp-tunnel"},
                 KcpCase{"kcp.loss", "kcp.loss_ratio_vs_kcptun", "lossy-relay", "lossy-tunnel"}}) {
    auto p = ssEntry("ss-kcptun", port(c.server), "kcptun", kcpOpts());
    if (!p) {
      missing(c.ratio, p.error().Message());
      continue;
    }
    auto engine = engineFor(*p, std::string("our kcptun plug-in through ") + c.server);
    if (!engine) {
      missing(c.ratio, "the mixed port did not start");
      continue;
    }
    auto m = alternate({engine->Port(), port(c.tunnel)}, rounds, bulk, warm);
    figure(std::string(c.prefix) + ".ours.gbps_1", m[0], "%.2f");
    figure(std::string(c.prefix) + ".kcptun.gbps_1", m[1], "%.2f");
    figure(c.ratio, m[1] > 0 ? m[0] / m[1] : 0);
    (void)(*p)->Close();
  }

  // Our server with its kcp-tun front against kcptun-server and ss-server, both behind
  // kcptun-client and ss-tunnel. Its connections go out through an engine tunnel without rules.
  {
    testing::MixedEngine engine;
    shadowsocks::server::ShadowsocksServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:" + arg("our-server");
    rec.Cipher = kCipher;
    rec.Password = arg("password");
    rec.KcpTun.Enable = true;
    rec.KcpTun.Key = kKcpKey;
    rec.KcpTun.Crypt = "aes";
    rec.KcpTun.Mode = "fast3";
    rec.KcpTun.SndWnd = 1024;
    rec.KcpTun.RcvWnd = 1024;
    auto server = shadowsocks::server::New(rec, engine.Tunnel(), {});
    if (!server) {
      missing("kcp.server_ratio_vs_kcptun", server.error().Message());
    } else {
      auto m = alternate({port("our-server-tunnel"), port("kcp-tunnel")}, rounds, bulk, warm);
      figure("kcp.server.ours.gbps_1", m[0], "%.2f");
      figure("kcp.server.kcptun.gbps_1", m[1], "%.2f");
      figure("kcp.server_ratio_vs_kcptun", m[1] > 0 ? m[0] / m[1] : 0);
      (void)(*server)->Close();
    }
  }

  // Our outbound's v2ray-plugin (WebSocket, Mux.Cool on by default) against the Debian client.
  auto v2 =
      ssEntry("ss-v2ray", port("v2ray-server"), "v2ray-plugin",
              {{"mode", std::string("websocket")}, {"path", std::string("/ws")}, {"host", std::string("a.test")}});
  if (!v2) {
    missing("v2rayplugin.ratio_vs_plugin", v2.error().Message());
  } else if (auto engine = engineFor(*v2, "our v2ray-plugin"); !engine) {
    missing("v2rayplugin.ratio_vs_plugin", "the mixed port did not start");
  } else {
    auto m = alternate({engine->Port(), port("v2ray-tunnel")}, rounds, bulk, warm);
    figure("v2rayplugin.ours.gbps_1", m[0], "%.2f");
    figure("v2rayplugin.plugin.gbps_1", m[1], "%.2f");
    figure("v2rayplugin.ratio_vs_plugin", m[1] > 0 ? m[0] / m[1] : 0);
  }
  std::_Exit(0);
}
