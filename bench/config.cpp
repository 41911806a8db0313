// Parsing a large profile: 10,000 proxies of the built kinds, 200 select groups of 50 members
// each and 50,000 rules of the common kinds, from YAML text to a Config. Prints the best of a few
// runs in milliseconds (config.parse_ms_10k), that time over the best bare libyaml event walk of
// the same text, measured in alternating rounds of the same run (config.parse_ratio_vs_yaml_events:
// what the engine adds to reading the document), the process's peak resident memory over the whole
// run in MiB (config.parse_peak_rss_mib), the profile text included, and the one-minute load
// average it ran at (config.load_average).

#include <sys/resource.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/log/log.h"
#include "config/config.h"

namespace {

std::string generateProfile() {
  std::string y;
  y.reserve(8 << 20);
  y += "mixed-port: 7890\nmode: rule\nlog-level: warning\nproxies:\n";
  for (int i = 0; i < 10000; i++) {
    if (i % 2 == 0) {
      y += fmt::format(
          "  - {{name: \"node-{}\", type: http, server: 10.{}.{}.{}, port: {}, username: u{}, password: p{}}}\n", i,
          i / 65536 % 256, i / 256 % 256, i % 256, 1024 + i % 50000, i, i);
    } else {
      y += fmt::format(
          "  - name: node-{}\n    type: socks5\n    server: host-{}.example.net\n    port: {}\n    udp: true\n", i, i,
          1024 + i % 50000);
    }
  }
  y += "proxy-groups:\n";
  for (int g = 0; g < 200; g++) {
    y += fmt::format("  - name: group-{}\n    type: select\n    proxies: [", g);
    if (g + 1 < 200) y += fmt::format("group-{}, ", g + 1);
    for (int m = 0; m < 50; m++) y += fmt::format("{}node-{}", m ? ", " : "", (g * 50 + m) % 10000);
    y += "]\n";
  }
  y += "rules:\n";
  const char* kinds[] = {"DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "DST-PORT"};
  for (int r = 0; r < 49999; r++) {
    const char* k = kinds[r % 5];
    std::string payload;
    std::string extra;
    switch (r % 5) {
      case 3:
        payload = fmt::format("10.{}.{}.0/24", r / 256 % 256, r % 256);
        extra = ",no-resolve";
        break;
      case 4: payload = std::to_string(1 + r % 65535); break;
      default: payload = fmt::format("site{}.example.com", r);
    }
    y += fmt::format("  - {},{},group-{}{}\n", k, payload, r % 200, extra);
  }
  y += "  - MATCH,DIRECT\n";
  return y;
}

// Every event of the document, nothing kept: the floor that any reader built on libyaml stands on.
size_t walkEvents(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  size_t events = 0;
  for (bool end = false; !end;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&p, &e)) break;
    end = e.type == YAML_STREAM_END_EVENT;
    events++;
    yaml_event_delete(&e);
  }
  yaml_parser_delete(&p);
  return events;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace vantorel;
  log::SetLevel(log::LogLevel::Warning);
  std::string profile = generateProfile();
  double best = 1e18, bestWalk = 1e18;
  size_t events = 0;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    auto cfg = config::Parse(profile);
    best = std::min(best, msSince(start));
    if (!cfg) {
      std::fprintf(stderr, "parse failed: %s\n", cfg.error().Message().c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    events += walkEvents(profile);
    bestWalk = std::min(bestWalk, msSince(start));
  }
  if (events == 0) return 1;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("config.parse_ms_10k %.1f\n", best);
  std::printf("config.parse_ratio_vs_yaml_events %.2f\n", best / bestWalk);
  std::printf("config.parse_peak_rss_mib %.1f\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) std::printf("config.load_average %.2f\n", load[0]);
  return 0;
}
