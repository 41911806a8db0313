// Each named controller installed on both ends of a real QUIC connection over loopback: a
// 2 MiB stream each way arrives intact.

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "tests/support/net_util.h"
#include "transport/congestion/controller.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/listener.h"
#include "transport/quic/quic.h"

namespace vantorel::congestion::io_test {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

// Both ends get the same controller, so each direction of the echo is sent under the one being
// tested.
TEST(CongestionControllerIoTest, NamedControllersCarryAStream) {
  for (const char* name : {"cubic", "new_reno", "bbr_kelm_v1"}) {
    SCOPED_TRACE(name);
    asio::io_context io;
    RunTask(io, [name]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      auto cfg = std::make_shared<quic::Config>();
      auto srvSock = quic::iotest::LoopbackUdp(ex);
      auto l = quic::Listen(srvSock, quic::iotest::ServerTLS(), cfg);
      CO_ASSERT_TRUE(l);
      quic::ListenerPtr listener = *l;
      // The server runs as its own coroutine because accepting and dialing must make progress
      // together. Its failures just end it; the client's assertions are what report them.
      Spawn(ex, [listener, cfg, name]() -> Task<> {
        auto c = co_await listener->Accept(Context::Background());
        if (!c) co_return;
        // Installed before the stream is accepted, so the echoed data is sent under it. A cwnd of
        // 0 selects 32 packets, 40,960 bytes with the unset packet size.
        SetCongestionController(**c, name, 0, "", *cfg);
        auto s = co_await (*c)->AcceptStream(Context::Background());
        if (!s) co_return;
        co_await quic::iotest::EchoStream(*s);
      });

      // The 30 s limit covers the dial alone; the stream calls below use the background context.
      auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
      auto c = co_await quic::Dial(ctx, quic::iotest::LoopbackUdp(ex), true, srvSock->LocalAddr(),
                                   quic::iotest::ClientTLS(), cfg, false);
      cancel();
      CO_ASSERT_TRUE(c);
      quic::ConnectionPtr conn = *c;
      SetCongestionController(*conn, name, 0, "", *cfg);
      auto s = co_await conn->OpenStreamSync(Context::Background());
      CO_ASSERT_TRUE(s);
      // About 51 initial windows, so the transfer cannot finish without acknowledgements freeing
      // the window again and again.
      std::vector<std::byte> data(2 << 20);
      // i * 7 alone repeats every 256 bytes; the second term shifts the pattern every 1,021, so a
      // displaced block shows up: byte 0 is 0 but byte 1,024 is 1.
      for (size_t i = 0; i < data.size(); ++i) data[i] = std::byte(uint8_t(i * 7 + i / 1021));
      auto w = co_await (*s)->Write(data);
      CO_ASSERT_TRUE(w);
      (void)(*s)->CloseWrite();
      auto back = co_await quic::iotest::ReadAll(**s);
      CO_ASSERT_TRUE(back);
      EXPECT_TRUE(*back == data);
      (void)conn->CloseWithError(0, "");
      (void)listener->Close();
      (void)srvSock->Close();
    });
  }
}

}  // namespace
}  // namespace vantorel::congestion::io_test
