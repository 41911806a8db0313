#include "component/dialer/dialer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/platform/socket.h"
#include "common/sync.h"
#include "component/dialer/sys.h"
#include "component/dialer/tfo.h"
#include "tests/support/net_util.h"

namespace vantorel::dialer {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using net::nettest::Str;
using ::testing::HasSubstr;

// Answers from fixed tables and counts which look-up was asked.
class FakeResolver final : public resolver::Resolver {
 public:
  // Read with operator[], so a host that is not listed resolves to an empty list, not to an error.
  std::map<std::string, resolver::IPs> answers;
  // Once set, every look-up fails with this error, whatever the table holds.
  std::optional<Error> fail;
  std::vector<std::string> calls;

  Task<Result<resolver::IPs>> LookupIP(const Context&, std::string host) override { return answer("all", host, 0); }
  Task<Result<resolver::IPs>> LookupIPv4(const Context&, std::string host) override { return answer("v4", host, 4); }
  Task<Result<resolver::IPs>> LookupIPv6(const Context&, std::string host) override { return answer("v6", host, 6); }
  bool Invalid() const override { return true; }

 private:
  // Takes its strings by value: the LookupIP functions return this task without awaiting it, so
  // their own `host` is gone once they have returned. The call is recorded before the failure
  // check, so failed look-ups count too.
  Task<Result<resolver::IPs>> answer(std::string kind, std::string host, int family) {
    calls.push_back(kind);
    if (fail) co_return Fail(*fail);
    resolver::IPs out;
    for (const auto& ip : answers[host]) {
      // Family 0 keeps everything. For 6 the left side of the comparison is false, so the
      // addresses that are not IPv4 remain.
      if (family == 0 || (family == 4) == ip.Is4()) out.push_back(ip);
    }
    co_return out;
  }
};

// Dereferences without a check; a malformed literal is undefined behaviour, not a test failure.
IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

// Option lists built outside coroutine expressions (brace lists there trip the compiler).
template <class... O>
std::vector<Option> Opts(O... o) {
  return {Option(std::move(o))...};
}

// Resets the process-wide settings each test may touch.
class DialerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetTcpConcurrent(false);
    GlobalInterfaceName().Store("");
    GlobalInterfaceFinder().Store(nullptr);
    GlobalRoutingMark().store(0);
    // InputErrors depends on this state: its "tcp6" row expects IPv6 to be disabled.
    resolver::SetDisableIPv6(true);
  }
  asio::io_context io;
};

// A loopback listener whose accept queue is full: further connection requests are dropped, so a
// dial to it stays pending.
struct Blackhole {
  int listener = -1;
  int filler = -1;
  // Stays 0 when bind or listen fails, so tests check for a port above 0 before they rely on the
  // hole.
  uint16_t port = 0;

  explicit Blackhole(const char* addr = "127.0.0.1", uint16_t wantPort = 0) {
    auto ep = AddrPort{ip(addr), wantPort}.Tcp();
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Linux lets one finished connection into a queue with backlog 0, so a single filler is enough
    // to fill it.
    if (::bind(listener, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(listener, 0) != 0) return;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    // Read back from the socket, because with wantPort 0 the kernel picks the port.
    port = ntohs(sa.sin_port);
    // This connect blocks until the handshake is done, so the only place in the queue is taken
    // before the constructor returns. The filler must stay unaccepted for as long as the hole is
    // needed.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&sa), len);
  }
  ~Blackhole() {
    ::close(filler);
    ::close(listener);
  }
};

// Sockets of this process in SYN_SENT towards 127.0.0.1:port.
int synSentTo(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  // Skips the column headings.
  std::getline(f, line);
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    // State 02 is SYN_SENT: the request is out and no answer has come back.
    if (remote == want && state == "02") ++n;
  }
  return n;
}

