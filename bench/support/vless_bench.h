#pragma once
// What the VLESS-family benchmarks (bench/vless.cpp, bench/xhttp.cpp) share on top of
// proxy_rates.h: the "vless" proxy entry, ours-and-theirs medians, and the rate of small
// connections.

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "proxy_rates.h"

namespace vantorel::bench {

// A "vless" entry for 127.0.0.1:port with the --uuid user and more keys (YAML, joined with a
// comma).
inline Result<constant::ProxyPtr> vlessEntry(uint16_t port, const std::string& extra) {
  auto e = structure::FromYAML("{name: bench, type: vless, server: 127.0.0.1, port: " + std::to_string(port) +
                               ", uuid: " + arg("uuid") + (extra.empty() ? "" : ", " + extra) + "}");
  if (!e) return Fail(e.error());
  return adapter::ParseProxy(*e->If<structure::ValueMap>());
}

// Medians of f on ours and theirs, alternating for rounds after one warm-up of each.
inline std::pair<double, double> oursAndTheirs(uint16_t ours, uint16_t theirs, int rounds, const RunFunc& f) {
  auto m = alternate({ours, theirs}, rounds, f, f);
  return {m[0], m[1]};
}

// New connections per second: conns clients each pushing 64 bytes through a new connection to
// port p and waiting for the sink's count, for secs.
inline double pushRate(uint16_t p, double secs, int conns) {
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

}  // namespace vantorel::bench
