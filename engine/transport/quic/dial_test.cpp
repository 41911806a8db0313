#include "transport/quic/dial.h"

#include <gtest/gtest.h>

#include <map>

#include "common/runtime.h"
#include "tests/support/net_util.h"
#include "transport/quic/io_test_support.h"

namespace vantorel::quic {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

// Answers from a prepared table. The general and the IPv4 lookup return the same list and the IPv6
// lookup returns none. A host missing from the table gets an empty list, not an error, since
// operator[] inserts one.
class FixedResolver final : public resolver::Resolver {
 public:
  std::map<std::string, resolver::IPs> answers;
  Task<Result<resolver::IPs>> LookupIP(const Context&, std::string host) override { co_return answers[host]; }
  Task<Result<resolver::IPs>> LookupIPv4(const Context&, std::string host) override { co_return answers[host]; }
  Task<Result<resolver::IPs>> LookupIPv6(const Context&, std::string) override { co_return resolver::IPs{}; }
  bool Invalid() const override { return true; }
};

// Loopback sockets, each remembered with the peer it was opened for.
class RecordingPacketDialer final : public constant::Dialer {
 public:
  std::vector<std::pair<AddrPort, std::shared_ptr<net::UdpConn>>> opened;
  Task<Result<net::ConnPtr>> DialContext(const Context&, std::string, std::string) override {
    co_return Fail(net::ErrNotSupported());
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context&, std::string network, std::string address,
                                                AddrPort rAddrPort) override {
    EXPECT_EQ(network, "udp");
    EXPECT_EQ(address, "");
    auto ex = co_await asio::this_coro::executor;
    auto s = quic::iotest::LoopbackUdp(ex);
    opened.emplace_back(rAddrPort, s);
    co_return net::PacketConnPtr(s);
  }
};

std::vector<dialer::Option> withResolver(resolver::ResolverPtr r) { return {dialer::WithResolver(std::move(r))}; }
std::shared_ptr<tls::Config> dialTLS() { return quic::iotest::ClientTLS(); }

// Two addresses of one name on one port: the first answers with a handshake failure (no common
// protocol), the second completes. The dial returns the second connection and its socket; the
// first attempt's socket is closed.
TEST(DialQuicTest, FailedAttemptFallsThroughToTheNextAddress) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto good = quic::iotest::LoopbackUdp(ex);
    uint16_t port = good->LocalAddr().ap.port;
    asio::ip::udp::socket bs(ex);
    error_code ec;
    bs.open(asio::ip::udp::v4(), ec);
    bs.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), port), ec);
    if (ec) {
      ADD_FAILURE() << "cannot bind 127.0.0.2: " << ec.message();
      co_return;
    }
    auto bad = net::UdpConn::New(std::move(bs));
    auto goodL = quic::Listen(good, quic::iotest::ServerTLS(), nullptr);
    std::vector<std::string> other;
    other.push_back("other");
    auto badL = quic::Listen(bad, quic::iotest::ServerTLS(other), nullptr);
    CO_ASSERT_TRUE(goodL && badL);
    Spawn(ex, [l = *goodL]() -> Task<> { (void)co_await l->Accept(Context::Background()); });

    auto res = std::make_shared<FixedResolver>();
    res->answers["quic.test"] = {*IPAddr::Parse("127.0.0.2"), *IPAddr::Parse("127.0.0.1")};
    auto pd = std::make_shared<RecordingPacketDialer>();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto r =
        co_await DialQuic(ctx, "quic.test:" + std::to_string(port), withResolver(res), pd, dialTLS(), nullptr, true);
    cancel();
    if (!r) ADD_FAILURE() << r.error().Message();
    CO_ASSERT_TRUE(r);
    auto [pc, conn] = *r;
    EXPECT_EQ(conn->RemoteAddr().ap, good->LocalAddr().ap);
    CO_ASSERT_EQ(pd->opened.size(), 2u);
    EXPECT_EQ(pd->opened[0].first.addr.String(), "127.0.0.2");
    EXPECT_EQ(pd->opened[0].second->NativeHandle(), -1);  // closed
    EXPECT_EQ(pc.get(), pd->opened[1].second.get());
    // early without a resumable session: back only once the handshake completed.
    auto [done, stop] = WithCancel(Context::Background());
    stop();
    EXPECT_TRUE(co_await conn->HandshakeComplete(done));
    (void)conn->CloseWithError(0, "");
    (void)(*goodL)->Close();
    (void)(*badL)->Close();
  });
}

TEST(DialQuicTest, CarrierRefusesStreamOperationsAndClosesBoth) {
  asio::io_context io;
  RunTask(io, []() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = quic::iotest::LoopbackUdp(ex);
    auto l = quic::Listen(srv, quic::iotest::ServerTLS(), nullptr);
    CO_ASSERT_TRUE(l);
    auto pc = quic::iotest::LoopbackUdp(ex);
    auto conn = co_await quic::Dial(Context::Background(), pc, true, srv->LocalAddr(), dialTLS(), nullptr, false);
    CO_ASSERT_TRUE(conn);
    auto sconn = co_await (*l)->Accept(Context::Background());
    CO_ASSERT_TRUE(sconn);
    quicNetConn c(*conn, pc);
    std::byte b[4];
    auto rd = co_await c.Read(b);
    CO_ASSERT_FALSE(rd);
    EXPECT_EQ(rd.error().Message(), "should not call Read on quicNetConn");
    auto wr = co_await c.Write(b);
    CO_ASSERT_FALSE(wr);
    EXPECT_EQ(wr.error().Message(), "should not call Write on quicNetConn");
    EXPECT_EQ(c.SetDeadline(net::kNoDeadline).error().Message(), "should not call SetDeadline on quicNetConn");
    EXPECT_EQ(c.SetReadDeadline(net::kNoDeadline).error().Message(), "should not call SetReadDeadline on quicNetConn");
    EXPECT_EQ(c.SetWriteDeadline(net::kNoDeadline).error().Message(),
              "should not call SetWriteDeadline on quicNetConn");
    EXPECT_TRUE(c.Close());
    co_await (*conn)->Ctx().Wait();
    auto* ae = (*conn)->Ctx().Err()->As<quic::ApplicationError>();
    CO_ASSERT_TRUE(ae != nullptr);
    EXPECT_EQ(ae->Code, 0u);
    EXPECT_EQ(pc->NativeHandle(), -1);
    // The close left before the socket closed: the server hears it (not an idle time-out).
    co_await (*sconn)->Ctx().Wait();
    auto* remote = (*sconn)->Ctx().Err()->As<quic::ApplicationError>();
    CO_ASSERT_TRUE(remote != nullptr);
    EXPECT_TRUE(remote->Remote);
    (void)(*l)->Close();
  });
}

}  // namespace
}  // namespace vantorel::quic
