// HTTP/3 wire pieces against byte strings written from the RFCs: variable-length integers
// (RFC 9000 appendix A.1), QPACK header blocks (RFC 9204 appendix A and B), SETTINGS, frame
// limits, the message rules of RFC 9114 section 4, and capsules (RFC 9297).

#include <gtest/gtest.h>

#include "common/asio.h"
#include "common/net/pipe.h"
#include "tests/support/mem_conn.h"
#include "tests/support/net_util.h"
#include "transport/http3/capsule.h"
#include "transport/http3/conn.h"
#include "transport/http3/frames.h"
#include "transport/http3/qpack.h"

namespace vantorel::http3 {
namespace {

using net::nettest::RunTask;

// Skips everything that is not a hex digit, so the spaces in the test strings are free grouping.
// Digits are paired across those gaps, and an odd last digit is dropped: "0000 d1 d9" gives four
// bytes.
Bytes hex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives 0 for an error that carries no ProtocolError, so a row that expects a real code also fails
// when the error has the wrong type.
uint64_t codeOf(const Error& e) {
  auto* d = e.As<ProtocolError>();
  return d ? d->Code : 0;
}

TEST(Http3Wire, VarintsOfRFC9000) {
  struct {
    const char* wire;
    uint64_t value;
    bool minimal;
  } cases[] = {
      {"c2197c5eff14e88c", 151288809941952652ull, true},
      {"9d7f3e7d", 494878333, true},
      {"7bbd", 15293, true},
      {"25", 37, true},
      {"4025", 37, false},
  };
  // The top two bits of the first byte give the length: 7bbd starts with 01, so it takes two
  // bytes, and 0x7bbd without those bits is 0x3bbd = 15293.
  for (auto& c : cases) {
    auto wire = hex(c.wire);
    auto v = ReadVarint(wire);
    ASSERT_TRUE(v) << c.wire;
    EXPECT_EQ(v->first, c.value);
    EXPECT_EQ(v->second, wire.size());
    // Reading accepts longer forms than needed but writing picks the shortest. 37 fits in one
    // byte, so 4025 is read as 37 yet would be written as 25, and that row cannot be compared.
    if (c.minimal) {
      Bytes out;
      AppendVarint(out, c.value);
      EXPECT_EQ(out, wire) << c.wire;
    }
    // Any shorter prefix is incomplete, not a smaller number.
    EXPECT_FALSE(ReadVarint(std::span(wire).first(wire.size() - 1))) << c.wire;
  }
}

TEST(Http3Wire, QpackDecodesStaticTableAndLiterals) {
  // RFC 9204 B.1: a literal with a static name reference (:path=/index.html); A: the static
  // entries 17 (:method GET) and 25 (:status 200) as indexed field lines.
  auto b1 = DecodeFieldSection(hex("0000 510b 2f69 6e64 6578 2e68 746d 6c"));
  // After the two prefix bytes, 51 is the literal that takes its name from the static table, and
  // 0b announces the 11 characters of "/index.html".
  ASSERT_TRUE(b1) << b1.error().Message();
  ASSERT_EQ(b1->size(), 1u);
  EXPECT_EQ((*b1)[0].Name, ":path");
  EXPECT_EQ((*b1)[0].Value, "/index.html");

  // An indexed field line puts the static index in its low six bits: d1 is 0xc0 + 17 and d9 is
  // 0xc0 + 25, so one byte yields both name and value.
  auto idx = DecodeFieldSection(hex("0000 d1 d9"));
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->size(), 2u);
  EXPECT_EQ((*idx)[0].Name, ":method");
  EXPECT_EQ((*idx)[0].Value, "GET");
  EXPECT_EQ((*idx)[1].Name, ":status");
  EXPECT_EQ((*idx)[1].Value, "200");
}

TEST(Http3Wire, QpackRefusesWhatItCannotDecode) {
  struct {
    const char* name;
    Bytes block;
    uint64_t code;
  } cases[] = {
      // RFC 9204 B.2, stream 4: post-base references into a dynamic table we never allow.
      {"dynamic table", hex("0381 10 11"), QPACK_DECOMPRESSION_FAILED},
      {"truncated literal", hex("0000 510b 2f69 6e64"), QPACK_DECOMPRESSION_FAILED},
      {"static index out of range", hex("0000 ff 7f"), QPACK_DECOMPRESSION_FAILED},
      {"no prefix", {}, QPACK_DECOMPRESSION_FAILED},
  };
  // The truncated literal announces 11 bytes and brings 4. The index out of range is 63 + 127 =
  // 190, while the static table ends at 98. An empty block lacks even the two prefix bytes, so it
  // is an error and not an empty field list.
  for (auto& c : cases) {
    auto r = DecodeFieldSection(c.block);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.name;
  }
}

TEST(Http3Wire, QpackSectionLimit) {
  // 64 KiB counts name + value + 32 per field (RFC 9114 4.2.2), both ways.
  Headers big{{"x-a", std::string(kMaxFieldSectionSize - 3 - 32, 'a')}};
  // The value is 65536 - 3 - 32 = 65501 bytes long, so name, value and overhead add up to exactly
  // 65536: the limit itself is still allowed.
  auto ok = EncodeFieldSection(big);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], 0);  // Required Insert Count 0: no dynamic table
  EXPECT_EQ((*ok)[1], 0);
  auto back = DecodeFieldSection(*ok);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)[0].Value, big[0].Value);

  // One more byte makes 65537, the smallest size that must be refused.
  big[0].Value.push_back('a');
  EXPECT_FALSE(EncodeFieldSection(big));
  // A block whose fields decode beyond the limit: two literal fields of 33,000 bytes each,
  // written by hand (literal name "x", value length with a 7-bit prefix integer).
  Bytes block = hex("0000");
  for (int i = 0; i < 2; ++i) {
    Bytes f = hex("21 78");  // literal field line with literal name, name length 1: "x"
    // Value: H=0, length 33000 = 127 + 32873 -> 7f e9 80 02
    auto len = hex("7f e9 80 02");
    // The bytes after 7f carry seven bits each, lowest group first: 0x69 + 0 * 128 + 2 * 16384 =
    // 32873, and adding 127 gives 33000.
    f.insert(f.end(), len.begin(), len.end());
    f.insert(f.end(), 33000, 'v');
    block.insert(block.end(), f.begin(), f.end());
  }
  // Each field counts 1 + 33000 + 32 = 33033, so one alone would fit and only the sum of 66066
  // passes 65536. The count has to run over the whole section, not per field.
  auto r = DecodeFieldSection(block);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), H3_EXCESSIVE_LOAD);
}

