// Our HTTP/3 client against our server over an in-memory QUIC pair: requests with streamed
// bodies, extended CONNECT with HTTP datagrams and capsules, requests in 0-RTT data, the pooled
// transport, and a raw peer breaking the protocol's rules.

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/sync.h"
#include "tests/support/net_util.h"
#include "transport/http3/capsule.h"
#include "transport/http3/frames.h"
#include "transport/http3/handler_test.h"
#include "transport/http3/http3.h"
#include "transport/http3/memquic_test.h"

namespace vantorel::http3 {
namespace {

using namespace h3test;

using net::nettest::ReadAll;
using net::nettest::RunTask;

// Our client and server over one in-memory pair, the server serving it from the start.
struct Link {
  asio::io_context io;
  memquic::Pair pair;
  TestHandler th;
  ServerPtr srv;
  ClientConnPtr cc;  // none when no client options are given
  explicit Link(ServerOptions so = {}, std::optional<ClientOptions> co = ClientOptions{}, bool handshakeDone = true)
      : pair(memquic::NewPair(io.get_executor(), handshakeDone)) {
    if (!so.Handle) so.Handle = th.handler();
    srv = *NewServer(std::move(so));
    if (co) cc = *NewClientConn(pair.client, *co);
  }
  // Ends the pair, so streams still queued for an accept let go of it.
  ~Link() { (void)pair.client->CloseWithError(0, ""); }
  template <class F>
  void Run(F f) {
    RunTask(io, [&]() -> Task<> {
      asio::co_spawn(io, srv->ServeConn(Context::Background(), pair.server), asio::detached);
      co_await f();
    });
  }
};

TEST(Http3, ClientAgainstServer) {
  Link L;
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    // Several requests at once on one connection.
    int done = 0;
    auto fetch = [&](Request req, int status, std::string want) -> Task<> {
      auto resp = co_await L.cc->RoundTrip(ctx, std::move(req));
      EXPECT_TRUE(resp) << (resp ? "" : resp.error().Message());
      if (resp) {
        EXPECT_EQ(resp->Status, status);
        auto body = co_await ReadAll(*resp->Body);
        EXPECT_EQ(body.size(), want.size());
        EXPECT_TRUE(body == want);
      }
      ++done;
    };
    Request post = get("/echo");
    post.Method = "POST";
    auto big = pattern(300000);
    post.Body = BytesBody(big);
    asio::co_spawn(L.io, fetch(get("/200000"), 200, pattern(200000)), asio::detached);
    asio::co_spawn(L.io, fetch(post, 200, big), asio::detached);
    asio::co_spawn(L.io, fetch(get("/0"), 200, ""), asio::detached);
    asio::co_spawn(L.io, fetch(get("/nohead"), 500, ""), asio::detached);
    while (done < 4) co_await Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(L.cc->ActiveRequests(), 0);
    auto settings = co_await L.cc->PeerSettings(ctx);
    CO_ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->ExtendedConnect());
    EXPECT_FALSE(settings->Datagrams());
    EXPECT_EQ(settings->Get(kSettingQpackMaxTableCapacity), 0u);
    EXPECT_EQ(settings->Get(kSettingMaxFieldSectionSize), kMaxFieldSectionSize);
    (void)L.cc->Close();
    // Closing the client ends the connection with H3_NO_ERROR; later requests fail at once.
    EXPECT_EQ(L.pair.client->closedCode, H3_NO_ERROR);
    Request req1 = get("/1");
    auto after = co_await L.cc->RoundTrip(ctx, req1);
    EXPECT_FALSE(after);
  });
}

// A request body read from a connection (the test writes the other end); with failAtEnd its
// end is a read error instead.
class connBody final : public BodyReader {
 public:
  connBody(net::ConnPtr c, bool failAtEnd) : c_(std::move(c)), fail_(failAtEnd) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await c_->Read(b);
    if (!n && fail_) co_return Fail(Error::New("upload failed"));
    co_return n;
  }

 private:
  net::ConnPtr c_;
  bool fail_;
};

