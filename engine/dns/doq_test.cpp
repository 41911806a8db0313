// DNS over QUIC against a DoQ server made here on the engine's QUIC server (no Debian package
// serves DoQ), which forwards every query to unbound over TLS and can misbehave on request.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "component/ca/keypair.h"
#include "dns/doq.h"
#include "dns/doq_server_test.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/tunnel_doubles.h"

namespace vantorel::dns {
namespace doqtest {

using net::nettest::RunTask;
using namespace std::chrono_literals;

Msg query(const std::string& name, uint16_t type = TypeA, uint16_t id = 4660) {
  Msg m;
  m.Hdr.Id = id;
  m.SetQuestion(name, type);
  return m;
}

std::string firstIP(const Msg& m) {
  auto l = msgToIP(m);
  return l.empty() ? "" : l[0].String();
}

// A TXT answer of about 4,000 bytes: more than one QUIC packet.
std::vector<std::string> bigTXT() {
  std::vector<std::string> rrs;
  for (int i = 0; i < 20; i++) rrs.push_back("big.test. 60 IN TXT " + std::string(200, char('a' + i)));
  return rrs;
}

class DoQ : public ::testing::Test {
 protected:
  void SetUp() override {
    auto data = bigTXT();
    data.push_back("doq.test. 60 IN A 10.9.9.9");
    ub_ = testing::StartUnbound(data);
    if (!ub_.peer) GTEST_SKIP() << ub_.peer.skipReason;
    ASSERT_TRUE(ca::AddCertificate(ub_.caPem));
    const std::string d = ub_.peer.dir->Path();
    auto cert = ca::LoadX509KeyPair(d + "/srv.pem", d + "/srv.key");
    ASSERT_TRUE(cert) << cert.error().Message();
    // The server's own way to unbound does not depend on what the test trusts.
    auto upstream = newDoTClient("127.0.0.1:" + std::to_string(ub_.peer.port), nullptr, {{"skip-cert-verify", "true"}},
                                 nullptr, "");
    srv_ = std::make_unique<DoQServer>(*cert, upstream);
    ASSERT_EQ(srv_->Err(), "");
  }
  void TearDown() override {
    client_.reset();
    srv_.reset();
    ca::ResetCertificate();
  }
  std::shared_ptr<dnsOverQUIC> client(const std::map<std::string, std::string>& params = {},
                                      constant::ProxyAdapterPtr proxy = nullptr) {
    client_ = newDoQ(srv_->Addr(), nullptr, params, std::move(proxy), "");
    return client_;
  }
  Result<Msg> exchange(const Msg& m) { return RunTask(io_, client_->ExchangeContext(Context::Background(), m)); }
  // n queries at once; how many got the right answer.
  int concurrently(int n) {
    return RunTask(io_, [&]() -> Task<int> {
      auto ex = co_await asio::this_coro::executor;
      auto done = std::make_shared<Channel<bool>>(ex, n);
      for (int i = 0; i < n; i++) {
        Spawn(ex, [c = client_, done]() -> Task<> {
          Context bg = Context::Background();
          Msg q = query("doq.test");
          auto r = co_await c->ExchangeContext(bg, q);
          done->TrySend(r && r->Hdr.Id == 4660 && firstIP(*r) == "10.9.9.9");
        });
      }
      int ok = 0;
      for (int i = 0; i < n; i++) ok += (co_await done->Receive()).value_or(false);
      co_return ok;
    }());
  }