TEST_F(DialerTest, DialsLoopbackByAddressAndByName) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  RunTask(io, [&]() -> Task<> {
    for (std::string host : {"127.0.0.1", "localhost"}) {
      auto c = co_await DialContext(Context::Background(), "tcp", host + ":" + port);
      CO_ASSERT_TRUE(c.has_value());
      auto peer = co_await acc.async_accept(asio::use_awaitable);
      EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + port);
      EXPECT_EQ((*c)->LocalAddr().ap.port, peer.remote_endpoint().port());
      // Process-wide keep-alive settings apply (defaults: 15 s idle and interval).
      auto ka = platform::ReadKeepAlive((*c)->NativeHandle());
      CO_ASSERT_TRUE(ka.has_value());
      EXPECT_TRUE(ka->on);
      EXPECT_EQ(ka->idleSeconds, 15);
      int nodelay = 0;
      socklen_t len = sizeof nodelay;
      ::getsockopt((*c)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      EXPECT_EQ(nodelay, 1);
      // Opened non-blocking and closed on exec: a program the core starts does not keep it open.
      EXPECT_TRUE(::fcntl((*c)->NativeHandle(), F_GETFL) & O_NONBLOCK);
      EXPECT_TRUE(::fcntl((*c)->NativeHandle(), F_GETFD) & FD_CLOEXEC);
      // The socket works as Asio keeps it: bytes both ways.
      CO_ASSERT_TRUE((co_await (*c)->Write(Bytes("ping"))).has_value());
      std::array<char, 4> got{};
      size_t read = co_await asio::async_read(peer, asio::buffer(got), asio::use_awaitable);
      CO_ASSERT_EQ(read, got.size());
      EXPECT_EQ(std::string(got.data(), got.size()), "ping");
      co_await asio::async_write(peer, asio::buffer("pong", 4), asio::use_awaitable);
      std::array<std::byte, 4> back{};
      auto n = co_await (*c)->Read(back);
      CO_ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, 4u);
      (void)(*c)->Close();
    }
  });
}

TEST_F(DialerTest, RefusedPortReportsTheSystemError) {
  uint16_t port;
  {
    // Binding to port 0 and closing again at the end of the block yields a port on which nobody
    // listens.
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    port = acc.local_endpoint().port();
  }
  RunTask(io, [&]() -> Task<> {
    auto c = co_await DialContext(Context::Background(), "tcp", "127.0.0.1:" + std::to_string(port));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
    // The system error code must stay recognisable beneath the added text, so that callers can
    // test for it without parsing the message.
    EXPECT_TRUE(c.error().Is(std::error_code(ECONNREFUSED, std::system_category())));
  });
}

TEST_F(DialerTest, InputErrors) {
  auto fake = std::make_shared<FakeResolver>();
  // A look-up that succeeds with no addresses, as opposed to one that fails: it gives "no ip
  // address" without the "dns resolve failed" prefix.
  fake->answers["empty.test"] = {};
  static const Error& boom = *new Error(Error::New("boom"));
  struct Case {
    std::string network, address;
    std::shared_ptr<FakeResolver> r;
    std::string want;
  };
  // The rows stop at different stages: splitting the address, the look-up and the network name.
  // Literal addresses pass through the family check as well, so [::1] over "tcp4" reports a
  // version error with the resolver's prefix although no name was looked up.
  std::vector<Case> cases = {
      {"tcp", "127.0.0.1", nullptr, "address 127.0.0.1: missing port in address"},
      {"tcp", "empty.test:80", fake, "no ip address"},
      {"tcp4", "empty.test:80", fake, "no ip address"},
      {"ip", "127.0.0.1:80", nullptr, "invalided network stack"},
      {"tcp4", "[::1]:80", nullptr, "dns resolve failed: ip version error"},
      // IPv6 stays off until a configuration turns it on.
      {"tcp6", "[::1]:80", nullptr, "dns resolve failed: ipv6 disabled"},
  };
  RunTask(io, [&]() -> Task<> {
    for (auto& c : cases) {
      std::vector<Option> opts;
      if (c.r) opts.push_back(WithResolver(c.r));
      auto r = co_await DialContext(Context::Background(), c.network, c.address, opts);
      EXPECT_FALSE(r.has_value()) << c.address;
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.want) << c.network << " " << c.address;
      }
    }
    fake->fail = boom;
    auto r = co_await DialContext(Context::Background(), "tcp", "x.test:80", Opts(WithResolver(fake)));
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "dns resolve failed: boom");
    // The cause must survive the prefix that the dialer puts before it.
    EXPECT_TRUE(r.error().Is(boom));
  });
}

