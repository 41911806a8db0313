// The mixed port under load, its connections routed by the engine's tunnel (rule mode, no rules,
// so the Direct outbound): single-stream throughput through SOCKS5 against the client writing
// straight to the sink and against dante (started by mixed.sh) relaying the same stream; SOCKS5
// connect + handshake + first byte per second with 32 concurrent clients; and the engine's
// resident memory per idle relayed connection.
//
// Usage: bench_mixed --dante-port D [--bytes N] [--seconds S] [--idle N]
// Prints: mixed.ratio_vs_direct, mixed.ratio_vs_dante, mixed.conn_ratio_vs_dante, mixed.idle_conn_kib.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/loopback.h"
#include "common/log/log.h"
#include "common/runtime.h"
#include "tests/support/mixed_engine.h"
#include "tunnel/tunnel.h"

namespace {

using namespace vantorel;
using Seconds = std::chrono::duration<double>;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int listenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(fd, 4096) != 0) die("listen");
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Clients dial from 127.0.0.2: the Direct outbound refuses a request whose source endpoint is one
// of its own connections' local endpoints, and its connections to the sinks leave from
// 127.0.0.1, so a client on 127.0.0.1 may draw the same ephemeral port and be refused as a loop.
int dialPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000002);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) die("bind 127.0.0.2");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

using bench::readN;
using bench::rssKiB;

// A SOCKS5 CONNECT (no authentication) to 127.0.0.1:port over fd.
bool socks5(int fd, uint16_t port) { return bench::socks5Greet(fd) && bench::socks5Request(fd, port); }

// Reads every accepted connection to its end.
void runServer(int lfd, bool greet) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, greet] {
      if (greet) {
        char g = 'g';
        (void)!::write(c, &g, 1);
      }
      std::vector<char> buf(greet ? 256 : (1 << 20));
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
      ::close(c);
    }).detach();
  }
}

// One stream of `bytes` to the sink, through a SOCKS5 proxy when proxyPort is not 0.
double throughput(uint16_t proxyPort, uint16_t sinkPort, size_t bytes) {
  auto start = std::chrono::steady_clock::now();
  int fd = dialPort(proxyPort ? proxyPort : sinkPort);
  if (fd < 0) die("dial");
  if (proxyPort && !socks5(fd, sinkPort)) die("socks5");
  std::vector<char> buf(1 << 20, 'x');
  size_t left = bytes;
  while (left > 0) {
    ssize_t n = ::write(fd, buf.data(), std::min(left, buf.size()));
    if (n <= 0) die("write");
    left -= static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
  ::close(fd);
  return static_cast<double>(bytes) / Seconds(std::chrono::steady_clock::now() - start).count();
}

// Completed connect + SOCKS5 handshake + first byte per second, 32 clients for `secs`.
double connRate(uint16_t proxyPort, uint16_t greeterPort, double secs) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; ++i) {
    ts.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        int fd = dialPort(proxyPort);
        if (fd < 0) continue;
        char g;
        if (socks5(fd, greeterPort) && readN(fd, &g, 1)) done.fetch_add(1, std::memory_order_relaxed);
        // RST on close keeps the port space free of TIME_WAIT entries.
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(fd);
      }
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop = true;
  for (auto& t : ts) t.join();
  return static_cast<double>(done.load()) / Seconds(std::chrono::steady_clock::now() - start).count();
}

// Accepts, writes one byte and closes: the first byte a client waits for, at minimal cost.
void runGreeter(int lfd) {
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char g = 'g';
    (void)!::write(c, &g, 1);
    ::close(c);
  }
}

// Accepts, greets with one byte and holds every connection open, without a thread per connection.
void runHolder(int lfd) {
  std::vector<int> held;
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char g = 'g';
    (void)!::write(c, &g, 1);
    held.push_back(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t dantePort = 0;
  size_t bytes = size_t(1) << 30;
  double secs = 3;
  int idle = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--dante-port") dantePort = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    if (k == "--bytes") bytes = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--seconds") secs = std::atof(argv[i + 1]);
    if (k == "--idle") idle = std::atoi(argv[i + 1]);
  }
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  int sinkFd = listenOn(0);
  uint16_t sinkPort = portOf(sinkFd);
  std::thread(runServer, sinkFd, false).detach();
  int greetFd = listenOn(0);
  uint16_t greetPort = portOf(greetFd);
  std::thread(runGreeter, greetFd).detach();
  int holdFd = listenOn(0);
  uint16_t holdPort = portOf(holdFd);
  std::thread(runHolder, holdFd).detach();

  // Routing lines per connection would cost formatting and pollute the figures on stdout.
  log::SetOutput(stderr);
  log::SetLevel(log::LogLevel::Warning);
  vantorel::testing::MixedEngine engine(tunnel::Default());
  if (!engine.Ok()) die("mixed listener");
  uint16_t mixedPort = engine.Port();

  throughput(mixedPort, sinkPort, bytes / 8);  // warm-up
  double direct = throughput(0, sinkPort, bytes);
  double ours = throughput(mixedPort, sinkPort, bytes);
  std::printf("mixed.ratio_vs_direct %.3f\n", ours / direct);
  if (dantePort) {
    double dante = throughput(dantePort, sinkPort, bytes);
    std::printf("mixed.ratio_vs_dante %.2f\n", ours / dante);
    double oursRate = connRate(mixedPort, greetPort, secs);
    double danteRate = connRate(dantePort, greetPort, secs);
    std::printf("mixed.conn_ratio_vs_dante %.2f\n", oursRate / danteRate);
  }
  std::fflush(stdout);

  // Idle relayed connections: the engine's share of resident memory per connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = rssKiB();
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) {
    int fd = dialPort(mixedPort);
    if (fd < 0 || !socks5(fd, holdPort)) die("idle connection");
    char g;
    if (!readN(fd, &g, 1)) die("idle first byte");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = rssKiB();
  std::printf("mixed.idle_conn_kib %.2f\n", static_cast<double>(after - before) / idle);
  std::fflush(stdout);
  std::_Exit(0);
}
