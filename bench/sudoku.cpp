// The Sudoku outbound and listener against a plain relay, two engines on loopback. Engine B has a
// tunnel that sends everything out directly, with a SOCKS5 (mixed) listener and a Sudoku listener
// per setting in front of it; engine A is a local port per setting whose connections go out
// through a "sudoku" proxy entry to B's Sudoku listener, or (the yardstick, the same hops)
// through a "socks5" entry to B's SOCKS5 listener. bench/sudoku.sh starts nginx for the
// connection rates; this program runs both engines, a counting sink and a download source:
//  - sudoku.down_ratio_vs_plain: one bulk download, packed downlink, padding 10-30;
//  - sudoku.up_ratio_vs_plain: one bulk upload, pure downlink, no HTTP mask;
//  - sudoku.mux_ratio_vs_plain: 32 parallel downloads over one multiplexed session (over 32
//    SOCKS5 connections);
//  - sudoku.conn_ratio_vs_plain: proxied connections per second (one small GET to nginx each),
//    each a new Sudoku connection with its full handshake;
//  - sudoku.probe16_conn_ratio_vs_plain: the same with sixteen custom tables on both sides;
//  - sudoku.stream_mask_ratio_vs_plain: one bulk download in HTTP-mask stream mode.
//
// Usage: bench_sudoku --sink-port P --source-port P --http-port P --bytes N --rounds N --seconds S
//   --bulk-seconds S --conns N [--only FIGURE]

#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "common/structure/decoder.h"
#include "common/structure/value.h"
#include "protocol/sudoku/server.h"
#include "support/loopback.h"
#include "support/outbound_relay.h"
#include "support/proxy_rates.h"
#include "support/threads.h"
#include "tests/support/mixed_engine.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;

Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// A Sudoku listener of engine B with the given keys (beside the name and the key).
Result<constant::MultiAddrListenerPtr> sudokuListener(const constant::TunnelPtr& tunnel, const std::string& keys) {
  auto v = structure::FromYAML("{name: s, key: bench-key, " + keys + "}");
  if (!v) return Fail(v.error());
  structure::Decoder dec({"inbound", true, &structure::UnderscoreToHyphen});
  sudoku::server::SudokuOption o;
  if (auto r = dec.Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  auto st = sudoku::server::SettingsOf(o, "127.0.0.1:0");
  if (!st) return Fail(st.error());
  return sudoku::server::New(*st, tunnel, {});
}

// Sixteen distinct custom tables (each 2 x, 2 p and 4 v), as a YAML list.
std::string sixteenTables() {
  std::string layout = "ppvvvvxx", list;
  for (int n = 0; n < 16 && std::next_permutation(layout.begin(), layout.end()); ++n) {
    list += (list.empty() ? "" : ", ") + layout;
  }
  return "[" + list + "]";
}

// One setting: B's listener and A's proxy entry, with the keys both take and each side's own.
struct Setting {
  const char* figure;
  std::string shared, server, client;
};

}  // namespace