TEST(Http3Wire, RequestFieldRules) {
  using H = Headers;
  struct {
    const char* name;
    H fields;
    bool ok;
  } cases[] = {
      {"GET", H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test"}, {":path", "/"}, {"accept", "x"}},
       true},
      {"CONNECT", H{{":method", "CONNECT"}, {":authority", "a.test:443"}}, true},
      {"extended CONNECT",
       H{{":method", "CONNECT"},
         {":protocol", "connect-ip"},
         {":scheme", "https"},
         {":authority", "a"},
         {":path", "/x"}},
       true},
      {"no method", H{{":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, false},
      {"empty path", H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", ""}}, false},
      {"no authority for https", H{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}}, false},
      {"host instead of authority", H{{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}}, true},
      {"duplicate path",
       H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {":path", "/"}}, false},
      {"pseudo after regular",
       H{{":method", "GET"}, {":scheme", "https"}, {"a", "b"}, {":authority", "a"}, {":path", "/"}}, false},
      {"unknown pseudo", H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {":x", "1"}},
       false},
      {"response pseudo", H{{":method", "GET"}, {":status", "200"}}, false},
      {"upper-case name",
       H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"Accept", "x"}}, false},
      {"connection field",
       H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"connection", "close"}},
       false},
      {"te other than trailers",
       H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"te", "gzip"}}, false},
      {"CR in value",
       H{{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}, {"a", "b\r\nc: d"}}, false},
      {"CONNECT with path", H{{":method", "CONNECT"}, {":authority", "a:1"}, {":path", "/"}}, false},
      {"CONNECT without authority", H{{":method", "CONNECT"}}, false},
      {":protocol on GET",
       H{{":method", "GET"}, {":protocol", "x"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}}, false},
      {"extended CONNECT without path",
       H{{":method", "CONNECT"}, {":protocol", "x"}, {":scheme", "https"}, {":authority", "a"}}, false},
  };
  for (auto& c : cases) {
    auto r = ParseRequestFields(c.fields);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(codeOf(r.error()), H3_MESSAGE_ERROR) << c.name;
    }
  }
  auto r = ParseRequestFields({{":method", "GET"}, {":scheme", "https"}, {":path", "/q"}, {"host", "h.test"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Authority, "h.test");
  EXPECT_EQ(r->Path, "/q");
}

TEST(Http3Wire, ResponseFieldRules) {
  struct {
    const char* name;
    Headers fields;
    // 0 can mark a refusal because the accepted rows expect 103 and 200. The status must be
    // exactly three digits, so "20" and "2x0" both fail, and an interim 103 parses like a final
    // status.
    int status;  // 0: refused
  } cases[] = {
      {"200", {{":status", "200"}, {"content-type", "a/b"}}, 200},
      {"103", {{":status", "103"}}, 103},
      {"missing", {{"content-type", "a/b"}}, 0},
      {"two digits", {{":status", "20"}}, 0},
      {"letters", {{":status", "2x0"}}, 0},
      {"twice", {{":status", "200"}, {":status", "204"}}, 0},
      {"request pseudo", {{":status", "200"}, {":path", "/"}}, 0},
      {"after regular", {{"a", "b"}, {":status", "200"}}, 0},
  };
  for (auto& c : cases) {
    auto r = ParseResponseFields(c.fields);
    EXPECT_EQ(r ? r->Status : 0, c.status) << c.name;
  }
}

TEST(Http3Wire, RequestFieldsWeSend) {
  Request get;
  get.Authority = "a.test";
  get.Path = "/dns-query?dns=AAAB";
  get.Header = {{"Accept", "application/dns-message"}, {"Connection", "keep-alive"}, {"User-Agent", ""}};
  auto f = RequestFields(get);
  ASSERT_TRUE(f);
  Headers want{{":method", "GET"},
               {":scheme", "https"},
               {":path", "/dns-query?dns=AAAB"},
               {":authority", "a.test"},
               {"accept", "application/dns-message"},
               {"user-agent", ""}};
  ASSERT_EQ(f->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*f)[i].Name, want[i].Name);
    EXPECT_EQ((*f)[i].Value, want[i].Value);
  }
  // What we send is what we accept.
  EXPECT_TRUE(ParseRequestFields(*f));

  Request ext;
  ext.Method = "CONNECT";
  ext.Protocol = "cf-connect-ip";
  ext.Authority = "b.test";
  ext.Path = "/.well-known/masque/ip/*/*/";
  auto e = RequestFields(ext);
  ASSERT_TRUE(e);
  auto back = ParseRequestFields(*e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Protocol, "cf-connect-ip");

  Request bad = get;
  bad.Path = "/a\r\nb";
  EXPECT_FALSE(RequestFields(bad));
  bad = get;
  bad.Protocol = "x";
  EXPECT_FALSE(RequestFields(bad));
}