TEST_F(DialerTest, CancelInterruptsPendingDialAndClosesSocket) {
  Blackhole hole;
  ASSERT_GT(hole.port, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Gives the dial 200 ms to send its connection request before the handler looks for it and
  // cancels.
  asio::steady_timer t(io, std::chrono::milliseconds(200));
  t.async_wait([&, cancel = cancel](error_code) {
    EXPECT_EQ(synSentTo(hole.port), 1);  // the dial is really waiting on the handshake
    cancel();
  });
  RunTask(io, [&, ctx = ctx]() -> Task<> {
    auto c = co_await DialContext(ctx, "tcp", "127.0.0.1:" + std::to_string(hole.port));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrCanceled())) << c.error().Message();
  });
  // The dial must close its socket when cancelled; one left open would still be listed here,
  // retrying its handshake.
  EXPECT_EQ(synSentTo(hole.port), 0);

  // A deadline ends the dial the same way.
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  // The hole is still full, so only the 100 ms deadline can end this dial. The error must name the
  // deadline, not a cancellation.
  RunTask(io, [&, dctx = dctx]() -> Task<> {
    auto c = co_await DialContext(dctx, "tcp4", "127.0.0.1:" + std::to_string(hole.port));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded())) << c.error().Message();
  });
  dcancel();
  EXPECT_EQ(synSentTo(hole.port), 0);
}

TEST_F(DialerTest, ConcurrentDialTakesTheFastestAddress) {
  // 127.0.0.1 drops connection requests; .2 and .3 accept on the same port.
  Blackhole hole;
  ASSERT_GT(hole.port, 0);
  // Every 127.x.x.x address is local on Linux, and different addresses can share a port, so these
  // two can listen on the hole's port number.
  asio::ip::tcp::acceptor a2(io, {asio::ip::make_address("127.0.0.2"), hole.port});
  asio::ip::tcp::acceptor a3(io, {asio::ip::make_address("127.0.0.3"), hole.port});
  auto fake = std::make_shared<FakeResolver>();
  fake->answers["three.test"] = {ip("127.0.0.1"), ip("127.0.0.2"), ip("127.0.0.3")};
  SetTcpConcurrent(true);
  RunTask(io, [&]() -> Task<> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto c = co_await DialContext(ctx, "tcp4", "three.test:" + std::to_string(hole.port), Opts(WithResolver(fake)));
    cancel();
    CO_ASSERT_TRUE(c.has_value());
    auto host = (*c)->RemoteAddr().ap.addr.String();
    // Both listeners answer at about the same time, so either may win.
    EXPECT_TRUE(host == "127.0.0.2" || host == "127.0.0.3") << host;
    EXPECT_EQ(fake->calls, std::vector<std::string>{"v4"});
  });
}

TEST_F(DialerTest, SingleStackOptionRestrictsLookupAndNetwork) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  auto port = std::to_string(acc.local_endpoint().port());
  auto fake = std::make_shared<FakeResolver>();
  // The IPv6 address is listed first, so a dial that simply took the first answer would go to the
  // wrong family.
  fake->answers["dual.test"] = {ip("::1"), ip("127.0.0.1")};
  std::vector<std::string> seen;
  auto custom = std::make_shared<NetDialerFunc>(
      [&](const Context&, std::string network, std::string address) -> Task<Result<net::ConnPtr>> {
        seen.push_back(network + " " + address);
        // One end of an in-memory pipe serves as the connection; the test moves no data through
        // it, so the other end is dropped.
        auto [a, b] = net::Pipe(co_await asio::this_coro::executor);
        (void)b;
        co_return net::ConnPtr(a);
      });
  RunTask(io, [&]() -> Task<> {
    auto c = co_await DialContext(Context::Background(), "tcp", "dual.test:" + port,
                                  Opts(WithResolver(fake), WithOnlySingleStack(true)));
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->RemoteAddr().String(), "127.0.0.1:" + port);
    EXPECT_EQ(fake->calls, std::vector<std::string>{"v4"});
    // A NetDialer of its own dials by itself: no interface binding (this name does not exist),
    // no Fast Open.
    auto d = co_await DialContext(Context::Background(), "udp", "10.1.2.3:53",
                                  Opts(WithInterface("no-such-if0"), WithTFO(true), WithNetDialer(custom)));
    CO_ASSERT_TRUE(d.has_value());
    // The custom dialer is called once and gets the network and address just as they were passed
    // in.
    EXPECT_EQ(seen, std::vector<std::string>{"udp 10.1.2.3:53"});
  });
}

