// The XHTTP client against the XHTTP handler on loopback: every mode over HTTP/2 (cleartext and
// TLS) and HTTP/1.1, the download half on a second server, connection reuse (across threads too),
// the mode choice, and the request filling the server relies on.

#include "transport/xhttp/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/net/forward_conn.h"
#include "common/net/tcp_conn.h"
#include "common/net/udp_conn.h"
#include "component/tls/handshake.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"
#include "tests/support/xhttp_server.h"
#include "transport/v2ray/tls.h"
#include "transport/xhttp/transport.h"

namespace vantorel::xhttp {
namespace clienttest {

using namespace std::chrono_literals;
using net::nettest::Bytes;
using net::nettest::ReadN;
using net::nettest::RunTask;
using testing::EchoConnHandler;
using testing::XhttpTestServer;

// Counts dials for the tests that check connection sharing. It is held by shared_ptr because the
// test body and the dial closures inside the transports both use it. The closures raise it before
// they connect, so a failed attempt counts too.
struct Dials {
  std::atomic<int> n{0};
};

// Returns a dialer for a loopback port. The socket takes the executor of whichever coroutine
// awaits the dial, so makers and clients can be built before the test creates its io_context. A
// null count means nobody is counting.
DialRawFunc dialTo(uint16_t port, std::shared_ptr<Dials> count = nullptr) {
  return [port, count](const Context& ctx) -> Task<Result<net::ConnPtr>> {
    if (count) count->n++;
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await Await(ctx, [&](auto token) {
      return s.async_connect({asio::ip::make_address("127.0.0.1"), port}, token);
    });
    if (ec) co_return Fail(ContextError(ctx, ec));
    co_return net::ConnPtr(net::TcpConn::New(std::move(s)));
  };
}

// TLS to the test server (self-signed: not verified), ALPN as the transport wants.
WrapTLSFunc wrapTLS(bool on, std::vector<std::string> alpn) {
  return [on, alpn](const Context& ctx, net::ConnPtr c, bool h2) -> Task<Result<net::ConnPtr>> {
    if (!on) co_return c;
    v2ray::TLSConfig t;
    t.Host = "localhost";
    t.SkipCertVerify = true;
    t.ClientFingerprint = "none";
    t.NextProtos = h2 ? std::vector<std::string>{"h2"} : alpn;
    co_return co_await v2ray::StreamTLSConn(ctx, std::move(c), t);
  };
}

// Fills the QUIC slot of transports that should run over TCP. If one of them tried QUIC, the
// request would fail with this text instead of passing unnoticed.
DialQUICFunc noQUIC() {
  return [](const Context&, const QUICSettings&) -> Task<Result<quic::ConnectionPtr>> {
    co_return Fail(Error::New("no QUIC here"));
  };
}

// QUIC to the test server's UDP port (self-signed: not verified), ALPN "h3".
DialQUICFunc dialQUICTo(uint16_t port, std::shared_ptr<Dials> count = nullptr) {
  return [port, count](const Context& ctx, const QUICSettings& qs) -> Task<Result<quic::ConnectionPtr>> {
    if (count) count->n++;
    auto t = std::make_shared<tls::Config>();
    t->Base.ServerName = "localhost";
    t->Base.InsecureSkipVerify = true;
    t->Base.NextProtos = {"h3"};
    auto cfg = std::make_shared<quic::Config>(*QUICConfigOf(qs));
    cfg->HandshakeIdleTimeout = 30s;  // a loaded machine
    auto sock = net::UdpConn::New(
        asio::ip::udp::socket(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0}));
    auto remote = NetAddr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(port)));
    co_return co_await quic::Dial(ctx, sock, true, remote, t, cfg, true);
  };
}

// Only the QUIC dialer gets the counter. The TCP dialer is passed without one, so a TCP dial would
// not show up in the count. keepAlive is in seconds: the 7 used below arrives in the QUIC settings
// as 7s.
TransportMaker h3MakerFor(uint16_t port, std::shared_ptr<Dials> count = nullptr, int keepAlive = 0) {
  return [=] {
    return NewTransport(dialTo(port), wrapTLS(true, {}), dialQUICTo(port, count), std::vector<std::string>{"h3"},
                        keepAlive);
  };
}

