// URL test of a loopback HTTP server through a direct outbound: the median time of one URLTest
// (dial, HEAD request, recording), in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "adapter/proxy.h"
#include "component/http/dial.h"
#include "component/http/test_server.h"

namespace {

using namespace vantorel;

class BenchConn final : public constant::Conn {
 public:
  explicit BenchConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return inner_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  net::Conn* Upstream() const override { return inner_.get(); }
  int NativeHandle() const override { return inner_->NativeHandle(); }
  asio::any_io_executor Executor() const override { return inner_->Executor(); }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  net::ConnPtr inner_;
};

class DirectAdapter final : public constant::ProxyAdapter {
 public:
  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& m) override {
    auto c = co_await http::DialDirect(ctx, m.RemoteAddress());
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<BenchConn>(*c);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context&, const constant::Metadata&) override {
    co_return Fail(Error::New("no udp"));
  }
  Result<boost::json::object> MarshalJSON() const override { return boost::json::object{{"type", "Direct"}}; }
  std::string Name() const override { return "DIRECT"; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
};

}  // namespace

int main() {
  http::testing::TestServer server([](const http::testing::TestRequest&, http::testing::TestResponse& res) {
    res.result(204);
  });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/generate_204";
  auto proxy = adapter::NewProxy(std::make_shared<DirectAdapter>());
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
