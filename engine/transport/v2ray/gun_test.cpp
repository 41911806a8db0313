// The gRPC tunnel: message framing both ways, the transport pick, deadlines, the server handler's
// routing, and tunnels between our client and server over TLS and from nghttp.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "common/runtime.h"
#include "component/ca/test_certs.h"
#include "component/tls/conn.h"
#include "component/tls/server.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "transport/v2ray/gun.h"

namespace vantorel::v2ray::gun {
namespace {

using net::nettest::Kept;

using net::nettest::Bytes;
using net::nettest::RunTask;
using transporttest::MemConn;

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
std::string hexOf(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// A tunnel over in-memory ends: reads come from `in`, every write call is recorded in `out`.
struct MemTunnel {
  std::shared_ptr<MemConn> in, out;
  ConnPtr conn;
  MemTunnel(asio::io_context& io, std::string input, size_t readStep = SIZE_MAX) {
    in = std::make_shared<MemConn>(io.get_executor());
    in->input = std::move(input);
    in->readStep = readStep;
    out = std::make_shared<MemConn>(io.get_executor());
    conn = std::make_shared<Conn>(
        io.get_executor(), [r = in](Conn&) -> Task<Result<net::ConnPtr>> { co_return net::ConnPtr(r); }, out, nullptr);
  }
};

TEST(GunWire, ServiceNameToPath) {
  EXPECT_EQ(ServiceNameToPath("GunService"), "/GunService/Tun");
  EXPECT_EQ(ServiceNameToPath(""), "//Tun");
  EXPECT_EQ(ServiceNameToPath("/custom/path"), "/custom/path");
  EXPECT_EQ(ServiceNameToPath("a/b"), "/a/b/Tun");
}

// Each write is one message: flag, gRPC length 1 + L + N, tag 0A, the LEB128 length, the payload.
// WriteBuffer puts the same header into the caller's front room.
TEST(GunWire, WritesOneMessageEach) {
  asio::io_context io;
  struct Case {
    size_t n;
    std::string head;  // hex of the bytes before the payload
  } cases[] = {
      {0, "00000000020a00"},         {1, "00000000030a01"},
      {127, "00000000810a7f"},       {128, "00000000830a8001"},  // 8-byte header, gRPC length 131
      {16384, "00000040040a808001"},
  };
  for (const auto& c : cases) {
    std::string payload(c.n, 'p');
    for (bool buffered : {false, true}) {
      MemTunnel t(io, "");
      EXPECT_EQ(t.conn->FrontHeadroom(), 16u);
      auto n = RunTask(io, [&]() -> Task<Result<size_t>> {
        if (!buffered) co_return co_await t.conn->Write(Bytes(payload));
        auto b = buf::Buffer::WithHeadroom(16, 16 + c.n);
        b.Write(Bytes(payload));
        auto r = co_await t.conn->WriteBuffer(std::move(b));
        if (!r) co_return Fail(r.error());
        co_return c.n;
      });
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, c.n);
      ASSERT_EQ(t.out->writes.size(), 1u);
      EXPECT_EQ(hexOf(t.out->writes[0]), c.head + hexOf(payload)) << c.n << (buffered ? " buffered" : "");
    }
  }
  // A buffer without front room is copied, with the same bytes.
  MemTunnel t(io, "");
  RunTask(io, [&]() -> Task<> {
    auto b = buf::Buffer::New(3);
    b.Write(Bytes("abc"));
    EXPECT_TRUE(co_await t.conn->WriteBuffer(std::move(b)));
  });
  ASSERT_EQ(t.out->writes.size(), 1u);
  EXPECT_EQ(hexOf(t.out->writes[0]), "00000000050a03616263");
}

// The reader takes the length from the varint alone and streams the payload through.
TEST(GunWire, ReadsMessages) {
  std::string p25 = "abcdefghijklmnopqrstuvwxy";
  struct Case {
    const char* name;
    std::string wire;
    size_t readSize, readStep;
    std::vector<std::string> want;  // the reads, in order
    std::string end;                // the error after them
  } cases[] = {
      {"empty message skipped", unhex("00000000020a00") + unhex("00000000040a02") + "hi", 64, SIZE_MAX, {"hi"}, "EOF"},
      {"10-byte reads of 25",
       unhex("000000001b0a19") + p25,
       10,
       SIZE_MAX,
       {p25.substr(0, 10), p25.substr(10, 10), p25.substr(20)},
       "EOF"},
      {"header in 1-byte pieces",
       unhex("00000000040a02") + "hi" + unhex("00000000030a01") + "!",
       64,
       1,
       {"h", "i", "!"},
       "EOF"},
      {"unchecked flag, length and tag", unhex("ffffffffff0702") + "ok", 64, SIZE_MAX, {"ok"}, "EOF"},
      {"two-byte varint",
       unhex("00000000830a8001") + std::string(128, 'z'),
       1000,
       SIZE_MAX,
       {std::string(128, 'z')},
       "EOF"},
      {"end after 3 header bytes", unhex("000000"), 64, SIZE_MAX, {}, "EOF"},
      {"end inside the varint", unhex("00000000830a80"), 64, SIZE_MAX, {}, "invalid length"},
      {"varint over 64 bits",
       unhex("00000000000a") + std::string(10, '\xff') + unhex("01"),
       64,
       SIZE_MAX,
       {},
       "invalid length"},
      {"payload cut short", unhex("00000000060a04") + "ab", 64, SIZE_MAX, {"ab"}, "EOF"},
      // A gRPC length that promises a longer varint: what was read past it is the next bytes.
      {"length misleads, empty message",
       unhex("00ffffffff0a00") + unhex("00000000040a02") + "hi",
       64,
       SIZE_MAX,
       {"hi"},
       "EOF"},
      {"length misleads, short message",
       unhex("00ffffffff0a01") + "x" + unhex("00000000040a02") + "hi",
       64,
       SIZE_MAX,
       {"x", "hi"},
       "EOF"},
      {"length misleads, 1-byte reads",
       unhex("00ffffffff0a01") + "x" + unhex("00000000040a02") + "hi",
       64,
       1,
       {"x", "h", "i"},
       "EOF"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    MemTunnel t(io, c.wire, c.readStep);
    std::vector<std::string> got;
    auto end = RunTask(io, [&]() -> Task<Result<void>> {
      std::vector<std::byte> b(c.readSize);
      for (;;) {
        auto n = co_await t.conn->Read(b);
        if (!n) co_return Fail(n.error());
        got.push_back(net::nettest::Str(std::span(b).first(*n)));
      }
    });
    EXPECT_EQ(got, c.want) << c.name;
    ASSERT_FALSE(end) << c.name;
    EXPECT_EQ(end.error().Message(), c.end) << c.name;
    if (c.end == "EOF") {
      EXPECT_TRUE(end.error().Is(net::ErrEOF())) << c.name;
    }
  }
}

// A deadline ends the tunnel when it passes; cleared in time, it does nothing.
TEST(GunConn, DeadlineClosesTheTunnel) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto closes = std::make_shared<int>(0);
  auto c = std::make_shared<Conn>(
      io.get_executor(), [r = a](Conn&) -> Task<Result<net::ConnPtr>> { co_return net::ConnPtr(r); },
      std::make_shared<MemConn>(io.get_executor()), [closes] { ++*closes; });
  ASSERT_TRUE(RunTask(io, [&]() -> Task<Result<void>> { co_return co_await c->Init(); }));

  // Armed, then cleared before it fires: the tunnel stays open.
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100)));
  ASSERT_TRUE(c->SetWriteDeadline(net::kNoDeadline));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the timers run on their own thread
  io.poll();
  EXPECT_EQ(*closes, 0);
  EXPECT_TRUE(RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await c->Write(Bytes("x")); }));

  // A read blocked on the peer ends when a deadline in the past closes the tunnel.
  Result<size_t> read = 0;
  bool done = false;
  Spawn(io.get_executor(), Kept([&]() -> Task<> {
          std::byte buf[8];
          read = co_await c->Read(buf);
          done = true;
        }));
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() - std::chrono::seconds(1)));
  for (int i = 0; i < 200 && !done; ++i) io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_FALSE(read);
  EXPECT_EQ(*closes, 1);
  auto w = RunTask(io, [&]() -> Task<Result<size_t>> { co_return co_await c->Write(Bytes("x")); });
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(net::ErrClosedPipe())) << w.error().Message();
  EXPECT_TRUE(c->Close());  // a second close does nothing
  EXPECT_EQ(*closes, 1);
}

