// WebSocket transport: the client's request (early data, path, Host line, header order), its
// checks of the answer, the framing seen byte by byte from a raw peer, control frames, the server
// half (HTTP-upgrade, early data), the client against our server half, our server half against
// Python's websockets client, and a probe through v2ray's WebSocket inbound (plain and over TLS)
// to a local HTTP server.

#include "transport/v2ray/websocket.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "common/asio.h"
#include "common/log/log.h"
#include "common/net/pipe.h"
#include "common/net/tcp_conn.h"
#include "common/net/websocket.h"
#include "tests/support/net_util.h"
#include "transport/v2ray/probe_test.h"

namespace vantorel::v2ray {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::nettest::Bytes;
using net::nettest::ReadAll;
using net::nettest::ReadN;
using net::nettest::RunTask;
using net::nettest::Str;
using net::nettest::TcpPair;

// Both ends of a loopback pair, each giving up after 20 s so that a fault cannot hang the test.
Task<std::pair<net::ConnPtr, net::ConnPtr>> pair() {
  auto [a, b] = co_await TcpPair();
  // One absolute time point serves both ends, so the 20 s cover a whole test case on this pair,
  // not each operation in it.
  auto until = Clock::now() + std::chrono::seconds(20);
  (void)a->SetDeadline(until);
  (void)b->SetDeadline(until);
  co_return std::pair<net::ConnPtr, net::ConnPtr>{a, b};
}

// Reads a head byte by byte up to its empty line.
Task<std::string> rawHead(net::Conn& c) {
  std::string h;
  // The one-byte buffer keeps the read from going past the empty line. Whatever follows the head
  // stays in the connection for the readFrame, ReadN or ReadAll call that comes next.
  std::byte b[1];
  while (!h.ends_with("\r\n\r\n")) {
    auto r = co_await c.Read(b);
    // A failed read returns the part collected so far and reports no error, so the caller's checks
    // on the head are what notice it.
    if (!r) co_return h;
    h += static_cast<char>(b[0]);
  }
  co_return h;
}

// The value of a header line in a raw head ("" when absent).
std::string headerOf(const std::string& head, const std::string& name) {
  // The leading line break ties the match to the start of a line, so the name is not found inside
  // another header's value. The match is case-sensitive: callers pass the spelling that is on the
  // wire, such as "Sec-Websocket-Key".
  auto pos = head.find("\r\n" + name + ": ");
  if (pos == std::string::npos) return "";
  // Skips the two line-break characters, the name, the colon and the space. For "Upgrade" that is
  // 7 + 4 = 11 characters.
  pos += name.size() + 4;
  return head.substr(pos, head.find("\r\n", pos) - pos);
}

// Cuts the second word out of the request line. In "GET /aQUJD HTTP/1.1" the first space is at 3,
// so a is 4, and the next space is at 10, which gives the 6 characters "/aQUJD".
std::string targetOf(const std::string& head) {
  auto a = head.find(' ') + 1;
  return head.substr(a, head.find(' ', a) - a);
}

// A frame as RFC 6455 writes it, built here by hand.
std::string frameOf(uint8_t b0, const std::string& payload) {
  // b0 is written as given, so the caller picks both the final bit and the kind: 0x82 is a whole
  // binary message, 0x01 starts a fragmented text message and 0x80 is its last continuation.
  std::string f(1, char(b0));
  uint64_t n = payload.size();
  if (n <= 125) {
    // The length stands in the second byte with the top bit clear, so these frames are unmasked.
    // SmallMaskedFramesReadTogether sets that bit and adds a key afterwards.
    f += char(n);
  } else if (n < 65536) {
    // 126 announces a two-byte length, high byte first. A payload of 300 bytes gives 0x7E 0x01
    // 0x2C, because 300 is 1 * 256 + 44.
    f += char(126);
    f += char(n >> 8);
    f += char(n & 0xFF);
  } else {
    f += char(127);
    // 127 announces an eight-byte length. The loop runs from the top byte down, since the wire
    // order is most significant byte first.
    for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xFF);
  }
  return f + payload;
}