TEST_F(DialerTest, OptionsApplyInOrder) {
  DialOptions base;
  base.RoutingMark = 9;
  // WithOption(base) replaces everything before it, so "eth9" and the IPv4 preference are lost and
  // only mark 9 remains. WithPreferIPv6 then sets 6. The nested list runs in order too: TFO goes
  // on and off again, and multipath stays on.
  auto d = NewDialer({WithInterface("eth9"), WithPreferIPv4(), WithOption(base), WithPreferIPv6(),
                      WithOptions({WithTFO(true), WithTFO(false), WithMPTCP(true)})});
  EXPECT_EQ(d.Opt.InterfaceName, "");
  EXPECT_EQ(d.Opt.RoutingMark, 9);
  EXPECT_EQ(d.Opt.Prefer, 6);
  EXPECT_FALSE(d.Opt.TFO);
  EXPECT_TRUE(d.Opt.MPTCP);
}

TEST_F(DialerTest, UdpDialAndPacketListener) {
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket server(ex, {asio::ip::address_v4::loopback(), 0});
    auto port = std::to_string(server.local_endpoint().port());
    Dialer d = NewDialer({});
    // An empty option list leaves the record at its defaults, so this takes the same path as the
    // free function with no options.
    auto c = co_await d.DialContext(Context::Background(), "udp", "127.0.0.1:" + port);
    CO_ASSERT_TRUE(c.has_value());
    auto w = co_await (*c)->Write(Bytes("ping"));
    CO_ASSERT_TRUE(w.has_value());
    char buf[16];
    asio::ip::udp::endpoint from;
    auto n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "ping");
    // The reply has to leave from the server's own socket: a connected UDP socket accepts
    // datagrams from its peer alone.
    co_await server.async_send_to(asio::buffer("pong", 4), from, asio::use_awaitable);
    std::byte rb[16];
    auto r = co_await (*c)->Read(rb);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Str(std::span(rb, *r)), "pong");
    (void)(*c)->Close();

    AddrPort none;  // built before the co_await: GCC 12 mishandles brace temporaries inside it
    auto pc = co_await ListenPacket(Context::Background(), "udp", "127.0.0.1:0", none, Opts(WithAddrReuse(true)));
    CO_ASSERT_TRUE(pc.has_value());
    int reuse = 0;
    socklen_t len = sizeof reuse;
    ::getsockopt((*pc)->NativeHandle(), SOL_SOCKET, SO_REUSEPORT, &reuse, &len);
    EXPECT_EQ(reuse, 1);
    auto to = NetAddr::Udp(AddrPort::FromAsio(server.local_endpoint()));
    auto sent = co_await (*pc)->WriteTo(Bytes("hi"), to);
    CO_ASSERT_TRUE(sent.has_value());
    n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(std::string(buf, n), "hi");
    (void)(*pc)->Close();

    // A stream network has no packet socket, so the call must fail.
    auto bad = co_await ListenPacket(Context::Background(), "tcp", ":0", none);
    EXPECT_FALSE(bad.has_value());
  });
}

TEST_F(DialerTest, RoutingMarkAndMultipath) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a routing mark needs root";
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  auto addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  RunTask(io, [&]() -> Task<> {
    // Stored before the dial, because the mark is read while a socket is being set up; sockets
    // that already exist do not change.
    GlobalRoutingMark().store(77);
    auto c = co_await DialContext(Context::Background(), "tcp", addr);
    CO_ASSERT_TRUE(c.has_value());
    int mark = 0;
    socklen_t len = sizeof mark;
    ::getsockopt((*c)->NativeHandle(), SOL_SOCKET, SO_MARK, &mark, &len);
    EXPECT_EQ(mark, 77);
    // The record's own mark wins over the process-wide one.
    auto d = co_await DialContext(Context::Background(), "tcp", addr, Opts(WithRoutingMark(5), WithMPTCP(true)));
    CO_ASSERT_TRUE(d.has_value());
    ::getsockopt((*d)->NativeHandle(), SOL_SOCKET, SO_MARK, &mark, &len);
    EXPECT_EQ(mark, 5);
    // Multipath where the system offers it, plain TCP otherwise: either way the dial works.
    int proto = 0;
    ::getsockopt((*d)->NativeHandle(), SOL_SOCKET, SO_PROTOCOL, &proto, &len);
    // Opens a multipath socket directly to learn what this system offers. A descriptor of 0 or
    // more means the dialled socket must report 262; a negative result means the dial must have
    // fallen back to IPPROTO_TCP.
    int probe = sys::OpenMultipathTCP(AF_INET);
    EXPECT_EQ(proto, probe >= 0 ? 262 : IPPROTO_TCP);
    if (probe >= 0) ::close(probe);
  });
}

