// URL test of a loopback HTTP server through a direct outbound: the median time of one URLTest
// (dial, HEAD request, recording), in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "adapter/proxy.h"
#include "bench/support/direct_adapter.h"
#include "common/asio.h"
#include "common/utils/ranges.h"
#include "component/http/test_server.h"

using namespace vantorel;

int main() {
  http::testing::TestServer server(
      [](const http::testing::TestRequest&, http::testing::TestResponse& res) { res.result(204); });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/generate_204";
  auto proxy = adapter::NewProxy(std::make_shared<bench::DirectAdapter>());
  utils::IntRanges<uint16_t> expected{utils::Range<uint16_t>(204, 204)};

  constexpr int kWarmup = 20;
  constexpr int kRuns = 301;
  std::vector<double> ms;
  int failures = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        auto ctx = Context::Background();
        for (int i = 0; i < kWarmup + kRuns; ++i) {
          auto start = Clock::now();
          auto r = co_await proxy->URLTest(ctx, url, expected);
          auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          if (!r) failures++;
          if (i >= kWarmup) ms.push_back(took);
        }
      },
      asio::detached);
  io.run();
  if (failures > 0 || ms.empty()) {
    std::fprintf(stderr, "urltest: %d failed tests\n", failures);
    return 1;
  }
  std::nth_element(ms.begin(), ms.begin() + long(ms.size() / 2), ms.end());
  std::printf("urltest.median_ms %.3f\n", ms[ms.size() / 2]);
  return 0;
}