// One frame as it stood on the wire. headerLen includes the mask key, so a test can compare the
// full size of what precedes the payload.
struct RawFrame {
  uint8_t b0 = 0;
  size_t headerLen = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

// Reads one frame by hand, unmasking it.
Task<std::optional<RawFrame>> readFrame(net::Conn& c) {
  RawFrame f;
  auto h = co_await ReadN(c, 2);
  // Fewer than two bytes means that the stream ended before another frame, which is the one case
  // reported as no frame.
  if (h.size() < 2) co_return std::nullopt;
  f.b0 = uint8_t(h[0]);
  f.masked = uint8_t(h[1]) & 0x80;
  uint64_t n = uint8_t(h[1]) & 0x7F;
  // The 7-bit length is either the value itself or a marker: 126 for two further bytes, 127 for
  // eight. Other values need no extension, and then ReadN is asked for 0 bytes.
  size_t ext = n == 126 ? 2 : n == 127 ? 8 : 0;
  auto e = co_await ReadN(c, ext);
  if (ext) {
    // The marker must be cleared before the extension bytes are shifted in, or 126 would stay in
    // the upper bits. The bytes 0x01 0x2C then fold to 300.
    n = 0;
    for (char ch : e) n = n << 8 | uint8_t(ch);
  }
  // Stays empty for an unmasked frame, so key.size() adds either 4 or 0 to headerLen.
  std::string key;
  if (f.masked) key = co_await ReadN(c, 4);
  f.headerLen = 2 + ext + key.size();
  f.payload = co_await ReadN(c, n);
  // Masking is an XOR with the key repeated every four bytes, so applying it again restores the
  // payload. The test for masked sits in the loop condition so that an empty key is never indexed.
  for (size_t i = 0; i < f.payload.size() && f.masked; ++i) f.payload[i] ^= key[i % 4];
  co_return f;
}

// Builds the answer a correct server would give. The accept value depends on the random key in
// this request, so the head must have been read first; a fixed answer would not match.
std::string accept101(const std::string& requestHead) {
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
         net::GetWebSocketSecAccept(headerOf(requestHead, "Sec-Websocket-Key")) + "\r\n\r\n";
}

// The log level is shared by the whole process, so it is restored on scope exit; otherwise one
// case's level would leak into the next. AnswerChecks needs this because the client's check of the
// accept value depends on the level.
struct LogLevelScope {
  explicit LogLevelScope(log::LogLevel l) : old(log::CurrentLevel()) { log::SetLevel(l); }
  ~LogLevelScope() { log::SetLevel(old); }
  log::LogLevel old;
};

// Our server half: reads the request, answers it and echoes the stream back until it ends.
Task<> echoServer(net::ConnPtr raw, UpgradeRequest* seen) {
  // The same BufferedConn reads the head and is then handed to StreamUpgradedWebsocketConn. Bytes
  // that arrived together with the head are held in it, so passing raw instead would lose them.
  auto b = net::NewBufferedConn(raw);
  auto req = co_await ReadRequestHead(*b);
  CO_ASSERT_TRUE(req.has_value());
  // Copied before the answer goes out, so the caller still has the request when a later step
  // fails.
  if (seen) *seen = *req;
  auto c = co_await StreamUpgradedWebsocketConn(b, *req);
  CO_ASSERT_TRUE(c.has_value());
  std::byte buf[8192];
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    // A read error of any kind ends the echo, the ordinary close by the client included. The
    // clients in these tests therefore close their stream to let this coroutine finish.
    if (!r) break;
    // Writes back just the bytes of this read. One large client frame can thus come back as
    // several smaller ones, which is why the clients collect a byte count and do not expect
    // matching frames.
    auto w = co_await (*c)->Write(std::span(buf, *r));
    if (!w) break;
  }
  (void)(*c)->Close();
}

// Each path runs through a complete handshake and echo. What the server saw is then compared with
// the expected target and early data header.
TEST(WebsocketClient, EarlyDataParameterAndPath) {
  // A positive ed is removed from the query and defers the handshake. The other parameters are
  // written again sorted by name, with repeated names in their old order: "x=b%20c&ed=10&a=1&x=0"
  // becomes "a=1&x=b+c&x=0". Values 0 and -3 are removed too but defer nothing, while "abc" is no
  // number and leaves the path as it was.
  struct Case {
    std::string path;
    bool lazy;
    std::string target;
    bool protocolHeader;
  } cases[] = {
      {"/ws?ed=2048", true, "/ws", true},
      {"/ws?ed=2048&x=1", true, "/ws?x=1", true},
      {"/ws?x=b%20c&ed=10&a=1&x=0", true, "/ws?a=1&x=b+c&x=0", true},
      {"/ws?ed=abc", false, "/ws?ed=abc", false},
      {"/ws?ed=0", false, "/ws", false},
      {"/ws?ed=-3", false, "/ws", false},
      {"ws", false, "/ws", false},
      {"", false, "/", false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      UpgradeRequest seen;
      auto client = [&]() -> Task<> {
        WebsocketConfig cfg{.Host = "example.com", .Port = "80", .Path = c.path};
        auto conn = co_await StreamWebsocketConn(Context::Background(), a, cfg);
        CO_ASSERT_TRUE(conn.has_value());
        EXPECT_EQ((*conn)->NeedHandshake(), c.lazy);
        EXPECT_GE((*conn)->FrontHeadroom(), kWebsocketFrontHeadroom);
        // In the deferred cases this write sends the request, with "hello" in it, and completes
        // the handshake. In the others the handshake is already over and "hello" goes out as a
        // frame.
        auto w = co_await (*conn)->Write(Bytes("hello"));
        CO_ASSERT_TRUE(w.has_value());
        EXPECT_FALSE((*conn)->NeedHandshake());
        EXPECT_EQ(co_await ReadN(**conn, 5), "hello");
        (void)(*conn)->Close();
      };
      // Both sides have to run at once: the client waits for a 101 that only echoServer writes, so
      // awaiting one after the other would stall until the deadline.
      co_await (client() && echoServer(b, &seen));
      EXPECT_EQ(seen.Target, c.target);
      // "hello" has 5 bytes and fits the smallest positive limit used here, 10, so the header
      // carries the whole write.
      EXPECT_EQ(seen.Get("Sec-Websocket-Protocol"), c.protocolHeader ? EncodeEarlyData(Bytes("hello")) : "");
    });
  }
}

