// Interface binding and family racing over real links: the test thread dials from one network
// namespace (links "ha" and "hb") into another (links "pa" and "pb"), both made here.

#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/asio.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "tests/support/net_util.h"
#include "tests/support/netns.h"

namespace vantorel::dialer {
namespace {

using net::nettest::RunTask;

// Parse's result is dereferenced unchecked, so pass only well-formed literals.
IPAddr nsIP(const char* s) { return *IPAddr::Parse(s); }

// Option lists built outside coroutine expressions (brace lists there trip the compiler).
template <class... O>
std::vector<Option> NetnsOpts(O... o) {
  return {Option(std::move(o))...};
}

// Asks the kernel which device the socket is bound to. An unbound socket gives "", a failed query
// gives "?", so a test expecting "" cannot pass on an error.
std::string boundDevice(int fd) {
  char name[IFNAMSIZ] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) return "?";
  return std::string(name, ::strnlen(name, len));
}

// Gives the same name for whatever address it is asked about, and records the addresses so that a
// test can check when the finder was consulted.
class FixedFinder final : public InterfaceFinder {
 public:
  explicit FixedFinder(std::string name) : name_(std::move(name)) {}
  std::string FindInterfaceName(const IPAddr& addr) override {
    asked.push_back(addr);
    return name_;
  }
  std::vector<IPAddr> asked;

 private:
  std::string name_;
};

// Ignores the host name and the context. LookupIP hands back the whole list in its given order;
// the two family look-ups keep that order but drop the other family.
class FixedResolver final : public resolver::Resolver {
 public:
  explicit FixedResolver(resolver::IPs ips) : ips_(std::move(ips)) {}
  Task<Result<resolver::IPs>> LookupIP(const Context&, std::string) override { co_return ips_; }
  Task<Result<resolver::IPs>> LookupIPv4(const Context&, std::string) override { co_return filter(true); }
  Task<Result<resolver::IPs>> LookupIPv6(const Context&, std::string) override { co_return filter(false); }
  bool Invalid() const override { return true; }

 private:
  resolver::IPs filter(bool v4) const {
    resolver::IPs out;
    for (const auto& a : ips_) {
      if (a.Is4() == v4) out.push_back(a);
    }
    return out;
  }
  resolver::IPs ips_;
};

// A blocking connect from the calling thread; the descriptor stays open (-1 on failure).
int connectTo(const AddrPort& ap) {
  auto ep = ap.Tcp();
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class NetnsDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    client_ = nstest::Netns::Create("c");
    server_ = nstest::Netns::Create("s");
    if (!client_ || !server_) GTEST_SKIP() << "`ip netns add` failed";
    const std::string s = server_->Name();
    bool ok =
        client_->Ip("link add ha type veth peer name pa netns " + s) &&
        client_->Ip("link add hb type veth peer name pb netns " + s) && client_->Ip("addr add 10.77.1.1/24 dev ha") &&
        client_->Ip("addr add 10.77.2.1/24 dev hb") && client_->Ip("-6 addr add fd77:1::1/64 dev ha nodad") &&
        client_->Ip("link set ha up") && client_->Ip("link set hb up") && server_->Ip("addr add 10.77.1.2/24 dev pa") &&
        server_->Ip("addr add 10.77.2.2/24 dev pb") && server_->Ip("-6 addr add fd77:1::2/64 dev pa nodad") &&
        server_->Ip("addr add 10.77.9.9/32 dev lo") && server_->Ip("link set pa up") && server_->Ip("link set pb up") &&
        // 10.77.9.9 is reached through ha, unless a socket is bound to hb.
        client_->Ip("route add 10.77.9.9/32 via 10.77.1.2 dev ha metric 10") &&
        client_->Ip("route add 10.77.9.9/32 via 10.77.2.2 dev hb metric 20");
    ASSERT_TRUE(ok) << "namespace set-up failed";
  }

  void TearDown() override {
    SetTcpConcurrent(false);
    GlobalInterfaceName().Store("");
    GlobalInterfaceFinder().Store(nullptr);
    resolver::SetDisableIPv6(true);
    for (int fd : fds_) ::close(fd);
    // The acceptors made by serve() are locals of the test body, so they are gone before the
    // context they refer to is destroyed here.
    io.reset();
    // The interface table may have been read inside the client namespace.
    iface::FlushCache();
  }

  // Takes over the descriptor until TearDown and passes -1 through, so it can wrap a call inside
  // an assertion.
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // A listener inside the server namespace, accepted from io.
  std::unique_ptr<asio::ip::tcp::acceptor> serve(const char* addr, uint16_t port, int backlog = 16) {
    // A socket stays in the namespace it was created in, so this listener can be accepted from
    // while the test thread is in the other one.
    int fd = server_->ListenTCP({nsIP(addr), port}, backlog);
    if (fd < 0) return nullptr;
    auto a = std::make_unique<asio::ip::tcp::acceptor>(*io);
    a->assign(nsIP(addr).Is4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd);
    return a;
  }

