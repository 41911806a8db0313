// Our AnyTLS outbound against our server end behind a test inbound: curl to nginx and a UDP echo
// through the engine's mixed port, a large echo through socat, a wrong password, the options, and
// the sizes of the first TLS records a new connection sends under the default scheme.

#include <gtest/gtest.h>

#include <algorithm>

#include "adapter/parser.h"
#include "common/structure/value.h"
#include "protocol/anytls/outbound.h"
#include "tests/support/anytls_server.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"

namespace vantorel::outbound {
namespace {

// Turns one-line YAML proxy entries into adapters and drives them against servers on the loopback
// address. The server, or a relay in front of it, starts first because its port goes into the
// entry. The engine test builds its proxy through the general parser and routes it behind the
// mixed port, while the others build the concrete adapter and dial it directly inside a coroutine
// on a local io_context. What the server or relay recorded is checked once that coroutine has
// ended.
Result<constant::ProxyPtr> proxyOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return adapter::ParseProxy(*v->If<structure::ValueMap>());
}

// Decodes straight into AnyTLSOption instead of going through ParseProxy, so the caller gets the
// concrete type and can inspect its TLS settings and session pool. A decoding error and a
// construction error both come back as the failed Result. The text must be a mapping at its top
// level.
Result<std::shared_ptr<AnyTLS>> adapterOf(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  AnyTLSOption o;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return NewAnyTLS(o);
}

// The password goes in unquoted, so it must be a plain YAML scalar: a comma or brace in it would
// change the mapping.
std::string entry(uint16_t port, const std::string& password = "secret") {
  return "{name: at, type: anytls, server: 127.0.0.1, port: " + std::to_string(port) + ", password: " + password +
         ", udp: true, skip-cert-verify: true, sni: localhost}";
}

TEST(AnyTLSEndToEnd, CurlAndUdpThroughMixedPort) {
  // The client uses the second password, so a server that matched just its first one would fail
  // here.
  testing::AnyTLSServer server({"other", "secret"});
  ASSERT_TRUE(server.Ok());
  std::string cert;
  uint16_t plain = 0;
  auto nginx = testing::StartNginx("location / { return 200 \"from nginx\"; }", &cert, &plain);
  if (!nginx) GTEST_SKIP() << nginx.skipReason;
  testing::UdpEcho echo;
  auto p = proxyOf(entry(server.Port()));
  ASSERT_TRUE(p) << p.error().Message();
  testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
  ASSERT_TRUE(engine.Ok());
  engine.RouteAllTo(*p);
  for (int i = 0; i < 3; ++i) {
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " http://127.0.0.1:" + std::to_string(plain) + "/",
                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "from nginx");
  }
  auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers[0], "datagram");
  // A lower bound, because the test does not fix how many sessions the requests share.
  EXPECT_GE(server.Sessions(), 1);
}

// 3 MiB through socat's echo: writes longer than one frame, and the stream's end.
TEST(AnyTLSEndToEnd, LargeEchoAndWrongPassword) {
  testing::AnyTLSServer server({"secret"});
  ASSERT_TRUE(server.Ok());
  uint16_t echoPort = testing::FreePort();
  if (testing::FindProgram("socat").empty()) GTEST_SKIP() << "socat is not installed";
  testing::TempDir dir;
  testing::Process socat({testing::FindProgram("socat"),
                          "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"},
                         dir.Path() + "/socat.log");
  ASSERT_TRUE(testing::WaitForPort(echoPort, &socat));
  auto a = adapterOf(entry(server.Port()));
  ASSERT_TRUE(a) << a.error().Message();
  asio::io_context io;
  net::nettest::RunTask(io, [&]() -> Task<> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    m.DstIP = *IPAddr::Parse("127.0.0.1");
    m.DstPort = echoPort;
    auto c = co_await (*a)->DialContext(Context::Background(), m);
    CO_ASSERT_TRUE(c);
    std::string data(3 << 20, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 11));
    auto conn = *c;
    Spawn(io.get_executor(), [conn, &data]() -> Task<> { (void)co_await conn->Write(net::nettest::Bytes(data)); });
    std::vector<std::byte> back(data.size());
    auto r = co_await socks5::ReadFull(*conn, back);
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(net::nettest::Str(back) == data);
    (void)conn->Close();

    auto bad = adapterOf(entry(server.Port(), "wrong"));
    CO_ASSERT_TRUE(bad);
    auto fail = co_await (*bad)->DialContext(Context::Background(), m);
    if (fail) {
      // The stream is made before the server answers: the refusal shows as the end of it.
      std::byte b[8];
      auto n = co_await (*fail)->Read(b);
      EXPECT_FALSE(n);
    }
    (void)(*bad)->Close();
  });
  EXPECT_EQ(server.Refused(), 1);
  (void)(*a)->Close();
}

