// Latency and keep-alive through the mixed port, its connections routed by the engine's tunnel
// (rule mode, no rules, so the Direct outbound), all on loopback:
// - request/response through SOCKS5 against a server that answers each 100-byte request with two
//   writes (10 bytes, then 90): p99 round trip over the same measured directly;
// - a server that speaks first: median time from the SOCKS5 connect request to its banner;
// - ab (apache2-utils) with 50 keep-alive clients sending "Proxy-Connection: keep-alive" to nginx
//   through our HTTP proxy, over the same through tinyproxy (both started by latency.sh), and over
//   our own rate with a connection per request;
// - dials the Direct outbound refused as loops during 50,000 connection-per-request requests.
//
// Usage: bench_latency --nginx-port N --tinyproxy-port T [--dante-port D] [--seconds S] [--pings N]
// (with dante, its round trips go to stderr beside ours, as a measure of the machine's load)
// Prints: latency.socks5_pingpong_p99_ratio, latency.server_first_ms,
// latency.http_keepalive_rps_ratio_vs_tinyproxy, latency.http_keepalive_vs_close,
// latency.loopback_false_rejects.

#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback.h"
#include "common/log/log.h"
#include "tests/support/mixed_engine.h"
#include "tunnel/tunnel.h"

namespace {

using namespace vantorel;
using namespace vantorel::bench;
using Clock = std::chrono::steady_clock;

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Answers every 100-byte request with two writes, 10 bytes and then 90, as request/response
// programs that write a header and a payload separately do.
void runTwoWriteEcho(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    noDelay(c);
    std::thread([c] {
      char b[100];
      while (readN(c, b, sizeof b) && writeAll(c, b, 10) && writeAll(c, b + 10, 90)) {
      }
      ::close(c);
    }).detach();
  }
}