  std::unique_ptr<nstest::Netns> client_, server_;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::vector<int> fds_;
};

// A namespace of a test process that is gone, with a peer still inside, is deleted with its peer
// by the next test that makes one; a namespace of a process that runs is kept. (The names here take
// a prefix of their own: another test process's sweep of "vdial-" would take the gone one first.)
TEST(NetnsLeftovers, OnlyThoseOfGoneProcessesAreDeletedWithTheirPeers) {
  if (auto why = nstest::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  std::string dead = "vsweep-leftover-" + std::to_string(gone) + "-0";
  std::string alive = "vsweep-leftover-" + std::to_string(::getpid()) + "-99";
  ASSERT_TRUE(nstest::Run("ip netns add " + dead));
  ASSERT_TRUE(nstest::Run("ip netns add " + alive));
  pid_t peer = ::fork();
  if (peer == 0) {
    ::execlp("ip", "ip", "netns", "exec", dead.c_str(), "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(peer, 0);
  bool inside = false;
  for (int i = 0; i < 200 && !inside; i++) {
    inside = nstest::Run("ip netns pids " + dead + " | grep -qx " + std::to_string(peer));
    if (!inside) ::usleep(10000);
  }
  ASSERT_TRUE(inside);
  nstest::DeleteLeftovers("vsweep-");
  int status = 0;
  EXPECT_EQ(::waitpid(peer, &status, 0), peer);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(nstest::Run("ip netns pids " + dead));
  EXPECT_TRUE(nstest::Run("ip netns pids " + alive));
  nstest::Run("ip netns del " + alive);
}

TEST_F(NetnsDialerTest, BindsGlobalDestinationsToTheChosenInterface) {
  auto srv = serve("10.77.9.9", 8080);
  ASSERT_TRUE(srv);
  nstest::Enter in(*client_);
  ASSERT_TRUE(in.Ok());
  iface::FlushCache();
  auto hb = std::make_shared<FixedFinder>("hb");
  auto invalid = std::make_shared<FixedFinder>("<invalid>");
  struct Case {
    const char* name;
    std::vector<Option> opts;
    std::string global;
    InterfaceFinderPtr finder;
    std::string want;  // local address and bound device, or the error
  };
  std::vector<Case> cases = {
      {"unbound", {}, "", nullptr, "10.77.1.1 "},
      {"option", {WithInterface("hb")}, "", nullptr, "10.77.2.1 hb"},
      {"process-wide", {}, "hb", nullptr, "10.77.2.1 hb"},
      {"finder", {}, "", hb, "10.77.2.1 hb"},
      {"option beats process-wide", {WithInterface("ha")}, "hb", hb, "10.77.1.1 ha"},
      {"unknown name", {WithInterface("nope0")}, "", nullptr, "interface not found"},
      {"finder without answer", {}, "", invalid, "interface not found"},
  };
  RunTask(*io, [&]() -> Task<> {
    for (auto& c : cases) {
      GlobalInterfaceName().Store(c.global);
      GlobalInterfaceFinder().Store(c.finder);
      auto conn = co_await DialContext(Context::Background(), "tcp", "10.77.9.9:8080", c.opts);
      std::string got;
      if (conn) {
        got = (*conn)->LocalAddr().ap.addr.String() + " " + boundDevice((*conn)->NativeHandle());
        auto peer = co_await srv->async_accept(asio::use_awaitable);
        (void)(*conn)->Close();
      } else {
        got = conn.error().Message();
        if (c.want == "interface not found") {
          EXPECT_TRUE(conn.error().Is(iface::ErrIfaceNotFound()));
        }
      }
      EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(hb->asked, std::vector<IPAddr>{nsIP("10.77.9.9")});
  });

  // Loopback destinations and listeners talking to loopback are never bound, whatever is set.
  GlobalInterfaceFinder().Store(invalid);
  asio::ip::tcp::acceptor lo(*io, {asio::ip::address_v4::loopback(), 0});
  RunTask(*io, [&]() -> Task<> {
    auto loAddr = "127.0.0.1:" + std::to_string(lo.local_endpoint().port());
    auto c = co_await DialContext(Context::Background(), "tcp", loAddr, NetnsOpts(WithInterface("hb")));
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_EQ(boundDevice((*c)->NativeHandle()), "");
    // Arguments built before the co_await: GCC 12 mishandles brace temporaries inside it.
    AddrPort loopback{nsIP("127.0.0.1"), 53}, global{nsIP("10.77.9.9"), 53};
    auto p = co_await ListenPacket(Context::Background(), "udp", "", loopback, NetnsOpts(WithInterface("hb")));
    CO_ASSERT_TRUE(p.has_value());
    EXPECT_EQ(boundDevice((*p)->NativeHandle()), "");
    auto q = co_await ListenPacket(Context::Background(), "udp", "", global, NetnsOpts(WithInterface("hb")));
    CO_ASSERT_TRUE(q.has_value());
    EXPECT_EQ(boundDevice((*q)->NativeHandle()), "hb");
    auto bad = co_await ListenPacket(Context::Background(), "udp", "", global, NetnsOpts(WithInterface("nope0")));
    EXPECT_TRUE(!bad && bad.error().Is(iface::ErrIfaceNotFound()));
  });

  // The ICMP sockets of the TUN inbound bind the same way.
  GlobalInterfaceName().Store("hb");
  int fd = keep(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(ICMPControl(nsIP("10.77.9.9"))("udp4", "10.77.9.9", fd).has_value());
  EXPECT_EQ(boundDevice(fd), "hb");
}

TEST_F(NetnsDialerTest, RacesTheTwoFamilies) {
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> listeners;
  // 7001: both families accept. 7002: IPv4 drops connection requests (full queue), IPv6 accepts.
  // 7003: IPv4 refuses, IPv6 accepts. 7004: both refuse.
  for (auto [addr, port] :
       {std::pair{"10.77.1.2", 7001}, {"fd77:1::2", 7001}, {"fd77:1::2", 7002}, {"fd77:1::2", 7003}}) {
    listeners.push_back(serve(addr, static_cast<uint16_t>(port)));
    ASSERT_TRUE(listeners.back()) << addr << " " << port;
  }
  // With a backlog of 0 Linux still queues one finished connection. The first connectTo below
  // takes that place and nobody accepts it, so later requests to this port get no answer at all,
  // unlike the refusal on 7003.
  auto full = serve("10.77.1.2", 7002, 0);
  ASSERT_TRUE(full);
  nstest::Enter in(*client_);
  ASSERT_TRUE(in.Ok());
  ASSERT_GE(keep(connectTo({nsIP("10.77.1.2"), 7002})), 0);
  // Settles neighbour discovery on the new link, so the first IPv6 handshake is not slowed.
  ASSERT_GE(keep(connectTo({nsIP("fd77:1::2"), 7001})), 0);
  // With IPv6 disabled the dialer would not use the second address, and there would be no race.
  resolver::SetDisableIPv6(false);
  auto both = std::make_shared<FixedResolver>(resolver::IPs{nsIP("10.77.1.2"), nsIP("fd77:1::2")});

  struct Case {
    const char* name;
    uint16_t port;
    std::vector<Option> opts;
    bool concurrent;
    std::string want;  // "4", "6" or the error text
    // True asks for a minimum duration; false checks nothing about time.
    bool afterTick;
  };
  // An empty `want` accepts either family, since on 7001 both can win. On 7002 the preferred IPv4
  // dial hangs, so IPv6 has to wait for the tick; on 7003 IPv4 is refused and IPv6 can be used
  // without it. When both fail, the two errors are joined by a newline.
  std::vector<Case> cases = {
      {"no preference", 7001, {}, false, "", false},
      {"preferred family pending: fallback at the tick", 7002, {WithPreferIPv4()}, false, "6", true},
      {"same, families dialled in parallel", 7002, {WithPreferIPv4()}, true, "6", true},
      {"preferred family refused", 7003, {WithPreferIPv4()}, false, "6", false},
      {"single stack ignores the other family", 7001, {WithOnlySingleStack(false)}, false, "6", false},
      {"both refused: the preferred family's error first",
       7004,
       {WithPreferIPv6()},
       false,
       "connect failed: dial tcp [fd77:1::2]:7004: connect: Connection refused\n"
       "connect failed: dial tcp 10.77.1.2:7004: connect: Connection refused",
       false},
  };
  RunTask(*io, [&]() -> Task<> {
    for (auto& c : cases) {
      SetTcpConcurrent(c.concurrent);
      auto opts = c.opts;
      opts.push_back(WithResolver(both));
      // Bounds each row, so a race that never settles ends as a failure instead of a hang.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      auto start = Clock::now();
      auto conn = co_await DialContext(ctx, "tcp", "race.test:" + std::to_string(c.port), opts);
      auto elapsed = Clock::now() - start;
      if (c.want.size() > 1) {
        EXPECT_FALSE(conn.has_value()) << c.name;
        if (!conn) {
          EXPECT_EQ(conn.error().Message(), c.want) << c.name;
        }
      } else {
        EXPECT_TRUE(conn.has_value()) << c.name << ": " << (conn ? "" : conn.error().Message());
        if (conn && !c.want.empty()) {
          EXPECT_EQ((*conn)->RemoteAddr().ap.addr.Is4() ? "4" : "6", c.want) << c.name;
        }
        if (c.afterTick) {
          // Leaves 50 ms of slack below the 300 ms tick.
          EXPECT_GE(elapsed, std::chrono::milliseconds(250)) << c.name;
        }
        if (conn) (void)(*conn)->Close();
      }
      cancel();
    }
  });
}

}  // namespace
}  // namespace vantorel::dialer
