// The mask's client against its server on loopback in every tunnel mode, the server's answers
// byte for byte, its classification of what is no tunnel request, the session rules, and an
// independent WebSocket client (Python's websockets) against our server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/url/url.hpp>

#include <deque>
#include <fstream>
#include <thread>

#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "common/netip.h"
#include "common/sync.h"
#include "protocol/sudoku/httpmask/client.h"
#include "protocol/sudoku/httpmask/half_pipe.h"
#include "protocol/sudoku/httpmask/server.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"

namespace vantorel::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;
using net::nettest::ReadAll;
using net::nettest::ReadN;
using net::nettest::RunTask;

// Shared by the server options, the token helper, the dialling clients and the Python client,
// which gets it as an argument. A test that signs or dials with another key would meet refusals
// instead of the behaviour it is after.
constexpr const char* kKey = "seed-for-tests";

// A view without a copy: the string behind it has to stay alive until the write that uses it has
// been awaited. A temporary in the same co_await expression lasts long enough.
std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string ReadAllFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Matches the client's DialContext hook, so one dialer serves both the raw exchanges and the
// tunnel client. The context and network arguments are ignored, and the host has to be a literal
// IP address because no name is looked up.
Task<Result<net::ConnPtr>> dialTCP(const Context&, std::string, std::string addr) {
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(addr);
  if (!hp) co_return Fail(Error::New("bad address"));
  asio::ip::tcp::socket s(ex);
  // With kUseTuple a failed connect comes back as a value to test rather than as an exception, so
  // a refused dial becomes an ordinary Error result.
  auto [ec] = co_await s.async_connect({asio::ip::make_address(hp->host), uint16_t(std::stoi(hp->port))}, kUseTuple);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return net::ConnPtr(net::TcpConn::New(std::move(s)));
}

// A tunnel server on a loopback port; each accepted connection's outcome goes to `handle`
// (default: echo every tunnel stream, keep what passes through).
struct ServerFixture {
  TunnelServerPtr server;
  std::unique_ptr<asio::ip::tcp::acceptor> acc;
  std::function<Task<>(HandleOutcome)> handle;
  bool holdTunnels = false;          // keep each tunnel stream in `tunnels` without serving it
  std::deque<HandleOutcome> passed;  // pass-through outcomes, in order
  std::vector<net::ConnPtr> tunnels;
  std::mutex mu;

  // Needs Start to have run: the port is picked by the system when the acceptor binds.
  std::string Address() const { return "127.0.0.1:" + std::to_string(acc->local_endpoint().port()); }

  // Returns what it reads until a read or a write fails. End of stream arrives as a failed read
  // too, so a client that closes ends the loop and the stream is closed behind it.
  static Task<> echo(net::ConnPtr c) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      if (!co_await c->Write(std::span(buf.data(), *r))) break;
    }
    (void)c->Close();
  }

  // Runs one connection through HandleConn and sorts the outcome. A Done outcome is dropped, as
  // the server has by then answered or closed the connection itself.
  Task<> serveOne(net::ConnPtr c) {
    auto h = co_await server->HandleConn(c);
    if (handle) {
      co_await handle(std::move(h));
      co_return;
    }
    if (h.result == HandleResult::StartTunnel) {
      // Stored before the echo starts, since echo returns only when the stream ends and tests
      // inspect the stream while it is still being served.
      tunnels.push_back(h.conn);
      // With holdTunnels the copy in `tunnels` keeps the stream alive while nobody reads or writes
      // it, which leaves the Sudoku side's moves to the test.
      if (!holdTunnels) co_await echo(h.conn);
    } else if (h.result == HandleResult::PassThrough) {
      passed.push_back(std::move(h));
    }
  }

  // The acceptor is bound and listening before this returns, so a test may dial at once even if
  // the accept loop has not had its first turn yet.
  Task<> Start(TunnelServerOptions opts) {
    server = TunnelServer::New(std::move(opts));
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    acc = std::make_unique<asio::ip::tcp::acceptor>(ex, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }

  Task<> acceptLoop() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, s] = co_await acc->async_accept(kUseTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine. One session spans several connections (authorize,
      // uploads, downloads), so serving them one after another would leave uploads waiting behind
      // a running download.
      asio::co_spawn(ex, serveOne(net::TcpConn::Accepted(std::move(s))), asio::detached);
    }
  }
  // Closing the acceptor makes the pending accept fail, which ends acceptLoop. Connections already
  // accepted are left as they are.
  void Stop() {
    if (acc) acc->close();
  }

  // One raw exchange: the request, then everything the server sends until it closes.
  Task<std::string> Exchange(const std::string& request) {
    auto c = co_await dialTCP(Context::Background(), "tcp", Address());
    // The text returned here matches no expected answer, so a failed dial shows up as a failed
    // comparison in the calling test.
    if (!c) co_return "dial failed";
    (void)(*c)->SetDeadline(Clock::now() + 20s);
    (void)co_await (*c)->Write(bytesOf(request));
    // The collected text is the whole answer, which lets tests compare it byte for byte. An answer
    // after which the server kept the connection open would hold this up until the 20 s deadline.
    co_return co_await ReadAll(**c);
  }
};

// Leaves the clock skew, the download time-out and the session lifetime at zero. Tests that depend
// on those times set them on the returned options before calling Start.
TunnelServerOptions serverOpts(std::string mode, bool fallback = false) {
  TunnelServerOptions o;
  o.Mode = std::move(mode);
  o.AuthKey = kKey;
  o.PassThroughOnReject = fallback;
  return o;
}

