// The XHTTP server handler: the upload queue's order and bounds, request kinds per mode, sessions
// and their bounds, through an in-memory exchange; then real HTTP peers (curl over HTTP/1.1 and
// h2c, nghttp over TLS) against the handler on loopback.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "common/runtime.h"
#include "tests/support/net_util.h"
#include "tests/support/xhttp_server.h"
#include "transport/xhttp/server.h"
#include "transport/xhttp/upload_queue.h"

namespace vantorel::xhttp {
namespace {

using net::nettest::Kept;
using net::nettest::RunTask;

// The result is a view over s and copies nothing, so the characters must outlive any write that
// uses it. The literals and the coroutine-held strings passed here do.
std::span<const std::byte> bytesOf(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Collects n bytes over as many reads as it takes. A failed read ends the loop early and its error
// is dropped, so a caller sees the failure as a string shorter than it asked for. Each read is
// capped at what is still missing, which leaves later bytes in the queue for the next check.
Task<std::string> readN(ReadCloser& r, size_t n) {
  std::string out;
  std::vector<std::byte> b(n);
  while (out.size() < n) {
    auto got = co_await r.Read(std::span(b).first(n - out.size()));
    if (!got) break;
    out.append(reinterpret_cast<const char*>(b.data()), *got);
  }
  co_return out;
}

// Walks one queue through its whole life, so each block depends on the sequence number the
// previous one left behind: after "hello world" the next number is 2, and after "!" it is 4.
TEST(XhttpUploadQueue, OrderBoundAndStalePackets) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    UploadQueue q(30);
    {
      // Packet 1 goes in before packet 0, so it has to be held. If the queue delivered in order of
      // arrival, the read below would give "worldhello ".
      Packet p1{.Seq = 1, .Payload = "world"};
      auto r_ = co_await q.Push(std::move(p1));
      EXPECT_TRUE(r_.has_value());
    }
    {
      Packet p2{.Seq = 0, .Payload = "hello "};
      auto r_ = co_await q.Push(std::move(p2));
      EXPECT_TRUE(r_.has_value());
    }
    {
      auto v_ = co_await readN(q, 11);
      EXPECT_EQ(v_, "hello world");
    }
    // Numbers already read are dropped instead of held.
    {
      Packet p3{.Seq = 0, .Payload = "again"};
      auto r_ = co_await q.Push(std::move(p3));
      EXPECT_TRUE(r_.has_value());
    }
    // An empty packet advances the number.
    {
      Packet p4{.Seq = 2, .Payload = ""};
      auto r_ = co_await q.Push(std::move(p4));
      EXPECT_TRUE(r_.has_value());
    }
    {
      // Reading "!" next proves that the empty packet 2 was consumed: had it been ignored, 3 would
      // stay behind a gap and the read would not get it.
      Packet p5{.Seq = 3, .Payload = "!"};
      auto r_ = co_await q.Push(std::move(p5));
      EXPECT_TRUE(r_.has_value());
    }
    {
      auto v_ = co_await readN(q, 1);
      EXPECT_EQ(v_, "!");
    }

    // With 4 missing, 5..35 (31 packets) are admitted; the next push waits, and a read fails.
    for (uint64_t s = 5; s <= 35; s++) {
      Packet p6{.Seq = s, .Payload = "x"};
      auto r_ = co_await q.Push(std::move(p6));
      EXPECT_TRUE(r_.has_value());
    }
    // Set only once the push below has returned, so it tells a push that is still waiting from one
    // that was refused at once.
    bool pushed = false;
    Spawn(co_await asio::this_coro::executor, Kept([&]() -> Task<> {
            Packet p7{.Seq = 36, .Payload = "x"};
            auto r = co_await q.Push(std::move(p7));
            pushed = true;
            EXPECT_FALSE(r);
            EXPECT_TRUE(r.error().Is(net::ErrClosedPipe()));
          }));
    // Posting to the same executor queues this coroutine behind the work already there, which
    // gives the spawned push a turn to run up to its wait before the flag is checked.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_FALSE(pushed);
    std::byte b[4];
    auto r = co_await q.Read(b);
    EXPECT_TRUE(!r && r.error().Message() == "packet queue is too large");
    EXPECT_TRUE(q.Close());
    // Close has to wake the waiting push, which then needs some turns of the executor to finish.
    // The count is bounded so that a push that is never woken fails the check below instead of
    // hanging the test.
    for (int i = 0; i < 3 && !pushed; i++) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_TRUE(pushed);
    // Number 4 is the very packet the queue was missing, yet it is refused: being closed takes
    // precedence over filling the gap.
    Packet p8{.Seq = 4, .Payload = "x"};
    auto after = co_await q.Push(std::move(p8));
    EXPECT_TRUE(!after && after.error().Message() == "io: read/write on closed pipe");
  });
}

