#include "component/http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <boost/url/parse.hpp>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "component/ca/test_certs.h"
#include "component/http/client.h"
#include "component/http/dial.h"
#include "component/http/test_server.h"

namespace vantorel::http {
namespace {

using namespace std::chrono_literals;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

template <class T>
T run(Task<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

struct Fetched {
  int status = 0;
  std::string body;
  Header header;
};

Result<Fetched> fetch(std::string url, std::string method = "GET", Header header = {},
                      std::optional<std::string> body = std::nullopt, std::vector<Option> opts = {},
                      Clock::duration timeout = 20s) {
  return run([](std::string url, std::string method, Header header, std::optional<std::string> body,
                std::vector<Option> opts, Clock::duration timeout) -> Task<Result<Fetched>> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    auto resp = co_await HttpRequest(ctx, url, method, header, body, opts);
    if (!resp) co_return Fail(resp.error());
    auto data = co_await (*resp)->Body->ReadAll();
    (*resp)->Body->Close();
    cancel();
    if (!data) co_return Fail(data.error());
    co_return Fetched{(*resp)->StatusCode, *data, (*resp)->Header};
  }(std::move(url), std::move(method), std::move(header), std::move(body), std::move(opts), timeout));
}

std::string field(const TestRequest& r, boost::beast::http::field f) { return std::string(r[f]); }

TEST(HttpRequestTest, MethodHeadersAndUserAgent) {
  TestServer server([](const TestRequest& req, TestResponse& res) {
    res.set("X-Reply", "1");
    res.body() = req.target() == "/big" ? std::string(1 << 20, 'x') : "hello";
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  SetUA("vantorel-test/1");

  auto r = fetch(base + "/x?q=1", "get", {{"x-custom", {"a", "b"}}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header["X-Reply"], std::vector<std::string>{"1"});

  ASSERT_TRUE(fetch(base + "/ua", "GET", {{"user-agent", {"mine"}}}));
  auto big = fetch(base + "/big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body.size(), size_t(1) << 20);
  SetUA("");
  ASSERT_TRUE(fetch(base + "/none"));
  ASSERT_TRUE(fetch(base + "/post", "POST", {}, "payload"));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method_string(), "GET");
  EXPECT_EQ(reqs[0].target(), "/x?q=1");
  EXPECT_EQ(field(reqs[0], boost::beast::http::field::user_agent), "vantorel-test/1");
  std::vector<std::string> custom;
  for (const auto& f : reqs[0]) {
    if (f.name_string() == "X-Custom") custom.emplace_back(f.value());
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(field(reqs[1], boost::beast::http::field::user_agent), "mine");
  EXPECT_EQ(reqs[3].count(boost::beast::http::field::user_agent), 0u);
  EXPECT_EQ(reqs[4].body(), "payload");
}

TEST(HttpRequestTest, BasicAuthStaysOnItsHostAndConnectionsAreReused) {
  uint16_t port = 0;
  TestServer server([&](const TestRequest& req, TestResponse& res) {
    if (req.target() == "/a") {
      res.result(302);
      res.set("Location", "/b");
    } else if (req.target() == "/b") {
      res.result(302);
      res.set("Location", "http://localhost:" + std::to_string(port) + "/c");
    } else {
      res.body() = "end";
    }
  });
  port = server.Port();
  auto r = fetch("http://user:pa%3Ass@127.0.0.1:" + std::to_string(port) + "/a");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "end");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string auth = "Basic dXNlcjpwYTpzcw==";  // user:pa:ss
  EXPECT_EQ(field(reqs[0], boost::beast::http::field::authorization), auth);
  EXPECT_EQ(field(reqs[1], boost::beast::http::field::authorization), auth);
  EXPECT_EQ(reqs[2].count(boost::beast::http::field::authorization), 0u);
  // /a and /b shared one connection; another host needs its own.
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HttpRequestTest, RedirectMethodsAndLimit) {
  TestServer server([](const TestRequest& req, TestResponse& res) {
    auto t = req.target();
    if (t == "/303") {
      res.result(303);
      res.set("Location", "/done");
    } else if (t == "/307") {
      res.result(307);
      res.set("Location", "/done");
    } else if (t == "/loop") {
      res.result(302);
      res.set("Location", "/loop");
    } else {
      res.body() = std::string(req.method_string()) + ":" + req.body();
    }
  });
  std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  auto see = fetch(base + "/303", "POST", {}, "data");
  ASSERT_TRUE(see);
  EXPECT_EQ(see->body, "GET:");
  auto temp = fetch(base + "/307", "POST", {}, "data");
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->body, "POST:data");

  auto loop = fetch(base + "/loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "Get \"" + base + "/loop\": stopped after 10 redirects");
}

TEST(HttpRequestTest, PasswordsNeverAppearInErrors) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = a.local_endpoint().port();
  a.close();  // nobody listens there now
  auto refused = fetch("http://alice:s3cret@127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().find("s3cret"), std::string::npos) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("alice:xxxxx@"), std::string::npos) << refused.error().Message();

  auto bad = fetch("http://alice:s3cret@[bad/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("s3cret"), std::string::npos) << bad.error().Message();

  auto method = fetch("http://127.0.0.1:1/", "BAD METHOD");
  ASSERT_FALSE(method);
  EXPECT_EQ(method.error().Message(), "net/http: invalid method \"BAD METHOD\"");
}

TEST(HttpRequestTest, ContextDeadlineEndsTheExchange) {
  // Connections complete in the kernel's backlog and are never answered.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto r =
      fetch("http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/", "GET", {}, std::nullopt, {}, 300ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
}

TEST(HttpRequestTest, TunnelEntryFirstThenDirect) {
  TestServer server([](const TestRequest&, TestResponse& res) { res.body() = "ok"; });
  std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  std::vector<std::string> seen;
  bool refuse = true;
  SetInnerDial([&](const Context& ctx, std::string address, std::string proxy) -> Task<Result<net::ConnPtr>> {
    seen.push_back(proxy);
    if (refuse) co_return Fail(Error::New("tunnel uninitialized"));
    co_return co_await DialDirect(ctx, address);
  });
  EXPECT_TRUE(fetch(url));  // refused by the tunnel: dialled directly
  refuse = false;
  EXPECT_TRUE(fetch(url, "GET", {}, std::nullopt, {WithSpecialProxy("PROXY-A")}));
  SetInnerDial(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "PROXY-A"}));
}

TEST(HttpRequestTest, HttpsUsesTheRequestsTrust) {
  namespace fs = std::filesystem;
  auto dir = ca::testing::TempDir("httptls");
  auto cert = ca::testing::MakeCert("localhost", "DNS:localhost", nullptr, false);
  ca::testing::WriteFile(dir / "c.pem", cert.certPEM);
  ca::testing::WriteFile(dir / "k.pem", cert.keyPEM);
  ca::testing::SServer server((dir / "c.pem").string(), (dir / "k.pem").string());
  std::string url = "https://localhost:" + std::to_string(server.Port()) + "/";

  auto untrusted = fetch(url);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << untrusted.error().Message();

  auto pinned = fetch(url, "GET", {}, std::nullopt,
                      {WithCAOption(ca::Option{.Fingerprint = ca::CalculateFingerprint(cert.der)})});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_EQ(pinned->status, 200);
  EXPECT_NE(pinned->body.find("s_server"), std::string::npos);

  auto badPin = fetch(url, "GET", {}, std::nullopt, {WithCAOption(ca::Option{.Fingerprint = "abcd"})});
  ASSERT_FALSE(badPin);
  EXPECT_EQ(badPin.error().Message(), "fingerprint string length error,need sha256 fingerprint");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantorel::http

namespace vantorel::http {
namespace {

TEST(HttpClientTest, TimeoutCoversTheExchange) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  for (auto timeout : {Clock::duration(1ns), Clock::duration(200ms)}) {
    auto r = run([](std::string url, Clock::duration timeout) -> Task<Result<ResponsePtr>> {
      ClientOptions o;
      o.Dial = [](const Context& ctx, std::string, std::string address) { return DialDirect(ctx, address); };
      o.Timeout = timeout;
      auto c = Client::New(o);
      Request req;
      req.URL = *boost::urls::parse_uri(url);
      co_return co_await c->Do(Context::Background(), req);
    }(url, timeout));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  }
}

// A server that accepts and never answers: the head's own time-out ends the request with its
// text, and the retry classes tell a failed dial from a broken exchange.
TEST(HttpClientTest, ResponseHeaderTimeoutAndRetryClasses) {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/";
  auto r = run([](std::string url) -> Task<Result<ResponsePtr>> {
    ClientOptions o;
    o.Dial = [](const Context& ctx, std::string, std::string address) { return DialDirect(ctx, address); };
    o.ResponseHeaderTimeout = 200ms;
    auto c = Client::New(o);
    Request req;
    req.URL = *boost::urls::parse_uri(url);
    co_return co_await c->Do(Context::Background(), req);
  }(url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().ends_with("net/http: timeout awaiting response headers")) << r.error().Message();
  EXPECT_FALSE(IsDialError(r.error()));

  auto d = run([]() -> Task<Result<ResponsePtr>> {
    ClientOptions o;
    o.Dial = [](const Context&, std::string, std::string) -> Task<Result<net::ConnPtr>> {
      co_return Fail(Error::New("dial tcp: connection refused"));
    };
    auto c = Client::New(o);
    Request req;
    req.URL = *boost::urls::parse_uri("http://example.invalid/");
    co_return co_await c->Do(Context::Background(), req);
  }());
  ASSERT_FALSE(d);
  EXPECT_TRUE(IsDialError(d.error()));
  EXPECT_TRUE(d.error().Message().ends_with("dial tcp: connection refused")) << d.error().Message();

  EXPECT_TRUE(IsRetryableRequestError(Errorf("Get \"u\": %w", net::ErrEOF())));
  EXPECT_TRUE(IsRetryableRequestError(Errorf("Post \"u\": %w", net::ErrClosedPipe())));
  EXPECT_TRUE(IsRetryableRequestError(Error::New("Get \"u\": unexpected EOF")));
  EXPECT_FALSE(IsRetryableRequestError(Errorf("Get \"u\": %w", ErrCanceled())));
  EXPECT_FALSE(IsRetryableRequestError(Errorf("Get \"u\": %w", ErrDeadlineExceeded())));
  EXPECT_FALSE(IsRetryableRequestError(Error::New("bad status: 403 Forbidden")));
}

// A server that says keep-alive and closes the connection anyway (as tunnel downloads do): the
// idle connection it left is not handed to the next request, so a POST, which is never sent
// twice, goes out on a fresh connection instead of failing on the dead one.
TEST(HttpClientTest, IdleConnectionTheServerClosedIsNotReused) {
  auto r = run([]() -> Task<Result<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor a(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::string url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/up";
    bool firstClosed = false;
    asio::steady_timer closedEvent(ex, asio::steady_timer::time_point::max());
    int accepted = 0;
    // The server task uses this frame's locals: the frame waits for its end.
    bool served = false;
    asio::steady_timer servedEvent(ex, asio::steady_timer::time_point::max());
    auto serve = [&]() -> Task<> {
      struct Done {
        bool& flag;
        asio::steady_timer& event;
        ~Done() {
          flag = true;
          event.cancel();
        }
      } done{served, servedEvent};
      const std::string answers[] = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok",
                                     "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone"};
      for (const auto& answer : answers) {
        auto [ec, sock] = co_await a.async_accept(kUseTuple);
        if (ec) co_return;
        ++accepted;
        std::string got;
        auto [rec, rn] = co_await asio::async_read_until(sock, asio::dynamic_buffer(got), "\r\n\r\n", kUseTuple);
        (void)rn;
        if (rec) co_return;
        (void)co_await asio::async_write(sock, asio::buffer(answer), kUseTuple);
        sock.close();
        if (!firstClosed) {
          firstClosed = true;
          closedEvent.cancel();
        }
      }
    };
    asio::co_spawn(ex, serve(), asio::detached);

    ClientOptions o;
    o.Dial = [](const Context& ctx, std::string, std::string address) { return DialDirect(ctx, address); };
    auto c = Client::New(o);
    Request get;
    get.URL = *boost::urls::parse_uri(url);
    auto g = co_await c->Do(Context::Background(), get);
    if (!g) co_return Fail(g.error());
    if (!firstClosed) (void)co_await closedEvent.async_wait(kUseTuple);
    // Read to its end, the body hands its connection back to the pool.
    if (auto b = co_await (*g)->Body->ReadAll(); !b || *b != "ok") co_return Fail(Error::New("first body"));
    (*g)->Body->Close();

    Request post;
    post.Method = "POST";
    post.URL = get.URL;
    post.Body = std::string("payload");
    auto p = co_await c->Do(Context::Background(), post);
    if (!p) {
      a.close();
      if (!served) (void)co_await servedEvent.async_wait(kUseTuple);
      co_return Fail(p.error());
    }
    auto body = co_await (*p)->Body->ReadAll();
    (*p)->Body->Close();
    if (!served) (void)co_await servedEvent.async_wait(kUseTuple);
    if (!body) co_return Fail(body.error());
    co_return *body + " after " + std::to_string(accepted) + " connections";
  }());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "done after 2 connections");
}

}  // namespace
}  // namespace vantorel::http
