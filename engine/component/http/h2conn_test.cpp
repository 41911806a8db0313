#include "component/http/h2conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "common/asio.h"
#include "common/net/listener.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "common/sync.h"
#include "component/http/dial.h"
#include "tests/support/net_util.h"
#include "tests/support/peers.h"

namespace vantorel::http::h2test {
namespace {

using namespace std::chrono_literals;

using net::nettest::Bytes;

// A deterministic body: position-dependent bytes, so a reordered or lost piece shows.
std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = char(x >> 24);
  }
  return s;
}

template <class T>
T run(Task<T> task) {
  asio::io_context io;
  return net::nettest::RunTask(io, std::move(task));
}

Task<Result<std::string>> readAll(net::Conn& c, size_t max = 64 << 20) {
  std::string out;
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto n = co_await c.Read(buf);
    if (!n) {
      if (n.error().Is(net::ErrEOF())) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.size() > max) co_return Fail(Error::New("too much"));
  }
}

Task<Result<void>> writeAll(net::Conn& c, std::string_view data, size_t piece = 50000) {
  for (size_t at = 0; at < data.size(); at += piece) {
    auto w = co_await c.Write(Bytes(data.substr(at, piece)));
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

// An I/O context on a thread of its own.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), t_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    t_.join();
  }
  asio::any_io_executor Ex() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread t_;
};

// Our client and our server over an in-memory pipe, each end on its own thread.
class H2ConnTest : public ::testing::Test {
 protected:
  void start(H2Handler handler, H2ServerOptions sopts = {}, H2ClientOptions copts = {}) {
    auto [a, b] = net::Pipe(client_.Ex(), server_.Ex());
    auto srv = NewH2ServerConn(b, sopts, std::move(handler));
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = *srv;
    auto done = served_;
    Spawn(server_.Ex(), [](H2ServerConnPtr s, std::shared_ptr<std::promise<Result<void>>> done) -> Task<> {
      auto r = co_await s->Serve(Context::Background());
      done->set_value(r);
    }(srv_, done));
    auto cli = NewH2ClientConn(a, copts);
    ASSERT_TRUE(cli) << cli.error().Message();
    cli_ = *cli;
  }
  void TearDown() override {
    if (cli_) (void)cli_->Close();
    if (srv_) srv_->Shutdown();
    cli_.reset();
    srv_.reset();
  }
  // Waits for Serve to return.
  std::optional<Result<void>> served(std::chrono::seconds limit = 20s) {
    auto f = served_->get_future();
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

  Loop client_, server_;
  H2ClientConnPtr cli_;
  H2ServerConnPtr srv_;
  std::shared_ptr<std::promise<Result<void>>> served_ = std::make_shared<std::promise<Result<void>>>();
};

// Echoes the request body with a header naming the request.
H2Handler echo() {
  return [](H2ServerRequest req, H2ServerStreamPtr s) -> Task<void> {
    H2Headers h{{"x-method", req.Method}, {"x-path", req.Path}, {"x-auth", req.Authority}};
    if (auto v = H2HeaderValue(req.Header, "x-tag")) h.push_back({"x-tag", std::string(*v)});
    std::vector<std::byte> buf(20000);
    // "/hold" answers only once a body byte came, so its head cannot be there before that.
    if (req.Path == "/hold") {
      auto n = co_await s->Read(buf);
      if (!n) co_return;
      if (!s->WriteHeader(201, h)) co_return;
      if (!co_await s->Write(std::span(buf).first(*n))) co_return;
    } else if (!s->WriteHeader(201, h)) {
      co_return;
    }
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) co_return;
      auto w = co_await s->Write(std::span(buf).first(*n));
      if (!w) co_return;
    }
  };
}

H2Request post(std::string path, bool stream = true) {
  H2Request r;
  r.Method = "POST";
  r.Authority = "example.test";
  r.Path = std::move(path);
  r.StreamBody = stream;
  return r;
}

TEST_F(H2ConnTest, BigBodiesStreamBothWays) {
  start(echo());
  // Both directions at once: the echo answers while the body is still coming, so neither side
  // can buffer a whole body (both windows are far smaller than it).
  auto body = pattern(8 << 20);
  auto r = run([](H2ClientConnPtr c, std::string body) -> Task<Result<std::string>> {
    auto ctx = WithTimeout(Context::Background(), 60s).first;
    auto req = post("/echo?x=1");
    req.Header = {{"X-Tag", "big"}, {"Connection", "close"}};
    auto s = co_await c->OpenStream(ctx, req);
    if (!s) co_return Fail(s.error());
    auto st = *s;
    auto ex = co_await asio::this_coro::executor;
    auto writer = std::make_shared<Channel<Result<void>>>(ex, 1);
    Spawn(ex, [](H2ClientStreamPtr st, std::string body, std::shared_ptr<Channel<Result<void>>> done) -> Task<> {
      auto w = co_await writeAll(*st, body, 100000);
      if (w) w = st->CloseWrite();
      done->TrySend(w);
    }(st, body, writer));
    auto head = co_await st->Response(ctx);
    if (!head) co_return Fail(head.error());
    if (head->Status != 201 || H2HeaderValue(head->Header, "x-tag") != "big" ||
        H2HeaderValue(head->Header, "x-path") != "/echo?x=1" || H2HeaderValue(head->Header, "x-auth") != "example.test")
      co_return Fail(Error::New("bad head"));
    auto got = co_await readAll(*st);
    auto w = co_await writer->Receive();
    if (!w || !*w) co_return Fail(w ? w->error() : Error::New("writer gone"));
    co_return got;
  }(cli_, body));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size(), body.size());
  EXPECT_TRUE(*r == body);
  EXPECT_EQ(cli_->ActiveStreams(), 0);
}

