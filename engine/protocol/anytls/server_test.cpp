#include "protocol/anytls/server.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/net/tcp_conn.h"
#include "common/structure/value.h"
#include "component/ca/test_certs.h"
#include "protocol/anytls/padding.h"
#include "protocol/anytls/session.h"
#include "tests/support/anytls_server.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"
#include "transport/v2ray/tls.h"

namespace vantorel::anytls::server {
namespace {

using listener::testutil::DirectTunnel;
using net::nettest::Bytes;
using net::nettest::Str;

// The certificate is made once and kept for the life of the process, so the PEM certificate and
// the key that record() copies in two separate calls belong to the same pair.
const ca::testing::TestCert& testCert() {
  static const auto cert = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
  return cert;
}

AnyTLSServer record(std::string scheme = "") {
  AnyTLSServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "secret"}, {"bob", "other"}};
  s.Certificate = testCert().certPEM;
  s.PrivateKey = testCert().keyPEM;
  s.PaddingScheme = std::move(scheme);
  return s;
}

// Each case breaks one thing only: the first removes the certificate and keeps the key, the second
// has a good pair and an unreadable scheme. The exact message therefore shows which check refused
// the configuration.
TEST(AnyTLSServer, ConstructionErrors) {
  auto tunnel = std::make_shared<DirectTunnel>();
  auto noCert = record();
  noCert.Certificate.clear();
  auto r = New(noCert, tunnel, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disallow using AnyTLS without certificates config");
  auto r2 = New(record("no scheme here"), tunnel, {});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "incorrect padding scheme format");
}

std::string digestOf(const std::string& password) {
  auto d = session::DigestPassword(password);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string frame(uint8_t cmd, uint32_t sid, std::string_view data) {
  std::vector<std::byte> out;
  session::PutFrame(out, cmd, sid, Bytes(data));
  return Str(out);
}

std::string socksAddr(uint16_t port) {
  return std::string("\x01\x7f\x00\x00\x01", 5) + char(port >> 8) + char(port & 0xff);
}

// A TLS connection to the server (the engine's own hello: one record per write), or none.
Task<net::ConnPtr> dialTLS(uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  v2ray::TLSConfig tc;
  tc.Host = "localhost";
  tc.SkipCertVerify = true;
  tc.ClientFingerprint = "none";
  auto tcp = net::TcpConn::New(std::move(sock));
  // An answer that never comes fails the test instead of hanging it.
  (void)tcp->SetReadDeadline(Clock::now() + std::chrono::seconds(30));
  auto t = co_await v2ray::StreamTLSConn(Context::Background(), tcp, tc);
  co_return t ? *t : nullptr;
}

struct Frame {
  uint8_t cmd;
  uint32_t sid;
  std::string data;
};

Task<std::optional<Frame>> readFrame(net::Conn& c) {
  std::byte h[session::kHeaderSize];
  if (!co_await socks5::ReadFull(c, h)) co_return std::nullopt;
  Frame f{uint8_t(h[0]),
          uint32_t(uint8_t(h[1])) << 24 | uint32_t(uint8_t(h[2])) << 16 | uint32_t(uint8_t(h[3])) << 8 |
              uint32_t(uint8_t(h[4])),
          std::string(size_t(uint8_t(h[5])) << 8 | uint8_t(h[6]), '\0')};
  if (!co_await socks5::ReadFull(c, std::as_writable_bytes(std::span(f.data)))) co_return std::nullopt;
  co_return f;
}

// Raw clients inside TLS: each element of `records` is one write (one TLS record, so one read on
// the server). The preface may be cut anywhere across records. Served prefaces open stream 1 to
// an echo server; refused ones get nothing back, not even the scheme.
TEST(AnyTLSServer, PrefaceTable) {
  const std::string scheme = "stop=2\n0=300-300\n1=20-40";
  listener::testutil::Server echo(listener::testutil::EchoServe);
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(record(scheme), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  const std::string settings = frame(session::cmdSettings, 0, "v=2\nclient=test\npadding-md5=00");
  const std::string open = frame(session::cmdOpen, 1, "") + frame(session::cmdData, 1, socksAddr(echo.Port()) + "ping");
  auto len = [](size_t n) { return std::string{char(n >> 8), char(n & 0xff)}; };
  // The text in records of `step` bytes, the last one with `tail` behind it.
  auto inPieces = [](const std::string& text, size_t step, const std::string& tail) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); i += step) out.push_back(text.substr(i, step));
    out.back() += tail;
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> records;
    std::string user;  // "": refused
  };
  const Case cases[] = {
      {"padding 0, the frames right behind it", {digestOf("secret") + len(0) + settings + open}, "alice"},
      {"padding 300 in the same record",
       {digestOf("other") + len(300) + std::string(300, 'p'), settings + open},
       "bob"},
      {"the length in a later record", {digestOf("secret"), len(0) + settings + open}, "alice"},
      {"a byte a record", inPieces(digestOf("other") + len(7) + "padding", 1, settings + open), "bob"},
      {"five bytes a record, padding 300", inPieces(digestOf("secret") + len(300) + std::string(300, 'p'), 5, ""),
       "alice"},
      {"the session's first frame in the padding's last record",
       inPieces(digestOf("other") + len(40) + std::string(40, 'p'), 13, settings), "bob"},
      {"unknown digest", {digestOf("nobody") + len(0) + settings + open}, ""},
      {"unknown digest a byte a record", inPieces(digestOf("nobody"), 1, len(0) + settings + open), ""},
      // The client ends its side inside the preface: the server gives up without a byte.
      {"padding cut short, then the end", {digestOf("secret") + len(300) + std::string(299, 'p')}, ""},
      {"digest cut short, then the end", inPieces(digestOf("secret").substr(0, 20), 4, ""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t before = tunnel->Seen().size();
    asio::io_context io;
    net::nettest::RunTask(io, [&]() -> Task<> {
      auto conn = co_await dialTLS(port);
      CO_ASSERT_TRUE(conn);
      std::string sent;
      for (const auto& r : c.records) {
        auto w = co_await conn->Write(Bytes(r));
        // A refused client may find the connection closed under it.
        if (!c.user.empty()) CO_ASSERT_TRUE(w);
        sent += r;
      }
      // A refused client's records have gone: the end follows, so a server still reading the
      // preface stops there instead of at its header deadline.
      if (c.user.empty()) {
        (void)conn->CloseWrite();
        std::byte b[64];
        auto n = co_await conn->Read(b);
        EXPECT_FALSE(n) << "no byte comes back";
        co_return;
      }
      if (sent.find(settings) == std::string::npos) CO_ASSERT_TRUE(co_await conn->Write(Bytes(settings)));
      if (sent.find(open) == std::string::npos) CO_ASSERT_TRUE(co_await conn->Write(Bytes(open)));
      std::string echoed, announced;
      for (int i = 0; i < 20 && echoed.size() < 4; ++i) {
        auto f = co_await readFrame(*conn);
        CO_ASSERT_TRUE(f);
        if (f->cmd == session::cmdUpdatePaddingScheme) announced = f->data;
        if (f->cmd == session::cmdData && f->sid == 1) echoed += f->data;
      }
      EXPECT_EQ(echoed, "ping");
      EXPECT_EQ(announced, scheme) << "a client with another scheme is told this server's";
      (void)conn->Close();
    });
    auto seen = tunnel->Seen();
    if (c.user.empty()) {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back()->InUser, c.user);
      EXPECT_EQ(seen.back()->InName, "DEFAULT-ANYTLS");
      EXPECT_EQ(seen.back()->Type, constant::Type::ANYTLS);
    }
  }
  EXPECT_TRUE((*l)->Close());
}

