// Our Shadowsocks and Trojan servers against the reference servers on loopback, the same client
// in front of both:
//  - bulk TCP: ss-tunnel (ss-local's fixed-target sibling) -> our Shadowsocks server -> a sink, over
//    ss-tunnel -> ss-server -> the sink, for aes-128-gcm and chacha20-ietf-poly1305;
//  - bulk TCP: trojan 1.16 in forward mode -> our Trojan server (TLS) -> the sink, over the same
//    client -> trojan 1.16 as server -> the sink.
// Our servers hand streams to the engine's tunnel in rule mode without rules (Direct).
//
// Usage: bench_server_ss_trojan [--bytes N] [--only ss|trojan|ws] (one part alone, for profiling)
// [--udp-count N] (datagrams echoed on each side, 50000) [--conn-count N] (short connections on each
// side, 2000)
//  - bulk TCP: v2ray's trojan outbound over WebSocket and TLS -> our Trojan server, over the same
//    client -> v2ray's trojan inbound;
//  - echoed datagrams per second (ss-tunnel in UDP mode to an echo) and short connections per
//    second through the same two servers (aes-128-gcm).
// Prints: server_ss.ratio_vs_ssserver, server_ss.chacha_ratio_vs_ssserver,
// server_ss.udp_ratio_vs_ssserver, server_ss.conn_ratio_vs_ssserver, server_trojan.ratio_vs_trojan,
// server_trojan.ws_ratio_vs_v2ray and the rates behind them.

#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "component/ca/test_certs.h"
#include "protocol/shadowsocks/server.h"
#include "protocol/trojan/server.h"
#include "support/loopback.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

struct Procs {
  testing::TempDir dir;
  std::vector<std::unique_ptr<testing::Process>> list;
  // Starts argv and waits for port; false when it did not come up.
  bool start(const std::vector<std::string>& argv, uint16_t port, const std::string& log) {
    list.push_back(std::make_unique<testing::Process>(argv, dir.Path() + "/" + log));
    if (testing::WaitForPort(port, list.back().get())) return true;
    std::fprintf(stderr, "server-ss-trojan: %s did not start: %s\n", argv[0].c_str(), list.back()->Log().c_str());
    return false;
  }
  // Stops the peers and removes their files: the program leaves through _Exit.
  void stop() {
    list.clear();
    dir.Remove();
  }
};

// Echoed datagrams per second through a UDP port: a stream of datagrams with up to `window` in
// flight, each reply letting the next one go; after 200 ms without a reply the ones in flight count
// as lost and the window refills.
double udpRate(uint16_t port, int count, int* lostOut = nullptr, int window = 32) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  char b[256] = {'u'};
  int sent = 0, got = 0, lost = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (got + lost < count) {
    while (sent - got - lost < window && sent < count) {
      ::send(fd, b, 64, 0);
      ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) {
      lost = sent - got;
      continue;
    }
    while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) ++got;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  if (lostOut) *lostOut = lost;
  return got / secs;
}

