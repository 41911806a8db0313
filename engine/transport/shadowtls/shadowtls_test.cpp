// ShadowTLS: the note's worked values of the mask key; the version check; the hellos the
// handshake glue sends, read back by `openssl s_server -trace` (version 1 is TLS 1.2 only and
// unfingerprinted, version 2 leaves out the hybrid post-quantum group, ALPN "http/1.1" alone is
// rebuilt into a fingerprinted hello); version 3's session-ID tag checked by an independent HMAC.

#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "transport/shadowtls/shadowtls.h"
#include "transport/shadowtls/wire.h"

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
  seen.trace = from == std::string::npos ? log : log.substr(from, to == std::string::npos ? std::string::npos : to - from);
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

}  // namespace
}  // namespace vantorel::shadowtls
