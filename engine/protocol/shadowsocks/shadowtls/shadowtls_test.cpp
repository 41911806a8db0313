// ShadowTLS: the note's worked values of the mask key; the version check; the hellos the
// handshake glue sends, read back by `openssl s_server -trace` (version 1 is TLS 1.2 only and
// unfingerprinted, version 2 leaves out the hybrid post-quantum group, ALPN "http/1.1" alone is
// rebuilt into a fingerprinted hello); version 3's session-ID tag checked by an independent HMAC;
// the server against our client with `openssl s_server` as the handshake server (every version,
// users, strict mode, the handshake server by server name and wildcard SNI), and curl as a prober
// that sees the handshake server's page through it.

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/sync.h"
#include "protocol/shadowsocks/shadowtls/server.h"
#include "protocol/shadowsocks/shadowtls/shadowtls.h"
#include "protocol/shadowsocks/shadowtls/wire.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel::shadowtls {
namespace {

using net::nettest::RunTask;

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TEST(ShadowTLS, NoteWorkedValuesAndVersions) {
  std::vector<uint8_t> random(32);
  for (int i = 0; i < 32; ++i) random[i] = uint8_t(i);
  auto k = MaskKey("password", random);
  EXPECT_EQ(hex(k), "42606437958651deead38763429bc6b073698f2ca029f0d29f06e68b29531ca9");
  std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
  Mask(hello, k);
  EXPECT_EQ(hex(hello), "2a05085bfa");
  for (int v : {0, 4}) {
    auto p = NewProtocol(v, "pw");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "unknown protocol version: " + std::to_string(v));
  }
  EXPECT_TRUE(NewProtocol(3, "pw"));
}

// The ClientHello of one handshake through the glue, as s_server's trace shows it, and the hello's
// raw bytes as the generator saw them.
struct Seen {
  std::string trace;
  std::vector<uint8_t> hello, sessionID;
};

Seen helloOf(const Option& option, bool withGenerator) {
  std::string cert;
  auto server = testing::StartOpensslServer({"-trace"}, &cert);
  if (!server) return {};
  Seen seen;
  auto hs = NewHandshakeFunc(option);
  EXPECT_TRUE(hs) << hs.error().Message();
  if (!hs) return {};
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    asio::ip::tcp::socket s(io);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), server.port}, kUseTuple);
    CO_ASSERT_FALSE(ec);
    net::ConnPtr c = net::TcpConn::New(std::move(s));
    SessionIDGenerator gen;
    if (withGenerator) {
      gen = [&](std::span<const uint8_t> h, std::span<uint8_t> sid) {
        std::fill(sid.begin(), sid.end(), 0x5a);
        seen.hello.assign(h.begin(), h.end());
        std::copy(sid.begin(), sid.end(), seen.hello.begin() + kSessionIDAt);
        seen.sessionID.assign(sid.begin(), sid.end());
      };
    }
    auto r = co_await (*hs)(Context::Background(), c, gen);
    EXPECT_TRUE(r) << r.error().Message();
    (void)c->Close();
  });
  // The trace is written as the server reads; the hello is there once the handshake is done.
  std::string log;
  for (int i = 0; i < 100; ++i) {
    log = server.proc->Log();
    if (log.find("Sent Record") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  size_t from = log.find("ClientHello"), to = log.find("Sent Record");
  seen.trace =
      from == std::string::npos ? log : log.substr(from, to == std::string::npos ? std::string::npos : to - from);
  return seen;
}

TEST(ShadowTLS, HelloShapes) {
  if (testing::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  Option o;
  o.Host = "localhost";
  o.SkipCertVerify = true;
  o.ClientFingerprint = "chrome";

  // Version 1: TLS 1.2 only even with a fingerprint (whose hellos all offer TLS 1.3).
  o.Version = 1;
  auto v1 = helloOf(o, false);
  ASSERT_NE(v1.trace.find("ClientHello"), std::string::npos) << v1.trace;
  EXPECT_EQ(v1.trace.find("TLS 1.3 (772)"), std::string::npos) << v1.trace;

  // Version 2 with a fingerprint: no X25519MLKEM768 (0x11EC); version 3 keeps it.
  o.Version = 2;
  auto v2 = helloOf(o, false);
  ASSERT_NE(v2.trace.find("TLS 1.3 (772)"), std::string::npos) << v2.trace;
  EXPECT_EQ(v2.trace.find("(4588)"), std::string::npos) << v2.trace;
  o.Version = 3;
  auto v3 = helloOf(o, true);
  EXPECT_NE(v3.trace.find("(4588)"), std::string::npos) << v3.trace;
  EXPECT_NE(v3.trace.find("h2"), std::string::npos) << "the default list is kept: " << v3.trace;
  // The generator's session ID is what was sent.
  ASSERT_EQ(v3.sessionID.size(), 32u);
  EXPECT_NE(v3.trace.find("session_id (len=32): 5A5A5A5A"), std::string::npos) << v3.trace;

  // ALPN exactly ["http/1.1"]: only that is offered.
  o.ALPN = {"http/1.1"};
  auto alpn = helloOf(o, false);
  EXPECT_NE(alpn.trace.find("http/1.1"), std::string::npos) << alpn.trace;
  EXPECT_EQ(alpn.trace.find("          h2\n"), std::string::npos) << alpn.trace;
}

TEST(ShadowTLS, HelloTagMatchesAnIndependentHmac) {
  std::vector<uint8_t> msg(120);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7);
  auto tag = HelloTag("pw", msg);
  std::vector<uint8_t> zeroed = msg;
  std::fill(zeroed.begin() + 67, zeroed.begin() + 71, 0);
  unsigned char out[20];
  unsigned int n = 0;
  HMAC(EVP_sha1(), "pw", 2, zeroed.data(), zeroed.size(), out, &n);
  EXPECT_EQ(hex(tag), hex(std::span<const uint8_t>(out, 4)));
}

// Our server on a loopback port, every handshake server reached at the s_server port (the
// addresses asked for are noted); what an accepted client sends is echoed.
struct ServerRig {
  ServerRig(asio::io_context& io, ServerOptions o, uint16_t handshakePort)
      : acc(io, {asio::ip::address_v4::loopback(), 0}) {
    auto dial = [this, handshakePort](const Context&, const std::string& addr) -> Task<Result<net::ConnPtr>> {
      asked.push_back(addr);
      asio::ip::tcp::socket s(acc.get_executor());
      auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), handshakePort}, kUseTuple);
      if (ec) co_return Fail(Error::New(ec.message()));
      co_return net::ConnPtr(net::TcpConn::New(std::move(s)));
    };
    o.Handshake.Dial = dial;
    for (auto& [name, h] : o.HandshakeForServerName) h.Dial = dial;
    auto srv = Server::New(std::move(o));
    EXPECT_TRUE(srv) << srv.error().Message();
    if (!srv) return;
    server = *srv;
    asio::co_spawn(acc.get_executor(), accept(), asio::detached);
  }
  Task<> accept() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(kUseTuple);
      if (ec) co_return;
      asio::co_spawn(acc.get_executor(), serve(net::TcpConn::New(std::move(s))), asio::detached);
    }
  }
  Task<> serve(net::ConnPtr c) {
    auto a = co_await server->Serve(c);
    if (!a) {
      ++relayed;
      co_return;
    }
    users.push_back(a->User);
    std::array<std::byte, 4096> b;
    for (;;) {
      auto n = co_await a->Conn->Read(b);
      if (!n || !co_await a->Conn->Write(std::span(b).first(*n))) break;
    }
    (void)a->Conn->Close();
  }
  uint16_t Port() const { return acc.local_endpoint().port(); }

  asio::ip::tcp::acceptor acc;
  ServerPtr server;
  std::vector<std::string> asked, users;
  int relayed = 0;
};

