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
#include "protocol/vless/vision/vision.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/vless_bench.h"
#include "tests/support/vless_server.h"
#include "transport/v2ray/tls.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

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
    v2ray::TLSConfig cfg;
    cfg.Host = "localhost";
    cfg.SkipCertVerify = true;
    auto bg = Context::Background();
    net::ConnPtr tcp = net::TcpConn::New(std::move(s));
    auto t = co_await v2ray::StreamTLSConn(bg, tcp, cfg);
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
  auto [bytes, rounds, seconds, bulkSeconds, conns] = ParseArgs(argc, argv, "vless");
  (void)bulkSeconds;  // the bulk runs here go to their end
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  uint16_t sink = port("sink-port"), v2rayClient = port("v2ray-client");
  std::thread(runSink, listenOn(sink)).detach();
  Runtime& rt = Runtime::Default();
  auto bulk = [bytes](uint16_t p) { return measure(p, bytes, 1); };

  // Over TLS, both to v2ray's inbound.
  auto tls = vlessEntry(port("v2ray-server"), "tls: true, servername: localhost, skip-cert-verify: true");
  if (tls) {
    OutboundRelay ours(rt, sink, *tls);
    auto [o, t] = oursAndTheirs(ours.Port(), v2rayClient, rounds, bulk);
    figure("vless.gbps_1", o, "%.2f");
    figure("v2ray.vless.gbps_1", t, "%.2f");
    figure("vless.ratio_vs_v2ray", o / t);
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
    uint16_t tlsSinkPort = port("tls-sink-port");
    auto sinkTLS = std::make_shared<asio::ip::tcp::acceptor>(
        rt.Next(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), tlsSinkPort));
    Spawn(sinkTLS->get_executor(), [sinkTLS, scfg]() -> Task<> {
      for (;;) {
        auto [ec, sock] = co_await sinkTLS->async_accept(kUseTuple);
        if (ec) co_return;
        Spawn(sinkTLS->get_executor(),
              [scfg, c = std::make_shared<asio::ip::tcp::socket>(std::move(sock))]() { return tlsSink(scfg, c); });
      }
    });
    testing::VlessServer::Options vo;
    vo.users = {testing::VlessServer::UserOf(arg("uuid"), std::string(vless::kFlowVision))};
    vo.accept = testing::VlessServer::TLSAccept(scfg);
    vo.vision = &vless::vision::NewConn;
    testing::VlessServer visionServer(std::move(vo));
    auto vision = vlessEntry(visionServer.Port(),
                             "tls: true, servername: localhost, skip-cert-verify: true, flow: xtls-rprx-vision");
    if (vision) {
      OutboundRelay ours(rt, tlsSinkPort, *vision);
      auto f = [&](uint16_t p) { return tlsBulk(rt, p, bytes); };
      auto [o, t] = oursAndTheirs(ours.Port(), port("v2ray-tls-client"), rounds, f);
      figure("vless.vision.gbps_1", o, "%.2f");
      figure("v2ray.vless.inner_tls.gbps_1", t, "%.2f");
      figure("vless.vision_ratio_vs_v2ray", t > 0 ? o / t : 0);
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
  auto enc0 = vlessEntry(server.Port(), "encryption: mlkem768x25519plus.native.0rtt." + key.clientKey);
  auto enc1 = vlessEntry(server.Port(), "encryption: mlkem768x25519plus.native.1rtt." + key.clientKey);
  if (!enc0 || !enc1) {
    missing("vless.enc_ratio_vs_v2ray", (enc0 ? enc1 : enc0).error().Message());
    missing("vless.enc_0rtt_conn_ratio", (enc0 ? enc1 : enc0).error().Message());
    return 0;
  }
  OutboundRelay ours0(rt, sink, *enc0), ours1(rt, sink, *enc1);
  auto [eo, et] = oursAndTheirs(ours1.Port(), v2rayClient, rounds, bulk);
  figure("vless.enc.gbps_1", eo, "%.2f");
  figure("vless.enc_ratio_vs_v2ray", eo / et);
  auto conn = [&](uint16_t p) { return pushRate(p, seconds, conns); };
  auto [c0, c1] = oursAndTheirs(ours0.Port(), ours1.Port(), rounds, conn);
  figure("vless.enc_0rtt.conn_per_second", c0, "%.0f");
  figure("vless.enc_1rtt.conn_per_second", c1, "%.0f");
  figure("vless.enc_0rtt_conn_ratio", c1 > 0 ? c0 / c1 : 0);
  (void)(*srv)->Close();
  return 0;
}