TEST(Http3Wire, Settings) {
  // Ours, written out by hand: capacity 0, blocked streams 0, field section 65536 (4-byte
  // integer), extended CONNECT and H3_DATAGRAM, then the extra entry 0x276 = 1.
  auto ours = OurSettings(true, true, {{0x276, 1}});
  ASSERT_TRUE(ours);
  // The length byte 10 is 16: two bytes each for 01, 07, 08 and 33, five for 06 and three for
  // 4276. 65536 does not fit the 14 bits of a two-byte integer, hence 80010000.
  EXPECT_EQ(EncodeSettingsFrame(*ours), hex("04 10 01 00 07 00 06 80010000 08 01 33 01 4276 01"));
  auto client = OurSettings(false, false, {});
  ASSERT_TRUE(client);
  // With both flags off, entries 08 and 33 are left out rather than sent as 0, which leaves 2 + 2
  // + 5 = 9 bytes.
  EXPECT_EQ(EncodeSettingsFrame(*client), hex("04 09 01 00 07 00 06 80010000"));
  // Extra entries are checked like received ones: a reserved identifier or one that is already in
  // the list fails here instead of reaching the peer.
  EXPECT_FALSE(OurSettings(false, false, {{0x02, 1}}));  // HTTP/2's ENABLE_PUSH
  EXPECT_FALSE(OurSettings(false, true, {{0x33, 1}}));   // repeats H3_DATAGRAM

  struct {
    const char* name;
    const char* payload;
    uint64_t code;  // 0: accepted
  } cases[] = {
      {"empty", "", 0},
      {"datagram and grease", "33 01 4276 01 21 05", 0},
      {"duplicate", "06 10 06 20", H3_SETTINGS_ERROR},
      {"HTTP/2 setting", "03 05", H3_SETTINGS_ERROR},
      {"datagram value 2", "33 02", H3_SETTINGS_ERROR},
      {"connect value 2", "08 02", H3_SETTINGS_ERROR},
      {"identifier only", "06", H3_FRAME_ERROR},
      {"truncated value", "06 80 01", H3_FRAME_ERROR},
  };
  // Two kinds of failure are kept apart. Entries that parse but break a rule, such as identifier
  // 06 given twice, are H3_SETTINGS_ERROR; a payload that stops inside an entry is H3_FRAME_ERROR.
  // In the truncated value, 80 announces four bytes and only two are there.
  for (auto& c : cases) {
    auto r = ParseSettings(hex(c.payload));
    EXPECT_EQ(r ? 0 : codeOf(r.error()), c.code) << c.name;
  }
  // A setting the peer leaves out counts as off, as ExtendedConnect shows, and an identifier
  // without its own accessor can still be read through Get.
  auto s = ParseSettings(hex("33 01 4276 01"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Datagrams());
  EXPECT_FALSE(s->ExtendedConnect());
  EXPECT_EQ(s->Get(0x276), 1u);
}

TEST(Http3Wire, FrameLimitsBeforeThePayload) {
  struct {
    uint64_t type, length, code;
  } cases[] = {
      {kFrameHeaders, kMaxFieldSectionSize, 0},
      {kFrameHeaders, kMaxFieldSectionSize + 1, H3_EXCESSIVE_LOAD},
      {kFrameSettings, kMaxSettingsSize + 1, H3_EXCESSIVE_LOAD},
      {kFrameGoaway, 8, 0},
      {kFrameGoaway, 9, H3_FRAME_ERROR},
      {kFrameMaxPushID, 100, H3_FRAME_ERROR},
      {kFrameData, uint64_t{1} << 40, 0},  // streamed
      {0x21, uint64_t{1} << 40, 0},        // reserved: skipped
  };
  // Only type and length are passed in, so an oversized frame can be refused before any of its
  // payload is read. GOAWAY holds one integer of at most 8 bytes, so 9 cannot be right, whereas
  // DATA and reserved types may announce 2^40 bytes.
  for (auto& c : cases) {
    auto r = CheckFrameLength(c.type, c.length);
    EXPECT_EQ(r ? 0 : codeOf(r.error()), c.code) << c.type << " " << c.length;
  }
  // GOAWAY carries exactly one integer.
  EXPECT_EQ(ParseSingleVarint(hex("4004")).value_or(99), 4u);
  // The integer 4 ends after the first byte; the byte left over makes the payload invalid.
  EXPECT_FALSE(ParseSingleVarint(hex("04 00")));
  // 40 announces a two-byte integer and the second byte is missing.
  EXPECT_FALSE(ParseSingleVarint(hex("40")));
  EXPECT_EQ(EncodeSingleVarintFrame(kFrameGoaway, 8), hex("07 01 08"));
  // The length 4010 is a two-byte integer with the value 16. Size is the header's own length, one
  // byte of type plus two of length, and tells where the payload starts.
  auto h = ParseFrameHeader(hex("01 4010"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Type, kFrameHeaders);
  EXPECT_EQ(h->Length, 16u);
  EXPECT_EQ(h->Size, 3u);
  EXPECT_FALSE(ParseFrameHeader(hex("01 40")));
}

TEST(Http3Wire, DatagramCapsules) {
  // A 60-byte payload: 00 3c + payload; 100 bytes: 00 40 64 + payload.
  for (size_t n : {size_t{60}, size_t{100}}) {
    std::vector<uint8_t> payload(n, 0x45);
    std::vector<uint8_t> out;
    AppendCapsule(out, kCapsuleDatagram, payload);
    // Lengths up to 63 fit in one byte, so 60 is 3c. 100 needs two bytes, 40 64, and the two sizes
    // thus cover both header forms.
    Bytes head = n == 60 ? hex("00 3c") : hex("00 40 64");
    ASSERT_EQ(out.size(), head.size() + n);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), out.begin()));
    auto p = ParseCapsule(out);
    // There are two levels of result: the outer one fails for a capsule that must be refused, the
    // inner one is empty when more bytes are needed. A reader goes on reading only in the second
    // case.
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->second, out.size());
    EXPECT_EQ((*p)->first.Value, payload);
    // Every prefix is incomplete.
    auto part = ParseCapsule(std::span(out).first(out.size() - 1));
    ASSERT_TRUE(part);
    EXPECT_FALSE(*part);
  }
  // 80010001 is a four-byte integer, 0x10001 = 65537. This must be an error and not "incomplete",
  // or a reader would go on buffering for a capsule it will not accept.
  auto huge = ParseCapsule(hex("00 80 01 00 01"));
  EXPECT_FALSE(huge);  // 65537 bytes announced: refused before it arrives
}

