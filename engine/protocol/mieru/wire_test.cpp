// mieru's wire side: the client's first segments and its reading of server segments against bytes
// from an independent generator (tests/fixtures/mieru/gen_segments.py); then our client against
// the test-side server over TCP and UDP: curl and a UDP echo through the engine's mixed port,
// echoed streams, a wrong password and clock skew.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "adapter/parser.h"
#include "adapter/proxy.h"
#include "common/structure/value.h"
#include "protocol/mieru/outbound.h"
#include "protocol/mieru/segment.h"
#include "tests/support/echo_check.h"
#include "tests/support/mieru_server.h"
#include "tests/support/mixed_engine.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/proxy_client.h"
#include "tests/support/sockets.h"

namespace vantorel::protocol::mieru::wiretest {
namespace {

// Takes two digits at a time, so "0a1f" gives 0x0a, 0x1f and a lone last digit is dropped. A pair
// that doesn't start with a number makes std::stoi throw, which ends the test.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads lines of the form "name = hex", split on white space, and skips those with fewer than
// three fields. A fixture that can't be opened gives an empty map, not an error, so the caller
// must check the size first. Without VANTOREL_SOURCE_DIR the path is relative to the parent of the
// working directory.
std::map<std::string, std::vector<uint8_t>> generated() {
  const char* src = std::getenv("VANTOREL_SOURCE_DIR");
  std::ifstream f(std::string(src ? src : "..") + "/tests/fixtures/mieru/segments.txt");
  std::map<std::string, std::vector<uint8_t>> out;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string name, eq, value;
    if (in >> name >> eq >> value) out[name] = unhex(value);
  }
  return out;
}

// Random draws 0x00, 0x01, ... in order.
RandomFunc counting() {
  // The counter is shared by every copy of the returned function, so a writer that copies it still
  // continues one sequence. After 0xff it wraps to 0x00.
  auto next = std::make_shared<uint8_t>(0);
  return [next](std::span<uint8_t> b) {
    for (auto& c : b) c = (*next)++;
  };
}

// A whole number of minutes: kT / 60 is exactly 28333334, the timestamp the segments below carry.
constexpr int64_t kT = 1700000040;
const std::vector<uint8_t> kRequest = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};