TEST_F(H2ConnTest, SlowReaderHoldsBackOnlyItsStream) {
  // /big sends far more than one stream window; the client does not read it. Other streams, and
  // many of them one after the other (more data than the connection window), still go through.
  auto big = pattern(4 << 20, 7);
  start([big](H2ServerRequest req, H2ServerStreamPtr s) -> Task<void> {
    if (req.Path == "/big") {
      (void)co_await writeAll(*s, big);
      co_return;
    }
    (void)co_await writeAll(*s, pattern(100000, 3));
  });
  auto r = run([](H2ClientConnPtr c, std::string big) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 60s).first;
    H2Request get;
    get.Authority = "a";
    get.Path = "/big";
    auto slow = co_await c->RoundTrip(ctx, get);
    if (!slow) co_return Fail(slow.error());
    for (int i = 0; i < 30; ++i) {
      get.Path = "/small";
      auto s = co_await c->RoundTrip(ctx, get);
      if (!s) co_return Fail(s.error());
      auto body = co_await readAll(*s->second);
      if (!body) co_return Fail(body.error());
      if (*body != pattern(100000, 3)) co_return Fail(Error::New("small body differs"));
    }
    // The slow stream's data is all there once it reads.
    auto body = co_await readAll(*slow->second);
    if (!body) co_return Fail(body.error());
    if (*body != big) co_return Fail(Error::New("big body differs"));
    co_return Result<void>{};
  }(cli_, big));
  ASSERT_TRUE(r) << r.error().Message();
}

TEST_F(H2ConnTest, ResetsReachTheOtherSide) {
  auto seen = std::make_shared<std::promise<std::optional<uint32_t>>>();
  auto gone = std::make_shared<std::promise<void>>();
  auto first = std::make_shared<std::atomic<bool>>(true);
  start([seen, gone, first](H2ServerRequest req, H2ServerStreamPtr s) -> Task<void> {
    if (req.Path == "/server-resets") {
      (void)co_await s->Write(Bytes("part"));
      s->Reset(kH2InternalError);
      co_return;
    }
    // The client resets: the handler's read fails with the code, and OnGone tells it.
    if (!first->exchange(false)) co_return;
    s->OnGone([gone] { gone->set_value(); });
    std::vector<std::byte> buf(100);
    // A head once the first bytes came: the client resets only when this handler runs.
    if (auto n = co_await s->Read(buf); n) (void)s->WriteHeader(200);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) {
        auto* d = n.error().As<H2ResetError>();
        seen->set_value(d ? std::optional<uint32_t>(d->Code) : std::nullopt);
        co_return;
      }
    }
  });
  auto r = run([](H2ClientConnPtr c) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 20s).first;
    // The reset may overtake the response head the server queued before it: then the request
    // fails, else the body does, with the server's code either way.
    auto s = co_await c->RoundTrip(ctx, post("/server-resets", false));
    Error resetErr = Error::New("none");
    if (!s) {
      resetErr = s.error();
    } else {
      auto body = co_await readAll(*s->second);
      if (body) co_return Fail(Error::New("a reset stream read to its end"));
      resetErr = body.error();
    }
    auto* d = resetErr.As<H2ResetError>();
    if (!d || d->Code != kH2InternalError) co_return Fail(Errorf("wrong error: %w", resetErr));
    auto s2 = co_await c->OpenStream(ctx, post("/client-resets"));
    if (!s2) co_return Fail(s2.error());
    if (auto w = co_await (*s2)->Write(Bytes("hello")); !w) co_return Fail(w.error());
    if (auto h = co_await (*s2)->Response(ctx); !h) co_return Fail(h.error());
    (*s2)->Reset(kH2Cancel);
    auto w = co_await (*s2)->Write(Bytes("more"));
    if (w) co_return Fail(Error::New("write after reset"));
    // Streams reset (or dropped) right after opening, maybe before their HEADERS went out: the
    // reset must not reach the server ahead of the stream, which would end the connection.
    for (int i = 0; i < 50; ++i) {
      auto s3 = co_await c->OpenStream(ctx, post("/client-resets"));
      if (!s3) co_return Fail(s3.error());
      if (i % 2) (*s3)->Reset(kH2Cancel);
    }
    auto after = co_await c->RoundTrip(ctx, post("/server-resets", false));
    if (!after && !after.error().As<H2ResetError>()) co_return Fail(after.error());
    co_return Result<void>{};
  }(cli_));
  ASSERT_TRUE(r) << r.error().Message();
  auto f = seen->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::optional<uint32_t>(kH2Cancel));
  EXPECT_EQ(gone->get_future().wait_for(20s), std::future_status::ready);
}

