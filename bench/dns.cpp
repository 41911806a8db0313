// The resolver's cache-hit cost on one thread and its scaling to eight (part "cached"), and the
// query rate of the UDP client against a dnsmasq on loopback (part "udp"; bench/dns.sh runs it in
// rounds that alternate with dnsperf's).
//
// Usage: bench_dns --port P [--part cached|udp|all] [--concurrency C] [--seconds S]
// Prints: dns.cached_lookup_ns, dns.cached_scaling_8threads, dns.cached_cpu_scaling_8threads
// (cached); dns.udp_client_qps, dns.udp_client_cpu_us_per_query (udp).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "dns/client.h"
#include "dns/resolver.h"
#include "tests/support/net_util.h"

namespace {

using namespace vantorel;
using Seconds = std::chrono::duration<double>;

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Cache hits of one resolver on one thread for a while; returns hits per second. cpu: the
// thread's processor time for them.
double hitsPerSecond(const dns::ResolverPtr& r, double seconds, long* count = nullptr, double* cpu = nullptr) {
  asio::io_context io;
  long n = 0;
  Seconds took{};
  // One context per thread, as each connection has its own: the look-ups share only the resolver.
  const Context ctx = Context::Background();
  const double cpu0 = threadCPUSeconds();
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto start = std::chrono::steady_clock::now();
    auto end = start + Seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 1000; i++) {
        auto ips = co_await r->LookupIPv4(ctx, "cached.test");
        if (!ips || ips->empty()) std::abort();
      }
      n += 1000;
    }
    took = std::chrono::steady_clock::now() - start;
  }());
  if (count) *count = n;
  if (cpu) *cpu = threadCPUSeconds() - cpu0;
  return static_cast<double>(n) / took.count();
}

// The cache-hit figures of resolver r.
void cachedPart(const dns::ResolverPtr& r, double seconds) {
  double one = hitsPerSecond(r, seconds);
  std::printf("dns.cached_lookup_ns %.1f\n", 1e9 / one);

  std::vector<std::thread> ts;
  std::vector<long> counts(8);
  std::vector<double> cpus(8);
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] { hitsPerSecond(r, seconds, &counts[t], &cpus[t]); });
  }
  for (auto& t : ts) t.join();
  long total = 0;
  double cpu = 0;
  for (int t = 0; t < 8; t++) total += counts[t], cpu += cpus[t];
  double eight = static_cast<double>(total) / Seconds(std::chrono::steady_clock::now() - start).count();
  std::printf("dns.cached_scaling_8threads %.2f\n", eight / one);
  // The same per processor second rather than per wall second: on a shared machine the wall
  // figure counts the cores other work takes, this one only what the threads cost each other
  // (8.00 when a hit costs as much on eight threads as on one).
  double oneCPU = 0;
  long oneCount = 0;
  hitsPerSecond(r, seconds / 3, &oneCount, &oneCPU);
  std::printf("dns.cached_cpu_scaling_8threads %.2f\n",
              8 * (static_cast<double>(total) / cpu) / (static_cast<double>(oneCount) / oneCPU));
}

// The uncached figures: the plain UDP client straight, `concurrency` queries outstanding on one
// engine loop (where the engine's exchanges run and the client keeps its sockets) for `seconds`.
void udpPart(asio::io_context& io, const std::string& addr, int concurrency, double seconds) {
  auto c = dns::newClient(addr, nullptr, "", nullptr, "");
  long answered = 0;
  Seconds took{};
  double loopCPU = 0;
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto engine = Runtime::Default().Next();
    auto done = std::make_shared<Channel<long>>(ex, concurrency);
    auto onEngine = [engine]() -> Task<double> {
      co_return co_await asio::co_spawn(
          engine, []() -> Task<double> { co_return threadCPUSeconds(); }, asio::use_awaitable);
    };
    const double cpu0 = co_await onEngine();
    auto begin = std::chrono::steady_clock::now();
    auto end = begin + Seconds(seconds);
    for (int w = 0; w < concurrency; w++) {
      Spawn(engine, [c, done, end]() -> Task<> {
        long n = 0;
        dns::Msg q;
        q.SetQuestion("udp.test", dns::TypeA);
        while (std::chrono::steady_clock::now() < end) {
          q.Hdr.Id = static_cast<uint16_t>(n);
          auto a = co_await c->ExchangeContext(Context::Background(), q);
          if (a) n++;
        }
        done->TrySend(n);
      });
    }
    for (int w = 0; w < concurrency; w++) answered += (co_await done->Receive()).value_or(0);
    took = std::chrono::steady_clock::now() - begin;
    loopCPU = co_await onEngine() - cpu0;
  }());
  std::printf("dns.udp_client_qps %.0f\n", static_cast<double>(answered) / took.count());
  // The processor time of the client's loop per answered query: on a busy machine the rate above
  // also counts the waits for a core, this does not.
  std::printf("dns.udp_client_cpu_us_per_query %.1f\n", loopCPU * 1e6 / static_cast<double>(answered));
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, concurrency = 16;
  double seconds = 3;
  std::string part = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--part")) part = argv[i + 1];
    if (!std::strcmp(argv[i], "--concurrency")) concurrency = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
  }
  if (!port) {
    std::fprintf(stderr, "usage: bench_dns --port P [--part cached|udp|all] [--concurrency C] [--seconds S]\n");
    return 2;
  }
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto r = dns::NewResolver({.Main = {{.Net = "", .Addr = addr}}})->Main;
  // The loop of the uncached parts lives to the end: an answer handed over from an engine thread
  // may still hold on to it for a moment after its task has finished.
  asio::io_context io;
  auto first = net::nettest::RunTask(io, r->LookupIPv4(Context::Background(), "cached.test"));
  if (!first) {
    std::fprintf(stderr, "dnsmasq did not answer: %s\n", first.error().Message().c_str());
    return 1;
  }
  if (part != "udp") cachedPart(r, seconds);
  if (part != "cached") udpPart(io, addr, concurrency, seconds);
  return 0;
}
