// The mieru server side: Handle on an in-memory session (connect with its metadata, UDP associate
// with SOCKS5 datagrams both ways, bind, a client that goes away, a broken frame), the frame
// parser, the listener's checks, and our mieru outbound end to end through our server (curl and a
// UDP echo through the engine's mixed port, echoed streams), over TCP and over UDP.

#include "protocol/mieru/server.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/log/log.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/structure/value.h"
#include "common/sync.h"
#include "listener/listener.h"
#include "protocol/mieru/outbound.h"
#include "protocol/mieru/segment.h"
#include "tests/support/direct_tunnel.h"
#include "tests/support/echo_check.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"

namespace vantorel::protocol::mieru::servertest {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;

// Takes ints so that characters, small numbers and computed values such as `port >> 8` can stand
// in one list; each is cut to its low 8 bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int c : v) out.push_back(std::byte(c));
  return out;
}

// A session as the service hands it over: the handler's end and the client's end.
struct Session {
  // What a test writes to `client`, the handler reads from `conn`, and the other way round.
  ServerConnPtr conn;
  std::shared_ptr<net::PipeConn> client;
};
// The two addresses differ in host and port on purpose: the local one must turn up as the inbound
// address of the metadata and the remote one as its source, so a swap of the two would show.
Session session(asio::any_io_executor ex) {
  auto [a, b] = net::Pipe(ex, ex);
  auto local = NetAddr::Tcp(*AddrPort::Parse("127.0.0.1:7000"));
  auto remote = NetAddr::Tcp(*AddrPort::Parse("127.0.0.9:5555"));
  return {std::make_shared<ServerConn>(a, "baozi", local, remote), b};
}

// Loops because one Read may bring fewer bytes than asked. On an error or the end of the stream
// the result is simply shorter than n, which a caller notices when it compares the bytes. No
// deadline is set here.
Task<Bytes> readN(net::Conn& c, size_t n) {
  Bytes out(n);
  size_t at = 0;
  while (at < n) {
    auto r = co_await c.Read(std::span(out).subspan(at));
    if (!r) break;
    at += *r;
  }
  out.resize(at);
  co_return out;
}

// Reads until the end of the stream (true) or 10 s.
Task<bool> readsToEnd(net::Conn& c) {
  (void)c.SetReadDeadline(Clock::now() + 10s);
  std::array<std::byte, 256> b;
  for (;;) {
    auto r = co_await c.Read(b);
    // A passed deadline is an error of another kind, so it gives false and the test fails instead
    // of taking a stalled handler for a closed one.
    if (!r) co_return r.error().Is(net::ErrEOF()) || r.error().Is(net::ErrClosedPipe());
  }
}

// Each call has an io_context of its own, so tasks a case has spawned do not carry over to the
// next case.
template <class F>
auto run(F f) {
  asio::io_context io;
  return net::nettest::RunTask(io, std::move(f));
}

// Built outside the coroutines: g++ 12 mishandles braced lists inside them.
ServerRequest udpRequest() { return ServerRequest{3, "", {0, 0, 0, 0}, 0}; }
// The fields are command, host name, raw address and port; with the host left empty, the address
// names the target.
ServerRequest ipRequest(uint8_t cmd) { return ServerRequest{cmd, "", {127, 0, 0, 1}, 80}; }

// Handed to Handle as the listener would, so that InName can be checked in the metadata.
const vantorel::inbound::Additions kAdds = {vantorel::inbound::WithInName("mieru-in")};

// Tasks are spawned as awaitables, not as lambdas with captures: g++ 12 destroys those twice when
// their io_context goes with them still pending.
Task<> handleAndMark(ServerConnPtr conn, constant::TunnelPtr tunnel, std::atomic<bool>* done) {
  // The flag is set only after this returns, so a true flag proves that Handle itself ended and
  // not just that its stream did.
  co_await Handle(std::move(conn), std::move(tunnel), udpRequest(), kAdds);
  *done = true;
}

