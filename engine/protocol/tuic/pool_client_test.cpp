// The pool's choice of client: least busy first (newest on a tie), one retry on a fresh client at
// the stream limit, idle retirement by an injected clock, and TCP apart from UDP.

#include "protocol/tuic/pool_client.h"

#include <gtest/gtest.h>

#include "common/asio.h"
#include "constant/metadata.h"
#include "tests/support/mem_conn.h"

namespace vantorel::tuic {
namespace {

using net::nettest::RunTask;
using namespace std::chrono_literals;

// A client whose open count and refusal the test sets; a dial hands out a memory connection.
class FakeClient final : public Client {
 public:
  explicit FakeClient(asio::any_io_executor ex, bool udp) : ex_(std::move(ex)), udp(udp) {}
  void Close() override { closed = true; }
  Task<Result<net::ConnPtr>> DialContext(const Context&, const constant::Metadata&) override {
    dials++;
    if (refuse) co_return Fail(ErrTooManyOpenStreams());
    co_return net::ConnPtr(std::make_shared<transporttest::MemConn>(ex_));
  }
  VisitTime LastVisited() const override { return visited; }
  Task<Result<net::PacketConnPtr>> ListenPacket(const Context&, const constant::Metadata&) override {
    dials++;
    co_return Fail(Error::New("no packets here"));
  }
  int64_t OpenStreams() const override { return open; }
  void SetLastVisited(VisitTime t) override { visited = t; }

  asio::any_io_executor ex_;
  bool udp;
  int64_t open = 0;
  bool refuse = false;
  bool closed = false;
  int dials = 0;
  VisitTime visited{};
};

struct Pool {
  asio::io_context io;
  VisitTime now = VisitTime() + 100h;
  std::vector<std::shared_ptr<FakeClient>> made;
  std::shared_ptr<PoolClient> pool = std::make_shared<PoolClient>(
      [this](bool udp) {
        auto c = std::make_shared<FakeClient>(io.get_executor(), udp);
        made.push_back(c);
        return c;
      },
      [this] { return now; });

  bool Dial() {
    return bool(RunTask(io, [&]() -> Task<Result<net::ConnPtr>> {
      co_return co_await pool->DialContext(Context::Background(), constant::Metadata{});
    }));
  }
};

TEST(TuicPool, LeastBusyNewestFirst) {
  Pool p;
  ASSERT_TRUE(p.Dial());
  p.made[0]->open = 5;
  ASSERT_TRUE(p.Dial());  // the only client is busy, but there is no other: still it
  EXPECT_EQ(p.made.size(), 1u);
  // Three clients with 5, 2 and 2 open (the last made is the newest).
  p.made[0]->refuse = true;
  ASSERT_TRUE(p.Dial());  // refused: a fresh client takes it
  ASSERT_EQ(p.made.size(), 2u);
  p.made[0]->refuse = false;
  p.made[1]->refuse = true;
  ASSERT_TRUE(p.Dial());
  ASSERT_EQ(p.made.size(), 3u);
  p.made[1]->refuse = false;
  p.made[1]->open = 2;
  p.made[2]->open = 2;
  for (auto& c : p.made) c->dials = 0;
  ASSERT_TRUE(p.Dial());
  EXPECT_EQ(p.made[2]->dials, 1);
  EXPECT_EQ(p.made[1]->dials, 0);
  // A second refusal (by the fresh client too) is returned, and neither client the failed dial
  // made stays: kept, each would hold a QUIC connection and its socket.
  p.made[2]->open = 0;
  p.made[2]->refuse = true;
  p.made.clear();
  p.pool = std::make_shared<PoolClient>([&](bool udp) {
    auto c = std::make_shared<FakeClient>(p.io.get_executor(), udp);
    c->refuse = true;
    p.made.push_back(c);
    return c;
  });
  EXPECT_FALSE(p.Dial());
  ASSERT_EQ(p.made.size(), 2u);
  EXPECT_TRUE(p.made[0]->closed && p.made[1]->closed);
  EXPECT_TRUE(p.pool->Clients(false).empty());
}

TEST(TuicPool, IdleClientsRetireAfterHalfAnHour) {
  Pool p;
  ASSERT_TRUE(p.Dial());
  p.made[0]->refuse = true;
  ASSERT_TRUE(p.Dial());
  p.made[1]->refuse = true;
  ASSERT_TRUE(p.Dial());
  ASSERT_EQ(p.made.size(), 3u);
  for (auto& c : p.made) c->refuse = false;
  p.made[1]->visited = p.now - 29min;
  p.made[0]->visited = p.now - 31min;
  p.made[2]->open = 1;  // busy: never retired, and not chosen
  ASSERT_TRUE(p.Dial());
  EXPECT_TRUE(p.made[0]->closed);
  EXPECT_FALSE(p.made[1]->closed);
  EXPECT_FALSE(p.made[2]->closed);
  EXPECT_EQ(p.pool->Clients(false).size(), 2u);
  // Exactly 30 minutes is not more than 30 minutes.
  p.made[2]->open = 0;
  p.made[2]->visited = p.now;
  p.made[1]->visited = p.now - 30min;
  ASSERT_TRUE(p.Dial());
  EXPECT_FALSE(p.made[1]->closed);
}

TEST(TuicPool, TcpAndUdpNeverShareAClient) {
  Pool p;
  ASSERT_TRUE(p.Dial());
  auto r = RunTask(p.io, [&]() -> Task<Result<net::PacketConnPtr>> {
    co_return co_await p.pool->ListenPacket(Context::Background(), constant::Metadata{});
  });
  EXPECT_FALSE(r);
  ASSERT_EQ(p.made.size(), 2u);
  EXPECT_FALSE(p.made[0]->udp);
  EXPECT_TRUE(p.made[1]->udp);
  // The UDP client's session failed, so it went; the TCP client that served stays.
  EXPECT_TRUE(p.made[1]->closed);
  EXPECT_TRUE(p.pool->Clients(true).empty());
  EXPECT_EQ(p.pool->Clients(false).size(), 1u);
  EXPECT_FALSE(p.made[0]->closed);
}

}  // namespace
}  // namespace vantorel::tuic