TEST(Http3Wire, CapsuleReaderSkipsOtherTypes) {
  asio::io_context io;
  auto [a, b] = net::Pipe(io.get_executor(), io.get_executor());
  std::vector<uint8_t> wire;
  AppendCapsule(wire, 0x01, std::vector<uint8_t>(70000, 1));  // unknown and longer than the bound
  AppendCapsule(wire, kCapsuleDatagram, std::vector<uint8_t>{1, 2, 3});
  AppendCapsule(wire, 0x4e, {});
  AppendCapsule(wire, kCapsuleDatagram, std::vector<uint8_t>(19, 9));
  wire.push_back(0x00);  // the start of a capsule that never ends
  RunTask(io, [&, a = a, b = b]() -> Task<> {
    asio::co_spawn(
        io,
        [a = a, wire]() -> Task<> {
          co_await a->Write(std::as_bytes(std::span(wire)));
          (void)a->CloseWrite();
          (void)a->Close();
        },
        asio::detached);
    CapsuleReader r(b);
    auto d1 = co_await r.NextDatagram();
    CO_ASSERT_TRUE(d1);
    EXPECT_EQ(*d1, (std::vector<uint8_t>{1, 2, 3}));
    auto d2 = co_await r.NextDatagram();
    CO_ASSERT_TRUE(d2);
    EXPECT_EQ(d2->size(), 19u);
    auto d3 = co_await r.NextDatagram();
    EXPECT_FALSE(d3);
    if (!d3) {
      EXPECT_FALSE(d3.error().Is(net::ErrEOF()));
    }
  });
}