TEST(WebsocketClient, EarlyDataSplitsTheFirstWrite) {
  struct Case {
    std::string headerName, path, first;
    std::string inRequest;   // early data carried by the request
    std::string firstFrame;  // payload of the first frame after the handshake
  } cases[] = {
      {"Sec-WebSocket-Protocol", "/", "abcd", "abcd", "next"},                    // all of it travels, nothing follows
      {"Sec-WebSocket-Protocol", "/", "0123456789ABCDE", "0123456789", "ABCDE"},  // 10 in the request, 5 framed
      {"", "/a", "ABC", "ABC", "next"},                                           // appended to the path: /aQUJD
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      WebsocketConfig cfg{
          .Host = "h", .Port = "80", .Path = c.path, .MaxEarlyData = 10, .EarlyDataHeaderName = c.headerName};
      auto conn = co_await StreamWebsocketConn(Context::Background(), a, cfg);
      CO_ASSERT_TRUE(conn.has_value());
      CO_ASSERT_TRUE((*conn)->NeedHandshake());
      std::string head;
      auto server = [&]() -> Task<> {
        head = co_await rawHead(*b);
        auto answer = accept101(head);
        (void)co_await b->Write(Bytes(answer));
      };
      auto client = [&]() -> Task<> {
        auto w = co_await (*conn)->Write(Bytes(c.first));
        CO_ASSERT_TRUE(w.has_value());
        EXPECT_EQ(*w, c.first.size());
      };
      co_await (client() && server());
      if (c.firstFrame == "next") co_await (*conn)->Write(Bytes("next"));
      auto f = co_await readFrame(*b);
      CO_ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->b0, 0x82);
      EXPECT_TRUE(f->masked);
      EXPECT_EQ(f->payload, c.firstFrame);
      if (c.headerName.empty()) {
        EXPECT_EQ(targetOf(head), "/aQUJD");
        EXPECT_EQ(headerOf(head, "Sec-Websocket-Protocol"), "");
      } else {
        auto ed = DecodeEarlyData(headerOf(head, "Sec-Websocket-Protocol"));
        CO_ASSERT_TRUE(ed.has_value());
        EXPECT_EQ(Str(*ed), c.inRequest);
      }
      (void)(*conn)->Close();
    });
  }
}

TEST(WebsocketClient, RequestHeadLinesInOrder) {
  struct Case {
    Header headers;
    std::string want;  // with KEY for the random key
  } cases[] = {
      {{{"X-B", {"2", "3"}}, {"x-a", {"1"}}},
       "GET /p?q=1 HTTP/1.1\r\nHost: ::1\r\nUser-Agent: Go-http-client/1.1\r\nConnection: Upgrade\r\n"
       "Sec-Websocket-Key: KEY\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\nX-A: 1\r\nX-B: 2\r\nX-B: "
       "3\r\n\r\n"},
      // A configured Host replaces the Host line; configured Upgrade/Connection are replaced; an
      // injected line break stays inside its value.
      {{{"Host", {"cdn.example"}}, {"User-Agent", {"ua/1"}}, {"Upgrade", {"h2c"}}, {"X-Evil", {"a\r\nX-Injected: 1"}}},
       "GET /p?q=1 HTTP/1.1\r\nHost: cdn.example\r\nUser-Agent: ua/1\r\nConnection: Upgrade\r\n"
       "Sec-Websocket-Key: KEY\r\nSec-Websocket-Version: 13\r\nUpgrade: websocket\r\nX-Evil: a  X-Injected: 1\r\n\r\n"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      std::string head;
      auto server = [&]() -> Task<> {
        head = co_await rawHead(*b);
        auto answer = accept101(head);
        (void)co_await b->Write(Bytes(answer));
      };
      auto client = [&]() -> Task<> {
        WebsocketConfig cfg{.Host = "::1", .Port = "443", .Path = "/p?q=1", .Headers = c.headers};
        auto conn = co_await StreamWebsocketConn(Context::Background(), a, cfg);
        EXPECT_TRUE(conn.has_value());
      };
      co_await (client() && server());
      auto key = headerOf(head, "Sec-Websocket-Key");
      EXPECT_EQ(key.size(), 24u);
      auto want = c.want;
      want.replace(want.find("KEY"), 3, key);
      EXPECT_EQ(head, want);
    });
  }
}

TEST(WebsocketClient, AnswerChecks) {
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n";
  struct Case {
    std::string name;
    std::string answer;  // ACCEPT: the right value
    bool debug;
    std::string err;  // empty: accepted
  } cases[] = {
      {"case-insensitive values", ok + "Sec-WebSocket-Accept: ACCEPT\r\n\r\n", true, ""},
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, "unexpected status: 200 OK"},
      {"other upgrade", "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n", false,
       "unexpected status: 101 Switching Protocols"},
      {"wrong accept, info", ok + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", false, ""},
      {"wrong accept, debug", ok + "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", true,
       "unexpected Sec-Websocket-Accept"},
      {"short accept, debug", ok + "Sec-WebSocket-Accept: abc\r\n\r\n", true,
       "unexpected Sec-Websocket-Accept length: 3"},
      {"huge head", ok + "X-Pad: " + std::string(20000, 'p') + "\r\n\r\n", false,
       "websocket error: handshake head too large"},
      {"malformed", "HTTP/1.1 10x nope\r\n\r\n", false, "websocket error: malformed handshake head"},
      {"closed", "", false, "EOF"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLevelScope level(c.debug ? log::LogLevel::Debug : log::LogLevel::Info);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      auto server = [&]() -> Task<> {
        auto head = co_await rawHead(*b);
        auto answer = c.answer;
        if (auto p = answer.find("ACCEPT"); p != std::string::npos) {
          answer.replace(p, 6, net::GetWebSocketSecAccept(headerOf(head, "Sec-Websocket-Key")));
        }
        // A frame in the same segment as the head is the stream's first.
        if (c.err.empty()) answer += frameOf(0x82, "hi");
        if (!answer.empty()) co_await b->Write(Bytes(answer));
        if (c.err.empty()) (void)co_await ReadN(*b, 1);
        (void)b->Close();
      };
      auto client = [&]() -> Task<> {
        WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
        auto conn = co_await StreamWebsocketConn(Context::Background(), a, cfg);
        if (c.err.empty()) {
          CO_ASSERT_TRUE(conn.has_value());
          EXPECT_EQ(co_await ReadN(**conn, 2), "hi");
          (void)co_await (*conn)->Write(Bytes("x"));
        } else {
          CO_ASSERT_FALSE(conn.has_value());
          EXPECT_TRUE(conn.error().Message().starts_with(c.err)) << conn.error().Message();
        }
      };
      co_await (client() && server());
    });
  }
}