// The first half covers a queue fed by one stream instead of packets, the second a byte budget
// that two queues share through one atomic counter.
TEST(XhttpUploadQueue, StreamReaderAndBudget) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    // The queue reads from end a, while the test plays the uploading peer by writing to end b.
    auto [a, b] = net::Pipe(co_await asio::this_coro::executor);
    UploadQueue q(30);
    {
      Packet p9{.Reader = std::make_shared<ConnHalf>(a)};
      auto r_ = co_await q.Push(std::move(p9));
      EXPECT_TRUE(r_.has_value());
    }
    // A queue takes one reader in its life. After that both another reader and an ordinary packet
    // are refused with the same error, so the two upload styles cannot mix on one session.
    Packet p10{.Reader = std::make_shared<ConnHalf>(a)};
    auto second = co_await q.Push(std::move(p10));
    EXPECT_EQ(second.error().Message(), "uploadQueue.reader already exists");
    Packet p11{.Seq = 0, .Payload = "x"};
    auto packet = co_await q.Push(std::move(p11));
    EXPECT_EQ(packet.error().Message(), "uploadQueue.reader already exists");
    auto ex = co_await asio::this_coro::executor;
    // The write runs in its own task because the read that takes the bytes comes after it in this
    // coroutine. Capturing b by value keeps the pipe end alive for that task.
    Spawn(ex, Kept([b = b]() -> Task<> { (void)co_await b->Write(bytesOf("streamed")); }));
    {
      auto v_ = co_await readN(q, 8);
      EXPECT_EQ(v_, "streamed");
    }
    EXPECT_TRUE(q.Close());

    // Both queues count their held bytes here, with a limit of 10 for the sum and not for each
    // queue.
    auto budget = std::make_shared<std::atomic<int64_t>>(0);
    {
      UploadQueue q1(30, budget, 10);
      UploadQueue q2(30, budget, 10);
      {
        Packet p12{.Seq = 1, .Payload = "123456"};
        auto r_ = co_await q1.Push(std::move(p12));
        EXPECT_TRUE(r_.has_value());
      }
      // q1 already holds 6 bytes, so 5 more would make 11 and pass the limit of 10, although q2
      // itself is empty.
      Packet p13{.Seq = 1, .Payload = "12345"};
      auto over = co_await q2.Push(std::move(p13));
      EXPECT_TRUE(!over && over.error().Is(ErrQueueBudget()));
      {
        // Two more bytes make 8, which still fits. Number 0 also closes the gap before number 1,
        // so all 8 can be read and given back to the budget.
        Packet p14{.Seq = 0, .Payload = "ab"};
        auto r_ = co_await q1.Push(std::move(p14));
        EXPECT_TRUE(r_.has_value());
      }
      {
        auto v_ = co_await readN(q1, 8);
        EXPECT_EQ(v_, "ab123456");
      }  // read bytes leave the budget
      {
        Packet p15{.Seq = 1, .Payload = "12345"};
        auto r_ = co_await q2.Push(std::move(p15));
        EXPECT_TRUE(r_.has_value());
      }
    }
    // q2 still held the 5 bytes of its last packet when the scope ended, so zero here shows that
    // destroying a queue returns what was never read.
    EXPECT_EQ(budget->load(), 0);
  });
}

