// The hysteria outbound: the settings construction derives from an entry, and the client's
// connection handling against the test-side Hysteria server on loopback.

#include "protocol/hysteria/outbound.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/net/waiters.h"
#include "common/structure/value.h"
#include "component/ca/config.h"
#include "constant/metadata.h"
#include "protocol/tuic/test_support.h"
#include "tests/support/hysteria_server.h"
#include "tests/support/net_util.h"

namespace vantorel::outbound {
namespace {

using namespace std::chrono_literals;

// Builds an outbound from a complete base entry with the keys of `yaml` laid over it, so a case
// names just what it changes. The result goes through the regular proxy decoder, which puts the
// key names under test as well.
Result<std::shared_ptr<Hysteria>> build(const std::string& yaml) {
  auto v = structure::FromYAML("{name: h, type: hysteria, server: example.com, port: 443, up: 10, down: 20}");
  auto extra = structure::FromYAML("{" + yaml + "}");
  if (!v || !extra) return Fail(Error::New("bad yaml"));
  structure::ValueMap m = *v->If<structure::ValueMap>();
  // Set replaces an existing key: "up: 100 Mbps" takes the place of the base entry's 10, while
  // down stays at 20.
  for (const auto& [k, x] : *extra->If<structure::ValueMap>()) m.Set(k, x);
  HysteriaOption opt;
  if (auto r = adapter::ProxyDecoder().Decode(m, &opt); !r) return Fail(r.error());
  return NewHysteria(opt);
}

// Expected rates are in bytes per second. The base entry's up of 10 gives 10,000,000 / 8 =
// 1,250,000 and its down of 20 gives 2,500,000, which is why these two recur in cases that leave
// the rates alone.
TEST(HysteriaOutbound, SettingsFromEntries) {
  struct Case {
    std::string yaml;
    uint64_t send, recv;
    std::string protocol;
    std::chrono::seconds hop;
  } cases[] = {
      {"up: 100 Mbps, down: '200'", 12'500'000, 25'000'000, "udp", 10s},
      {"up: 100 Mbps, down: '200', up-speed: 50", 6'250'000, 25'000'000, "udp", 10s},
      {"down-speed: 8", 1'250'000, 1'000'000, "udp", 10s},
      {"protocol: wechat-video", 1'250'000, 2'500'000, "wechat-video", 10s},
      {"protocol: wechat-video, obfs-protocol: udp", 1'250'000, 2'500'000, "udp", 10s},
      {"hop-interval: 3", 1'250'000, 2'500'000, "udp", 3s},
      {"hop-interval: -5", 1'250'000, 2'500'000, "udp", 1s},
  };
  for (const auto& c : cases) {
    auto h = build(c.yaml);
    ASSERT_TRUE(h) << c.yaml << ": " << h.error().Message();
    const auto& cc = (*h)->ClientConfig();
    EXPECT_EQ(cc.SendBPS, c.send) << c.yaml;
    EXPECT_EQ(cc.RecvBPS, c.recv) << c.yaml;
    EXPECT_EQ(cc.Protocol, c.protocol) << c.yaml;
    EXPECT_EQ(cc.HopInterval, c.hop) << c.yaml;
  }

  // With nothing overridden, these are the defaults. The initial windows are a tenth of the
  // maximum ones, rounded down: 15728640 / 10 = 1572864 and 67108864 / 10 = 6710886.
  auto h = build("");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->TLSConfig().Base.NextProtos, std::vector<std::string>{"hysteria"});
  EXPECT_EQ((*h)->TLSConfig().Base.ServerName, "example.com");
  const auto& q = (*h)->QUICConfig();
  EXPECT_EQ(q.InitialStreamReceiveWindow, 1572864u);
  EXPECT_EQ(q.MaxStreamReceiveWindow, 15728640u);
  EXPECT_EQ(q.InitialConnectionReceiveWindow, 6710886u);
  EXPECT_EQ(q.MaxConnectionReceiveWindow, 67108864u);
  EXPECT_TRUE(q.EnableDatagrams);
  EXPECT_EQ(q.KeepAlivePeriod, std::chrono::nanoseconds(10s));
  EXPECT_EQ((*h)->ClientConfig().Obfuscator, nullptr);