// Goes through the three forms a target can take: a host name, an IPv4 address mapped into 16
// bytes, and a plain 4-byte address. Both address forms must reach the tunnel as 127.0.0.1.
TEST(MieruHandle, ConnectHandsOverWithMetadata) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  // `host` and `ip` are what the metadata must show; in each case one of them is empty.
  struct Case {
    ServerRequest req;
    std::string host, ip;
  } cases[] = {
      {{1, "localhost", {}, echo.Port()}, "localhost", ""},
      {{1, "", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, echo.Port()}, "", "127.0.0.1"},
      {{1, "", {127, 0, 0, 1}, echo.Port()}, "", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.ip);
    auto got = run([&]() -> Task<std::pair<Bytes, Bytes>> {
      auto s = session(co_await asio::this_coro::executor);
      // Spawned, not awaited: the coroutine has to go on and play the client while Handle runs on
      // the same context.
      Spawn(co_await asio::this_coro::executor, Handle(s.conn, tunnel, c.req, kAdds));
      // Exactly the 10 bytes of the reply are taken, so that the echoed bytes can be read apart
      // from it.
      auto reply = co_await readN(*s.client, 10);
      (void)co_await s.client->Write(net::nettest::Bytes("hi"));
      auto back = co_await readN(*s.client, 2);
      (void)s.client->Close();
      co_return std::pair{reply, back};
    });
    EXPECT_EQ(got.first, B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got.second, B({'h', 'i'}));
    // The tunnel is shared by the cases, so this must be read before the next one runs.
    auto m = tunnel->Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, constant::Type::MIERU);
    EXPECT_EQ(m->Host, c.host);
    // A target given by name has no valid DstIP; it is compared as an empty string.
    EXPECT_EQ(m->DstIP.IsValid() ? m->DstIP.String() : "", c.ip);
    EXPECT_EQ(m->DstPort, echo.Port());
    EXPECT_EQ(m->InUser, "baozi");
    EXPECT_EQ(m->InName, "mieru-in");
    EXPECT_EQ(m->SrcIP.String(), "127.0.0.9");
    EXPECT_EQ(m->SrcPort, 5555);
    EXPECT_EQ(m->InIP.String(), "127.0.0.1");
    EXPECT_EQ(m->InPort, 7000);
  }
}

// Command 2 is SOCKS5's bind and 9 is no SOCKS5 command; both must get a reply first and then the
// end of the stream.
TEST(MieruHandle, BindAndOtherCommandsAreRefusedAndClosed) {
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  for (uint8_t cmd : {2, 9}) {
    auto got = run([&]() -> Task<std::pair<Bytes, bool>> {
      auto s = session(co_await asio::this_coro::executor);
      Spawn(co_await asio::this_coro::executor, Handle(s.conn, tunnel, ipRequest(cmd), kAdds));
      auto reply = co_await readN(*s.client, 10);
      co_return std::pair{reply, co_await readsToEnd(*s.client)};
    });
    // Reply code 7 is SOCKS5's "command not supported"; the rest is as in a success reply.
    EXPECT_EQ(got.first, B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})) << int(cmd);
    EXPECT_TRUE(got.second) << int(cmd);
  }
  // A refused command must not have reached the tunnel at all.
  EXPECT_EQ(tunnel->Count(), 0u);
}

// A frame around a SOCKS5 UDP datagram to 127.0.0.1:port.
Bytes frame(uint16_t port, std::string_view payload) {
  // The SOCKS5 UDP header: two reserved bytes, fragment 0, address type 1, the address, then the
  // port with its high byte first. Port 53 gives 0, 53.
  Bytes pkt = B({0, 0, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xff});
  for (char c : payload) pkt.push_back(std::byte(c));
  // The length counts the datagram with its 10-byte header, but not the frame's own bytes. For the
  // payload "x" it is 11, so the frame is 0, 0, 11, the 11 bytes and 0xff: 15 bytes in all.
  Bytes f = B({0, int(pkt.size() >> 8), int(pkt.size() & 0xff)});
  f.insert(f.end(), pkt.begin(), pkt.end());
  f.push_back(std::byte{0xff});
  return f;
}