// ---- The handler through an in-memory exchange --------------------------------------------------

class FakeExchange final : public Exchange {
 public:
  // The body is handed over whole, and ReadBody serves it from memory. A negative content length
  // is replaced by the body's real size, so a test that wants to declare another length can set it
  // in the request first.
  FakeExchange(asio::any_io_executor ex, Request r, std::string body = "")
      : ex_(std::move(ex)), req_(std::move(r)), body_(std::move(body)) {
    if (req_.ContentLength < 0) req_.ContentLength = static_cast<int64_t>(body_.size());
    // Each exchange gets a cancellable context of its own, which stands for the client's presence:
    // cancelling it through Leave or Abort is how a held request learns that it should end.
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  }
  const Request& Req() const override { return req_; }
  const Context& Ctx() const override { return ctx_; }
  http::Header& Header() override { return header_; }
  Task<Result<void>> WriteHeader(int status) override {
    // The first status wins, as on a real connection where the head is sent once. Zero means that
    // no head has been written, which HeaderWritten relies on.
    if (status_ == 0) status_ = status;
    co_return Result<void>{};
  }
  bool HeaderWritten() const override { return status_ != 0; }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    // Writing a body without a head before it implies status 200.
    if (status_ == 0) status_ = 200;
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
    co_return b.size();
  }
  Task<Result<size_t>> ReadBody(std::span<std::byte> b) override {
    // The end of the body is an error value, not a read of zero bytes. An empty body therefore
    // gives EOF on the first read.
    if (at_ >= body_.size()) co_return Fail(net::ErrEOF());
    size_t n = std::min(b.size(), body_.size() - at_);
    std::memcpy(b.data(), body_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  void CloseBody() override {}
  Result<void> Abort() override {
    cancel_();
    return {};
  }
  asio::any_io_executor Executor() const override { return ex_; }

  // Plays the client going away. It only cancels the context, so the io_context must be polled
  // afterwards for the handler to react.
  void Leave() { cancel_(); }
  int Status() const { return status_; }
  const std::string& Out() const { return out_; }

 private:
  asio::any_io_executor ex_;
  Request req_;
  std::string body_;
  size_t at_ = 0;
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  http::Header header_;
  int status_ = 0;
  std::string out_;
};

// Builds a request as the handler would see it from a real peer. Padding travels in the Referer's
// query by default; tests about padding pass false and supply their own or none.
Request makeRequest(std::string method, std::string target, bool padded = true) {
  Request r;
  r.Method = std::move(method);
  // Parsed as a URI reference because the targets here are only a path and query, with no scheme
  // or host. The parse result is a view into target, and the conversion to url makes an owning
  // copy.
  r.URL = boost::urls::url(*boost::urls::parse_uri_reference(target));
  r.Host = "example.com";
  r.RemoteAddr = "127.0.0.1:4000";
  if (padded) r.Header["Referer"] = {"https://example.com/x/?x_padding=" + std::string(200, 'X')};
  return r;
}

// Runs one request to its end (or until `until` for held requests) and returns the exchange.
std::shared_ptr<FakeExchange> serve(asio::io_context& io, ServerHandler& h, Request r, std::string body = "") {
  auto ex = std::make_shared<FakeExchange>(io.get_executor(), std::move(r), std::move(body));
  // Held requests outlive this call.
  auto done = std::make_shared<bool>(false);
  // The task shares ownership of the exchange and the flag but holds the handler by reference, so
  // the handler has to stay alive for as long as the io_context may still resume a held request.
  Spawn(io.get_executor(), Kept([&h, ex, done]() -> Task<> {
          co_await h.ServeHTTP(ex);
          *done = true;
        }));
  // poll runs what is ready and does not wait for timers, so a held request simply uses up the 100
  // rounds and the call returns with it still open. restart is needed before each poll, since an
  // io_context that ran out of work stays stopped.
  for (int i = 0; i < 100 && !*done; i++) {
    io.restart();
    io.poll();
  }
  return ex;
}

// A request whose kind does not fit the mode gets 404, and a sequence that is not an unsigned
// 64-bit number gets 400. The last two cases sit on either side of that bound:
// 18446744073709551615 is the largest value that fits, and one more is refused.
TEST(XhttpHandler, RequestKindsPerMode) {
  struct Case {
    std::string mode, method, target;
    int status;  // 200: served (held open)
  } cases[] = {
      {"packet-up", "POST", "/x/", 404},     // stream-one refused
      {"stream-up", "POST", "/x/", 200},     // stream-one served
      {"auto", "GET", "/x/sid/3", 404},      // a GET with a sequence
      {"stream-one", "GET", "/x/sid", 404},  // download in stream-one
      {"auto", "GET", "/x/", 404},           // a GET without session
      {"auto", "POST", "/x/sid/abc", 400},   // sequence not a number
      {"auto", "POST", "/x/sid/-1", 400},
      {"auto", "POST", "/x/sid/18446744073709551616", 400},
      {"packet-up", "POST", "/x/sid/18446744073709551615", 200},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Config cfg;
    cfg.Path = "/x";
    cfg.Mode = c.mode;
    auto h = NewServerHandler(cfg, [](net::ConnPtr) -> Task<void> { co_return; });
    ASSERT_TRUE(h);
    auto ex = serve(io, **h, makeRequest(c.method, c.target));
    EXPECT_EQ(ex->Status(), c.status) << c.mode << " " << c.method << " " << c.target << " " << ex->Out();
    // A request served as a stream is still open here. Cancelling it and polling once more lets
    // its coroutine finish before the handler and the io_context of this case are destroyed.
    ex->Leave();
    io.restart();
    io.poll();
  }
}

TEST(XhttpHandler, PaddingHostAndCors) {
  asio::io_context io;
  Config cfg;
  cfg.Path = "/x";
  // Differs from the request's "example.com" in case and in carrying a port, so the accepted
  // requests below also show that neither matters.
  cfg.Host = "EXAMPLE.com:443";
  auto h = NewServerHandler(cfg, [](net::ConnPtr) -> Task<void> { co_return; });
  ASSERT_TRUE(h);
  // The preflight carries no padding and still succeeds, unlike the POST further down: the padding
  // check does not apply to OPTIONS. Its Origin comes back in the allow-origin field.
  auto opts = makeRequest("OPTIONS", "/x/", false);
  opts.Header["Origin"] = {"https://a.test"};
  auto ex = serve(io, **h, opts);
  EXPECT_EQ(ex->Status(), 200);
  EXPECT_EQ(HeaderGet(ex->Header(), "Access-Control-Allow-Origin"), "https://a.test");
  EXPECT_EQ(HeaderGet(ex->Header(), "Access-Control-Allow-Methods"), "*");
  auto pad = HeaderGet(ex->Header(), "X-Padding");
  EXPECT_GE(pad.size(), 100u);
  EXPECT_EQ(pad.find_first_not_of('X'), std::string::npos);

  ex = serve(io, **h, makeRequest("POST", "/x/sid/0", false));
  EXPECT_EQ(ex->Status(), 400);
  EXPECT_EQ(ex->Out(), "invalid xpadding\n");
  auto wrongHost = makeRequest("POST", "/x/sid/0");
  wrongHost.Host = "other.test";
  ex = serve(io, **h, wrongHost);
  EXPECT_EQ(ex->Status(), 404);
  EXPECT_EQ(ex->Out(), "404 page not found\n");
  ex = serve(io, **h, makeRequest("POST", "/y/sid/0"));
  EXPECT_EQ(ex->Status(), 404);
  // None of the refused POSTs may leave a session behind, though each named one in its path.
  EXPECT_EQ((*h)->Sessions(), 0u);

  // The names are compared without case and without a port, on whichever side the port stands.
  // "[::1]:80" loses its brackets too and so equals "::1", while a subdomain does not match its
  // parent.
  struct HostCase {
    std::string req, cfg;
    bool equal;
  } hosts[] = {{"example.com", "EXAMPLE.COM:443", true},
               {"example.com:8080", "example.com", true},
               {"[::1]:80", "::1", true},
               {"a.example.com", "example.com", false}};
  for (const auto& k : hosts) EXPECT_EQ(EqualHost(k.req, k.cfg), k.equal) << k.req << " " << k.cfg;
}

TEST(XhttpHandler, PacketUpAndDownload) {
  asio::io_context io;
  Config cfg;
  cfg.Path = "/x";
  std::string got;
  // Echoes what it reads, so one download shows both directions: got records what the uploads
  // delivered, and the response body what came back.
  auto h = NewServerHandler(cfg, [&](net::ConnPtr c) -> Task<void> {
    std::byte b[64];
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      got.append(reinterpret_cast<const char*>(b), *n);
      (void)co_await c->Write(std::span(b).first(*n));
    }
  });
  ASSERT_TRUE(h);
  // The packets arrive in reverse and before any download exists. Both are answered 200 at once,
  // since a packet is queued for the session and does not wait for a reader.
  EXPECT_EQ(serve(io, **h, makeRequest("POST", "/x/sid/1"), "world")->Status(), 200);
  EXPECT_EQ(serve(io, **h, makeRequest("POST", "/x/sid/0"), "hello ")->Status(), 200);
  auto dl = serve(io, **h, makeRequest("GET", "/x/sid"));
  EXPECT_EQ(dl->Status(), 200);
  EXPECT_EQ(HeaderGet(dl->Header(), "Content-Type"), "text/event-stream");
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(dl->Out(), "hello world");
  // A packet over the post size, declared or read.
  Config small = cfg;
  // Five bytes against a limit of four give 413. A second handler is used so that the limit does
  // not touch the session that is still open on the first.
  small.ScMaxEachPostBytes = "4";
  auto hs = NewServerHandler(small, [](net::ConnPtr) -> Task<void> { co_return; });
  EXPECT_EQ(serve(io, **hs, makeRequest("POST", "/x/s2/0"), "12345")->Status(), 413);
  // The download leaving ends the session.
  dl->Leave();
  io.restart();
  io.poll();
  EXPECT_EQ((*h)->Sessions(), 0u);
}

