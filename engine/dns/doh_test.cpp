// DNS over HTTPS against unbound (HTTP/2) and nginx (HTTP/1.1 in front of unbound, and serving
// bad answers) on loopback, with test CAs made by the peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/asio.h"
#include "common/sync.h"
#include "component/ca/config.h"
#include "dns/doh.h"
#include "dns/doh_transport.h"
#include "dns/resolver.h"
#include "dns/util.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/tunnel_doubles.h"

namespace vantorel::dns {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

Msg dohQuery(uint16_t id = 4660) {
  Msg m;
  m.Hdr.Id = id;
  m.SetQuestion("doh.test", TypeA);
  return m;
}

std::string firstIP(const Msg& m) {
  auto l = msgToIP(m);
  return l.empty() ? "" : l[0].String();
}

// n queries at once; how many got the answer wantIP.
int concurrently(asio::io_context& io, const dnsClientPtr& c, int n, const std::string& wantIP = "10.8.8.8") {
  return RunTask(io, [&]() -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Channel<bool>>(ex, n);
    for (int i = 0; i < n; i++) {
      Spawn(ex, [c, done, wantIP]() -> Task<> {
        auto r = co_await c->ExchangeContext(Context::Background(), dohQuery());
        done->TrySend(r && r->Hdr.Id == 4660 && firstIP(*r) == wantIP);
      });
    }
    int ok = 0;
    for (int i = 0; i < n; i++) ok += (co_await done->Receive()).value_or(false);
    co_return ok;
  }());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DoHUnbound : public ::testing::Test {
 protected:
  void SetUp() override {
    ub_ = testing::StartUnbound({"doh.test. 60 IN A 10.8.8.8"});
    if (!ub_.peer) GTEST_SKIP() << ub_.peer.skipReason;
    ASSERT_TRUE(ca::AddCertificate(ub_.caPem));
  }
  void TearDown() override { ca::ResetCertificate(); }
  std::string url(const std::string& path = "/dns-query") const {
    return "https://127.0.0.1:" + std::to_string(ub_.httpsPort) + path;
  }
  Result<Msg> exchange(const dnsClientPtr& c, const Context& ctx = Context::Background()) {
    return RunTask(io_, c->ExchangeContext(ctx, dohQuery()));
  }
  asio::io_context io_;
  testing::UnboundPeer ub_;
};

TEST_F(DoHUnbound, Http2QueriesShareOneConnectionThroughTheDialer) {
  // The direct outbound of the dialer counts the connections the client opens.
  auto direct = testing::NewDirect();
  auto c = newDoHClient(url(), nullptr, false, {}, direct, "");
  EXPECT_EQ(c->Address(), url());
  // Sent with ID 0 (an answer with another ID would fail), handed back with the caller's.
  auto r = exchange(c);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Hdr.Id, 4660);
  EXPECT_EQ(firstIP(*r), "10.8.8.8");
  EXPECT_EQ(concurrently(io_, c, 50), 50);
  EXPECT_EQ(direct->dials.load(), 1);
  // A reset forgets the connection; the next query opens a new one.
  c->ResetConnection();
  ASSERT_TRUE(exchange(c));
  EXPECT_EQ(direct->dials.load(), 2);
}

TEST_F(DoHUnbound, QueriesBeyondTheServersStreamLimitWaitForAFreeStream) {
  // unbound takes 100 streams at once on a connection: the queries beyond them wait until streams
  // end, on this connection or the second one the client may open, instead of timing out.
  auto c = newDoHClient(url(), nullptr, false, {}, testing::NewDirect(), "");
  EXPECT_EQ(concurrently(io_, c, 500), 500);
}

TEST_F(DoHUnbound, QueriesFromSeveralEventLoopsShareTheConnection) {
  // As in the engine: one event loop per thread, every one asking the same client.
  auto direct = testing::NewDirect();
  auto c = newDoHClient(url(), nullptr, false, {}, direct, "");
  constexpr int kLoops = 4, kEach = 25;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kLoops; i++) {
    loops.push_back(std::make_unique<asio::io_context>());
    guards.push_back(asio::make_work_guard(*loops.back()));
    for (int j = 0; j < kEach; j++) {
      Spawn(*loops.back(), [c, &ok, &done]() -> Task<> {
        auto r = co_await c->ExchangeContext(Context::Background(), dohQuery());
        if (r && r->Hdr.Id == 4660 && firstIP(*r) == "10.8.8.8") ok++;
        done++;
      });
    }
  }
  std::vector<std::thread> threads;
  for (auto& l : loops) threads.emplace_back([&l] { l->run(); });
  for (int i = 0; i < 2000 && done < kLoops * kEach; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok.load(), kLoops * kEach);
  EXPECT_EQ(direct->dials.load(), 1);
  c->ResetConnection();
  std::this_thread::sleep_for(100ms);
  for (auto& l : loops) l->stop();
  for (auto& t : threads) t.join();
}

