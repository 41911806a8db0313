// The server bench/cc.sh runs: our HTTP/3 server on 127.0.0.1:PORT, serving /N as N bytes (as
// gtlsserver does), with the named congestion controller installed on every connection. Its
// datagrams keep one size (1,452 bytes unless given; no path-MTU discovery), as ngtcp2's do, so
// that a random loss costs both sides the same bytes.
//   bench_cc --port P --cert PEM --key PEM --cc NAME [--cwnd N] [--profile NAME] [--packet-size N]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "common/log/log.h"
#include "support/h3_sized.h"
#include "transport/congestion/controller.h"

namespace {

using namespace vantorel;

std::map<std::string, std::string> gArgs;

std::string arg(const std::string& k, const std::string& def = "") {
  auto it = gArgs.find(k);
  return it == gArgs.end() ? def : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.starts_with("--")) {
      std::fprintf(stderr, "bench_cc: unexpected argument %s\n", k.c_str());
      return 1;
    }
    gArgs[k.substr(2)] = argv[i + 1];
  }
  log::SetLevel(log::LogLevel::Warning);
  const std::string name = arg("cc");
  const int64_t cwnd = std::atoll(arg("cwnd", "0").c_str());
  const std::string profile = arg("profile", "standard");
  quic::Config base;
  base.InitialPacketSize = uint16_t(std::atoi(arg("packet-size", "1452").c_str()));
  base.DisablePathMTUDiscovery = true;
  auto params = congestion::ControllerParamsFor(name, cwnd, base.InitialPacketSize, profile);
  if (!params || !congestion::NewController(*params)) {
    std::fprintf(stderr, "bench_cc: %s is not a controller that can be built\n", name.c_str());
    return 1;
  }
  std::string err = bench::ServeSized(
      uint16_t(std::atoi(arg("port").c_str())), arg("cert"), arg("key"),
      [&](quic::Connection& c, const quic::Config& cfg) {
        congestion::SetCongestionController(c, name, cwnd, profile, cfg);
      },
      base);
  if (!err.empty()) {
    std::fprintf(stderr, "bench_cc: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