// Our client through our server: the echo of a message, or the first error.
std::string echoThrough(asio::io_context& io, uint16_t port, const Option& o,
                        std::chrono::milliseconds beforeFirstWrite = {}) {
  std::string out;
  RunTask(io, [&]() -> Task<> {
    asio::ip::tcp::socket s(io);
    auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUseTuple);
    if (ec) {
      out = ec.message();
      co_return;
    }
    net::ConnPtr raw = net::TcpConn::New(std::move(s));
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    auto c = co_await NewShadowTLS(ctx, raw, o);
    cancel();
    if (!c) {
      out = c.error().Message();
      (void)raw->Close();
      co_return;
    }
    std::string msg(20000, 'x');
    asio::steady_timer pause(io, beforeFirstWrite);
    co_await pause.async_wait(asio::use_awaitable);
    auto w = co_await (*c)->Write(std::as_bytes(std::span(msg)));
    if (!w) {
      out = w.error().Message();
      co_return;
    }
    std::string got;
    std::array<std::byte, 4096> b;
    while (got.size() < msg.size()) {
      auto n = co_await WithTimer((*c)->Read(b), std::chrono::seconds(5));
      if (!n || !*n) {
        out = "read: " + (n ? n->error().Message() : std::string("timed out"));
        (void)(*c)->Close();
        co_return;
      }
      got += net::nettest::Str(std::span(b).first(**n));
    }
    out = got == msg ? "echo" : "echo differs";
    (void)(*c)->Close();
  });
  return out;
}

