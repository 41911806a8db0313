// The VMess side of bench/vmess.sh, which starts the peers (v2ray as VMess server over TCP and
// WebSocket+TLS, v2ray as client behind dokodemo-door inbounds, nginx) and passes their ports. Our
// client side is the outbound built from a "vmess" proxy entry behind a local port
// (bench::OutboundRelay), our server side the VMess service behind a listener on --own-port, both
// in this process; both sides are driven by the same clients, alternating ours and theirs for
// --rounds rounds after a warm-up, the median of each side:
//  - bulk: one stream of --bytes (or what --bulk-seconds lets through) to the sink;
//  - connections: --conns clients opening a proxied connection each, one small GET to nginx;
//  - datagrams: 1200-byte datagrams sent as fast as one client can for --seconds to a local UDP
//    port, counted where they arrive (one flow of plain VMess UDP, command 2).
//
// Usage: see bench/vmess.sh. Prints the figures named there and the raw rates (Gbit/s, connections
// and datagrams per second); a figure whose parts are not built prints "missing" (reason on stderr).

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "component/ca/config.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "tests/support/vmess_server.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

constexpr size_t kDatagram = 1200;

// A proxy entry of type vmess for the bench's user; extra: more keys.
Result<constant::ProxyPtr> vmessEntry(uint16_t serverPort, const std::string& extra) {
  auto entry = structure::FromYAML(
      fmt::format("{{name: bench, type: vmess, server: 127.0.0.1, port: {}, uuid: '{}', alterId: 0, udp: true{}}}",
                  serverPort, arg("id"), extra));
  if (!entry) return Fail(entry.error());
  return adapter::ParseProxy(*entry->If<structure::ValueMap>());
}

// Our outbound from a proxy entry, behind one port to the sink and one to nginx; the reason when
// it cannot be built or does not carry a request.
struct Ours {
  constant::ProxyPtr proxy;
  std::unique_ptr<OutboundRelay> bulk, http;
  std::string reason;
};
Ours makeOurs(Runtime& rt, const std::string& name, uint16_t serverPort, const std::string& extra) {
  Ours o;
  auto proxy = vmessEntry(serverPort, extra);
  if (!proxy) {
    o.reason = proxy.error().Message();
    return o;
  }
  o.proxy = *proxy;
  o.bulk = std::make_unique<OutboundRelay>(rt, port("sink-port"), *proxy);
  gNames[o.bulk->Port()] = name;
  o.http = std::make_unique<OutboundRelay>(rt, port("http-port"), *proxy);
  gNames[o.http->Port()] = name + " to nginx";
  if (!getOnce(o.http->Port())) o.reason = "a GET through it failed (a dial error, if there was one, is printed above)";
  return o;
}

// Datagrams that reached the UDP sink.
std::atomic<uint64_t> gDatagrams{0};

void udpSink(int fd) {
  std::vector<char> b(65536);
  while (::recv(fd, b.data(), b.size(), 0) >= 0) ++gDatagrams;
}

int udpSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind udp");
  return fd;
}

// Datagrams per second reaching the sink from one client sending to 127.0.0.1:p for secs.
double datagramRate(uint16_t p, double secs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(p), .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  std::vector<char> d(kDatagram, 'd');
  uint64_t before = gDatagrams.load();
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(secs);
  while (std::chrono::steady_clock::now() < end) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last ones on their way
  return double(gDatagrams.load() - before) / Seconds(std::chrono::steady_clock::now() - start).count();
}

// A local UDP port whose datagrams go to the UDP sink through the outbound, one flow: the
// engine's side of the datagram figure.
class UdpRelay {
 public:
  UdpRelay(Runtime& rt, constant::ProxyPtr proxy) : io_(rt.NextContext()), sock_(io_) {
    sock_.open(asio::ip::udp::v4());
    sock_.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    sock_.bind({asio::ip::address_v4::loopback(), 0});
    Spawn(io_.get_executor(), [this, proxy]() { return run(proxy); });
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }

 private:
  Task<> run(constant::ProxyPtr proxy) {
    constant::Metadata m;
    m.NetWork = constant::NetWork::UDP;
    m.DstIP = IPAddr::V4(std::array<uint8_t, 4>{127, 0, 0, 1});
    m.DstPort = port("udp-sink-port");
    auto bg = Context::Background();
    auto pc = co_await proxy->ListenPacketContext(bg, m);
    if (!pc) {
      std::fprintf(stderr, "vmess: the UDP flow: %s\n", pc.error().Message().c_str());
      co_return;
    }
    NetAddr to = *m.UDPAddr();
    std::vector<std::byte> b(65536);
    for (;;) {
      auto [ec, n] = co_await sock_.async_receive(asio::buffer(b), kUseTuple);
      if (ec) break;
      auto w = co_await (*pc)->WriteTo(std::span(b).first(n), to);
      if (!w) {
        std::fprintf(stderr, "vmess: a datagram: %s\n", w.error().Message().c_str());
        break;
      }
    }
    (void)(*pc)->Close();
  }

  asio::io_context& io_;
  asio::ip::udp::socket sock_;
};

}  // namespace