// An unset alpn is passed on to NewTransport as unset, which is different from an empty list,
// while wrapTLS gets an empty list in its place. The returned maker captures by value and builds a
// new transport on each call.
TransportMaker makerFor(uint16_t port, bool tls, std::optional<std::vector<std::string>> alpn,
                        std::shared_ptr<Dials> count = nullptr) {
  std::vector<std::string> a = alpn ? *alpn : std::vector<std::string>{};
  return [=] { return NewTransport(dialTo(port, count), wrapTLS(tls, a), noQUIC(), alpn, 0); };
}

// Repeats every 26 bytes as a, h, o, v, c and so on, since 7 and 26 share no factor. The
// 50000-byte pieces of echoRoundTrip start 2 positions further into the cycle each time (50000 =
// 1923 * 26 + 2), so in a 300000-byte message swapped pieces change the text and the comparison
// fails.
std::string pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7) % 26);
  return s;
}

// Writes msg in pieces while reading the echo; the echo must match.
Task<Result<void>> echoRoundTrip(net::Conn& c, const std::string& msg) {
  auto ex = co_await asio::this_coro::executor;
  auto wrote = std::make_shared<std::atomic<bool>>(false);
  // The writer runs beside the reader because an echo server stops reading once its own writes
  // block. Sending the whole message before reading could then stall both ends. The lambda takes
  // parameters instead of captures: they live in the coroutine frame, while the lambda object is
  // gone after this statement. The connection is passed by reference and must outlive the writer.
  Spawn(ex, [](net::Conn& c, std::string msg, std::shared_ptr<std::atomic<bool>> wrote) -> Task<void> {
    for (size_t off = 0; off < msg.size(); off += 50000) {
      auto w = co_await c.Write(Bytes(std::string_view(msg).substr(off, 50000)));
      if (!w) co_return;
    }
    *wrote = true;
  }(c, msg, wrote));
  auto got = co_await ReadN(c, msg.size());
  // A stream that ended early and one with altered bytes both land here; the two counts tell them
  // apart.
  if (got != msg) co_return Fail(Errorf("echo differs: %d of %d bytes", int(got.size()), int(msg.size())));
  co_return Result<void>{};
}

// One row of the transport table. name is only used in failure traces, and quic chooses h3MakerFor
// over makerFor as well as a QUIC test server.
struct Transport {
  const char* name;
  bool tls;
  std::optional<std::vector<std::string>> alpn;
  bool quic = false;  // HTTP/3
};
// The order matters: LargeDownloadOverHTTP2 takes rows 0 and 1 as its two HTTP/2 transports, so
// new rows belong after them. Without TLS there is no negotiation, and the alpn value alone
// separates HTTP/2 (unset) from HTTP/1.1.
const Transport kTransports[] = {
    {"h2c", false, std::nullopt},
    {"h2+tls", true, std::vector<std::string>{"h2", "http/1.1"}},
    {"http/1.1", false, std::vector<std::string>{"http/1.1"}},
    {"http/1.1+tls", true, std::vector<std::string>{"http/1.1"}},
    {"h3", true, std::vector<std::string>{"h3"}, true},
};