// Short connections per second (16 bytes each, to the sink's count) through a TCP port.
double connRate(uint16_t port, int count) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) runClient(port, 16);
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t(1) << 30;
  std::string only;
  int udpCount = 50000, connCount = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    if (std::string(argv[i]) == "--udp-count") udpCount = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--conn-count") connCount = std::atoi(argv[i + 1]);
  }
  auto part = [&](const char* name) { return only.empty() || only == name; };
  std::string ssServer = testing::FindProgram("ss-server"), ssTunnel = testing::FindProgram("ss-tunnel");
  std::string trojan = testing::FindProgram("trojan");
  if (ssServer.empty() || ssTunnel.empty() || trojan.empty()) {
    std::fprintf(stderr, "server-ss-trojan: ss-server, ss-tunnel (shadowsocks-libev) and trojan are needed\n");
    return 1;
  }
  int sinkFd = listenOn(0);
  uint16_t sinkPort = portOf(sinkFd);
  std::thread(runSink, sinkFd).detach();
  testing::MixedEngine engine;  // its tunnel serves our servers
  testing::UdpEcho echo;
  Procs procs;
  const std::string sink = "127.0.0.1:" + std::to_string(sinkPort);

  struct Row {
    const char* method;
    const char* name;
  } rows[] = {{"aes-128-gcm", "server_ss.ratio_vs_ssserver"},
              {"chacha20-ietf-poly1305", "server_ss.chacha_ratio_vs_ssserver"}};
  for (const auto& row : rows) {
    if (!part("ss")) break;
    const std::string pw = "bench password";
    shadowsocks::server::ShadowsocksServer rec;
    rec.Enable = true;
    rec.Cipher = row.method;
    rec.Password = pw;
    rec.Udp = true;
    rec.Listen = "127.0.0.1:" + std::to_string(testing::FreePort());  // one port for TCP and UDP
    auto ours = shadowsocks::server::New(rec, engine.Tunnel(), {});
    if (!ours) {
      std::fprintf(stderr, "server-ss-trojan: %s\n", ours.error().Message().c_str());
      return 1;
    }
    uint16_t ourPort = (*ours)->AddrList()[0].ap.port;
    uint16_t refPort = testing::FreePort();
    if (!procs.start({ssServer, "-s", "127.0.0.1", "-p", std::to_string(refPort), "-k", pw, "-m", row.method, "-u"},
                     refPort, std::string("ss-server-") + row.method + ".log")) {
      return 1;
    }
    uint16_t toOurs = testing::FreePort(), toRef = testing::FreePort();
    for (auto [local, server] : {std::pair{toOurs, ourPort}, std::pair{toRef, refPort}}) {
      if (!procs.start({ssTunnel, "-s", "127.0.0.1", "-p", std::to_string(server), "-l", std::to_string(local), "-b",
                        "127.0.0.1", "-k", pw, "-m", row.method, "-L", sink},
                       local, "ss-tunnel-" + std::to_string(local) + ".log")) {
        return 1;
      }
    }
    std::printf("%s %.3f\n", row.name, ratio(toOurs, toRef, bytes, row.method));
    std::fflush(stdout);
    if (row.method != std::string("aes-128-gcm")) continue;
    // Datagrams (ss-tunnel in UDP mode to the echo) and short connections, aes-128-gcm only.
    uint16_t udpOurs = testing::FreePort(), udpRef = testing::FreePort();
    for (auto [local, server] : {std::pair{udpOurs, ourPort}, std::pair{udpRef, refPort}}) {
      procs.list.push_back(std::make_unique<testing::Process>(
          std::vector<std::string>{ssTunnel, "-s", "127.0.0.1", "-p", std::to_string(server), "-l",
                                   std::to_string(local), "-b", "127.0.0.1", "-k", pw, "-m", row.method, "-U", "-L",
                                   "127.0.0.1:" + std::to_string(echo.Port())},
          procs.dir.Path() + "/ss-tunnel-udp-" + std::to_string(local) + ".log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    udpRate(udpOurs, 1000);
    udpRate(udpRef, 1000);
    int lo = 0, lt = 0;
    double uo = udpRate(udpOurs, udpCount, &lo), ut = udpRate(udpRef, udpCount, &lt);
    std::printf(
        "udp.ours.per_sec %.0f\nudp.theirs.per_sec %.0f\nudp.ours.lost %d\nudp.theirs.lost %d\n"
        "server_ss.udp_ratio_vs_ssserver %.3f\n",
        uo, ut, lo, lt, uo / ut);
    double co = connRate(toOurs, connCount), ct = connRate(toRef, connCount);
    std::printf("conn.ours.per_sec %.0f\nconn.theirs.per_sec %.0f\nserver_ss.conn_ratio_vs_ssserver %.3f\n", co, ct,
                co / ct);
    std::fflush(stdout);
  }

  // Trojan: the same certificate for both servers.
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  const std::string certFile = procs.dir.Write("cert.pem", cert.certPEM);
  const std::string keyFile = procs.dir.Write("key.pem", cert.keyPEM);
  trojan::server::TrojanServer trec;
  trec.Enable = true;
  trec.Listen = "127.0.0.1:0";
  trec.Users = {{"bench", "bench password"}};
  trec.Certificate = cert.certPEM;
  trec.PrivateKey = cert.keyPEM;
  auto ourTrojan = trojan::server::New(trec, engine.Tunnel(), {});
  if (!ourTrojan) {
    std::fprintf(stderr, "server-ss-trojan: %s\n", ourTrojan.error().Message().c_str());
    return 1;
  }
  uint16_t ourTrojanPort = (*ourTrojan)->AddrList()[0].ap.port;
  uint16_t refTrojanPort = testing::FreePort();
  const std::string serverConf =
      "{\"run_type\": \"server\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(refTrojanPort) +
      ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(sinkPort) +
      ", \"password\": [\"bench password\"], \"log_level\": 3, \"ssl\": {\"cert\": \"" + certFile + "\", \"key\": \"" +
      keyFile + "\"}}";
  if (!procs.start({trojan, "-c", procs.dir.Write("server.json", serverConf)}, refTrojanPort, "trojan-server.log")) {
    return 1;
  }
  uint16_t fwdOurs = testing::FreePort(), fwdRef = testing::FreePort();
  for (auto [local, server] : {std::pair{fwdOurs, ourTrojanPort}, std::pair{fwdRef, refTrojanPort}}) {
    const std::string conf =
        "{\"run_type\": \"forward\", \"local_addr\": \"127.0.0.1\", \"local_port\": " + std::to_string(local) +
        ", \"remote_addr\": \"127.0.0.1\", \"remote_port\": " + std::to_string(server) +
        ", \"target_addr\": \"127.0.0.1\", \"target_port\": " + std::to_string(sinkPort) +
        ", \"password\": [\"bench password\"], \"log_level\": 3, \"ssl\": {\"verify\": false, "
        "\"sni\": \"localhost\"}}";
    if (!procs.start({trojan, "-c", procs.dir.Write("forward-" + std::to_string(local) + ".json", conf)}, local,
                     "trojan-forward-" + std::to_string(local) + ".log")) {
      return 1;
    }
  }
  if (part("trojan")) {
    std::printf("server_trojan.ratio_vs_trojan %.3f\n", ratio(fwdOurs, fwdRef, bytes, "trojan"));
    std::fflush(stdout);
  }

  // Trojan over WebSocket and TLS: v2ray's trojan outbound behind a dokodemo-door to the sink, to
  // our server and to v2ray's own trojan inbound (certificate files of its own).
  if (!part("ws")) {
    procs.stop();
    std::_Exit(0);
  }
  if (testing::FindProgram("v2ray").empty()) {
    std::fprintf(stderr, "server-ss-trojan: v2ray is not installed, no WebSocket row\n");
    procs.stop();
    std::_Exit(0);
  }
  trec.Listen = "127.0.0.1:0";
  trec.WsPath = "/ws";
  auto ourWs = trojan::server::New(trec, engine.Tunnel(), {});
  if (!ourWs) {
    std::fprintf(stderr, "server-ss-trojan: %s\n", ourWs.error().Message().c_str());
    return 1;
  }
  const std::string wsStream =
      R"("streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}, "security": "tls", )";
  auto refWs = testing::StartV2Ray([&](uint16_t port, const std::string& certPath, const std::string& keyPath) {
    return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "protocol": "trojan", "settings": {"clients": [{"password": "bench password"}]}, )" + wsStream +
           R"("tlsSettings": {"certificates": [{"certificateFile": ")" + certPath + R"(", "keyFile": ")" + keyPath +
           R"("}]}}}], "outbounds": [{"protocol": "freedom"}]})";
  });
  if (!refWs) {
    std::fprintf(stderr, "server-ss-trojan: %s\n", refWs.skipReason.c_str());
    return 1;
  }
  auto client = [&](uint16_t server) {
    return testing::StartV2Ray([&, server](uint16_t port, const std::string&, const std::string&) {
      return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
             std::to_string(port) + R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
             std::to_string(sinkPort) +
             R"(, "network": "tcp"}}], "outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": )"
             R"("127.0.0.1", "port": )" +
             std::to_string(server) + R"(, "password": "bench password"}]}, )" + wsStream +
             R"("tlsSettings": {"serverName": "localhost", "allowInsecure": true}}}]})";
    });
  };
  auto toOurWs = client((*ourWs)->AddrList()[0].ap.port);
  auto toRefWs = client(refWs.port);
  if (!toOurWs || !toRefWs) {
    std::fprintf(stderr, "server-ss-trojan: %s%s\n", toOurWs.skipReason.c_str(), toRefWs.skipReason.c_str());
    return 1;
  }
  std::printf("server_trojan.ws_ratio_vs_v2ray %.3f\n", ratio(toOurWs.port, toRefWs.port, bytes, "trojan_ws"));
  std::fflush(stdout);
  // _Exit runs no destructors: the peers go first.
  for (auto* p : {&toOurWs, &toRefWs, &refWs}) {
    p->proc.reset();
    p->dir.reset();
  }
  procs.stop();
  std::_Exit(0);
}
