// Protocol servers against reference servers on loopback, the same client in front of both. Each
// row is one entry of the table in main (a name, and a function printing its figures), so more
// servers add rows:
//  - server_vmess.ratio_vs_v2ray: bulk TCP, v2ray (dokodemo-door -> VMess over TLS, alterId 0)
//    -> our VMess server -> a sink, over the same client -> v2ray's VMess inbound;
//  - server_vless.ratio_vs_v2ray: the same for VLESS (flow none) over TLS;
//  - server_vless.mux_ratio_vs_v2ray: 8 parallel streams with v2ray's mux on;
//  - server_vless.vision_ratio_vs_plain: a download over TLS 1.3 (the inner connection) through
//    our VLESS outbound with Vision -> our server, over the same without Vision (the medians of
//    three alternating downloads each, after a warm-up each).
// Our servers hand streams to the engine's tunnel in rule mode without rules (Direct).
// The bulk rows send sized streams (support/loopback.h): v2ray 4.34 does not carry a client's
// half-close to the sink, neither as the VLESS client nor as the VMess server, so the sink learns
// each stream's length up front and its count still tells that every byte arrived.
//
// Usage: bench_server_vmess_vless [--bytes N] [--only ROW] (ROW: vmess, vless, mux, vision)
// A run that fails, or is stopped by SIGTERM, SIGINT or SIGHUP (a time-out), names on stderr the
// step it was in, and stops its peers.

#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "protocol/vless/server.h"
#include "protocol/vmess/listener.h"
#include "support/loopback.h"
#include "support/proxy_rates.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

constexpr const char* kUser = "7d1f0a52-3c4b-4e6d-8f70-a1b2c3d4e5f6";

// A failing stream ends the program with exit() (bench::die), and a run that hangs is ended by a
// signal. Either way the step that was running is named, and the peers, which run in process
// groups of their own, are stopped rather than left behind. Both are written by the main thread
// only, before the step they describe starts.
char runningStep[96] = "start";
std::vector<pid_t> peerGroups;

void stopPeers() {
  for (pid_t p : peerGroups) ::kill(-p, SIGKILL);
}

void onExit() {
  std::fprintf(stderr, "server-vmess-vless: failed in %s\n", runningStep);
  stopPeers();
}

void onSignal(int sig) {
  // Only async-signal-safe calls here.
  const char head[] = "server-vmess-vless: stopped by a signal in ";
  (void)!::write(2, head, sizeof head - 1);
  (void)!::write(2, runningStep, std::strlen(runningStep));
  (void)!::write(2, "\n", 1);
  stopPeers();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void step(const char* label, const char* what) {
  std::snprintf(runningStep, sizeof runningStep, "%s: %s", label, what);
}

// Our rate over theirs through the two client ports (streams at once), after a warm-up of each.
double ratio(uint16_t ours, uint16_t theirs, size_t bytes, int streams, const char* label) {
  step(label, "warm-up through our server");
  measure(ours, bytes / 16, streams);
  step(label, "warm-up through the reference server");
  measure(theirs, bytes / 16, streams);
  step(label, "stream through our server");
  double o = measure(ours, bytes, streams);
  step(label, "stream through the reference server");
  double t = measure(theirs, bytes, streams);
  std::printf("%s.ours.gbps_%d %.2f\n%s.theirs.gbps_%d %.2f\n", label, streams, o, label, streams, t);
  return o / t;
}

const char* kTLSStream =
    R"("streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"serverName": "localhost", )"
    R"("allowInsecure": true}})";

// v2ray as a client: a dokodemo-door to the sink through `outbound` (its protocol and settings).
testing::Peer v2rayClient(uint16_t sinkPort, const std::string& outbound, bool mux) {
  return testing::StartV2Ray([&](uint16_t port, const std::string&, const std::string&) {
    return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "protocol": "dokodemo-door", "settings": {"address": "127.0.0.1", "port": )" +
           std::to_string(sinkPort) + R"(, "network": "tcp"}}], "outbounds": [{)" + outbound + ", " + kTLSStream +
           R"(, "mux": {"enabled": )" + (mux ? "true" : "false") + "}}]}";
  });
}