// Nobody reads or answers at b, so the 200 ms context is what ends the handshake, long before the
// pair's 20 s deadline. The error must be the context's own deadline error.
TEST(WebsocketClient, ContextEndsTheHandshake) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = co_await pair();
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
    auto conn = co_await StreamWebsocketConn(ctx, a, cfg);
    CO_ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().Is(ErrDeadlineExceeded())) << conn.error().Message();
    cancel();
  });
}

TEST(WebsocketFrames, HeaderSizes) {
  struct Case {
    size_t n;
    size_t clientHeader, serverHeader;
  } cases[] = {{0, 6, 2}, {125, 6, 2}, {126, 8, 4}, {65535, 8, 4}, {65536, 14, 10}};
  asio::io_context io;
  for (const auto& c : cases) {
    for (bool client : {true, false}) {
      for (bool buffered : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << c.n << (client ? " client" : " server") << (buffered ? " WriteBuffer" : " Write"));
        RunTask(io, [&]() -> Task<> {
          auto [a, b] = co_await pair();
          auto ws = NewWebsocketConn(a, client);
          std::string payload(c.n, '\0');
          for (size_t i = 0; i < c.n; ++i) payload[i] = char(i * 7);
          auto writer = [&]() -> Task<> {
            if (buffered) {
              auto buf = buf::Buffer::WithHeadroom(ws->FrontHeadroom(), ws->FrontHeadroom() + c.n);
              buf.Write(Bytes(payload));
              auto w = co_await ws->WriteBuffer(std::move(buf));
              EXPECT_TRUE(w.has_value());
            } else {
              auto w = co_await ws->Write(Bytes(payload));
              EXPECT_TRUE(w.has_value());
            }
          };
          std::optional<RawFrame> f;
          auto reader = [&]() -> Task<> { f = co_await readFrame(*b); };
          co_await (writer() && reader());
          CO_ASSERT_TRUE(f.has_value());
          EXPECT_EQ(f->b0, 0x82);
          EXPECT_EQ(f->masked, client);
          EXPECT_EQ(f->headerLen, client ? c.clientHeader : c.serverHeader);
          EXPECT_TRUE(f->payload == payload);
        });
      }
    }
  }
}

// Close sends its frame before it ends the connection below. The payload 0x03 0xE8 is 3 * 256 +
// 232 = 1000, the status for a normal end.
TEST(WebsocketFrames, CloseSendsStatus1000) {
  asio::io_context io;
  for (bool client : {true, false}) {
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      auto ws = NewWebsocketConn(a, client);
      EXPECT_TRUE(ws->Close().has_value());
      auto f = co_await readFrame(*b);
      CO_ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->b0, 0x88);
      EXPECT_EQ(f->masked, client);
      EXPECT_EQ(f->payload, std::string("\x03\xe8", 2));
      EXPECT_EQ(co_await ReadAll(*b), "");  // and the connection below is closed
    });
  }
}

// A WebSocket has the connection below to itself, so a reset is that connection's reset, both
// ways: Abort sends no close frame but resets the connection (the peer reads ECONNRESET, not an
// end), and a reset below, between frames or inside one, fails reads with the reset error the
// relay passes on (not an end of stream, nor the framing's unexpected EOF).
TEST(WebsocketFrames, ResetsPassThroughTheFraming) {
  // The next read of c fails with the reset.
  auto readsReset = [](net::Conn& c) -> Task<> {
    std::array<std::byte, 16> buf;
    auto r = co_await c.Read(buf);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(make_error_code(asio::error::connection_reset))) << r.error().Message();
  };
  asio::io_context io;
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client" : "server");
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      EXPECT_TRUE(NewWebsocketConn(a, client)->Abort().has_value());
      co_await readsReset(*b);  // no close frame before it
    });
    for (std::string inside : {"", "0123456789"}) {
      SCOPED_TRACE(inside.empty() ? "between frames" : "inside a frame");
      RunTask(io, [&]() -> Task<> {
        auto [a, b] = co_await pair();
        auto ws = NewWebsocketConn(a, client);
        std::string frames = frameOf(0x82, "whole");
        if (!inside.empty()) frames += frameOf(0x82, inside + std::string(90, 'x')).substr(0, 2 + inside.size());
        auto w = co_await b->Write(Bytes(frames));
        CO_ASSERT_TRUE(w.has_value());
        auto got = co_await ReadN(*ws, 5 + inside.size());
        EXPECT_EQ(got, "whole" + inside);
        EXPECT_TRUE(b->Abort().has_value());
        co_await readsReset(*ws);
      });
    }
  }
}