int main(int argc, char** argv) {
  auto [bytes, rounds, seconds, bulkSeconds, conns] = ParseArgs(argc, argv, "sudoku");
  ::signal(SIGPIPE, SIG_IGN);
  log::SetLevel(log::LogLevel::Error);
  int sinkFd = listenOn(port("sink-port"));
  std::thread(countingSink, sinkFd).detach();
  int sourceFd = listenOn(port("source-port"));
  std::thread(countingSource, sourceFd).detach();
  Runtime rt(vantorel::bench::RuntimeThreads(), 1);

  testing::MixedEngine b;  // engine B: its mixed port is the plain relay's SOCKS5 listener
  if (!b.Ok()) {
    std::fprintf(stderr, "sudoku: engine B's SOCKS5 listener did not start\n");
    return 1;
  }
  auto plain = proxyOf("{name: plain, type: socks5, server: 127.0.0.1, port: " + std::to_string(b.Port()) + "}");
  if (!plain) {
    std::fprintf(stderr, "sudoku: the socks5 entry: %s\n", plain.error().Message().c_str());
    return 1;
  }
  OutboundRelay plainUp(rt, port("sink-port"), *plain), plainDown(rt, port("source-port"), *plain),
      plainHttp(rt, port("http-port"), *plain);
  gNames[plainUp.Port()] = gNames[plainDown.Port()] = gNames[plainHttp.Port()] = "the plain relay";

  RunFunc down1 = [&](uint16_t p) { return downloadRate(p, bytes, 1, bulkSeconds); };
  RunFunc warmDown1 = [&](uint16_t p) { return downloadRate(p, bytes / 16, 1, 2); };
  RunFunc down32 = [&](uint16_t p) { return downloadRate(p, bytes, 32, bulkSeconds); };
  RunFunc warmDown32 = [&](uint16_t p) { return downloadRate(p, bytes / 16, 32, 2); };
  RunFunc up1 = [&](uint16_t p) { return bulkRate(p, bytes, 1, bulkSeconds); };
  RunFunc warmUp1 = [&](uint16_t p) { return bulkRate(p, bytes / 16, 1, 2); };
  int failed = 0;
  RunFunc rate = [&](uint16_t p) { return connRate(p, seconds, conns, &failed); };
  RunFunc warmRate = [&](uint16_t p) { return connRate(p, 1, conns, &failed); };

  enum Kind { kDown, kUp, kMux, kConn };
  struct Run {
    Setting s;
    Kind kind;
  };
  const Run runs[] = {
      {{"sudoku.down_ratio_vs_plain", "enable-pure-downlink: false, padding-min: 10, padding-max: 30",
        "disable-http-mask: true", "http-mask: false"},
       kDown},
      {{"sudoku.up_ratio_vs_plain", "enable-pure-downlink: true", "disable-http-mask: true", "http-mask: false"}, kUp},
      {{"sudoku.mux_ratio_vs_plain", "enable-pure-downlink: false", "disable-http-mask: true",
        "http-mask: false, http-mask-multiplex: on"},
       kMux},
      {{"sudoku.conn_ratio_vs_plain", "enable-pure-downlink: false", "disable-http-mask: true", "http-mask: false"},
       kConn},
      {{"sudoku.probe16_conn_ratio_vs_plain", "enable-pure-downlink: false, custom-tables: " + sixteenTables(),
        "disable-http-mask: true", "http-mask: false"},
       kConn},
      {{"sudoku.stream_mask_ratio_vs_plain", "enable-pure-downlink: false", "http-mask-mode: stream",
        "http-mask-mode: stream, http-mask-multiplex: off"},
       kDown},
  };
  // --only FIGURE (optional): that figure alone, for profiling one path.
  std::string only = gArgs.count("only") ? gArgs["only"] : "";
  for (const auto& r : runs) {
    const auto& s = r.s;
    if (!only.empty() && only != s.figure) continue;
    auto l = sudokuListener(b.Tunnel(), s.shared + ", " + s.server);
    if (!l) {
      missing(s.figure, "the Sudoku listener: " + l.error().Message());
      continue;
    }
    uint16_t listenPort = (*l)->AddrList()[0].ap.port;
    auto p = proxyOf("{name: su, type: sudoku, server: 127.0.0.1, port: " + std::to_string(listenPort) +
                     ", key: bench-key, " + s.shared + ", " + s.client + "}");
    if (!p) {
      missing(s.figure, "the sudoku entry: " + p.error().Message());
      (void)(*l)->Close();
      continue;
    }
    uint16_t target = r.kind == kUp ? port("sink-port") : r.kind == kConn ? port("http-port") : port("source-port");
    uint16_t yardstick = r.kind == kUp ? plainUp.Port() : r.kind == kConn ? plainHttp.Port() : plainDown.Port();
    {
      OutboundRelay ours(rt, target, *p);
      gNames[ours.Port()] = std::string("Sudoku for ") + s.figure;
      std::string stem = std::string(s.figure).substr(0, std::string(s.figure).find("_ratio"));
      if (r.kind == kConn) {
        if (!getOnce(ours.Port())) {
          missing(s.figure, "a GET through Sudoku failed (a dial error, if any, is printed above)");
        } else {
          failed = 0;
          auto m = alternate({ours.Port(), yardstick}, rounds, rate, warmRate);
          if (failed) std::fprintf(stderr, "sudoku: %s: %d proxied GETs failed\n", s.figure, failed);
          figure(stem + ".conn_per_second", m[0], "%.0f");
          figure(stem + ".plain.conn_per_second", m[1], "%.0f");
          figure(s.figure, m[1] > 0 ? m[0] / m[1] : 0);
        }
      } else {
        const RunFunc& run = r.kind == kDown ? down1 : r.kind == kUp ? up1 : down32;
        const RunFunc& warm = r.kind == kDown ? warmDown1 : r.kind == kUp ? warmUp1 : warmDown32;
        auto m = alternate({ours.Port(), yardstick}, rounds, run, warm);
        figure(stem + ".gbps", m[0], "%.2f");
        figure(stem + ".plain.gbps", m[1], "%.2f");
        figure(s.figure, m[1] > 0 ? m[0] / m[1] : 0);
      }
    }
    (void)(*p)->Close();
    (void)(*l)->Close();
  }
  std::_Exit(0);
}