  // The single window key must move both stream windows and leave the connection's maximum at its
  // default.
  h = build("recv-window-conn: 2097152, alpn: [h3], sni: other.test, obfs: key");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->QUICConfig().InitialStreamReceiveWindow, 2097152u);
  EXPECT_EQ((*h)->QUICConfig().MaxStreamReceiveWindow, 2097152u);
  EXPECT_EQ((*h)->QUICConfig().MaxConnectionReceiveWindow, 67108864u);
  EXPECT_EQ((*h)->TLSConfig().Base.NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ((*h)->TLSConfig().Base.ServerName, "other.test");
  EXPECT_NE((*h)->ClientConfig().Obfuscator, nullptr);

  // Authentication: base64 wins over the text; the text otherwise.
  h = build("auth: cHc=, auth-str: text");
  ASSERT_TRUE(h);
  // "cHc=" is base64 for the two bytes "pw", so finding them shows that auth was decoded and
  // preferred to the text.
  EXPECT_EQ((*h)->ClientConfig().Auth, (std::vector<std::byte>{std::byte('p'), std::byte('w')}));
  h = build("auth-str: text");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->ClientConfig().Auth.size(), 4u);

  // An empty `err` means that the build must fail but its message is not compared. The others are
  // matched in full, spelling included, so a changed message has to be changed here too.
  struct Bad {
    std::string yaml, err;
  } bad[] = {
      {"up: '', up-speed: 5", "invaild upload speed: "},
      {"down: nonsense", "invaild download speed: nonsense"},
      {"auth: '***'", ""},
  };
  for (const auto& b : bad) {
    auto r = build(b.yaml);
    ASSERT_FALSE(r) << b.yaml;
    if (!b.err.empty()) {
      EXPECT_EQ(r.error().Message(), b.err) << b.yaml;
    }
  }
}

// Against the test server: ten concurrent first dials share one connection; after Close every dial
// fails with "closed".
TEST(HysteriaOutbound, ConnectionLifecycle) {
  testing::HysteriaServer server;
  ASSERT_TRUE(server.Ok());
  ASSERT_TRUE(ca::AddCertificate(server.CaPem()));
  auto h = build("server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                 ", sni: hysteria.test, auth-str: hysteria auth");
  ASSERT_TRUE(h) << h.error().Message();
  auto proxy = *h;

  asio::io_context io;
  quic::iotest::IoThread backend;
  asio::ip::tcp::acceptor acc(backend.io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t tcpPort = acc.local_endpoint().port();
  asio::co_spawn(
      backend.io,
      [&acc]() -> Task<> {
        for (;;) {
          auto [ec, s] = co_await acc.async_accept(kUseTuple);
          if (ec) co_return;
          Spawn(acc.get_executor(), tuic::testing::EchoConn(net::TcpConn::New(std::move(s))));
        }
      },
      asio::detached);

  auto results = net::nettest::RunTask(io, [proxy, tcpPort]() -> Task<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<std::vector<std::string>>();
    auto wg = std::make_shared<WaitGroup>();
    for (int i = 0; i < 10; ++i) {
      wg->Add();
      Spawn(ex, [proxy, tcpPort, out, wg, i]() -> Task<> {
        constant::Metadata m;
        m.DstIP = *IPAddr::Parse("127.0.0.1");
        m.DstPort = tcpPort;
        auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
        auto c = co_await proxy->DialContext(ctx, m);
        if (!c) {
          out->push_back(c.error().Message());
        } else {
          std::string msg = "echo " + std::to_string(i);
          auto w = co_await (*c)->Write(net::nettest::Bytes(msg));
          std::byte b[64];
          auto r = co_await (*c)->Read(b);
          out->push_back(w && r ? net::nettest::Str({b, *r}) : "io failed");
          (void)(*c)->Close();
        }
        wg->Done();
      });
    }
    co_await wg->Wait();
    co_return *out;
  });
  ASSERT_EQ(results.size(), 10u);
  for (const auto& r : results) EXPECT_EQ(r.rfind("echo ", 0), 0u) << r;
  EXPECT_EQ(server.Connections(), 1u);

  auto after = net::nettest::RunTask(io, [proxy, tcpPort]() -> Task<std::string> {
    (void)proxy->Close();
    constant::Metadata m;
    m.DstIP = *IPAddr::Parse("127.0.0.1");
    m.DstPort = tcpPort;
    auto c = co_await proxy->DialContext(Context::Background(), m);
    co_return c ? std::string("dial succeeded") : c.error().Message();
  });
  EXPECT_EQ(after, "closed");
  net::RunAndWait(backend.io.get_executor(), [&acc] {
    error_code e;
    acc.close(e);
  });
  ca::ResetCertificate();
}

}  // namespace
}  // namespace vantorel::outbound