int main(int argc, char** argv) {
  auto [bytes, rounds, seconds, bulkSeconds, conns] = ParseArgs(argc, argv, "vmess");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);

  int sinkFd = listenOn(port("sink-port"));
  std::thread(countingSink, sinkFd).detach();
  std::thread(udpSink, udpSocket(port("udp-sink-port"))).detach();
  if (auto r = ca::AddCertificate(readFile(arg("cert"))); !r) {
    std::fprintf(stderr, "vmess: the certificate: %s\n", r.error().Message().c_str());
    return 1;
  }
  gNames[port("v2ray-gcm")] = "v2ray's vmess client, aes-128-gcm";
  gNames[port("v2ray-chacha")] = "v2ray's vmess client, chacha20-poly1305";
  gNames[port("v2ray-ws")] = "v2ray's vmess client over WebSocket+TLS";
  gNames[port("v2ray-own")] = "v2ray's vmess client to our service";
  gNames[port("v2ray-http")] = "v2ray's vmess client to nginx";
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);

  // A bulk run ends when the sink has read what was written: v2ray's server passes a client's end
  // on to its target only when a timer of its own runs out, about a second later, which would be
  // counted into every run that goes through it.
  RunFunc bulk = [=](uint16_t p) { return bulkRateUntilSunk(p, bytes, bulkSeconds); };
  RunFunc warm = [=](uint16_t p) { return bulkRateUntilSunk(p, bytes / 16, 2); };
  auto versus = [&](const std::string& name, const std::string& raw, uint16_t ours, uint16_t theirs) {
    auto m = alternate({ours, theirs}, rounds, bulk, warm);
    figure(raw + ".gbps_1", m[0], "%.2f");
    figure("v2ray." + raw + ".gbps_1", m[1], "%.2f");
    figure(name, m[1] > 0 ? m[0] / m[1] : 0);
  };

  // Over TCP, aes-128-gcm: bulk, connections and datagrams.
  Ours gcm = makeOurs(rt, "our VMess, aes-128-gcm", port("v2ray-server"), ", cipher: aes-128-gcm");
  if (gcm.reason.empty()) {
    versus("vmess.ratio_vs_v2ray", "vmess", gcm.bulk->Port(), port("v2ray-gcm"));
    int failed = 0;
    RunFunc rate = [&](uint16_t p) { return connRate(p, seconds, conns, &failed); };
    RunFunc warmRate = [&](uint16_t p) { return connRate(p, 1, conns, &failed); };
    auto c = alternate({gcm.http->Port(), port("v2ray-http")}, rounds, rate, warmRate);
    if (failed) std::fprintf(stderr, "vmess: %d proxied GETs failed\n", failed);
    figure("vmess.conn_per_second", c[0], "%.0f");
    figure("v2ray.vmess.conn_per_second", c[1], "%.0f");
    figure("vmess.conn_ratio_vs_v2ray", c[1] > 0 ? c[0] / c[1] : 0);

    UdpRelay udp(rt, gcm.proxy);
    RunFunc dg = [&](uint16_t p) { return datagramRate(p, seconds); };
    RunFunc warmDg = [&](uint16_t p) { return datagramRate(p, 1); };
    auto d = alternate({udp.Port(), port("v2ray-udp")}, rounds, dg, warmDg);
    figure("vmess.udp_datagrams_per_second", d[0], "%.0f");
    figure("v2ray.vmess.udp_datagrams_per_second", d[1], "%.0f");
    figure("vmess.udp_ratio_vs_v2ray", d[1] > 0 ? d[0] / d[1] : 0);
  } else {
    for (auto n : {"vmess.ratio_vs_v2ray", "vmess.conn_ratio_vs_v2ray", "vmess.udp_ratio_vs_v2ray"}) {
      missing(n, "the VMess outbound over TCP: " + gcm.reason);
    }
  }

  Ours chacha = makeOurs(rt, "our VMess, chacha20-poly1305", port("v2ray-server"), ", cipher: chacha20-poly1305");
  if (chacha.reason.empty()) {
    versus("vmess.chacha_ratio_vs_v2ray", "vmess.chacha", chacha.bulk->Port(), port("v2ray-chacha"));
  } else {
    missing("vmess.chacha_ratio_vs_v2ray", "the VMess outbound, chacha20-poly1305: " + chacha.reason);
  }

  Ours ws = makeOurs(
      rt, "our VMess over WebSocket+TLS", port("v2ray-ws-server"),
      ", cipher: aes-128-gcm, tls: true, servername: localhost, network: ws, ws-opts: {path: " + arg("ws-path") + "}");
  if (ws.reason.empty()) {
    versus("vmess.ws_tls_ratio_vs_v2ray", "vmess.ws_tls", ws.bulk->Port(), port("v2ray-ws"));
  } else {
    missing("vmess.ws_tls_ratio_vs_v2ray", "the VMess outbound over WebSocket+TLS: " + ws.reason);
  }

  // v2ray's client to our service and to the v2ray server.
  testing::VmessServer own({{arg("id"), 0}}, "127.0.0.1:" + arg("own-port"));
  if (own.Ok()) {
    auto m = alternate({port("v2ray-own"), port("v2ray-gcm")}, rounds, bulk, warm);
    figure("vmess.server.gbps_1", m[0], "%.2f");
    figure("v2ray.vmess.server.gbps_1", m[1], "%.2f");
    figure("vmess.server_ratio_vs_v2ray", m[1] > 0 ? m[0] / m[1] : 0);
  } else {
    missing("vmess.server_ratio_vs_v2ray", "our VMess service could not listen on --own-port");
  }
  std::_Exit(0);
}
