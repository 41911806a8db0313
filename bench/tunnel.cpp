// Connection rate and added latency of the tunnel: clients connect to a listener that hands each
// connection to the tunnel, which routes it (rule mode, no rules) to DIRECT and relays it to a
// loopback echo server; the same clients then go straight to the echo server for comparison.
// Each connection: connect, write 64 bytes, read them back, close.
//
// For scale, a bare relay (accept, connect, relay; no tunnel) is measured as well: it is the
// floor of what any relaying listener costs on this machine.
//
// Usage: bench_tunnel [--conns N] [--clients C] [--rounds R] [--only direct|tunnel|bare]
// --only runs just one path (for profiling it) and prints its rate alone.
// Prints: tunnel.conn_per_s, tunnel.direct_conn_per_s, tunnel.ratio_conn_rate,
//         tunnel.added_latency_us_p50, tunnel.bare_relay_conn_per_s, tunnel.ratio_vs_bare_relay.
// Each rate is the best of R rounds, the paths taking turns, so that load from elsewhere on the
// machine hurts them alike.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/relay.h"
#include "common/runtime.h"
#include "support/threads.h"
#include "tests/support/tunnel_doubles.h"
#include "tunnel/tunnel.h"

namespace {

using namespace vantorel;
using Micros = std::chrono::duration<double, std::micro>;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// One connection's life from the client's side; false on any failure.
bool oneConn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  char msg[64];
  std::memset(msg, 'x', sizeof msg);
  ok = ok && ::write(fd, msg, sizeof msg) == ssize_t(sizeof msg);
  size_t got = 0;
  char b[64];
  while (ok && got < sizeof b) {
    ssize_t n = ::read(fd, b + got, sizeof b - got);
    if (n <= 0)
      ok = false;
    else
      got += size_t(n);
  }
  ::close(fd);
  return ok;
}

// Connections per second with `clients` threads making `total` connections in all.
double connRate(uint16_t port, int total, int clients) {
  std::atomic<int> left{total}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i) {
    ts.emplace_back([&] {
      while (left.fetch_sub(1) > 0) {
        if (!oneConn(port)) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed.load() > 0) std::fprintf(stderr, "tunnel: %d connections failed\n", failed.load());
  return (total - failed.load()) / secs;
}

// Median time of one connection's life, one connection at a time.
double p50Micros(uint16_t port, int n) {
  std::vector<double> v;
  v.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    auto s = std::chrono::steady_clock::now();
    if (!oneConn(port)) die("latency connection");
    v.push_back(Micros(std::chrono::steady_clock::now() - s).count());
  }
  std::nth_element(v.begin(), v.begin() + n / 2, v.end());
  return v[size_t(n / 2)];
}

// Accepts on loopback and hands every connection to the tunnel, pinned to one I/O context, as a
// fixed-target listener does; without a tunnel, connects to the target itself and relays.
class Listener {
 public:
  Listener(Runtime& rt, tunnel::TunnelPtr t, uint16_t target)
      : rt_(rt), t_(std::move(t)), target_(target), acc_(rt.Context(0)) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    acc_.open(ep.protocol());
    acc_.set_option(asio::socket_base::reuse_address(true));
    acc_.bind(ep);
    acc_.listen(4096);
    Spawn(rt.Context(0), [this]() { return acceptLoop(); });
  }
  uint16_t Port() const { return acc_.local_endpoint().port(); }

 private:
  Task<> acceptLoop() {
    for (;;) {
      auto& ctx = rt_.NextContext();
      auto [ec, s] = co_await acc_.async_accept(ctx, kUseTuple);
      if (ec) co_return;
      error_code ig;
      s.set_option(asio::ip::tcp::no_delay(true), ig);
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::TCP;
      m->Type = constant::Type::TUNNEL;
      auto remote = s.remote_endpoint(ig);
      m->SrcIP = IPAddr::FromAsio(remote.address());
      m->SrcPort = remote.port();
      m->DstIP = *IPAddr::Parse("127.0.0.1");
      m->DstPort = target_;
      net::ConnPtr conn = net::TcpConn::New(std::move(s));
      if (t_) {
        Spawn(ctx, t_->HandleTCPConn(std::move(conn), std::move(m)));
      } else {
        Spawn(ctx, bareRelay(std::move(conn), target_));
      }
    }
  }
  static Task<void> bareRelay(net::ConnPtr client, uint16_t target) {
    asio::ip::tcp::socket out(co_await asio::this_coro::executor);
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), target);
    auto [ec] = co_await out.async_connect(ep, kUseTuple);
    if (ec) co_return;
    net::ConnPtr right = net::TcpConn::New(std::move(out));
    auto relay = net::Relay(client, right);
    co_await std::move(relay);
  }

  Runtime& rt_;
  tunnel::TunnelPtr t_;
  uint16_t target_;
  asio::ip::tcp::acceptor acc_;
};

}  // namespace

int main(int argc, char** argv) {
  int conns = 3000, clients = 4, rounds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--conns") conns = std::atoi(argv[i + 1]);
    if (k == "--clients") clients = std::atoi(argv[i + 1]);
    if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (k == "--only") only = argv[i + 1];
  }
  // Routing lines are formatted as in a running engine, then dropped.
  log::SetOutput([](std::string_view) {}, false);

  vantorel::testing::TestLoop echoLoop;
  vantorel::testing::EchoServer echo(echoLoop.Io());

  Runtime rt(vantorel::bench::RuntimeThreads(), 1);
  auto t = std::make_shared<tunnel::Tunnel>();
  t->UpdateProxies({{"DIRECT", vantorel::testing::AsProxy(vantorel::testing::NewDirect())}}, {});
  t->SetStatus(tunnel::TunnelStatus::Running);
  Listener listener(rt, t, echo.Port());
  Listener bare(rt, nullptr, echo.Port());

  if (!only.empty()) {
    uint16_t port = only == "direct" ? echo.Port() : only == "bare" ? bare.Port() : listener.Port();
    connRate(port, 500, clients);
    double best = 0;
    for (int r = 0; r < rounds; ++r) best = std::max(best, connRate(port, conns, clients));
    std::printf("tunnel.%s_conn_per_s %.0f\n", only.c_str(), best);
    std::fflush(stdout);
    std::_Exit(0);
  }

  // Warm-up of every path, then the measurements.
  connRate(echo.Port(), 500, clients);
  connRate(listener.Port(), 500, clients);
  connRate(bare.Port(), 500, clients);
  double direct = 0, through = 0, relay = 0;
  for (int r = 0; r < rounds; ++r) {
    direct = std::max(direct, connRate(echo.Port(), conns, clients));
    through = std::max(through, connRate(listener.Port(), conns, clients));
    relay = std::max(relay, connRate(bare.Port(), conns, clients));
  }
  double latDirect = p50Micros(echo.Port(), 1000);
  double latTunnel = p50Micros(listener.Port(), 1000);

  std::printf("tunnel.conn_per_s %.0f\n", through);
  std::printf("tunnel.direct_conn_per_s %.0f\n", direct);
  std::printf("tunnel.ratio_conn_rate %.3f\n", through / direct);
  std::printf("tunnel.added_latency_us_p50 %.1f\n", latTunnel - latDirect);
  std::printf("tunnel.bare_relay_conn_per_s %.0f\n", relay);
  std::printf("tunnel.ratio_vs_bare_relay %.3f\n", through / relay);
  std::fflush(stdout);
  std::_Exit(0);  // the runtime's and the echo server's threads are not wound down
}