TEST(ShadowTLSServer, OurClientEveryVersionUsersAndStrictMode) {
  if (testing::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    const char* name;
    int version;
    std::string tls;  // the handshake server's version switch
    std::vector<ServerUser> users;
    std::string password;  // the client's
    bool strict = false;
    std::string want;       // "echo", or the start of the client's error
    std::string user = "";  // whose password the server took
    std::chrono::milliseconds beforeFirstWrite{};
  } cases[] = {
      {"version 1", 1, "-tls1_2", {}, "", false, "echo"},
      {"version 2", 2, "-tls1_2", {{"", "pw"}}, "pw", false, "echo"},
      // The handshake server's session tickets reach the client after its handshake, and before
      // its first data record: its tag does not cover them.
      {"version 2 over TLS 1.3, data after the tickets",
       2,
       "-tls1_3",
       {{"", "pw"}},
       "pw",
       false,
       "echo",
       "",
       std::chrono::milliseconds(300)},
      {"version 3, second user", 3, "-tls1_3", {{"alice", "pa"}, {"bob", "pb"}}, "pb", false, "echo", "bob"},
      {"version 3 over TLS 1.2", 3, "-tls1_2", {{"alice", "pa"}}, "pa", false, "echo", "alice"},
      {"version 3, strict, TLS 1.3", 3, "-tls1_3", {{"alice", "pa"}}, "pa", true, "echo", "alice"},
      // Left with the handshake server: its answer to the data frames is not the echo.
      {"version 3, strict, TLS 1.2", 3, "-tls1_2", {{"alice", "pa"}}, "pa", true, "read: "},
      {"version 3, wrong password",
       3,
       "-tls1_3",
       {{"alice", "pa"}},
       "px",
       false,
       "shadowtls: the server did not prove the password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hs = testing::StartOpensslServer({c.tls});
    ASSERT_TRUE(hs) << hs.skipReason;
    asio::io_context io;
    ServerOptions o;
    o.Version = c.version;
    o.Users = c.users;
    if (c.version == 1) o.Password = "unused";
    o.Handshake.Address = "handshake.test:443";
    o.StrictMode = c.strict;
    ServerRig rig(io, o, hs.port);
    Option co;
    co.Password = c.password;
    co.Host = "localhost";
    co.SkipCertVerify = true;
    co.Version = c.version;
    auto got = echoThrough(io, rig.Port(), co, c.beforeFirstWrite);
    if (c.want == "echo") {
      EXPECT_EQ(got, c.want);
      ASSERT_EQ(rig.users.size(), 1u);
      EXPECT_EQ(rig.users[0], c.user);
    } else {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
      EXPECT_TRUE(rig.users.empty());
    }
    EXPECT_EQ(rig.asked, std::vector<std::string>{"handshake.test:443"});
  }
}

// The handshake server a hello gets: by its server name from the table, else by wildcard SNI
// (the name on port 443: for everyone with "all", for clients whose tag checks with "authed"),
// else the default one. A prober (curl) sees the handshake server's own page.
TEST(ShadowTLSServer, HandshakeServerByNameWildcardAndProber) {
  if (testing::FindProgram("openssl").empty() || testing::FindProgram("curl").empty()) {
    GTEST_SKIP() << "openssl or curl is not installed";
  }
  struct Case {
    const char* name;
    WildcardSNI wildcard;
    std::string host, password;  // the client's
    std::string asked;
  } cases[] = {
      {"from the table", WildcardSNI::Off, "other.test", "pa", "other-handshake.test:443"},
      {"default", WildcardSNI::Off, "plain.test", "pa", "handshake.test:443"},
      {"wildcard for all, a stranger", WildcardSNI::All, "plain.test", "px", "plain.test:443"},
      {"wildcard when authenticated", WildcardSNI::Authed, "plain.test", "pa", "plain.test:443"},
      {"wildcard when authenticated, a stranger", WildcardSNI::Authed, "plain.test", "px", "handshake.test:443"},
  };
  auto hs = testing::StartOpensslServer({"-tls1_3"});
  ASSERT_TRUE(hs) << hs.skipReason;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ServerOptions o;
    o.Version = 3;
    o.Users = {{"alice", "pa"}};
    o.Handshake.Address = "handshake.test:443";
    o.HandshakeForServerName["other.test"] = {"other-handshake.test:443", nullptr};
    o.Wildcard = c.wildcard;
    ServerRig rig(io, o, hs.port);
    Option co;
    co.Password = c.password;
    co.Host = c.host;
    co.SkipCertVerify = true;
    co.Version = 3;
    (void)echoThrough(io, rig.Port(), co);
    EXPECT_EQ(rig.asked, std::vector<std::string>{c.asked});
  }
  // curl speaks TLS to the handshake server through ours and gets its status page.
  asio::io_context io;
  ServerOptions o;
  o.Version = 3;
  o.Users = {{"alice", "pa"}};
  o.Handshake.Address = "handshake.test:443";
  ServerRig rig(io, o, hs.port);
  std::string page;
  std::atomic<bool> curlDone = false;
  std::thread curl([&] {
    int st = 0;
    page = testing::RunCurl("-sk https://127.0.0.1:" + std::to_string(rig.Port()) + "/", &st, 20);
    curlDone = true;
  });
  // The relay ends after curl does: it still has curl's close to read and pass on, so the loop
  // runs on until then rather than stopping as curl exits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(curlDone && rig.relayed > 0) && std::chrono::steady_clock::now() < deadline) {
    io.run_for(std::chrono::milliseconds(20));
  }
  curl.join();
  EXPECT_NE(page.find("s_server"), std::string::npos) << page.substr(0, 200);
  EXPECT_EQ(rig.relayed, 1);
}

}  // namespace
}  // namespace vantorel::shadowtls