// Signs with the current time and the same zero skew as serverOpts. The path is signed without
// query string and without the path root: the Python client below requests /cdn/ws but signs /ws.
std::string token(std::string_view mode, std::string_view method, std::string_view path) {
  return TunnelAuth::New(kKey, 0s)->Token(mode, method, path, std::chrono::system_clock::now());
}

// A tunnel request as our client sends it, signed for its mode, method and path.
std::string tunnelRequest(const std::string& mode, const std::string& method, const std::string& path,
                          const std::string& query, const std::string& body) {
  // The token goes last in the query, with "&" only when something precedes it: an empty query
  // gives "/session?auth=...", and "token=abc" gives "/stream?token=abc&auth=...".
  std::string r = method + " " + path + "?" + query + (query.empty() ? "" : "&") + "auth=" + token(mode, method, path) +
                  " HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: " + mode + "\r\n";
  // A POST states its length even when the body is empty, as with fin and close, so the server
  // sees "Content-Length: 0". For other methods callers pass an empty body.
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Deterministic bytes in which shifted data shows. i * 31 alone would repeat every 256 bytes and
// hide a block moved by a multiple of 256; the i / 977 term stretches the period to 15632 bytes.
// With seed 7, byte 0 is 7, byte 1 is 38 and byte 977 is 87 (30287 + 7 + 1 = 30295, low eight
// bits).
std::string pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 31 + seed + i / 977) & 0xFF);
  return s;
}

// Writes `data` in pieces of various sizes while reading the echo; the echo must match.
Task<> expectEcho(net::ConnPtr c, std::string data) {
  auto ex = co_await asio::this_coro::executor;
  // The writer runs beside the reader: if everything were written first, both directions could
  // fill up and each end would wait for the other to read. The lambda captures nothing and takes
  // its data as parameters, because parameters are kept in the coroutine frame while captures
  // would vanish with the lambda object.
  asio::co_spawn(
      ex,
      [](net::ConnPtr c, std::string data) -> Task<> {
        size_t off = 0, step = 1;
        while (off < data.size()) {
          size_t n = std::min(data.size() - off, step);
          // A failed write ends the writer quietly; the failure then shows as a short echo in the
          // size check below.
          if (!co_await c->Write(bytesOf(std::string_view(data).substr(off, n)))) co_return;
          off += n;
          // Gives piece sizes 1, 4, 13, 40, 121, 364 and so on up to 29524, then wraps to 18572
          // (88572 % 70001 + 1). The + 1 keeps the step above zero, so the loop always advances.
          step = step * 3 % 70001 + 1;
        }
      }(c, data),
      asio::detached);
  auto got = co_await ReadN(*c, data.size());
  EXPECT_EQ(got.size(), data.size());
  // Compared through EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes; the
  // separate size check tells a short echo from a corrupted one.
  EXPECT_TRUE(got == data) << "echo differs";
}

TEST(HttpMaskTunnel, ClientAgainstServerInEveryMode) {
  struct Case {
    std::string clientMode, serverMode, root;
  } cases[] = {{"stream", "stream", ""}, {"poll", "poll", "cdn"}, {"auto", "auto", ""},
               {"ws", "ws", "/edge/"},   {"stream", "auto", ""},  {"ws", "auto", ""}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.clientMode + " against " + c.serverMode);
    asio::io_context io;
    ServerFixture f;
    RunTask(io, [&]() -> Task<> {
      auto so = serverOpts(c.serverMode);
      so.PathRoot = c.root;
      co_await f.Start(so);
      TunnelDialOptions o;
      o.Mode = c.clientMode;
      o.PathRoot = c.root;
      o.AuthKey = kKey;
      o.DialContext = dialTCP;
      auto conn = co_await DialTunnel(Context::Background(), f.Address(), o);
      CO_ASSERT_TRUE(conn.has_value());
      {
        auto data = pattern(700 * 1024, 7);
        auto t = expectEcho(*conn, data);
        co_await std::move(t);
      }
      {
        auto t = expectEcho(*conn, "x");
        co_await std::move(t);
      }
      (void)(*conn)->Close();
      f.Stop();
    });
    EXPECT_TRUE(f.passed.empty());
  }
}

// The early handshake's carriage: the client's payload reaches the server's hook, the server's
// answer reaches the client's, and the stream comes back carrying the user hash.
struct FakeClientEarly : ClientEarlyHandshake {
  std::string got;
  // Bytes is built from the pointer range and so holds its own copy; the local string may go away
  // on return.
  Bytes RequestPayload() const override {
    std::string s = "client-hello";
    return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
  }
  Task<Result<void>> HandleResponse(Bytes p) override {
    got.assign(reinterpret_cast<const char*>(p.data()), p.size());
    co_return Result<void>{};
  }
  // Turns true only once HandleResponse has stored exactly the payload that FakePrepared sends,
  // which ties it to the server's answer having arrived intact.
  bool Ready() const override { return got == "server-hello"; }
  // Yields a null connection, yet the test goes on to echo data through what DialTunnel returned,
  // so that stream has to be a usable one.
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr) override { co_return net::ConnPtr(); }
};

struct FakePrepared : PreparedServerEarlyHandshake {
  Bytes ResponsePayload() const override {
    std::string s = "server-hello";
    return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
  }
  // Returns the stream unchanged, so the echo in the test runs over the plain tunnel and any
  // difference in the data comes from the tunnel itself.
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) override { co_return c; }
  // An arbitrary value that the test looks for again on the accepted stream through
  // EarlyHandshakeUserHash.
  std::string UserHash() const override { return "0011223344556677"; }
};

