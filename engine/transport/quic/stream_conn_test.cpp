// The stream connection over one QUIC stream: its close is done once, frees a writer blocked on
// flow control, stops reading and ends the stream after the bytes written.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/stream_conn.h"

namespace vantorel::quic {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

TEST(TuicStreamConnTest, CloseOnceFreesABlockedWriterAndEndsTheStream) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto srvSock = quic::iotest::LoopbackUdp(ex);
    auto l = quic::Listen(srvSock, quic::iotest::ServerTLS(), std::make_shared<quic::Config>());
    EXPECT_TRUE(l);
    if (!l) co_return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto remote = srvSock->LocalAddr();
    auto cfg = std::make_shared<quic::Config>();
    auto tlsc = quic::iotest::ClientTLS();
    auto conn = co_await quic::Dial(ctx, quic::iotest::LoopbackUdp(ex), true, remote, tlsc, cfg, false);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto s = co_await (*conn)->OpenStream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    int deferRuns = 0;
    auto sc = NewQuicStreamConn(*s, (*conn)->LocalAddr(), (*conn)->RemoteAddr(), [&] { ++deferRuns; });
    EXPECT_EQ(sc->RemoteAddr(), (*conn)->RemoteAddr());

    // The peer does not read yet: a large write fills the window and blocks.
    std::vector<std::byte> big(16 << 20, std::byte{7});
    auto writeDone = std::make_shared<std::optional<Result<size_t>>>();
    Spawn(ex, [sc, &big, writeDone]() -> Task<> { *writeDone = co_await sc->Write(big); });
    co_await Sleep(200ms);
    EXPECT_FALSE(writeDone->has_value()) << "the write waits for credit";

    auto first = sc->Close();
    EXPECT_TRUE(first);
    for (int i = 0; i < 200 && !writeDone->has_value(); ++i) co_await Sleep(20ms);
    EXPECT_TRUE(writeDone->has_value() && !writeDone->value()) << "the blocked write returned with an error";
    if (writeDone->has_value() && !writeDone->value()) {
      EXPECT_TRUE(writeDone->value().error().Is(net::ErrDeadlineExceeded())) << writeDone->value().error().Message();
    }
    auto second = sc->Close();
    EXPECT_EQ(bool(first), bool(second));
    EXPECT_EQ(deferRuns, 1) << "the deferred action runs once";
    std::array<std::byte, 16> b;
    auto r = co_await sc->Read(b);
    EXPECT_FALSE(r) << "reading was stopped";
    auto w = co_await sc->Write(std::span(b).first(1));
    EXPECT_FALSE(w);

    // The peer reads what was taken before the close, then the end of the stream.
    auto pc = co_await (*l)->Accept(ctx);
    EXPECT_TRUE(pc);
    if (pc) {
      auto ps = co_await (*pc)->AcceptStream(ctx);
      EXPECT_TRUE(ps);
      if (ps) {
        auto all = co_await quic::iotest::ReadAll(**ps);
        EXPECT_TRUE(all) << (all ? "" : all.error().Message());
        if (all) {
          EXPECT_GT(all->size(), 0u);
          EXPECT_LT(all->size(), big.size());
        }
      }
    }
    cancel();
    (void)(*conn)->CloseWithError(0, "");
    (void)(*l)->Close();
    (void)srvSock->Close();
  });
}

}  // namespace
}  // namespace vantorel::quic