TEST(XhttpHandler, UploadDataInHeadersAndCookies) {
  asio::io_context io;
  for (std::string placement : {"header", "cookie", "auto"}) {
    Config cfg;
    cfg.Path = "/x";
    cfg.UplinkDataPlacement = placement;
    cfg.UplinkDataKey = "d";
    std::string got;
    auto h = NewServerHandler(cfg, [&](net::ConnPtr c) -> Task<void> {
      std::byte b[64];
      // Reads stop at the expected total: "payload bytes" has 13 characters, and "+body" brings
      // the auto case to 18. The connection handler then returns without waiting for an upload
      // that will not come.
      while (got.size() < (placement == "auto" ? 18u : 13u)) {
        auto n = co_await c->Read(b);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(b), *n);
      }
    });
    ASSERT_TRUE(h);
    auto r = makeRequest("POST", "/x/sid/0");
    // The payload is cut into pieces, each sent under a name built from the key and its index. The
    // handler has to join them in index order before decoding.
    auto chunks = UplinkChunks("payload bytes", Range{4, 4});
    for (size_t i = 0; i < chunks.size(); i++) {
      if (placement == "cookie") {
        AddCookie(r, UplinkCookieName("d", i), chunks[i]);
      } else {
        r.Header[UplinkHeaderName("d", i)] = {chunks[i]};
      }
    }
    // In auto placement the fields and the body both count as payload. The check on got below
    // fixes their order: field data first, then the body.
    EXPECT_EQ(serve(io, **h, r, placement == "auto" ? "+body" : "")->Status(), 200) << placement;
    auto dl = serve(io, **h, makeRequest("GET", "/x/sid"));
    EXPECT_EQ(got, placement == "auto" ? "payload bytes+body" : "payload bytes");
    dl->Leave();
    io.restart();
    io.poll();
    // Uses the name of index 0 spelled out, "d_0" for a cookie and "D-0" for a header, with
    // characters outside the base64 alphabet. The error text names the place the data came from.
    auto bad = makeRequest("POST", "/x/sid/1");
    if (placement == "cookie") {
      AddCookie(bad, "d_0", "!!");
    } else {
      bad.Header["D-0"] = {"!!"};
    }
    auto ex = serve(io, **h, bad);
    EXPECT_EQ(ex->Status(), 400) << placement;
    EXPECT_EQ(ex->Out(),
              placement == "cookie" ? "invalid base64 in cookies' payload\n" : "invalid base64 in header's payload\n");
  }
}

