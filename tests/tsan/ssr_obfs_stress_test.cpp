// ThreadSanitizer stress of ShadowsocksR connections read and written from two threads:
// random_head and tls1.2_ticket_auth release the data held before the server's answer from the
// reader, through the same Write the writer uses, and the protocol frames above them count each
// direction on its own. Each connection is written from one thread while another reads it (and so
// flushes), with the sockets and the echoing test server on a third: the send state must stay
// under its one lock and the echo must come back whole and in order.

#include <gtest/gtest.h>

#include "protocol/shadowsocksr/outbound.h"
#include "tests/support/ssr_server.h"
#include "tests/support/stress_loops.h"

namespace vantorel::ssr {
namespace {

void runStress(const std::string& obfs, const std::string& protocol, int conns, size_t bytes) {
  testing::StressLoops loops;
  ssrtest::ServerConfig cfg;
  cfg.cipher = "aes-128-ctr";
  cfg.obfs = obfs;
  cfg.protocol = protocol;
  auto server = testing::StressLoops::Run(loops.home, [cfg]() -> Task<std::shared_ptr<ssrtest::Server>> {
    co_return std::make_shared<ssrtest::Server>(co_await asio::this_coro::executor, cfg);
  });

  outbound::ShadowSocksROption o;
  o.Name = "r";
  o.Server = "127.0.0.1";
  o.Port = server->Port();
  o.Password = cfg.password;
  o.Cipher = cfg.cipher;
  o.Obfs = obfs;
  o.Protocol = cfg.protocol;
  auto adapter = outbound::NewShadowSocksR(o);
  ASSERT_TRUE(adapter) << adapter.error().Message();
  auto a = *adapter;

  for (int i = 0; i < conns; ++i) {
    net::ConnPtr c = testing::StressLoops::Run(loops.home, [a]() -> Task<constant::ConnPtr> {
      Context bg = Context::Background();
      constant::Metadata m;
      m.Host = "echo.test";
      m.DstPort = 7;
      auto d = co_await a->DialContext(bg, m);
      co_return d ? *d : nullptr;
    });
    ASSERT_TRUE(c) << obfs << " " << protocol;
    std::mt19937 rng(static_cast<unsigned>(i));
    std::string sent(bytes, '\0');
    for (auto& ch : sent) ch = static_cast<char>(rng());
    // The writer keeps going from its own thread while the reader's first read flushes.
    auto w = asio::co_spawn(loops.writers, testing::WriteInPieces(c, sent, 0, static_cast<unsigned>(i) + 1000, 3000),
                            asio::use_future);
    auto r = asio::co_spawn(
        loops.readers, [c, n = sent.size()]() -> Task<std::string> { co_return co_await net::nettest::ReadN(*c, n); },
        asio::use_future);
    EXPECT_TRUE(w.get()) << obfs << " " << protocol << " connection " << i;
    EXPECT_TRUE(r.get() == sent) << obfs << " " << protocol << " connection " << i;
    testing::StressLoops::Run(loops.home, [c]() -> Task<> {
      (void)c->Close();
      co_return;
    });
  }
  // The server's sockets belong to the home loop: they are closed and let go there.
  testing::StressLoops::Run(loops.home, [&server]() -> Task<> {
    server->Stop();
    server.reset();
    co_return;
  });
}

// The protocol frames above are read and written from the two threads as well: each direction
// keeps its own frame counter and key.
TEST(SSRObfsStressTsan, FlushFromTheReaderWhileWriting) {
  for (std::string obfs : {"random_head", "tls1.2_ticket_auth"}) {
    for (std::string protocol : {"auth_aes128_sha1", "auth_chain_a"}) runStress(obfs, protocol, 8, 256 * 1024);
  }
}

}  // namespace
}  // namespace vantorel::ssr
