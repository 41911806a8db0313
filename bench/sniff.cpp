// Cost of sniffing one client first flight: a TLS ClientHello, an HTTP request head and a QUIC
// Initial packet (decryption included). Also counts the heap allocations of one TLS sniff, which
// should be none for a name that fits in a string's inline storage.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "component/sniffer/http.h"
#include "component/sniffer/testdata/hello.h"
#include "component/sniffer/tls.h"
#include "component/sniffer/wire.h"

namespace {
std::atomic<long> gAllocs{0};
}

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vantorel::sniffer;

// A browser-sized ClientHello (517-byte body) in one record.
const std::vector<uint8_t>& tlsRecord() {
  static const std::vector<uint8_t> r = [] {
    size_t bare = testing::BuildClientHello({.sni = "www.example.com"}).size();
    return testing::Record(testing::BuildClientHello({.sni = "www.example.com", .padding = 517 - bare}));
  }();
  return r;
}

constexpr std::string_view kHTTP =
    "GET /index.html HTTP/1.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\nHost: www.example.com\r\n\r\n";

struct NullSink : wire::CryptoSink {
  bool Closed() override { return false; }
  wire::Status OnCrypto(uint64_t, std::span<const uint8_t>) override { return wire::Status::kOk; }
  wire::Status OnPacketDone() override { return wire::Status::kOk; }
};

void benchTLS(benchmark::State& st) {
  auto in = std::as_bytes(std::span(tlsRecord()));
  for (auto _ : st) benchmark::DoNotOptimize(SniffTLS(in));
}

void benchHTTP(benchmark::State& st) {
  auto in = std::as_bytes(std::span(kHTTP.data(), kHTTP.size()));
  for (auto _ : st) benchmark::DoNotOptimize(SniffHTTP(in));
}

void benchQUIC(benchmark::State& st) {
  auto pkt = testing::SealInitial(testing::CryptoFrame(0, testing::BuildClientHello({.sni = "www.example.com"})));
  std::vector<uint8_t> scratch(pkt.size());
  NullSink sink;
  for (auto _ : st) benchmark::DoNotOptimize(wire::ReadInitial(pkt, scratch, sink));
}

// Prints `name value` for each benchmark: its time per iteration in nanoseconds.
class NameValueReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) std::printf("%s %.1f\n", r.benchmark_name().c_str(), r.GetAdjustedRealTime());
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("sniff.tls_ns", benchTLS)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("sniff.http_ns", benchHTTP)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("sniff.quic_initial_ns", benchQUIC)->Unit(benchmark::kNanosecond);
  NameValueReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto in = std::as_bytes(std::span(tlsRecord()));
  long before = gAllocs.load();
  auto name = SniffTLS(in);
  long allocs = gAllocs.load() - before;
  benchmark::DoNotOptimize(name);
  std::printf("sniff.tls_allocs %ld\n", allocs);
  return 0;
}
