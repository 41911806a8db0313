// The VLESS outbound's side of bench/vless.sh, which starts v2ray (a VLESS inbound over TLS, and a
// client whose dokodemo-door inbound goes through its VLESS outbound over TLS to that inbound) and
// passes the ports. Our side is the outbound built from a "vless" proxy entry behind a local port
// (bench::OutboundRelay), in this process; the test-side VLESS server runs here too, for what
// v2ray 4.34 does not speak. Every figure alternates ours and theirs for --rounds rounds after a
// warm-up and takes the median of each:
//  - vless.ratio_vs_v2ray: one bulk stream through our VLESS over TLS over the same through
//    v2ray's VLESS client, both to v2ray's inbound;
//  - vless.vision_ratio_vs_v2ray: bulk through our VLESS+Vision to the test server over v2ray's
//    VLESS over TLS;
//  - vless.enc_ratio_vs_v2ray: bulk through our VLESS encryption over plain TCP to the test
//    server over v2ray's VLESS over TLS;
//  - vless.enc_0rtt_conn_ratio: new connections per second (a small write and the end each) with
//    a held ticket over the same with a full handshake each time, to the test server.
// A figure whose parts are not built prints "missing" (the reason on stderr).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "common/utils/uuid.h"
#include "component/ca/keypair.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "protocol/vless/encryption/encryption.h"
#include "support/loopback.h"
#include "protocol/vless/vision/vision.h"
#include "support/outbound_relay.h"
#include "tests/support/vless_server.h"
#include "transport/vmess/tls.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

std::map<std::string, std::string> gArgs;

std::string arg(const std::string& k) {
  auto it = gArgs.find(k);
  if (it == gArgs.end()) {
    std::fprintf(stderr, "vless: --%s is needed\n", k.c_str());
    std::exit(1);
  }
  return it->second;
}
uint16_t portArg(const std::string& k) { return uint16_t(std::stoi(arg(k))); }

void print(const std::string& name, double v, const char* format = "%.3f") {
  std::printf("%s ", name.c_str());
  std::printf(format, v);
  std::printf("\n");
  std::fflush(stdout);
}
void missing(const std::string& name, const std::string& reason) {
  std::printf("%s missing\n", name.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "vless: %s: %s\n", name.c_str(), reason.c_str());
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A "vless" entry for 127.0.0.1:port with more keys (YAML, joined with a comma).
Result<constant::ProxyPtr> entry(uint16_t port, const std::string& extra) {
  auto e = structure::FromYAML("{name: bench, type: vless, server: 127.0.0.1, port: " + std::to_string(port) +
                               ", uuid: " + arg("uuid") + (extra.empty() ? "" : ", " + extra) + "}");
  if (!e) return Fail(e.error());
  return adapter::ParseProxy(*e->If<structure::ValueMap>());
}

// Medians of f on ours and theirs, alternating for rounds after one warm-up of each.
std::pair<double, double> alternate(uint16_t ours, uint16_t theirs, int rounds, const std::function<double(uint16_t)>& f) {
  f(ours);
  f(theirs);
  std::vector<double> a, b;
  for (int i = 0; i < rounds; ++i) {
    a.push_back(f(ours));
    b.push_back(f(theirs));
  }
  return {medianOf(a), medianOf(b)};
}

// Connections per second: conns clients each pushing 64 bytes through a new connection to port
// p and waiting for its end, for secs.
double connRate(uint16_t p, double secs, int conns) {
  std::atomic<int> done{0};
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::duration<double>(secs);
  std::vector<std::thread> ts;
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        runClient(p, 64);
        ++done;
      }
    });
  }
  for (auto& t : ts) t.join();
  return done.load() / Seconds(std::chrono::steady_clock::now() - start).count();
}

// The inner TLS 1.3 server of the Vision figure: reads every connection to its end.
Task<> tlsSink(tls::ServerConfigPtr cfg, std::shared_ptr<asio::ip::tcp::socket> client) {
  net::ConnPtr raw = net::TcpConn::New(std::move(*client));
  auto c = std::make_shared<tls::Conn>(raw, cfg);
  auto bg = Context::Background();
  if (!co_await c->HandshakeContext(bg)) {
    (void)raw->Close();
    co_return;
  }
  std::vector<std::byte> b(1 << 16);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
  }
  (void)c->Close();
}