// A half-close is our close frame: the data written before it arrives, writes after it fail, and
// the peer's data (and its closing answer) still reach us; no second close frame follows.
TEST(WebsocketFrames, CloseWriteSendsACloseFrameAndKeepsReading) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = co_await pair();
    auto ws = NewWebsocketConn(a, true);
    auto w = co_await ws->Write(Bytes("last"));
    CO_ASSERT_TRUE(w.has_value());
    // The half-close comes after the awaited write, and the peer must see the two frames in that
    // same order.
    EXPECT_TRUE(ws->CloseWrite().has_value());
    auto data = co_await readFrame(*b);
    CO_ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->payload, "last");
    auto close = co_await readFrame(*b);
    CO_ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->b0, 0x88);
    EXPECT_EQ(close->payload, std::string("\x03\xe8", 2));
    auto late = co_await ws->Write(Bytes("late"));
    EXPECT_FALSE(late.has_value());
    // The data and the peer's close frame go out in one write, so the stream has to deliver
    // "answer" first and keep the end for the following read.
    auto reply = frameOf(0x82, "answer") + frameOf(0x88, std::string("\x03\xe8", 2));
    auto sent = co_await b->Write(Bytes(reply));
    CO_ASSERT_TRUE(sent.has_value());
    std::array<std::byte, 64> buf;
    auto r = co_await ws->Read(buf);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Str(std::span(buf).first(*r)), "answer");
    auto end = co_await ws->Read(buf);
    EXPECT_FALSE(end.has_value());
    (void)ws->Close();
    // ReadAll returns once the connection is closed, which the Close above brings about. An empty
    // result covers both chances for a second close frame: the answer to the peer's close and our
    // own Close.
    EXPECT_EQ(co_await ReadAll(*b), "");  // nothing more: no second close frame
  });
}

TEST(WebsocketFrames, WhatThePeerSends) {
  struct Case {
    std::string name;
    std::string input;  // from the peer, which then ends its side
    std::string data;   // what reads return before the error
    std::string err;
    std::optional<std::pair<uint8_t, std::string>> answer;  // a frame our side sends back
  } cases[] = {
      {"ping answered", frameOf(0x89, "abc") + frameOf(0x82, "data"), "data", "EOF",
       std::pair<uint8_t, std::string>{0x8A, "abc"}},
      {"pong dropped, text and fragments kept",
       frameOf(0x8A, "x") + frameOf(0x01, "ab") + frameOf(0x80, "cd") + frameOf(0x82, ""), "abcd", "EOF", std::nullopt},
      {"unknown kind skipped", frameOf(0x83, "zzz") + frameOf(0x82, "ok"), "ok", "EOF", std::nullopt},
      {"close", frameOf(0x88, std::string("\x03\xe8", 2) + "bye"), "", "ws closed: 1000 bye",
       std::pair<uint8_t, std::string>{0x88, std::string("\x03\xe8", 2)}},
      {"empty close", frameOf(0x88, ""), "", "ws closed: 1005 ", std::pair<uint8_t, std::string>{0x88, ""}},
      {"invalid close code", frameOf(0x88, std::string("\x03\xed", 2)), "", "websocket error: invalid close code 1005",
       std::pair<uint8_t, std::string>{0x88, std::string("\x03\xea", 2) + "websocket error: invalid close code 1005"}},
      {"long ping", frameOf(0x89, std::string(126, 'p')), "", "websocket error: control frame payload of 126 bytes",
       std::nullopt},
      {"fragmented ping", frameOf(0x09, "p"), "", "websocket error: fragmented control frame", std::nullopt},
      // A frame announcing 2^40 bytes streams what arrives; nothing waits for the whole of it.
      {"huge announced length", std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10) + "xyz", "xyz",
       "unexpected EOF", std::nullopt},
      {"end between frames", frameOf(0x82, "last"), "last", "EOF", std::nullopt},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      auto ws = NewWebsocketConn(a, true);
      co_await b->Write(Bytes(c.input));
      if (c.name != "huge announced length") (void)b->CloseWrite();
      std::string got;
      std::optional<Error> err;
      auto reader = [&]() -> Task<> {
        std::byte buf[4096];
        for (;;) {
          auto r = co_await ws->Read(buf);
          if (!r) {
            err = r.error();
            break;
          }
          got += Str(std::span(buf, *r));
          if (c.name == "huge announced length" && got == "xyz") (void)b->CloseWrite();
        }
      };
      std::optional<RawFrame> answer;
      auto peer = [&]() -> Task<> {
        if (c.answer) answer = co_await readFrame(*b);
      };
      co_await (reader() && peer());
      EXPECT_EQ(got, c.data);
      CO_ASSERT_TRUE(err.has_value());
      EXPECT_TRUE(err->Message().starts_with(c.err)) << err->Message();
      if (c.err.starts_with("ws closed")) {
        auto* detail = err->As<WebsocketClose>();
        CO_ASSERT_TRUE(detail != nullptr);
      }
      if (c.answer) {
        CO_ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->b0, c.answer->first);
        EXPECT_TRUE(answer->masked);
        EXPECT_EQ(answer->payload, c.answer->second);
      }
      // An end or a fault stays: the next read fails the same way at once.
      std::byte one[1];
      auto again = co_await ws->Read(one);
      CO_ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error().Message(), err->Message());
    });
  }
}