TEST(MieruSegment, MatchesGenerator) {
  auto g = generated();
  // The four entries are key, client_tcp, client_udp and server_tcp. Checking here matters because
  // g[...] below would quietly insert an empty vector for a missing name.
  ASSERT_EQ(g.size(), 4u) << "tests/fixtures/mieru/segments.txt is missing";
  // The key is compared before any segment, so a fault in the derivation shows here and not as a
  // puzzling mismatch of sealed bytes.
  Key key = DeriveKey("baozi", "manlianpenfen", kT);
  ASSERT_EQ(std::vector<uint8_t>(key.begin(), key.end()), g["key"]);

  Metadata open;
  open.type = kOpenSessionRequest;
  open.timestamp = kT / 60;
  open.sessionId = 0x01020304;
  // Copied from the open request so that both segments have the same session id and timestamp;
  // only the type, sequence number and window differ.
  Metadata data = open;
  data.type = kDataClientToServer;
  data.seq = 1;
  data.window = 64;
  std::string hello = "hello";
  std::span<const uint8_t> helloBytes(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());

  // The order of the two Seal calls is part of the expected result: both draw from the same
  // counting source, so swapping them would give other bytes. The fixture holds the two segments
  // back to back, hence the insert before the comparison.
  SegmentWriter tcp(key, "baozi", Shape{}, true, counting());
  auto a = tcp.Seal(open, kRequest);
  auto b = tcp.Seal(data, helloBytes);
  ASSERT_TRUE(a && b);
  a->insert(a->end(), b->begin(), b->end());
  EXPECT_EQ(*a, g["client_tcp"]);
  // A fresh counting() starts again at 0x00. Sharing the TCP writer's source would shift each
  // random byte in this datagram away from the fixture.
  SegmentWriter udp(key, "baozi", Shape{}, false, counting());
  auto d = udp.Seal(open, kRequest);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, g["client_udp"]);

  // The server's stream, fed in pieces of every size from 1 byte up to whole.
  const auto& in = g["server_tcp"];
  for (size_t step : {size_t(1), size_t(7), size_t(64), in.size()}) {
    SegmentReader r(key, true);
    std::vector<uint8_t> buf;
    std::vector<Segment> got;
    for (size_t off = 0; off < in.size(); off += step) {
      buf.insert(buf.end(), in.begin() + std::ptrdiff_t(off),
                 in.begin() + std::ptrdiff_t(std::min(in.size(), off + step)));
      // One piece may complete no segment or several, so Next is called until it stalls. It
      // returns how many bytes it used, which are dropped from the front of buf. A non-zero type
      // means a segment came out; bytes used without a type is progress inside a segment, so the
      // loop goes on; neither means more input is needed.
      for (;;) {
        Segment s;
        auto n = r.Next(buf, s);
        ASSERT_TRUE(n) << n.error().Message();
        buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
        if (s.meta.type) {
          got.push_back(s);
        } else if (*n == 0) {
          break;
        }
      }
    }
    ASSERT_EQ(got.size(), 5u) << "step " << step;
    // Leftover bytes would mean the reader and the generator disagree on where the last segment
    // ends.
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(got[0].meta.type, kOpenSessionResponse);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(got[1].meta.type, kDataServerToClient);
    EXPECT_EQ(got[1].meta.unackSeq, 2u);
    EXPECT_EQ(std::string(got[1].payload.begin(), got[1].payload.end()), "world");
    EXPECT_EQ(got[2].meta.type, kLowEntropyServerToClient);
    EXPECT_EQ(std::string(got[2].payload.begin(), got[2].payload.end()), "low entropy");
    EXPECT_EQ(got[3].meta.type, kAckServerToClient);
    EXPECT_EQ(got[4].meta.type, kCloseSessionRequest);
    EXPECT_EQ(got[4].meta.sessionId, 0x01020304u);
  }

  // A flipped bit anywhere in the first segment fails it; a client's own segment is refused.
  for (size_t at : {size_t(0), size_t(30), size_t(24 + 48 + 3)}) {
    // A copy per offset, so each run has exactly one wrong bit. The reader is new as well, since
    // it carries state from one segment to the next.
    auto bad = in;
    bad[at] ^= 1;
    SegmentReader r(key, true);
    bool failed = false;
    for (size_t off = 0; off < bad.size() && !failed;) {
      Segment s;
      auto n = r.Next(std::span(bad).subspan(off), s);
      if (!n)
        failed = true;
      else if (*n == 0 && !s.meta.type)
        break;
      else
        off += *n;
    }
    EXPECT_TRUE(failed) << "bit at " << at;
  }
  // The key is the right one here, so it's the direction of the segment that has to get it
  // refused. Open takes the whole datagram at once, unlike Next.
  SegmentReader own(key, false);
  EXPECT_FALSE(own.Open(g["client_udp"]));
}

constexpr const char* kUser = "baozi";
constexpr const char* kPassword = "manlianpenfen";

int64_t systemNow() { return int64_t(time(nullptr)); }

// Goes through YAML and the proxy decoder, so the option names and their parsing are tested too.
// Extra is pasted inside the braces and must therefore start with a comma, as in ",
// handshake-mode: HANDSHAKE_STANDARD". Skew is in seconds and moves only this client's clock: 180
// puts it three minutes ahead of the system's.
Result<std::shared_ptr<outbound::Mieru>> adapterOf(const std::string& transport, uint16_t port,
                                                   const std::string& password, int64_t skew = 0,
                                                   const std::string& extra = "") {
  auto v =
      structure::FromYAML("{name: m, server: 127.0.0.1, port: " + std::to_string(port) + ", transport: " + transport +
                          ", udp: true, username: " + kUser + ", password: " + password + extra + "}");
  if (!v) return Fail(v.error());
  outbound::MieruOption o;
  if (auto r = adapter::ProxyDecoder().Decode(*v->If<structure::ValueMap>(), &o); !r) return Fail(r.error());
  return outbound::NewMieruWithClient(o, NewClient([skew] { return systemNow() + skew; }));
}