// DuplexBody: the response head and each echoed piece arrive while the body still streams; the
// body's end ends the server's read, a failed body read resets the request stream.
TEST(Http3, DuplexBodyStreamsWhileTheResponseComes) {
  std::optional<Error> serverSaw;
  Link L({.Handle = [&](ResponseWriterPtr w) -> Task<> {
    CO_ASSERT_TRUE(co_await w->WriteHead(200, {}));
    std::vector<std::byte> b(1024);
    for (;;) {
      auto n = co_await w->Read(b);
      if (!n) {
        serverSaw = n.error();
        co_return;
      }
      if (!co_await w->Write(std::span(b).first(*n))) co_return;
    }
  }});
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    for (bool fail : {false, true}) {
      auto [ours, theirs] = net::Pipe(L.io.get_executor());
      Request req = get("/duplex");
      req.Method = "POST";
      req.Body = std::make_shared<connBody>(theirs, fail);
      req.DuplexBody = true;
      auto resp = co_await L.cc->RoundTrip(ctx, std::move(req));
      CO_ASSERT_TRUE(resp);
      EXPECT_EQ(resp->Status, 200);
      for (std::string piece : {"one", "two"}) {
        CO_ASSERT_TRUE(co_await ours->Write(bytesOf(piece)));
        EXPECT_EQ(co_await net::nettest::ReadN(*resp->Body, piece.size()), piece);
      }
      serverSaw.reset();
      (void)ours->Close();
      auto rest = co_await ReadAll(*resp->Body);
      EXPECT_EQ(rest, "");
      for (int i = 0; i < 200 && !serverSaw; ++i) co_await Sleep(std::chrono::milliseconds(5));
      CO_ASSERT_TRUE(serverSaw);
      if (fail) {
        auto* se = serverSaw->As<quic::StreamError>();
        CO_ASSERT_TRUE(se);
        EXPECT_EQ(se->Code, H3_REQUEST_CANCELLED);
      } else {
        EXPECT_TRUE(serverSaw->Is(net::ErrEOF())) << serverSaw->Message();
      }
    }
  });
}

TEST(Http3, ExtendedConnectWithDatagramsAndCapsules) {
  Link L({.EnableDatagrams = true}, ClientOptions{.EnableDatagrams = true, .ExtraSettings = {{0x276, 1}}});
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    auto settings = co_await L.cc->PeerSettings(ctx);
    CO_ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->Datagrams());
    EXPECT_TRUE(settings->ExtendedConnect());

    // A datagram for a stream that does not exist is dropped, not an error.
    std::vector<uint8_t> stray{0x19, 'x'};
    co_await L.pair.client->SendDatagram(std::as_bytes(std::span(stray)));

    Request req;
    req.Method = "CONNECT";
    req.Protocol = "echo-tunnel";
    req.Authority = "h3.test";
    req.Path = "/tunnel";
    req.Header = {{"Capsule-Protocol", "?1"}};
    auto resp = co_await L.cc->RoundTrip(ctx, req);
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(HeaderValue(resp->Header, "capsule-protocol").value_or(""), "?1");
    auto s = resp->Body;
    auto hello = co_await s->ReceiveDatagram(ctx);
    CO_ASSERT_TRUE(hello);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(hello->Bytes().data()), hello->Len()), "hello");
    CO_ASSERT_TRUE(co_await s->SendDatagram(bytesOf("ping")));
    auto echo = co_await s->ReceiveDatagram(ctx);
    CO_ASSERT_TRUE(echo);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(echo->Bytes().data()), echo->Len()), "ping");

    // Capsules on the stream: an unknown one is skipped by the server, the DATAGRAM one echoed.
    std::vector<uint8_t> out;
    AppendCapsule(out, 0x2b, std::vector<uint8_t>(5000, 1));
    AppendCapsule(out, kCapsuleDatagram, std::vector<uint8_t>{9, 8, 7});
    CO_ASSERT_TRUE(co_await s->Write(std::as_bytes(std::span(out))));
    CapsuleReader r(s);
    auto back = co_await r.NextDatagram();
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, (std::vector<uint8_t>{9, 8, 7}));
    // FIN from us ends the server's capsule loop, and its side of the stream.
    (void)s->CloseWrite();
    auto rest = co_await r.NextDatagram();
    CO_ASSERT_FALSE(rest);
    EXPECT_TRUE(rest.error().Is(net::ErrEOF()));
    (void)s->Close();
    (void)L.cc->Close();
  });
}

