// The Hysteria2 client against the test-side server on loopback: which controller it installs
// from the server's answer, a server without UDP, and a connection replaced after it ended.

#include <gtest/gtest.h>

#include <atomic>

#include "component/ca/cert_pool.h"
#include "component/ca/config.h"
#include "component/dialer/dialer.h"
#include "protocol/hysteria2/client.h"
#include "tests/support/hysteria2_server.h"
#include "transport/quic/dial.h"

namespace vantorel::hysteria2 {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  ca::testing::TestCert ca = ca::testing::MakeCert("Hysteria2 Client Test CA", "", nullptr, true);
  std::atomic<int> bbr{0};

  Result<ClientPtr> client(const testing::Hysteria2Server& s, uint64_t up) {
    ClientConfig c;
    c.ServerAddress = "127.0.0.1:" + std::to_string(s.Port());
    c.PacketDialer = std::make_shared<dialer::Dialer>();
    c.Password = "hysteria2 test password";
    c.SendBPS = up;
    auto tlsConfig = std::make_shared<tls::Config>();
    tlsConfig->Base.ServerName = "hysteria2.test";
    tlsConfig->Base.NextProtos = {"h3"};
    auto pool = std::make_shared<ca::CertPool>();
    pool->AppendCertsFromPEM(ca.certPEM);
    tlsConfig->Base.RootCAs = pool;
    c.TLSConfig = tlsConfig;
    c.QUICConfig = std::make_shared<quic::Config>();
    c.QuicDial = [](const Context& ctx, std::string address, constant::DialerPtr pd, tls::ConfigPtr t,
                    quic::ConfigPtr q, bool early) -> Task<Result<quic::ConnectionPtr>> {
      auto d = co_await quic::DialQuic(ctx, std::move(address), {}, std::move(pd), std::move(t), std::move(q), early);
      if (!d) co_return Fail(d.error());
      co_return d->second;
    };
    c.InstallBBR = [this](quic::Connection&) { bbr++; };
    return NewClient(std::move(c));
  }
};

TEST(Hysteria2Client, ControllerFromTheServersAnswer) {
  Fixture f;
  testing::Hysteria2Server noLimit({.CA = &f.ca});
  testing::Hysteria2Server autoRate({.RxText = "auto", .CA = &f.ca});
  testing::Hysteria2Server noUDP({.UDP = false, .CA = &f.ca});
  ASSERT_TRUE(noLimit.Ok() && autoRate.Ok() && noUDP.Ok());
  struct Case {
    const char* what;
    const testing::Hysteria2Server* server;
    uint64_t up;
    int bbr;
  } cases[] = {
      {"no upload rate: BBR", &noLimit, 0, 1},
      {"a rate, server without limit: Brutal", &noLimit, 1000000, 0},
      {"a rate, server auto: BBR", &autoRate, 1000000, 1},
  };
  quic::iotest::IoThread io;
  for (auto& c : cases) {
    // The counter is shared by the cases. Without the reset the third case would read 2 instead of
    // 1.
    f.bbr = 0;
    auto cl = f.client(*c.server, c.up);
    ASSERT_TRUE(cl) << c.what;
    io.Run([&]() -> Task<> {
      auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
      // The first session opens and authenticates the connection, so the controller has been
      // chosen by the time this returns.
      auto pc = co_await (*cl)->ListenPacket(ctx);
      // The ASSERT macros contain a plain return, which a coroutine does not allow, hence EXPECT
      // and the separate check before Close.
      EXPECT_TRUE(pc) << c.what << ": " << (pc ? "" : pc.error().Message());
      if (pc) (void)(*pc)->Close();
      cancel();
    });
    EXPECT_EQ(f.bbr.load(), c.bbr) << c.what;
    (*cl)->CloseWithError(Error::New("done"));
  }
  auto cl = f.client(noUDP, 0);
  ASSERT_TRUE(cl);
  io.Run([&]() -> Task<> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto pc = co_await (*cl)->ListenPacket(ctx);
    // The error is read only when there is no session; a session opened by mistake is reported as
    // "listened".
    EXPECT_TRUE(!pc && pc.error().Message() == "UDP disabled by server") << (pc ? "listened" : pc.error().Message());
    cancel();
  });
  (*cl)->CloseWithError(Error::New("done"));
}

}  // namespace
}  // namespace vantorel::hysteria2