// A read deadline that passes in the middle of a frame loses nothing: the next read goes on
// where the stream stopped.
TEST(WebsocketFrames, ReadResumesAfterATimeoutInsideAFrame) {
  struct Case {
    std::string name;
    std::string first, rest;  // sent before and after the timed-out read
  } cases[] = {
      {"inside a ping",
       "\x89\x03"
       "a",
       "bc" + frameOf(0x82, "data")},
      {"inside a frame header", std::string("\x82\x7e\x00", 3),
       "\x04"
       "data"},
      {"inside a skipped frame",
       "\x83\x05"
       "zz",
       "zzz" + frameOf(0x82, "data")},
      {"inside the data",
       "\x82\x06"
       "da",
       "ta!!"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      auto ws = NewWebsocketConn(a, true);
      (void)co_await b->Write(Bytes(c.first));
      (void)ws->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
      std::byte buf[64];
      std::string got;
      auto r = co_await ws->Read(buf);
      if (r) {
        got += Str(std::span(buf, *r));  // the start of the data comes before the deadline
      } else {
        EXPECT_TRUE(r.error().Is(net::ErrDeadlineExceeded())) << r.error().Message();
      }
      (void)ws->SetReadDeadline(net::kNoDeadline);
      (void)co_await b->Write(Bytes(c.rest));
      while (got.size() < 4) {
        auto more = co_await ws->Read(buf);
        CO_ASSERT_TRUE(more.has_value());
        got += Str(std::span(buf, *more));
      }
      EXPECT_EQ(got.substr(0, 4), "data");
      if (c.name == "inside a ping") {
        auto pong = co_await readFrame(*b);
        CO_ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->b0, 0x8A);
        EXPECT_EQ(pong->payload, "abc");
      }
    });
  }
}

// Many small masked frames from a client arrive together, with a ping among them: reads that
// return several frames at once unmask each with its own key and offset, and the ping is answered.
TEST(WebsocketFrames, SmallMaskedFramesReadTogether) {
  // Turns an unmasked frame into a client's: it finds where the header ends, sets the mask bit in
  // the second byte, puts the key between header and payload, and XORs the payload.
  auto masked = [](uint8_t b0, const std::string& payload, const std::string& key) {
    std::string f = frameOf(b0, payload);
    size_t head = f.size() - payload.size();
    f[1] = char(uint8_t(f[1]) | 0x80);
    std::string out = f.substr(0, head) + key;
    for (size_t i = 0; i < payload.size(); ++i) out += char(payload[i] ^ key[i % 4]);
    return out;
  };
  std::string input, want;
  for (int i = 0; i < 40; ++i) {
    // The sizes vary without order: 1 for i = 0, 112 for i = 3, 149 for i = 4 and 297 for i = 8.
    // This mixes one-byte and two-byte lengths and makes most frames end in the middle of a key.
    std::string payload(size_t(1 + i * 37 % 300), char('a' + i % 26));
    want += payload;
    // The key depends on i, so a frame unmasked with its neighbour's key would come out wrong.
    input += masked(0x82, payload, std::string{char(i), char(i * 7), char(0x5a), char(0xa5 ^ i)});
    if (i == 20) input += masked(0x89, "hi", "\x01\x02\x03\x04");
  }
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = co_await pair();
    auto ws = NewWebsocketConn(a, false);
    co_await b->Write(Bytes(input));
    (void)b->CloseWrite();
    std::string got;
    // Much larger than any single frame here, so one read has room for the data of several.
    std::byte buf[16384];
    for (;;) {
      auto r = co_await ws->Read(buf);
      if (!r) {
        // The peer's end falls between two frames, so it has to show as a clean EOF after the
        // data.
        EXPECT_TRUE(r.error().Is(net::ErrEOF())) << r.error().Message();
        break;
      }
      got += Str(std::span(buf, *r));
    }
    EXPECT_EQ(got, want);
    // The peer closed only its sending side and can still read. The server side wrote nothing
    // else, so the pong is the first frame to arrive.
    auto pong = co_await readFrame(*b);
    CO_ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->b0, 0x8A);
    EXPECT_FALSE(pong->masked);
    EXPECT_EQ(pong->payload, "hi");
  });
}