TEST(XhttpClient, EveryModeOverEveryTransport) {
  const std::string msg = pattern(300000);
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    for (const auto& t : kTransports) {
      SCOPED_TRACE(std::string(mode) + " over " + t.name);
      Config scfg;
      scfg.Path = "/xhttp";
      scfg.Mode = mode;
      XhttpTestServer srv(scfg, EchoConnHandler(), {.TLS = t.tls, .QUIC = t.quic});
      ASSERT_EQ(srv.Error(), "");
      auto cfg = std::make_shared<Config>();
      cfg->Host = "localhost";
      cfg->Path = "xhttp";
      cfg->Mode = mode;
      cfg->ScMinPostsIntervalMs = "5";
      auto client =
          Client::New(cfg, t.quic ? h3MakerFor(srv.Port()) : makerFor(srv.Port(), t.tls, t.alpn), nullptr, false);
      ASSERT_TRUE(client) << client.error().Message();
      asio::io_context io;
      auto r = RunTask(io, [&]() -> Task<Result<void>> {
        auto c = co_await (*client)->Dial(Context::Background());
        if (!c) co_return Fail(c.error());
        auto e = co_await echoRoundTrip(**c, msg);
        // The addresses are those of the connection that carries the download.
        EXPECT_EQ((*c)->RemoteAddr().ap.port, srv.Port());
        // The end of the upload alone: later writes fail and the download stays. In the stream
        // modes the echo reads the end and closes, so the download ends; packet-up carries no end.
        if (e) {
          EXPECT_TRUE((*c)->CloseWrite());
          EXPECT_FALSE(co_await (*c)->Write(Bytes("late")));
          if (std::string_view(mode) != "packet-up") {
            std::byte b[8];
            auto end = co_await (*c)->Read(b);
            EXPECT_TRUE(!end && end.error().Is(net::ErrEOF())) << (end ? "bytes" : end.error().Message());
          }
        }
        (void)(*c)->Close();
        co_return e;
      });
      EXPECT_TRUE(r) << r.error().Message();
      (void)(*client)->Close();
      io.run_for(50ms);
    }
  }
}

