#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/asio.h"
#include "common/net/udp_conn.h"
#include "common/runtime.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"
#include "transport/quic/socket.h"
#include "transport/quic/token_store.h"

namespace vantorel::quic {
namespace {

using net::nettest::RunTask;

std::vector<std::byte> pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(static_cast<uint8_t>(i * 7 + i / 251));
  return v;
}

// Every datagram of a batch arrives whole and in its own size, whichever side is the plain socket
// (GSO sends, GRO receives split into segments) and whichever goes through a wrapper.
TEST(QuicSocketTest, BatchesArriveAsSeparateDatagrams) {
  struct Case {
    bool nativeSender, nativeReceiver;
  };
  for (auto c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(::testing::Message() << "native sender " << c.nativeSender << " receiver " << c.nativeReceiver);
    asio::io_context io;
    RunTask(io, [c]() -> Task<> {
      auto ex = co_await asio::this_coro::executor;
      net::PacketConnPtr a = iotest::LoopbackUdp(ex), b = iotest::LoopbackUdp(ex);
      if (!c.nativeSender) a = std::make_shared<iotest::Opaque>(a);
      if (!c.nativeReceiver) b = std::make_shared<iotest::Opaque>(b);
      Socket sa(a), sb(b);
      EXPECT_EQ(sa.Native(), c.nativeSender);
      EXPECT_EQ(sb.Native(), c.nativeReceiver);
      // 40 datagrams of 1200 bytes and a last one of 345, then a single one of 77.
      auto data = pattern(40 * 1200 + 345);
      auto single = pattern(77);
      NetAddr to = b->LocalAddr();
      SendBatch batches[] = {{data, 1200, &to}, {single, 0, &to}};
      CO_ASSERT_TRUE(co_await sa.Send(batches));
      std::vector<std::vector<std::byte>> got;
      while (got.size() < 42) {
        auto r = co_await sb.Receive();
        CO_ASSERT_TRUE(r);
        for (auto& d : *r) {
          EXPECT_EQ(d.from, a->LocalAddr());
          got.emplace_back(d.data.begin(), d.data.end());
        }
      }
      CO_ASSERT_EQ(got.size(), 42u);
      for (size_t i = 0; i < 40; ++i) {
        CO_ASSERT_EQ(got[i].size(), 1200u);
        EXPECT_TRUE(std::equal(got[i].begin(), got[i].end(), data.begin() + i * 1200)) << i;
      }
      EXPECT_EQ(got[40], std::vector<std::byte>(data.end() - 345, data.end()));
      EXPECT_EQ(got[41], single);
      (void)sa.Close();
      (void)sb.Close();
    });
  }
}

// A closed socket ends a pending receive; an unreachable destination drops just that datagram.
TEST(QuicSocketTest, CloseEndsReceiveAndUnroutableDatagramsAreDropped) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto a = iotest::LoopbackUdp(ex);
    auto b = iotest::LoopbackUdp(ex);
    Socket sa(a), sb(b);
    auto data = pattern(100);
    NetAddr v6 = NetAddr::Udp(*AddrPort::Parse("[2001:db8::1]:443"));  // a v4 socket cannot send there
    NetAddr to = b->LocalAddr();
    SendBatch batches[] = {{data, 0, &v6}, {data, 0, &to}};
    CO_ASSERT_TRUE(co_await sa.Send(batches));
    auto r = co_await sb.Receive();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1u);
    Spawn(ex, [a]() -> Task<> {
      (void)a->Close();
      co_return;
    });
    auto r2 = co_await sa.Receive();
    CO_ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().Is(net::ErrClosed())) << r2.error().Message();
  });
}

// A socket given back to its owner reads one datagram at a time again (no coalesced receives).
TEST(QuicSocketTest, ReleasedSocketReadsSingleDatagrams) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto a = iotest::LoopbackUdp(ex);
    auto b = iotest::LoopbackUdp(ex);
    Socket sb(b);
    sb.Release();
    Socket sa(a);
    auto data = pattern(20 * 1200);
    NetAddr to = b->LocalAddr();
    SendBatch batch[] = {{data, 1200, &to}};
    CO_ASSERT_TRUE(co_await sa.Send(batch));
    std::vector<std::byte> buf(65536);
    for (int i = 0; i < 20; ++i) {
      auto r = co_await b->ReadFrom(buf);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->first, 1200u);
    }
  });
}

// A plain socket gets large buffers (the default one drops a fast sender's datagrams) and, when
// released, its own sizes back.
TEST(QuicSocketTest, PlainSocketBuffersGrowAndAreGivenBack) {
  asio::io_context io;
  auto udp = iotest::LoopbackUdp(io.get_executor());
  int fd = udp->NativeHandle();
  ASSERT_GE(fd, 0);
  auto size = [fd](int opt) {
    int v = 0;
    socklen_t l = sizeof(v);
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, opt, &v, &l), 0);
    return v;
  };
  const int rcv = size(SO_RCVBUF), snd = size(SO_SNDBUF);
  Socket s(udp);
  for (auto [opt, before] : {std::pair{SO_RCVBUF, rcv}, std::pair{SO_SNDBUF, snd}}) {
    if (::geteuid() == 0) {
      // Root passes the system's limit; the kernel reports twice the size asked for.
      EXPECT_GE(size(opt), 2 * Socket::kSocketBufferBytes) << opt;
    } else {
      EXPECT_GE(size(opt), before) << opt;
    }
  }
  s.Release();
  EXPECT_EQ(size(SO_RCVBUF), rcv);
  EXPECT_EQ(size(SO_SNDBUF), snd);
}

TEST(QuicTokenStoreTest, KeepsNewestTokensOfRecentOrigins) {
  auto s = NewLRUTokenStore(2, 2);
  auto tok = [](uint8_t v) { return Bytes{v}; };
  s->Put("a", tok(1));
  s->Put("a", tok(2));
  s->Put("a", tok(3));  // drops 1
  s->Put("b", tok(4));
  EXPECT_EQ(s->Pop("a"), tok(3));  // newest first; a is now the most recent
  s->Put("c", tok(5));             // drops b, the least recently used
  EXPECT_EQ(s->Pop("b"), std::nullopt);
  EXPECT_EQ(s->Pop("a"), tok(2));
  EXPECT_EQ(s->Pop("a"), std::nullopt);
  EXPECT_EQ(s->Pop("c"), tok(5));
  auto none = NewLRUTokenStore(0, 10);
  none->Put("a", tok(1));
  EXPECT_EQ(none->Pop("a"), std::nullopt);
}

}  // namespace
}  // namespace vantorel::quic