  asio::io_context io_;
  testing::UnboundPeer ub_;
  std::unique_ptr<DoQServer> srv_;
  std::shared_ptr<dnsOverQUIC> client_;
};

TEST_F(DoQ, QueriesShareOneConnectionWithIDZeroOnTheWire) {
  // Through an outbound: the sockets come from it.
  auto direct = testing::NewDirect();
  auto listens = std::make_shared<std::atomic<int>>(0);
  direct->listen = [inner = direct->listen, listens](const Context& ctx, const constant::Metadata& m) {
    listens->fetch_add(1);
    return inner(ctx, m);
  };
  auto c = client({}, direct);
  EXPECT_EQ(c->Address(), srv_->Addr());
  auto r = exchange(query("doq.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Hdr.Id, 4660);
  EXPECT_EQ(firstIP(*r), "10.9.9.9");
  EXPECT_EQ(concurrently(30), 30);
  EXPECT_EQ(srv_->conns.load(), 1);
  EXPECT_EQ(srv_->queries.load(), 31);
  EXPECT_EQ(srv_->nonZeroIDs.load(), 0);
  // One connection: the UDP dial that resolves the server and the connection's own socket.
  EXPECT_EQ(listens->load(), 2);
  // A reset closes the connection with the no-error code; the next query opens a new one.
  c->ResetConnection();
  EXPECT_EQ(srv_->WaitForCloses(io_, 1), std::vector<uint64_t>{kDoQNoError});
  ASSERT_TRUE(exchange(query("doq.test")));
  EXPECT_EQ(srv_->conns.load(), 2);
}

TEST_F(DoQ, AnswersSpreadOverPacketsAndReads) {
  client();
  for (auto m : {DoQServer::Mode::Forward, DoQServer::Mode::Split}) {
    srv_->mode = m;
    auto r = exchange(query("big.test", TypeTXT));
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<uint8_t> wire;
    ASSERT_EQ(r->Pack(wire), nullptr);
    EXPECT_GT(wire.size(), 4000u);
    EXPECT_EQ(r->Answer.size(), 20u);
  }
}

TEST_F(DoQ, AQueryThatFailsOnAFreshConnectionIsNotRetriedAndClosesItWithCodeOne) {
  client();
  srv_->mode = DoQServer::Mode::Short;
  auto r = exchange(query("doq.test"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("unpacking response from " + srv_->Addr() + ": "), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(srv_->WaitForCloses(io_, 1), std::vector<uint64_t>{kDoQInternalError});
  EXPECT_EQ(srv_->conns.load(), 1);
  EXPECT_EQ(srv_->queries.load(), 1);
  // The next query starts over on a new connection.
  srv_->mode = DoQServer::Mode::Forward;
  ASSERT_TRUE(exchange(query("doq.test")));
  EXPECT_EQ(srv_->conns.load(), 2);
}

TEST_F(DoQ, AConnectionTheServerClosedWithoutErrorIsReplacedAndTheQueryRetried) {
  client();
  ASSERT_TRUE(exchange(query("doq.test")));
  srv_->closeOnNextQuery = true;
  auto r = exchange(query("doq.test"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(firstIP(*r), "10.9.9.9");
  EXPECT_EQ(srv_->conns.load(), 2);
  EXPECT_EQ(srv_->queries.load(), 3);
}

TEST_F(DoQ, TwoFirstQueriesOpenTwoConnectionsAndTheReplacedOneClosesWhenDone) {
  client();
  EXPECT_EQ(concurrently(2), 2);
  EXPECT_EQ(srv_->conns.load(), 2);
  // The connection stored first was replaced: it closed with code 0 once its query ended, instead
  // of pinging the server for ever. The last one stays and serves what follows.
  EXPECT_EQ(srv_->WaitForCloses(io_, 1), std::vector<uint64_t>{kDoQNoError});
  EXPECT_EQ(concurrently(5), 5);
  EXPECT_EQ(srv_->conns.load(), 2);
  EXPECT_EQ(srv_->ClientCloseCodes().size(), 1u);
}

TEST_F(DoQ, RejectedEarlyDataEmptiesTheTokenStore) {
  auto c = client();
  ASSERT_TRUE(exchange(query("doq.test")));
  auto before = c->getQUICConfig();
  c->closeConnWithError(quic::Err0RTTRejected());
  auto after = c->getQUICConfig();
  EXPECT_NE(before->TokenStore, after->TokenStore);
  EXPECT_EQ(after->KeepAlivePeriod, before->KeepAlivePeriod);
  // Any other failure keeps the store.
  ASSERT_TRUE(exchange(query("doq.test")));
  c->closeConnWithError(Error::New("boom"));
  EXPECT_EQ(c->getQUICConfig()->TokenStore, after->TokenStore);
}

TEST_F(DoQ, UntrustedCertificatesAreRefusedUnlessVerificationIsOffAndTheResolverUsesQuic) {
  ca::ResetCertificate();
  client();
  auto r = exchange(query("doq.test"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("opening quic connection to " + srv_->Addr() + ": "), std::string::npos)
      << r.error().Message();
  client({{"skip-cert-verify", "true"}});
  auto lax = exchange(query("doq.test"));
  ASSERT_TRUE(lax) << lax.error().Message();

  ASSERT_TRUE(ca::AddCertificate(ub_.caPem));
  auto res = NewResolver({.Main = {{.Net = "quic", .Addr = srv_->Addr()}}})->Main;
  auto got = RunTask(io_, res->LookupIPv4(Context::Background(), "doq.test"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].String(), "10.9.9.9");
}

TEST(DoQRetry, ErrorsThatANewConnectionCures) {
  struct {
    Error err;
    bool retry;
  } cases[] = {
      {Error::WithDetail("closed", quic::ApplicationError{.Code = 0, .Remote = true}), true},
      {Error::WithDetail("closed", quic::ApplicationError{.Code = 1, .Remote = true}), false},
      {Error::WithDetail("closed", quic::TransportError{.Code = 0}), true},
      {Error::WithDetail("closed", quic::TransportError{.Code = 0x0a}), false},
      {quic::ErrIdleTimeout(), true},
      {quic::ErrStatelessReset(), true},
      {quic::Err0RTTRejected(), true},
      {Errorf("reading response from x: %w", quic::ErrIdleTimeout()), true},
      {quic::ErrHandshakeTimeout(), false},
      {Error::New("other"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isQUICRetryError(c.err), c.retry) << c.err.Message();
}

}  // namespace doqtest
}  // namespace vantorel::dns