// v2ray's own inbound of `protocol` with `clients`, over TLS, to freedom.
testing::Peer v2rayServer(const std::string& protocol, const std::string& settings) {
  return testing::StartV2Ray([&](uint16_t port, const std::string& certPath, const std::string& keyPath) {
    return R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(, "protocol": ")" + protocol + R"(", "settings": )" + settings +
           R"(, "streamSettings": {"network": "tcp", "security": "tls", "tlsSettings": {"certificates": )"
           R"([{"certificateFile": ")" +
           certPath + R"(", "keyFile": ")" + keyPath + R"("}]}}}], "outbounds": [{"protocol": "freedom"}]})";
  });
}

std::string vnext(uint16_t port, const std::string& user) {
  return R"("settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "users": [)" +
         user + "]}]}";
}

// A TLS 1.3 source: every connection gets the handshake, then `bytes` bytes, then the end.
struct TLSSource {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  size_t bytes = 0;
  TLSSource(const ca::testing::TestCert& cert, size_t n) : bytes(n) {
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx, cert.cert.get());
    SSL_CTX_use_PrivateKey(ctx, cert.key.get());
    fd = listenOn(0);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          SSL* s = SSL_new(ctx);
          SSL_set_fd(s, c);
          if (SSL_accept(s) == 1) {
            std::vector<char> b(1 << 16, 'x');
            for (size_t left = bytes; left > 0;) {
              int n = SSL_write(s, b.data(), int(std::min(left, b.size())));
              if (n <= 0) break;
              left -= size_t(n);
            }
            SSL_shutdown(s);
          }
          SSL_free(s);
          ::close(c);
        }).detach();
      }
    }).detach();
  }
  uint16_t Port() const { return portOf(fd); }
};