TEST(HttpMaskTunnel, EarlyHandshakeCarriage) {
  for (std::string mode : {"stream", "ws"}) {
    SCOPED_TRACE(mode);
    asio::io_context io;
    ServerFixture f;
    std::string seen;
    RunTask(io, [&]() -> Task<> {
      auto so = serverOpts("auto");
      so.EarlyHandshake = [&seen](Bytes req) -> Task<Result<PreparedServerEarlyHandshakePtr>> {
        // Recorded before the check, so an unexpected payload still shows its content in the final
        // comparison after RunTask.
        seen.assign(reinterpret_cast<const char*>(req.data()), req.size());
        if (seen != "client-hello") co_return Fail(Error::New("bad early payload"));
        co_return PreparedServerEarlyHandshakePtr(std::make_shared<FakePrepared>());
      };
      co_await f.Start(so);
      auto early = std::make_shared<FakeClientEarly>();
      TunnelDialOptions o;
      o.Mode = mode;
      o.AuthKey = kKey;
      o.DialContext = dialTCP;
      o.EarlyHandshake = early;
      bool upgraded = false;
      // The Upgrade hook only notes that it ran. With an early handshake completed over the
      // tunnel's own requests it must not be called, as the check on `upgraded` below demands.
      o.Upgrade = [&upgraded](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
        upgraded = true;
        co_return c;
      };
      auto conn = co_await DialTunnel(Context::Background(), f.Address(), o);
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(early->got, "server-hello");
      EXPECT_FALSE(upgraded);
      {
        auto data = pattern(1000, 1);
        auto t = expectEcho(*conn, data);
        co_await std::move(t);
      }
      // No wait is needed: the echo has already come back, so serveOne must have stored the stream
      // before serving it.
      CO_ASSERT_EQ(f.tunnels.size(), 1u);
      EXPECT_EQ(EarlyHandshakeUserHash(f.tunnels[0]), std::optional<std::string>("0011223344556677"));
      (void)(*conn)->Close();
      f.Stop();
    });
    EXPECT_EQ(seen, "client-hello");
  }
}

TEST(HttpMaskServer, RefusalsByteForByte) {
  auto t = [](std::string_view mode, std::string_view method, std::string_view path) {
    return "Authorization: Bearer " + token(mode, method, path) + "\r\n";
  };
  struct Case {
    std::string name, serverMode, request;
    int code;
  } cases[] = {
      {"poll request to a stream server", "stream",
       "GET /session HTTP/1.1\r\nHost: x\r\nX-Sudoku-Tunnel: poll\r\n" + t("poll", "GET", "/session") + "\r\n", 404},
      {"bad token", "stream",
       "GET /session HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n" + t("stream", "GET", "/stream") + "\r\n", 404},
      {"session with a token", "stream",
       "GET /session?token=abc HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n" + t("stream", "GET", "/session") + "\r\n", 400},
      {"PUT", "stream", "PUT /stream HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n" + t("stream", "PUT", "/stream") + "\r\n",
       400},
      {"ws by POST", "ws", "POST /ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\n\r\n", 400},
      {"ws for /stream", "ws", "GET /stream HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\n\r\n", 404},
      {"ws without upgrade", "ws", "GET /ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\n" + t("ws", "GET", "/ws") + "\r\n", 400},
      {"legacy server", "legacy", "GET /ws HTTP/1.1\r\nX-Sudoku-Tunnel: ws\r\n\r\n", 404},
      {"path outside the mask paths", "stream",
       "GET /index.html HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n" + t("stream", "GET", "/index.html") + "\r\n", 404},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fallback : {false, true}) {
      asio::io_context io;
      ServerFixture f;
      std::string got;
      RunTask(io, [&]() -> Task<> {
        co_await f.Start(serverOpts(c.serverMode, fallback));
        if (!fallback) {
          got = co_await f.Exchange(c.request);
        } else {
          auto cl = co_await dialTCP(Context::Background(), "tcp", f.Address());
          CO_ASSERT_TRUE(cl.has_value());
          (void)co_await (*cl)->Write(bytesOf(c.request));
          for (int i = 0; i < 2000 && f.passed.empty(); ++i) co_await Sleep(10ms);
          CO_ASSERT_EQ(f.passed.size(), 1u);
          auto& h = f.passed.front();
          EXPECT_TRUE(IsHTTPMaskRejected(h.conn));
          // The fallback reads the request as the client sent it.
          EXPECT_EQ(co_await ReadN(*h.conn, c.request.size()), c.request);
        }
        f.Stop();
      });
      if (fallback) continue;
      std::string body = c.code == 404 ? "not found" : "bad request";
      std::string reason = c.code == 404 ? "Not Found" : "Bad Request";
      EXPECT_EQ(got, "HTTP/1.1 " + std::to_string(c.code) + " " + reason +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    }
  }
}

