// GOST relay: the request and response bytes, the UDP datagrams, and the outbound against a
// small relay server on loopback, plain and inside a single-stream smux session.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/asio.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "inbound/listen.h"
#include "protocol/gost/gost.h"
#include "protocol/gost/outbound.h"
#include "tests/support/hello_shape.h"
#include "tests/support/mem_conn.h"
#include "tests/support/peers.h"
#include "transport/smux/smux.h"
#include "transport/socks5/socks5.h"

namespace vantorel::outbound {
namespace {

using net::nettest::RunTask;
using transporttest::MemConn;

// Writes each byte as two lowercase digits, high nibble first, so the byte 0xbb becomes "bb".
std::string hexOf(std::span<const std::byte> s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (auto c : s) {
    h += d[uint8_t(c) >> 4];
    h += d[uint8_t(c) & 15];
  }
  return h;
}
// Inverse of hexOf: takes two digits at a time, so "05dc" gives the bytes 0x05 and 0xdc. An odd
// last digit is ignored.
std::string unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

TEST(GostRelayWire, Requests) {
  const std::string name = "6578616d706c652e636f6d";  // example.com
  struct Case {
    gost::RelayRequest req;
    std::string want;  // hex, or the error text
  } cases[] = {
      {{gost::kCmdConnect, "example.com:443", false, "", ""},
       "01010017"
       "02000f030b" +
           name +
           "01bb"
           "0400020000"},
      {{gost::kCmdConnect, "example.com:443", true, "", ""},
       "01810017"
       "02000f030b" +
           name +
           "01bb"
           "0400020001"},
      {{gost::kCmdConnect, std::nullopt, false, "", ""},
       "01010005"
       "0400020000"},
      {{gost::kCmdConnect, "[::ffff:1.2.3.4]:80", false, "u", "pw"},
       "01010017"
       "010005"
       "0175"
       "027077"
       "020007"
       "01010203040050"
       "0400020000"},
      {{gost::kCmdConnect, "[2001:db8::1]:80", false, "", ""},
       "0101001b"
       "020013"
       "0420010db8000000000000000000000001"
       "0050"
       "0400020000"},
      {{gost::kCmdConnect, "example.com:443", false, std::string(256, 'u'), ""},
       "gost relay username or password too long"},
      {{gost::kCmdConnect, "example.com:70000", false, "", ""}, "invalid relay target port in \"example.com:70000\""},
      {{gost::kCmdConnect, "example.com", false, "", ""}, "invalid relay target address \"example.com\""},
      {{gost::kCmdConnect, std::string(256, 'a') + ":1", false, "", ""}, "relay target host too long"},
  };
  for (const auto& c : cases) {
    auto r = gost::EncodeRelayRequest(c.req);
    if (r) {
      EXPECT_EQ(hexOf(*r), c.want);
    } else {
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    }
  }
}

TEST(GostRelayWire, ResponsesAndDatagrams) {
  asio::io_context io;
  struct Case {
    std::string wire, err, rest;
  } cases[] = {
      {"01000003aabbcc"
       "7a",
       "", "z"},  // the three feature bytes never reach the caller
      {"02000000", "gost relay bad version: 2", ""},
      {"01090000", "gost relay connect failed with status 0x09 (unknown)", ""},
      {"01020000", "gost relay connect failed with status 0x02 (unauthorized)", ""},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    mem->input = unhex(c.wire);
    auto r = RunTask(io, [&]() -> Task<Result<void>> { co_return co_await gost::ReadRelayResponse(*mem); });
    if (c.err.empty()) {
      EXPECT_TRUE(r);
      EXPECT_EQ(mem->input, c.rest);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // Datagrams: a long one is cut to the buffer and the next read starts at the next datagram.
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input = unhex("05dc") + std::string(1500, 'x') + unhex("0002") + "hi";
  NetAddr target = NetAddr::Udp(*AddrPort::Parse("10.0.0.1:53"));
  auto pc = gost::NewRelayPacketConn(mem, target);
  RunTask(io, [&]() -> Task<> {
    std::vector<std::byte> b(1000);
    auto a = co_await pc->ReadFrom(b);
    EXPECT_TRUE(a && a->first == 1000 && a->second == target);
    auto n = co_await pc->ReadFrom(b);
    EXPECT_TRUE(n && n->first == 2);
    std::vector<std::byte> huge(65536);
    auto w = co_await pc->WriteTo(huge, target);
    EXPECT_EQ(w.error().Message(), "gost relay udp packet too large: 65536");
    auto other = co_await pc->WriteTo(std::span(huge).first(3), NetAddr::Udp(*AddrPort::Parse("10.0.0.2:53")));
    EXPECT_EQ(other.error().Message(), "gost relay udp association is bound to 10.0.0.1:53, got 10.0.0.2:53");
    EXPECT_TRUE(co_await pc->WriteTo(std::span(huge).first(3), target));
  });
  ASSERT_EQ(mem->writes.size(), 1u);
  EXPECT_EQ(mem->writes[0], unhex("0003") + std::string(3, '\0'));
}

// Covers a missing server with a usable port, and a server with a port below and above the range.
// Each must fail on construction, before anything is dialed.
TEST(GostRelayAdapter, ConfigurationErrors) {
  for (auto [server, port] : std::vector<std::pair<std::string, int>>{{"", 1}, {"a", 0}, {"a", 70000}}) {
    GostRelayOption o;
    o.Name = "g";
    o.Server = server;
    o.Port = port;
    auto r = NewGostRelay(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "gost-relay g requires a valid server and port");
  }
}

// A relay server on loopback: answers every request (status `status`) and then echoes, inside
// an smux session when `mux`; the requests it read are kept.
class RelayServer {
 public:
  // Port 0 lets the system pick a free port, which is read back for Port(). The accept loop starts
  // a separate serve() task per connection, so one client does not block the next.
  RelayServer(bool mux, uint8_t status) : acc_(*inbound::Listen("tcp", "127.0.0.1:0")) {
    port_ = acc_.local_endpoint().port();
    Spawn(acc_.get_executor(), [this, mux, status]() -> Task<> {
      for (;;) {
        auto [ec, s] = co_await acc_.async_accept(kUseTuple);
        // Closing the acceptor in the destructor makes the pending accept fail, which ends this
        // loop.
        if (ec) co_return;
        net::ConnPtr c = net::TcpConn::New(std::move(s));
        Spawn(acc_.get_executor(), [this, c, mux, status]() { return serve(c, mux, status); });
      }
    });
  }
  ~RelayServer() { acc_.close(); }
  uint16_t Port() const { return port_; }
  std::vector<std::string> requests;

 private:
  Task<> serve(net::ConnPtr c, bool mux, uint8_t status) {
    // Declared outside the if so that the session stays referenced for as long as its stream is
    // being served.
    smux::SessionPtr session;
    if (mux) {
      session = smux::Session::Server(c, {.Version = 0});
      auto s = co_await session->AcceptStream();
      if (!s) co_return;
      // From here on c is the stream, so the request and the echo run the same way with and
      // without mux.
      c = *s;
    }
    std::byte h[4];
    if (!co_await socks5::ReadFull(*c, h)) co_return;
    // The last two header bytes are the body length, high byte first: 01 01 00 17 calls for 0x17 =
    // 23 more bytes.
    std::vector<std::byte> f((uint8_t(h[2]) << 8) | uint8_t(h[3]));
    if (!co_await socks5::ReadFull(*c, f)) co_return;
    // Stored before the reply goes out, so a client that has received its answer can count on the
    // request being listed.
    requests.push_back(hexOf(h) + hexOf(f));
    std::byte resp[4] = {std::byte{1}, std::byte{status}, std::byte{0}, std::byte{0}};
    (void)co_await c->Write(resp);
    std::byte b[4096];
    // Echoes raw bytes without looking at frames. A UDP datagram therefore comes back with its
    // length prefix intact and reads as a datagram from the target.
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n || !co_await c->Write(std::span(b, *n))) break;
    }
    (void)c->Close();
  }

  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
};

// A TCP connection to example.com:443 through the relay, answered by the server's echo.
Task<> expectEcho(GostRelay& g) {
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.Host = "example.com";
  m.DstPort = 443;
  auto c = co_await g.DialContext(Context::Background(), m);
  EXPECT_TRUE(c) << c.error().Message();
  if (!c) co_return;
  std::string msg = "hello";
  (void)co_await (*c)->Write(std::as_bytes(std::span(msg)));
  std::byte b[16];
  auto n = co_await (*c)->Read(b);
  EXPECT_TRUE(n && *n == 5);
  (void)(*c)->Close();
}

TEST(GostRelayAdapter, TcpAndUdpThroughARelayServer) {
  for (bool mux : {false, true}) {
    RelayServer server(mux, 0);
    GostRelayOption o;
    o.Name = "g";
    o.Server = "127.0.0.1";
    o.Port = server.Port();
    o.Mux = mux;
    o.UDP = true;
    auto g = *NewGostRelay(o);
    EXPECT_EQ(g->ProxyInfo().SMUX, mux);
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      co_await expectEcho(*g);
      std::string msg = "hello";
      std::byte b[16];

      constant::Metadata u;
      u.NetWork = constant::NetWork::UDP;
      u.DstIP = *IPAddr::Parse("127.0.0.1");
      u.DstPort = 53;
      auto pc = co_await g->ListenPacketContext(Context::Background(), u);
      EXPECT_TRUE(pc);
      if (!pc) co_return;
      NetAddr to = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:53"));
      (void)co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to);
      auto r = co_await (*pc)->ReadFrom(b);
      EXPECT_TRUE(r && r->first == 5 && r->second == to);
      (void)(*pc)->Close();
    });
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.requests[0],
              "01010017"
              "02000f030b6578616d706c652e636f6d01bb"
              "0400020000");
    EXPECT_EQ(server.requests[1],
              "0181000f"
              "020007017f0000010035"
              "0400020001");
  }
  RelayServer refusing(false, 2);
  GostRelayOption o;
  o.Name = "g";
  o.Server = "127.0.0.1";
  o.Port = refusing.Port();
  auto g = *NewGostRelay(o);
  asio::io_context io;
  std::string err;
  RunTask(io, [&]() -> Task<> {
    constant::Metadata m;
    m.Host = "example.com";
    m.DstPort = 443;
    auto r = co_await g->DialContext(Context::Background(), m);
    EXPECT_FALSE(r);
    if (!r) err = r.error().Message();
  });
  EXPECT_EQ(err, "g connect error: gost relay connect failed with status 0x02 (unauthorized)");
}