// An answer that comes after Close is closed at once; the tunnel reports the closed connection.
TEST(GunConn, AnswerAfterCloseIsDropped) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor());
  auto c = std::make_shared<Conn>(
      io.get_executor(),
      [r = a](Conn&) -> Task<Result<net::ConnPtr>> {
        std::byte head[1];  // stands for the response head
        if (auto n = co_await r->Read(head); !n) co_return Fail(n.error());
        co_return net::ConnPtr(r);
      },
      std::make_shared<MemConn>(io.get_executor()), nullptr);
  Spawn(io.get_executor(), Kept([c]() -> Task<> { (void)co_await c->Init(); }));
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(c->Close());
  auto peer = RunTask(io, [&]() -> Task<Result<size_t>> {
    if (!co_await b->Write(Bytes("h"))) co_return Fail(Error::New("write failed"));
    std::byte x[1];
    co_return co_await b->Read(x);
  });
  EXPECT_FALSE(peer);  // our end of the answer was closed
  auto r = RunTask(io, [&]() -> Task<Result<size_t>> {
    std::byte x[1];
    co_return co_await c->Read(x);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "use of closed network connection");
}

// The three limits, with transports whose dials fail: a tunnel counts from Dial to Close whatever
// became of its request.
TEST(GunClient, PicksTransportsByTheLimits) {
  struct Case {
    const char* name;
    int maxConnections, minStreams, maxStreams;
    std::vector<int> picks;  // the transport (by creation order) each new tunnel lands on
  } cases[] = {
      {"all 0: one connection", 0, 0, 0, {0, 0, 0, 0, 0, 0}},
      {"maxConnections 2, minStreams 3", 2, 3, 0, {0, 0, 0, 1, 1, 1, 0, 1}},
      {"only maxStreams 4", 0, 0, 4, {0, 0, 0, 0, 1, 1, 1, 1, 2}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::vector<TransportPtr> made;
    auto dial = [](const Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
      co_return Fail(Error::New("connection refused"));
    };
    Client client(
        [&] {
          made.push_back(NewTransport(dial, std::nullopt, {}));
          return made.back();
        },
        c.maxConnections, c.minStreams, c.maxStreams);
    std::vector<ConnPtr> tunnels;
    std::vector<int> picks;
    for (size_t i = 0; i < c.picks.size(); ++i) {
      std::vector<int64_t> before;
      for (auto& t : made) before.push_back(t->Count());
      auto conn = RunTask(io, [&]() -> Task<Result<ConnPtr>> { co_return co_await client.Dial(); });
      ASSERT_TRUE(conn);
      tunnels.push_back(*conn);
      for (size_t k = 0; k < made.size(); ++k) {
        if (made[k]->Count() > (k < before.size() ? before[k] : 0)) picks.push_back(int(k));
      }
    }
    EXPECT_EQ(picks, c.picks) << c.name;
    // The request failed; the tunnel says why.
    auto r = RunTask(io, [&]() -> Task<Result<size_t>> {
      std::byte b[4];
      co_return co_await tunnels[0]->Read(b);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "connection refused");
    // A closed tunnel frees its place.
    (void)tunnels[0]->Close();
    EXPECT_EQ(made[0]->Count(), int64_t(std::count(c.picks.begin(), c.picks.end(), 0)) - 1);
    EXPECT_TRUE(client.Close());
    EXPECT_EQ(client.NumTransports(), 0u);
    tunnels.clear();
    io.run_for(std::chrono::milliseconds(20));
  }
}

// ---- Against an HTTP/2 server ---------------------------------------------------------------------

struct TestCerts {
  ca::KeyPairPtr pair;
  TestCerts() {
    auto leaf = ca::testing::MakeCert("localhost", "DNS:localhost,IP:127.0.0.1", nullptr, false);
    auto kp = std::make_shared<ca::KeyPair>();
    kp->Certificate = {leaf.cert};
    kp->Leaf = leaf.cert;
    kp->PrivateKey = leaf.key;
    pair = kp;
  }
};

std::shared_ptr<tls::ServerConfig> serverTLS(const TestCerts& certs, std::vector<std::string> alpn) {
  auto s = std::make_shared<tls::ServerConfig>();
  s->Certificate = certs.pair;
  s->NextProtos = std::move(alpn);
  return s;
}

v2ray::TLSConfig clientTLS() {
  v2ray::TLSConfig t;
  t.Host = "localhost";
  t.SkipCertVerify = true;
  t.ClientFingerprint = "none";
  t.NextProtos = {"h2"};
  return t;
}

// Echoes every read back as one write, until the end of the tunnel.
Task<void> echo(net::ConnPtr c) {
  std::vector<std::byte> b(20000);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    if (!co_await c->Write(std::span(b).first(*n))) break;
  }
}

// A dial function whose every connection is served, over TLS with the given ALPN, by an HTTP/2
// server with the tunnel handler (echo) on loopback TCP.
DialFunc serveOverTLS(std::shared_ptr<tls::ServerConfig> sc, std::shared_ptr<int> dials) {
  return [sc, dials](const Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
    ++*dials;
    auto [a, b] = co_await net::nettest::TcpPair();
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, Kept([sc, b = b]() -> Task<> {
            auto tc = std::make_shared<tls::Conn>(b, sc);
            if (!co_await tc->HandshakeContext(Context::Background())) co_return;
            auto srv = http::NewH2ServerConn(tc, ServerOptions(), NewServerHandler("tunnel", echo));
            if (!srv) co_return;
            (void)co_await (*srv)->Serve(Context::Background());
          }));
    co_return net::ConnPtr(a);
  };
}