// A stream whose destination cannot be read is closed; its session's other streams go on.
TEST(AnyTLSServer, BadDestinationClosesOnlyItsStream) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  auto tunnel = std::make_shared<DirectTunnel>();
  auto l = New(record(), tunnel, {});
  ASSERT_TRUE(l) << l.error().Message();
  uint16_t port = (*l)->AddrList()[0].ap.port;
  asio::io_context io;
  net::nettest::RunTask(io, [&]() -> Task<> {
    auto conn = co_await dialTLS(port);
    CO_ASSERT_TRUE(conn);
    // The preface for alice with a padding length of zero. It goes out on the bare connection
    // because the client session below writes frames only.
    auto pre = digestOf("secret") + std::string(2, '\0');
    CO_ASSERT_TRUE(co_await conn->Write(Bytes(pre)));
    auto holder = std::make_shared<padding::Holder>();
    (void)padding::UpdatePaddingScheme(padding::DefaultPaddingScheme, *holder);
    auto s = session::Session::NewClient(conn, holder, 1, nullptr);
    s->Run();
    auto bad = co_await s->OpenStream();
    CO_ASSERT_TRUE(bad);
    // 9 is not a SOCKS5 address type (those are 1, 3 and 4), so the server cannot read a
    // destination and closes this stream, which makes the read below fail.
    CO_ASSERT_TRUE(co_await (*bad)->Write(Bytes(std::string("\x09\x00\x01", 3))));
    std::byte b[16];
    EXPECT_FALSE(co_await (*bad)->Read(b));
    // The second stream uses the same session and connection, so its echo proves that the failure
    // stayed within the first one.
    auto good = co_await s->OpenStream();
    CO_ASSERT_TRUE(good);
    CO_ASSERT_TRUE(co_await (*good)->Write(Bytes(socksAddr(echo.Port()) + "still")));
    EXPECT_EQ(co_await net::nettest::ReadN(**good, 5), "still");
    (void)s->Close();
  });
  EXPECT_TRUE((*l)->Close());
}

// The text must be a YAML map at its top level, because the result of If is dereferenced as it
// comes.
Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// Our outbound through the engine's mixed port: curl and a UDP echo, under the default scheme and
// a custom one. A relay in front counts the TLS connections: the streams share sessions.
TEST(AnyTLSServerEndToEnd, OurOutboundWithEachScheme) {
  testing::HttpServer http;
  testing::UdpEcho echo;
  for (std::string scheme :
       {std::string(), std::string("stop=4\n0=300-300\n1=100-200\n2=200-400,c,300-500\n3=50-60")}) {
    SCOPED_TRACE(scheme.empty() ? "default scheme" : "custom scheme");
    auto tunnel = std::make_shared<DirectTunnel>();
    auto l = New(record(scheme), tunnel, {});
    ASSERT_TRUE(l) << l.error().Message();
    testing::RecordingRelay relay((*l)->AddrList()[0].ap.port);
    auto p = proxyOf("{name: at, type: anytls, server: 127.0.0.1, port: " + std::to_string(relay.Port()) +
                     ", password: other, udp: true, skip-cert-verify: true, sni: localhost}");
    ASSERT_TRUE(p) << p.error().Message();
    testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(*p);
    const int rounds = 4;
    for (int i = 0; i < rounds; ++i) {
      int status = 0;
      auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                       " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                   &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(body, http.Body());
    }
    auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "datagram");
    auto seen = tunnel->Seen();
    ASSERT_GE(seen.size(), size_t(rounds + 1));
    EXPECT_EQ(seen.back()->InUser, "bob");
    EXPECT_LT(relay.Sent().size(), seen.size()) << "sessions carry several streams";
    EXPECT_TRUE((*l)->Close());
  }
}

}  // namespace
}  // namespace vantorel::anytls::server
