// Cost of one leveled log call: with the level gate closed and nobody subscribed, with one
// subscriber that drains its queue, and with the gate open. Lines go to a null writer.
// Prints `name value` lines (nanoseconds per call).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "common/log/log.h"

namespace {

using namespace vantorel;

void logOnce(benchmark::State& state) {
  int port = 50000;
  for (auto _ : state) {
    log::Debugln("[%s] %s --> %s match %s using %s", "TCP", "10.0.0.2", port, "DomainSuffix(example.com)", "DIRECT");
  }
}

void BM_GateClosed(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  logOnce(state);
}
BENCHMARK(BM_GateClosed);

void BM_OneSubscriber(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Info);
  auto sub = log::Subscribe();
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    while (!stop.load()) sub->ReceiveFor(std::chrono::milliseconds(20));
  });
  logOnce(state);
  stop = true;
  log::UnSubscribe(sub);
  drain.join();
  state.counters["dropped"] = static_cast<double>(sub->Dropped());
}
BENCHMARK(BM_OneSubscriber)->UseRealTime();

void BM_Printed(benchmark::State& state) {
  log::SetLevel(log::LogLevel::Debug);
  logOnce(state);
  log::SetLevel(log::LogLevel::Info);
}
BENCHMARK(BM_Printed);

// Prints one `name value` line per benchmark instead of the library's table.
class NameValueReporter : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    static const std::map<std::string, std::string> names{
        {"BM_GateClosed", "log.gate_closed_ns"},
        {"BM_OneSubscriber/real_time", "log.one_subscriber_ns"},
        {"BM_Printed", "log.printed_ns"},
    };
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto it = names.find(r.benchmark_name());
      if (it == names.end()) continue;
      std::printf("%s %.2f\n", it->second.c_str(), r.GetAdjustedRealTime());
    }
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  vantorel::log::SetOutput([](std::string_view) {}, false);
  benchmark::Initialize(&argc, argv);
  NameValueReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