// The preface is 64 bytes (digest, length 30, 30 zeros) and the next write, packet 1 of the
// default scheme, is a record of 100 to 399 bytes.
TEST(AnyTLSEndToEnd, FirstRecordSizes) {
  testing::AnyTLSServer server({"secret"});
  ASSERT_TRUE(server.Ok());
  // The adapter dials the relay, which sits in front of the server and keeps the client's bytes.
  // They are still encrypted, so the test judges them by their record headers.
  testing::RecordingRelay relay(server.Port());
  testing::HttpServer http;
  auto a = adapterOf(entry(relay.Port()));
  ASSERT_TRUE(a) << a.error().Message();
  asio::io_context io;
  net::nettest::RunTask(io, [&]() -> Task<> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    m.Host = "localhost";
    m.DstPort = http.Port();
    auto c = co_await (*a)->DialContext(Context::Background(), m);
    CO_ASSERT_TRUE(c);
    std::string req = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
    (void)co_await (*c)->Write(net::nettest::Bytes(req));
    std::byte b[256];
    // Waiting for a response ensures that the request has passed through the relay before its
    // recording is examined.
    auto n = co_await (*c)->Read(b);
    EXPECT_TRUE(n);
    (void)(*c)->Close();
  });
  auto sent = relay.Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Application-data records of the client, after its handshake.
  std::vector<size_t> records;
  std::string_view s = sent[0];
  while (s.size() >= 5) {
    // A TLS record header is a type byte, two version bytes and a big-endian length: 00 51 gives
    // 81, and the walk then moves on by 86 bytes.
    size_t len = size_t(uint8_t(s[3])) << 8 | uint8_t(s[4]);
    if (s[0] == 0x17) records.push_back(len);
    // The recording may end inside a record, and the minimum keeps the view from being advanced
    // past its end.
    s.remove_prefix(std::min(s.size(), 5 + len));
  }
  // TLS 1.3 adds 17 bytes to each record (content type and tag); the client's Finished comes first.
  auto it = std::find(records.begin(), records.end(), 64 + 17);
  // The preface shows as a record of 81 bytes. A Finished message is 36 or 52 bytes with the TLS
  // 1.3 hashes, so its record is 53 or 69 and is not mistaken for it.
  ASSERT_NE(it, records.end());
  ASSERT_NE(it + 1, records.end());
  // Removing the overhead gives the size the scheme chose: a record of 117 is 100, the smallest
  // accepted, and one of 416 is 399, the largest.
  size_t first = *(it + 1) - 17;
  EXPECT_GE(first, 100u);
  EXPECT_LT(first, 400u);
  (void)(*a)->Close();
}

TEST(AnyTLSOutbound, Options) {
  struct Case {
    std::string yaml;
    std::string addr, sni;
    bool udp;
    std::chrono::seconds timeout;
  } cases[] = {
      {"{name: a, server: a.test, port: 443, password: p}", "a.test:443", "a.test", false, std::chrono::seconds(30)},
      {"{name: a, server: '::1', port: 443, password: p, udp: true, idle-session-timeout: 3}", "[::1]:443", "::1", true,
       std::chrono::seconds(30)},
      {"{name: a, server: a.test, port: 1, sni: b.test, idle-session-timeout: 60, alpn: [h2]}", "a.test:1", "b.test",
       false, std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    auto a = adapterOf(c.yaml);
    ASSERT_TRUE(a) << c.yaml << ": " << a.error().Message();
    EXPECT_EQ((*a)->Addr(), c.addr);
    EXPECT_EQ((*a)->TLSConfig().Host, c.sni);
    EXPECT_EQ((*a)->SupportUDP(), c.udp);
    EXPECT_TRUE((*a)->SupportUOT());
    EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
    EXPECT_EQ((*a)->Client()->Sessions()->IdleSessionTimeout(), c.timeout);
    (void)(*a)->Close();
  }
  EXPECT_FALSE(adapterOf("{name: a, server: a.test, port: 1, ech-opts: {enable: true, config: '!!'}}"));
}

}  // namespace
}  // namespace vantorel::outbound