// The frame reader over a stream that hands out its bytes in pieces of every size: a stream type,
// a frame far larger than one read, a skipped frame, raw bytes after them, and the clean end; then
// a stream that ends inside a frame.
TEST(Http3Wire, FrameReaderAcrossReads) {
  Bytes wire;
  AppendVarint(wire, 0x21);
  std::string big(150000, 0), tail(70000, 0);
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = char(i * 13 + 1);
  AppendFrameHeader(wire, 0x1, big.size());
  wire.insert(wire.end(), big.begin(), big.end());
  AppendFrameHeader(wire, 0x0, 5);
  wire.insert(wire.end(), {'s', 'k', 'i', 'p', '!'});
  AppendFrameHeader(wire, 0x0, tail.size());
  wire.insert(wire.end(), tail.begin(), tail.end());
  for (size_t step : {size_t(1), size_t(7), size_t(4095), size_t(4096), size_t(65537), SIZE_MAX}) {
    SCOPED_TRACE(step);
    asio::io_context io;
    auto conn = std::make_shared<transporttest::MemConn>(io.get_executor());
    conn->input.assign(wire.begin(), wire.end());
    conn->readStep = step;
    FrameReader r(conn);
    bool done = RunTask(io, [&]() -> Task<bool> {
      auto type = co_await r.NextVarint();
      EXPECT_TRUE(type && *type && **type == 0x21);
      auto h = co_await r.NextHeader();
      if (!h || !*h) co_return false;
      EXPECT_EQ((*h)->Length, big.size());
      auto payload = co_await r.ReadPayload(big.size());
      if (!payload) co_return false;
      EXPECT_TRUE(std::string(payload->begin(), payload->end()) == big);
      h = co_await r.NextHeader();
      if (!h || !*h) co_return false;
      if (!co_await r.Skip((*h)->Length)) co_return false;
      h = co_await r.NextHeader();
      if (!h || !*h || (*h)->Length != tail.size()) co_return false;
      std::string got;
      std::vector<std::byte> b(3000);
      while (got.size() < tail.size()) {
        auto n = co_await r.ReadSome(b, tail.size() - got.size());
        if (!n) co_return false;
        got.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      EXPECT_TRUE(got == tail);
      auto end = co_await r.NextHeader();
      co_return end && !*end;
    });
    EXPECT_TRUE(done);
  }

  asio::io_context io;
  auto conn = std::make_shared<transporttest::MemConn>(io.get_executor());
  conn->input.assign(wire.begin(), wire.begin() + 20000);
  conn->readStep = 1000;
  FrameReader r(conn);
  auto cut = RunTask(io, [&]() -> Task<Result<Bytes>> {
    (void)co_await r.NextVarint();
    (void)co_await r.NextHeader();
    co_return co_await r.ReadPayload(big.size());
  });
  ASSERT_FALSE(cut);
  EXPECT_EQ(codeOf(cut.error()), H3_FRAME_ERROR);
}

}  // namespace
}  // namespace vantorel::http3