TEST(WebsocketServer, UpgradeVariantsAndEarlyData) {
  struct Case {
    std::string name;
    std::string request;    // head sent by a raw client
    std::string after;      // sent right behind the head
    bool framed;            // the answer carries an accept value and the stream is framed
    std::string acceptFor;  // key the accept value is computed from
    std::string want;       // what the server stream reads first
  } cases[] = {
      {"HTTP upgrade", "GET /u HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", "raw bytes",
       false, "", "raw bytes"},
      {"other case is WebSocket", "GET /u HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n",
       frameOf(0x82, "framed"), true, "", "framed"},
      {"early data",
       "GET /u HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: "
       "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: AAECAw==\r\n\r\n",
       frameOf(0x82, "tail"), true, "dGhlIHNhbXBsZSBub25jZQ==", std::string("\x00\x01\x02\x03", 4) + "tail"},
      {"early data not base64",
       "GET /u HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nSec-WebSocket-Protocol: *bad*\r\n\r\n", "rest", false, "",
       "rest"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      auto sent = c.request + c.after;
      (void)co_await a->Write(Bytes(sent));
      auto bc = net::NewBufferedConn(b);
      auto req = co_await ReadRequestHead(*bc);
      CO_ASSERT_TRUE(req.has_value());
      EXPECT_EQ(IsV2rayHttpUpdate(*req), !c.framed);
      auto conn = co_await StreamUpgradedWebsocketConn(bc, *req);
      CO_ASSERT_TRUE(conn.has_value());
      auto answer = co_await rawHead(*a);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
      EXPECT_EQ(headerOf(answer, "Upgrade"), "websocket");
      EXPECT_EQ(headerOf(answer, "Sec-Websocket-Accept"), c.framed ? net::GetWebSocketSecAccept(c.acceptFor) : "");
      EXPECT_EQ(co_await ReadN(**conn, c.want.size()), c.want);
      co_await (*conn)->Write(Bytes("back"));
      if (c.framed) {
        auto f = co_await readFrame(*a);
        CO_ASSERT_TRUE(f.has_value());
        EXPECT_FALSE(f->masked);
        EXPECT_EQ(f->payload, "back");
      } else {
        EXPECT_EQ(co_await ReadN(*a, 4), "back");
      }
    });
  }
}

TEST(WebsocketServer, RequestHeadBounds) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = co_await pair();
    // 17000 bytes in a single header exceed the 16 * 1024 = 16384 limit, so the head is refused
    // for its size although it is well formed.
    auto head = "GET / HTTP/1.1\r\nX: " + std::string(17000, 'x') + "\r\n\r\n";
    (void)co_await a->Write(Bytes(head));
    auto bc = net::NewBufferedConn(b);
    auto req = co_await ReadRequestHead(*bc);
    CO_ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().Message(), "websocket error: handshake head too large");
  });
}

// Our client against our server half, through every variant, with the reader started first.
TEST(WebsocketClientServer, Variants) {
  struct Case {
    std::string name;
    WebsocketConfig cfg;
    size_t firstWrite;
  } cases[] = {
      {"websocket", {.Host = "h", .Port = "80", .Path = "/ws"}, 3000},
      {"early data", {.Host = "h", .Port = "80", .Path = "/ws?ed=2048"}, 3000},
      {"early data, small write", {.Host = "h", .Port = "80", .Path = "/ws?ed=2048"}, 7},
      {"HTTP upgrade", {.Host = "h", .Port = "80", .Path = "/up", .V2rayHttpUpgrade = true}, 3000},
      {"HTTP upgrade with early data",
       {.Host = "h", .Port = "80", .Path = "/up?ed=100", .V2rayHttpUpgrade = true},
       3000},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask(io, [&]() -> Task<> {
      auto [a, b] = co_await pair();
      std::string payload(c.firstWrite, 'q');
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
      auto client = [&]() -> Task<> {
        auto conn = co_await StreamWebsocketConn(Context::Background(), a, c.cfg);
        CO_ASSERT_TRUE(conn.has_value());
        std::string got;
        auto reader = [&]() -> Task<> { got = co_await ReadN(**conn, payload.size() + 5); };
        auto writer = [&]() -> Task<> {
          auto w = co_await (*conn)->Write(Bytes(payload));
          EXPECT_TRUE(w.has_value());
          w = co_await (*conn)->Write(Bytes("again"));
          EXPECT_TRUE(w.has_value());
        };
        co_await (reader() && writer());
        EXPECT_TRUE(got == payload + "again");
        (void)(*conn)->Close();
      };
      co_await (client() && echoServer(b, nullptr));
    });
  }
}

// Fast open: the client's first bytes leave before the 101 arrives; a server that answers only
// once it has them would wait forever for a client that waits for the answer.
TEST(WebsocketClientServer, HTTPUpgradeFastOpen) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = co_await pair();
    WebsocketConfig cfg{
        .Host = "h", .Port = "80", .Path = "/up", .V2rayHttpUpgrade = true, .V2rayHttpUpgradeFastOpen = true};
    auto conn = co_await StreamWebsocketConn(Context::Background(), a, cfg);
    CO_ASSERT_TRUE(conn.has_value());
    co_await (*conn)->Write(Bytes("first"));
    auto bc = net::NewBufferedConn(b);
    auto req = co_await ReadRequestHead(*bc);
    CO_ASSERT_TRUE(req.has_value());
    EXPECT_TRUE(IsV2rayHttpUpdate(*req));
    EXPECT_EQ(req->Get("Sec-Websocket-Key"), "");
    EXPECT_EQ(co_await ReadN(*bc, 5), "first");
    auto s = co_await StreamUpgradedWebsocketConn(bc, *req);
    CO_ASSERT_TRUE(s.has_value());
    co_await (*s)->Write(Bytes("reply"));
    EXPECT_EQ(co_await ReadN(**conn, 5), "reply");

    // A refused upgrade is the first read's error.
    auto [c2, d2] = co_await pair();
    auto conn2 = co_await StreamWebsocketConn(Context::Background(), c2, cfg);
    CO_ASSERT_TRUE(conn2.has_value());
    (void)co_await rawHead(*d2);
    co_await d2->Write(Bytes("HTTP/1.1 404 Not Found\r\n\r\n"));
    std::byte one[1];
    auto r = co_await (*conn2)->Read(one);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "unexpected status: 404 Not Found");
  });
}

