#include "dnsmsg/msg.h"
#include "dnsmsg/rdata_text.h"

#include <gtest/gtest.h>

namespace vantorel::dns {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// An answer with a question, a CNAME whose target is compressed, and two A records.
Msg sample() {
  Msg m;
  m.Hdr.Id = 0x1234;
  m.Hdr.Response = true;
  m.Hdr.RecursionAvailable = true;
  m.SetQuestion("www.Example.com", TypeA);
  std::vector<uint8_t> target;
  NameToWire("edge.example.com.", target);
  m.AddRR(m.Answer, "www.Example.com.", TypeCNAME, ClassINET, 300, target);
  m.AddRR(m.Answer, "edge.example.com.", TypeA, ClassINET, 60, bytes({1, 2, 3, 4}));
  m.AddRR(m.Answer, "edge.example.com.", TypeA, ClassINET, 120, bytes({5, 6, 7, 8}));
  return m;
}

TEST(Msg, RoundTripWithAndWithoutCompression) {
  Msg m = sample();
  for (bool compress : {false, true}) {
    std::vector<uint8_t> wire;
    ASSERT_EQ(m.Pack(wire, compress), nullptr);
    Msg back;
    ASSERT_EQ(back.Unpack(wire), nullptr) << compress;
    EXPECT_EQ(back.Hdr.Id, 0x1234);
    EXPECT_TRUE(back.Hdr.Response);
    EXPECT_TRUE(back.Hdr.RecursionDesired);
    ASSERT_EQ(back.Questions.size(), 1u);
    EXPECT_EQ(back.NameOf(back.Questions[0]), "www.Example.com.");  // case kept
    ASSERT_EQ(back.Answer.size(), 3u);
    EXPECT_EQ(back.Answer[1].Ttl, 60u);
    std::vector<uint8_t> again;
    ASSERT_EQ(back.Pack(again, compress), nullptr);
    EXPECT_EQ(again, wire);
  }
  std::vector<uint8_t> plain, packed;
  m.Pack(plain, false);
  m.Pack(packed, true);
  EXPECT_LT(packed.size(), plain.size());
}

// A name whose own labels repeat ("a.a.a") must not be compressed against its unfinished self: the
// walk would read past what was written (found by fuzzing).
TEST(Msg, RepeatedLabelsOfOneNameCompressSafely) {
  for (const char* name : {"a.a.a.", "www.e.www.e.com.", "x.x.", "ab.ab.ab.ab.example."}) {
    Msg m;
    m.SetQuestion(name, TypeA);
    m.AddRR(m.Answer, name, TypeA, ClassINET, 60, bytes({1, 2, 3, 4}));
    std::vector<uint8_t> wire;
    ASSERT_EQ(m.Pack(wire, true), nullptr) << name;
    Msg back;
    ASSERT_EQ(back.Unpack(wire), nullptr) << name;
    EXPECT_EQ(back.NameOf(back.Questions[0]), name);
    ASSERT_EQ(back.Answer.size(), 1u);
    EXPECT_EQ(back.NameOf(back.Answer[0]), name);
  }
  // Suffixes that differ only in case are not shared: each name reads back as it was written.
  Msg m;
  m.SetQuestion("www.example.com.", TypeA);
  m.AddRR(m.Answer, "edge.EXAMPLE.cOm.", TypeA, ClassINET, 60, bytes({1, 2, 3, 4}));
  std::vector<uint8_t> wire;
  ASSERT_EQ(m.Pack(wire, true), nullptr);
  Msg back;
  ASSERT_EQ(back.Unpack(wire), nullptr);
  EXPECT_EQ(back.NameOf(back.Answer[0]), "edge.EXAMPLE.cOm.");
}

TEST(Msg, CompressedNamesInsideRecordDataAreExpanded) {
  // Header, question "a.b." A IN, answer: name -> pointer to 12, CNAME, data "c" + pointer to 14 (b.).
  auto wire = bytes({0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0,  1, 'a', 1, 'b', 0,    0, 1,
                     0, 1, 0xc0, 12,   0, 5, 0, 1, 0, 0, 0, 10, 0, 4,   1, 'c', 0xc0, 14});
  Msg m;
  ASSERT_EQ(m.Unpack(wire), nullptr);
  ASSERT_EQ(m.Answer.size(), 1u);
  EXPECT_EQ(m.NameOf(m.Answer[0]), "a.b.");
  std::string target;
  const char* err = nullptr;
  auto data = m.DataOf(m.Answer[0]);
  ASSERT_NE(ReadName(data, 0, target, &err), 0u);
  EXPECT_EQ(target, "c.b.");
}

TEST(Msg, HostileInputIsRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"short header", bytes({0, 1, 0, 0})},
      {"pointer to itself", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1})},
      {"forward pointer", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 14, 0, 1, 0, 1})},
      {"two-pointer loop",
       bytes({0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 'a', 0xc0, 18, 0, 1, 0, 1, 0xc0, 12, 0, 1, 0, 1})},
      {"label past the end", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'})},
      {"reserved label type", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x41, 0, 0, 1, 0, 1})},
      {"question cut", bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"counts larger than data", bytes({0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 1, 0, 1})},
      {"data length past the end", bytes({0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1})},
      {"cname data with trailing bytes",
       bytes({0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 0, 7})},
  };
  for (const auto& c : cases) {
    Msg m;
    EXPECT_NE(m.Unpack(c.wire), nullptr) << c.what;
  }
  // A name of 90 labels of 3 bytes each is longer than 255 bytes on the wire.
  std::vector<uint8_t> longName = bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 90; i++) longName.insert(longName.end(), {2, 'a', 'b'});
  longName.insert(longName.end(), {0, 0, 1, 0, 1});
  Msg m;
  EXPECT_STREQ(m.Unpack(longName), "dns: name too long");
}