TEST(Http3, DatagramsNeedBothSides) {
  Link L({}, ClientOptions{.EnableDatagrams = true});  // the server sends no H3_DATAGRAM
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    auto settings = co_await L.cc->PeerSettings(ctx);
    CO_ASSERT_TRUE(settings);
    EXPECT_FALSE(settings->Datagrams());
    Request req;
    req.Method = "CONNECT";
    req.Protocol = "echo-tunnel";
    req.Authority = "h3.test";
    req.Path = "/";
    auto resp = co_await L.cc->RoundTrip(ctx, req);
    CO_ASSERT_TRUE(resp);
    EXPECT_FALSE(co_await resp->Body->SendDatagram(bytesOf("x")));
    (void)L.cc->Close();
  });
}

TEST(Http3, OnlyGETsGoInEarlyData) {
  Link L({}, ClientOptions{}, /*handshakeDone=*/false);
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    bool postDone = false;
    Request post = get("/echo");
    post.Method = "POST";
    post.AllowEarly = true;  // not a GET: waits anyway
    post.Body = BytesBody("abc");
    asio::co_spawn(
        L.io,
        [&]() -> Task<> {
          auto r = co_await L.cc->RoundTrip(ctx, post);
          EXPECT_TRUE(r);
          if (r) {
            auto body = co_await ReadAll(*r->Body);
            EXPECT_EQ(body, "abc");
          }
          postDone = true;
        },
        asio::detached);
    Request early = get("/3");
    early.AllowEarly = true;
    auto r = co_await L.cc->RoundTrip(ctx, early);
    CO_ASSERT_TRUE(r);
    auto b3 = co_await ReadAll(*r->Body);
    EXPECT_EQ(b3, pattern(3));
    EXPECT_EQ(L.th.paths, std::vector<std::string>{"/3"});
    EXPECT_FALSE(postDone);
    L.pair.CompleteHandshake();
    while (!postDone) co_await Sleep(std::chrono::milliseconds(5));
    (void)L.cc->Close();
  });
}

// Requests that arrive in 0-RTT data (before the handshake completes) may be replays: the server
// serves a GET at once but holds a POST until the handshake is done. (A raw client: ours would
// hold the POST itself.)
TEST(Http3, ServerHoldsUnsafeEarlyRequests) {
  Link L({}, std::nullopt, /*handshakeDone=*/false);
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    auto send = [&](std::vector<uint8_t> head) -> Task<quic::StreamPtr> {
      auto s = co_await L.pair.client->OpenStreamSync(ctx);
      co_await (*s)->Write(std::as_bytes(std::span(head)));
      (void)(*s)->CloseWrite();
      co_return *s;
    };
    // HEADERS: POST (static 20) or GET (17), https, :authority a, :path /1 (static 1, literal "/1").
    std::vector<uint8_t> postHead{0x01, 0x0b, 0x00, 0x00, 0xd4, 0xd7, 0x50, 0x01, 'a', 0x51, 0x02, '/', '1'};
    std::vector<uint8_t> getHead = postHead;
    getHead[4] = 0xd1;
    auto post = co_await send(postHead);
    auto getS = co_await send(getHead);
    auto gotGet = co_await ReadAll(*getS);
    EXPECT_FALSE(gotGet.empty());
    EXPECT_EQ(L.th.paths, std::vector<std::string>{"/1"});  // the GET only
    L.pair.CompleteHandshake();
    auto gotPost = co_await ReadAll(*post);
    EXPECT_FALSE(gotPost.empty());
    EXPECT_EQ(L.th.paths.size(), 2u);
  });
}