// Abort resets the stream where Close would end it in order (END_STREAM, with the bytes queued
// before it going out first): the peer's read fails with CANCEL instead of reaching an end, from
// either side, and a sibling stream of the connection carries on.
TEST_F(H2ConnTest, AbortResetsItsStreamAlone) {
  auto serverRead = std::make_shared<std::promise<Error>>();
  auto echoing = echo();
  start([serverRead, echoing](H2ServerRequest req, H2ServerStreamPtr s) -> Task<void> {
    if (req.Path == "/server-aborts") {
      (void)co_await s->Write(Bytes("part"));
      (void)s->Abort();
    } else if (req.Path == "/client-aborts") {
      (void)s->WriteHeader(200);
      auto body = co_await readAll(*s);
      serverRead->set_value(body ? Error::New("the body read to its end") : body.error());
    } else {
      co_await echoing(std::move(req), std::move(s));
    }
  });
  auto cancelled = [](const Error& e) {
    auto* d = e.As<H2ResetError>();
    return d && d->Code == kH2Cancel;
  };
  auto r = run([](H2ClientConnPtr c, auto cancelled) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 20s).first;
    auto sibling = co_await c->OpenStream(ctx, post("/echo"));
    if (!sibling) co_return Fail(sibling.error());
    if (auto w = co_await (*sibling)->Write(Bytes("hello ")); !w) co_return Fail(w.error());
    if (auto h = co_await (*sibling)->Response(ctx); !h) co_return Fail(h.error());

    // The reset may overtake the response head: then the request fails, else its body does.
    auto s = co_await c->RoundTrip(ctx, post("/server-aborts", false));
    if (!s && !cancelled(s.error())) co_return Fail(Errorf("the request failed: %w", s.error()));
    if (s) {
      auto body = co_await readAll(*s->second);
      if (body) co_return Fail(Errorf("the client read an end after %q", *body));
      if (!cancelled(body.error())) co_return Fail(Errorf("the client read: %w", body.error()));
    }

    auto up = co_await c->OpenStream(ctx, post("/client-aborts"));
    if (!up) co_return Fail(up.error());
    if (auto w = co_await (*up)->Write(Bytes("part")); !w) co_return Fail(w.error());
    if (auto h = co_await (*up)->Response(ctx); !h) co_return Fail(h.error());
    if (auto w = co_await (*up)->Write(Bytes("queued")); !w) co_return Fail(w.error());
    (void)(*up)->Abort();
    if (co_await (*up)->Write(Bytes("more"))) co_return Fail(Error::New("a write after Abort"));

    if (auto w = co_await (*sibling)->Write(Bytes("again")); !w) co_return Fail(w.error());
    (void)(*sibling)->CloseWrite();
    auto echoed = co_await readAll(**sibling);
    if (!echoed) co_return Fail(echoed.error());
    if (*echoed != "hello again") co_return Fail(Errorf("the sibling echoed %q", *echoed));
    co_return Result<void>{};
  }(cli_, cancelled));
  ASSERT_TRUE(r) << r.error().Message();
  auto f = serverRead->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  auto e = f.get();
  EXPECT_TRUE(cancelled(e)) << e.Message();
}

TEST_F(H2ConnTest, ResponseBeforeTheRequestBodyEnds) {
  // The handler answers without reading the streamed request body: its response ends
  // (END_STREAM) and the rest of the request is refused with RST_STREAM NO_ERROR, which leaves the
  // client the whole response; the client's writes then end without a reset error.
  auto readerGone = std::make_shared<std::atomic<int>>(0);
  start([](H2ServerRequest req, H2ServerStreamPtr s) -> Task<void> {
    if (req.Path == "/denied") {
      (void)s->WriteHeader(403, {{"x-why", "no"}});
      co_return;
    }
    (void)co_await s->Write(Bytes("partial answer"));
    if (req.Path == "/ended") (void)s->CloseWrite();  // the END_STREAM may be out before the return
  });
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& tc :
       {Case{"/denied", 403, ""}, Case{"/answered", 200, "partial answer"}, Case{"/ended", 200, "partial answer"}}) {
    auto r = run([](H2ClientConnPtr c, Case tc, std::shared_ptr<std::atomic<int>> gone) -> Task<Result<void>> {
      auto ctx = WithTimeout(Context::Background(), 30s).first;
      auto s = co_await c->OpenStream(ctx, post(tc.path));
      if (!s) co_return Fail(s.error());
      auto st = *s;
      st->OnGone([gone] { ++*gone; });
      auto first = pattern(10000);
      // The server may have answered and refused the rest before this write: it then fails, but
      // not with a reset, and the response is whole all the same.
      if (auto w = co_await st->Write(Bytes(first)); !w && w.error().As<H2ResetError>())
        co_return Fail(Errorf("first write: %w", w.error()));
      auto head = co_await st->Response(ctx);
      if (!head) co_return Fail(Errorf("response: %w", head.error()));
      if (head->Status != tc.status) co_return Fail(Errorf("status %d", head->Status));
      auto body = co_await readAll(*st);
      if (!body) co_return Fail(Errorf("body: %w", body.error()));
      if (*body != tc.body) co_return Fail(Errorf("body %s", *body));
      // The server reads no more: the writes stop once the refusal arrives.
      auto more = pattern(16384, 5);
      for (int i = 0; i < 4096; ++i) {
        auto w = co_await st->Write(Bytes(more));
        if (w) continue;
        if (w.error().As<H2ResetError>()) co_return Fail(Errorf("write: %w", w.error()));
        co_return Result<void>{};
      }
      co_return Fail(Error::New("64 MiB written to a stream whose peer stopped reading"));
    }(cli_, tc, readerGone));
    EXPECT_TRUE(r) << tc.path << ": " << r.error().Message();
  }
  EXPECT_EQ(readerGone->load(), 0);
  // The connection goes on.
  auto r = run([](H2ClientConnPtr c) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 30s).first;
    auto s = co_await c->RoundTrip(ctx, post("/answered", false));
    if (!s) co_return Fail(s.error());
    auto body = co_await readAll(*s->second);
    if (!body) co_return Fail(body.error());
    co_return Result<void>{};
  }(cli_));
  ASSERT_TRUE(r) << r.error().Message();
}