// Gbit/s of one inner TLS 1.3 stream of `bytes` through port p to the TLS sink: the client
// writes, ends its side and waits for the sink's end; 0 when it fails.
double tlsBulk(Runtime& rt, uint16_t p, size_t bytes) {
  auto start = std::chrono::steady_clock::now();
  auto run = [p, bytes]() -> Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), p}, kUseTuple);
    if (ec) co_return false;
    vmess::TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.SkipCertVerify = true;
    auto bg = Context::Background();
    net::ConnPtr tcp = net::TcpConn::New(std::move(s));
    auto t = co_await vmess::StreamTLSConn(bg, tcp, cfg);
    if (!t) co_return false;
    net::ConnPtr c = *t;
    std::vector<std::byte> chunk(1 << 18, std::byte{'x'});
    for (size_t left = bytes; left > 0;) {
      size_t n = std::min(left, chunk.size());
      auto w = co_await c->Write(std::span(chunk).first(n));
      if (!w) co_return false;
      left -= n;
    }
    (void)c->CloseWrite();
    std::byte b[4096];
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
    }
    (void)c->Close();
    co_return true;
  };
  bool ok = asio::co_spawn(rt.Next(), run(), asio::use_future).get();
  if (!ok) return 0;
  return double(bytes) * 8 / Seconds(std::chrono::steady_clock::now() - start).count() / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.starts_with("--")) gArgs[k.substr(2)] = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  size_t bytes = std::strtoull(arg("bytes").c_str(), nullptr, 10);
  int rounds = std::max(1, std::stoi(arg("rounds")));
  double seconds = std::stod(arg("seconds"));
  int conns = std::max(1, std::stoi(arg("conns")));
  uint16_t sink = portArg("sink-port"), v2rayClient = portArg("v2ray-client");
  std::thread(runSink, listenOn(sink)).detach();
  Runtime& rt = Runtime::Default();
  auto bulk = [bytes](uint16_t p) { return measure(p, bytes, 1); };

  // Over TLS, both to v2ray's inbound.
  auto tls = entry(portArg("v2ray-server"), "tls: true, servername: localhost, skip-cert-verify: true");
  if (tls) {
    OutboundRelay ours(rt, sink, *tls);
    auto [o, t] = alternate(ours.Port(), v2rayClient, rounds, bulk);
    print("vless.gbps_1", o, "%.2f");
    print("v2ray.vless.gbps_1", t, "%.2f");
    print("vless.ratio_vs_v2ray", o / t);
  } else {
    missing("vless.ratio_vs_v2ray", tls.error().Message());
  }

  // Inner TLS 1.3 through our VLESS+Vision over our TLS to the test server (the direct switch
  // then copies between raw sockets), and through v2ray's VLESS over TLS to its inbound.
  auto pair = ca::LoadX509KeyPair(arg("cert"), arg("key"));
  if (pair) {
    auto scfg = std::make_shared<tls::ServerConfig>();
    scfg->Certificate = *pair;
    // On the port v2ray's dokodemo-door for this figure was given.
    uint16_t tlsSinkPort = portArg("tls-sink-port");
    auto sinkTLS = std::make_shared<asio::ip::tcp::acceptor>(
        rt.Next(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), tlsSinkPort));
    Spawn(sinkTLS->get_executor(), [sinkTLS, scfg]() -> Task<> {
      for (;;) {
        auto [ec, sock] = co_await sinkTLS->async_accept(kUseTuple);
        if (ec) co_return;
        Spawn(sinkTLS->get_executor(), [scfg, c = std::make_shared<asio::ip::tcp::socket>(std::move(sock))]() {
          return tlsSink(scfg, c);
        });
      }
    });
    testing::VlessServer::Options vo;
    vo.users = {testing::VlessServer::UserOf(arg("uuid"), std::string(vless::kFlowVision))};
    vo.accept = testing::VlessServer::TLSAccept(scfg);
    vo.vision = &vless::vision::NewConn;
    testing::VlessServer visionServer(std::move(vo));
    auto vision = entry(visionServer.Port(),
                        "tls: true, servername: localhost, skip-cert-verify: true, flow: xtls-rprx-vision");
    if (vision) {
      OutboundRelay ours(rt, tlsSinkPort, *vision);
      auto f = [&](uint16_t p) { return tlsBulk(rt, p, bytes); };
      auto [o, t] = alternate(ours.Port(), portArg("v2ray-tls-client"), rounds, f);
      print("vless.vision.gbps_1", o, "%.2f");
      print("v2ray.vless.inner_tls.gbps_1", t, "%.2f");
      print("vless.vision_ratio_vs_v2ray", t > 0 ? o / t : 0);
    } else {
      missing("vless.vision_ratio_vs_v2ray", vision.error().Message());
    }
  } else {
    missing("vless.vision_ratio_vs_v2ray", pair.error().Message());
  }

  // VLESS encryption over plain TCP to the test server; tickets for the connection figure.
  auto key = vless::encryption::GenerateMLKEM768Pair();
  auto srv = vless::encryption::NewServer("mlkem768x25519plus.native.600s." + key.serverKey, rt.Next());
  if (!srv || !*srv) {
    missing("vless.enc_ratio_vs_v2ray", srv ? "no server" : srv.error().Message());
    missing("vless.enc_0rtt_conn_ratio", "no server");
    return 0;
  }
  testing::VlessServer::Options o;
  o.users = {testing::VlessServer::UserOf(arg("uuid"))};
  o.accept = testing::VlessServer::EncryptionAccept(*srv);
  testing::VlessServer server(std::move(o));
  auto enc0 = entry(server.Port(), "encryption: mlkem768x25519plus.native.0rtt." + key.clientKey);
  auto enc1 = entry(server.Port(), "encryption: mlkem768x25519plus.native.1rtt." + key.clientKey);
  if (!enc0 || !enc1) {
    missing("vless.enc_ratio_vs_v2ray", (enc0 ? enc1 : enc0).error().Message());
    missing("vless.enc_0rtt_conn_ratio", (enc0 ? enc1 : enc0).error().Message());
    return 0;
  }
  OutboundRelay ours0(rt, sink, *enc0), ours1(rt, sink, *enc1);
  auto [eo, et] = alternate(ours1.Port(), v2rayClient, rounds, bulk);
  print("vless.enc.gbps_1", eo, "%.2f");
  print("vless.enc_ratio_vs_v2ray", eo / et);
  auto conn = [&](uint16_t p) { return connRate(p, seconds, conns); };
  auto [c0, c1] = alternate(ours0.Port(), ours1.Port(), rounds, conn);
  print("vless.enc_0rtt.conn_per_second", c0, "%.0f");
  print("vless.enc_1rtt.conn_per_second", c1, "%.0f");
  print("vless.enc_0rtt_conn_ratio", c1 > 0 ? c0 / c1 : 0);
  (void)(*srv)->Close();
  return 0;
}