TEST_F(DoHUnbound, ResolverOverHttps) {
  auto r = NewResolver({.Main = {{.Net = "https", .Addr = url()}}})->Main;
  auto got = RunTask(io_, r->LookupIPv4(Context::Background(), "doh.test"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].String(), "10.8.8.8");
}

TEST_F(DoHUnbound, CertificateOfAnUntrustedCAIsRefusedUnlessVerificationIsOff) {
  ca::ResetCertificate();
  auto strict = newDoHClient(url(), nullptr, false, {}, nullptr, "");
  auto r = exchange(strict);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("requesting " + url() + ": "), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("certificate"), std::string::npos) << r.error().Message();
  auto lax = newDoHClient(url(), nullptr, false, {{"skip-cert-verify", "true"}}, nullptr, "");
  auto ok = exchange(lax);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(firstIP(*ok), "10.8.8.8");
}

TEST_F(DoHUnbound, Http3OnlyFailsWithoutAQuicServerAndPreferringItFallsBackToHttp2) {
  // unbound serves no QUIC: with HTTP/3 the only version the query fails, with HTTP/3 preferred
  // the race goes to TLS and HTTP/2 answers.
  auto only = newDoHClient(url(), nullptr, false, {{"h3", "true"}}, nullptr, "");
  auto r = exchange(only);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("requesting " + url() + ": "), std::string::npos) << r.error().Message();
  auto preferring = newDoHClient(url(), nullptr, true, {}, nullptr, "");
  auto ok = exchange(preferring);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(firstIP(*ok), "10.8.8.8");
}

// The UDP impairment relay built beside the tests (tests/udp_impair), found from this program's
// directory upwards.
std::string relayProgram() {
  std::error_code ec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    auto p = dir / "tests" / "udp_impair" / "udp_impair";
    if (std::filesystem::exists(p)) return p.string();
  }
  return "";
}

// unbound's DoH (HTTP/2 on TCP) and gtlsserver (HTTP/3 on UDP, serving a canned answer as
// /dns-query whatever the query string) with one certificate, and the relay that puts both on one
// port.
class DoH3 : public DoHUnbound {
 protected:
  void SetUp() override {
    DoHUnbound::SetUp();
    if (IsSkipped()) return;
    gtls_ = testing::FindProgram("gtlsserver");
    relay_ = relayProgram();
    if (gtls_.empty()) GTEST_SKIP() << "ngtcp2-server (gtlsserver) is not installed";
    ASSERT_FALSE(relay_.empty()) << "udp_impair was not built";
    Msg canned = dohQuery(0);
    canned.Hdr.Response = true;
    const uint8_t ip[] = {10, 3, 3, 3};
    canned.AddRR(canned.Answer, "doh.test.", TypeA, ClassINET, 60, ip);
    std::vector<uint8_t> wire;
    ASSERT_EQ(canned.Pack(wire), nullptr);
    docs_.Write("dns-query", std::string(wire.begin(), wire.end()));
    h3Port_ = testing::FreePort();
    const std::string d = ub_.peer.dir->Path();
    gtlsserver_ = std::make_unique<testing::Process>(
        std::vector<std::string>{gtls_, "-q", "--no-quic-dump", "--no-http-dump", "-d", docs_.Path(), "127.0.0.1",
                                 std::to_string(h3Port_), d + "/srv.key", d + "/srv.pem"},
        docs_.Path() + "/gtlsserver.log");
    ASSERT_TRUE(testing::WaitForUdpPort(h3Port_)) << gtlsserver_->Log();
  }
  std::string h3URL(uint16_t port, const std::string& path = "/dns-query") const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  // The relay on a fresh port P: UDP to gtlsserver, TCP to unbound's DoH, each delayed as given.
  uint16_t startRelay(int udpDelayMs, int tcpDelayMs) {
    uint16_t p = testing::FreePort();
    relays_.push_back(std::make_unique<testing::Process>(
        std::vector<std::string>{
            relay_, "--listen", "127.0.0.1:" + std::to_string(p), "--target", "127.0.0.1:" + std::to_string(h3Port_),
            "--delay-up", std::to_string(udpDelayMs), "--delay-down", std::to_string(udpDelayMs), "--tcp",
            "--tcp-target", "127.0.0.1:" + std::to_string(ub_.httpsPort), "--tcp-delay", std::to_string(tcpDelayMs)},
        docs_.Path() + "/relay" + std::to_string(relays_.size()) + ".log"));
    EXPECT_TRUE(testing::WaitForPort(p, relays_.back().get())) << relays_.back()->Log();
    return p;
  }

