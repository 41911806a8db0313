#include "transport/xhttp/http_server.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "common/asio.h"
#include "common/sync.h"
#include "tests/support/net_util.h"

namespace vantorel::xhttp {
namespace {

using namespace std::chrono_literals;
using net::nettest::Bytes;
using net::nettest::RunTask;

// What the handler saw of each request: method, path, Host, length, the fields and the body read
// three bytes at a time.
std::string seen(Exchange& ex, const std::string& body) {
  const auto& r = ex.Req();
  std::string s = r.Method + " " + std::string(r.URL.path()) + " host=" + r.Host +
                  " len=" + std::to_string(r.ContentLength) + " body=" + body;
  for (const auto& [k, vs] : r.Header)
    for (const auto& v : vs) s += " " + k + ":" + v;
  return s;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // sent one after another, 5 ms apart
  std::string status;               // the first answer's status code
  std::string request;              // what the handler saw; empty: it was not called
};

// Raw HTTP/1.1 input on a loopback pair: the request as the handler gets it (Host apart from the
// fields, repeated fields in order, bodies sized and chunked, in pieces), and the heads that are
// answered without it.
TEST(HttpServer1, RequestHeads) {
  const std::string big(2000, 'x');
  const std::vector<Case> cases = {
      {"fields, first Host kept apart",
       {"GET /a?q=1 HTTP/1.1\r\nHost: h1\r\nx-two: 1\r\nHOST: h2\r\nX-Two: 2\r\n\r\n"},
       "200",
       "GET /a host=h1 len=0 body= X-Two:1 X-Two:2"},
      {"absolute form without Host",
       {"GET http://auth.example:8080/p HTTP/1.1\r\n\r\n"},
       "200",
       "GET /p host=auth.example:8080 len=0 body="},
      {"sized body in pieces",
       {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhel", "lo wo", "rld"},
       "200",
       "POST /u host=h len=11 body=hello world Content-Length:11"},
      {"chunked body in pieces",
       {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", "c\r\n4\r\ndefg\r\n", "0\r\n\r\n"},
       "200",
       "POST /c host=h len=-1 body=abcdefg Transfer-Encoding:chunked"},
      {"HTTP/1.0", {"GET / HTTP/1.0\r\nHost: h\r\n\r\n"}, "400", ""},
      {"target that is no URI reference", {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n"}, "400", ""},
      {"head over the bound before a bad target", {"GET /a%zz HTTP/1.1\r\nX: " + big + "\r\n\r\n"}, "431", ""},
      {"bad chunk size",
       {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
       "200",
       "POST /c host=h len=-1 body=<invalid> Transfer-Encoding:chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [out, request] = RunTask(io, [&c]() -> Task<std::pair<std::string, std::string>> {
      auto [a, b] = co_await net::nettest::TcpPair();
      auto request = std::make_shared<std::string>();
      HTTPHandler handler = [request](ExchangePtr ex) -> Task<void> {
        std::string body;
        std::byte buf[3];
        for (;;) {
          auto n = co_await ex->ReadBody(buf);
          if (!n) {
            if (!n.error().Is(net::ErrEOF())) body += "<invalid>";
            break;
          }
          body.append(reinterpret_cast<const char*>(buf), *n);
        }
        *request = seen(*ex, body);
        (void)co_await ex->WriteResponse(200, "ok");
      };
      HTTPServerOptions o;
      o.MaxHeadBytes = 1024;
      Spawn(co_await asio::this_coro::executor, ServeConn(b, handler, o));
      for (const auto& p : c.pieces) {
        (void)co_await a->Write(Bytes(p));
        co_await Sleep(5ms);
      }
      (void)a->CloseWrite();
      auto got = co_await net::nettest::ReadAll(*a);
      co_return std::pair{got, *request};
    });
    EXPECT_EQ(out.substr(0, 12), "HTTP/1.1 " + c.status) << out;
    EXPECT_EQ(request, c.request);
  }
}

// Each way an exchange can end, over one connection that sends all its requests at once: the
// exact bytes of every answer (lengths, chunk framing and its end, a given Content-Type in place of
// the field's), and the connection closed after the request that asks for it. The connection's
// requests and answers share storage from one to the next: a long target and a large answer
// before short ones leave nothing behind in them.
TEST(HttpServer1, AnswersOfPipelinedRequests) {
  asio::io_context io;
  auto out = RunTask(io, []() -> Task<std::string> {
    auto [a, b] = co_await net::nettest::TcpPair();
    HTTPHandler handler = [](ExchangePtr ex) -> Task<void> {
      auto path = std::string(ex->Req().URL.path());
      if (path == "/chunked") {
        (void)co_await ex->Write(Bytes("abc"));
      } else if (path == "/a-much-longer-path-than-the-others") {
        (void)co_await ex->WriteResponse(200, std::string(5000, 'b') + ex->Req().URL.query());
      } else if (path == "/typed") {
        ex->Header()["X-A"] = {"1"};
        ex->Header()["Content-Type"] = {"text/plain"};
        (void)co_await ex->WriteResponse(201, "x", "application/json");
      } else if (path == "/close") {
        (void)co_await ex->WriteResponse(200, "bye");
      }
      // "/none" writes nothing.
    };
    Spawn(co_await asio::this_coro::executor, ServeConn(b, handler, HTTPServerOptions{}));
    (void)co_await a->Write(
        Bytes("GET /none HTTP/1.1\r\nHost: h\r\n\r\n"
              "GET /chunked HTTP/1.1\r\nHost: h\r\n\r\n"
              "GET /a-much-longer-path-than-the-others?q=1 HTTP/1.1\r\nHost: h\r\n\r\n"
              "GET /typed HTTP/1.1\r\nHost: h\r\n\r\n"
              "GET /close HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
              "GET /none HTTP/1.1\r\nHost: h\r\n\r\n"));
    co_return co_await net::nettest::ReadAll(*a);
  });
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 5003\r\n\r\n" +
                std::string(5000, 'b') + "q=1" +
                "HTTP/1.1 201 Created\r\nX-A: 1\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\nx"
                "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye");
}

// A handler that answers without reading the request body. A rest of a said length of at most
// 4 MiB is read off after the answer, so the connection takes the next request (and a close does
// not reset a client still sending its body); a chunked rest or a larger one closes it, and so
// does a rest that does not come in time.
TEST(HttpServer1, AnswerBeforeTheBodyIsRead) {
  const std::string answer =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n\r\nnot here\n";
  const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string rest(200000, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after another, 20 ms apart
    int answers;
    bool ends = true;  // the client ends its side after the pieces
  };
  const Case cases[] = {
      {"sized, the rest after the answer",
       {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 200003\r\n\r\nabc", rest + next},
       2},
      {"sized, the rest in pieces",
       {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n", rest.substr(0, 7), rest.substr(7), next},
       2},
      {"sized over the bound", {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 67108864\r\n\r\nabc", rest + next}, 1},
      {"chunked",
       {"POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "0\r\n\r\n" + next},
       1},
      {"sized, the rest never sent", {"POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto out = RunTask(io, [&c]() -> Task<std::string> {
      auto [a, b] = co_await net::nettest::TcpPair();
      HTTPHandler handler = [](ExchangePtr ex) -> Task<void> { co_await WriteError(*ex, 404, "not here"); };
      HTTPServerOptions o;
      o.UnreadBodyTimeout = 300ms;
      Spawn(co_await asio::this_coro::executor, ServeConn(b, handler, o));
      for (const auto& p : c.pieces) {
        (void)co_await a->Write(Bytes(p));
        co_await Sleep(20ms);
      }
      if (c.ends) (void)a->CloseWrite();
      co_return co_await net::nettest::ReadAll(*a);
    });
    std::string want;
    for (int i = 0; i < c.answers; ++i) want += answer;
    EXPECT_EQ(out, want);
  }
}

// A client that sends its next request ahead while the current one is still being answered and
// then leaves: the current exchange's context ends with it, so a handler that streams until its
// client goes (a download) is not left waiting for ever.
TEST(HttpServer1, ClientThatLeavesAfterSendingAheadEndsTheExchange) {
  // A request with a body the handler never reads, too: the client may still leave.
  const std::string plain = "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string sized = "GET /stream HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {plain, ""}, {plain, "\r\n"}, {plain, "GET /next HTTP/1.1\r\nHost: h\r\n"},
      {sized, ""}, {sized, "ab"},   {sized, "abcGET /next HTTP/1.1\r\n"},
  };
  for (const auto& [request, ahead] : cases) {
    SCOPED_TRACE(request + ahead);
    asio::io_context io;
    auto ended = RunTask(io, [&request, &ahead]() -> Task<bool> {
      auto [a, b] = co_await net::nettest::TcpPair();
      auto ended = std::make_shared<std::optional<bool>>();
      HTTPHandler handler = [ended](ExchangePtr ex) -> Task<void> {
        (void)co_await ex->WriteHeader(200);
        // Until the client leaves, or 20 s.
        *ended = !co_await SleepUnder(ex->Ctx(), 20s);
      };
      Spawn(co_await asio::this_coro::executor, ServeConn(b, handler, HTTPServerOptions{}));
      (void)co_await a->Write(Bytes(request));
      co_await Sleep(50ms);
      // Once the handler watches its context, so that the watch's read takes these.
      if (!ahead.empty()) (void)co_await a->Write(Bytes(ahead));
      co_await Sleep(50ms);
      (void)a->Close();
      while (!*ended) co_await Sleep(5ms);
      co_return **ended;
    });
    EXPECT_TRUE(ended);
  }
}

// The bytes of a request body, read off on `ex` (another thread than the connection's).
Task<size_t> countBodyOn(asio::any_io_executor ex, ExchangePtr x) {
  co_return co_await net::RunOn(ex, x, [](ExchangePtr x) -> Task<size_t> {
    size_t n = 0;
    std::byte buf[64];
    for (;;) {
      auto r = co_await x->ReadBody(buf);
      if (!r) co_return n;
      n += *r;
    }
  }(x));
}

// A body read on another thread than the connection's (a download reads its paired upload's body
// so), with the exchange's context watched: a read of the connection that lands while the body's
// reader is between finding too little and waiting for more is not missed. Missed, with the
// client's last bytes in it, nothing would wake the reader again. The body comes in chunks of a
// byte, each sent on its own, so that reads land all the while the reader works.
TEST(HttpServer1, BodyReadOnAnotherThreadSeesEveryRead) {
  asio::io_context other;
  auto keep = asio::make_work_guard(other);
  std::thread bodyThread([&other] { other.run(); });
  HTTPHandler handler = [ex = other.get_executor()](ExchangePtr x) -> Task<void> {
    (void)x->Ctx();
    size_t n = co_await countBodyOn(ex, x);
    (void)co_await x->WriteResponse(200, "read " + std::to_string(n));
  };
  constexpr int kChunks = 40, kRounds = 1000;
  const std::string want = "read " + std::to_string(kChunks);
  asio::io_context io;
  const int answered = RunTask(io, [&]() -> Task<int> {
    int n = 0;
    for (; n < kRounds; ++n) {
      auto [a, b] = co_await net::nettest::TcpPair();
      Spawn(co_await asio::this_coro::executor, ServeConn(b, handler, HTTPServerOptions{}));
      bool sent =
          (co_await a->Write(Bytes("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"))).has_value();
      for (int c = 0; sent && c < kChunks; ++c) sent = (co_await a->Write(Bytes("1\r\nx\r\n"))).has_value();
      sent = sent && (co_await a->Write(Bytes("0\r\n\r\n"))).has_value();
      (void)a->SetReadDeadline(Clock::now() + 2s);
      std::string got;
      std::byte buf[512];
      while (sent && got.find(want) == std::string::npos) {
        auto r = co_await a->Read(buf);
        if (!r) break;
        got.append(reinterpret_cast<const char*>(buf), *r);
      }
      (void)a->Close();
      if (got.find(want) == std::string::npos) break;
    }
    co_return n;
  });
  keep.reset();
  other.stop();
  bodyThread.join();
  EXPECT_EQ(answered, kRounds) << "the answer did not come within 2 s";
}

// What the server sends within `wait` until `until` is there: "" waits for the end of the
// connection, marked "<end>"; "<open>" marks a connection still open when the wait was over.
Task<std::string> readFor(net::Conn& c, std::string until, Clock::duration wait) {
  (void)c.SetReadDeadline(Clock::now() + wait);
  std::string got;
  std::byte buf[512];
  while (until.empty() || got.find(until) == std::string::npos) {
    auto r = co_await c.Read(buf);
    if (!r) {
      got += r.error().Is(net::ErrDeadlineExceeded()) ? "<open>" : "<end>";
      break;
    }
    got.append(reinterpret_cast<const char*>(buf), *r);
  }
  co_return got;
}

// With a header time set, a connection's first head is due that long after the connection came:
// a client that sends nothing is let go then, not after the idle time. One whose request comes
// within it is served, and the connection then waits the idle time for the next request.
TEST(HttpServer1, FirstHeadIsDueAHeaderTimeAfterTheConnection) {
  HTTPServerOptions o;
  o.HeaderTimeout = 1s;
  o.IdleTimeout = 30s;
  HTTPHandler handler = [](ExchangePtr ex) -> Task<void> { (void)co_await ex->WriteResponse(200, "ok"); };
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  asio::io_context io;
  auto [silent, first, second] = RunTask(io, [&]() -> Task<std::tuple<std::string, std::string, std::string>> {
    auto [quiet, qs] = co_await net::nettest::TcpPair();
    Spawn(co_await asio::this_coro::executor, ServeConn(qs, handler, o));
    auto [a, b] = co_await net::nettest::TcpPair();
    Spawn(co_await asio::this_coro::executor, ServeConn(b, handler, o));
    co_await Sleep(300ms);
    (void)co_await a->Write(Bytes(request));
    auto first = co_await readFor(*a, "ok", 5s);
    auto silent = co_await readFor(*quiet, "", 5s);
    co_await Sleep(500ms);  // past the header time since the connection came
    (void)co_await a->Write(Bytes(request));
    auto second = co_await readFor(*a, "ok", 5s);
    co_return std::tuple{silent, first, second};
  });
  EXPECT_EQ(silent, "<end>");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200") && first.ends_with("ok")) << first;
  // Asked for after the header time: the idle time applies.
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200") && second.ends_with("ok")) << second;
}

}  // namespace
}  // namespace vantorel::xhttp
