/*
 * Pins down how YAML and JSON texts resolve to trees, how trees are written back, and how maps
 * behave past their index threshold. Trees are compared directly, where the kind counts as well as
 * the number, or through ToJSON, whose output also shows insertion order. Many error cases compare
 * the whole message, line number included, so a change of wording fails them. The ASSERT checks
 * stop a test before it dereferences a Result that holds no value or reads the error of one that
 * does.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/structure/value.h"

namespace vantorel::structure {
namespace {

// Places the scalar as the value of a one-key map, so the empty string is tested as a missing
// value. On failure a text stands in, and the caller's comparison can still run.
Value scalarOf(const std::string& yamlScalar) {
  auto v = FromYAML("k: " + yamlScalar);
  EXPECT_TRUE(v) << yamlScalar << ": " << (v ? "" : v.error().Message());
  return v ? *v->Get("k") : Value("<error>");
}

TEST(ValueYAMLTest, PlainScalarsResolveQuotedStayText) {
  // Some rows sit on a boundary. 0777 is octal, 7*64 + 7*8 + 7 = 511, while 08 has a non-octal
  // digit and reads as decimal. Twenty nines overflow uint64_t and become a real number; the hex
  // row overflows too, but is no real number either and stays text.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Row {
    std::string in;
    Value want;
  } rows[] = {
      {"~", Value()},
      {"null", Value()},
      {"NULL", Value()},
      {"", Value()},
      {"true", Value(true)},
      {"False", Value(false)},
      {"yes", Value("yes")},  // not a truth value in the core schema
      {"443", Value(443)},
      {"-17", Value(-17)},
      {"+5", Value(5)},
      {"0x1bb", Value(443)},
      {"0o17", Value(15)},
      {"0b101", Value(5)},
      {"0777", Value(511)},
      {"08", Value(8)},
      {"-9223372036854775808", Value(kMin)},
      {"18446744073709551615", Value(std::numeric_limits<uint64_t>::max())},
      {"99999999999999999999", Value(1e20)},
      {"0xfffffffffffffffff", Value("0xfffffffffffffffff")},
      {"1_000", Value("1_000")},
      {"1.5", Value(1.5)},
      {".5", Value(0.5)},
      {"1e3", Value(1000.0)},
      {"-.inf", Value(-std::numeric_limits<double>::infinity())},
      {"1.2.3", Value("1.2.3")},
      {"1e", Value("1e")},
      {"'443'", Value("443")},
      {"\"true\"", Value("true")},
      {"'~'", Value("~")},
      {"!!str 12", Value("12")},
      {"!!float 3", Value(3.0)},
      {"!!binary aGVs bG8=", Value("hello")},
      {"!custom 12", Value("12")},
      {"2001:db8::1", Value("2001:db8::1")},
  };
  for (const auto& row : rows) EXPECT_EQ(scalarOf(row.in), row.want) << row.in;
  // NaN is unequal to itself, so it cannot be a row in the table.
  Value nan = scalarOf(".nan");
  ASSERT_NE(nan.If<double>(), nullptr);
  EXPECT_TRUE(std::isnan(*nan.If<double>()));
  // Without the tag this word would resolve to text; an explicit !!int has to convert or fail.
  auto bad = FromYAML("k: !!int twelve");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "yaml: line 1: cannot decode \"twelve\" as !!int");
}

TEST(ValueYAMLTest, MapsKeepOrderMergeAndRefuseRepeatedKeys) {
  // In proxy, *b brings type, port 1 and cipher; *m then adds only udp, as port is taken. The
  // later port: 3 replaces the value in place, so port stays between type and cipher.
  auto v = FromYAML(R"(
base: &b {type: ss, port: 1, cipher: x}
more: &m {udp: true, port: 2}
proxy:
  name: a
  <<: [*b, *m]
  port: 3
list: [1, {x: y}, [2]]
)");
  ASSERT_TRUE(v) << v.error().Message();
  auto json = ToJSON(*v);
  ASSERT_TRUE(json);
  // Explicit keys beat merged ones wherever they stand; earlier merged maps beat later ones.
  EXPECT_EQ(*json, R"({"base":{"type":"ss","port":1,"cipher":"x"},"more":{"udp":true,"port":2},)"
                   R"("proxy":{"name":"a","type":"ss","port":3,"cipher":"x","udp":true},"list":[1,{"x":"y"},[2]]})");
  EXPECT_EQ(*ToJSON(*v->Get("proxy"), true), R"({"cipher":"x","name":"a","port":3,"type":"ss","udp":true})");

  struct Bad {
    std::string text, err;
  } bad[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined"},
      {"a: [1\n", "yaml: line 2: end of sequence flow not found"},
      {"? [1]\n: x\n", "yaml: line 1: mapping key must be a scalar"},
      {"x: {<<: 5}\n", "yaml: line 1: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& b : bad) {
    auto r = FromYAML(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.err) << b.text;
  }
}

// Profiles are read by ReadYAML: a document cut short fails instead of reading as a shorter one,
// and the structural faults keep the texts profiles have always given.
TEST(ValueYAMLTest, ReadYAMLRefusesBrokenDocumentsWithClearTexts) {
  // The two alias rows differ in state: nowhere was never defined, while x is known but its list
  // is still open when the alias comes.
  struct Case {
    std::string text, err;
  } cases[] = {
      {"proxies: []\nrules: [MATCH,DIRECT]\npro", "yaml: line 4: could not find expected ':'"},
      {"a: [1\n", "yaml: line 2: end of sequence flow not found"},
      {"a: {b: 1\n", "yaml: line 2: end of map flow not found"},
      {"a: \"open\n", "yaml: line 2: illegal EOF in scalar"},
      {"a: b: c\n", "yaml: line 1: illegal map value"},
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined"},
      {"a: *nowhere\n", "yaml: line 1: the referenced anchor is not defined"},
      {"a: &x [*x]\n", "yaml: line 1: alias refers to a node that is not complete"},
      {"a: \"\xff\"\n", "yaml: line 1: invalid leading UTF-8 octet"},
  };
  for (const auto& c : cases) {
    auto r = ReadYAML(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.err) << c.text;
  }
  // Only the first document is read; anchors may be redefined and merged.
  auto ok = ReadYAML("a: &x 1\nb: &x {k: v}\nc: {<<: *x, j: w}\n---\nbroken: [\n");
  // By the time c merges x, the name stands for the map under b, not the earlier 1. The unclosed
  // list in the second document does no harm because reading stops at the first document's end.
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ToJSON(*ok), R"({"a":1,"b":{"k":"v"},"c":{"k":"v","j":"w"}})");
}

TEST(ValueYAMLTest, AliasesCannotBlowUpOrLoop) {
  // Each level doubles the tree: 2^40 nodes if expanded.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; i++) bomb += fmt::format("a{}: &a{} [*a{}, *a{}]\n", i, i, i - 1, i - 1);
  auto r = FromYAML(bomb);
  // The text is 897 bytes, so the budget is 897*64 + 1 MiB = 1105984 bytes. At 32 bytes or more
  // per node, conversion stops before 34562 nodes are passed.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("document too large after expanding aliases"), std::string::npos);
  // An anchor used inside its own node.
  auto loop = FromYAML("a: &a [*a]\n");
  // The depth limit is met before the budget here: about a thousand nested lists at 32 bytes each
  // cost far less than 1 MiB.
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("exceeded max depth"), std::string::npos);
  // Ordinary reuse is fine.
  auto ok = FromYAML("a: &a {k: v}\nb: [*a, *a]\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ToJSON(*ok), R"({"a":{"k":"v"},"b":[{"k":"v"},{"k":"v"}]})");
}

TEST(ValueJSONTest, NumbersKeepTheirKindAndTextRoundTrips) {
  auto v = FromJSON(R"({"i":-3,"u":18446744073709551615,"f":1.5,"e":1e21,"s":"x\u00e9\n","n":null,"b":[true]})");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Get("i")->Kind(), ValueKind::Int);
  EXPECT_EQ(v->Get("u")->Kind(), ValueKind::Uint);
  EXPECT_EQ(v->Get("f")->Kind(), ValueKind::Float);
  EXPECT_TRUE(v->Get("n")->IsNull());
  // The escaped é comes back as its two raw UTF-8 bytes, while the newline is escaped again.
  EXPECT_EQ(*ToJSON(*v),
            "{\"i\":-3,\"u\":18446744073709551615,\"f\":1.5,\"e\":1e+21,\"s\":\"x\xc3\xa9\\n\",\"n\":null,"
            "\"b\":[true]}");
  EXPECT_EQ(*FromJSON(*ToJSON(*v)), *v);

  auto bad = FromJSON(R"({"a":)");
  ASSERT_FALSE(bad);
  // Only the prefix is checked, as the rest of the message comes from the JSON library.
  EXPECT_EQ(bad.error().Message().rfind("json: ", 0), 0u);
  EXPECT_FALSE(FromJSON(std::string(200, '[') + std::string(200, ']')));  // nesting is bounded

  // Control bytes are escaped and invalid UTF-8 is replaced, so the output is always JSON.
  Value odd(std::string("a\x01\"\\\xff\xc0\xaf\xed\xa0\x80z\xf0\x9f\x98\x80", 15));
  // The six replacements are one for FF, two for the overlong C0 AF and three for the surrogate ED
  // A0 80. The valid four-byte character passes unchanged.
  EXPECT_EQ(*ToJSON(odd), "\"a\\u0001\\\"\\\\\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffdz\xf0\x9f\x98\x80\"");
  EXPECT_FALSE(ToJSON(Value(std::numeric_limits<double>::quiet_NaN())));
}

TEST(ValueMapTest, LargeMapsStayOrderedAndIndexed) {
  ValueMap m;
  // Keys go in from k99 down to k0, so key kN stands at position 99 - N and insertion order cannot
  // be mistaken for sorted order.
  for (int i = 0; i < 100; i++) m.Set("k" + std::to_string(99 - i), Value(i));
  EXPECT_FALSE(m.Insert("k5", Value(0)));
  m.Set("k5", Value("new"));
  EXPECT_EQ(m.Size(), 100u);
  EXPECT_EQ(m.At(0).first, "k99");
  EXPECT_EQ(*m.Find("k5"), Value("new"));
  // The copy has to build an index of its own; finding k0 at the last position goes through it.
  ValueMap copy = m;
  EXPECT_EQ(copy.IndexOf("k0"), 99);
  EXPECT_EQ(copy, m);
}

}  // namespace
}  // namespace vantorel::structure