TEST_F(DialerTest, FastOpenDialsOnFirstWrite) {
  asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  // The listener needs a Fast Open queue of its own before it can take data that arrives with the
  // connection request.
  int qlen = 16;
  ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_FASTOPEN, &qlen, sizeof qlen);
  // Lets the accept below return would_block at once when no connection is there, instead of
  // stalling the whole test.
  acc.non_blocking(true);
  auto addr = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    auto c = co_await DialContext(Context::Background(), "tcp", addr, Opts(WithTFO(true)));
    CO_ASSERT_TRUE(c.has_value());
    auto conn = *c;
    // Until the first write there is no socket underneath, so there is no upstream, no valid local
    // address and no reader to hand over. The handshake is reported as still to be done.
    EXPECT_TRUE(conn->NeedHandshake());
    EXPECT_TRUE(conn->NeedAdditionalReadDeadline());
    EXPECT_FALSE(conn->ReaderReplaceable());
    EXPECT_EQ(conn->Upstream(), nullptr);
    EXPECT_FALSE(conn->LocalAddr().ap.addr.IsValid());
    // Nothing has been sent: the listener has no connection to accept.
    error_code ec;
    acc.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block);

    // A read started first waits for the write's dial.
    std::string got;
    bool readDone = false;
    // The detached coroutine uses `conn`, `got` and `readDone` by reference, so the loop further
    // down has to see readDone before this scope may end.
    asio::co_spawn(
        ex,
        [&]() -> Task<> {
          std::byte b[16];
          auto r = co_await conn->Read(b);
          if (r) got = Str(std::span(b, *r));
          readDone = true;
        },
        asio::detached);
    std::string payload(100, 'x');
    // This write performs the dial, with the payload handed over as part of it, and must report
    // all 100 bytes as written. It also releases the waiting read.
    auto w = co_await conn->Write(Bytes(payload));
    CO_ASSERT_TRUE(w.has_value());
    EXPECT_EQ(*w, 100u);
    EXPECT_FALSE(conn->NeedHandshake());
    EXPECT_TRUE(conn->ReaderReplaceable());
    CO_ASSERT_TRUE(conn->Upstream() != nullptr);
    // Checked on the inner socket, because the dial would also succeed as an ordinary handshake.
    EXPECT_TRUE(sys::FastOpenConnectEnabled(conn->Upstream()->NativeHandle()));

    acc.non_blocking(false);
    auto peer = co_await acc.async_accept(asio::use_awaitable);
    std::string in(100, '\0');
    co_await asio::async_read(peer, asio::buffer(in), asio::use_awaitable);
    EXPECT_EQ(in, payload);
    co_await asio::async_write(peer, asio::buffer("pong", 4), asio::use_awaitable);
    while (!readDone) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_EQ(got, "pong");

    EXPECT_TRUE(conn->Close().has_value());
    auto after = co_await conn->Write(Bytes("late"));
    CO_ASSERT_FALSE(after.has_value());
    // After Close a write must fail and not start a new dial.
    EXPECT_TRUE(after.error().Is(net::ErrClosedPipe()));

    // Closed before any write: nothing is ever dialled.
    auto d = co_await DialContext(Context::Background(), "tcp", addr, Opts(WithTFO(true)));
    CO_ASSERT_TRUE(d.has_value());
    EXPECT_TRUE((*d)->Close().has_value());
    auto w2 = co_await (*d)->Write(Bytes("x"));
    EXPECT_TRUE(!w2 && w2.error().Is(net::ErrClosedPipe()));
    std::byte b[4];
    auto r2 = co_await (*d)->Read(b);
    EXPECT_TRUE(!r2 && r2.error().Is(net::ErrClosedPipe()));
  });
}