// The HTTP/3 transport: a failed QUIC dial fails the request with its error (and the next request
// dials again); requests share one QUIC connection; a closed transport refuses requests.
TEST(XhttpClient, HTTP3TransportDialAndClose) {
  Config scfg;
  scfg.Mode = "packet-up";
  XhttpTestServer srv(scfg, EchoConnHandler(), {.QUIC = true});
  ASSERT_EQ(srv.Error(), "");
  asio::io_context io;
  auto fails = std::make_shared<Dials>();
  auto failing = NewTransport(
      dialTo(srv.Port()), wrapTLS(true, {}),
      [fails](const Context&, const QUICSettings& qs) -> Task<Result<quic::ConnectionPtr>> {
        fails->n++;
        EXPECT_EQ(qs.KeepAlivePeriod, std::optional<Clock::duration>(7s));
        co_return Fail(Error::New("no route"));
      },
      std::vector<std::string>{"h3"}, 7);
  auto dials = std::make_shared<Dials>();
  auto t = h3MakerFor(srv.Port(), dials)();
  auto r = RunTask(io, [&]() -> Task<Result<void>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    for (int i = 0; i < 2; ++i) {
      ClientRequest req;
      req.Head.URL = boost::urls::url("https://localhost/");
      auto resp = co_await failing->RoundTrip(ctx, std::move(req));
      EXPECT_EQ(resp ? std::string("ok") : resp.error().Message(), "no route");
    }
    // Packets of a session nobody downloads: the handler queues them and answers 200.
    for (int seq = 0; seq < 2; ++seq) {
      ClientRequest req;
      req.Head.Method = "POST";
      req.Head.URL = boost::urls::url("https://localhost/s1/" + std::to_string(seq));
      req.Head.Header["Referer"] = {"https://localhost/?x_padding=" + std::string(500, 'X')};
      req.Body = std::string(1000, 'p');
      NetAddr remote;
      req.OnConn = [&](const NetAddr&, const NetAddr& r) { remote = r; };
      auto resp = co_await t->RoundTrip(ctx, std::move(req));
      if (!resp) co_return Fail(resp.error());
      EXPECT_EQ((*resp)->Status, "200 OK");
      EXPECT_EQ(remote.ap.port, srv.Port());
      std::byte b[64];
      auto end = co_await (*resp)->Body->Read(b);
      EXPECT_TRUE(!end && end.error().Is(net::ErrEOF()));
      (void)(*resp)->Body->Close();
    }
    t->Close();
    ClientRequest after;
    after.Head.URL = boost::urls::url("https://localhost/");
    auto refused = co_await t->RoundTrip(ctx, std::move(after));
    EXPECT_EQ(refused ? std::string("ok") : refused.error().Message(), "xhttp: transport closed");
    cancel();
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(fails->n, 2);
  EXPECT_EQ(dials->n, 1);
  io.run_for(50ms);
}

TEST(XhttpClient, DownloadOnASecondServer) {
  // stream-one is left out because its single request carries both directions, so there is no
  // download half to send elsewhere.
  for (const char* mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config scfg;
    scfg.Mode = mode;
    // The download half has a transport of its own (its own connection and Host) to the handler
    // that holds the session both halves name.
    XhttpTestServer up(scfg, EchoConnHandler());
    auto cfg = std::make_shared<Config>();
    cfg->Mode = mode;
    cfg->Host = "up.example";
    cfg->ScMinPostsIntervalMs = "5";
    // Copied while DownloadConfig is still unset, so the download configuration has none of its
    // own and no pointer cycle forms. Mode and the post interval are set before the copy and so
    // are shared; Host is changed on the copy afterwards.
    cfg->DownloadConfig = std::make_shared<Config>(*cfg);
    cfg->DownloadConfig->Host = "down.example";
    auto upDials = std::make_shared<Dials>(), downDials = std::make_shared<Dials>();
    auto client = Client::New(cfg, makerFor(up.Port(), false, std::nullopt, upDials),
                              makerFor(up.Port(), false, std::nullopt, downDials), false);
    ASSERT_TRUE(client) << client.error().Message();
    asio::io_context io;
    auto r = RunTask(io, [&]() -> Task<Result<void>> {
      auto c = co_await (*client)->Dial(Context::Background());
      if (!c) co_return Fail(c.error());
      auto e = co_await echoRoundTrip(**c, pattern(70000));
      (void)(*c)->Close();
      co_return e;
    });
    EXPECT_TRUE(r) << r.error().Message();
    // One dial per counter proves that each half used its own maker, and that all the upload posts
    // of packet-up went over a single connection.
    EXPECT_EQ(downDials->n, 1);
    EXPECT_EQ(upDials->n, 1);
    (void)(*client)->Close();
    io.run_for(50ms);
  }
}

// Downloads far past the stream's and the connection's receive windows (4 MiB, 64 MiB) over
// HTTP/2, the client writing nothing: the window updates of the response body must keep it going.
TEST(XhttpClient, LargeDownloadOverHTTP2) {
  // 72 MiB is 8 MiB more than the connection window and 18 times the stream window, so the
  // transfer cannot finish on the initial windows alone.
  constexpr size_t kTotal = 72 << 20;
  const Transport h2[] = {kTransports[0], kTransports[1]};
  for (const char* mode : {"stream-one", "stream-up"}) {
    for (const auto& t : h2) {
      SCOPED_TRACE(std::string(mode) + " over " + t.name);
      Config scfg;
      scfg.Mode = mode;
      // Writes the whole download at once, then ends it.
      auto source = [](net::ConnPtr c) -> Task<void> {
        std::vector<std::byte> chunk(1 << 20);
        // The pattern restarts with every 1 MiB chunk. The reader therefore reduces its offset by
        // 1 << 20 first and by 251 second: offset 1048576 + 4099 becomes 4099, and 4099 % 251 is
        // 83.
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::byte(i % 251);
        for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
          if (!co_await c->Write(chunk)) break;
        }
        (void)c->Close();
      };
      XhttpTestServer srv(scfg, source, {.TLS = t.tls});
      ASSERT_EQ(srv.Error(), "");
      auto cfg = std::make_shared<Config>();
      cfg->Host = "localhost";
      cfg->Mode = mode;
      auto client = Client::New(cfg, makerFor(srv.Port(), t.tls, t.alpn), nullptr, false);
      ASSERT_TRUE(client) << client.error().Message();
      asio::io_context io;
      auto r = RunTask(io, [&]() -> Task<Result<void>> {
        auto c = co_await (*client)->Dial(Context::Background());
        if (!c) co_return Fail(c.error());
        std::vector<std::byte> buf(256 << 10);
        size_t got = 0;
        bool intact = true;
        while (got < kTotal) {
          (void)(*c)->SetReadDeadline(Clock::now() + 60s);
          auto n = co_await (*c)->Read(buf);
          // The end of the stream, a failure and the 60-second deadline all leave the loop here.
          // The byte count reported below then shows how far a stalled download got.
          if (!n) break;
          // Checks every 4099th byte of each read, which keeps 72 MiB cheap to verify. got is the
          // stream offset of buf[0], so it may only be advanced after this loop.
          for (size_t i = 0; i < *n; i += 4099) intact = intact && buf[i] == std::byte((got + i) % (1 << 20) % 251);
          got += *n;
        }
        (void)(*c)->Close();
        if (got != kTotal || !intact)
          co_return Fail(Errorf("downloaded %d of %d bytes%s", int(got), int(kTotal), intact ? "" : ", altered"));
        co_return Result<void>{};
      });
      EXPECT_TRUE(r) << r.error().Message();
      (void)(*client)->Close();
      io.run_for(50ms);
    }
  }
}