// The client's account comes second, so the server has to get past a user that doesn't match.
const testing::MieruServer::Users kUsers = {{"other", "elsewhere"}, {kUser, kPassword}};

TEST(MieruEndToEnd, CurlAndUdpEchoThroughMixedPort) {
  testing::MieruServer server(kUsers);
  ASSERT_TRUE(server.Ok());
  testing::HttpServer http("from the target");
  testing::UdpEcho echo;
  for (std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    uint16_t port = transport == "TCP" ? server.TcpPort() : server.UdpPort();
    auto a = adapterOf(transport, port, kPassword, 0, ", handshake-mode: HANDSHAKE_STANDARD");
    ASSERT_TRUE(a) << a.error().Message();
    testing::MixedEngine engine(testing::MixedEngine::WithUDP{});
    ASSERT_TRUE(engine.Ok());
    engine.RouteAllTo(adapter::NewProxy(*a));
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
  // Each transport opens two sessions for curl and at least one for the UDP exchange: 3 for TCP
  // plus 3 for UDP. The server outlives the loop, so its counts cover both.
  EXPECT_GE(server.Opened(), 6);
  EXPECT_EQ(server.Refused(), 0);
}

// Streams longer than a segment (and than the UDP window), in both handshake modes and with a
// traffic pattern that rewrites the nonce and splits TCP writes.
TEST(MieruEndToEnd, EchoedStreams) {
  testing::MieruServer server(kUsers);
  ASSERT_TRUE(server.Ok());
  listener::testutil::Server echo(listener::testutil::EchoServe);
  uint16_t echoPort = echo.Port();
  struct Case {
    std::string transport, extra;
  } cases[] = {
      {"TCP", ""},
      {"TCP", ", handshake-mode: HANDSHAKE_NO_WAIT, traffic-pattern: CCoQARoECAEQCiIYCAMQASoIMDAwMTAyMDMqCDA0MDUwNjA3"},
      {"UDP", ""},
      {"UDP", ", handshake-mode: HANDSHAKE_NO_WAIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + c.extra);
    uint16_t port = c.transport == "TCP" ? server.TcpPort() : server.UdpPort();
    auto a = adapterOf(c.transport, port, kPassword, 0, c.extra);
    ASSERT_TRUE(a) << a.error().Message();
    auto adapter = *a;
    testsupport::ExpectEchoesIntact(testsupport::DialTCPThrough(adapter, echoPort), 2, 200 * 1024);
    (void)adapter->Close();
  }
}

// Closing the adapter stops the client, which ends the sessions still open; the next dial starts
// it again.
TEST(MieruEndToEnd, CloseEndsOpenSessions) {
  testing::MieruServer server(kUsers);
  ASSERT_TRUE(server.Ok());
  listener::testutil::Server echo(listener::testutil::EchoServe);
  // Counts over both transports because the server's own count is never reset: 1 and 2 after the
  // TCP rounds, 3 and 4 after the UDP ones.
  int ended = 0;
  for (std::string transport : {"TCP", "UDP"}) {
    SCOPED_TRACE(transport);
    auto a = adapterOf(transport, transport == "TCP" ? server.TcpPort() : server.UdpPort(), kPassword);
    ASSERT_TRUE(a) << a.error().Message();
    asio::io_context io;
    net::nettest::RunTask(io, [&]() -> Task<> {
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.DstIP = *IPAddr::Parse("127.0.0.1");
      m.DstPort = echo.Port();
      // The second round dials through the adapter closed in the first, which shows that the
      // client starts again.
      for (int round = 0; round < 2; ++round) {
        auto c = co_await (*a)->DialContext(Context::Background(), m);
        // The plain ASSERT macros use return, which a coroutine can't contain.
        CO_ASSERT_TRUE(c);
        (void)co_await (*c)->Write(net::nettest::Bytes("ping"));
        // Waiting for the echo proves the session is open on the server before Close is called;
        // otherwise the count of ended sessions might not be about an established one.
        auto back = co_await net::nettest::ReadN(**c, 4);
        EXPECT_EQ(back, "ping");
        EXPECT_TRUE((*a)->Close());
        std::byte b[8];
        auto n = co_await (*c)->Read(b);
        EXPECT_FALSE(n);
        // The session's close request reaches the server, which ends its side.
        ++ended;
        // Waits at most 1000 times 10 ms, about 10 seconds. The timer is awaited rather than the
        // thread put to sleep, so other work on this io_context can go on meanwhile.
        for (int i = 0; i < 1000 && server.Ended() < ended; ++i) {
          asio::steady_timer t(io, std::chrono::milliseconds(10));
          co_await t.async_wait(kUseTuple);
        }
        EXPECT_EQ(server.Ended(), ended);
      }
    });
  }
}

// The UDP underlay through a relay that delays and loses datagrams both ways: every byte still
// arrives, in order, by retransmission.
std::string impairProgram() {
  std::error_code ec;
  for (auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
       !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    if (auto p = dir / "tests" / "udp_impair" / "udp_impair"; std::filesystem::exists(p)) return p.string();
  }
  return "";
}

TEST(MieruEndToEnd, UdpThroughALossyPath) {
  const std::string relay = impairProgram();
  ASSERT_FALSE(relay.empty()) << "udp_impair was not built";
  testing::MieruServer server(kUsers);
  ASSERT_TRUE(server.Ok());
  listener::testutil::Server echo(listener::testutil::EchoServe);
  uint16_t echoPort = echo.Port();
  testing::TempDir dir;
  const uint16_t port = testing::FreePort();
  testing::Process path({relay, "--listen", "127.0.0.1:" + std::to_string(port), "--target",
                         "127.0.0.1:" + std::to_string(server.UdpPort()), "--delay-up", "5", "--delay-down", "5",
                         "--loss-up", "0.05", "--loss-down", "0.05", "--seed", "7"},
                        dir.Path() + "/relay.log");
  // UDP has no connection to show that the relay is up, and datagrams sent before it binds would
  // be lost, so its log is polled for up to 500 times 20 ms, about 10 seconds.
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    listening = path.Log().find("listening") != std::string::npos;
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listening) << path.Log();
  // Dials the relay's port, not the server's, so the client's traffic has to cross the lossy path.
  auto a = adapterOf("UDP", port, kPassword);
  ASSERT_TRUE(a) << a.error().Message();
  auto adapter = *a;
  testsupport::ExpectEchoesIntact(testsupport::DialTCPThrough(adapter, echoPort), 2, 100 * 1024);
  // Both sessions close through the same path.
  for (int i = 0; i < 1000 && server.Ended() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.Ended(), 2);
  (void)adapter->Close();
}

// A dial its caller gives up on while the server stays silent fails with the caller's reason (the
// tunnel's dial deadline), not as a session the server ended.
TEST(MieruEndToEnd, CancelledDialNamesTheCause) {
  // Reads and discards until the client hangs up. Closing at once would end the dial early with
  // another error than the deadline.
  listener::testutil::Server silent([](int c) {
    char b[512];
    while (::recv(c, b, sizeof b, 0) > 0) {
    }
  });
  // Bound but never read, so datagrams vanish without an answer. With no socket on the port the
  // kernel could report it unreachable, and the dial might fail before its deadline. Port 0 lets
  // the kernel choose; getsockname reads the choice back in network byte order, hence ntohs below.
  int quiet = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto addr = listener::testutil::loopback(0);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&addr), &len);
  struct Case {
    std::string transport;
    uint16_t port;
  } cases[] = {{"TCP", silent.Port()}, {"UDP", ntohs(addr.sin_port)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    // The standard handshake is essential: without waiting for the server, the dial would succeed
    // against a silent peer.
    auto a = adapterOf(c.transport, c.port, kPassword, 0, ", handshake-mode: HANDSHAKE_STANDARD");
    ASSERT_TRUE(a) << a.error().Message();
    asio::io_context io;
    auto err = net::nettest::RunTask(io, [&]() -> Task<std::optional<Error>> {
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.DstIP = *IPAddr::Parse("127.0.0.1");
      m.DstPort = 80;
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(300));
      auto conn = co_await (*a)->DialContext(ctx, m);
      cancel();
      // An empty result stands for a dial that succeeded, which the assertion after the task
      // reports as the failure.
      if (conn) co_return std::nullopt;
      co_return conn.error();
    });
    ASSERT_TRUE(err) << "the dial succeeded";
    EXPECT_TRUE(err->Is(ErrDeadlineExceeded())) << err->Message();
    (void)(*a)->Close();
  }
  ::close(quiet);
}