TEST_F(DialerTest, FastOpenDialFailureComesFromWrite) {
  uint16_t port;
  {
    asio::ip::tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    port = acc.local_endpoint().port();
  }
  RunTask(io, [&]() -> Task<> {
    auto addr = "127.0.0.1:" + std::to_string(port);
    // Succeeds although nobody listens on the port, because no connection is attempted yet. The
    // refusal can surface only in the write.
    auto c = co_await DialContext(Context::Background(), "tcp", addr, Opts(WithTFO(true)));
    CO_ASSERT_TRUE(c.has_value());
    auto w = co_await (*c)->Write(Bytes("hello"));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Is(std::error_code(ECONNREFUSED, std::system_category()))) << w.error().Message();
    // A failed dial leaves no connection behind, so the handshake is still outstanding.
    EXPECT_TRUE((*c)->NeedHandshake());
    (void)(*c)->Close();
  });
}

// A connection that only counts how often it was closed.
class CountedConn final : public net::Conn {
 public:
  // The counter is shared with the test, so closes can still be read after the connection itself
  // has been destroyed.
  CountedConn(asio::any_io_executor ex, AddrPort remote, std::shared_ptr<std::atomic<int>> closes)
      : ex_(std::move(ex)), remote_(remote), closes_(std::move(closes)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override {
    closes_->fetch_add(1);
    return {};
  }
  NetAddr LocalAddr() const override { return NetAddr::Tcp(AddrPort{}); }
  NetAddr RemoteAddr() const override { return NetAddr::Tcp(remote_); }
  asio::any_io_executor Executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  AddrPort remote_;
  std::shared_ptr<std::atomic<int>> closes_;
};

// A network whose answer per address the test scripts: how long to hold the dial and whether it
// connects. Held dials wait for Release (or for the context).
class ScriptedNet final : public NetDialer {
 public:
  struct Step {
    bool holdUntilRelease = false;  // else answers at once
    // The address named here must be dialled too and must not wait in turn for this one, or both
    // would wait for ever.
    std::string afterDialOf;        // or answers once this address has been answered
    bool ok = true;
  };
  // An expiry at the far end of the clock never comes, so the timer serves purely as a gate that
  // cancel() opens.
  explicit ScriptedNet(asio::any_io_executor ex) : gate_(ex, asio::steady_timer::time_point::max()) {}
  std::map<std::string, Step> steps;
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  std::set<std::string> answered;

  void Release() {
    // Set before the cancel, which wakes only the dials already waiting; one that starts later
    // sees the flag and does not wait.
    released_ = true;
    gate_.cancel();
  }

  Task<Result<net::ConnPtr>> DialContext(const Context& ctx, std::string, std::string address) override {
    // An address without a step gets the default one: it answers at once and connects.
    auto step = steps[address];
    if (step.holdUntilRelease && !released_) {
      co_await Await(ctx, [&](auto tok) { return gate_.async_wait(tok); });
    }
    while (!step.afterDialOf.empty() && !answered.contains(step.afterDialOf)) {
      co_await Sleep(std::chrono::milliseconds(1));
    }
    // Noted before the outcome is known, so a failed or cancelled dial also lets the next address
    // in the script go ahead.
    answered.insert(address);
    // A cancelled dial yields an error and no connection, so it would not add to `closes`. The
    // expected counts therefore also show whether losing dials are left to finish.
    if (auto err = ctx.Err()) co_return Fail(*err);
    if (!step.ok) co_return Fail(Errorf("dial %s: refused", address));
    co_return net::ConnPtr(
        std::make_shared<CountedConn>(co_await asio::this_coro::executor, *AddrPort::Parse(address), closes));
  }