TEST(XhttpHandler, SessionsBoundedAndExpire) {
  asio::io_context io;
  Config cfg;
  cfg.Path = "/x";
  ServerOptions o;
  // A session counts as waiting until its download arrives. With a and b waiting, a third one is
  // refused with 503, while further requests on a are still taken.
  o.MaxWaitingSessions = 2;
  // Long enough that a loaded sanitizer run makes its requests well within it.
  o.SessionTimeout = std::chrono::milliseconds(1000);
  auto h = NewServerHandler(
      cfg, [](net::ConnPtr) -> Task<void> { co_return; }, nullptr, o);
  ASSERT_TRUE(h);
  EXPECT_EQ(serve(io, **h, makeRequest("POST", "/x/a/0"), "1")->Status(), 200);
  EXPECT_EQ(serve(io, **h, makeRequest("POST", "/x/b/0"), "1")->Status(), 200);
  auto third = serve(io, **h, makeRequest("POST", "/x/c/0"), "1");
  EXPECT_EQ(third->Status(), 503);
  EXPECT_EQ((*h)->Sessions(), 2u);
  // A stream-up upload on a session, then a second one and a packet on it.
  auto up = serve(io, **h, makeRequest("POST", "/x/a"));
  EXPECT_EQ(up->Status(), 200);
  // The session's queue already has its reader, so a second stream gets 409. A packet on the same
  // session instead reaches the queue's own refusal, which is reported as 500 with the queue's
  // message.
  EXPECT_EQ(serve(io, **h, makeRequest("POST", "/x/a"))->Status(), 409);
  auto pk = serve(io, **h, makeRequest("POST", "/x/a/5"), "z");
  EXPECT_EQ(pk->Status(), 500);
  EXPECT_EQ(pk->Out(), "uploadQueue.reader already exists\n");
  // Without their download both sessions go after the timeout, and the held upload ends.
  for (int i = 0; i < 300 && (*h)->Sessions() > 0; i++) {
    io.restart();
    // Expiry needs real time, so the context runs for 10 ms per round, up to about 3 s in all
    // against a timeout of 1 s. The loop ends as soon as both sessions are gone.
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*h)->Sessions(), 0u);
  // The session that was refused before is accepted now, so expired sessions give their places
  // back.
  EXPECT_EQ(serve(io, **h, makeRequest("POST", "/x/c/0"), "1")->Status(), 200);
}