  testing::TempDir docs_;
  std::string gtls_, relay_;
  uint16_t h3Port_ = 0;
  std::unique_ptr<testing::Process> gtlsserver_;
  std::vector<std::unique_ptr<testing::Process>> relays_;
};

TEST_F(DoH3, OnlyHttp3UsesQuicWithoutRacingAndA404ThrowsTheClientAway) {
  auto direct = testing::NewDirect();
  auto c = newDoHClient(h3URL(h3Port_), nullptr, false, {{"h3", "true"}}, direct, "");
  for (int i = 0; i < 3; i++) {
    auto r = exchange(c);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Hdr.Id, 4660);
    EXPECT_EQ(firstIP(*r), "10.3.3.3");
  }
  EXPECT_EQ(concurrently(io_, c, 20, "10.3.3.3"), 20);
  // No TCP connection was made: no TLS probe ran.
  EXPECT_EQ(direct->dials.load(), 0);

  auto missing = newDoHClient(h3URL(h3Port_, "/missing"), nullptr, false, {{"h3", "true"}}, nullptr, "");
  auto r = exchange(missing);
  ASSERT_FALSE(r);
  EXPECT_NE(
      r.error().Message().find("expected status 200, got 404 from " + h3URL(h3Port_, "/missing") + " (resErr:<nil>)"),
      std::string::npos)
      << r.error().Message();
}

TEST_F(DoH3, TheFasterHandshakeChoosesTheVersion) {
  struct {
    const char* name;
    int udpDelay, tcpDelay;  // negative: no relay, gtlsserver's own port (nothing on its TCP side)
    std::string wantIP;      // 10.3.3.3: HTTP/3 (gtlsserver); 10.8.8.8: HTTP/2 (unbound)
  } cases[] = {
      {"slow TCP: QUIC wins", 0, 2000, "10.3.3.3"},
      {"slow UDP: TLS wins", 2000, 0, "10.8.8.8"},
      {"the TLS probe fails first: HTTP/3", -1, -1, "10.3.3.3"},
  };
  for (const auto& tc : cases) {
    uint16_t p = tc.udpDelay < 0 ? h3Port_ : startRelay(tc.udpDelay, tc.tcpDelay);
    auto c = newDoHClient(h3URL(p), nullptr, true, {}, nullptr, "");
    for (int i = 0; i < 2; i++) {
      auto r = exchange(c);
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(firstIP(*r), tc.wantIP) << tc.name;
    }
    // A reset forgets the client; the next query probes again and comes to the same choice.
    c->ResetConnection();
    auto again = exchange(c);
    ASSERT_TRUE(again) << tc.name << ": " << again.error().Message();
    EXPECT_EQ(firstIP(*again), tc.wantIP) << tc.name;
  }
}