// A wrong password and clocks apart by 3 minutes (accepted) and 5 (refused), either way. Without
// waiting for the handshake the dial succeeds and the refusal is the stream's end.
TEST(MieruEndToEnd, PasswordAndClockSkew) {
  testing::HttpServer http("skew");
  struct Case {
    std::string transport, password;
    int64_t skew;
    bool ok, noWait = false;
  } cases[] = {
      {"TCP", kPassword, 180, true},   {"TCP", kPassword, -180, true},   {"TCP", kPassword, 300, false},
      {"TCP", kPassword, -300, false}, {"TCP", "wrong", 0, false},       {"UDP", kPassword, -180, true},
      {"UDP", kPassword, 300, false},  {"TCP", "wrong", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport + " " + c.password + " " + std::to_string(c.skew));
    // A new server per case, so that Refused and Opened start from zero and speak for this case
    // alone.
    testing::MieruServer server(kUsers);
    ASSERT_TRUE(server.Ok());
    uint16_t port = c.transport == "TCP" ? server.TcpPort() : server.UdpPort();
    auto a = adapterOf(c.transport, port, c.password, c.skew, c.noWait ? ", handshake-mode: HANDSHAKE_NO_WAIT" : "");
    ASSERT_TRUE(a) << a.error().Message();
    asio::io_context io;
    std::string body = net::nettest::RunTask(io, [&]() -> Task<std::string> {
      constant::Metadata m;
      m.NetWork = constant::NetWork::TCP;
      m.DstIP = *IPAddr::Parse("127.0.0.1");
      m.DstPort = http.Port();
      auto conn = co_await (*a)->DialContext(Context::Background(), m);
      // A failed dial is turned into text, so one string tells the three outcomes apart: the page,
      // "refused: ..." or nothing at all.
      if (!conn) co_return "refused: " + conn.error().Message();
      // With HTTP/1.0 and no keep-alive the server closes after its answer, which gives ReadAll
      // the end of stream it waits for.
      std::string req = "GET / HTTP/1.0\r\n\r\n";
      (void)co_await (*conn)->Write(net::nettest::Bytes(req));
      auto all = co_await net::nettest::ReadAll(**conn);
      (void)(*conn)->Close();
      co_return all;
    });
    if (c.ok) {
      // A search rather than an equality, since the raw answer has the HTTP headers in front of
      // the body.
      EXPECT_NE(body.find("skew"), std::string::npos) << body;
      EXPECT_EQ(server.Refused(), 0);
    } else if (c.noWait) {
      // The dial itself went through, so there's no "refused: " prefix; the stream just ends
      // without a byte.
      EXPECT_EQ(body, "");
      EXPECT_GE(server.Refused(), 1);
    } else {
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the rest of the message free.
      EXPECT_EQ(body.rfind("refused: dial to 127.0.0.1:", 0), 0u) << "[" << body << "]";
      EXPECT_GE(server.Refused(), 1);
      EXPECT_EQ(server.Opened(), 0);
    }
    (void)(*a)->Close();
  }
}

}  // namespace
}  // namespace vantorel::protocol::mieru::wiretest