 private:
  asio::steady_timer gate_;
  bool released_ = false;
};

// The races' decisions with a scripted network: which connection wins, which are closed, and
// which error comes first.
TEST_F(DialerTest, RaceDecisions) {
  auto fake = std::make_shared<FakeResolver>();
  fake->answers["dual.test"] = {ip("10.0.0.1"), ip("fd00::1")};
  fake->answers["three.test"] = {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")};
  resolver::SetDisableIPv6(false);
  using Step = ScriptedNet::Step;
  struct Case {
    const char* name;
    std::string host;
    std::vector<Option> opts;
    bool concurrent;
    std::map<std::string, Step> steps;
    std::string want;    // the winner's address, or the error text
    bool afterTick;      // the winner came at the 300 ms tick
    int closedAtTheEnd;  // connections closed once every held dial is released
  };
  std::vector<Case> cases = {
      {"preferred family held: the other at the tick",
       "dual.test",
       {WithPreferIPv4()},
       false,
       {{"10.0.0.1:53", {.holdUntilRelease = true}}, {"[fd00::1]:53", {}}},
       "[fd00::1]:53",
       true,
       1},
      {"preferred family connects before the tick: the fallback is closed",
       "dual.test",
       {WithPreferIPv4()},
       false,
       {{"10.0.0.1:53", {.afterDialOf = "[fd00::1]:53"}}, {"[fd00::1]:53", {}}},
       "10.0.0.1:53",
       false,
       1},
      {"preferred family fails: the fallback at once",
       "dual.test",
       {WithPreferIPv6()},
       false,
       {{"10.0.0.1:53", {.afterDialOf = "[fd00::1]:53"}}, {"[fd00::1]:53", {.ok = false}}},
       "10.0.0.1:53",
       false,
       0},
      {"no preference: the family that failed last comes first",
       "dual.test",
       {},
       false,
       {{"10.0.0.1:53", {.afterDialOf = "[fd00::1]:53", .ok = false}}, {"[fd00::1]:53", {.ok = false}}},
       "connect failed: dial 10.0.0.1:53: refused\nconnect failed: dial [fd00::1]:53: refused",
       false,
       0},
      {"concurrent: the fastest address, the others closed as they complete",
       "three.test",
       {},
       true,
       {{"10.0.0.1:53", {.holdUntilRelease = true}},
        {"10.0.0.2:53", {.afterDialOf = "10.0.0.3:53"}},
        {"10.0.0.3:53", {}}},
       "10.0.0.3:53",
       false,
       2},
      // Results that arrive together: the one the caller does not take was already waiting to be
      // handed in when the caller returned, and is closed all the same.
      {"concurrent, two addresses answer at once: the one not taken is closed",
       "three.test",
       {},
       true,
       {{"10.0.0.1:53", {}}, {"10.0.0.2:53", {}}, {"10.0.0.3:53", {.holdUntilRelease = true}}},
       "10.0.0.1:53",
       false,
       2},
      {"no preference, both families answer at once: the one not taken is closed",
       "dual.test",
       {},
       false,
       {{"10.0.0.1:53", {}}, {"[fd00::1]:53", {}}},
       "10.0.0.1:53",
       false,
       1},
      {"concurrent, every address fails: errors in order of arrival",
       "three.test",
       {},
       true,
       {{"10.0.0.1:53", {.afterDialOf = "10.0.0.2:53", .ok = false}},
        {"10.0.0.2:53", {.afterDialOf = "10.0.0.3:53", .ok = false}},
        {"10.0.0.3:53", {.ok = false}}},
       "dial 10.0.0.3:53: refused\ndial 10.0.0.2:53: refused\ndial 10.0.0.1:53: refused",
       false,
       0},
  };
  for (auto& c : cases) {
    SetTcpConcurrent(c.concurrent);
    RunTask(io, [&]() -> Task<> {
      auto net = std::make_shared<ScriptedNet>(co_await asio::this_coro::executor);
      net->steps = c.steps;
      auto opts = c.opts;
      opts.push_back(WithResolver(fake));
      opts.push_back(WithNetDialer(net));
      auto start = Clock::now();
      auto r = co_await DialContext(Context::Background(), "tcp", c.host + ":53", opts);
      auto elapsed = Clock::now() - start;
      std::string got = r ? (*r)->RemoteAddr().String() : r.error().Message();
      EXPECT_EQ(got, c.want) << c.name;
      if (c.afterTick) {
        EXPECT_GE(elapsed, std::chrono::milliseconds(250)) << c.name;
      }
      // Let every loser finish and hand in its connection.
      net->Release();
      while (net->answered.size() < c.steps.size()) co_await Sleep(std::chrono::milliseconds(5));
      co_await Sleep(std::chrono::milliseconds(20));
      EXPECT_EQ(net->closes->load(), c.closedAtTheEnd) << c.name;
      if (r) (void)(*r)->Close();
    });
  }
}

}  // namespace
}  // namespace vantorel::dialer