TEST(Http3, RequestCancelledByContext) {
  auto [hold, release] = WithCancel(Context::Background());
  Link L({.Handle = [hold = hold](ResponseWriterPtr w) -> Task<> {
    // Answers only when the test ends.
    co_await ReadAll(*w);
    co_await hold.Wait();
  }});
  L.Run([&]() -> Task<> {
    auto [ctx, cancel] = WithCancel(Context::Background());
    asio::co_spawn(
        L.io,
        [c = cancel]() -> Task<> {
          co_await Sleep(std::chrono::milliseconds(20));
          c();
        },
        asio::detached);
    Request req = get("/slow");
    req.Method = "POST";
    req.Body = BytesBody("x");
    auto r = co_await L.cc->RoundTrip(ctx, req);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
    // The connection stays usable.
    EXPECT_TRUE(L.cc->Usable());
    release();
    (void)L.cc->Close();
  });
}

// A raw peer (bytes on QUIC streams) against our server or client: the connection is closed with
// the code RFC 9114 gives.
TEST(Http3, PeerBreakingTheRules) {
  struct Case {
    const char* name;
    bool againstServer;
    std::vector<std::string> uni;  // hex of each unidirectional stream the raw peer opens
    std::string bidi;              // hex written on a request stream (raw client only)
    bool finUni = false;
    uint64_t code;
    std::string datagram = "";  // hex of a QUIC datagram sent after the streams
  };
  std::vector<Case> cases = {
      {"control without SETTINGS first", true, {"00 07 01 00"}, "", false, H3_MISSING_SETTINGS},
      {"second control stream", true, {"00 04 00", "00 04 00"}, "", false, H3_STREAM_CREATION_ERROR},
      {"DATA on the control stream", true, {"00 04 00 00 00"}, "", false, H3_FRAME_UNEXPECTED},
      {"HTTP/2 setting", true, {"00 04 02 03 05"}, "", false, H3_SETTINGS_ERROR},
      {"second SETTINGS", true, {"00 04 00 04 00"}, "", false, H3_FRAME_UNEXPECTED},
      {"control stream closed", true, {"00 04 00"}, "", true, H3_CLOSED_CRITICAL_STREAM},
      {"push stream from a client", true, {"01 00"}, "", false, H3_STREAM_CREATION_ERROR},
      // RFC 9204 B.2's first encoder instruction: a dynamic table capacity of 220.
      {"encoder stream sets a capacity", true, {"02 3fbd01"}, "", false, QPACK_ENCODER_STREAM_ERROR},
      {"header section over 64 KiB", true, {"00 04 00"}, "01 80010001", false, H3_EXCESSIVE_LOAD},
      {"DATA before HEADERS", true, {"00 04 00"}, "00 01 61", false, H3_FRAME_UNEXPECTED},
      {"SETTINGS on a request stream", true, {"00 04 00"}, "04 00", false, H3_FRAME_UNEXPECTED},
      {"push stream to a client", false, {"00 04 00", "01 00"}, "", false, H3_ID_ERROR},
      {"MAX_PUSH_ID from a server", false, {"00 04 00 0d 01 00"}, "", false, H3_FRAME_UNEXPECTED},
      {"GOAWAY naming a server stream", false, {"00 04 00 07 01 01"}, "", false, H3_ID_ERROR},
      {"request stream from a server", false, {"00 04 00"}, "00", false, H3_STREAM_CREATION_ERROR},
      // A quarter stream ID of 2^58: no stream can have it (RFC 9297 section 2.1).
      {"datagram beyond any stream", true, {"00 04 00"}, "", false, H3_DATAGRAM_ERROR, "c400000000000000 00"},
  };
  auto hex = [](std::string_view s) {
    std::vector<uint8_t> out;
    std::string d;
    for (char c : s)
      if (std::isxdigit(static_cast<unsigned char>(c))) d.push_back(c);
    for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(uint8_t(std::stoi(d.substr(i, 2), nullptr, 16)));
    return out;
  };
  for (auto& c : cases) {
    asio::io_context io;
    auto pair = memquic::NewPair(io.get_executor());
    TestHandler th;
    auto srv = NewServer({.Handle = th.handler(), .EnableDatagrams = true});
    ClientConnPtr cc;
    std::shared_ptr<memquic::Conn> raw, ours;
    if (c.againstServer) {
      raw = pair.client;
      ours = pair.server;
    } else {
      raw = pair.server;
      ours = pair.client;
      cc = *NewClientConn(pair.client, {});
    }
    RunTask(io, [&]() -> Task<> {
      if (c.againstServer) asio::co_spawn(io, (*srv)->ServeConn(Context::Background(), pair.server), asio::detached);
      std::vector<quic::SendStreamPtr> keep;  // a stream let go would end with FIN
      for (auto& u : c.uni) {
        auto s = co_await raw->OpenUniStreamSync(Context::Background());
        keep.push_back(*s);
        auto b = hex(u);
        co_await (*s)->Write(std::as_bytes(std::span(b)));
        if (c.finUni) (void)(*s)->CloseWrite();
      }
      if (!c.datagram.empty()) {
        auto d = hex(c.datagram);
        co_await raw->SendDatagram(std::as_bytes(std::span(d)));
      }
      if (!c.bidi.empty()) {  // (a raw server's stream counts as opened on its first byte)
        auto s = co_await raw->OpenStreamSync(Context::Background());
        keep.push_back(*s);
        auto b = hex(c.bidi);
        co_await (*s)->Write(std::as_bytes(std::span(b)));
      }
      co_await pair.shared->ctx.Wait();
    });
    EXPECT_EQ(ours->closedCode.value_or(0), c.code) << c.name;
  }
}

