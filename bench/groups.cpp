// Proxy groups: the health check of 1,000 members against a loopback HTTP server with the
// check's own concurrency (milliseconds for the whole check), and a URL-test group of 100 members
// picking its member on the connection path (nanoseconds per pick; target <= 200).

#include <chrono>
#include <cstdio>
#include <future>
#include <vector>

#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "bench/support/direct_adapter.h"
#include "common/asio.h"
#include "common/runtime.h"
#include "component/http/test_server.h"

using namespace vantorel;

namespace {

std::vector<constant::ProxyPtr> members(size_t n) {
  std::vector<constant::ProxyPtr> out;
  for (size_t i = 0; i < n; i++) out.push_back(adapter::NewProxy(std::make_shared<bench::DirectAdapter>()));
  return out;
}

}  // namespace

int main() {
  http::testing::TestServer server(
      [](const http::testing::TestRequest&, http::testing::TestResponse& res) { res.result(204); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/generate_204";

  // One health check of 1,000 members (each test dials, sends HEAD and records).
  auto list = members(1000);
  auto hc = provider::NewHealthCheck(list, url, 5000, 0, true, {});
  auto start = Clock::now();
  asio::co_spawn(Runtime::Default().Next(), hc->Check(), asio::use_future).get();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  int dead = 0;
  for (const auto& p : list) dead += p->AliveForTestUrl(url) ? 0 : 1;
  if (dead > 0) std::fprintf(stderr, "groups: %d of 1000 members failed their test\n", dead);
  std::printf("groups.health_check_ms_1k %.1f\n", ms);

  // A URL-test group over 100 tested members, asked for its member as a dial would ask.
  auto hundred = std::vector<constant::ProxyPtr>(list.begin(), list.begin() + 100);
  auto check = provider::NewHealthCheck(hundred, url, 5000, 300, true, {});
  auto pd = *provider::NewCompatibleProvider("g", hundred, check);
  outboundgroup::GroupCommonOption opt;
  opt.Name = "g";
  opt.URL = url;
  opt.ExpectedStatus = "*";
  auto group = *outboundgroup::NewURLTest(opt, {pd}, 50);
  constant::Metadata md;
  md.Host = "example.com";
  constexpr int kPicks = 2'000'000;
  (void)group->Unwrap(md, true);
  auto t0 = Clock::now();
  size_t sink = 0;
  for (int i = 0; i < kPicks; i++) sink += group->Unwrap(md, true) != nullptr;
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kPicks;
  std::printf("groups.select_ns %.1f\n", ns);
  return sink == kPicks ? 0 : 1;
}
