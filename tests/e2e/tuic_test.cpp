// The tuic outbound end to end: curl and a SOCKS5 UDP client go through the engine's mixed port
// to a test inbound made of the engine's TUIC server frame with both version handlers, which
// dials TCP to a local nginx and relays each datagram to a socat UDP echo. No Debian package
// speaks TUIC, so the server side is ours; everything between the mixed port and the frame is
// the outbound as a profile would configure it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/asio.h"
#include "common/net/relay.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "common/utils/uuid.h"
#include "component/ca/config.h"
#include "component/ca/test_certs.h"
#include "component/tls/server.h"
#include "protocol/tuic/server.h"
#include "protocol/tuic/service.h"
#include "protocol/tuic/test_support.h"
#include "protocol/tuic/v4/protocol.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "transport/quic/io_test_support.h"
#include "transport/uot/uot.h"
#include "tunnel/tunnel.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using structure::Value;
using structure::ValueMap;

constexpr const char* kTuicUUID = "6f1d2b9e-3c4a-4e8f-9b7d-0a1c2e3f4a5b";
constexpr const char* kTuicPassword = "tuic e2e password";
constexpr const char* kToken = "tuic e2e token";

// One datagram to 127.0.0.1:port from a fresh socket and the first answer (3 s at most).
Task<Result<std::string>> udpRoundTrip(uint16_t port, std::string payload) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::endpoint to(asio::ip::address_v4::loopback(), port);
  auto [se, sn] = co_await sock->async_send_to(asio::buffer(payload), to, kUseTuple);
  if (se) co_return Fail(Error::FromCode(se));
  auto timer = std::make_shared<asio::steady_timer>(ex, 3s);
  timer->async_wait([sock](std::error_code ec) {
    if (!ec) sock->close();
  });
  std::string b(65536, '\0');
  asio::ip::udp::endpoint from;
  auto [re, rn] = co_await sock->async_receive_from(asio::buffer(b), from, kUseTuple);
  timer->cancel();
  if (re) co_return Fail(Error::FromCode(re));
  b.resize(rn);
  co_return b;
}

// The test inbound: the TUIC server frame (a version 4 token and a version 5 user) on loopback,
// with a certificate for tuic.test from a CA the engine is told to trust. TCP streams go to
// 127.0.0.1 at the port they name (UDP-over-TCP streams are unpacked and relayed like
// datagrams); datagrams go to the UDP echo at the port they name.
class TestInbound {
 public:
  TestInbound() {
    ca_ = ca::testing::MakeCert("TUIC Test CA", "", nullptr, true);
    leaf_ = ca::testing::MakeCert("tuic.test", "DNS:tuic.test,IP:127.0.0.1", &ca_, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf_.cert};
    kp->Leaf = leaf_.cert;
    kp->PrivateKey = leaf_.key;
    auto tlsConfig = std::make_shared<tls::ServerConfig>();
    tlsConfig->Certificate = kp;
    tlsConfig->NextProtos = {"h3"};
    tlsConfig->SessionTicketKey = tls::Bytes(32, 9);
    tlsConfig->ReplayGuard = guard_;
    tuic::ServerOption o;
    o.TlsConfig = tlsConfig;
    auto qc = std::make_shared<quic::Config>();
    qc->EnableDatagrams = true;
    o.QuicConfig = qc;
    o.Tokens = {tuic::v4::GenTKN(kToken)};
    utils::UUID u;
    utils::ParseUUID(kTuicUUID, u);
    std::array<uint8_t, 16> id{};
    std::copy(u.begin(), u.end(), id.begin());
    o.Users[id] = kTuicPassword;
    auto st = state_;
    o.HandleTcpFn = [st](net::ConnPtr c, socks5::Addr dst, tuic::Additions) -> Task<Result<void>> {
      {
        std::lock_guard g(st->mu);
        st->peers.insert(c->RemoteAddr().String());
      }
      Spawn(c->Executor(), [c, dst]() { return serveStream(c, dst); });
      co_return Result<void>{};
    };
    o.HandleUdpFn = [](socks5::Addr dst, std::shared_ptr<constant::UDPPacket> p,
                       tuic::Additions) -> Task<Result<void>> {
      std::string payload(reinterpret_cast<const char*>(p->Data().data()), p->Data().size());
      auto answer = co_await udpRoundTrip(dst.Port(), std::move(payload));
      if (answer) (void)co_await p->WriteBack(std::as_bytes(std::span(*answer)), dst.ToNetAddr());
      p->Drop();
      co_return Result<void>{};
    };
    auto pc = quic::iotest::LoopbackUdp(io_.io.get_executor());
    auto s = tuic::NewServer(std::move(o), pc);
    if (!s) return;
    srv_ = *s;
    asio::co_spawn(
        io_.io, [s = srv_]() -> Task<> { (void)co_await s->Serve(); }, asio::detached);
  }
  ~TestInbound() {
    if (srv_) (void)srv_->Close();
  }
  bool Ok() const { return srv_ != nullptr; }
  uint16_t Port() const { return srv_->Addr().ap.port; }
  const std::string& CaPem() const { return ca_.certPEM; }
  const ca::testing::TestCert& Ca() const { return ca_; }
  const ca::testing::TestCert& Leaf() const { return leaf_; }
  // Connections whose 0-RTT data the server accepted (each admits its ticket once).
  size_t EarlyDataAccepted() const { return guard_->Size(); }
  // The QUIC connections (client addresses) TCP streams came on.
  std::set<std::string> Peers() const {
    std::lock_guard g(state_->mu);
    return state_->peers;
  }
  void ClearPeers() {
    std::lock_guard g(state_->mu);
    state_->peers.clear();
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::set<std::string> peers;
  };