TEST(Http3, MalformedRequestResetsOnlyItsStream) {
  Link L({}, std::nullopt);
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    // A request stream whose head lacks :path ("0000 d1 d7 50 01 61": GET, https, :authority a),
    // and an unknown unidirectional stream type (0x21).
    auto s = co_await L.pair.client->OpenStreamSync(ctx);
    std::vector<uint8_t> head{0x01, 0x07, 0x00, 0x00, 0xd1, 0xd7, 0x50, 0x01, 0x61};
    co_await (*s)->Write(std::as_bytes(std::span(head)));
    std::byte b[16];
    auto r = co_await (*s)->Read(b);
    CO_ASSERT_FALSE(r);
    auto* se = r.error().As<quic::StreamError>();
    CO_ASSERT_TRUE(se);
    EXPECT_EQ(se->Code, H3_MESSAGE_ERROR);
    auto u = co_await L.pair.client->OpenUniStreamSync(ctx);
    std::vector<uint8_t> grease{0x21, 1, 2, 3};
    co_await (*u)->Write(std::as_bytes(std::span(grease)));
    bool stopped = false;
    for (int i = 0; i < 2000 && !stopped; ++i) {  // until the server's STOP_SENDING lands
      auto w = co_await (*u)->Write(std::as_bytes(std::span(grease)));
      if (!w) {
        auto* st = w.error().As<quic::StreamError>();
        EXPECT_TRUE(st && st->Code == H3_STREAM_CREATION_ERROR);
        stopped = true;
      } else {
        co_await Sleep(std::chrono::milliseconds(5));
      }
    }
    EXPECT_TRUE(stopped);
    // The connection is still up: a real client gets its answer.
    L.cc = *NewClientConn(L.pair.client, {});
    Request req2 = get("/5");
    auto resp = co_await L.cc->RoundTrip(ctx, req2);
    CO_ASSERT_TRUE(resp);
    auto b5 = co_await ReadAll(*resp->Body);
    EXPECT_EQ(b5, pattern(5));
    EXPECT_FALSE(L.pair.server->closedCode);
    (void)L.cc->Close();
  });
}