// A handler that answers without reading a request body of a said length: a rest of at most
// 4 MiB is taken in and dropped for a while, so that a client may still send it, its stream then
// ending in order; a rest never sent, or a larger one, is refused (RST_STREAM NO_ERROR) as a
// streamed body is, which leaves the client the whole answer.
TEST_F(H2ConnTest, AnswerBeforeASizedBodyEnds) {
  H2ServerOptions o;
  o.UnreadBodyTimeout = 300ms;
  start(
      [](H2ServerRequest, H2ServerStreamPtr s) -> Task<void> {
        (void)s->WriteHeader(404);
        (void)co_await s->Write(Bytes("not here"));
      },
      o);
  struct Case {
    const char* name;
    size_t length;  // the content-length said
    bool sendRest;  // the rest of the body follows the answer
    bool taken;     // the rest is taken in: the stream ends in order
  };
  const Case cases[] = {
      {"rest sent after the answer", 300000, true, true},
      {"rest never sent", 300000, false, false},
      {"rest over the bound", size_t(64) << 20, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto gone = std::make_shared<std::atomic<int>>(0);
    auto r = run([](H2ClientConnPtr c, Case tc, std::shared_ptr<std::atomic<int>> gone) -> Task<Result<void>> {
      auto ctx = WithTimeout(Context::Background(), 30s).first;
      auto req = post("/sized");
      req.Header.push_back({"content-length", std::to_string(tc.length)});
      auto s = co_await c->OpenStream(ctx, req);
      if (!s) co_return Fail(s.error());
      auto st = *s;
      st->OnGone([gone] { ++*gone; });
      const size_t first = 10000;
      // A rest that is refused may be refused before this write, which then fails, but not with a
      // reset.
      if (auto w = co_await st->Write(Bytes(pattern(first))); !w && (tc.taken || w.error().As<H2ResetError>()))
        co_return Fail(Errorf("first write: %w", w.error()));
      auto head = co_await st->Response(ctx);
      if (!head) co_return Fail(Errorf("response: %w", head.error()));
      auto body = co_await readAll(*st);
      if (!body) co_return Fail(Errorf("body: %w", body.error()));
      if (head->Status != 404 || *body != "not here") co_return Fail(Errorf("answer %d %s", head->Status, *body));
      if (!tc.sendRest) co_await Sleep(600ms);  // past the server's drain time
      // The rest, in pieces: taken whole, or refused without a reset.
      auto piece = pattern(16384, 7);
      for (size_t sent = first; sent < tc.length;) {
        size_t n = std::min(piece.size(), tc.length - sent);
        auto w = co_await st->Write(Bytes(std::string_view(piece).substr(0, n)));
        if (!w) {
          if (tc.taken) co_return Fail(Errorf("write at %d: %w", int(sent), w.error()));
          if (w.error().As<H2ResetError>()) co_return Fail(Errorf("reset: %w", w.error()));
          co_return Result<void>{};
        }
        sent += n;
      }
      if (!tc.taken) co_return Fail(Error::New("the rest was taken"));
      if (auto e = st->CloseWrite(); !e) co_return Fail(Errorf("end: %w", e.error()));
      co_return Result<void>{};
    }(cli_, tc, gone));
    EXPECT_TRUE(r) << r.error().Message();
    EXPECT_EQ(gone->load(), 0);
  }
}

TEST_F(H2ConnTest, OversizedHeaderListsAndClosingTheConnection) {
  start([](H2ServerRequest req, H2ServerStreamPtr s) -> Task<void> {
    if (req.Path == "/huge-answer") {
      H2Headers h;
      for (int i = 0; i < 20; ++i) h.push_back({"x-big-" + std::to_string(i), std::string(4000, 'v')});
      (void)s->WriteHeader(200, h);
      co_return;
    }
    if (req.Path == "/hold") {
      (void)s->WriteHeader(200);
      std::vector<std::byte> buf(10);
      (void)co_await s->Read(buf);  // until the connection goes
    }
  });
  auto r = run([](H2ClientConnPtr c) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 20s).first;
    // A request head past 64 KiB is refused with its stream; the answer's head likewise.
    auto big = post("/huge-request", false);
    for (int i = 0; i < 20; ++i) big.Header.push_back({"x-big-" + std::to_string(i), std::string(4000, 'v')});
    if (auto s = co_await c->RoundTrip(ctx, big); s) co_return Fail(Error::New("a huge request head was taken"));
    auto huge = co_await c->RoundTrip(ctx, post("/huge-answer", false));
    if (huge || huge.error().Message() != "http2: header list too large")
      co_return Fail(huge ? Error::New("a huge answer head was taken") : huge.error());
    // The connection still serves.
    auto ok = co_await c->RoundTrip(ctx, post("/ok", false));
    if (!ok || ok->first.Status != 200) co_return Fail(Error::New("no answer after the refusals"));
    // Closing the connection fails the streams under way.
    auto held = co_await c->RoundTrip(ctx, post("/hold"));
    if (!held) co_return Fail(held.error());
    (void)c->Close();
    auto after = co_await readAll(*held->second);
    if (after || !after.error().Is(ErrH2ConnLost())) co_return Fail(Error::New("a stream outlived its connection"));
    auto again = co_await c->OpenStream(ctx, post("/x"));
    if (again) co_return Fail(Error::New("a stream opened on a closed connection"));
    co_return Result<void>{};
  }(cli_));
  ASSERT_TRUE(r) << r.error().Message();
  auto res = served();
  ASSERT_TRUE(res) << "Serve did not return";
}