TEST(GunTLS, ClientAndServerCarryTunnelsOnOneConnection) {
  TestCerts certs;
  asio::io_context io;
  auto dials = std::make_shared<int>(0);
  Config cfg;
  cfg.ServiceName = "tunnel";
  cfg.Host = "localhost";
  auto transport = NewTransport(serveOverTLS(serverTLS(certs, {"h2"}), dials), clientTLS(), cfg);
  std::string big(200000, 'b');
  for (size_t i = 0; i < big.size(); i += 13) big[i] = char('a' + i % 26);
  const std::vector<std::string> msgs = {"a", std::string(128, 'm'), big};
  std::vector<ConnPtr> tunnels;
  RunTask(io, [&]() -> Task<> {
    for (size_t i = 0; i < 3; ++i) {
      auto c = co_await transport->Dial();
      CO_ASSERT_TRUE(c);
      tunnels.push_back(*c);
    }
    // All three at once: each written by a task of its own while the answers are read.
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < tunnels.size(); ++i) {
      Spawn(ex, Kept([c = tunnels[i], m = msgs[i]]() -> Task<> { EXPECT_TRUE(co_await c->Write(Bytes(m))); }));
    }
    for (size_t i = 0; i < tunnels.size(); ++i) {
      auto got = co_await net::nettest::ReadN(*tunnels[i], msgs[i].size());
      EXPECT_TRUE(got == msgs[i]) << i << ": " << got.size();
    }
  });
  EXPECT_EQ(*dials, 1);
  EXPECT_EQ(transport->NumConns(), 1u);
  EXPECT_EQ(transport->Count(), 3);
  EXPECT_EQ(tunnels[0]->RemoteAddr().ap.addr.String(), "127.0.0.1");
  EXPECT_TRUE(tunnels[0]->LocalAddr().ap.IsValid());
  for (auto& t : tunnels) EXPECT_TRUE(t->Close());
  EXPECT_EQ(transport->Count(), 0);
  // A half-close ends the request body only: the echo still comes back, then the end.
  auto half = RunTask(io, [&]() -> Task<Result<std::string>> {
    auto c = co_await transport->Dial();
    if (!c) co_return Fail(c.error());
    if (!co_await (*c)->Write(Bytes("half"))) co_return Fail(Error::New("write failed"));
    if (auto r = (*c)->CloseWrite(); !r) co_return Fail(r.error());
    auto all = co_await net::nettest::ReadAll(**c);
    (void)(*c)->Close();
    co_return all;
  });
  ASSERT_TRUE(half);
  EXPECT_EQ(*half, "half");
  // Closing the transport ends a tunnel under way.
  auto last = RunTask(io, [&]() -> Task<Result<ConnPtr>> { co_return co_await transport->Dial(); });
  ASSERT_TRUE(last);
  auto r = RunTask(io, [&]() -> Task<Result<size_t>> {
    if (!co_await (*last)->Write(Bytes("ping"))) co_return Fail(Error::New("write failed"));
    auto got = co_await net::nettest::ReadN(**last, 4);
    EXPECT_EQ(got, "ping");
    (void)transport->Close();
    std::byte b[4];
    co_return co_await (*last)->Read(b);
  });
  EXPECT_FALSE(r);
  (void)(*last)->Close();
  io.run_for(std::chrono::milliseconds(50));
}