TEST(HttpMaskServer, WhatIsNoTunnelRequestPassesThrough) {
  struct Case {
    std::string name, input;
    size_t replayed;  // bytes the pass-through replays
  } cases[] = {
      {"plain Sudoku bytes", "\x16\x03\x01zzzz", 4},
      {"a web request", "GET / HTTP/1.1\r\nHost: example.com\r\n\r\nrest", 41},
      {"a 40000-byte header",
       [] {
         std::string h = "GET / HTTP/1.1\r\n";
         while (h.size() < 40000) h += "X-Pad: " + std::string(90, 'a') + "\r\n";
         return h + "\r\n";
       }(),
       0},
      {"a poll token without the tunnel header", "POST /api/v1/upload HTTP/1.1\r\n\r\n", 33},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ServerFixture f;
    RunTask(io, [&]() -> Task<> {
      co_await f.Start(serverOpts("auto"));
      auto cl = co_await dialTCP(Context::Background(), "tcp", f.Address());
      CO_ASSERT_TRUE(cl.has_value());
      (void)co_await (*cl)->Write(bytesOf(c.input));
      for (int i = 0; i < 2000 && f.passed.empty(); ++i) co_await Sleep(10ms);
      CO_ASSERT_EQ(f.passed.size(), 1u);
      auto& h = f.passed.front();
      EXPECT_FALSE(IsHTTPMaskRejected(h.conn));
      auto* pb = dynamic_cast<PreBufferedConn*>(h.conn.get());
      CO_ASSERT_TRUE(pb != nullptr);
      std::string want = c.replayed ? c.input.substr(0, c.replayed) : pb->Recorded();
      if (!c.replayed) {
        // Every byte read is replayed, the line that crossed the limit included.
        EXPECT_GT(want.size(), 32768u);
        EXPECT_EQ(want, c.input.substr(0, want.size()));
      }
      EXPECT_EQ(co_await ReadN(*h.conn, want.size()), want);
      EXPECT_EQ(pb->Recorded().substr(0, want.size()), want);
      f.Stop();
    });
  }
}

// A poll-token request without the tunnel header is a poll request: signed for poll, routed as one.
TEST(HttpMaskServer, ModeFromTokenWithoutTunnelHeader) {
  asio::io_context io;
  ServerFixture f;
  std::string got;
  RunTask(io, [&]() -> Task<> {
    co_await f.Start(serverOpts("stream"));
    std::string rq = "GET /session?auth=" + token("poll", "GET", "/session") + " HTTP/1.1\r\n\r\n";
    // The server runs in "stream" mode, so a poll request is refused with 404. Had the token not
    // been recognised, the request would have passed through like an ordinary web request and the
    // server would have sent nothing.
    got = co_await f.Exchange(rq);
    f.Stop();
  });
  EXPECT_EQ(got, SimpleHTTPResponse(404, "not found"));
}

// Raw session requests: authorize, uploads at and over the limit, poll lines, an idle download,
// fin, unknown tokens, and the reaper.
TEST(HttpMaskServer, SessionRules) {
  asio::io_context io;
  ServerFixture f;
  std::deque<net::ConnPtr> tunnels;
  RunTask(io, [&]() -> Task<> {
    auto so = serverOpts("auto");
    so.PullReadTimeout = 300ms;
    so.SessionTTL = 2s;
    f.handle = [&tunnels](HandleOutcome h) -> Task<> {
      if (h.result == HandleResult::StartTunnel) tunnels.push_back(h.conn);
      co_return;
    };
    co_await f.Start(so);
    auto& req = tunnelRequest;
    auto authorize = [&](const char* mode) -> Task<std::string> {
      std::string rq = req(mode, "GET", "/session", "", "");
      std::string resp = co_await f.Exchange(rq);
      auto at = resp.find("\r\n\r\ntoken=");
      if (at == std::string::npos) co_return "";
      co_return resp.substr(at + 10);
    };
    std::string tok = co_await authorize("stream");
    EXPECT_EQ(tok.size(), 22u);
    CO_ASSERT_EQ(tunnels.size(), 1u);
    auto sudoku = tunnels.back();

    // An upload of exactly 1 MiB is delivered (the pipe hands it over as the Sudoku side reads).
    std::string mib = pattern(1 << 20, 3);
    auto ex = co_await asio::this_coro::executor;
    std::string delivered;
    asio::co_spawn(
        ex, [](net::ConnPtr s, std::string* out) -> Task<> { *out = co_await ReadN(*s, 1 << 20); }(sudoku, &delivered),
        asio::detached);
    {
      auto rq = req("stream", "POST", "/api/v1/upload", "token=" + tok, mib);
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(200, ""));
    }
    EXPECT_TRUE(delivered == mib);
    {
      auto rq = req("stream", "POST", "/api/v1/upload", "token=" + tok, mib + "x");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(413, "too large"));
    }

    // Poll lines: a valid line, an empty one and a padded one arrive in order; a bad line stops.
    std::string polled;
    asio::co_spawn(
        ex, [](net::ConnPtr s, std::string* out) -> Task<> { *out = co_await ReadN(*s, 6); }(sudoku, &polled),
        asio::detached);
    {
      auto rq = req("poll", "POST", "/api/v1/upload", "token=" + tok, "YWJj\n\n  ZGVm  \n");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(200, ""));
    }
    EXPECT_EQ(polled, "abcdef");
    asio::co_spawn(
        ex, [](net::ConnPtr s, std::string* out) -> Task<> { *out = co_await ReadN(*s, 3); }(sudoku, &polled),
        asio::detached);
    {
      auto rq = req("poll", "POST", "/api/v1/upload", "token=" + tok, "Z2hp\n!!!\n");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(400, "bad request"));
    }
    EXPECT_EQ(polled, "ghi");

    // Idle downloads: an empty chunked body (stream), one chunk holding a line feed (poll).
    {
      auto rq = req("stream", "GET", "/stream", "token=" + tok, "");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, std::string(kTunnelResponseHeader) + "0\r\n\r\n");
    }
    {
      auto rq = req("poll", "GET", "/stream", "token=" + tok, "");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, std::string(kTunnelResponseHeader) + "1\r\n\n\r\n0\r\n\r\n");
    }
    // Data waiting on the Sudoku side comes as chunks.
    asio::co_spawn(
        ex, [](net::ConnPtr s) -> Task<> { (void)co_await s->Write(bytesOf("hello")); }(sudoku), asio::detached);
    {
      auto rq = req("poll", "GET", "/stream", "token=" + tok, "");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, std::string(kTunnelResponseHeader) + "9\r\naGVsbG8=\n\r\n1\r\n\n\r\n0\r\n\r\n");
    }

    // Fin: the Sudoku side reads end of stream and can still send.
    {
      auto rq = req("stream", "POST", "/api/v1/upload", "token=" + tok + "&fin=1", "");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(200, ""));
    }
    std::byte b[8];
    auto eof = co_await sudoku->Read(b);
    CO_ASSERT_FALSE(eof.has_value());
    EXPECT_TRUE(eof.error().Is(net::ErrEOF()));
    asio::co_spawn(
        ex, [](net::ConnPtr s) -> Task<> { (void)co_await s->Write(bytesOf("late")); }(sudoku), asio::detached);
    {
      auto rq = req("stream", "GET", "/stream", "token=" + tok, "");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, std::string(kTunnelResponseHeader) + "4\r\nlate\r\n0\r\n\r\n");
    }

    // Unknown tokens: 403 for uploads and downloads, 200 for close.
    {
      auto rq = req("stream", "GET", "/stream", "token=nope", "");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(403, "forbidden"));
    }
    {
      auto rq = req("stream", "POST", "/api/v1/upload", "token=nope&close=1", "");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(200, ""));
    }

    // After the Sudoku side closed, an upload gets 410 and the session is gone.
    (void)sudoku->Close();
    {
      auto rq = req("stream", "POST", "/api/v1/upload", "token=" + tok, "zz");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(410, "gone"));
    }
    EXPECT_FALSE(f.server->SessionHas(tok));

    // The reaper removes an idle session.
    std::string tok2 = co_await authorize("poll");
    EXPECT_TRUE(f.server->SessionHas(tok2));
    for (int i = 0; i < 1000 && f.server->SessionHas(tok2); ++i) co_await Sleep(20ms);
    EXPECT_FALSE(f.server->SessionHas(tok2));
    {
      auto rq = req("poll", "POST", "/api/v1/upload", "token=" + tok2, "YQ==");
      auto got = co_await f.Exchange(rq);
      EXPECT_EQ(got, SimpleHTTPResponse(403, "forbidden"));
    }
    f.Stop();
  });
}

