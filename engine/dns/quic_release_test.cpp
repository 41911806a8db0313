// DoH3 and DoQ clients asked and released across loops and threads (see quic_release_stress_test.h).

#include "dns/quic_release_stress_test.h"

namespace vantorel::dns::releasetest {
namespace {

TEST(DnsQuicRelease, ClientsOutliveTheLoopsThatFirstAskedAndGoFromAnyThread) {
  Peers peers;
  if (!peers.Skip().empty()) GTEST_SKIP() << peers.Skip();
  {
    SCOPED_TRACE("DoH3");
    RunReleaseStress([&] { return peers.DoH3(); }, "10.3.3.3", 6, 3, 4);
  }
  {
    SCOPED_TRACE("DoQ");
    RunReleaseStress([&] { return peers.DoQ(); }, "10.9.9.9", 6, 3, 4);
  }
}

TEST(DnsQuicRelease, ADialGoesOnAfterTheLoopThatStartedItIsDestroyed) {
  // A server that never answers: the dial runs on until its handshake limit (5 s), long after
  // the loop that asked is gone (a short-lived loop, or a lost race's caller). Its end must not
  // resume anything through that loop.
  asio::io_context silentIO;
  asio::ip::udp::socket silent(silentIO, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  std::vector<dnsClientPtr> clients = {
      newDoHClient("https://" + addr + "/dns-query", nullptr, false, {{"h3", "true"}}, nullptr, ""),
      newDoQ(addr, nullptr, {}, nullptr, "")};
  for (auto& c : clients) {
    asio::io_context io;
    Spawn(io, [c]() -> Task<> { (void)co_await c->ExchangeContext(Context::Background(), stressQuery(9)); });
    io.run_for(300ms);
  }
  std::this_thread::sleep_for(6s);
  clients.clear();
}

}  // namespace
}  // namespace vantorel::dns::releasetest
