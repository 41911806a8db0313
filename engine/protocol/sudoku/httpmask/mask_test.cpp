#include "protocol/sudoku/httpmask/mask.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/net/buffered_conn.h"
#include "common/net/pipe.h"
#include "tests/support/net_util.h"

namespace vantorel::sudoku::httpmask {
namespace {

using net::nettest::RunTask;
using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;

// Takes whole Unix seconds, the resolution at which a token stores its time.
SysTime at(int64_t s) { return SysTime(seconds(s)); }

// Tokens computed independently by testdata/token_vectors.py (its output is token_vectors.txt).
TEST(HttpMaskAuth, TokensMatchIndependentVectors) {
  struct V {
    const char* key;
    const char* mode;
    const char* method;
    const char* path;
    int64_t sec;
    const char* token;
  } vs[] = {
      {"secret-seed", "stream", "GET", "/session", 1700000000, "AAAAAGVT8QCBMR0-1D91WMSAIikje6xM"},
      {"  secret-seed ", "poll", "post", "/api/v1/upload", 1700000123, "AAAAAGVT8XvfRFrp4sprLn74ik9MvBSE"},
      {"another", "ws", "", "/ws", 0, "AAAAAAAAAABTaxGGBp1Z9MYgWQjDd6OO"},
  };
  for (auto& v : vs) {
    auto a = TunnelAuth::New(v.key, seconds(0));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Token(v.mode, v.method, v.path, at(v.sec)), v.token) << v.key << " " << v.mode;
  }
}

// A skew of zero falls back to 60 seconds, and the window is inclusive on both sides: a token made
// at 1000 passes from 940 to 1060 and fails at 939 and 1061. Mode, method and path are all signed,
// so changing one of them breaks the match, while the case of the method does not.
TEST(HttpMaskAuth, VerifyWindowBindingAndBearer) {
  auto a = TunnelAuth::New("k", seconds(0));
  std::string t = a->Token("stream", "GET", "/session", at(1000));
  EXPECT_TRUE(a->Verify(t, "stream", "GET", "/session", at(1060)));
  EXPECT_TRUE(a->Verify(t, "stream", "get", "/session", at(940)));
  EXPECT_FALSE(a->Verify(t, "stream", "GET", "/session", at(1061)));
  EXPECT_FALSE(a->Verify(t, "stream", "GET", "/session", at(939)));
  EXPECT_FALSE(a->Verify(t, "poll", "GET", "/session", at(1000)));
  EXPECT_FALSE(a->Verify(t, "stream", "POST", "/session", at(1000)));
  EXPECT_FALSE(a->Verify(t, "stream", "GET", "/stream", at(1000)));
  EXPECT_TRUE(a->Verify("bEaReR " + t, "stream", "GET", "/session", at(1000)));
  EXPECT_FALSE(a->Verify("Bearer ", "stream", "GET", "/session", at(1000)));
  // Dropping one character leaves 31, too few to carry the 24 bytes of a token.
  EXPECT_FALSE(a->Verify(t.substr(1), "stream", "GET", "/session", at(1000)));
  EXPECT_FALSE(TunnelAuth::New("  ", seconds(0)));
  // Another key does not verify.
  EXPECT_FALSE(TunnelAuth::New("k2", seconds(0))->Verify(t, "stream", "GET", "/session", at(1000)));
}

// Surrounding slashes and spaces are dropped from a root before it is joined.
TEST(HttpMaskPaths, RootJoinStripAndModes) {
  for (auto root : {"cdn", "/cdn/", "  /cdn  ", "//cdn//"}) {
    EXPECT_EQ(JoinPathRoot(root, "/api/v1/upload"), "/cdn/api/v1/upload") << root;
  }
  // A root with two segments or a character outside the allowed set counts as no root at all, not
  // as an error.
  for (auto root : {"", "a/b", "a.b", "/"}) EXPECT_EQ(JoinPathRoot(root, "/api/v1/upload"), "/api/v1/upload") << root;
  EXPECT_EQ(JoinPathRoot("cdn", "x"), "/cdn/x");
  EXPECT_EQ(JoinPathRoot("cdn", ""), "/cdn");
  EXPECT_EQ(StripPathRoot("cdn", "/cdn/session"), std::optional<std::string>("/session"));
  EXPECT_FALSE(StripPathRoot("cdn", "/cdn"));
  // The root has to match as a whole segment; "/cdnx" merely shares its first letters.
  EXPECT_FALSE(StripPathRoot("cdn", "/cdnx/session"));
  EXPECT_FALSE(StripPathRoot("cdn", "/other/session"));
  EXPECT_EQ(StripPathRoot("", "/x"), std::optional<std::string>("/x"));
  EXPECT_EQ(NormalizeTunnelMode(" Stream "), "stream");
  EXPECT_EQ(NormalizeTunnelMode(""), "legacy");
  EXPECT_EQ(NormalizeTunnelMode("xhttp"), "legacy");
  EXPECT_EQ(TrimPortForHost("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(TrimPortForHost("example.com"), "example.com");
}

// The rows show where a token ends: "-" and "_" belong to it, while "+" or a line feed stops it,
// so "tok+rest" yields "tok". An "ed" line that does not decode fails the whole answer, even
// beside a good token.
TEST(HttpMaskEarly, AuthorizeBodiesAndQuery) {
  struct C {
    std::string body;
    std::string token;
    std::string early;  // decoded
    std::string err;
  } cases[] = {
      {"token=abc_-9", "abc_-9", "", ""},
      {"token=tok\ned=aGVsbG8", "tok", "hello", ""},
      {"  token=tok+rest", "tok", "", ""},
      {"token=\nmore", "", "", "empty token"},
      {"token=", "", "", "empty token"},
      {"nothing", "", "", "missing token"},
      {"token=t\ned=***", "", "", "decode early authorize payload failed: illegal base64 data"},
  };
  for (auto& c : cases) {
    auto r = ParseAuthorizeResponse(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->earlyPayload.data()), r->earlyPayload.size()), c.early);
  }
  // The explicit length 2 leaves out the literal's terminating zero; "hi" then encodes as "aGk".
  auto ed = std::as_bytes(std::span("hi", 2));
  EXPECT_EQ(*SetEarlyDataQuery("http://h/session", {}), "http://h/session");
  // An "ed" already in the query is replaced, not repeated, and the keys come out as a, ed, z.
  EXPECT_EQ(*SetEarlyDataQuery("http://h/session?z=1&ed=old&a=2", ed), "http://h/session?a=2&ed=aGk&z=1");
  auto back = ParseEarlyDataQuery("/session?ed=%20aGk%20");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_TRUE(ParseEarlyDataQuery("/session")->empty());
  // One Base64 character holds six bits, less than a byte, so this is an error and not an empty
  // payload.
  EXPECT_FALSE(ParseEarlyDataQuery("/session?ed=a"));
}

// Request targets as the tunnel server reads them; malformed ones are refused, never trusted.
TEST(HttpMaskTarget, ParsesOriginAndAbsoluteForms) {
  struct C {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cs[] = {
      {"/session?token=a%2Bb&close=1", true, "/session", "token=a%2Bb&close=1"},
      {"/a%20b/stream", true, "/a b/stream", ""},
      {"http://host:80/api/stream?x=1#frag", true, "/api/stream", "x=1"},
      {"http://host", true, "", ""},
      {"ion:[", true, "", ""},  // an opaque URI: no path (the URL parser asserted on this one)
      {"mailto:x?auth=t", true, "", "auth=t"},
      {"/bad%zz", false, "", ""},
      {"/bad?q=%4", false, "", ""},
      {"/ctl\x01", false, "", ""},
      {":nothing", false, "", ""},
      {"1http://h/", false, "", ""},
      {"relative/path", false, "", ""},
      {"", false, "", ""},
  };
  // Presence is asserted before the fields are compared, because refused targets have no result to
  // dereference.
  for (const auto& c : cs) {
    auto r = ParseRequestTarget(c.target);
    ASSERT_EQ(r.has_value(), c.ok) << c.target;
    if (!r) continue;
    EXPECT_EQ(r->path, c.path) << c.target;
    EXPECT_EQ(r->rawQuery, c.query) << c.target;
  }
  // Form decoding turns a bare "+" into a space, whereas "%2B" stays a plus sign.
  EXPECT_EQ(QueryValue("token=a%2Bb+c&close=1", "token"), "a+b c");
  EXPECT_EQ(QueryValue("close=%zz&close=1", "close"), "1");  // the malformed pair is skipped
  EXPECT_EQ(QueryValue("a=1", "b"), "");
  EXPECT_EQ(QueryValue("", "b"), "");
}

// Sixteen bytes leave one over after five groups of three, hence the two final characters and
// "==". The last character, "w", carries two data bits and four zero bits; "x" sets one of those
// four and must be refused, so that a byte string has a single accepted spelling.
TEST(HttpMaskBase64, StrictForms) {
  std::string s = "any carnal pleas";
  auto b = std::as_bytes(std::span(s.data(), s.size()));
  EXPECT_EQ(EncodeStdBase64(b), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(EncodeRawURLBase64(b), "YW55IGNhcm5hbCBwbGVhcw");
  EXPECT_TRUE(DecodeStdBase64("YW55IGNhcm5hbCBwbGVhcw=="));
  EXPECT_FALSE(DecodeStdBase64("YW55IGNhcm5hbCBwbGVhcw"));  // padding required
  EXPECT_FALSE(DecodeRawURLBase64("YW55IGNhcm5hbCBwbGVhcw=="));
  EXPECT_FALSE(DecodeRawURLBase64("YW55IGNhcm5hbCBwbGVhcx"));  // stray low bits
  EXPECT_FALSE(DecodeStdBase64("a+/="));                       // length not 4k after padding rule
}

TEST(HttpMaskLegacy, HeaderShapeAndConsumption) {
  EXPECT_TRUE(LooksLikeHTTPRequestStart(std::as_bytes(std::span("GET ", 4))));
  EXPECT_TRUE(LooksLikeHTTPRequestStart(std::as_bytes(std::span("POST", 4))));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(std::as_bytes(std::span("get ", 4))));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(std::as_bytes(std::span("CONN", 4))));
  EXPECT_FALSE(LooksLikeHTTPRequestStart(std::as_bytes(std::span("GET", 3))));

  std::regex upload(
      "POST /cdn/[a-z0-9/]+ HTTP/1\\.1\r\nHost: \\[2001:db8::1\\]:8443\r\nUser-Agent: [^\r]+\r\nAccept: [^\r]+\r\n"
      "Accept-Language: [^\r]+\r\nAccept-Encoding: [^\r]+\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\n"
      "Pragma: no-cache\r\nContent-Type: [^\r]+\r\nContent-Length: ([0-9]+)\r\n"
      "(X-Requested-With: XMLHttpRequest\r\n)?(Referer: https://2001:db8::1/\r\n)?\r\n");
  std::regex ws(
      "GET /cdn/[a-z0-9/]+ HTTP/1\\.1\r\nHost: \\[2001:db8::1\\]:8443\r\n(?:[^\r]+\r\n){7}Upgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
      "Origin: https://2001:db8::1\r\n\r\n");
  int uploads = 0, wss = 0;
  for (int i = 0; i < 200; ++i) {
    std::string h = RandomRequestHeader("[2001:db8::1]:8443", "/cdn/");
    std::smatch m;
    if (std::regex_match(h, m, upload)) {
      ++uploads;
      auto len = std::stoll(m[1]);
      EXPECT_GE(len, 4096);
      EXPECT_LE(len, 10485760);
    } else {
      ASSERT_TRUE(std::regex_match(h, ws)) << h;
      ++wss;
    }
  }
  EXPECT_GT(uploads, 0);
  EXPECT_GT(wss, 0);

  // The server reads exactly the header; the stream behind it stays.
  asio::io_context io;
  RunTask(io, [&]() -> Task<> {
    auto [a, b] = net::Pipe(co_await asio::this_coro::executor);
    struct Case {
      std::string in;
      std::string consumed;
      std::string err;
    } cases[] = {
        {"GET / HTTP/1.1\nHost: x\n\nSTREAM", "GET / HTTP/1.1\nHost: x\n\n", ""},
        {RandomRequestHeader("h:1", "") + "STREAM", "", ""},
        {"CONNECT h:1 HTTP/1.1\r\n\r\nSTREAM", "CONNECT h:1 HTTP/1.1\r\n",
         "invalid method or garbage: CONNECT h:1 HTTP/1.1"},
        {"GET /" + std::string(5000, 'a') + "\r\n", "GET /" + std::string(4091, 'a'), "bufio: buffer full"},
    };
    for (auto& c : cases) {
      auto [x, y] = net::Pipe(co_await asio::this_coro::executor);
      std::string in = c.in;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](net::ConnPtr w, std::string s) -> Task<> {
            (void)co_await w->Write(std::as_bytes(std::span(s.data(), s.size())));
            (void)w->Close();
          }(x, in),
          asio::detached);
      auto bc = net::NewBufferedConn(y);
      auto got = co_await ConsumeHeader(*bc);
      if (c.err.empty()) {
        EXPECT_FALSE(got.err) << got.err->Message();
        if (!c.consumed.empty()) {
          EXPECT_EQ(got.bytes, c.consumed);
        }
        EXPECT_EQ(co_await net::nettest::ReadAll(*bc), "STREAM");
      } else {
        CO_ASSERT_TRUE(got.err.has_value());
        EXPECT_EQ(got.err->Message(), c.err);
        EXPECT_EQ(got.bytes, c.consumed);
      }
    }
    (void)a;
    (void)b;
  });
}

}  // namespace
}  // namespace vantorel::sudoku::httpmask