// The association is driven from the client's end with raw frames, and Handle must return by
// itself once that end closes.
TEST(MieruHandle, UdpAssociateBothWaysUntilTheClientCloses) {
  testing::UdpEcho echo;
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  std::atomic<bool> handled{false};
  auto got = run([&]() -> Task<std::pair<Bytes, bool>> {
    auto s = session(co_await asio::this_coro::executor);
    Spawn(co_await asio::this_coro::executor, handleAndMark(s.conn, tunnel, &handled));
    auto reply = co_await readN(*s.client, 10);
    // Two datagrams in one write, split across frames on purpose.
    auto f1 = frame(echo.Port(), "one");
    auto f2 = frame(echo.Port(), "second");
    // The first write stops after 5 bytes, the 3 of the frame's head and 2 of the datagram, so the
    // server has to keep a partial frame. The second write brings the rest together with the whole
    // next frame.
    Bytes both = f1;
    both.insert(both.end(), f2.begin(), f2.end());
    (void)co_await s.client->Write(std::span(both).first(5));
    (void)co_await s.client->Write(std::span(both).subspan(5));
    // The echoes come back framed, from the echo's address.
    auto a = co_await readN(*s.client, frame(echo.Port(), "one").size());
    auto b = co_await readN(*s.client, frame(echo.Port(), "second").size());
    // The frames are 17 and 20 bytes long, and if they come back swapped, `a` and `b` do not fall
    // on frame borders. Joined they are the same 37 bytes in either case.
    Bytes echoes = a;
    echoes.insert(echoes.end(), b.begin(), b.end());
    (void)s.client->Close();
    // Handle runs on this context: wait here for it to return.
    for (int i = 0; i < 500 && !handled; i++) co_await Sleep(20ms);
    co_return std::pair{echoes, true};
  });
  auto want1 = frame(echo.Port(), "one"), want2 = frame(echo.Port(), "second");
  // UDP promises no order, so both orders of the two echoes are accepted.
  Bytes either = want1;
  either.insert(either.end(), want2.begin(), want2.end());
  Bytes other = want2;
  other.insert(other.end(), want1.begin(), want1.end());
  EXPECT_TRUE(got.first == either || got.first == other);
  // The wait above allows 500 times 20 ms, about 10 s, before this counts as a failure.
  EXPECT_TRUE(handled) << "Handle returns once the client has closed";
  // At least one hand-over for each of the two datagrams; it also makes sure there is a last one
  // to look at.
  ASSERT_GE(tunnel->Count(), 2u);
  auto m = tunnel->Last();
  EXPECT_EQ(m->Type, constant::Type::MIERU);
  EXPECT_EQ(m->NetWork, constant::NetWork::UDP);
  EXPECT_EQ(m->DstPort, echo.Port());
  EXPECT_EQ(m->InName, "mieru-in");
}

TEST(MieruHandle, BrokenFrameEndsTheAssociation) {
  auto tunnel = std::make_shared<listener::testutil::DirectTunnel>();
  // Each case breaks one thing: the start byte, the end byte, a well-framed datagram of 3 bytes
  // that has no address, and a complete datagram whose fragment number is 1 instead of 0.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"bad start", B({1, 0, 1, 0, 0xff})},
      {"bad end", B({0, 0, 1, 0, 0})},
      {"not a SOCKS5 datagram", B({0, 0, 3, 0, 0, 1, 0xff})},
      {"fragmented", B({0, 0, 10, 0, 0, 1, 1, 127, 0, 0, 1, 0, 80, 0xff})},
  };
  for (const auto& c : cases) {
    bool ended = run([&]() -> Task<bool> {
      auto s = session(co_await asio::this_coro::executor);
      Spawn(co_await asio::this_coro::executor, Handle(s.conn, tunnel, udpRequest(), kAdds));
      (void)co_await readN(*s.client, 10);
      (void)co_await s.client->Write(c.bytes);
      co_return co_await readsToEnd(*s.client);
    });
    EXPECT_TRUE(ended) << c.name;
  }
  // None of the broken frames may have been passed on as a datagram.
  EXPECT_EQ(tunnel->Count(), 0u);
}

