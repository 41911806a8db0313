// The stream connection over one QUIC stream: its close is done once, frees a writer blocked on
// flow control, stops reading and ends the stream after the bytes written; its abort resets both
// halves with the protocol's code instead.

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

// Our server on a loopback socket and a connection of ours to it.
struct Loopback {
  net::PacketConnPtr sock;
  ListenerPtr listener;
  ConnectionPtr conn;

  // Empty when the listener or the dial failed (the failure is recorded).
  static Task<std::optional<Loopback>> Dial(const Context& ctx) {
    auto ex = co_await asio::this_coro::executor;
    Loopback lb{quic::iotest::LoopbackUdp(ex), nullptr, nullptr};
    auto l = quic::Listen(lb.sock, quic::iotest::ServerTLS(), std::make_shared<quic::Config>());
    EXPECT_TRUE(l);
    if (!l) co_return std::nullopt;
    lb.listener = *l;
    auto conn = co_await quic::Dial(ctx, quic::iotest::LoopbackUdp(ex), true, lb.sock->LocalAddr(),
                                    quic::iotest::ClientTLS(), std::make_shared<quic::Config>(), false);
    EXPECT_TRUE(conn);
    if (!conn) co_return std::nullopt;
    lb.conn = *conn;
    co_return lb;
  }
  void Close() {
    (void)conn->CloseWithError(0, "");
    (void)listener->Close();
    (void)sock->Close();
  }
};

// Runs body(loopback, ctx) on a loop of its own, with 20 s for all of it.
template <class F>
void OverLoopback(F body) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    if (auto lb = co_await Loopback::Dial(ctx)) {
      co_await body(*lb, ctx);
      lb->Close();
    }
    cancel();
  });
}

TEST(TuicStreamConnTest, CloseOnceFreesABlockedWriterAndEndsTheStream) {
  OverLoopback([&](Loopback& lb, const Context& ctx) -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await lb.conn->OpenStream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    int deferRuns = 0;
    auto sc = NewQuicStreamConn(*s, lb.conn->LocalAddr(), lb.conn->RemoteAddr(), 0, [&] { ++deferRuns; });
    EXPECT_EQ(sc->RemoteAddr(), lb.conn->RemoteAddr());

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
    auto pc = co_await lb.listener->Accept(ctx);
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
  });
}

// An abort fails a write in progress, and the peer finds both halves reset with the code given:
// its read fails with the code (not an end of stream), its write too; another stream of the same
// connection carries on.
TEST(TuicStreamConnTest, AbortResetsBothHalvesWithTheProtocolsCode) {
  OverLoopback([&](Loopback& lb, const Context& ctx) -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto s = co_await lb.conn->OpenStream();
    auto sibling = co_await lb.conn->OpenStream();
    EXPECT_TRUE(s && sibling);
    if (!s || !sibling) co_return;
    int deferRuns = 0;
    auto sc = NewQuicStreamConn(*s, lb.conn->LocalAddr(), lb.conn->RemoteAddr(), 0x10c, [&] { ++deferRuns; });
    std::vector<std::byte> big(16 << 20, std::byte{7});
    auto writeDone = std::make_shared<std::optional<Result<size_t>>>();
    Spawn(ex, [sc, &big, writeDone]() -> Task<> { *writeDone = co_await sc->Write(big); });
    std::array<std::byte, 5> hello{std::byte{'h'}, std::byte{'e'}, std::byte{'l'}, std::byte{'l'}, std::byte{'o'}};
    EXPECT_TRUE(co_await (*sibling)->Write(hello));
    auto pc = co_await lb.listener->Accept(ctx);
    EXPECT_TRUE(pc);
    if (!pc) co_return;
    auto ps = co_await (*pc)->AcceptStream(ctx);
    auto psibling = co_await (*pc)->AcceptStream(ctx);
    EXPECT_TRUE(ps && psibling);
    if (!ps || !psibling) co_return;
    std::vector<std::byte> b(64 << 10);
    EXPECT_TRUE(co_await (*ps)->Read(b)) << "some of the upload arrived";

    EXPECT_TRUE(sc->Abort());
    for (int i = 0; i < 200 && !writeDone->has_value(); ++i) co_await Sleep(20ms);
    EXPECT_TRUE(writeDone->has_value() && !writeDone->value()) << "the write in progress failed";
    EXPECT_TRUE(sc->Close()) << "a close after the abort changes nothing";
    EXPECT_EQ(deferRuns, 1);
    Result<size_t> w = size_t{0};
    for (int i = 0; i < 200 && w; ++i) {
      w = co_await (*ps)->Write(hello);
      if (w) co_await Sleep(10ms);
    }
    auto* se = w ? nullptr : w.error().As<StreamError>();
    EXPECT_TRUE(se && se->Code == 0x10c && se->Remote) << (w ? "the write went on" : w.error().Message());
    Result<size_t> r = size_t{0};
    while (r) r = co_await (*ps)->Read(b);
    se = r.error().As<StreamError>();
    EXPECT_TRUE(se && se->Code == 0x10c && se->Remote) << r.error().Message();
    EXPECT_FALSE(r.error().Is(net::ErrEOF()));

    // The sibling's bytes arrive, and its answer goes back.
    auto got = co_await (*psibling)->Read(b);
    EXPECT_TRUE(got && *got == hello.size());
    EXPECT_TRUE(co_await (*psibling)->Write(hello));
    auto back = co_await (*sibling)->Read(b);
    EXPECT_TRUE(back && *back == hello.size());
  });
}

}  // namespace
}  // namespace vantorel::quic