TEST(XhttpHandler, SessionWhoseTimeIsUpAtOnce) {
  // The expiry task runs at once on the handler's thread; with its time already up it deletes the
  // session before the request goes on. That used to take the session table's lock while the
  // request still held it, and the thread waited on itself for good.
  asio::io_context io;
  Config cfg;
  cfg.Path = "/x";
  ServerOptions o;
  o.SessionTimeout = std::chrono::milliseconds(0);
  auto h = NewServerHandler(
      cfg, [](net::ConnPtr) -> Task<void> { co_return; }, nullptr, o);
  ASSERT_TRUE(h);
  // Which status comes back is left open. What counts is that the request was answered at all and
  // that its session is gone.
  EXPECT_NE(serve(io, **h, makeRequest("POST", "/x/a/0"), "1")->Status(), 0);
  EXPECT_EQ((*h)->Sessions(), 0u);
}

TEST(XhttpHandler, StreamUpKeepAlivePadding) {
  asio::io_context io;
  Config cfg;
  cfg.Path = "/x";
  // A single number fixes the length, so the Referer's ten characters pass and the padding written
  // by the server can be compared exactly.
  cfg.XPaddingBytes = "10";
  auto h = NewServerHandler(cfg, [](net::ConnPtr) -> Task<void> { co_return; });
  ASSERT_TRUE(h);
  // With a Referer: a padding write at once (the next one 20 to 80 s later).
  auto req = makeRequest("POST", "/x/a", false);
  req.Header["Referer"] = {"https://example.com/x/?x_padding=XXXXXXXXXX"};
  auto with = serve(io, **h, req);
  EXPECT_EQ(with->Status(), 200);
  EXPECT_EQ(with->Out(), std::string(10, 'X'));
  EXPECT_EQ(HeaderGet(with->Header(), "Content-Type"), "text/event-stream");
  // Without one (padding in the query instead): no writes.
  auto bare = serve(io, **h, makeRequest("POST", "/x/b?x_padding=XXXXXXXXXX", false));
  EXPECT_EQ(bare->Status(), 200);
  EXPECT_EQ(bare->Out(), "");
  with->Leave();
  bare->Leave();
  io.restart();
  io.poll();
}