TEST_F(DoHUnbound, HttpOneKeepAliveAndTheAnswersOfABadServer) {
  testing::TempDir files;
  Msg wrongId = dohQuery(7);
  wrongId.Hdr.Response = true;
  std::vector<uint8_t> wire;
  ASSERT_EQ(wrongId.Pack(wire), nullptr);
  std::string big = files.Write("big", std::string(kDoHMaxBody + 1, 'x'));
  std::string id = files.Write("wrongid", std::string(wire.begin(), wire.end()));
  std::string cert;
  uint16_t plain = 0;
  auto ng = testing::StartNginx(
      "keepalive_timeout 1s;\n"
      "location /dns-query { grpc_pass grpcs://127.0.0.1:" +
          std::to_string(ub_.httpsPort) +
          "; }\n"
          "location = /junk { default_type application/dns-message; return 200 \"<b>not\\n dns</b>\"; }\n"
          "location = /big { default_type application/dns-message; alias " +
          big +
          "; }\n"
          "location = /wrongid { default_type application/dns-message; alias " +
          id + "; }\n",
      &cert, &plain);
  if (!ng) GTEST_SKIP() << ng.skipReason;
  ASSERT_TRUE(ca::AddCertificate(cert));
  const std::string base = "https://127.0.0.1:" + std::to_string(ng.port);

  // nginx speaks HTTP/1.1 only: five queries one after another travel on one kept-alive connection.
  auto direct = testing::NewDirect();
  auto c = newDoHClient(base + "/dns-query", nullptr, false, {}, direct, "");
  for (int i = 0; i < 5; i++) {
    auto r = exchange(c);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Hdr.Id, 4660);
    EXPECT_EQ(firstIP(*r), "10.8.8.8");
  }
  EXPECT_EQ(direct->dials.load(), 1);
  // nginx logs a request after it has answered it: wait for the fifth line.
  std::string log;
  for (int tries = 0; tries < 200; tries++) {
    log = readFile(ng.dir->Path() + "/access.log");
    if (log.find(" 5 200 /dns-query") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  for (int i = 1; i <= 5; i++) {
    EXPECT_NE(log.find(" " + std::to_string(i) + " 200 /dns-query"), std::string::npos) << log;
  }
  // Concurrent queries: no more than two connections to the server.
  EXPECT_EQ(concurrently(io_, c, 8), 8);
  int dials = direct->dials.load();
  EXPECT_LE(dials, 2);
  // nginx closes idle connections after a second: the query that finds its connection closed goes
  // again on a new one.
  std::this_thread::sleep_for(1500ms);
  auto again = exchange(c);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(direct->dials.load(), dials + 1);

  // The scheme "http" is HTTP/1.1 without TLS.
  auto clear =
      newDoHClient("http://127.0.0.1:" + std::to_string(plain) + "/dns-query", nullptr, false, {}, nullptr, "");
  auto r = exchange(clear);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(firstIP(*r), "10.8.8.8");

  struct {
    std::string path, want;
  } bad[] = {
      {"/missing", "expected status 200, got 404 from " + base + "/missing (resErr:<nil>)"},
      {"/junk", "unpacking response from " + base + "/junk: body is <b>not\\x0a dns</b>: "},
      {"/big", "reading " + base + "/big: http: response body too large (resErr:<nil>)"},
      {"/wrongid", "dns: id mismatch (resErr:<nil>)"},
  };
  for (const auto& b : bad) {
    auto d = testing::NewDirect();
    auto bc = newDoHClient(base + b.path, nullptr, false, {}, d, "");
    auto got = exchange(bc);
    ASSERT_FALSE(got) << b.path;
    EXPECT_NE(got.error().Message().find(b.want), std::string::npos) << got.error().Message();
    // The failure threw the HTTP client away: the next query connects again.
    (void)exchange(bc);
    EXPECT_EQ(d->dials.load(), 2) << b.path;
  }
}

// A server that accepts TCP connections (the kernel does) but never speaks.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    url_ = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/dns-query";
  }
  ~SilentServer() { ::close(fd_); }
  const std::string& URL() const { return url_; }
  // Connections made since the last call.
  int Accept() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0 || errno == EINTR;) {
      if (c >= 0) {
        ::close(c);
        n++;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
  std::string url_;
};

TEST(DoH, TheCallersDeadlineEndsAQueryToAServerThatNeverAnswers) {
  SilentServer srv;
  auto c = newDoHClient(srv.URL(), nullptr, false, {}, nullptr, "");
  asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto start = Clock::now();
  auto r = RunTask(io, c->ExchangeContext(ctx, dohQuery()));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(DoH, RequestTimeOutsAreRetriedOnlyWhenTheClientWasCached) {
  SilentServer srv;
  auto c = newDoHClient(srv.URL(), nullptr, false, {}, nullptr, "");
  asio::io_context io;
  // A fresh client: its time-out is the answer, after one attempt of five seconds.
  auto start = Clock::now();
  auto r = RunTask(io, c->ExchangeContext(Context::Background(), dohQuery()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_NE(r.error().Message().find("(resErr:<nil>)"), std::string::npos) << r.error().Message();
  EXPECT_GE(Clock::now() - start, 4500ms);
  EXPECT_EQ(srv.Accept(), 1);
  // The client that replaced it counts as cached: two more attempts, each on a new client.
  auto r2 = RunTask(io, c->ExchangeContext(Context::Background(), dohQuery()));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().Is(net::ErrDeadlineExceeded())) << r2.error().Message();
  EXPECT_EQ(srv.Accept(), 3);
}

}  // namespace
}  // namespace vantorel::dns