TEST_F(H2ConnTest, GoAwayLetsOpenStreamsFinish) {
  auto release = std::make_shared<std::promise<void>>();
  auto released = std::make_shared<std::shared_future<void>>(release->get_future());
  auto entered = std::make_shared<std::promise<void>>();
  start([released, entered](H2ServerRequest, H2ServerStreamPtr s) -> Task<void> {
    (void)s->WriteHeader(200);
    entered->set_value();
    // Wait (off the connection's thread) until the test says go.
    auto wait = [released] { released->wait(); };
    co_await RunBlocking(std::move(wait));
    (void)co_await s->Write(Bytes("late answer"));
  });
  auto closed = std::make_shared<std::promise<void>>();
  cli_->OnClose([closed] { closed->set_value(); });
  auto r = run([](H2ClientConnPtr c, H2ServerConnPtr srv, std::shared_ptr<std::promise<void>> entered,
                  std::shared_ptr<std::promise<void>> release) -> Task<Result<std::string>> {
    auto ctx = WithTimeout(Context::Background(), 20s).first;
    H2Request get;
    get.Authority = "a";
    auto s = co_await c->RoundTrip(ctx, get);
    if (!s) co_return Fail(s.error());
    auto wait = [entered] { entered->get_future().wait(); };
    co_await RunBlocking(std::move(wait));
    srv->GoAway();
    // The client learns of the GOAWAY: no new stream.
    for (int i = 0; i < 2000 && c->CanTakeNewRequest(); ++i) co_await Sleep(5ms);
    auto refused = co_await c->OpenStream(ctx, get);
    if (refused) co_return Fail(Error::New("a stream was opened after GOAWAY"));
    if (!refused.error().Is(ErrH2ConnClosing())) co_return Fail(refused.error());
    release->set_value();
    co_return co_await readAll(*s->second);
  }(cli_, srv_, entered, release));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "late answer");
  auto res = served();
  ASSERT_TRUE(res) << "Serve did not return";
  EXPECT_TRUE(*res) << res->error().Message();
  EXPECT_EQ(closed->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(cli_->Closed());
}

TEST_F(H2ConnTest, StreamLimitContextAndIdleTimeout) {
  H2ServerOptions sopts;
  sopts.MaxConcurrentStreams = 2;
  sopts.IdleTimeout = 500ms;
  start(echo(), sopts);
  auto r = run([](H2ClientConnPtr c) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 20s).first;
    // The server's SETTINGS arrive with its first answer.
    auto first = co_await c->RoundTrip(ctx, post("/1", false));
    if (!first) co_return Fail(first.error());
    auto a = co_await c->OpenStream(ctx, post("/hold"));
    auto b = co_await c->OpenStream(ctx, post("/b"));
    if (!a || !b) co_return Fail(Error::New("open failed"));
    if (c->CanTakeNewRequest()) co_return Fail(Error::New("a third stream looks possible"));
    auto third = co_await c->OpenStream(ctx, post("/c"));
    if (third || third.error().Message() != "http2: too many concurrent streams")
      co_return Fail(Error::New("third stream not refused"));
    // A context that has ended fails the wait at once.
    auto [short_ctx, cancel] = WithCancel(ctx);
    cancel();
    auto late = co_await (*a)->Response(short_ctx);
    if (late || !late.error().Is(ErrCanceled())) co_return Fail(Error::New("Response ignored its context"));
    (void)(*a)->Close();
    (void)(*b)->Close();
    a->reset();
    b->reset();
    first->second.reset();
    co_return Result<void>{};
  }(cli_));
  ASSERT_TRUE(r) << r.error().Message();
  // No stream left: the server ends the connection after its idle time-out.
  auto res = served();
  ASSERT_TRUE(res) << "the idle connection stayed";
  EXPECT_TRUE(*res) << res->error().Message();
}

