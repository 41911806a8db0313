// Our side of bench/xhttp.sh, which starts v2ray (a VLESS inbound over HTTP/2+TLS, and a client
// whose dokodemo-door inbounds go through its VLESS h2 outbound to the sink and to the source) and
// passes the ports. Here: our XHTTP handler over TLS in front of the test-side VLESS server, and
// our outbound (a "vless" entry with network "xhttp") behind local ports (bench::OutboundRelay).
// Every figure alternates ours and theirs for --rounds rounds after a warm-up, medians taken:
//  - xhttp.stream_one_ratio_vs_v2ray_h2: bulk download through our VLESS over XHTTP stream-one
//    (h2+TLS) over the same through v2ray's VLESS over h2;
//  - xhttp.stream_up_ratio_vs_v2ray_h2: the same in stream-up;
//  - xhttp.packet_up_upload_ratio_vs_v2ray_h2: bulk upload in packet-up, sc-min-posts-interval-ms 1
//    (sized uploads on both sides: packet-up cannot carry the client's half-close);
//  - xhttp.conn_ratio_vs_v2ray_h2: new proxied connections per second (64 bytes up each, sized:
//    v2ray's VLESS over h2 does not carry the client's half-close) with reuse-settings, over the
//    same through v2ray's h2 (which reuses its connection too).
// The server's connections run on a thread of their own and its streams' handlers on a runtime of
// its own, as a remote server's would. A figure whose parts are not built prints "missing" (the
// reason on stderr).

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "support/vless_bench.h"
#include "tests/support/vless_server.h"
#include "tests/support/xhttp_server.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

// Writes `bytes` to every accepted connection, then ends it.
void runSource(int lfd, size_t bytes) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::thread([c, bytes] {
      for (size_t left = bytes; left > 0;) {
        ssize_t n = ::write(c, fillBytes(), std::min(left, kFillSize));
        if (n <= 0) break;
        left -= size_t(n);
      }
      ::close(c);
    }).detach();
  }
}

// Gbit/s of one download through port p: reads to the end; 0 when less than `bytes` came (a
// download stalled for 30 s gives up, so a stall costs the figure, not the run).
double download(uint16_t p, size_t bytes) {
  auto start = std::chrono::steady_clock::now();
  int fd = dialPort(p);
  timeval stall{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  auto buf = readBuffer();
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kFillSize);
    if (n <= 0) break;
    got += size_t(n);
    if (got >= bytes) break;
  }
  ::close(fd);
  if (got < bytes) {
    std::fprintf(stderr, "xhttp: a download through port %u ended or stalled after %zu of %zu bytes\n", unsigned(p),
                 got, bytes);
    return 0;
  }
  return double(bytes) * 8 / Seconds(std::chrono::steady_clock::now() - start).count() / 1e9;
}

// A "vless" entry with network "xhttp" to our handler.
Result<constant::ProxyPtr> entry(uint16_t port, const std::string& xhttpOpts) {
  return vlessEntry(port,
                    "tls: true, servername: localhost, skip-cert-verify: true, network: xhttp, "
                    "xhttp-opts: {path: /x, " +
                        xhttpOpts + "}");
}

}  // namespace

int main(int argc, char** argv) {
  RunSettings set = ParseArgs(argc, argv, "xhttp");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  size_t bytes = set.bytes;
  int rounds = set.rounds;
  uint16_t sink = port("sink-port"), source = port("source-port");
  std::thread(runSink, listenOn(sink)).detach();
  std::thread(runSource, listenOn(source), bytes).detach();
  Runtime& rt = Runtime::Default();

  testing::VlessServer::Options vo;
  vo.users = {testing::VlessServer::UserOf(arg("uuid"))};
  vo.listen = false;
  testing::VlessServer vless(std::move(vo));
  xhttp::Config scfg;
  scfg.Path = "/x";
  // The server stands for a remote one: its connections on a thread of their own, and its streams'
  // handlers spread over a runtime of its own as the engine's inbound spreads them over its runtime.
  Runtime serverRt(RuntimeThreads(), 1);
  xhttp::testing::XhttpTestServer srv(
      scfg, [&vless](net::ConnPtr c) -> Task<void> { (void)co_await vless.Serve(std::move(c)); },
      {.TLS = true, .ALPN = {"h2"}, .HandlerExecutor = [&serverRt] { return serverRt.Next(); }});
  if (!srv.Error().empty()) {
    for (const char* f : {"xhttp.stream_one_ratio_vs_v2ray_h2", "xhttp.stream_up_ratio_vs_v2ray_h2",
                          "xhttp.packet_up_upload_ratio_vs_v2ray_h2", "xhttp.conn_ratio_vs_v2ray_h2"}) {
      missing(f, srv.Error());
    }
    return 0;
  }
  auto down = [bytes](uint16_t p) { return download(p, bytes); };
  auto up = [bytes](uint16_t p) { return measure(p, bytes, 1); };

  struct Figure {
    const char* name;
    const char* opts;
    uint16_t dst;
    uint16_t theirs;
    std::function<double(uint16_t)> f;
  };
  const Figure figures[] = {
      {"stream_one", "mode: stream-one", source, port("v2ray-down"), down},
      {"stream_up", "mode: stream-up", source, port("v2ray-down"), down},
      {"packet_up_upload", "mode: packet-up, sc-min-posts-interval-ms: 1", sink, port("v2ray-up"), up},
  };
  for (const auto& fig : figures) {
    std::string ratio = std::string("xhttp.") + fig.name + "_ratio_vs_v2ray_h2";
    auto p = entry(srv.Port(), fig.opts);
    if (!p) {
      missing(ratio, p.error().Message());
      continue;
    }
    OutboundRelay ours(rt, fig.dst, *p);
    auto [o, t] = oursAndTheirs(ours.Port(), fig.theirs, rounds, fig.f);
    figure(std::string("xhttp.") + fig.name + ".gbps_1", o, "%.2f");
    figure(std::string("v2ray.h2.") + fig.name + ".gbps_1", t, "%.2f");
    figure(ratio, t > 0 ? o / t : 0);
  }

  auto reuse = entry(srv.Port(), "mode: stream-one, reuse-settings: {max-concurrency: \"16\"}");
  if (!reuse) {
    missing("xhttp.conn_ratio_vs_v2ray_h2", reuse.error().Message());
    return 0;
  }
  OutboundRelay ours(rt, sink, *reuse);
  auto conn = [&](uint16_t p) { return pushRate(p, set.seconds, set.conns); };
  auto [co, ct] = oursAndTheirs(ours.Port(), port("v2ray-up"), rounds, conn);
  figure("xhttp.conn_per_second", co, "%.0f");
  figure("v2ray.h2.conn_per_second", ct, "%.0f");
  figure("xhttp.conn_ratio_vs_v2ray_h2", ct > 0 ? co / ct : 0);
  return 0;
}