TEST(XhttpHandler, RefusesBadConfiguration) {
  // Two settings are wrong at once, and the padding error is the one expected, which fixes the
  // order of the checks. The null connection handler does no harm, as configuration errors are
  // returned before one is needed.
  Config c;
  c.ScMaxBufferedPosts = "0";
  c.XPaddingBytes = "x";
  auto h = NewServerHandler(c, nullptr);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Message(), "invalid x-padding-bytes: strconv.Atoi: parsing \"x\": invalid syntax");
  Config d;
  d.ScMaxBufferedPosts = "0";
  EXPECT_EQ(NewServerHandler(d, nullptr).error().Message(), "invalid sc-max-buffered-posts: must be greater than zero");
  Config e;
  e.UplinkDataPlacement = "query";
  EXPECT_FALSE(NewServerHandler(e, nullptr));
}

// ---- Real HTTP peers ------------------------------------------------------------------------------

struct Output {
  // Stays -1 if the command could not be started. Otherwise it is the wait status from pclose,
  // which is zero exactly when the shell exited with code 0.
  int rc = -1;
  std::string out;
};

Output run(const std::string& cmd) {
  Output o;
  // The command goes through the shell, which is why callers quote their fields and URLs. Standard
  // error is merged into the output so that a failed check can print what the tool said.
  if (FILE* f = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.out.append(buf, n);
    o.rc = pclose(f);
  }
  return o;
}

// Reads up to a line feed, answers with what it read, and closes.
ConnHandler lineHandler() {
  return [](net::ConnPtr c) -> Task<void> {
    std::string line;
    std::byte b[256];
    // One read may bring only part of the line, because packets are queued separately: "hello "
    // and "world\n" take more than one turn. A failed read also ends the loop, and whatever
    // arrived so far is answered.
    while (line.find('\n') == std::string::npos) {
      auto n = co_await c->Read(b);
      if (!n) break;
      line.append(reinterpret_cast<const char*>(b), *n);
    }
    (void)co_await c->Write(bytesOf(line));
    (void)c->Close();
  };
}

// Padding for requests by real peers against a configuration that leaves the padding range at its
// default. It is sent in the Referer or straight in the query.
const std::string kPad = std::string(150, 'X');