TEST(WebsocketClient, DeferredConnectionClosedBeforeItsFirstWrite) {
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = co_await pair();
    WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/?ed=64"};
    auto conn = co_await StreamWebsocketConn(Context::Background(), a, cfg);
    CO_ASSERT_TRUE(conn.has_value());
    std::optional<Error> readErr;
    // Waits for a handshake that only a write would start, so nothing but the Close can wake it.
    auto reader = [&]() -> Task<> {
      std::byte one[1];
      auto r = co_await (*conn)->Read(one);
      if (!r) readErr = r.error();
    };
    auto closer = [&]() -> Task<> {
      // The 50 ms give the reader time to be waiting, so the test covers a Close that has to wake
      // a pending read.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(kUseTuple);
      (void)(*conn)->Close();
    };
    co_await (reader() && closer());
    CO_ASSERT_TRUE(readErr.has_value());
    EXPECT_TRUE(readErr->Is(net::ErrClosedPipe())) << readErr->Message();
    // A write after Close must fail instead of starting the postponed handshake.
    auto w = co_await (*conn)->Write(Bytes("x"));
    CO_ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Is(net::ErrClosedPipe()));
    // Nothing was sent, and the connection below is closed.
    EXPECT_EQ(co_await ReadAll(*b), "");
  });
}

// Our server half against an independent client (Python's websockets): it checks our accept
// value, masks what it sends, and reads our unmasked frames of every length form; a ping gets
// its pong.
TEST(WebsocketPeer, PythonClientAgainstOurServer) {
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  vantorel::testing::TempDir dir;
  auto script = dir.Write("client.py", R"(import asyncio, sys
try:
    import websockets
except ImportError:
    print("skip: python3-websockets is not installed"); sys.exit(0)
async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, max_size=None, compression=None) as ws:
        for n in (1, 125, 126, 65535, 65536, 70000):
            data = bytes((i * 7) & 255 for i in range(n))
            await ws.send(data)
            got = b""
            while len(got) < n:
                got += await ws.recv()
            assert got == data, n
        await asyncio.wait_for(await ws.ping(b"abc"), 10)
    print("ok")
asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 20))
)");
  asio::io_context io;
  std::string log;
  RunTask(io, [&]() -> Task<> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, {asio::ip::address_v4::loopback(), 0});
    vantorel::testing::Process proc({python, script, std::to_string(acc.local_endpoint().port())},
                                    dir.Path() + "/client.log");
    asio::steady_timer limit(ex, std::chrono::seconds(20));
    auto accepted = co_await (acc.async_accept(kUseTuple) || limit.async_wait(kUseTuple));
    if (accepted.index() == 0) {
      auto [ec, sock] = std::get<0>(std::move(accepted));
      CO_ASSERT_FALSE(ec);
      net::ConnPtr c = net::TcpConn::New(std::move(sock));
      (void)c->SetDeadline(Clock::now() + std::chrono::seconds(20));
      co_await echoServer(c, nullptr);
    }
    for (int i = 0; i < 200 && proc.Running(); ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(kUseTuple);
    }
    log = proc.Log();
  });
  if (log.starts_with("skip: ")) GTEST_SKIP() << log;
  EXPECT_EQ(log, "ok\n");
}

// v2ray's WebSocket inbound (dokodemo-door to a local HTTP server), plain and over TLS with and
// without a browser fingerprint: our transport alone carries an HTTP GET there and back.
TEST(WebsocketPeer, V2RayDokodemoDoor) {
  vantorel::testing::HttpServer target("through the websocket");
  struct Case {
    std::string name;
    bool tls;
    std::string fingerprint;
  } cases[] = {{"ws", false, ""}, {"wss", true, "none"}, {"wss chrome", true, "chrome"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pem;
    auto peer = probe::StartDokodemoDoor(
        target.Port(),
        [&](const std::string& cert, const std::string& key) {
          std::string security =
              c.tls ? R"(, "security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + cert +
                          R"(", "keyFile": ")" + key + R"("}]})"
                    : "";
          return R"({"network": "ws", "wsSettings": {"path": "/ws"})" + security + "}";
        },
        &pem);
    if (!peer) GTEST_SKIP() << peer.skipReason;
    asio::io_context io;
    RunTask(io, [&]() -> Task<> {
      auto raw = co_await probe::Dial(peer.port);
      CO_ASSERT_TRUE(raw != nullptr);
      WebsocketConfig cfg{.Host = "localhost",
                          .Port = std::to_string(peer.port),
                          .Path = "/ws",
                          .TLS = c.tls,
                          .ClientFingerprint = c.fingerprint};
      if (c.tls) {
        cfg.TLSConfig = std::make_shared<ca::TLSConfig>();
        cfg.TLSConfig->NextProtos = {"http/1.1"};
        cfg.TLSConfig->RootCAs = std::make_shared<ca::CertPool>();
        cfg.TLSConfig->RootCAs->AppendCertsFromPEM(pem);
      }
      auto conn = co_await StreamWebsocketConn(Context::Background(), raw, cfg);
      CO_ASSERT_TRUE(conn.has_value());
      (void)co_await (*conn)->Write(Bytes(probe::kRequest));
      auto answer = co_await ReadAll(**conn);
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
      EXPECT_TRUE(answer.ends_with("through the websocket")) << answer;
      (void)(*conn)->Close();
    });
  }
}

}  // namespace
}  // namespace vantorel::v2ray