// Pins down the parser's three answers: the number of bytes used, 0 when more bytes are needed,
// and an error when the bytes can never become a frame.
TEST(MieruFrames, Parse) {
  std::span<const std::byte> d;
  auto whole = frame(53, "x");
  EXPECT_EQ(*ParseUDPFrame(whole, d), whole.size());
  // The datagram is the frame without its 3 leading bytes and its end byte: 11 of 15 here.
  EXPECT_EQ(d.size(), whole.size() - 4);
  // With just the end byte missing the answer is already "not yet" and not an error; the same
  // holds below for a cut length field and for no input.
  EXPECT_EQ(*ParseUDPFrame(std::span(whole).first(whole.size() - 1), d), 0u);
  EXPECT_EQ(*ParseUDPFrame(std::span(whole).first(2), d), 0u);
  EXPECT_EQ(*ParseUDPFrame({}, d), 0u);
  // A wrong first byte fails at once, without waiting for a length.
  EXPECT_FALSE(ParseUDPFrame(B({7}), d));
  auto bad = whole;
  bad.back() = std::byte{0};
  EXPECT_FALSE(ParseUDPFrame(bad, d));
}

// The text must have a mapping at its top level, as that is what the listener parser is given;
// YAML errors come back as the result.
Result<constant::InboundListenerPtr> parseListener(const std::string& yaml) {
  auto v = structure::FromYAML(yaml);
  if (!v) return Fail(v.error());
  return listener::ParseListener(*v->If<structure::ValueMap>());
}

TEST(MieruListener, ChecksAndAddresses) {
  auto bad = parseListener("{type: mieru, name: m, port: 1, transport: TCP, users: {u: p}, traffic-pattern: '!!'}");
  ASSERT_FALSE(bad);
  // rfind with position 0 tests for a prefix: the decoder's own words after the last colon are
  // left open.
  EXPECT_EQ(bad.error().Message().rfind("failed to build mieru server config: failed to validate mieru option: "
                                        "failed to decode traffic pattern \"!!\": ",
                                        0),
            0u)
      << bad.error().Message();
  auto ok = parseListener(
      "{type: mieru, name: m, listen: 127.0.0.1, port: 1, transport: TCP, users: {u: p}, "
      "traffic-pattern: CCoQARoECAEQCiIYCAMQASoIMDAwMTAyMDMqCDA0MDUwNjA3}");
  ASSERT_TRUE(ok) << ok.error().Message();
  // A port range must turn into one address per port, joined by commas. Listen is never called on
  // these listeners.
  auto udp = parseListener("{type: mieru, name: m, listen: 127.0.0.1, port: '1-3', transport: UDP, users: {u: p}}");
  ASSERT_TRUE(udp) << udp.error().Message();
  EXPECT_EQ((*udp)->Address(), "127.0.0.1:1,127.0.0.1:2,127.0.0.1:3");
}

constexpr const char* kUser = "baozi";
constexpr const char* kPassword = "manlianpenfen";

Result<std::shared_ptr<outbound::Mieru>> clientOf(uint16_t port, const std::string& password,
                                                  const std::string& extra = "", const std::string& transport = "TCP") {
  auto v =
      structure::FromYAML("{name: m, server: 127.0.0.1, port: " + std::to_string(port) + ", transport: " + transport +
                          ", udp: true, username: " + kUser + ", password: " + password + extra + "}");
  if (!v) return Fail(v.error());
  outbound::MieruOption o;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return outbound::NewMieruWithClient(o, NewClient());
}

