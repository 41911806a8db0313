// simple-obfs clients: the fake ClientHello byte layout, record framing of writes, reading a
// server's fake hello and records (also records longer than the reader's buffer), and the HTTP
// request and response handling.

#include <gtest/gtest.h>

#include <functional>

#include "common/asio.h"
#include "protocol/shadowsocks/simple_obfs/obfs.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"

namespace vantorel::simple_obfs {
namespace {

using net::nettest::Bytes;
using net::nettest::RunTask;
using transporttest::MemConn;

uint16_t be16(const std::string& s, size_t at) { return uint16_t((uint8_t(s[at]) << 8) | uint8_t(s[at + 1])); }

TEST(TLSObfs, ClientHelloLayoutAndRecords) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  auto c = NewTLSObfs(mem, "cdn.test");
  std::string first(20000, 'a');
  RunTask(io, [&]() -> Task<> {
    EXPECT_TRUE(co_await c->Write({}));  // nothing sent, still the hello next
    EXPECT_EQ(*co_await c->Write(Bytes(first)), first.size());
    EXPECT_TRUE(co_await c->Write(Bytes("later")));
  });
  ASSERT_EQ(mem->writes.size(), 3u);
  const std::string& hello = mem->writes[0];
  size_t d = 16384, h = 8;
  EXPECT_EQ(hello.size(), 217 + d + h);
  EXPECT_EQ(hello.substr(0, 3), std::string("\x16\x03\x01", 3));
  EXPECT_EQ(be16(hello, 3), d + h + 212);
  EXPECT_EQ(be16(hello, 138), 0x0023);  // session ticket carries the payload
  EXPECT_EQ(be16(hello, 140), d);
  EXPECT_EQ(hello.substr(142, d), first.substr(0, d));
  EXPECT_EQ(hello.substr(151 + d, h), "cdn.test");
  EXPECT_EQ(mem->writes[1].substr(0, 3), std::string("\x17\x03\x03", 3));
  EXPECT_EQ(be16(mem->writes[1], 3), first.size() - d);
  EXPECT_EQ(mem->writes[2], std::string("\x17\x03\x03\x00\x05later", 10));
}

TEST(TLSObfs, ReadsTheServerHelloAndLongRecords) {
  asio::io_context io;
  auto mem = std::make_shared<MemConn>(io.get_executor());
  // 105 bytes of fake hello up to the first record's length, then records.
  mem->input = std::string(105, 'h') + std::string("\x00\x03", 2) + "one" + std::string("\x17\x03\x03\x00\x00", 5) +
               std::string("\x17\x03\x03\x00\x0a", 5) + "0123456789";
  mem->readStep = 4;
  auto c = NewTLSObfs(mem, "cdn.test");
  auto out = RunTask(io, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> got;
    std::byte b[4];
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) co_return got;
      got.emplace_back(reinterpret_cast<const char*>(b), *r);
    }
  });
  // The empty record is skipped; the long one comes in buffer-sized pieces.
  EXPECT_EQ(out, (std::vector<std::string>{"one", "0123", "4567", "89"}));
}

TEST(HTTPObfs, RequestHeadAndResponse) {
  asio::io_context io;
  struct Case {
    std::string port, hostLine;
    std::string payload;
  } cases[] = {{"80", "Host: cdn.test\r\n", "data"}, {"443", "Host: cdn.test:443\r\n", ""}};
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto conn = NewHTTPObfs(mem, "cdn.test", c.port);
    RunTask(io, [&]() -> Task<> { EXPECT_TRUE(co_await conn->Write(Bytes(c.payload))); });
    ASSERT_EQ(mem->writes.size(), 1u);
    const std::string& req = mem->writes[0];
    EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\n" + c.hostLine + "User-Agent: curl/7.")) << req;
    EXPECT_EQ(req.find("Content-Length") != std::string::npos, !c.payload.empty());
    EXPECT_NE(req.find("\r\nConnection: Upgrade\r\nSec-Websocket-Key: "), std::string::npos);
    EXPECT_TRUE(req.ends_with("\r\nUpgrade: websocket\r\n\r\n" + c.payload)) << req;
  }
  // The response head may arrive in pieces; what follows it is handed on, the head never.
  auto mem = std::make_shared<MemConn>(io.get_executor());
  mem->input = "HTTP/1.1 101 Switching Protocols\r\nServer: x\r\n\r\npayload";
  mem->readStep = 10;
  auto conn = NewHTTPObfs(mem, "cdn.test", "80");
  auto all = RunTask(io, [&]() -> Task<std::string> { co_return co_await net::nettest::ReadAll(*conn); });
  EXPECT_EQ(all, "payload");
  // A head that never ends within the bound is end of stream.
  auto endless = std::make_shared<MemConn>(io.get_executor());
  endless->input = std::string(kMaxResponseHead + 10, 'x');
  auto c2 = NewHTTPObfs(endless, "cdn.test", "80");
  auto r = RunTask(io, [&]() -> Task<Result<size_t>> {
    std::byte b[64];
    co_return co_await c2->Read(b);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::ErrEOF()));
}

// The server halves over what our clients send: a read deadline may stop a read at any byte
// (inside a record header, the client hello or the HTTP head), and the next read goes on there.
TEST(ObfsServers, ReadCutShortAnywhereGoesOn) {
  asio::io_context io;
  std::string first(3000, '\0'), second = "the second write";
  for (size_t i = 0; i < first.size(); ++i) first[i] = char(i * 13 + 5);
  struct Case {
    std::string name;
    std::function<net::ConnPtr(net::ConnPtr)> client, server;
  };
  Case cases[] = {
      {"tls", [](net::ConnPtr c) { return NewTLSObfs(c, "cdn.test"); },
       [](net::ConnPtr c) { return NewTLSObfsServer(c); }},
      {"http", [](net::ConnPtr c) { return NewHTTPObfs(c, "cdn.test", "80"); },
       [](net::ConnPtr c) { return NewHTTPObfsServer(c); }},
  };
  for (const auto& c : cases) {
    auto mem = std::make_shared<MemConn>(io.get_executor());
    auto w = c.client(mem);
    RunTask(io, [&]() -> Task<> {
      (void)co_await w->Write(Bytes(first));
      (void)co_await w->Write(Bytes(second));
    });
    ASSERT_EQ(mem->writes.size(), 2u) << c.name;
    const std::string wire = mem->All();
    const size_t one = mem->writes[0].size();
    // Every byte of the first record header and of the second, inside the hello (or head), and
    // inside the second record's content.
    std::vector<size_t> cuts = {1, 2, 3, 4, 5, 40, one / 2, one - 1};
    for (size_t k = 0; k <= 5; ++k) cuts.push_back(one + k);
    cuts.push_back(one + 8);
    for (size_t cut : cuts) {
      SCOPED_TRACE(c.name + " cut " + std::to_string(cut));
      auto r = net::nettest::ReadCutShort(io, wire, cut, first.size() + second.size(), c.server);
      EXPECT_TRUE(r.got == first + second) << r.got.size() << " bytes, the cut read: " << r.cutError;
    }
  }
}

}  // namespace
}  // namespace vantorel::simple_obfs