  static Task<> serveStream(net::ConnPtr c, socks5::Addr dst) {
    std::string host = dst.Type() == socks5::AtypDomainName ? dst.String().substr(0, dst.String().rfind(':')) : "";
    if (host == uot::kMagicAddress || host == uot::kMagicAddressV2) co_return co_await serveUot(c, host);
    co_await tuic::testing::RelayToLoopback(c, dst.Port());
  }

  // UDP-over-TCP, version 1 (every packet addressed) or 2 (a request header first).
  static Task<> serveUot(net::ConnPtr c, std::string host) {
    net::PacketConnPtr pc;
    if (host == uot::kMagicAddress) {
      pc = uot::NewPacketStream(c, uot::AddrForm::Uot, {});
    } else {
      auto h = co_await uot::ReadUotHeader(*c);
      if (!h) {
        (void)c->Close();
        co_return;
      }
      pc = uot::NewPacketStream(c, h->IsConnect ? uot::AddrForm::None : uot::AddrForm::Uot, h->Destination.ToNetAddr());
    }
    std::vector<std::byte> b(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(b);
      if (!r) break;
      std::string payload(reinterpret_cast<const char*>(b.data()), r->first);
      auto answer = co_await udpRoundTrip(r->second.ap.port, std::move(payload));
      if (!answer) continue;
      auto w = co_await pc->WriteTo(std::as_bytes(std::span(*answer)), r->second);
      if (!w) break;
    }
    (void)pc->Close();
  }

  quic::iotest::IoThread io_;
  tuic::ServerPtr srv_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  tls::EarlyDataReplayGuardPtr guard_ = std::make_shared<tls::EarlyDataReplayGuard>();
  ca::testing::TestCert ca_, leaf_;
};

class TuicE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.Ok()) << "the engine's listeners did not start";
    ASSERT_TRUE(inbound_.Ok()) << "the TUIC server did not start";
    std::string cert;
    nginx_ = testing::StartNginx("location / { return 200 'tuic e2e body'; }", &cert, &httpPort_);
    if (!nginx_) GTEST_SKIP() << nginx_.skipReason;
    if (testing::FindProgram("socat").empty()) GTEST_SKIP() << "socat is not installed";
    echoPort_ = testing::FreePort();
    echo_ = std::make_unique<testing::Process>(
        std::vector<std::string>{testing::FindProgram("socat"), "-T", "5",
                                 "UDP4-RECVFROM:" + std::to_string(echoPort_) + ",bind=127.0.0.1,fork", "PIPE"},
        nginx_.dir->Path() + "/socat.log");
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(echo_->Running()) << echo_->Log();
    ASSERT_TRUE(ca::AddCertificate(inbound_.CaPem()));
  }
  void TearDown() override { ca::ResetCertificate(); }

  // A "tuic" entry for the test inbound with the extra keys, installed as the only rule's target.
  Result<constant::ProxyPtr> outbound(const ValueMap& extra) { return outbound(extra, engine_); }
  Result<constant::ProxyPtr> outbound(const ValueMap& extra, testing::MixedEngine& engine) {
    ValueMap option{{"name", "tuic"},     {"type", "tuic"}, {"server", "127.0.0.1"}, {"port", int(inbound_.Port())},
                    {"sni", "tuic.test"}, {"udp", true}};
    for (const auto& [k, v] : extra) option.Set(k, v);
    auto p = adapter::ParseProxy(option);
    if (p) engine.RouteAllTo(*p);
    return p;
  }

  // curl through the mixed port (the fixture's, or port) gets nginx's body (status 0) or fails.
  bool curlWorks(const std::string& what, int maxTime = 15, uint16_t port = 0) {
    int status = -1;
    auto out = testing::CurlThroughSocks(port ? port : mixedPort_, httpPort_, &status, maxTime);
    if (status != 0) return false;
    EXPECT_EQ(out, "tuic e2e body") << what;
    return true;
  }
  // The payload comes back whole from the UDP echo through the SOCKS5 relay (the fixture's mixed
  // port, or port).
  void expectUdpEcho(const std::string& what, const std::string& payload, uint16_t port = 0) {
    std::string why;
    EXPECT_TRUE(testing::UdpEchoesWhole(port ? port : mixedPort_, echoPort_, payload, &why)) << what << ": " << why;
  }

  testing::MixedEngine engine_{testing::MixedEngine::WithUDP{}};
  const uint16_t mixedPort_ = engine_.Ok() ? engine_.Port() : 0;
  TestInbound inbound_;
  testing::Peer nginx_;
  uint16_t httpPort_ = 0;
  uint16_t echoPort_ = 0;
  std::unique_ptr<testing::Process> echo_;
};