class MieruServerE2E : public ::testing::Test {
 protected:
  void SetUp() override { start("TCP"); }
  void start(const std::string& transport) {
    if (srv_) {
      EXPECT_TRUE(srv_->Close());
    }
    port_ = testing::FreePort();
    auto l =
        parseListener("{type: mieru, name: srv, listen: 127.0.0.1, port: " + std::to_string(port_) +
                      ", transport: " + transport + ", users: {other: elsewhere, " + kUser + ": " + kPassword + "}}");
    ASSERT_TRUE(l) << l.error().Message();
    srv_ = *l;
    tunnel_ = std::make_shared<listener::testutil::DirectTunnel>();
    auto r = srv_->Listen(tunnel_);
    ASSERT_TRUE(r) << r.error().Message();
  }
  void TearDown() override {
    if (srv_) EXPECT_TRUE(srv_->Close());
  }
  uint16_t port_ = 0;
  constant::InboundListenerPtr srv_;
  std::shared_ptr<listener::testutil::DirectTunnel> tunnel_;
};

TEST_F(MieruServerE2E, CurlAndUdpEchoThroughMixedPort) {
  testing::HttpServer http("from the target");
  testing::UdpEcho echo;
  // Whether or not the client waits for the server's answer, the caller must see the same results.
  for (std::string mode : {"HANDSHAKE_STANDARD", "HANDSHAKE_NO_WAIT"}) {
    SCOPED_TRACE(mode);
    auto a = clientOf(port_, kPassword, ", handshake-mode: " + mode);
    ASSERT_TRUE(a) << a.error().Message();
    testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(adapter::NewProxy(*a));
    // The second round shows that the same outbound can dial again after its first session.
    for (int i = 0; i < 2; ++i) {
      int status = 0;
      auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                       " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                   &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(body, "from the target");
    }
    auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "datagram");
    (void)(*a)->Close();
  }
  auto m = tunnel_->Last();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->InName, "srv");
  bool sawUser = false;
  // One match is enough: it proves that a session was credited to this user and not to "other".
  for (const auto& s : tunnel_->Seen()) sawUser |= s->InUser == kUser;
  EXPECT_TRUE(sawUser);
}

