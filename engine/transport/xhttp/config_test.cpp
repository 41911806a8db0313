// XHTTP configuration: range syntax and the normalised settings, session and sequence placements,
// upload data outside the body, x-padding generation, placement, extraction and checking, and the
// connection's deadline.

#include <gtest/gtest.h>

#include <thread>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "tests/support/net_util.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/conn.h"
#include "transport/xhttp/testdata/huffman_vectors.h"

namespace vantorel::xhttp {
namespace {

// Empty text takes def, and a single number fills both ends, so "  7 " gives 7 to 7 once the
// blanks are trimmed. "-5" is no negative number: the dash splits it, the first part is empty, and
// that is why the error quotes "".
TEST(XhttpRange, Parse) {
  struct Case {
    std::string text, def;
    int min, max;
    std::string err;  // empty: accepted
  } cases[] = {
      {"", "100-1000", 100, 1000, ""},
      {"  7 ", "", 7, 7, ""},
      {"3 - 9", "", 3, 9, ""},
      {"10-5", "", 0, 0, "invalid range: 10-5"},
      {"1-2-3", "", 0, 0, "invalid range: 1-2-3"},
      {"-5", "", 0, 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"abc", "", 0, 0, "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"+4", "", 4, 4, ""},
      {"99999999999", "", 0, 0, "strconv.Atoi: parsing \"99999999999\": value out of range"},
  };
  // Min and Max are compared for accepted text only; the zeros in the refused rows are fillers. An
  // accepted row is asserted before r is dereferenced, so a refusal stops the test with its
  // message.
  for (const auto& c : cases) {
    auto r = ParseRange(c.text, c.def);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r->Min, c.min) << c.text;
      EXPECT_EQ(r->Max, c.max) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
  // Both ends belong to the range: 5 and 9 are allowed results. The draws are random, so the loop
  // checks the bounds and not that each value turns up.
  Range r{5, 9};
  for (int i = 0; i < 200; i++) {
    auto v = r.Rand();
    ASSERT_GE(v, 5);
    ASSERT_LE(v, 9);
  }
}

TEST(XhttpConfig, NormalizedSettings) {
  Config c;
  c.ScMaxEachPostBytes = "0";
  EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().error().Message(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  // The upper end decides: "0-0" can yield nothing but zero and is refused, while "0-5" passes
  // although zero is still within it.
  c.ScMaxEachPostBytes = "0-0";
  EXPECT_FALSE(c.GetNormalizedScMaxEachPostBytes());
  c.ScMaxEachPostBytes = "0-5";
  EXPECT_TRUE(c.GetNormalizedScMaxEachPostBytes());
  c.XPaddingBytes = "x";
  EXPECT_EQ(c.GetNormalizedXPaddingBytes().error().Message(),
            "invalid x-padding-bytes: strconv.Atoi: parsing \"x\": invalid syntax");
  // Zero is a legal value for this setting, unlike the post size above, and has to come back as
  // zero instead of being refused or replaced by a default.
  c.ScStreamUpServerSecs = "0";
  EXPECT_EQ(c.GetNormalizedScStreamUpServerSecs()->Max, 0);

  // Both ends are raised to at least 64, so "10-20" becomes 64 to 64 while "100-200" stays as
  // written. "0" counts as unset, like empty text, and the default then depends on the placement:
  // 3072 to 4096 for header, 2048 to 3072 for cookie.
  struct Chunk {
    std::string text, placement;
    int min, max;
  } chunks[] = {
      {"10-20", "header", 64, 64}, {"100-200", "header", 100, 200}, {"0", "header", 3072, 4096},
      {"", "header", 3072, 4096},  {"", "cookie", 2048, 3072},      {"", "body", 1000000, 1000000},
  };
  for (const auto& k : chunks) {
    Config d;
    d.UplinkChunkSize = k.text;
    d.UplinkDataPlacement = k.placement;
    auto r = d.GetNormalizedUplinkChunkSize();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Min, k.min) << k.text << " " << k.placement;
    EXPECT_EQ(r->Max, k.max) << k.text << " " << k.placement;
  }
  Config d;
  d.UplinkChunkSize = "z";
  EXPECT_EQ(d.GetNormalizedUplinkChunkSize().error().Message(),
            "invalid uplink-chunk-size: strconv.Atoi: parsing \"z\": invalid syntax");

  // The path gains a slash at both ends. The trailing one matters to the session and sequence
  // parts, which are appended straight after it.
  Config p;
  EXPECT_EQ(p.NormalizedPath(), "/");
  p.Path = "xhttp";
  EXPECT_EQ(p.NormalizedPath(), "/xhttp/");
  EXPECT_EQ(p.NormalizedMode(), "auto");
  EXPECT_EQ(p.GetNormalizedUplinkHTTPMethod(), "POST");
}

TEST(XhttpConfig, RefusesPlacementsThatLoseData) {
  Config c;
  EXPECT_TRUE(c.CheckPlacements());
  c.UplinkDataPlacement = "query";
  ASSERT_FALSE(c.CheckPlacements());
  EXPECT_TRUE(c.CheckPlacements().error().Message().starts_with("invalid uplink-data-placement"));
  // Cookie is accepted for the upload data, so what fails now is the padding: obfs mode is on and
  // no placement has been named for it.
  c.UplinkDataPlacement = "cookie";
  c.XPaddingObfsMode = true;
  ASSERT_FALSE(c.CheckPlacements());
  EXPECT_NE(c.CheckPlacements().error().Message().find("x-padding-placement"), std::string::npos);
  c.XPaddingPlacement = "header";
  EXPECT_NE(c.CheckPlacements().error().Message().find("x-padding-header"), std::string::npos);
  c.XPaddingHeader = "X-Pad";
  EXPECT_TRUE(c.CheckPlacements());
  // Each placement asks for its own field. The header name set above satisfies "header", but
  // "cookie" needs a key, so changing the placement alone makes a valid configuration invalid
  // again.
  c.XPaddingPlacement = "cookie";
  EXPECT_NE(c.CheckPlacements().error().Message().find("x-padding-key"), std::string::npos);
}

Request clientRequest(const std::string& url) {
  Request r;
  r.URL = boost::urls::url(url);
  return r;
}

// A server sees a target such as "/xhttp/abc/7" without scheme or host, hence the reference
// parser. Its result is a view into target; building a url from it copies the text, so the request
// may outlive the argument. The target must parse, as the result is dereferenced unchecked.
Request serverRequest(const std::string& target) {
  Request r;
  r.URL = boost::urls::url(*boost::urls::parse_uri_reference(target));
  return r;
}

TEST(XhttpDoze, PathPlacementRoundTrip) {
  Config c;
  c.Path = "xhttp";
  auto req = clientRequest("https://example.com" + c.NormalizedPath());
  ApplyDozeToRequest(c, req, "abc", "7");
  EXPECT_EQ(req.URL.path(), "/xhttp/abc/7");
  // The first part after the base path is the session and the second the sequence. Parts that are
  // absent come back empty and are no error, so the caller has to tell the three shapes apart.
  struct Case {
    std::string path, session, seq;
  } cases[] = {{"/xhttp/abc/7", "abc", "7"}, {"/xhttp/abc", "abc", ""}, {"/xhttp/", "", ""}};
  for (const auto& k : cases) {
    auto [s, q] = ExtractDozeFromRequest(c, serverRequest(k.path), "/xhttp/");
    EXPECT_EQ(s, k.session) << k.path;
    EXPECT_EQ(q, k.seq) << k.path;
  }
}

TEST(XhttpDoze, OtherPlacementsAndDefaultKeys) {
  Config c;
  c.SessionPlacement = "header";
  c.SeqPlacement = "query";
  // The URL already has a query, so the sequence must be added behind a=1 and not replace it. No
  // key is configured, which brings in the default names X-Session and x_seq.
  auto req = clientRequest("https://example.com/p/?a=1");
  ApplyDozeToRequest(c, req, "sid", "3");
  EXPECT_EQ(HeaderGet(req.Header, "X-Session"), "sid");
  EXPECT_EQ(req.URL.encoded_query(), "a=1&x_seq=3");
  auto [s, q] = ExtractDozeFromRequest(c, req, "/p/");
  EXPECT_EQ(s, "sid");
  EXPECT_EQ(q, "3");

  // Sequence in the path while the session is elsewhere: the first path part is the sequence.
  Config d;
  d.SessionPlacement = "cookie";
  auto r2 = clientRequest("https://example.com/p/");
  ApplyDozeToRequest(d, r2, "sid", "9");
  EXPECT_EQ(r2.URL.path(), "/p/9");
  EXPECT_EQ(HeaderGet(r2.Header, "Cookie"), "x_session=sid");
  auto [s2, q2] = ExtractDozeFromRequest(d, r2, "/p/");
  EXPECT_EQ(s2, "sid");
  EXPECT_EQ(q2, "9");
}

TEST(XhttpUplink, ChunksRoundTrip) {
  std::string payload;
  // 7 is odd, so i * 7 modulo 256 passes through all byte values, zero and those above 127
  // included, before it repeats. The payload is 1000 bytes, or 1334 characters in unpadded base64,
  // which at 100 a chunk needs at least 14 chunks.
  for (int i = 0; i < 1000; i++) payload += static_cast<char>(i * 7);
  auto chunks = UplinkChunks(payload, Range{64, 100});
  ASSERT_GT(chunks.size(), 1u);
  std::string joined;
  for (const auto& c : chunks) {
    EXPECT_LE(c.size(), 100u);
    // The chunks are pieces of one encoded text, so they are joined in order first and decoded as
    // a whole.
    joined += c;
  }
  EXPECT_EQ(joined.find('='), std::string::npos);
  EXPECT_EQ(DecodeUplinkChunks(joined), payload);
  EXPECT_TRUE(UplinkChunks("", Range{64, 64}).empty());
  EXPECT_EQ(UplinkHeaderName("data", 1), "Data-1");
  EXPECT_EQ(UplinkCookieName("data", 0), "data_0");
  EXPECT_EQ(UplinkHeaderName("", 0), "-0");
  // RFC 4648 section 5 alphabet, no padding.
  EXPECT_EQ(UplinkChunks("\xfb\xff", Range{64, 64}).front(), "-_8");
  // One character is too short for a byte, "=" is refused even inside the text, and "+" and "/"
  // belong to the standard alphabet. "AB" holds 12 bits, 000000 000001: after one byte the four
  // left over are 0001, and non-zero leftovers are refused.
  for (std::string bad : {"a", "ab=c", "a+b/", "AB"}) EXPECT_FALSE(DecodeUplinkChunks(bad)) << bad;
}

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(XhttpPadding, HuffmanEstimateMatchesIndependentEncoder) {
  for (const auto& v : kHuffmanVectors) EXPECT_EQ(HuffmanEstimate(unhex(v.hex)), v.estimate) << v.hex;
}

TEST(XhttpPadding, GenerateAndValidate) {
  EXPECT_EQ(GeneratePadding("repeat-x", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("repeat-x", 0), "");
  // An unknown method name is not an error: it falls back to the repeated X.
  EXPECT_EQ(GeneratePadding("nonsense", 3), "XXX");
  Config c;
  for (int i = 0; i < 50; i++) {
    int n = Range{100, 1000}.Rand();
    auto t = GeneratePadding("tokenish", n);
    ASSERT_FALSE(t.empty());
    // A tokenish padding is measured by its estimated Huffman length, not its character count. The
    // estimate may miss n by two even when n is 100 or 1000, and the token must still pass for 100
    // to 1000.
    EXPECT_LE(std::abs(HuffmanEstimate(t) - n), 2) << n;
    EXPECT_TRUE(IsPaddingValid(c, t, 100, 1000, "tokenish"));
    // The same text judged as repeat-x is measured by its plain size, so the answer can differ
    // between the two methods.
    EXPECT_EQ(IsPaddingValid(c, t, 100, 1000, "repeat-x"), t.size() >= 100 && t.size() <= 1000);
  }
  // Empty padding is refused even where the range starts at zero.
  EXPECT_FALSE(IsPaddingValid(c, "", 0, 10, "repeat-x"));
  EXPECT_TRUE(IsPaddingValid(c, std::string(100, 'X'), 0, 0, "repeat-x"));  // the configured range
  EXPECT_FALSE(IsPaddingValid(c, std::string(99, 'X'), 0, 0, "repeat-x"));
}

TEST(XhttpPadding, PlacementsAndExtraction) {
  Config off;
  // Obfs off: the Referer holds the URL with its query replaced.
  auto req = clientRequest("https://example.com/x/?a=b");
  ApplyXPaddingToRequest(req, 4, RequestPaddingPlace(off, req.URL.buffer()));
  EXPECT_EQ(HeaderGet(req.Header, "Referer"), "https://example.com/x/?x_padding=XXXX");
  EXPECT_EQ(ExtractXPaddingFromRequest(off, req, false), "XXXX");
  // No Referer: the request's own query.
  auto q = serverRequest("/x/?x_padding=XX");
  EXPECT_EQ(ExtractXPaddingFromRequest(off, q, false), "XX");

  http::Header resp;
  ApplyXPaddingToResponse(resp, 3, ResponsePaddingPlace(off));
  EXPECT_EQ(HeaderGet(resp, "X-Padding"), "XXX");

  // Each row sets just the fields its placement uses: header a field name, query and cookie a key,
  // queryInHeader both.
  struct Case {
    std::string placement, key, header;
  } cases[] = {{"header", "", "X-Pad"}, {"queryInHeader", "pad", "X-Ref"}, {"query", "pad", ""}, {"cookie", "pad", ""}};
  for (const auto& k : cases) {
    Config on;
    on.XPaddingObfsMode = true;
    on.XPaddingPlacement = k.placement;
    on.XPaddingKey = k.key;
    on.XPaddingHeader = k.header;
    auto r = clientRequest("https://example.com/x/");
    ApplyXPaddingToRequest(r, 6, RequestPaddingPlace(on, r.URL.buffer()));
    // The server sees the target only.
    Request s;
    // The target keeps path and query but drops scheme and host, so query padding travels in it,
    // while the other placements rely on the copied headers.
    s.URL = boost::urls::url(*boost::urls::parse_uri_reference(std::string(r.URL.encoded_target())));
    s.Header = r.Header;
    EXPECT_EQ(ExtractXPaddingFromRequest(on, s, true), "XXXXXX") << k.placement;
  }
  // A response in queryInHeader placement gets "?" + key + "=" + padding.
  Config on;
  on.XPaddingObfsMode = true;
  on.XPaddingPlacement = "queryInHeader";
  on.XPaddingKey = "k";
  on.XPaddingHeader = "X-Ref";
  http::Header h;
  ApplyXPaddingToResponse(h, 2, ResponsePaddingPlace(on));
  EXPECT_EQ(HeaderGet(h, "X-Ref"), "?k=XX");
  // Obfs mode with no placement places nothing.
  Config empty;
  empty.XPaddingObfsMode = true;
  auto r = clientRequest("https://example.com/x/");
  ApplyXPaddingToRequest(r, 6, RequestPaddingPlace(empty, r.URL.buffer()));
  EXPECT_TRUE(r.Header.empty());
  EXPECT_EQ(r.URL.encoded_query(), "");
}

// Serves as either half, one Close overriding that of both bases. Reads end at once and writes
// take everything, so the flag is all a test needs to look at.
struct FlagHalf final : ReadCloser, WriteCloser {
  bool closed = false;
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(net::ErrEOF()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Result<void> Close() override {
    closed = true;
    return {};
  }
};

TEST(XhttpConn, DeadlineClosesTheConnection) {
  asio::io_context io;
  auto w = std::make_shared<FlagHalf>();
  auto r = std::make_shared<FlagHalf>();
  int callbacks = 0;
  auto c = std::make_shared<Conn>(io.get_executor(), w, r, [&] { callbacks++; });
  // The io_context has not run yet, so a past deadline has to close within the call itself. A read
  // deadline takes the writer down too.
  ASSERT_TRUE(c->SetReadDeadline(Clock::now() - std::chrono::seconds(1)));
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(w->closed);
  EXPECT_TRUE(r->closed);
  // Clearing the deadline does not reopen a closed connection, and the further Close succeeds
  // without running the callback a second time.
  EXPECT_TRUE(c->SetDeadline(net::kNoDeadline));
  EXPECT_TRUE(c->Closed());
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(callbacks, 1);

  // A future deadline closes it when reached; clearing it first keeps it open.
  auto c2 = std::make_shared<Conn>(io.get_executor(), std::make_shared<FlagHalf>(), std::make_shared<FlagHalf>());
  ASSERT_TRUE(c2->SetDeadline(Clock::now() + std::chrono::milliseconds(20)));
  auto c3 = std::make_shared<Conn>(io.get_executor(), std::make_shared<FlagHalf>(), std::make_shared<FlagHalf>());
  ASSERT_TRUE(c3->SetDeadline(Clock::now() + std::chrono::milliseconds(20)));
  ASSERT_TRUE(c3->SetDeadline(net::kNoDeadline));
  // A reached deadline only posts the close, so nothing happens until poll runs it. An io_context
  // that runs out of work stops, and without restart later polls would return at once. The loop
  // gives up after about two seconds (200 times 10 ms).
  for (int i = 0; i < 200 && !c2->Closed(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.poll();
    io.restart();
  }
  EXPECT_TRUE(c2->Closed());
  EXPECT_FALSE(c3->Closed());
}

}  // namespace
}  // namespace vantorel::xhttp