ValueMap v5(ValueMap extra = {}) {
  extra.Set("uuid", Value(std::string(kTuicUUID)));
  if (!extra.Find("password")) extra.Set("password", Value(std::string(kTuicPassword)));
  return extra;
}
ValueMap v4(ValueMap extra = {}) {
  if (!extra.Find("token")) extra.Set("token", Value(std::string(kToken)));
  return extra;
}

// Every way a profile can carry TCP and UDP over the server: both versions, both relay modes,
// UDP-over-TCP in both versions, fast open, 0-RTT; a 3,000-byte datagram (larger than one QUIC
// datagram: version 5's native mode fragments it, quic mode sends it on a stream) comes back
// whole. Then the
// entries the server or the client must refuse.
TEST_F(TuicE2E, ProfilesThroughTheMixedPort) {
  std::string big(3000, 'f');
  big.back() = '!';
  struct Case {
    const char* what;
    ValueMap option;
    bool big = true;  // version 4 has no fragments: its native mode carries what fits one datagram
    bool zeroRtt = false;
  } works[] = {
      {"v5 native", v5()},
      {"v5 quic", v5({{"udp-relay-mode", "quic"}})},
      {"v4 native", v4(), false},
      {"v4 quic, fast-open", v4({{"udp-relay-mode", "quic"}, {"fast-open", true}})},
      {"v5 reduce-rtt", v5({{"reduce-rtt", true}}), true, true},
      {"v4 reduce-rtt", v4({{"reduce-rtt", true}}), false, true},
      {"v5 udp-over-stream 1", v5({{"udp-over-stream", true}, {"udp-over-stream-version", 1}})},
      {"v5 udp-over-stream 2", v5({{"udp-over-stream", true}, {"udp-over-stream-version", 2}})},
      {"v4 udp-over-stream 2", v4({{"udp-over-stream", true}, {"udp-over-stream-version", 2}})},
      {"v5 disable-sni, name still verified", v5({{"disable-sni", true}})},
  };
  for (auto& c : works) {
    // Each case through an engine of its own: an earlier case's flows stay in its engine's table
    // until they idle out, each with the outbound it began with, and this case's client that got
    // one of their ports from the kernel would be echoed through it.
    testing::MixedEngine engine{testing::MixedEngine::WithUDP{}};
    ASSERT_TRUE(engine.Ok());
    auto p = outbound(c.option, engine);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    size_t early = inbound_.EarlyDataAccepted();
    EXPECT_TRUE(curlWorks(c.what, 15, engine.Port())) << c.what;
    EXPECT_TRUE(curlWorks(c.what, 15, engine.Port())) << c.what << ", again";
    // UDP takes a QUIC connection of its own: with reduce-rtt it resumes the first one's session
    // and sends its first packets as 0-RTT data.
    expectUdpEcho(c.what, std::string("ping ") + c.what, engine.Port());
    if (c.big) expectUdpEcho(c.what, big, engine.Port());
    EXPECT_EQ(inbound_.EarlyDataAccepted() > early, c.zeroRtt) << c.what;
  }
  struct Refused {
    const char* what;
    ValueMap option;
    bool udp = false;  // also check that no datagram gets through
  } refused[] = {
      {"v5 wrong password", v5({{"password", "not the password"}}), true},
      {"v4 wrong token", v4({{"token", "not the token"}}), true},
      {"v5 unknown user", ValueMap{{"uuid", "00000000-0000-4000-8000-000000000000"}, {"password", kTuicPassword}}},
      // The certificate is for tuic.test: a name the hello does not carry is still checked.
      {"v5 disable-sni, another name", v5({{"disable-sni", true}, {"sni", "other.test"}})},
      {"v4 another name", v4({{"sni", "other.test"}})},
  };
  // Through an engine of their own, for the same reason.
  testing::MixedEngine refusing{testing::MixedEngine::WithUDP{}};
  ASSERT_TRUE(refusing.Ok());
  for (auto& c : refused) {
    auto p = outbound(c.option, refusing);
    ASSERT_TRUE(p) << c.what << ": " << p.error().Message();
    EXPECT_FALSE(curlWorks(c.what, 5, refusing.Port())) << c.what;
    if (c.udp) EXPECT_TRUE(testing::SocksUdpExchange(refusing.Port(), echoPort_, "refused", 1).empty()) << c.what;
  }
}