TEST_F(MieruServerE2E, EchoedStreamsAndAWrongPassword) {
  listener::testutil::Server echo(listener::testutil::EchoServe);
  uint16_t echoPort = echo.Port();
  for (std::string extra :
       {std::string(""), std::string(", traffic-pattern: CCoQARoECAEQCiIYCAMQASoIMDAwMTAyMDMqCDA0MDUwNjA3")}) {
    SCOPED_TRACE(extra);
    auto a = clientOf(port_, kPassword, extra);
    ASSERT_TRUE(a) << a.error().Message();
    auto adapter = *a;
    testsupport::ExpectEchoesIntact(testsupport::DialTCPThrough(adapter, echoPort), 2, 200 * 1024);
    (void)adapter->Close();
  }
  size_t before = tunnel_->Count();
  auto wrong = clientOf(port_, "not-the-password", ", handshake-mode: HANDSHAKE_STANDARD");
  ASSERT_TRUE(wrong);
  auto r = run([&]() -> Task<bool> {
    constant::Metadata m;
    m.NetWork = constant::NetWork::TCP;
    m.DstIP = *IPAddr::Parse("127.0.0.1");
    m.DstPort = echoPort;
    auto c = co_await (*wrong)->DialContext(Context::Background(), m);
    co_return static_cast<bool>(c);
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(tunnel_->Count(), before);
  (void)(*wrong)->Close();
}

// A session that ends before it opens names its reason in a debug line, then the connection ends:
// bytes no key opens, a first segment that is not an open request, a timestamp too far off, a
// client that goes away.
TEST_F(MieruServerE2E, ClosesBeforeTheOpenSayWhy) {
  // Builds a first segment as a real client would, apart from the type and the timestamp, which
  // the caller can set wrong.
  auto segment = [](uint8_t type, int64_t skewMinutes) {
    int64_t now = int64_t(time(nullptr));
    // The key is derived from the true time even if the timestamp is shifted; otherwise the
    // segment would not open and the timestamp check would not be reached.
    SegmentWriter w(DeriveKey(kUser, kPassword, now), kUser, Shape{}, true);
    Metadata m;
    m.type = type;
    // Timestamps count minutes, so a skew of -6 claims the segment was made six minutes ago.
    m.timestamp = uint32_t(now / 60 + skewMinutes);
    m.sessionId = 7;
    auto seg = w.Seal(m, std::vector<uint8_t>{5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
    return std::string(seg->begin(), seg->end());
  };
  // `reason` is only the beginning of the expected text: the timestamp case stops before the part
  // that changes from run to run.
  struct Case {
    std::string sent, reason;
  } cases[] = {
      {std::string(120, 'x'), "no user's key opens the first segment"},
      {segment(kDataClientToServer, 0), "the first segment is of type 6, not an open-session request"},
      {segment(kOpenSessionRequest, -6), "timestamp "},
      {"short", "the client ended the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Subscribed before dialing, so the line cannot be logged before anyone listens.
    auto sub = log::Subscribe();
    int fd = listener::testutil::Dial(port_);
    ASSERT_GE(fd, 0);
    // The log line names the client's address, so the port the system chose is needed to look for
    // this very connection.
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    ASSERT_TRUE(listener::testutil::SendAll(fd, c.sent));
    // Only the sending side is closed: the server sees the end after 5 bytes, while the test can
    // still read and notice the server's close. In the other cases the server has to end the
    // connection on its own.
    if (c.sent == "short") ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(listener::testutil::PeerClosed(fd));
    ::close(fd);
    std::string want = "Mieru[srv] session from 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                       " closed before it opened: " + c.reason;
    bool found = false;
    // The line may come after the connection has closed, so it is awaited for up to 200 times 10
    // ms, about 2 s.
    for (int i = 0; i < 200 && !found; ++i) {
      while (auto ev = sub->TryReceive()) found |= ev->Payload.rfind(want, 0) == 0;
      if (!found) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(found) << want;
    log::UnSubscribe(sub);
  }
  EXPECT_EQ(tunnel_->Count(), 0u);
}

// Over UDP: curl (connect) and a UDP echo (associate) through our outbound and server, then
// echoed streams of 200 kB each, which need the window and the acknowledgements to work.
TEST_F(MieruServerE2E, OverUdp) {
  start("UDP");
  testing::HttpServer http("from the target");
  testing::UdpEcho echo;
  auto a = clientOf(port_, kPassword, "", "UDP");
  ASSERT_TRUE(a) << a.error().Message();
  {
    testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(adapter::NewProxy(*a));
    int status = 0;
    auto body = testing::RunCurl("--socks5-hostname 127.0.0.1:" + std::to_string(engine.Port()) +
                                     " http://127.0.0.1:" + std::to_string(http.Port()) + "/",
                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "from the target");
    auto answers = testing::SocksUdpExchange(engine.Port(), echo.Port(), "datagram", 8);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers[0], "datagram");
  }
  listener::testutil::Server tcpEcho(listener::testutil::EchoServe);
  uint16_t echoPort = tcpEcho.Port();
  auto adapter = *a;
  testsupport::EchoDial dial = testsupport::DialTCPThrough(adapter, echoPort);
  testsupport::ExpectEchoesIntact(dial, 2, 200 * 1024);
  // Streams of 1 MB that the application takes only after writing them all: the receiving ends
  // fill their queues, so the senders must stop at the closed window and go on once it reopens
  // (dropping what does not fit and waiting for retransmission stalled such a stream for minutes).
  testsupport::ExpectEchoesIntact(dial, 2, 1024 * 1024);
  (void)adapter->Close();
  bool sawUser = false;
  for (const auto& s : tunnel_->Seen()) sawUser |= s->InUser == kUser && s->InName == "srv";
  EXPECT_TRUE(sawUser);
}

}  // namespace
}  // namespace vantorel::protocol::mieru::servertest
