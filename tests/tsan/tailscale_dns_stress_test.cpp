// ThreadSanitizer stress of the Tailscale DNS registry: outbounds of the same names registering
// and closing on several threads while queries look the names up.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dns/system_clients.h"
#include "tests/support/net_util.h"

namespace vantorel::dns {
namespace {

class answering final : public dnsClient {
 public:
  std::string Address() const override { return "answering"; }
  void ResetConnection() override {}
  Task<Result<Msg>> ExchangeContext(const Context&, const Msg& m) override { co_return m; }
};

TEST(TailscaleRegistryTsan, RegistrationsAndQueriesAcrossThreads) {
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      std::string name = "ts-" + std::to_string(t % 2);
      auto client = newTailscaleClient(name);
      Msg q;
      q.SetQuestion("a.test", TypeA);
      for (int i = 0; i < 300; i++) {
        auto unregister = RegisterTailscaleDnsClient(name, std::make_shared<answering>());
        auto r = net::nettest::RunTask(io, client->ExchangeContext(Context::Background(), q));
        (r ? answered : refused)++;
        unregister();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered + refused, 1800);
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace vantorel::dns