// A server that settles on HTTP/1.1 fails every tunnel.
TEST(GunTLS, RefusesAnotherALPN) {
  TestCerts certs;
  asio::io_context io;
  auto dials = std::make_shared<int>(0);
  auto tlsCfg = clientTLS();
  tlsCfg.NextProtos = {"h2", "http/1.1"};
  auto transport = NewTransport(serveOverTLS(serverTLS(certs, {"http/1.1"}), dials), tlsCfg, {});
  auto r = RunTask(io, [&]() -> Task<Result<size_t>> {
    auto c = co_await transport->Dial();
    if (!c) co_return Fail(c.error());
    auto w = co_await (*c)->Write(Bytes("x"));
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
    }
    std::byte b[4];
    auto rd = co_await (*c)->Read(b);
    (void)(*c)->Close();
    co_return rd;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http2: unexpected ALPN protocol http/1.1, want h2");
  (void)transport->Close();
  io.run_for(std::chrono::milliseconds(50));
}

// Only a POST to the path with a gRPC Content-Type is a tunnel; the rest goes to the fallback
// (or, without one, gets 404).
TEST(GunServer, RoutesOtherRequestsToTheFallback) {
  struct Case {
    std::string method, path, contentType;
    bool withFallback;
    int status;
  } cases[] = {
      {"POST", "/svc/Tun", "application/grpc", true, 200},
      {"POST", "/svc/Tun", "application/grpc+proto", true, 200},
      {"GET", "/svc/Tun", "application/grpc", true, 418},
      {"POST", "/svc/Tun", "text/plain", true, 418},
      {"POST", "/svc/Tun", "", true, 418},
      {"POST", "/svc/Tun/", "application/grpc", true, 418},
      {"GET", "/", "", false, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.contentType);
    asio::io_context io;
    auto [a, b] = net::Pipe(io.get_executor());
    http::H2Handler fallback;
    if (c.withFallback) {
      fallback = [](http::H2ServerRequest, http::H2ServerStreamPtr st) -> Task<void> {
        (void)st->WriteHeader(418);
        co_return;
      };
    }
    auto srv = http::NewH2ServerConn(b, ServerOptions(), NewServerHandler("svc", echo, fallback));
    ASSERT_TRUE(srv);
    Spawn(io.get_executor(), Kept([s = *srv]() -> Task<> { (void)co_await s->Serve(Context::Background()); }));
    auto cc = http::NewH2ClientConn(a);
    ASSERT_TRUE(cc);
    RunTask(io, [&]() -> Task<> {
      http::H2Request req;
      req.Method = c.method;
      req.Path = c.path;
      req.Authority = "localhost";
      if (!c.contentType.empty()) req.Header = {{"content-type", c.contentType}};
      req.StreamBody = c.status == 200;  // a tunnel's body stays open
      auto rt = co_await (*cc)->RoundTrip(Context::Background(), std::move(req));
      if (!rt) {
        ADD_FAILURE() << rt.error().Message();
        co_return;
      }
      auto& [head, st] = *rt;
      EXPECT_EQ(head.Status, c.status);
      if (c.status != 200) co_return;
      EXPECT_EQ(http::H2HeaderValue(head.Header, "content-type").value_or(""), "application/grpc");
      // The tunnel echoes a message.
      auto msg = unhex("00000000040a02") + "hi";
      CO_ASSERT_TRUE(co_await st->Write(Bytes(msg)));
      auto got = co_await net::nettest::ReadN(*st, msg.size());
      EXPECT_EQ(hexOf(got), hexOf(msg));
      (void)st->Close();
    });
    (void)(*cc)->Close();
    (*srv)->Shutdown();
    io.run_for(std::chrono::milliseconds(30));
  }
}

// Answers a request with the head given, then echoes its body when `echo`.
Task<void> answer(http::H2ServerStreamPtr st, int status, http::H2Headers header, bool echo) {
  (void)st->WriteHeader(status, std::move(header));
  if (!echo) co_return;
  std::vector<std::byte> b(4096);
  for (;;) {
    auto n = co_await st->Read(b);
    if (!n || !co_await st->Write(std::span(b).first(*n))) co_return;
  }
}

// A response other than a tunnel's ends the tunnel with an error that names it: a status other
// than 200, and a call the server refuses at once (grpc-status in the head). A proper head lets
// the tunnel carry data.
TEST(GunClient, ResponseHeadsThatEndTheTunnel) {
  struct Case {
    int status;
    http::H2Headers header;
    std::string want;  // the tunnel's read error; empty: it echoes
  } cases[] = {
      {200,
       {{"content-type", "application/grpc"}, {"grpc-status", "12"}, {"grpc-message", "unknown service"}},
       "grpc: call failed with grpc-status 12: unknown service"},
      {404, {{"content-type", "text/plain"}}, "grpc: unexpected response status 404 Not Found"},
      {200, {{"content-type", "application/grpc"}, {"grpc-status", "0"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    asio::io_context io;
    // The coroutine's state lives in its frame (a capturing lambda's goes with the lambda).
    auto handler = [c](http::H2ServerRequest, http::H2ServerStreamPtr st) {
      return answer(std::move(st), c.status, c.header, c.want.empty());
    };
    auto dial = [handler](const Context&, const std::string&, const std::string&) -> Task<Result<net::ConnPtr>> {
      auto [a, b] = co_await net::nettest::TcpPair();
      auto srv = http::NewH2ServerConn(b, ServerOptions(), handler);
      if (!srv) co_return Fail(srv.error());
      auto ex = co_await asio::this_coro::executor;
      Spawn(ex, Kept([s = *srv]() -> Task<> { (void)co_await s->Serve(Context::Background()); }));
      co_return net::ConnPtr(a);
    };
    auto t = NewTransport(dial, std::nullopt, {.ServiceName = "svc", .Host = "localhost"});
    RunTask(io, [&]() -> Task<> {
      auto tun = co_await t->Dial();
      CO_ASSERT_TRUE(tun);
      auto msg = std::string("hello");
      (void)co_await (*tun)->Write(Bytes(msg));
      std::vector<std::byte> b(64);
      auto r = co_await (*tun)->Read(b);
      if (c.want.empty()) {
        if (!r) {
          ADD_FAILURE() << r.error().Message();
          co_return;
        }
        EXPECT_EQ(net::nettest::Str(std::span(b).first(*r)), msg);
      } else {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.want);
      }
      (void)(*tun)->Close();
    });
    (void)t->Close();
    io.run_for(std::chrono::milliseconds(30));
  }
}

// nghttp posts gRPC messages (written by python3, not by our encoder) to our handler over
// cleartext HTTP/2; the handler echoes each payload as one message.
TEST(GunServer, ServesNghttp) {
  if (testing::FindProgram("nghttp").empty()) GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
  if (testing::FindProgram("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  vantorel::testing::TempDir dir;
  const std::string body = dir.Path() + "/body", want = dir.Path() + "/want";
  // Messages "hello", empty and a 200-byte one (two-byte varint), then the echo we expect.
  std::string py =
      "import struct,sys\n"
      "def m(p):\n"
      "  n=len(p); v=bytearray()\n"
      "  while True:\n"
      "    b=n&0x7f; n>>=7\n"
      "    if n: v.append(b|0x80)\n"
      "    else:\n"
      "      v.append(b); break\n"
      "  f=b'\\x0a'+bytes(v)+p\n"
      "  return b'\\x00'+struct.pack('>I',len(f))+f\n"
      "ps=[b'hello', b'', b'x'*200]\n"
      "open(sys.argv[1],'wb').write(b''.join(m(p) for p in ps))\n"
      "open(sys.argv[2],'wb').write(b''.join(m(p) for p in ps if p))\n";
  auto script = dir.Write("msgs.py", py);
  ASSERT_EQ(std::system(("python3 " + script + " " + body + " " + want).c_str()), 0);

  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  auto handler = NewServerHandler("GunService", echo);
  Spawn(io.get_executor(), Kept([&]() -> Task<> {
          for (;;) {
            auto [ec, sock] = co_await acc.async_accept(kUseTuple);
            if (ec) co_return;
            auto srv = http::NewH2ServerConn(net::TcpConn::Accepted(std::move(sock)), ServerOptions(), handler);
            if (!srv) continue;
            Spawn(io.get_executor(), Kept([s = *srv]() -> Task<> { (void)co_await s->Serve(Context::Background()); }));
          }
        }));
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  std::string cmd = "nghttp -d " + body +
                    " -H 'content-type: application/grpc' http://127.0.0.1:" + std::to_string(port) +
                    "/GunService/Tun 2>&1";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  asio::post(io, [&] { acc.close(); });
  work.reset();
  io.stop();
  t.join();
  std::FILE* wf = std::fopen(want.c_str(), "rb");
  ASSERT_NE(wf, nullptr);
  std::string expected;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, wf)) > 0) expected.append(buf, n);
  std::fclose(wf);
  EXPECT_EQ(hexOf(out), hexOf(expected)) << out;
}

}  // namespace
}  // namespace vantorel::v2ray::gun
