#pragma once
// DNS-over-HTTP/3 and DNS-over-QUIC clients made, asked and released the way the engine does it
// across applies: the first query from a short-lived loop that is gone before the client is, more
// from several threads at once, and the last holder anywhere, also on a loop that has stopped.
// Peers: gtlsserver serving a canned answer (HTTP/3) and the DoQ test server (canned answers).
// Run by the DNS tests (and so under ASan in CI) and, with more threads, by the TSan stress tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.h"
#include "common/runtime.h"
#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "component/ca/test_certs.h"
#include "dns/client.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/doq_server_test.h"
#include "dns/util.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"

namespace vantorel::dns::releasetest {

using namespace std::chrono_literals;

inline Msg stressQuery(uint16_t id) {
  Msg m;
  m.Hdr.Id = id;
  m.SetQuestion("release.test", TypeA);
  return m;
}

inline bool answered(const Result<Msg>& r, uint16_t id, const std::string& ip) {
  if (!r || r->Hdr.Id != id) return false;
  auto l = msgToIP(*r);
  return !l.empty() && l[0].String() == ip;
}

// Both servers with one certificate for 127.0.0.1 that the engine trusts while they run.
class Peers {
 public:
  Peers() {
    gtls_ = testing::FindProgram("gtlsserver");
    if (gtls_.empty()) {
      skip_ = "ngtcp2-server (gtlsserver) is not installed";
      return;
    }
    cert_ = ca::testing::MakeCert("127.0.0.1", "IP:127.0.0.1,DNS:localhost", nullptr, false);
    if (!ca::AddCertificate(cert_.certPEM)) {
      skip_ = "the test certificate does not load";
      return;
    }
    auto key = dir_.Write("srv.key", cert_.keyPEM), pem = dir_.Write("srv.pem", cert_.certPEM);
    Msg canned = stressQuery(0);
    canned.Hdr.Response = true;
    const uint8_t ip[] = {10, 3, 3, 3};
    canned.AddRR(canned.Answer, "release.test.", TypeA, ClassINET, 60, ip);
    std::vector<uint8_t> wire;
    (void)canned.Pack(wire);
    dir_.Write("dns-query", std::string(wire.begin(), wire.end()));
    h3Port_ = testing::FreePort();
    gtlsserver_ = std::make_unique<testing::Process>(
        std::vector<std::string>{gtls_, "-q", "--no-quic-dump", "--no-http-dump", "-d", dir_.Path(), "127.0.0.1",
                                 std::to_string(h3Port_), key, pem},
        dir_.Path() + "/gtlsserver.log");
    if (!testing::WaitForUdpPort(h3Port_)) {
      skip_ = "gtlsserver did not start: " + gtlsserver_->Log();
      return;
    }
    auto kp = ca::LoadX509KeyPair(pem, key);
    if (!kp) {
      skip_ = kp.error().Message();
      return;
    }
    doq_ = std::make_unique<doqtest::DoQServer>(*kp, nullptr);
    if (!doq_->Err().empty()) skip_ = doq_->Err();
  }
  ~Peers() {
    doq_.reset();
    gtlsserver_.reset();
    ca::ResetCertificate();
  }
  const std::string& Skip() const { return skip_; }

  dnsClientPtr DoH3() const {
    return newDoHClient("https://127.0.0.1:" + std::to_string(h3Port_) + "/dns-query", nullptr, false, {{"h3", "true"}},
                        nullptr, "");
  }
  dnsClientPtr DoQ() const { return newDoQ(doq_->Addr(), nullptr, {}, nullptr, ""); }

 private:
  testing::TempDir dir_;
  ca::testing::TestCert cert_;
  std::string gtls_, skip_;
  uint16_t h3Port_ = 0;
  std::unique_ptr<testing::Process> gtlsserver_;
  std::unique_ptr<doqtest::DoQServer> doq_;
};

// `rounds` clients from make(), each: one query from a loop that is then destroyed; `threads`
// threads with a loop of their own each asking `perThread` queries at once while holding the
// client, the test's own hold dropped meanwhile (the last one goes on whichever thread ends
// last); then a second client asked from a loop that stops, released on another thread while
// that loop is stopped, and the loop destroyed after. Every query must be answered with `ip`;
// a release that blocks hangs the test (ctest's time-out ends it).
inline void RunReleaseStress(const std::function<dnsClientPtr()>& make, const std::string& ip, int rounds, int threads,
                             int perThread) {
  std::atomic<int> good{0}, asked{0};
  for (int round = 0; round < rounds; ++round) {
    auto c = make();
    {
      asio::io_context first;
      auto q = stressQuery(uint16_t(round + 1));
      asked++;
      if (answered(net::nettest::RunTask(first, c->ExchangeContext(Context::Background(), q)), q.Hdr.Id, ip)) good++;
      // The answer's hand-over holds work on this loop until the engine thread that made it lets
      // go; the loop is destroyed once that is done (it returns at once when nothing is held).
      first.run_for(std::chrono::seconds(2));
    }
    std::vector<std::thread> ts;
    std::atomic<int> ready{0};
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([c, t, perThread, &good, &asked, &ready, &ip]() mutable {
        asio::io_context io;
        for (int k = 0; k < perThread; ++k) {
          Spawn(io, [c, t, k, &good, &asked, &ip]() -> Task<> {
            auto q = stressQuery(uint16_t(1000 + t * 100 + k));
            asked++;
            auto r = co_await c->ExchangeContext(Context::Background(), q);
            if (answered(r, q.Hdr.Id, ip)) good++;
          });
        }
        ready++;
        c.reset();  // the queries hold the client from here on
        io.run();
      });
    }
    while (ready.load() < threads) std::this_thread::sleep_for(1ms);
    c.reset();
    for (auto& t : ts) t.join();

    // The client's last holder lets go while the loop it was first used from has stopped.
    auto c2 = make();
    asio::io_context stopping;
    auto q = stressQuery(7);
    asked++;
    if (answered(net::nettest::RunTask(stopping, c2->ExchangeContext(Context::Background(), q)), 7, ip)) good++;
    stopping.stop();
    std::thread([held = std::move(c2)]() mutable { held.reset(); }).join();
    // As with the first loop: the answer's hand-over may still hold work on this one from an
    // engine thread; the loop is destroyed once that is let go.
    stopping.restart();
    stopping.run_for(std::chrono::seconds(2));
  }
  EXPECT_EQ(good.load(), asked.load());
}

}  // namespace vantorel::dns::releasetest