TEST(Msg, NamesWithOddBytesSurviveTheTextForm) {
  Msg m;
  auto wire = bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'a', '.', 0, 0, 0, 1, 0, 1});
  ASSERT_EQ(m.Unpack(wire), nullptr);
  EXPECT_EQ(m.NameOf(m.Questions[0]), "a\\.\\000.");
  std::vector<uint8_t> out;
  ASSERT_EQ(m.Pack(out), nullptr);
  EXPECT_EQ(out, wire);
  std::vector<uint8_t> w;
  EXPECT_FALSE(NameToWire("a..b", w));
  EXPECT_FALSE(NameToWire(std::string(64, 'x') + ".", w));
}

TEST(Msg, TruncateDropsFromTheEndAndKeepsOPT) {
  Msg m = sample();
  m.AddRR(m.Extra, ".", TypeOPT, 1232, 0, {});
  std::vector<uint8_t> full;
  m.Pack(full, true);
  m.Truncate(full.size() - 1);
  EXPECT_TRUE(m.Hdr.Truncated);
  EXPECT_EQ(m.Answer.size(), 2u);
  ASSERT_NE(m.OPT(), nullptr);
  std::vector<uint8_t> cut;
  m.Pack(cut, true);
  EXPECT_LE(cut.size(), full.size() - 1);
}

TEST(Msg, SVCBParameters) {
  // priority 1, target ".", alpn h2,h3, ipv4hint 1.2.3.4
  auto data = bytes({0, 1, 0, 0, 1, 0, 6, 2, 'h', '2', 2, 'h', '3', 0, 4, 0, 4, 1, 2, 3, 4});
  uint16_t prio = 0;
  std::vector<SVCBParam> params;
  ASSERT_TRUE(ParseSVCB(data, &prio, params));
  EXPECT_EQ(prio, 1);
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(ParseALPN(params[0].Value), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ(params[1].Key, SVCBIPv4Hint);
  data.pop_back();
  EXPECT_FALSE(ParseSVCB(data, &prio, params));
}

// Data a type cannot hold falls back to the generic form whole, never to a partial text; the
// well-formed forms are checked against dig's rendering of a real server's answers elsewhere.
TEST(Msg, RDataTextOfMalformedData) {
  struct Case {
    uint16_t type;
    std::vector<uint8_t> data;
    std::string want;
  } cases[] = {
      {TypeA, bytes({10, 0, 0}), "\\# 3 0A0000"},
      {TypeMX, bytes({0, 10, 4, 'm', 'a'}), "\\# 5 000A046D61"},                // name runs off the end
      {TypeMX, bytes({0, 10, 0, 1}), "\\# 4 000A0001"},                         // bytes after the name
      {TypeTXT, bytes({5, 'a', 'b'}), "\\# 3 056162"},                          // string longer than the data
      {TypeHTTPS, bytes({0, 1, 0, 0, 3, 0, 1, 80}), "\\# 8 0001000003000150"},  // port of one byte
      {TypeHTTPS, bytes({0, 1, 0, 0, 3, 0, 2, 1, 187, 0, 1, 0, 3, 2, 'h', '2'}),
       "\\# 16 0001000003000201BB00010003026832"},  // keys out of order
      {257, bytes({0, 0}), "\\# 2 0000"},           // CAA without a tag
      {TypeSOA, {}, "\\# 0"},
      {TypeTXT, {}, "\\# 0"},  // no character-string at all
      {65280, bytes({1, 2}), "\\# 2 0102"},
      {TypeTXT, bytes({3, 'a', '"', 200}), "\"a\\\"\\200\""},  // escapes, not a fault
  };
  for (const auto& c : cases) EXPECT_EQ(RDataText(c.type, c.data), c.want) << c.type;
}

TEST(Msg, Names) {
  EXPECT_EQ(TypeName(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeName(65280), "TYPE65280");
  EXPECT_TRUE(KnownType(65));
  EXPECT_FALSE(KnownType(65280));
  EXPECT_EQ(RcodeName(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeName(RcodeRefused), "REFUSED");
}

}  // namespace
}  // namespace vantorel::dns