TEST_F(H2ConnTest, ResponseWaitEndsWithTheContext) {
  auto gone = std::make_shared<std::promise<bool>>();
  start([gone](H2ServerRequest, H2ServerStreamPtr s) -> Task<void> {
    // Never answers; learns that the client gave up.
    std::vector<std::byte> buf(10);
    auto n = co_await s->Read(buf);
    gone->set_value(!n && n.error().As<H2ResetError>() && n.error().As<H2ResetError>()->Code == kH2Cancel);
  });
  auto r = run([](H2ClientConnPtr c) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 300ms).first;
    auto s = co_await c->RoundTrip(ctx, post("/slow"));
    if (s) co_return Fail(Error::New("an answer came"));
    if (!s.error().Is(ErrDeadlineExceeded())) co_return Fail(s.error());
    co_return Result<void>{};
  }(cli_));
  ASSERT_TRUE(r) << r.error().Message();
  auto f = gone->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(H2ClientTest, UnansweredPingGivesUp) {
  Loop loop;
  auto [a, b] = net::Pipe(loop.Ex());
  // A peer that reads everything and never says a word.
  Spawn(loop.Ex(), [](std::shared_ptr<net::PipeConn> b) -> Task<> {
    std::vector<std::byte> buf(4096);
    while (co_await b->Read(buf)) {
    }
  }(b));
  H2ClientOptions opts;
  opts.ReadIdleTimeout = 200ms;
  opts.PingTimeout = 300ms;
  auto c = NewH2ClientConn(a, opts);
  ASSERT_TRUE(c);
  auto closed = std::make_shared<std::promise<void>>();
  (*c)->OnClose([closed] { closed->set_value(); });
  auto r = run([](H2ClientConnPtr c) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 20s).first;
    H2Request get;
    get.Authority = "a";
    auto s = co_await c->RoundTrip(ctx, get);
    if (s) co_return Fail(Error::New("an answer from a mute peer"));
    co_return s.error().Is(ErrH2ConnLost()) ? Result<void>{} : Fail(s.error());
  }(*c));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(closed->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE((*c)->Closed());
  EXPECT_FALSE((*c)->CanTakeNewRequest());
  (void)b->Close();
}

// ---- Real peers ----------------------------------------------------------------------------------

TEST(H2PeerTest, ClientAgainstNghttpd) {
  std::string bin = vantorel::testing::FindProgram("nghttpd");
  if (bin.empty()) GTEST_SKIP() << "nghttpd is not installed";
  vantorel::testing::TempDir dir;
  auto big = pattern(3 << 20, 5);
  dir.Write("big.bin", big);
  dir.Write("small.txt", "small file\n");
  uint16_t port = vantorel::testing::FreePort();
  vantorel::testing::Process server({bin, "--no-tls", "-d", dir.Path(), "-a", "127.0.0.1", std::to_string(port)},
                                    dir.Path() + "/nghttpd.log");
  ASSERT_TRUE(vantorel::testing::WaitForPort(port, &server)) << server.Log();
  auto r = run([](uint16_t port, std::string big) -> Task<Result<void>> {
    auto ctx = WithTimeout(Context::Background(), 30s).first;
    auto tcp = co_await DialDirect(ctx, "127.0.0.1:" + std::to_string(port));
    if (!tcp) co_return Fail(tcp.error());
    H2ClientOptions opts;
    opts.ReadIdleTimeout = 100ms;  // pings go out between the requests and are answered
    auto c = NewH2ClientConn(*tcp, opts);
    if (!c) co_return Fail(c.error());
    auto cc = *c;
    H2Request get;
    get.Scheme = "http";
    get.Authority = "127.0.0.1:" + std::to_string(port);
    // Three at once on one connection.
    std::vector<std::pair<H2ResponseHead, H2ClientStreamPtr>> got;
    for (const char* p : {"/big.bin", "/small.txt", "/missing"}) {
      get.Path = p;
      auto s = co_await cc->RoundTrip(ctx, get);
      if (!s) co_return Fail(s.error());
      got.push_back(std::move(*s));
    }
    auto small = co_await readAll(*got[1].second);
    auto all = co_await readAll(*got[0].second);
    if (!all || !small) co_return Fail(Error::New("read failed"));
    if (got[0].first.Status != 200 || *all != big) co_return Fail(Error::New("big file differs"));
    if (*small != "small file\n") co_return Fail(Error::New("small file differs"));
    if (got[2].first.Status != 404) co_return Fail(Errorf("missing file: status %d", got[2].first.Status));
    co_await Sleep(400ms);
    if (cc->Closed()) co_return Fail(Error::New("connection lost while idle with pings answered"));
    // A POST body (nghttpd answers a static file whatever the method).
    auto req = get;
    req.Method = "POST";
    req.Path = "/small.txt";
    req.Body = pattern(200000);
    auto p = co_await cc->RoundTrip(ctx, req);
    if (!p) co_return Fail(p.error());
    auto pb = co_await readAll(*p->second);
    if (!pb || *pb != "small file\n") co_return Fail(Error::New("POST answer differs"));
    (void)cc->Close();
    co_return Result<void>{};
  }(port, big));
  ASSERT_TRUE(r) << r.error().Message() << "\n" << server.Log();
}

