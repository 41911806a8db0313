#include "component/keepalive/keepalive.h"

#include <gtest/gtest.h>

#include <future>

#include "common/asio.h"
#include "common/platform/socket.h"

namespace vantorel::keepalive {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Process-wide settings: every test leaves them as it found them.
class KeepAliveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetKeepAliveIdle(Duration::zero());
    SetKeepAliveInterval(Duration::zero());
    // This sends the notice as well, so a callback that a test left registered would run here.
    SetDisableKeepAlive(false);
  }
};

TEST_F(KeepAliveTest, LiveSocketGetsSettingsOrDefaults) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acc.local_endpoint());
  auto server = acc.accept();
  int fd = client.native_handle();

  struct Case {
    Duration idle, interval;
    bool off;
    platform::KeepAliveState want;
  } cases[] = {
      {Duration::zero(), Duration::zero(), false, {true, 15, 15, 9}},  // zero means the defaults
      {seconds(30), milliseconds(1500), false, {true, 30, 2, 9}},      // whole seconds, rounded up
      {seconds(30), seconds(5), true, {false, 30, 2, 9}},              // off: only the switch changes
  };
  for (const auto& c : cases) {
    SetKeepAliveIdle(c.idle);
    SetKeepAliveInterval(c.interval);
    SetDisableKeepAlive(c.off);
    TCPKeepAlive(fd);
    auto got = platform::ReadKeepAlive(fd);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->on, c.want.on);
    EXPECT_EQ(got->idleSeconds, c.want.idleSeconds);
    EXPECT_EQ(got->intervalSeconds, c.want.intervalSeconds);
    EXPECT_EQ(got->count, c.want.count);
  }
  TCPKeepAlive(-1);  // no socket: nothing happens
}

TEST_F(KeepAliveTest, DialAndListenConfigurations) {
  SetKeepAliveIdle(seconds(40));
  SetKeepAliveInterval(seconds(7));
  // The 99 s period differs from both settings, so it shows whether SetNetDialer touches that
  // field.
  NetKeepAlive dial{seconds(99), {}};
  SetNetDialer(dial);
  EXPECT_EQ(dial.KeepAlive, seconds(99));  // period untouched while keep-alive is on
  EXPECT_TRUE(dial.Config.Enable);
  EXPECT_EQ(dial.Config.Idle, seconds(40));
  EXPECT_EQ(dial.Config.Interval, seconds(7));
  EXPECT_EQ(dial.Config.Count, 0);

  SetDisableKeepAlive(true);
  // Starts from the enabled dial configuration, so the checks prove that the listen call clears
  // Enable and overwrites the 99 s period.
  NetKeepAlive listen = dial;
  SetNetListenConfig(listen);
  EXPECT_EQ(listen.KeepAlive, Duration(-1));
  EXPECT_FALSE(listen.Config.Enable);

  // A new socket of each configuration gets what the configuration says.
  asio::io_context io;
  asio::ip::tcp::socket on(io, asio::ip::tcp::v4()), off(io, asio::ip::tcp::v4());
  ApplyNetKeepAlive(on.native_handle(), dial);
  // With Enable off and a negative period nothing is written to this socket, and it keeps the
  // state it was created with.
  ApplyNetKeepAlive(off.native_handle(), listen);
  auto a = platform::ReadKeepAlive(on.native_handle());
  auto b = platform::ReadKeepAlive(off.native_handle());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->on);
  EXPECT_EQ(a->idleSeconds, 40);
  EXPECT_EQ(a->intervalSeconds, 7);
  EXPECT_FALSE(b->on);
}

TEST_F(KeepAliveTest, NoticeAnnouncesSwitchUntilClosed) {
  auto seen = std::make_shared<std::promise<bool>>();
  auto handle = DisableKeepAliveNotice().Register([seen](bool v) { seen->set_value(v); });
  SetDisableKeepAlive(true);
  auto f = seen->get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(DisableKeepAlive());
  ASSERT_TRUE(handle->Close());
  ASSERT_TRUE(handle->Close());  // once only
  SetDisableKeepAlive(false);    // would set the promise twice (and throw) if still registered
  EXPECT_FALSE(DisableKeepAlive());
}

}  // namespace
}  // namespace vantorel::keepalive