// A download whose client went away ends its session: bytes read for the lost chunk cannot be
// delivered later, so the stream must not go on with a hole in it.
TEST(HttpMaskServer, FailedChunkWriteEndsSession) {
  asio::io_context io;
  ServerFixture f;
  std::deque<net::ConnPtr> tunnels;
  RunTask(io, [&]() -> Task<> {
    f.handle = [&tunnels](HandleOutcome h) -> Task<> {
      if (h.result == HandleResult::StartTunnel) tunnels.push_back(h.conn);
      co_return;
    };
    co_await f.Start(serverOpts("stream"));
    std::string rq =
        "GET /session?auth=" + token("stream", "GET", "/session") + " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n";
    std::string resp = co_await f.Exchange(rq);
    std::string tok = resp.substr(resp.find("token=") + 6);
    CO_ASSERT_EQ(tunnels.size(), 1u);
    auto cl = co_await dialTCP(Context::Background(), "tcp", f.Address());
    CO_ASSERT_TRUE(cl.has_value());
    std::string get = "GET /stream?token=" + tok + "&auth=" + token("stream", "GET", "/stream") +
                      " HTTP/1.1\r\nX-Sudoku-Tunnel: stream\r\n\r\n";
    (void)co_await (*cl)->Write(bytesOf(get));
    std::string head = co_await ReadN(**cl, kTunnelResponseHeader.size());
    EXPECT_EQ(head, kTunnelResponseHeader);
    (void)(*cl)->Close();
    // The Sudoku side keeps writing; once a chunk cannot go out, its writes fail.
    std::string block(16384, 'q');
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) {
      auto w = co_await WithTimer(tunnels[0]->Write(bytesOf(block)), 20s);
      failed = !w || !*w;
      if (failed && w) {
        EXPECT_TRUE(w->error().Is(net::ErrClosedPipe())) << w->error().Message();
      }
    }
    EXPECT_TRUE(failed);
    EXPECT_FALSE(f.server->SessionHas(tok));
    f.Stop();
  });
}