// A SOCKS5 CONNECT through the mixed port to 127.0.0.1:port that sends one request and keeps the
// connection open (nginx keeps it alive); -1 on failure.
int holdConnection(uint16_t socksPort, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(socksPort);
  uint8_t greet[] = {5, 1, 0}, reply[10];
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::write(fd, greet, 3) != 3 ||
      ::read(fd, reply, 2) != 2 || ::write(fd, req, sizeof req) != ssize_t(sizeof req) || ::read(fd, reply, 10) != 10 ||
      reply[1] != 0 || ::write(fd, get.data(), get.size()) != ssize_t(get.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The 91st open stream does not fit a client's 90: it goes over a second QUIC connection.
TEST_F(TuicE2E, StreamLimitOpensASecondConnection) {
  for (const auto& option : {v5(), v4()}) {
    auto p = outbound(option);
    ASSERT_TRUE(p) << p.error().Message();
    inbound_.ClearPeers();
    std::vector<int> fds;
    for (int i = 0; i < 91; ++i) {
      int fd = holdConnection(mixedPort_, httpPort_);
      EXPECT_GE(fd, 0) << i;
      if (fd >= 0) fds.push_back(fd);
    }
    for (int i = 0; i < 100 && inbound_.Peers().size() < 2; ++i) std::this_thread::sleep_for(100ms);
    // Dials that find the first connection full at the same moment may each open one more (the
    // pool does not join them), so a loaded machine can see a third.
    EXPECT_GE(inbound_.Peers().size(), 2u);
    EXPECT_LE(inbound_.Peers().size(), 3u);
    for (int fd : fds) ::close(fd);
  }
}

// The engine's own TUIC inbound stopped and started again on its port. With the same certificate
// the second run resets the client's connection to the first (the reset key comes from the
// certificate's key and the address), so at most the first request after the restart fails, at
// once, and the next goes over a new connection. A run with another key cannot reset it: the
// client leaves a connection that answers nothing for two seconds, so the request after the one
// that went unanswered goes through. Before, both waited for the idle time-out (15 s).
TEST_F(TuicE2E, RestartedServerIsLeftForANewConnection) {
  auto other = ca::testing::MakeCert("tuic.test", "DNS:tuic.test,IP:127.0.0.1", &inbound_.Ca(), false);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  tuic::server::TuicServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.Users = {{kTuicUUID, kTuicPassword}};
  cfg.Certificate = inbound_.Leaf().certPEM;
  cfg.PrivateKey = inbound_.Leaf().keyPEM;
  auto srv = tuic::server::New(cfg, tunnel, {});
  ASSERT_TRUE(srv) << srv.error().Message();
  const int port = (*srv)->AddrList()[0].ap.port;
  cfg.Listen = "127.0.0.1:" + std::to_string(port);
  auto p = outbound(v5({{"port", port}}));
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(curlWorks("first run"));
  for (bool sameKey : {true, false}) {
    SCOPED_TRACE(sameKey ? "restarted with the same key" : "restarted with another key");
    (void)(*srv)->Close();
    if (!sameKey) {
      cfg.Certificate = other.certPEM;
      cfg.PrivateKey = other.keyPEM;
    }
    srv = tuic::server::New(cfg, tunnel, {});
    ASSERT_TRUE(srv) << srv.error().Message();
    (void)curlWorks("right after the restart", 5);
    EXPECT_TRUE(curlWorks("after the restart", 5));
    EXPECT_TRUE(curlWorks("again", 5));
  }
  (void)(*srv)->Close();
}

// A stream limit below 1 becomes 1: one stream at a time on each client, so every connection is
// served (before, a limit of 1 refused every stream, and each refusal left a client behind).
TEST_F(TuicE2E, NegativeStreamLimitCarriesOneStreamPerConnection) {
  auto p = outbound(v5({{"max-open-streams", -5}}));
  ASSERT_TRUE(p) << p.error().Message();
  inbound_.ClearPeers();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(curlWorks("request " + std::to_string(i))) << i;
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    int fd = holdConnection(mixedPort_, httpPort_);
    EXPECT_GE(fd, 0) << i;
    if (fd >= 0) fds.push_back(fd);
  }
  for (int i = 0; i < 100 && inbound_.Peers().size() < 3; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_GE(inbound_.Peers().size(), 3u);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace vantorel