// A download over HTTP/1.1 is read from its connection in large pieces: Beast reads a body into
// the free room of its buffer, and with none reserved that is 512 bytes a read, which held the
// stream-up download over HTTP/1.1 to a tenth of the other transports' rate.
TEST(XhttpClient, DownloadOverHTTP1ReadsInLargePieces) {
  struct Largest final : net::ForwardConn<> {
    explicit Largest(net::ConnPtr c, std::shared_ptr<std::atomic<size_t>> max)
        : ForwardConn(std::move(c)), max_(std::move(max)) {}
    Task<Result<size_t>> Read(std::span<std::byte> b) override {
      size_t seen = max_->load();
      while (b.size() > seen && !max_->compare_exchange_weak(seen, b.size())) {
      }
      co_return co_await conn_->Read(b);
    }
    std::shared_ptr<std::atomic<size_t>> max_;
  };
  constexpr size_t kTotal = 4 << 20;
  Config scfg;
  scfg.Mode = "stream-up";
  auto source = [](net::ConnPtr c) -> Task<void> {
    std::vector<std::byte> chunk(1 << 20, std::byte{'x'});
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      if (!co_await c->Write(chunk)) break;
    }
    (void)c->Close();
  };
  XhttpTestServer srv(scfg, source, {.TLS = false});
  ASSERT_EQ(srv.Error(), "");
  auto largest = std::make_shared<std::atomic<size_t>>(0);
  auto dial = [inner = dialTo(srv.Port()), largest](const Context& ctx) -> Task<Result<net::ConnPtr>> {
    auto c = co_await inner(ctx);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(std::make_shared<Largest>(*c, largest));
  };
  auto cfg = std::make_shared<Config>();
  cfg->Host = "localhost";
  cfg->Mode = "stream-up";
  auto client = Client::New(
      cfg, [=] { return NewTransport(dial, wrapTLS(false, {}), noQUIC(), std::vector<std::string>{"http/1.1"}, 0); },
      nullptr, false);
  ASSERT_TRUE(client) << client.error().Message();
  asio::io_context io;
  auto got = RunTask(io, [&]() -> Task<size_t> {
    auto c = co_await (*client)->Dial(Context::Background());
    if (!c) co_return 0;
    std::vector<std::byte> buf(256 << 10);
    size_t n = 0;
    while (n < kTotal) {
      (void)(*c)->SetReadDeadline(Clock::now() + 60s);
      auto r = co_await (*c)->Read(buf);
      if (!r) break;
      n += *r;
    }
    (void)(*c)->Close();
    co_return n;
  });
  EXPECT_EQ(got, kTotal);
  EXPECT_GE(largest->load(), size_t{16} << 10);
  (void)(*client)->Close();
  io.run_for(50ms);
}