// Speaks first: a one-line banner on accept, then holds the connection until the client goes.
void runBanner(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    noDelay(c);
    std::thread([c] {
      static const char banner[] = "SSH-2.0-bench_1.0\r\n";
      writeAll(c, banner, sizeof banner - 1);
      char b[64];
      while (::read(c, b, sizeof b) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Round trips of 100 bytes over one connection (through SOCKS5 when proxyPort is not 0), seconds.
std::vector<double> pingpong(uint16_t proxyPort, uint16_t echoPort, int n) {
  int fd = dialPort(proxyPort ? proxyPort : echoPort);
  noDelay(fd);
  if (proxyPort && !(socks5Greet(fd) && socks5Request(fd, echoPort))) die("socks5");
  char req[100], resp[100];
  std::memset(req, 'p', sizeof req);
  std::vector<double> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n + 100; ++i) {
    auto t0 = Clock::now();
    if (!writeAll(fd, req, sizeof req) || !readN(fd, resp, sizeof resp)) die("pingpong");
    if (i >= 100) out.push_back(Seconds(Clock::now() - t0).count());  // the first 100 warm up
  }
  ::close(fd);
  return out;
}

// Time from the SOCKS5 connect request to the banner's last byte, seconds, over n connections.
std::vector<double> serverFirst(uint16_t proxyPort, uint16_t bannerPort, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    int fd = dialPort(proxyPort);
    noDelay(fd);
    if (!socks5Greet(fd)) die("socks5 greeting");
    auto t0 = Clock::now();
    if (!socks5Request(fd, bannerPort)) die("socks5 request");
    char b[19];
    if (!readN(fd, b, sizeof b)) die("banner");
    out.push_back(Seconds(Clock::now() - t0).count());
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }
  return out;
}

// Runs ab and returns its "Requests per second" (0 when it failed); failures counted in *failed.
double ab(const std::string& args, long* failed = nullptr) {
  std::string cmd = "ab -q -r " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  char line[512];
  double rps = 0;
  long fails = 0, non2xx = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::sscanf(line, "Requests per second: %lf", &rps);
    std::sscanf(line, "Failed requests: %ld", &fails);
    std::sscanf(line, "Non-2xx responses: %ld", &non2xx);
  }
  ::pclose(p);
  if (failed) *failed = fails + non2xx;
  return rps;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t nginxPort = 0, tinyPort = 0, dantePort = 0;
  int seconds = 5, pings = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--nginx-port") nginxPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (k == "--tinyproxy-port") tinyPort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (k == "--dante-port") dantePort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (k == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (k == "--pings") pings = std::atoi(argv[i + 1]);
  }
  if (nginxPort == 0 || tinyPort == 0) {
    std::fprintf(stderr, "usage: bench_latency --nginx-port N --tinyproxy-port T [--seconds S] [--pings N]\n");
    return 2;
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  int echoFd = listenOn(0);
  uint16_t echoPort = portOf(echoFd);
  std::thread(runTwoWriteEcho, echoFd).detach();
  int bannerFd = listenOn(0);
  uint16_t bannerPort = portOf(bannerFd);
  std::thread(runBanner, bannerFd).detach();

  // Routing lines per connection would cost formatting and pollute the figures on stdout. Failed
  // dials are warnings: the loop refusals among them are counted, the rest go to stderr.
  static std::atomic<long> rejects{0};
  log::SetOutput(
      [](std::string_view line) {
        if (line.find("reject loopback connection") != std::string_view::npos) {
          rejects.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::fwrite(line.data(), 1, line.size(), stderr);
        }
      },
      false);
  log::SetLevel(log::LogLevel::Warning);
  vantorel::testing::MixedEngine engine(tunnel::Default());
  if (!engine.Ok()) die("mixed listener");
  uint16_t mixedPort = engine.Port();

  (void)pingpong(mixedPort, echoPort, 1000);  // warm-up
  auto directRtt = pingpong(0, echoPort, pings);
  auto oursRtt = pingpong(mixedPort, echoPort, pings);
  double direct = percentile(directRtt, 0.99), ours = percentile(oursRtt, 0.99);
  // The shape behind the figure, for a reader of stderr: a stall shows as a p99 near 40 ms.
  std::fprintf(
      stderr, "latency: round trip ms p50/p90/p99/max direct %.3f/%.3f/%.3f/%.3f, through SOCKS5 %.3f/%.3f/%.3f/%.3f\n",
      percentile(directRtt, 0.5) * 1e3, percentile(directRtt, 0.9) * 1e3, direct * 1e3, percentile(directRtt, 1) * 1e3,
      percentile(oursRtt, 0.5) * 1e3, percentile(oursRtt, 0.9) * 1e3, ours * 1e3, percentile(oursRtt, 1) * 1e3);
  if (dantePort) {
    // Another SOCKS5 server on the same machine at the same time: how much of the tail is the
    // machine's load rather than the proxy.
    auto danteRtt = pingpong(dantePort, echoPort, pings);
    std::fprintf(stderr, "latency: round trip ms p50/p90/p99/max through dante %.3f/%.3f/%.3f/%.3f\n",
                 percentile(danteRtt, 0.5) * 1e3, percentile(danteRtt, 0.9) * 1e3, percentile(danteRtt, 0.99) * 1e3,
                 percentile(danteRtt, 1) * 1e3);
  }
  std::printf("latency.socks5_pingpong_p99_ratio %.2f\n", ours / direct);
  std::fflush(stdout);

  std::printf("latency.server_first_ms %.3f\n", percentile(serverFirst(mixedPort, bannerPort, 500), 0.5) * 1e3);
  std::fflush(stdout);

  const std::string target = " http://127.0.0.1:" + std::to_string(nginxPort) + "/";
  const std::string keep =
      " -k -c 50 -n 10000000 -t " + std::to_string(seconds) + " -H 'Proxy-Connection: keep-alive' -X 127.0.0.1:";
  (void)ab("-k -c 50 -n 20000 -H 'Proxy-Connection: keep-alive' -X 127.0.0.1:" + std::to_string(mixedPort) + target);
  double oursKeep = ab(keep + std::to_string(mixedPort) + target);
  double tinyKeep = ab(keep + std::to_string(tinyPort) + target);
  std::printf("latency.http_keepalive_rps_ratio_vs_tinyproxy %.2f\n", tinyKeep > 0 ? oursKeep / tinyKeep : 0.0);
  std::fflush(stdout);

  // Connection per request: the rate, and the dials the detector refused meanwhile.
  long rejectsBefore = rejects.load();
  long failed = 0;
  double oursClose = ab("-c 50 -n 50000 -X 127.0.0.1:" + std::to_string(mixedPort) + target, &failed);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "latency: requests/s ours keep-alive %.0f, tinyproxy %.0f, ours connection-per-request %.0f\n",
               oursKeep, tinyKeep, oursClose);
  std::printf("latency.http_keepalive_vs_close %.2f\n", oursClose > 0 ? oursKeep / oursClose : 0.0);
  std::printf("latency.loopback_false_rejects %ld\n", rejects.load() - rejectsBefore);
  if (failed > 0) std::fprintf(stderr, "latency: %ld of the 50000 connection-per-request requests failed\n", failed);
  std::fflush(stdout);
  std::_Exit(0);
}