TEST(XhttpHandlerPeers, CurlOptionsPacketUpAndErrors) {
  Config cfg;
  cfg.Path = "/xhttp";
  cfg.Host = "example.com";
  testing::XhttpTestServer srv(cfg, lineHandler());
  ASSERT_EQ(srv.Error(), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/xhttp/";
  const std::string common = "curl -s --max-time 10 -H 'Host: example.com' ";

  // The options put the response head on standard output and discard the body. Prior knowledge
  // makes curl speak HTTP/2 on the plain connection from the first byte, without an upgrade.
  auto o = run(common + "--http2-prior-knowledge -X OPTIONS -D - -o /dev/null " + base);
  EXPECT_NE(o.out.find("HTTP/2 200"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("access-control-allow-origin: *"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("access-control-allow-methods: *"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("x-padding: XXXXXXXXXX"), std::string::npos) << o.out;

  // Two packets in reverse order over HTTP/1.1, then the download over h2c.
  const std::string referer = "-H 'Referer: " + base + "?x_padding=" + kPad + "' ";
  // The escape is resolved by the C++ compiler, so the shell quotes hold a real line feed. It is
  // what lineHandler waits for, so the answer cannot start until packet 0 has arrived as well.
  o = run(common + referer + "-w '%{http_code}' --data-binary 'world\n' " + base + "sess/1");
  EXPECT_EQ(o.out, "200");
  o = run(common + referer + "-w '%{http_code}' --http2-prior-knowledge --data-binary 'hello ' " + base + "sess/0");
  EXPECT_EQ(o.out, "200");
  o = run(common + referer + "--http2-prior-knowledge " + base + "sess");
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.out, "hello world\n");

  // The space in the write-out format separates the body from the status code, so one comparison
  // covers both.
  o = run(common + "-w ' %{http_code}' --data-binary 'x' " + base + "sess/0");
  EXPECT_EQ(o.out, "invalid xpadding\n 400");
  o = run("curl -s --max-time 10 -H 'Host: other.test' " + referer + "-w ' %{http_code}' --data-binary 'x' " + base +
          "sess/0");
  EXPECT_EQ(o.out, "404 page not found\n 404");
  // A chunked packet over HTTP/1.1 and a head past the bound.
  o = run(common + referer + "-w '%{http_code}' -H 'Transfer-Encoding: chunked' --data-binary 'abc\n' " + base +
          "s2/0");
  EXPECT_EQ(o.out, "200");
  // This request has no padding either, and 431 instead of 400 shows that the size of the head is
  // judged before the handler looks at its content.
  o = run(common + "-w '%{http_code}' -o /dev/null -H 'X-Big: " + std::string(70000, 'a') + "' " + base + "s3/0");
  EXPECT_EQ(o.out, "431");
}

TEST(XhttpHandlerPeers, NghttpStreamOneOverTLS) {
  Config cfg;
  cfg.Path = "/xhttp";
  testing::XhttpTestServer srv(cfg, lineHandler(), {.TLS = true});
  ASSERT_EQ(srv.Error(), "");
  // nghttp takes the request body from a file, so the line goes through a temporary one whose name
  // mkstemp fills in.
  char tmpl[] = "/tmp/xhttp-body-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string body = "through nghttp\n";
  ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  close(fd);
  // A body makes this a POST, and the path names no session, so it is served as stream-one: the
  // answer comes back on the same request that carries the upload.
  auto o = run("nghttp -d " + std::string(tmpl) + " 'https://127.0.0.1:" + std::to_string(srv.Port()) +
               "/xhttp/?x_padding=" + kPad + "'");
  std::remove(tmpl);
  // nghttp warns of the self-signed certificate on the same output.
  EXPECT_EQ(o.rc, 0);
  EXPECT_TRUE(o.out.ends_with(body)) << o.out;
}

}  // namespace
}  // namespace vantorel::xhttp