// Downloads from the TLS source through the SOCKS5 port: Gbit/s.
double tlsDownload(uint16_t socksPort, uint16_t target, size_t bytes) {
  auto start = std::chrono::steady_clock::now();
  int fd = dialPort(socksPort);
  if (!socks5Greet(fd) || !socks5Request(fd, target)) die("socks5");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  if (SSL_connect(s) != 1) die("tls");
  std::vector<char> b(1 << 16);
  size_t got = 0;
  for (int n; (n = SSL_read(s, b.data(), int(b.size()))) > 0;) got += size_t(n);
  SSL_free(s);
  SSL_CTX_free(ctx);
  ::close(fd);
  if (got != bytes) die("short download");
  return double(bytes) * 8 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t(1) << 30;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  std::atexit(onExit);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, onSignal);
  if (testing::FindProgram("v2ray").empty()) {
    std::fprintf(stderr, "server-vmess-vless: v2ray is needed\n");
    return 1;
  }
  int sinkFd = listenOn(0);
  uint16_t sinkPort = portOf(sinkFd);
  std::thread(runSink, sinkFd).detach();
  testing::MixedEngine engine;  // its tunnel serves our servers
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  std::vector<testing::Peer> peers;
  peerGroups.reserve(8);  // never reallocated while the signal handler may read it
  std::vector<constant::MultiAddrListenerPtr> servers;
  auto keep = [&](Result<constant::MultiAddrListenerPtr> s) -> uint16_t {
    if (!s) {
      std::fprintf(stderr, "server-vmess-vless: %s\n", s.error().Message().c_str());
      std::exit(1);
    }
    servers.push_back(*s);
    return (*s)->AddrList()[0].ap.port;
  };
  auto start = [&](testing::Peer p) -> uint16_t {
    if (!p) {
      std::fprintf(stderr, "server-vmess-vless: %s\n", p.skipReason.c_str());
      std::exit(1);
    }
    peerGroups.push_back(p.proc->Pid());
    peers.push_back(std::move(p));
    return peers.back().port;
  };

  auto vmessRow = [&] {
    vmess::server::VmessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"bench", kUser, 0}};
    rec.Certificate = cert.certPEM;
    rec.PrivateKey = cert.keyPEM;
    uint16_t ours = keep(vmess::server::New(rec, engine.Tunnel(), {}));
    uint16_t ref =
        start(v2rayServer("vmess", R"({"clients": [{"id": ")" + std::string(kUser) + R"(", "alterId": 0}]})"));
    std::string user = R"({"id": ")" + std::string(kUser) + R"(", "alterId": 0, "security": "aes-128-gcm"})";
    uint16_t toOurs = start(v2rayClient(sinkPort, R"("protocol": "vmess", )" + vnext(ours, user), false));
    uint16_t toRef = start(v2rayClient(sinkPort, R"("protocol": "vmess", )" + vnext(ref, user), false));
    std::printf("server_vmess.ratio_vs_v2ray %.3f\n", ratio(toOurs, toRef, bytes, 1, "vmess"));
  };
  uint16_t vlessOurs = 0, vlessRef = 0;
  auto vlessServers = [&] {
    if (vlessOurs) return;
    vless::server::VlessServer rec;
    rec.Enable = true;
    rec.Listen = "127.0.0.1:0";
    rec.Users = {{"bench", kUser, ""}, {"vision", "vision", "xtls-rprx-vision"}};
    rec.Certificate = cert.certPEM;
    rec.PrivateKey = cert.keyPEM;
    vlessOurs = keep(vless::server::New(rec, engine.Tunnel(), {}));
    vlessRef =
        start(v2rayServer("vless", R"({"clients": [{"id": ")" + std::string(kUser) + R"("}], "decryption": "none"})"));
  };
  auto vlessRow = [&](bool mux) {
    vlessServers();
    std::string user = R"({"id": ")" + std::string(kUser) + R"(", "encryption": "none"})";
    uint16_t toOurs = start(v2rayClient(sinkPort, R"("protocol": "vless", )" + vnext(vlessOurs, user), mux));
    uint16_t toRef = start(v2rayClient(sinkPort, R"("protocol": "vless", )" + vnext(vlessRef, user), mux));
    if (mux) {
      std::printf("server_vless.mux_ratio_vs_v2ray %.3f\n", ratio(toOurs, toRef, bytes, 8, "vless_mux"));
    } else {
      std::printf("server_vless.ratio_vs_v2ray %.3f\n", ratio(toOurs, toRef, bytes, 1, "vless"));
    }
  };
  auto visionRow = [&] {
    vlessServers();
    TLSSource source(cert, bytes);
    // Each client on an engine of its own (the servers' tunnel stays Direct), so the two take
    // turns: one download each shows the machine's swings more than the difference.
    testing::MixedEngine plainClient, visionClient;
    auto route = [&](testing::MixedEngine& client, const std::string& uuid, const std::string& flow) {
      auto e = structure::FromYAML("{name: b, type: vless, server: 127.0.0.1, port: " + std::to_string(vlessOurs) +
                                   ", uuid: " + uuid + ", tls: true, skip-cert-verify: true, servername: localhost" +
                                   flow + "}");
      auto p = adapter::ParseProxy(*e->If<structure::ValueMap>());
      if (!p) {
        std::fprintf(stderr, "server-vmess-vless: %s\n", p.error().Message().c_str());
        std::exit(1);
      }
      client.RouteAllTo(*p);
    };
    route(plainClient, kUser, "");
    route(visionClient, "vision", ", flow: xtls-rprx-vision");
    const uint16_t visionPort = visionClient.Port();
    RunFunc download = [&](uint16_t port) {
      step("vision", port == visionPort ? "download with Vision" : "download without Vision");
      return tlsDownload(port, source.Port(), bytes);
    };
    auto medians = alternate({plainClient.Port(), visionPort}, 3, download, download);
    const double plain = medians[0], vision = medians[1];
    std::printf("vision.plain.gbps_1 %.2f\nvision.vision.gbps_1 %.2f\nserver_vless.vision_ratio_vs_plain %.3f\n", plain,
                vision, vision / plain);
  };

  const std::vector<std::pair<std::string, std::function<void()>>> rows = {
      {"vmess", vmessRow},
      {"vless", [&] { vlessRow(false); }},
      {"mux", [&] { vlessRow(true); }},
      {"vision", visionRow},
  };
  for (const auto& [name, row] : rows) {
    if (!only.empty() && only != name) continue;
    step(name.c_str(), "starting its servers and peers");
    row();
    std::fflush(stdout);
  }
  // _Exit runs no destructors (nor onExit): the peers go first.
  peerGroups.clear();
  peers.clear();
  for (auto& s : servers) (void)s->Close();
  std::_Exit(0);
}
