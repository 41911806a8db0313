// The REALITY client against a REALITY test server of the engine's own server side, and its
// fallback against a real web site (Debian's nghttpd) behind a server that does not know it.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/asio.h"
#include "common/net/listener.h"
#include "common/net/relay.h"
#include "common/net/wrappers.h"
#include "component/ca/config.h"
#include "component/ca/test_certs.h"
#include "component/http/dial.h"
#include "component/tls/constants.h"
#include "component/tls/reality.h"
#include "ntp/clock.h"
#include "tests/support/peers.h"

namespace vantorel::tls {
namespace {

using namespace std::chrono_literals;

// Runs task to its end, leaving what it started in the background (the fallback) unfinished.
template <class T>
T runMain(Task<T> task) {
  // Steps the loop until the result is ready instead of calling run(), which would also wait for
  // the detached fallback and its 5 to 14 seconds. Coroutines still pending are destroyed together
  // with io.
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  while (f.wait_for(0s) != std::future_status::ready) io.run_one_for(50ms);
  return f.get();
}

std::shared_ptr<EVP_PKEY> x25519() { return {EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free}; }

// What the REALITY test server saw of its one client.
struct Seen {
  // Written by the server coroutine and read by the test after runMain returned, hence held
  // through a shared pointer.
  std::optional<RealityClientToken> token;
  ClientHelloInfo hello;
  // Kept next to hello, whose key shares are views into a parsed message and need these bytes to
  // stay alive.
  Bytes helloMessage;
  bool forwarded = false;
};

// Answers a client with a valid token itself (TLS 1.3 with the proof certificate, then "pong" to
// "ping"); passes any other connection to 127.0.0.1:realSite.
Task<void> realityServer(std::shared_ptr<net::TcpListener> l, std::shared_ptr<EVP_PKEY> key, uint16_t realSite,
                         std::shared_ptr<Seen> seen) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  net::ConnPtr conn = *c;
  Bytes first;
  std::array<std::byte, 4096> buf;
  while (first.size() < 5 || first.size() < 5 + (size_t(first[3]) << 8 | first[4])) {
    auto n = co_await conn->Read(buf);
    if (!n) co_return;
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    first.insert(first.end(), p, p + *n);
  }
  seen->helloMessage.assign(first.begin() + 5, first.begin() + 5 + long(size_t(first[3]) << 8 | first[4]));
  (void)ParseClientHello(View(seen->helloMessage).subspan(4), seen->hello);
  seen->token = OpenRealityToken(seen->helloMessage, key.get());
  auto replay = net::NewCachedConn(conn, std::as_bytes(std::span(first)));
  if (!seen->token) {
    seen->forwarded = true;
    auto site = co_await http::DialDirect(Context::Background(), "127.0.0.1:" + std::to_string(realSite));
    if (!site) co_return;
    co_await net::Relay(replay, *site);
    co_return;
  }
  auto cfg = std::make_shared<ServerConfig>();
  cfg->SignEd25519Unoffered = true;
  Bytes authKey = seen->token->authKey;
  cfg->GetCertificate = [authKey](const ClientHelloRequest& r) {
    return RealityCertificate(authKey, r.info.serverName);
  };
  auto tlsConn = std::make_shared<Conn>(replay, cfg);
  if (!co_await tlsConn->HandshakeContext(Context::Background())) co_return;
  auto n = co_await tlsConn->Read(buf);
  if (n && *n == 4) {
    std::string pong = "pong";
    (void)co_await tlsConn->Write(std::as_bytes(std::span(pong)));
  }
  (void)tlsConn->Close();
}

struct RealityOutcome {
  // Starts as a failure, so a connection that produced no result can't pass for a success.
  Result<std::string> reply = Fail(Error::New("not run"));
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// One REALITY connection: client with clientKey (the server's public key as the client knows it).
RealityOutcome connect(std::shared_ptr<EVP_PKEY> serverKey, std::shared_ptr<EVP_PKEY> clientKey, bool mlkem,
                       uint16_t realSite = 0, std::function<bool()> afterwards = nullptr) {
  RealityOutcome out;
  auto cfg = std::make_shared<RealityConfig>();
  cfg->PublicKey = clientKey;
  cfg->ShortID = {0x0a, 0x1b, 0, 0, 0, 0, 0, 0};
  cfg->SupportX25519MLKEM768 = mlkem;
  out.reply = runMain([&]() -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, *AddrPort::Parse("127.0.0.1:0"));
    if (!l) co_return Fail(l.error());
    asio::co_spawn(ex, realityServer(*l, serverKey, realSite, out.seen), asio::detached);
    auto ctx = WithTimeout(Context::Background(), 10s).first;
    auto tcp = co_await http::DialDirect(ctx, (*l)->Addr().ap.String());
    if (!tcp) co_return Fail(tcp.error());
    auto fp = GetFingerprint("chrome");
    auto c = co_await GetRealityConn(ctx, *tcp, *fp, "real.test", cfg);
    if (!c) {
      if (afterwards) {
        asio::steady_timer t(ex);
        for (int i = 0; i < 100 && !afterwards(); ++i) {
          t.expires_after(100ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      }
      co_return Fail(c.error());
    }
    std::string ping = "ping";
    if (auto w = co_await (*c)->Write(std::as_bytes(std::span(ping))); !w) co_return Fail(w.error());
    std::array<std::byte, 16> buf;
    auto n = co_await (*c)->Read(buf);
    if (!n) co_return Fail(n.error());
    (void)(*c)->Close();
    co_return std::string(reinterpret_cast<char*>(buf.data()), *n);
  }());
  return out;
}

bool offers(const std::vector<uint16_t>& l, uint16_t v) { return std::find(l.begin(), l.end(), v) != l.end(); }

TEST(RealityTest, AuthenticatedHandshakeAndSessionID) {
  auto key = x25519();
  for (bool mlkem : {false, true}) {
    SCOPED_TRACE(mlkem ? "X25519MLKEM768 offered" : "X25519 only");
    // Taken before the connection, so the token's time can't be smaller; the upper bound allows
    // five seconds for the handshake.
    auto before = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
    auto o = connect(key, key, mlkem);
    ASSERT_TRUE(o.reply) << o.reply.error().Message();
    EXPECT_EQ(*o.reply, "pong");
    // The session ID opens with the server's key: version 1.8.2, the time, the short ID.
    ASSERT_TRUE(o.seen->token);
    EXPECT_EQ(o.seen->token->version, (std::array<uint8_t, 3>{1, 8, 2}));
    EXPECT_GE(o.seen->token->unixTime, before);
    EXPECT_LE(o.seen->token->unixTime, before + 5);
    EXPECT_EQ(o.seen->token->shortID, (std::array<uint8_t, 8>{0x0a, 0x1b, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.seen->helloMessage[38], 32);
    // Without support in the config the hybrid group must be gone from the hello's group list, not
    // merely lack a key share.
    EXPECT_EQ(offers(o.seen->hello.groups, kX25519MLKEM768), mlkem);
    EXPECT_FALSE(o.seen->forwarded);
  }
}

TEST(RealityTest, UnknownServerAnswersWithTheRealSite) {
  std::string bin = testing::FindProgram("nghttpd");
  if (bin.empty()) GTEST_SKIP() << "nghttpd is not installed";
  testing::TempDir dir;
  // The CA is deliberately not added to the pool yet: the first half needs a chain that fails, the
  // second one that holds.
  auto ca = ca::testing::MakeCert("Reality Test CA", "", nullptr, true);
  auto site = ca::testing::MakeCert("real.test", "DNS:real.test", &ca, false);
  uint16_t port = testing::FreePort();
  testing::Process server({bin, "-v", "-a", "127.0.0.1", std::to_string(port), dir.Write("site.key", site.keyPEM),
                           dir.Write("site.crt", site.certPEM)},
                          dir.Path() + "/nghttpd.log");
  ASSERT_TRUE(testing::WaitForPort(port, &server)) << server.Log();

  // Not trusted: the site's certificate fails the check, and nothing more is sent.
  {
    // Each call to x25519() makes a new key, so the server can't open the token and passes the
    // connection on.
    auto o = connect(x25519(), x25519(), false, port);
    ASSERT_FALSE(o.reply);
    EXPECT_NE(o.reply.error().Message().find("x509"), std::string::npos) << o.reply.error().Message();
    EXPECT_TRUE(o.seen->forwarded);
    // Gives the site's log time to show a request, so that finding none in it means something.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.Log().find("HEADERS"), std::string::npos);
  }
  // Trusted: the client behaves like a browser on the site, then fails.
  ASSERT_TRUE(ca::AddCertificate(ca.certPEM));
  auto got = [&] { return server.Log().find("padding=") != std::string::npos; };
  auto o = connect(x25519(), x25519(), false, port, got);
  // Comes before the assertions, which leave the test on failure, so the added CA doesn't stay for
  // later tests.
  ca::ResetCertificate();
  ASSERT_FALSE(o.reply);
  EXPECT_EQ(o.reply.error().Message(), "REALITY authentication failed");
  ASSERT_TRUE(got()) << server.Log();
  std::string log = server.Log();
  EXPECT_NE(log.find("user-agent: Chrome"), std::string::npos) << log;
  auto at = log.find("cookie: padding=");
  ASSERT_NE(at, std::string::npos);
  size_t zeros = 0;
  // The text "cookie: padding=" has 16 characters, so counting starts at the first zero. The
  // fallback sends 30 + 0 to 31 of them.
  for (size_t i = at + 16; i < log.size() && log[i] == '0'; ++i) ++zeros;
  EXPECT_GE(zeros, 30u);
  EXPECT_LE(zeros, 61u);
  EXPECT_NE(log.find(":path: /"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::tls