// Once the Sudoku side has ended its output, the client reads end of stream instead of asking for
// more every 25 ms for ever, its uploads still reach the Sudoku side, and its close removes the
// session.
TEST(HttpMaskTunnel, EndOfTheServersOutput) {
  for (std::string mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    asio::io_context io;
    ServerFixture f;
    std::string uploaded;
    bool uploadEnded = false;
    RunTask(io, [&]() -> Task<> {
      f.handle = [&](HandleOutcome h) -> Task<> {
        if (h.result != HandleResult::StartTunnel) co_return;
        auto c = h.conn;
        (void)co_await c->Write(bytesOf("bye"));
        (void)c->CloseWrite();
        // Returns when the client's CloseWrite has reached this side. The flag set afterwards is
        // needed because an empty `uploaded` could also mean that the read is still going on.
        uploaded = co_await ReadAll(*c);
        uploadEnded = true;
        (void)c->Close();
      };
      co_await f.Start(serverOpts(mode));
      TunnelDialOptions o;
      o.Mode = mode;
      o.AuthKey = kKey;
      o.DialContext = dialTCP;
      auto conn = co_await DialTunnel(Context::Background(), f.Address(), o);
      CO_ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(co_await ReadN(**conn, 3), "bye");
      std::byte b[16];
      // The outer value must be present, as the read may not hang, while the inner one must be an
      // end-of-stream error rather than data or some other failure.
      auto end = co_await WithTimer((*conn)->Read(b), 20s);
      CO_ASSERT_TRUE(end.has_value());  // end of stream within 20 s
      CO_ASSERT_FALSE(end->has_value());
      EXPECT_TRUE(end->error().Is(net::ErrEOF())) << end->error().Message();
      EXPECT_TRUE(co_await (*conn)->Write(bytesOf("still up")));
      (void)(*conn)->CloseWrite();
      for (int i = 0; i < 2000 && !uploadEnded; ++i) co_await Sleep(10ms);
      EXPECT_EQ(uploaded, "still up");
      (void)(*conn)->Close();
      // Close returns at once and cannot be awaited, so the removal on the server is waited for by
      // asking the session count.
      for (int i = 0; i < 2000 && f.server->SessionCount() > 0; ++i) co_await Sleep(10ms);
      EXPECT_EQ(f.server->SessionCount(), 0u);
      f.Stop();
    });
  }
}

// After a download met the end of the Sudoku side's output, later downloads get "410 Gone" and are
// no activity: a session asked again and again is still reaped.
TEST(HttpMaskServer, DownloadsAfterTheOutputEnded) {
  asio::io_context io;
  ServerFixture f;
  // The held stream is neither read nor closed, so the session can leave the table only through
  // the reaper.
  f.holdTunnels = true;
  RunTask(io, [&]() -> Task<> {
    auto so = serverOpts("stream");
    so.SessionTTL = 1s;
    co_await f.Start(so);
    std::string resp = co_await f.Exchange(tunnelRequest("stream", "GET", "/session", "", ""));
    std::string tok = resp.substr(resp.find("token=") + 6);
    CO_ASSERT_EQ(f.tunnels.size(), 1u);
    (void)f.tunnels[0]->CloseWrite();
    auto pull = tunnelRequest("stream", "GET", "/stream", "token=" + tok, "");
    // The first download after the output ended still answers normally with an empty body; that is
    // where the server learns of the end. Only the request after it gets 410.
    EXPECT_EQ(co_await f.Exchange(pull), std::string(kTunnelResponseHeader) + "0\r\n\r\n");
    EXPECT_EQ(co_await f.Exchange(pull), SimpleHTTPResponse(410, "gone"));
    auto until = Clock::now() + 10s;
    // Asks about every 25 ms for up to 10 s against a lifetime of 1 s. If these downloads
    // refreshed the session, it would still be there when the loop gives up.
    while (f.server->SessionHas(tok) && Clock::now() < until) {
      (void)co_await f.Exchange(pull);
      co_await Sleep(25ms);
    }
    EXPECT_FALSE(f.server->SessionHas(tok));
    f.Stop();
  });
}

TEST(HttpMaskHalfPipe, HalfCloseDeadlinesAndPieces) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [a, b] = NewHalfPipe(ex);
      (void)b->CloseWrite();
      std::byte buf[4];
      auto r = co_await a->Read(buf);
      EXPECT_TRUE(!r && r.error().Is(net::ErrEOF()));
      // a still writes, b still reads.
      asio::co_spawn(
          ex, [](net::ConnPtr a) -> Task<> { (void)co_await a->Write(bytesOf("ok")); }(a), asio::detached);
      EXPECT_EQ(co_await ReadN(*b, 2), "ok");
      (void)b->CloseRead();
      auto w = co_await a->Write(bytesOf("x"));
      EXPECT_TRUE(!w && w.error().Is(net::ErrClosedPipe()));
    }
    {
      auto [a, b] = NewHalfPipe(ex);
      (void)a->SetReadDeadline(Clock::now() - 1s);
      std::byte buf[4];
      auto r = co_await a->Read(buf);
      EXPECT_TRUE(!r && r.error().Is(net::ErrDeadlineExceeded()));
      (void)a->SetReadDeadline(net::kNoDeadline);
      // A 100-byte write met by reads of 30: 30, 30, 30, 10.
      bool wrote = false;
      asio::co_spawn(
          ex,
          [](net::ConnPtr b, bool* done) -> Task<> {
            auto w = co_await b->Write(bytesOf(std::string(100, 'z')));
            *done = w && *w == 100;
          }(b, &wrote),
          asio::detached);
      std::vector<size_t> sizes;
      std::byte big[30];
      while (sizes.size() < 4) {
        auto n = co_await a->Read(big);
        CO_ASSERT_TRUE(n.has_value());
        sizes.push_back(*n);
      }
      EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
      co_await Sleep(10ms);
      EXPECT_TRUE(wrote);
      // A write nobody reads ends at its deadline.
      (void)b->SetWriteDeadline(Clock::now() + 200ms);
      auto w = co_await b->Write(bytesOf("stuck"));
      EXPECT_TRUE(!w && w.error().Is(net::ErrDeadlineExceeded()));
      (void)a->Close();
      auto eof = co_await b->Read(big);
      EXPECT_TRUE(!eof && eof.error().Is(net::ErrEOF()));
      EXPECT_EQ(a->LocalAddr().String(), b->RemoteAddr().String());
    }
  });
}