TEST(Http3, ServerCloseEndsConnections) {
  Link L;
  L.Run([&]() -> Task<> {
    auto ctx = Context::Background();
    Request r1 = get("/4");
    auto r = co_await L.cc->RoundTrip(ctx, r1);
    CO_ASSERT_TRUE(r);
    EXPECT_TRUE(L.cc->Usable());
    (void)L.srv->Close();
    co_await L.pair.shared->ctx.Wait();
    EXPECT_FALSE(L.cc->Usable());
    EXPECT_EQ(L.pair.server->closedCode.value_or(99), H3_NO_ERROR);
    auto later = co_await L.srv->ServeConn(Context::Background(), L.pair.server);
    EXPECT_TRUE(!later && later.error().Is(ErrServerClosed()));
  });
}

TEST(Http3, TransportPoolsConnections) {
  asio::io_context io;
  TestHandler th;
  auto srv = NewServer({.Handle = th.handler()});
  std::vector<std::string> dialed;
  std::vector<memquic::Pair> pairs;
  TransportOptions opts;
  opts.Dial = [&](const Context&, std::string addr) -> Task<Result<quic::ConnectionPtr>> {
    dialed.push_back(addr);
    pairs.push_back(memquic::NewPair(io.get_executor()));
    asio::co_spawn(io, (*srv)->ServeConn(Context::Background(), pairs.back().server), asio::detached);
    co_await Sleep(std::chrono::milliseconds(5));  // a dial takes a while: others wait for it
    co_return quic::ConnectionPtr(pairs.back().client);
  };
  auto t = NewTransport(opts);
  RunTask(io, [&]() -> Task<> {
    auto ctx = Context::Background();
    Request req3 = get("/1");
    const RoundTripOptions opt3{.OnlyCachedConn = true};
    auto none = co_await t->RoundTrip(ctx, req3, opt3);
    CO_ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(ErrNoCachedConn()));
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&]() -> Task<> {
            Request req4 = get("/10");
            auto r = co_await t->RoundTrip(ctx, req4);
            EXPECT_TRUE(r);
            if (r) {
              auto body = co_await ReadAll(*r->Body);
              EXPECT_EQ(body, pattern(10));
            }
            ++done;
          },
          asio::detached);
    }
    while (done < 3) co_await Sleep(std::chrono::milliseconds(5));
    EXPECT_EQ(dialed, std::vector<std::string>{"h3.test:443"});
    Request req5 = get("/2");
    const RoundTripOptions opt5{.OnlyCachedConn = true};
    auto cached = co_await t->RoundTrip(ctx, req5, opt5);
    CO_ASSERT_TRUE(cached);
    (void)cached->Body->Close();
    cached->Body.reset();
    // Another address dials again; an idle close makes the next request dial.
    Request other = get("/1");
    other.Authority = "[::1]:8443";
    auto r2 = co_await t->RoundTrip(ctx, other);
    CO_ASSERT_TRUE(r2);
    r2->Body.reset();
    t->CloseIdleConnections();
    EXPECT_EQ(pairs[0].client->closedCode.value_or(99), H3_NO_ERROR);
    Request req6 = get("/1");
    auto r3 = co_await t->RoundTrip(ctx, req6);
    CO_ASSERT_TRUE(r3);
    r3->Body.reset();
    EXPECT_EQ(dialed, (std::vector<std::string>{"h3.test:443", "[::1]:8443", "h3.test:443"}));
    (void)t->Close();
    Request req7 = get("/1");
    auto closed = co_await t->RoundTrip(ctx, req7);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().Is(ErrClientClosed()));
  });
}