TEST(XhttpClient, ReuseSharesOneConnection) {
  Config scfg;
  XhttpTestServer srv(scfg, EchoConnHandler());
  auto cfg = std::make_shared<Config>();
  cfg->Mode = "stream-one";
  cfg->Host = "localhost";
  // A single number is parsed as a range with equal ends, so the limit is exactly 3 and the
  // expected number of dials does not vary between runs.
  cfg->ReuseConfig = std::make_shared<ReuseConfig>(ReuseConfig{.MaxConcurrency = "3"});
  auto dials = std::make_shared<Dials>();
  auto client = Client::New(cfg, makerFor(srv.Port(), false, std::nullopt, dials), nullptr, false);
  ASSERT_TRUE(client) << client.error().Message();
  asio::io_context io;
  auto r = RunTask(io, [&]() -> Task<Result<void>> {
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 4; ++i) {
      auto c = co_await (*client)->Dial(Context::Background());
      if (!c) co_return Fail(c.error());
      if (auto e = co_await echoRoundTrip(**c, "conn " + std::to_string(i)); !e) co_return e;
      // Keeps each connection open while the next is dialled. If they were closed in the loop,
      // their places would free up and one HTTP/2 connection could serve all four.
      conns.push_back(*c);
    }
    for (auto& c : conns) (void)c->Close();
    co_return Result<void>{};
  });
  EXPECT_TRUE(r) << r.error().Message();
  // Three at once on the first HTTP/2 connection, the fourth on a second.
  EXPECT_EQ(dials->n, 2);
  EXPECT_EQ(srv.Accepted(), 2);
  (void)(*client)->Close();
  io.run_for(50ms);
}

// Many proxied connections on one HTTP/2 connection, with every thread boundary the engine has:
// the server's handlers on a thread of their own (not the connection's), the client's dials from
// two threads while the shared connection lives on one of them. Each mode's echo must come back
// whole (a wake-up lost across threads hangs it), and the server's connection handler runs on the
// handlers' thread, not on the connection's.
TEST(XhttpClient, StreamsOfOneConnectionAcrossThreads) {
  // The handlers' thread and the client's two.
  asio::io_context io[3];
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& c : io) {
    guards.push_back(asio::make_work_guard(c));
    threads.emplace_back([&c] { c.run(); });
  }
  std::atomic<int> onHandlerThread{0}, elsewhere{0}, ended{0};
  auto echo = EchoConnHandler();
  for (const char* mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config scfg;
    scfg.Path = "/x";
    scfg.Mode = mode;
    XhttpTestServer srv(scfg,
                        [&, id = threads[0].get_id()](net::ConnPtr c) -> Task<void> {
                          (std::this_thread::get_id() == id ? onHandlerThread : elsewhere)++;
                          co_await echo(std::move(c));
                          ended++;
                        },
                        {.TLS = true, .ALPN = {"h2"}, .HandlerExecutor = [&] { return io[0].get_executor(); }});
    ASSERT_EQ(srv.Error(), "");
    auto cfg = std::make_shared<Config>();
    cfg->Host = "localhost";
    cfg->Path = "x";
    cfg->Mode = mode;
    cfg->ScMinPostsIntervalMs = "1";
    cfg->ReuseConfig = std::make_shared<ReuseConfig>(ReuseConfig{.MaxConcurrency = "64"});
    auto dials = std::make_shared<Dials>();
    auto client = Client::New(cfg, makerFor(srv.Port(), true, std::vector<std::string>{"h2"}, dials), nullptr, false);
    ASSERT_TRUE(client) << client.error().Message();
    auto side = [&](int k) -> Task<Result<void>> {
      for (int i = 0; i < 12; ++i) {
        auto c = co_await (*client)->Dial(Context::Background());
        if (!c) co_return Fail(c.error());
        auto e = co_await echoRoundTrip(**c, pattern(size_t(1 + (i * 7919 + k * 131) % 70000)));
        (void)(*c)->Close();
        if (!e) co_return e;
      }
      co_return Result<void>{};
    };
    auto a = asio::co_spawn(io[1], side(1), asio::use_future);
    auto b = asio::co_spawn(io[2], side(2), asio::use_future);
    for (auto* f : {&a, &b}) {
      ASSERT_EQ(f->wait_for(60s), std::future_status::ready) << "an echo hung";
      auto r = f->get();
      EXPECT_TRUE(r) << r.error().Message();
    }
    EXPECT_EQ(dials->n, 1);
    (void)(*client)->Close();
    // The handlers' streams belong to the server's connection, which goes with the server: they
    // end first.
    for (int i = 0; i < 1000 && ended.load() < onHandlerThread.load() + elsewhere.load(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), onHandlerThread.load() + elsewhere.load());
    std::promise<void> drained;
    asio::post(io[0], [&] { drained.set_value(); });
    drained.get_future().wait();
  }
  EXPECT_EQ(onHandlerThread.load(), 3 * 2 * 12);
  EXPECT_EQ(elsewhere.load(), 0);
  guards.clear();
  for (auto& c : io) c.stop();
  for (auto& t : threads) t.join();
}

