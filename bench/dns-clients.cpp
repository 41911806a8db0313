// The system name servers' costs (bench/dns-clients.sh runs the parts and their yardsticks):
//   --part system --server ADDR --resolv FILE: uncached queries per second through a system client
//       reading FILE, `concurrency` outstanding on one engine loop;
//   --part udp --server ADDR: the same through a plain UDP client to ADDR:53;
//   --part resolver: look-ups per second of fresh names under bench.test through the system
//       resolver (the production one: /etc/resolv.conf);
//   --part getaddrinfo: the same names through glibc getaddrinfo from `concurrency` threads;
//   --part discovery --iface NAME: milliseconds from start to the DHCP server's name-server list.
// Prints `dns_clients.<part>_qps` (or `dns_clients.discovery_ms`).

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/dhcp/dhcp.h"
#include "component/resolver/resolver.h"
#include "dns/client.h"
#include "dns/system_clients.h"
#include "tests/support/net_util.h"

namespace {

using namespace vantorel;
using Seconds = std::chrono::duration<double>;

// `concurrency` workers on the engine's loops, each running `one(n)` until the time is up; the
// number of successes per second.
template <class F>
double rate(int concurrency, double seconds, F one) {
  asio::io_context io;
  long total = 0;
  Seconds took{};
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<long>>(ex, concurrency);
    auto begin = std::chrono::steady_clock::now();
    auto end = begin + Seconds(seconds);
    // Spread over the engine's loops as connections are, the width of the other side's pool.
    for (int w = 0; w < concurrency; w++) {
      Spawn(Runtime::Default().Next(), [one, done, end, w]() -> Task<> {
        long n = 0;
        for (long i = 0; std::chrono::steady_clock::now() < end; i++) {
          bool ok = co_await one(w * 100000000L + i);
          if (ok) n++;
        }
        done->TrySend(n);
      });
    }
    for (int w = 0; w < concurrency; w++) {
      std::optional<long> got = co_await done->Receive();
      total += got.value_or(0);
    }
    took = std::chrono::steady_clock::now() - begin;
  }());
  return static_cast<double>(total) / took.count();
}

auto exchanger(dns::dnsClientPtr c) {
  return [c](long n) -> Task<bool> {
    dns::Msg q;
    q.Hdr.Id = static_cast<uint16_t>(n);
    q.SetQuestion("udp.bench.test", dns::TypeA);
    auto a = co_await c->ExchangeContext(Context::Background(), q);
    co_return bool(a);
  };
}

std::string fresh(long n) { return "n" + std::to_string(n) + ".bench.test"; }

double getaddrinfoRate(int threads, double seconds) {
  std::atomic<long> total{0};
  auto end = std::chrono::steady_clock::now() + Seconds(seconds);
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      long n = 0;
      for (long i = 0; std::chrono::steady_clock::now() < end; i++) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // A different name range from our side's, so neither side finds the other's answers.
        std::string name = "g" + fresh(t * 100000000L + i);
        if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
          n++;
          ::freeaddrinfo(res);
        }
      }
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  return static_cast<double>(total) / Seconds(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string part, server, resolv, ifaceName;
  int concurrency = 16;
  double seconds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--part")) part = argv[i + 1];
    if (!std::strcmp(argv[i], "--server")) server = argv[i + 1];
    if (!std::strcmp(argv[i], "--resolv")) resolv = argv[i + 1];
    if (!std::strcmp(argv[i], "--iface")) ifaceName = argv[i + 1];
    if (!std::strcmp(argv[i], "--concurrency")) concurrency = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
  }
  if (part == "system") {
    auto c = dns::newSystemClient({.Path = resolv});
    std::printf("dns_clients.system_qps %.0f\n", rate(concurrency, seconds, exchanger(c)));
  } else if (part == "udp") {
    auto c = dns::newClient(server + ":53", nullptr, "", nullptr, "");
    std::printf("dns_clients.udp_qps %.0f\n", rate(concurrency, seconds, exchanger(c)));
  } else if (part == "resolver") {
    auto r = resolver::SystemResolver();
    double q = rate(concurrency, seconds, [r](long n) -> Task<bool> {
      auto ips = co_await r->LookupIPv4(Context::Background(), fresh(n));
      co_return ips && !ips->empty();
    });
    std::printf("dns_clients.resolver_qps %.0f\n", q);
  } else if (part == "getaddrinfo") {
    std::printf("dns_clients.getaddrinfo_qps %.0f\n", getaddrinfoRate(concurrency, seconds));
  } else if (part == "discovery") {
    asio::io_context io;
    auto begin = std::chrono::steady_clock::now();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto ips = net::nettest::RunTask(io, dhcp::ResolveDNSFromDHCP(ctx, ifaceName));
    cancel();
    if (!ips) {
      std::fprintf(stderr, "discovery failed: %s\n", ips.error().Message().c_str());
      return 1;
    }
    std::printf("dns_clients.discovery_ms %.2f\n", Seconds(std::chrono::steady_clock::now() - begin).count() * 1e3);
  } else {
    std::fprintf(stderr, "usage: bench_dns-clients --part system|udp|resolver|getaddrinfo|discovery ...\n");
    return 2;
  }
  return 0;
}