// A connection that got GOAWAY takes no new requests, but the response under way on it is read to
// its end: the first dial reaches a raw server that answers slowly, says GOAWAY and rejects the
// next request (which the transport sends again on a new connection).
TEST(Http3, TransportReplacesAConnectionThatGoesAway) {
  asio::io_context io;
  TestHandler th;
  auto srv = NewServer({.Handle = th.handler()});
  std::vector<memquic::Pair> pairs;
  TransportOptions opts;
  opts.Dial = [&](const Context&, std::string) -> Task<Result<quic::ConnectionPtr>> {
    pairs.push_back(memquic::NewPair(io.get_executor()));
    if (pairs.size() > 1)
      asio::co_spawn(io, (*srv)->ServeConn(Context::Background(), pairs.back().server), asio::detached);
    co_return quic::ConnectionPtr(pairs.back().client);
  };
  auto t = NewTransport(opts);
  auto bytes = [](std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); };
  bool goaway = false;
  RunTask(io, [&]() -> Task<> {
    auto ctx = Context::Background();
    Request first = get("/slow");
    asio::co_spawn(
        io,
        [&]() -> Task<> {
          // The raw server: SETTINGS, then on the request stream a 200 head and the first DATA.
          while (pairs.empty()) co_await Sleep(std::chrono::milliseconds(5));
          auto raw = pairs[0].server;
          auto ctl = co_await raw->OpenUniStreamSync(ctx);
          auto settings = bytes({0x00, 0x04, 0x00});
          co_await (*ctl)->Write(std::as_bytes(std::span(settings)));
          auto s = co_await raw->AcceptStream(ctx);
          auto head = bytes({0x01, 0x03, 0x00, 0x00, 0xd9, 0x00, 0x02, 'a', 'b'});
          co_await (*s)->Write(std::as_bytes(std::span(head)));
          while (!goaway) co_await Sleep(std::chrono::milliseconds(5));
          auto frame = bytes({0x07, 0x01, 0x04});  // GOAWAY: requests from stream 4 on are not served
          co_await (*ctl)->Write(std::as_bytes(std::span(frame)));
          // A request that came before the GOAWAY took effect is rejected unprocessed.
          asio::co_spawn(
              io,
              [raw, ctx]() -> Task<> {
                auto later = co_await raw->AcceptStream(ctx);
                if (!later) co_return;
                (*later)->CancelWrite(H3_REQUEST_REJECTED);
                (*later)->CancelRead(H3_REQUEST_REJECTED);
              },
              asio::detached);
          while (pairs.size() < 2) co_await Sleep(std::chrono::milliseconds(5));
          // Now the rest of the first body.
          auto rest = bytes({0x00, 0x01, 'c'});
          co_await (*s)->Write(std::as_bytes(std::span(rest)));
          (void)(*s)->CloseWrite();
          co_await Sleep(std::chrono::seconds(60));  // keeps the control stream open
        },
        asio::detached);
    auto r1 = co_await t->RoundTrip(ctx, first);
    CO_ASSERT_TRUE(r1);
    goaway = true;
    // The second request goes to a new connection: at once when the GOAWAY is in, else after
    // the raw server rejected it.
    Request second = get("/7");
    auto r2 = co_await t->RoundTrip(ctx, second);
    CO_ASSERT_TRUE(r2);
    auto b2 = co_await ReadAll(*r2->Body);
    EXPECT_EQ(b2, pattern(7));
    r2->Body.reset();
    EXPECT_EQ(pairs.size(), 2u);
    auto body = co_await ReadAll(*r1->Body);
    EXPECT_EQ(body, "abc");
    EXPECT_FALSE(pairs[0].client->closedCode);  // not closed under the request
    r1->Body.reset();
    t->CloseIdleConnections();
    EXPECT_EQ(pairs[0].client->closedCode.value_or(99), H3_NO_ERROR);
    (void)t->Close();
  });
}

}  // namespace
}  // namespace vantorel::http3