// Python's websockets client opens a ws tunnel on our server (its token computed in Python from
// the wire description) and gets its messages echoed.
TEST(HttpMaskWebsocketPeer, PythonClientAgainstOurServer) {
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  vantorel::testing::TempDir dir;
  // The script exits with a "skip: " line when the library is absent. Its sizes cover the three
  // WebSocket length forms: up to 125 in the first byte, 126 to 65535 in two more bytes, 65536 and
  // above in eight. An echo may return in several messages, so it collects until the size is
  // reached.
  auto script = dir.Write("client.py", R"(import asyncio, base64, hashlib, hmac, struct, sys, time
try:
    import websockets
except ImportError:
    print("skip: python3-websockets is not installed"); sys.exit(0)
def token(key, mode, method, path):
    k = hashlib.sha256(b"sudoku-httpmask-auth-v1:" + key.encode()).digest()
    ts = struct.pack(">q", int(time.time()))
    sig = hmac.new(k, mode.encode() + b"\0" + method.encode() + b"\0" + path.encode() + b"\0" + ts, hashlib.sha256).digest()
    return base64.urlsafe_b64encode(ts + sig[:16]).decode().rstrip("=")
async def main(port, key):
    headers = {"X-Sudoku-Tunnel": "ws", "Authorization": "Bearer " + token(key, "ws", "GET", "/ws")}
    async with websockets.connect("ws://127.0.0.1:%d/cdn/ws" % port, extra_headers=headers, max_size=None, compression=None) as ws:
        for n in (1, 125, 126, 65536, 70000):
            data = bytes((i * 7) & 255 for i in range(n))
            await ws.send(data)
            got = b""
            while len(got) < n:
                got += await ws.recv()
            assert got == data, n
        await asyncio.wait_for(await ws.ping(b"abc"), 10)
    print("ok")
asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), sys.argv[2]), 30))
)");
  asio::io_context io;
  std::string log;
  RunTask(io, [&]() -> Task<> {
    auto so = serverOpts("ws");
    so.PathRoot = "cdn";
    ServerFixture f;
    co_await f.Start(so);
    vantorel::testing::Process proc({python, script, std::to_string(f.acc->local_endpoint().port()), kKey},
                                    dir.Path() + "/client.log");
    // Sleeps by co_await so that the server, which shares this io_context, can go on serving the
    // script. 800 times 50 ms is 40 s, longer than the script's own 30 s limit, so the script
    // reports its time-out itself.
    for (int i = 0; i < 800 && proc.Running(); ++i) co_await Sleep(50ms);
    log = proc.Log();
    f.Stop();
  });
  // Done outside the coroutine because GTEST_SKIP contains a plain return, which a coroutine does
  // not allow.
  if (log.starts_with("skip: ")) GTEST_SKIP() << log;
  // The whole log is compared, so a Python traceback or warning fails the test and is shown in the
  // message.
  EXPECT_EQ(log, "ok\n");
}

// Our WebSocket client against Python's websockets server: the upgrade it answers (accept value
// checked by us), the tunnel headers and token it sees, and binary messages echoed both ways.
TEST(HttpMaskWebsocketPeer, OurClientAgainstPythonServer) {
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  vantorel::testing::TempDir dir;
  // The server checks the mode header, the path with its token and the bearer header before
  // echoing, and otherwise closes with code 1008. It prints its port once it is listening, so
  // whoever has read that line can connect.
  auto script = dir.Write("server.py", R"(import asyncio, sys
try:
    import websockets
except ImportError:
    print("skip: python3-websockets is not installed", flush=True); sys.exit(0)
async def echo(ws, path):
    ok = ws.request_headers.get("X-Sudoku-Tunnel") == "ws" and path.startswith("/cdn/ws?auth=") \
        and ws.request_headers.get("Authorization", "").startswith("Bearer ")
    if not ok:
        await ws.close(1008, "bad request")
        return
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, max_size=None, compression=None) as srv:
        print("port %d" % srv.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(60)
asyncio.run(main())
)");
  vantorel::testing::Process proc({python, script}, dir.Path() + "/server.log");
  std::string log;
  // Waits for the line feed, so that the port is not read half written. A blocking sleep is fine
  // here, as no io_context is running yet; the wait ends early if the script dies.
  for (int i = 0; i < 400 && log.find('\n') == std::string::npos && proc.Running(); ++i) {
    std::this_thread::sleep_for(50ms);
    log = proc.Log();
  }
  if (log.starts_with("skip: ")) GTEST_SKIP() << log;
  ASSERT_TRUE(log.starts_with("port ")) << log;
  // Skips the five characters of "port "; stoi stops at the line feed that follows the number.
  std::string address = "127.0.0.1:" + std::to_string(std::stoi(log.substr(5)));
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    TunnelDialOptions o;
    o.Mode = "ws";
    o.PathRoot = "cdn";
    o.AuthKey = kKey;
    o.DialContext = dialTCP;
    auto conn = co_await DialTunnel(Context::Background(), address, o);
    CO_ASSERT_TRUE(conn.has_value());
    auto data = pattern(200000, 9);
    auto t = expectEcho(*conn, data);
    co_await std::move(t);
    (void)(*conn)->Close();
  });
}