// An independent HTTP/2 server that knows nothing of XHTTP: the modes with a download request fail
// with their bad-status error at the first read (the connection was ready as soon as that request
// had its connection). nghttpd answers a POST only after its body, so stream-one is left out.
TEST(XhttpClient, AgainstNghttpd) {
  std::string bin = vantorel::testing::FindProgram("nghttpd");
  if (bin.empty()) GTEST_SKIP() << "nghttpd is not installed";
  vantorel::testing::TempDir dir;
  uint16_t port = vantorel::testing::FreePort();
  // The document root is the new temporary directory, which has no file named x, so a GET for /x
  // is answered with 404.
  vantorel::testing::Process server({bin, "--no-tls", "-d", dir.Path(), "-a", "127.0.0.1", std::to_string(port)},
                                    dir.Path() + "/nghttpd.log");
  ASSERT_TRUE(vantorel::testing::WaitForPort(port, &server)) << server.Log();
  struct Case {
    std::string mode, path, want;
  };
  const Case cases[] = {
      {"packet-up", "/x", "xhttp packet-up download bad status: 404 Not Found"},
      {"stream-up", "/x", "xhttp stream-up download bad status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path);
    auto cfg = std::make_shared<Config>();
    cfg->Mode = c.mode;
    cfg->Host = "127.0.0.1";
    cfg->Path = c.path;
    auto client = Client::New(cfg, makerFor(port, false, std::nullopt), nullptr, false);
    ASSERT_TRUE(client);
    asio::io_context io;
    auto r = RunTask(io, [&]() -> Task<Result<std::string>> {
      auto conn = co_await (*client)->Dial(Context::Background());
      if (!conn) co_return Fail(conn.error());
      auto got = co_await net::nettest::ReadAll(**conn);
      std::byte b[1];
      // ReadAll hands back only the bytes it collected, so one more read is needed to get the
      // error. This works because the download side stores its failure and reports it on later
      // reads as well. A plain end of stream would make the task succeed and fail the assertion
      // below.
      auto again = co_await (*conn)->Read(b);
      (void)(*conn)->Close();
      if (!again && !again.error().Is(net::ErrEOF())) co_return Fail(again.error());
      co_return got;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    (void)(*client)->Close();
    io.run_for(20ms);
  }
}

TEST(XhttpClient, ModeChoiceAndConstructionErrors) {
  struct Case {
    std::string mode;
    bool reality;
    bool download;
    std::string want;  // the resolved mode or the error
  };
  // An empty mode counts as "auto". Auto picks packet-up without REALITY; with it, stream-up when
  // there is a download configuration and stream-one when there is not. A named mode is kept, and
  // an unknown one is an error.
  const Case cases[] = {
      {"", false, false, "packet-up"},
      {"auto", false, true, "packet-up"},
      {"auto", true, true, "stream-up"},
      {"auto", true, false, "stream-one"},
      {"stream-one", false, false, "stream-one"},
      {"packet", false, false, "xhttp mode packet is not implemented yet"},
  };
  // Its transports are null, which is enough here because these cases construct clients and do not
  // dial.
  TransportMaker any = [] { return HTTPTransportPtr(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto cfg = std::make_shared<Config>();
    cfg->Mode = c.mode;
    if (c.download) cfg->DownloadConfig = std::make_shared<Config>();
    auto client = Client::New(cfg, any, c.download ? any : nullptr, c.reality);
    EXPECT_EQ(client ? (*client)->Mode() : client.error().Message(), c.want);
  }
  auto cfg = std::make_shared<Config>();
  // "0" parses as the range 0-0 and is refused because its upper end is zero. The message names
  // the setting by its configuration key.
  cfg->ScMaxEachPostBytes = "0";
  auto bad = Client::New(cfg, any, nullptr, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid sc-max-each-post-bytes: must be greater than zero");
  // A download configuration together with connection reuse needs a second maker. New must report
  // its absence instead of sending the download through the main transport.
  cfg = std::make_shared<Config>();
  cfg->ReuseConfig = std::make_shared<ReuseConfig>();
  cfg->DownloadConfig = std::make_shared<Config>();
  bad = Client::New(cfg, any, nullptr, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "xhttp: download manager requires download transport maker");
}

TEST(XhttpClient, RequestFilling) {
  // One configuration is changed step by step through this test, so later requests also carry the
  // earlier settings; the packet at the end, for example, still has NoGRPCHeader set.
  Config c;
  c.Path = "a";
  c.Host = "example.com";
  auto url = RequestURL(c);
  ASSERT_TRUE(url);
  ClientRequest up;
  up.Head.URL = *url;
  ASSERT_TRUE(FillStreamRequest(c, up, "s1", true));
  EXPECT_EQ(up.Head.URL.encoded_path(), "/a/s1");
  EXPECT_EQ(HeaderGet(up.Head.Header, "Content-Type"), "application/grpc");
  // The Referer carries the URL before the session, its query the padding.
  std::string referer = HeaderGet(up.Head.Header, "Referer");
  EXPECT_TRUE(referer.starts_with("https://example.com/a/?x_padding=XXX")) << referer;
  EXPECT_EQ(up.Head.Header.size(), 15u);  // the 13 browser headers, Referer, Content-Type

  // Stands for the download GET: without a body it must not announce a content type.
  ClientRequest down;
  down.Head.URL = *url;
  ASSERT_TRUE(FillStreamRequest(c, down, "s1", false));
  EXPECT_EQ(HeaderGet(down.Head.Header, "Content-Type"), "");
  c.NoGRPCHeader = true;
  ClientRequest quiet;
  quiet.Head.URL = *url;
  ASSERT_TRUE(FillStreamRequest(c, quiet, "s1", true));
  EXPECT_EQ(HeaderGet(quiet.Head.Header, "Content-Type"), "");

  // Packet-up payload in headers: chunks Data-0, Data-1 ... and an empty body.
  c.UplinkDataPlacement = "header";
  c.UplinkDataKey = "data";
  // 64 is the smallest size GetNormalizedUplinkChunkSize lets through. The 100 payload bytes
  // become 134 characters of unpadded base64, cut into 64, 64 and 6, which is why exactly three
  // headers are joined below.
  c.UplinkChunkSize = "64";
  ClientRequest pkt;
  pkt.Head.URL = *url;
  ASSERT_TRUE(FillPacketRequest(c, pkt, "s1", "7", std::string(100, 'z')));
  EXPECT_EQ(pkt.Head.URL.encoded_path(), "/a/s1/7");
  EXPECT_EQ(pkt.Body, "");
  std::string joined = HeaderGet(pkt.Head.Header, "Data-0") + HeaderGet(pkt.Head.Header, "Data-1") +
                       HeaderGet(pkt.Head.Header, "Data-2");
  EXPECT_EQ(DecodeUplinkChunks(joined), std::string(100, 'z'));
  EXPECT_EQ(newSessionID().size(), 32u);
  EXPECT_NE(newSessionID(), newSessionID());
}

}  // namespace clienttest
}  // namespace vantorel::xhttp