// Our server on loopback TCP: each accepted connection served by an echo-ish handler.
class TcpH2Server {
 public:
  explicit TcpH2Server(H2Handler h) : handler_(std::move(h)) {
    auto l = net::TcpListener::Listen(loop_.Ex(), *AddrPort::Parse("127.0.0.1:0"));
    EXPECT_TRUE(l);
    listener_ = *l;
    port_ = listener_->Addr().ap.port;
    Spawn(loop_.Ex(), accept(listener_, handler_));
  }
  ~TcpH2Server() { (void)listener_->Close(); }
  uint16_t Port() const { return port_; }

 private:
  static Task<> accept(std::shared_ptr<net::TcpListener> l, H2Handler h) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto s = NewH2ServerConn(*c, {}, h);
      if (!s) continue;
      Spawn(co_await asio::this_coro::executor,
            [](H2ServerConnPtr s) -> Task<> { (void)co_await s->Serve(Context::Background()); }(*s));
    }
  }
  Loop loop_;
  H2Handler handler_;
  std::shared_ptr<net::TcpListener> listener_;
  uint16_t port_ = 0;
};

H2Handler summary() {
  // Answers "<method> <path> <body bytes> <x-test>" after reading the whole body; "/unread"
  // answers 404 at once, leaving the body unread.
  return [](H2ServerRequest req, H2ServerStreamPtr s) -> Task<void> {
    if (req.Path == "/unread") {
      (void)s->WriteHeader(404, {{"content-type", "text/plain"}});
      (void)co_await s->Write(Bytes("not here\n"));
      co_return;
    }
    auto body = co_await readAll(*s);
    if (!body) co_return;
    std::string test(H2HeaderValue(req.Header, "x-test").value_or("-"));
    (void)s->WriteHeader(200, {{"content-type", "text/plain"}});
    auto text = req.Method + " " + req.Path + " " + std::to_string(body->size()) + " " + test + "\n";
    (void)co_await s->Write(Bytes(text));
  };
}

// Runs a command line tool to its end (at most 20 s), its output in outPath; its exit status.
int runTool(const std::vector<std::string>& argv, const std::string& outPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rv = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rv != 0) return -1;
  int status = 0;
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(H2PeerTest, ServerAgainstNghttpAndCurl) {
  TcpH2Server srv(summary());
  std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/path?q=1";
  std::string unread = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/unread";
  vantorel::testing::TempDir dir;
  auto upload = dir.Write("upload.bin", pattern(1 << 20));
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"nghttp", {"-H", "x-test: one", url}, "GET /path?q=1 0 one\n"},
      {"nghttp", {"-d", upload, url}, "POST /path?q=1 1048576 -\n"},
      {"curl", {"-sS", "--http2-prior-knowledge", "-H", "X-Test: two", url}, "GET /path?q=1 0 two\n"},
      {"curl", {"-sS", "--http2-prior-knowledge", "--data-binary", "@" + upload, url}, "POST /path?q=1 1048576 -\n"},
      // The answer comes before the body is sent (after its first bytes, or before its one byte):
      // curl still gets it.
      {"curl", {"-sS", "--http2-prior-knowledge", "--data-binary", "@" + upload, unread}, "not here\n"},
      {"curl", {"-sS", "--http2-prior-knowledge", "--data", "x", unread}, "not here\n"},
  };
  for (const auto& c : cases) {
    std::string bin = vantorel::testing::FindProgram(c.tool);
    if (bin.empty()) GTEST_SKIP() << c.tool << " is not installed";
    SCOPED_TRACE(std::string(c.tool) + " " + c.args[c.args.size() - 2] + " " + c.args.back());
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string log = dir.Path() + "/out.txt";
    EXPECT_EQ(runTool(argv, log), 0);
    std::ifstream in(log);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(out, c.want);
  }
}

namespace echo_load {

constexpr size_t kPiece = 32 << 10;

// Stream k's body repeats a pattern whose length is no multiple of a piece, so a lost or
// reordered piece shows.
const std::string& bodyPattern(int k) {
  static const std::vector<std::string> p = [] {
    std::vector<std::string> v;
    for (int k = 0; k < 8; ++k) v.push_back(pattern((1 << 20) + 4099, uint32_t(k + 11)));
    return v;
  }();
  return p[size_t(k) % p.size()];
}

// Copies (fill) or compares (!fill) n bytes of stream k's body from offset o.
bool bodyAt(int k, size_t o, char* b, size_t n, bool fill) {
  const auto& p = bodyPattern(k);
  while (n > 0) {
    size_t at = o % p.size(), m = std::min(n, p.size() - at);
    if (fill) {
      std::memcpy(b, p.data() + at, m);
    } else if (std::memcmp(b, p.data() + at, m) != 0) {
      return false;
    }
    b += m;
    o += m;
    n -= m;
  }
  return true;
}

// The handler: the head at once, then each piece read is written back.
H2Handler echoPieces() {
  return [](H2ServerRequest, H2ServerStreamPtr s) -> Task<void> {
    if (!s->WriteHeader(200)) co_return;
    std::vector<std::byte> buf(kPiece);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) co_return;
      auto w = co_await s->Write(std::span(buf).first(*n));
      if (!w) co_return;
    }
  };
}