// Over TLS the client prefers HTTP/2: behind nginx as the front that ends TLS, a stream tunnel's
// session, downlink and uplink requests reach nginx as HTTP/2 when it offers it, and as HTTP/1.1
// when it does not. The tunnel works either way.
TEST(HttpMaskClient, OverTLSPrefersHTTP2) {
  for (bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "front with HTTP/2" : "front with HTTP/1.1 only");
    asio::io_context io;
    ServerFixture f;
    RunTask(io, [&]() -> Task<> { co_await f.Start(serverOpts("stream")); });
    std::string cert;
    uint16_t plain = 0;
    auto ng = testing::StartNginx("location / { proxy_pass http://" + f.Address() +
                                      "; proxy_http_version 1.1; proxy_set_header Connection \"\"; "
                                      "proxy_buffering off; proxy_request_buffering off; proxy_read_timeout 130s; }",
                                  &cert, &plain, h2);
    if (!ng) GTEST_SKIP() << ng.skipReason;
    RunTask(io, [&]() -> Task<> {
      TunnelDialOptions o;
      o.Mode = "stream";
      o.TLSEnabled = true;
      o.AuthKey = kKey;
      o.DialContext = dialTCP;
      o.TLSConfig = std::make_shared<ca::TLSConfig>();
      o.TLSConfig->InsecureSkipVerify = true;
      auto conn = co_await DialTunnel(Context::Background(), "127.0.0.1:" + std::to_string(ng.port), o);
      if (!conn) ADD_FAILURE() << conn.error().Message();
      CO_ASSERT_TRUE(conn.has_value());
      auto t = expectEcho(*conn, pattern(100 * 1024, 3));
      co_await std::move(t);
      (void)(*conn)->Close();
      f.Stop();
    });
    // nginx logs each request once it has answered it: the session and an upload at least.
    std::string log;
    for (int i = 0; i < 200; ++i) {
      log = ReadAllFile(ng.dir->Path() + "/access.log");
      if (log.find("/session") != std::string::npos && log.find("/api/v1/upload") != std::string::npos) break;
      std::this_thread::sleep_for(25ms);
    }
    const std::string want = h2 ? "HTTP/2.0" : "HTTP/1.1", other = h2 ? "HTTP/1.1" : "HTTP/2.0";
    int seen = 0;
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? log.size() : end + 1;
      if (line.ends_with(" /session") || line.ends_with(" /api/v1/upload")) {
        ++seen;
        EXPECT_TRUE(line.starts_with(want + " ")) << line;
      }
    }
    EXPECT_GE(seen, 2) << log;
    EXPECT_EQ(log.find(other), std::string::npos) << log;
  }
}

TEST(HttpMaskClient, TargetsAndRefusedModes) {
  auto t = NormalizeHTTPDialTarget("10.0.0.1:8443", true, "front.example:443");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->urlHost, "front.example:443");
  EXPECT_EQ(t->headerHost, "front.example");
  EXPECT_EQ(t->serverName, "front.example");
  EXPECT_EQ(t->dialAddress, "10.0.0.1:443");
  t = NormalizeHTTPDialTarget("[2001:db8::1]:80", false, "");
  ASSERT_TRUE(t);
  // An IPv6 address keeps its brackets in the Host header, while the standard http port 80 is left
  // out.
  EXPECT_EQ(t->headerHost, "[2001:db8::1]");
  auto bad = NormalizeHTTPDialTarget("nohost", false, "");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("invalid server address \"nohost\": ")) << bad.error().Message();
  auto w = NormalizeWSDialTarget("ws://edge.example:8443/some/path", false, "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->scheme, "ws");
  EXPECT_EQ(w->urlHost, "edge.example:8443");
  // The scheme decides here although the flag passed is false: without a port in the URL, wss
  // gives 443.
  w = NormalizeWSDialTarget("wss://edge.example", false, "");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->scheme, "wss");
  EXPECT_EQ(w->dialAddress, "edge.example:443");
  EXPECT_EQ(w->headerHost, "edge.example");
  EXPECT_FALSE(NormalizeWSDialTarget("http://edge.example:80", false, ""));

  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    TunnelDialOptions o;
    o.DialContext = dialTCP;
    for (auto mode : {"", "legacy"}) {
      o.Mode = mode;
      // Nothing is expected to listen on port 1. Getting this message and not a connect error
      // shows that the mode is refused before any dial.
      auto r = co_await DialTunnel(Context::Background(), "127.0.0.1:1", o);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "legacy mode does not use http tunnel");
    }
    // Making the client has to succeed although the address is unreachable, so no connection may
    // be opened at this point.
    auto tc = TunnelClient::New("127.0.0.1:1", false, "", dialTCP, 0);
    CO_ASSERT_TRUE(tc.has_value());
    o.Mode = "ws";
    auto r = co_await (*tc)->DialTunnel(Context::Background(), o);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "ws mode does not support TunnelClient reuse");
  });
}

// A shared TunnelClient carries several sessions at once over its pool.
TEST(HttpMaskClient, SharedClientCarriesParallelSessions) {
  asio::io_context io;
  ServerFixture f;
  RunTask(io, [&]() -> Task<> {
    co_await f.Start(serverOpts("auto"));
    auto tc = TunnelClient::New(f.Address(), false, "", dialTCP, 32);
    CO_ASSERT_TRUE(tc.has_value());
    TunnelDialOptions o;
    o.AuthKey = kKey;
    std::vector<net::ConnPtr> conns;
    for (auto mode : {"stream", "poll", "auto"}) {
      o.Mode = mode;
      auto c = co_await (*tc)->DialTunnel(Context::Background(), o);
      CO_ASSERT_TRUE(c.has_value());
      conns.push_back(*c);
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      auto data = pattern(100000, uint8_t(i));
      auto t = expectEcho(conns[i], data);
      co_await std::move(t);
    }
    for (auto& c : conns) (void)c->Close();
    f.Stop();
  });
}

}  // namespace
}  // namespace vantorel::sudoku::httpmask