// With `client-fingerprint: chrome` the relay's hello is Chrome's: the first record it sends is
// held by a bare listener and compared with the captured browser; through a real TLS server the
// relay then carries traffic.
TEST(GostRelayAdapter, ChromeFingerprintedHello) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  tls::Bytes record;
  std::thread holder([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    auto readFull = [&](size_t n) {
      size_t at = record.size();
      record.resize(at + n);
      while (at < record.size()) {
        ssize_t got = ::read(fd, record.data() + at, record.size() - at);
        if (got <= 0) return false;
        at += size_t(got);
      }
      return true;
    };
    if (readFull(5)) (void)readFull((size_t(record[3]) << 8) | record[4]);
    ::close(fd);
  });
  GostRelayOption o;
  o.Name = "g";
  o.Server = "127.0.0.1";
  o.Port = ntohs(sa.sin_port);
  o.TLS = true;
  o.SNI = "localhost";  // a browser names no address literal, so the compared hello names a host
  o.SkipCertVerify = true;
  o.ClientFingerprint = "chrome";
  auto g = NewGostRelay(o);
  ASSERT_TRUE(g) << g.error().Message();
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    constant::Metadata m;
    m.Host = "example.com";
    m.DstPort = 443;
    EXPECT_FALSE(co_await (*g)->DialContext(Context::Background(), m));  // the listener hangs up
  });
  holder.join();
  ::close(lfd);
  ASSERT_GT(record.size(), 5u);
  uint8_t type = 0;
  tls::View whole, body;
  ASSERT_TRUE(tls::SplitHandshake(tls::View(record).subspan(5), type, whole, body));
  tls::ClientHelloInfo hello;
  ASSERT_EQ(tls::ParseClientHello(body, hello), nullptr);
  tls::hellotest::ExpectBrowserShape(tls::hellotest::BrowserCaptureOf("chrome"), hello);

  RelayServer server(false, 0);
  auto stunnel = testing::StartStunnel(server.Port());
  if (!stunnel) GTEST_SKIP() << stunnel.skipReason;
  o.Port = stunnel.port;
  auto through = *NewGostRelay(o);
  RunTask(io, [&]() { return expectEcho(*through); });
  ASSERT_EQ(server.requests.size(), 1u);
  EXPECT_EQ(server.requests[0],
            "01010017"
            "02000f030b6578616d706c652e636f6d01bb"
            "0400020000");
}

}  // namespace
}  // namespace vantorel::outbound