// One stream: total bytes written a piece at a time while another task reads the echo and checks
// it. Deadlines far beyond the run's need turn a stall into a failure instead of a hang.
Task<Result<void>> echoStream(H2ClientConnPtr c, int k, size_t total) {
  auto ctx = WithTimeout(Context::Background(), 240s).first;
  auto s = co_await c->OpenStream(ctx, post("/echo"));
  if (!s) co_return Fail(s.error());
  auto st = *s;
  auto limit = Clock::now() + 240s;
  (void)st->SetReadDeadline(limit);
  (void)st->SetWriteDeadline(limit);
  auto head = co_await st->Response(ctx);
  if (!head) co_return Fail(head.error());
  if (head->Status != 200) co_return Fail(Error::New("bad status"));
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Channel<Result<void>>>(ex, 1);
  Spawn(ex, [](H2ClientStreamPtr st, int k, size_t total, std::shared_ptr<Channel<Result<void>>> done) -> Task<> {
    std::vector<char> piece(kPiece);
    Result<void> r;
    for (size_t at = 0; at < total && r; at += kPiece) {
      size_t n = std::min(kPiece, total - at);
      bodyAt(k, at, piece.data(), n, true);
      auto w = co_await st->Write(std::as_bytes(std::span(piece.data(), n)));
      if (!w) r = Fail(Errorf("write at %d: %w", int(at), w.error()));
    }
    if (r) r = st->CloseWrite();
    done->TrySend(r);
  }(st, k, total, done));
  std::vector<std::byte> buf(kPiece);
  size_t got = 0;
  Result<void> rd;
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      if (!n.error().Is(net::ErrEOF())) rd = Fail(Errorf("read at %d: %w", int(got), n.error()));
      break;
    }
    if (!bodyAt(k, got, reinterpret_cast<char*>(buf.data()), *n, false)) {
      rd = Fail(Errorf("echo differs after %d bytes", int(got)));
      break;
    }
    got += *n;
  }
  if (!rd) st->Reset(kH2Cancel);  // the writer stops too
  auto w = co_await done->Receive();
  if (!rd) co_return rd;
  if (!w || !*w) co_return Fail(w ? w->error() : Error::New("writer gone"));
  if (got != total) co_return Fail(Errorf("echoed %d of %d bytes", int(got), int(total)));
  co_return Result<void>{};
}

// streams at once, each echoing total bytes; client and server on one I/O context, the server's
// handlers on hx when given.
Result<void> echoRun(bool tcp, int streams, size_t total, asio::any_io_executor hx = {}) {
  asio::io_context io;
  return net::nettest::RunTask(io, [](bool tcp, int streams, size_t total, auto hx) -> Task<Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    net::ConnPtr a, b;
    if (tcp) {
      auto [x, y] = co_await net::nettest::TcpPair();
      a = x;
      b = y;
    } else {
      auto [x, y] = net::Pipe(ex, ex);
      a = x;
      b = y;
    }
    H2ServerOptions opts;
    if (hx) opts.HandlerExecutor = [hx] { return hx; };
    auto srv = NewH2ServerConn(b, opts, echoPieces());
    if (!srv) co_return Fail(srv.error());
    auto server = *srv;
    Spawn(ex, [](H2ServerConnPtr s) -> Task<> { (void)co_await s->Serve(Context::Background()); }(server));
    auto cli = NewH2ClientConn(a);
    if (!cli) co_return Fail(cli.error());
    auto c = *cli;
    auto results = std::make_shared<Channel<Result<void>>>(ex, size_t(streams));
    for (int k = 0; k < streams; ++k) {
      Spawn(ex, [](H2ClientConnPtr c, int k, size_t total, std::shared_ptr<Channel<Result<void>>> out) -> Task<> {
        auto r = co_await echoStream(c, k, total);
        out->TrySend(r);
      }(c, k, total, results));
    }
    Result<void> all;
    for (int k = 0; k < streams; ++k) {
      auto r = co_await results->Receive();
      if (all && (!r || !*r)) all = Fail(r ? r->error() : Error::New("stream task gone"));
    }
    (void)c->Close();
    server->Shutdown();
    co_return all;
  }(tcp, streams, total, hx));
}

}  // namespace echo_load

// Large echoes both ways on one stream and on several at once: every WINDOW_UPDATE and every
// resumed body reaches the wire (a lost wake-up would leave both ends idle until the deadlines),
// also with the handlers on a thread other than the connection's.
TEST(H2EchoTest, LargeEchoBothWaysNeverStalls) {
  struct Case {
    bool tcp;
    int streams;
    size_t total;
    bool handlersElsewhere = false;
  };
  constexpr size_t big = size_t(32) << 20;  // each way: some 500 stream windows
  Loop handlers;
  for (auto c : {Case{true, 1, big}, Case{false, 1, big}, Case{true, 4, big / 4}, Case{false, 4, big / 4},
                 Case{true, 1, big, true}, Case{false, 4, big / 4, true}}) {
    auto r = echo_load::echoRun(c.tcp, c.streams, c.total, c.handlersElsewhere ? handlers.Ex() : nullptr);
    EXPECT_TRUE(r) << (c.tcp ? "tcp" : "pipe") << ", " << c.streams << " stream(s)"
                   << (c.handlersElsewhere ? ", handlers elsewhere" : "") << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace vantorel::http::h2test
