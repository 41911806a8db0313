// HTTP/1.1 obfuscation: the request the first write becomes (line order, picks, escaping), the
// skipped response head, and a probe through v2ray's tcp inbound with the http header to a local
// HTTP server.

#include "transport/v2ray/http.h"

#include <gtest/gtest.h>

#include <set>

#include "common/asio.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "transport/v2ray/probe_test.h"

namespace vantorel::v2ray {
namespace {

using net::nettest::Bytes;
using net::nettest::ReadAll;
using net::nettest::RunTask;
using transporttest::MemConn;

TEST(HTTPObfs, FirstWriteIsTheRequest) {
  struct Case {
    std::string name;
    HTTPConfig cfg;
    std::string want;  // head of the first write, its body being "payload"
  } cases[] = {
      {"defaults",
       {.Host = "example.com"},
       "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 7\r\n\r\n"},
      {"headers sorted, canonical, escaped path",
       {.Method = "POST",
        .Host = "example.com",
        .Path = {"/p q?"},
        .Headers = {{"x-b", {"2"}}, {"accept-encoding", {"gzip"}}, {"User-Agent", {"ua/2"}}, {"X-Empty", {}}}},
       "POST /p%20q%3F HTTP/1.1\r\nHost: example.com\r\nUser-Agent: ua/2\r\nContent-Length: 7\r\n"
       "Accept-Encoding: gzip\r\nX-B: 2\r\n\r\n"},
      {"exact Host key replaces Host",
       {.Host = "example.com", .Headers = {{"Host", {"cdn.example"}}}},
       "GET / HTTP/1.1\r\nHost: cdn.example\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 7\r\n\r\n"},
      {"lower-case host is neither Host nor a line",
       {.Host = "example.com", .Headers = {{"host", {"other"}}}},
       "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 7\r\n\r\n"},
      {"empty User-Agent sends none",
       {.Host = "h", .Headers = {{"User-Agent", {""}}}},
       "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n"},
      {"line breaks stay inside values",
       {.Host = "h", .Headers = {{"X-A", {"1\r\nX-Injected: 2"}}}},
       "GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: Go-http-client/1.1\r\nContent-Length: 7\r\nX-A: 1  X-Injected: "
       "2\r\n\r\n"},
      {"invalid Host refused", {.Host = "h\r\nX: 1"}, "http: invalid Host header"},
      {"invalid header name refused",
       {.Host = "h", .Headers = {{"Bad Name", {"v"}}}},
       "http: invalid header field name"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(io, [&]() -> Task<> {
      auto mem = std::make_shared<MemConn>(io.get_executor());
      auto conn = NewHTTPConn(mem, c.cfg);
      auto w = co_await conn->Write(Bytes("payload"));
      if (c.want.starts_with("http: ")) {
        CO_ASSERT_FALSE(w.has_value());
        EXPECT_TRUE(w.error().Message().starts_with(c.want)) << w.error().Message();
        EXPECT_TRUE(mem->writes.empty());
        co_return;
      }
      CO_ASSERT_TRUE(w.has_value());
      EXPECT_EQ(*w, 7u);
      co_await conn->Write(Bytes("after"));
      CO_ASSERT_EQ(mem->writes.size(), 2u);
      EXPECT_EQ(mem->writes[0], c.want + "payload");
      EXPECT_EQ(mem->writes[1], "after");
    });
  }
}

// The pick is made per connection, so each round builds a new one. With two even choices, the
// chance that 64 rounds miss one of them is 2 in 2^64, so a failure here points at the picking and
// not at bad luck.
TEST(HTTPObfs, PicksAmongPathsAndHosts) {
  asio::io_context io;
  std::set<std::string> paths, hosts;
  HTTPConfig cfg{.Host = "example.com", .Path = {"/a", "/b"}, .Headers = {{"Host", {"h1", "h2"}}}};
  RunTask(io, [&]() -> Task<> {
    for (int i = 0; i < 64; ++i) {
      auto mem = std::make_shared<MemConn>(io.get_executor());
      auto conn = NewHTTPConn(mem, cfg);
      co_await conn->Write(Bytes("x"));
      const auto& head = mem->writes.at(0);
      // "GET " takes 4 characters, so the two-character path starts at offset 4. For "GET /a
      // HTTP/1.1" this yields "/a".
      paths.insert(head.substr(4, 2));
      // The value starts 6 characters after the match, the length of "Host: ". The configured
      // "example.com" would show up as "ex" and fail the set comparison below.
      auto h = head.find("Host: ") + 6;
      hosts.insert(head.substr(h, 2));
    }
  });
  EXPECT_EQ(paths, (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(hosts, (std::set<std::string>{"h1", "h2"}));
}

TEST(HTTPObfs, ResponseHeadIsSkipped) {
  struct Case {
    std::string name;
    std::string input;
    size_t step;
    std::string want;  // the stream after the head, or the error
    bool fails;
  } cases[] = {
      {"404 like 200, split in pieces", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\nstream bytes", 3,
       "stream bytes", false},
      {"bytes behind the head in the same segment", "HTTP/1.1 200 OK\r\n\r\nall at once", SIZE_MAX, "all at once",
       false},
      {"LF line ends", "HTTP/1.1 200 OK\nX: y\n\nrest", 1, "rest", false},
      {"empty status line does not end it", "\r\nX: y\r\n\r\nrest", 2, "rest", false},
      {"end of stream inside the head", "HTTP/1.1 200 OK\r\nX: y\r\n", 4, "EOF", true},
      {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\nrest", 4096,
       "http: response head too large", true},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(io, [&]() -> Task<> {
      auto mem = std::make_shared<MemConn>(io.get_executor());
      mem->input = c.input;
      mem->readStep = c.step;
      auto conn = NewHTTPConn(mem, HTTPConfig{.Host = "h"});
      EXPECT_TRUE(conn->ReaderPossiblyReplaceable());
      std::byte b[64];
      auto r = co_await conn->Read(b);
      if (c.fails) {
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), c.want);
        co_return;
      }
      CO_ASSERT_TRUE(r.has_value());
      auto got = net::nettest::Str(std::span(b, *r)) + co_await ReadAll(*conn);
      EXPECT_EQ(got, c.want);
      EXPECT_TRUE(conn->ReaderReplaceable());
    });
  }
}

// v2ray's tcp inbound with the http header (dokodemo-door to a local HTTP server): an HTTP GET
// written through our obfuscation and the answer read back.
TEST(HTTPObfsPeer, V2RayDokodemoDoor) {
  // The inbound strips our request head, forwards the body to the target and puts a response head
  // of its own before the answer. Both directions must therefore agree with v2ray and not just
  // with our own tests.
  vantorel::testing::HttpServer target("through the http header");
  auto peer = probe::StartDokodemoDoor(target.Port(), [](const std::string&, const std::string&) {
    return std::string(R"({"network": "tcp", "tcpSettings": {"header": {"type": "http"}}})");
  });
  if (!peer) GTEST_SKIP() << peer.skipReason;
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto raw = co_await probe::Dial(peer.port);
    CO_ASSERT_TRUE(raw != nullptr);
    auto conn = NewHTTPConn(raw, HTTPConfig{.Host = "www.example.com", .Path = {"/"}});
    (void)co_await conn->Write(Bytes(probe::kRequest));
    auto answer = co_await ReadAll(*conn);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("through the http header")) << answer;
    (void)conn->Close();
  });
}

}  // namespace
}  // namespace vantorel::v2ray
