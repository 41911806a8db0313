#include <gtest/gtest.h>

#include <limits>

#include "common/structure/structure.h"

namespace vantorel::structure::test {

// A text-form enumeration, as the engine's mode types are.
enum class Stack : int32_t { GVisor = 0, System = 1, Mixed = 2 };
// Matching is exact and case-sensitive, so "System" fails and s keeps its old value. The decoder
// puts this error's message after its own prefix, giving "cannot parse 'stack' as Stack: invalid
// tun stack".
Result<void> UnmarshalText(Stack& s, std::string_view text) {
  if (text == "gvisor") {
    s = Stack::GVisor;
  } else if (text == "system") {
    s = Stack::System;
  } else if (text == "mixed") {
    s = Stack::Mixed;
  } else {
    return Fail(Error::New("invalid tun stack"));
  }
  return {};
}
// Found beside Stack by argument-dependent lookup, which makes Stack a TextMarshaler. writeJSON
// tests for that before it tests for an enumeration, so JSON shows "system" and not 1.
std::string MarshalText(const Stack& s) {
  switch (s) {
    case Stack::GVisor: return "gvisor";
    case Stack::System: return "system";
    case Stack::Mixed: return "mixed";
  }
  // Reached when s holds a number that is no enumerator, which the fixed int32_t base allows, as
  // in static_cast<Stack>(7).
  return "unknown";
}

struct Scalars {
  bool b = false;
  int8_t i8 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint16_t port = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string s;
  Value any;
  std::vector<uint8_t> key;
  std::vector<std::string> alpn;
  // GVisor is 0, so isEmptyValue counts it as empty and JSON leaves it out. A row meant to show a
  // decoded stack has to use one of the other values.
  Stack stack = Stack::GVisor;
};
VANTOREL_RECORD(
    Scalars, (b, R"(t:"b,omitempty" json:"b,omitempty")")(i8, R"(t:"i8,omitempty" json:"i8,omitempty")")(
                 i32, R"(t:"i32,omitempty" json:"i32,omitempty")")(i64, R"(t:"i64,omitempty" json:"i64,omitempty")")(
                 port, R"(t:"port,omitempty" json:"port,omitempty")")(u64, R"(t:"u64,omitempty" json:"u64,omitempty")")(
                 f32, R"(t:"f32,omitempty" json:"f32,omitempty")")(f64, R"(t:"f64,omitempty" json:"f64,omitempty")")(
                 s, R"(t:"s,omitempty" json:"s,omitempty")")(any, R"(t:"any,omitempty" json:"any,omitempty")")(
                 key, R"(t:"key,omitempty" json:"key,omitempty")")(alpn, R"(t:"alpn,omitempty" json:"alpn,omitempty")")(
                 stack, R"(t:"stack,omitempty" json:"stack,omitempty")"))

// Decodes {key: v} into fresh Scalars; gives the record's JSON or the error text.
std::string decodeOne(const Decoder& d, const std::string& key, Value v) {
  Scalars s;
  auto r = d.Decode(Value(ValueMap{{key, std::move(v)}}), &s);
  // The "error: " prefix keeps a failure from being mistaken for a JSON text. The partly filled
  // record is dropped here, so the table says nothing about what a failed decode leaves behind.
  if (!r) return "error: " + r.error().Message();
  return JSONString(s);
}

TEST(DecoderTest, WeakTypingTable) {
  Decoder weak({.tagName = "t", .weaklyTyped = true});
  constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
  struct Row {
    std::string key;
    Value in;
    std::string want;
  } rows[] = {
      // integers: numbers, texts with base prefixes, and range checks
      {"port", Value("443"), R"({"port":443})"},
      {"port", Value("0x1bb"), R"({"port":443})"},
      {"port", Value("0o10"), R"({"port":8})"},
      {"port", Value("010"), R"({"port":8})"},
      {"port", Value("0b11"), R"({"port":3})"},
      {"port", Value("1_000"), R"({"port":1000})"},
      {"port", Value(443.9), R"({"port":443})"},
      {"port", Value(uint64_t{8080}), R"({"port":8080})"},
      {"port", Value("https"), R"(error: cannot parse 'port' as int: parsing "https": invalid syntax)"},
      {"port", Value("1__0"), R"(error: cannot parse 'port' as int: parsing "1__0": invalid syntax)"},
      {"port", Value("+5"), R"(error: cannot parse 'port' as int: parsing "+5": invalid syntax)"},
      {"port", Value("70000"), R"(error: cannot parse 'port' as int: parsing "70000": value out of range)"},
      {"port", Value(70000), "error: 'port' value 70000 is out of range for type 'uint16'"},
      {"port", Value(-1), "error: 'port' value -1 is out of range for type 'uint16'"},
      {"port", Value(-0.5), R"({})"},
      {"port", Value(true), "error: 'port' expected type 'uint16', got unconvertible type 'bool'"},
      {"i8", Value(-128), R"({"i8":-128})"},
      {"i8", Value(-129), "error: 'i8' value -129 is out of range for type 'int8'"},
      {"i8", Value("-0x80"), R"({"i8":-128})"},
      {"i8", Value(128.0), "error: 'i8' value 128 is out of range for type 'int8'"},
      {"i64", Value(kU64Max), "error: 'i64' value 18446744073709551615 is out of range for type 'int64'"},
      {"i64", Value(1e19), "error: 'i64' value 1e+19 is out of range for type 'int64'"},
      {"i64", Value(std::numeric_limits<double>::quiet_NaN()),
       "error: 'i64' value nan is out of range for type 'int64'"},
      {"u64", Value(kU64Max), R"({"u64":18446744073709551615})"},
      {"u64", Value("18446744073709551616"),
       R"(error: cannot parse 'u64' as int: parsing "18446744073709551616": value out of range)"},
      {"i32", Value(ValueMap{}), "error: 'i32' expected type 'int32', got unconvertible type 'map[string]any'"},
      // truth values: numbers yes, texts no
      {"b", Value(1), R"({"b":true})"},
      {"b", Value(uint64_t{2}), R"({"b":true})"},
      {"b", Value("true"), "error: 'b' expected type 'bool', got unconvertible type 'string'"},
      {"b", Value(1.0), "error: 'b' expected type 'bool', got unconvertible type 'float64'"},
      // texts: numbers in decimal, reals in exponent form, truth values refused
      {"s", Value(8080), R"({"s":"8080"})"},
      {"s", Value(-7), R"({"s":"-7"})"},
      {"s", Value(kU64Max), R"({"s":"18446744073709551615"})"},
      {"s", Value(1.5), R"({"s":"1.5E+00"})"},
      {"s", Value(1e21), R"({"s":"1E+21"})"},
      {"s", Value(0.000123), R"({"s":"1.23E-04"})"},
      {"s", Value(false), "error: 's' expected type 'string', got unconvertible type 'bool'"},
      {"s", Value(Value::List{Value("a")}), "error: 's' expected type 'string', got unconvertible type '[]any'"},
      // reals
      {"f64", Value("1.25"), R"({"f64":1.25})"},
      {"f64", Value(7), R"({"f64":7})"},
      {"f64", Value("1e400"), R"(error: cannot parse 'f64' as int: parsing "1e400": value out of range)"},
      {"f64", Value("seven"), R"(error: cannot parse 'f64' as int: parsing "seven": invalid syntax)"},
      {"f32", Value(1e40), "error: 'f32' value 1e+40 is out of range for type 'float32'"},
      {"f32", Value(0.5), R"({"f32":0.5})"},
      // any value: the input unchanged
      {"any", Value(ValueMap{{"k", Value(Value::List{Value(1), Value("x")})}}), R"({"any":{"k":[1,"x"]}})"},
      // lists: a single value is not a list; a text into bytes is Base64
      {"alpn", Value("h2"), "error: 'alpn' is not a slice"},
      {"alpn", Value(Value::List{Value("h2"), Value(11)}), R"({"alpn":["h2","11"]})"},
      {"alpn", Value(Value::List{Value("h2"), Value(true)}),
       "error: 'alpn[1]' expected type 'string', got unconvertible type 'bool'"},
      {"key", Value("aGVsbG8="), R"({"key":"aGVsbG8="})"},
      {"key", Value("aGVsbG8"), "error: try decode 'key' by base64 error: illegal base64 data at input byte 7"},
      {"key", Value("aGV!bG8="), "error: try decode 'key' by base64 error: illegal base64 data at input byte 3"},
      {"key", Value(Value::List{Value(104), Value(105)}), R"({"key":"aGk="})"},
      {"key", Value(Value::List{Value(256)}), "error: 'key[0]' value 256 is out of range for type 'uint8'"},
      // text types: the input's text goes to UnmarshalText; what has no text is decoded by kind
      {"stack", Value("system"), R"({"stack":"system"})"},
      {"stack", Value("System"), "error: cannot parse 'stack' as Stack: invalid tun stack"},
      {"stack", Value(2), "error: cannot parse 'stack' as Stack: invalid tun stack"},
      {"stack", Value(true), "error: 'stack' expected type 'int32', got unconvertible type 'bool'"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decodeOne(weak, row.key, row.in), row.want) << row.key << " <- " << *ToJSON(row.in);
  }

  // Without weak typing only the exact kinds (and unsigned or real numbers into reals) pass.
  Decoder strict({.tagName = "t", .weaklyTyped = false});
  EXPECT_EQ(decodeOne(strict, "port", Value("443")),
            "error: 'port' expected type 'uint16', got unconvertible type 'string'");
  EXPECT_EQ(decodeOne(strict, "i32", Value(uint64_t{1})),
            "error: 'i32' expected type 'int32', got unconvertible type 'uint64'");
  EXPECT_EQ(decodeOne(strict, "s", Value(1)), "error: 's' expected type 'string', got unconvertible type 'int64'");
  EXPECT_EQ(decodeOne(strict, "b", Value(1)), "error: 'b' expected type 'bool', got unconvertible type 'int64'");
  EXPECT_EQ(decodeOne(strict, "f64", Value(uint64_t{3})), R"({"f64":3})");
  EXPECT_EQ(decodeOne(strict, "stack", Value(1)), R"({"stack":"system"})");
  EXPECT_EQ(decodeOne(strict, "alpn", Value(Value::List{Value("a"), Value()})), "error: 'alpn[1]' can not be null");
  EXPECT_EQ(decodeOne(weak, "alpn", Value(Value::List{Value("a"), Value()})), R"({"alpn":["a",""]})");
}

// ---- records shaped like the engine's proxy options ----

struct BasicOption {
  bool tfo = false;
  std::string interfaceName;
  int32_t routingMark = 0;
};
VANTOREL_RECORD(BasicOption, (tfo, R"(proxy:"tfo,omitempty" group:"tfo,omitempty" json:"tfo,omitempty")")(
                                 interfaceName, R"(proxy:"interface-name,omitempty" json:"interface-name,omitempty")")(
                                 routingMark, R"(proxy:"routing-mark,omitempty" json:"routing-mark,omitempty")"))

struct Limit {
  uint64_t afterBytes = 0;
  uint64_t bytesPerSec = 0;
};
VANTOREL_RECORD(Limit,
                (afterBytes, R"(proxy:"after-bytes,omitempty")")(bytesPerSec, R"(proxy:"bytes-per-sec,omitempty")"))

struct Reality {
  std::string publicKey;
  std::vector<std::string> shortID;
  std::optional<Limit> limit;
};
VANTOREL_RECORD(Reality, (publicKey, R"(proxy:"public-key" json:"public-key")")(
                             shortID, R"(proxy:"short-id,omitempty" json:"short-id,omitempty")")(
                             limit, R"(proxy:"limit,omitempty" json:"limit,omitempty")"))

struct ProxyOption : BasicOption {
  std::string name;
  std::string server;
  uint16_t port = 0;
  bool skipCertVerify = false;
  std::optional<std::vector<std::string>> alpn;  // absent and empty differ
  std::map<std::string, std::string> headers;
  std::optional<Reality> reality;
  std::string udpOverTCP = "preset";
  std::string internal;  // never read
};
VANTOREL_RECORD_DERIVED(
    ProxyOption, (BasicOption),
    (name, R"(proxy:"name" group:"name" json:"name")")(server, R"(proxy:"server" group:"server" json:"server")")(
        port, R"(proxy:"port,omitempty" json:"port")")(
        skipCertVerify,
        R"(proxy:"skip-cert-verify,omitempty" group:"skip-cert-verify,omitempty" json:"skip-cert-verify,omitempty")")(
        alpn,
        R"(proxy:"alpn,omitempty" json:"alpn,omitempty")")(headers,
                                                           R"(proxy:"headers,omitempty" json:"headers,omitempty")")(
        reality, R"(proxy:"reality-opts,omitempty" json:"reality-opts,omitempty")")(
        udpOverTCP, R"(proxy:"udp-over-tcp,omitempty" json:"udp-over-tcp")")(internal, R"(proxy:"-" json:"-")"))

// One record read by two decoders, each through its own tags.
struct GroupOption {
  std::string name;
  bool skipCertVerify = false;
};
VANTOREL_RECORD(GroupOption,
                (name, R"(group:"name" proxy:"name")")(
                    skipCertVerify, R"(group:"skip-cert-verify,omitempty" proxy:"skip-cert-verify,omitempty")"))

const Decoder& proxyDecoder() {
  // Built on the first call and shared by the tests after that; the returned reference stays valid
  // because the object is static. The rewriter lets skip_cert_verify in a map meet the tag key
  // skip-cert-verify.
  static const Decoder d({.tagName = "proxy", .weaklyTyped = true, .keyRewriter = &UnderscoreToHyphen});
  return d;
}
const Decoder& groupDecoder() {
  static const Decoder d({.tagName = "group", .weaklyTyped = true});
  return d;
}

// A parse failure marks the test as failed but does not stop it. The caller then gets a null
// Value, which Decode accepts without touching the record, so later checks may fail as a
// consequence of the bad text.
Value yaml(std::string_view text) {
  auto v = FromYAML(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().Message());
  return v ? *v : Value();
}

// An empty result means success. The record is passed in by reference so that a test can preset it
// beforehand and inspect what was stored even when the decode failed.
template <class T>
std::string decodeErr(const Decoder& d, std::string_view text, T& out) {
  auto r = d.Decode(yaml(text), &out);
  return r ? "" : r.error().Message();
}

TEST(DecoderTest, KeysRewriterCaseAndUnset) {
  ProxyOption p;
  // The text '0x1bb' is 1*256 + 11*16 + 11 = 443. The key "extra" matches no field and ProxyOption
  // has no remain member, so it is ignored without an error.
  EXPECT_EQ(decodeErr(proxyDecoder(),
                      "{Name: a, SERVER: h, port: '0x1bb', skip_cert_verify: true, Interface_Name: en0, extra: 1}", p),
            "");
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.server, "h");
  EXPECT_EQ(p.port, 443);
  EXPECT_TRUE(p.skipCertVerify);
  EXPECT_EQ(p.interfaceName, "en0");  // embedded record's field, rewritten and case-folded
  EXPECT_EQ(p.udpOverTCP, "preset");

  // Without a rewriter "_" is not "-": the key is not found, the field keeps its zero value.
  GroupOption g, viaProxy;
  // The decode succeeds because the field is omitempty: a key that fails to match is silent unless
  // the field is required.
  EXPECT_EQ(decodeErr(groupDecoder(), "{name: a, skip_cert_verify: true}", g), "");
  EXPECT_FALSE(g.skipCertVerify);
  EXPECT_EQ(decodeErr(proxyDecoder(), "{name: a, skip_cert_verify: true}", viaProxy), "");
  EXPECT_TRUE(viaProxy.skipCertVerify);
  // A field with no tag under the decoder's tag name is read under its own name, and required.
  GroupOption unnamed;
  // "SkipCertVerify" is the name FieldName makes from skipCertVerify. The own name of the other
  // field is "Name", which the key "name" still meets because case is ignored. The quotes are
  // empty because the top-level record has no path.
  EXPECT_EQ(decodeErr(Decoder({.tagName = "other"}), "{name: a}", unnamed), "'' has unset fields: SkipCertVerify");
  EXPECT_EQ(unnamed.name, "a");

  // Required keys: the rewritten keys, sorted; null counts as present and keeps the preset.
  ProxyOption m;
  EXPECT_EQ(decodeErr(proxyDecoder(), "{port: 1}", m), "'' has unset fields: name, server");
  ProxyOption n;
  n.server = "kept";
  // Both ~ and null are YAML nulls. server is a required key, yet null satisfies the check and
  // leaves "kept" untouched.
  EXPECT_EQ(decodeErr(proxyDecoder(), "{name: a, server: ~, udp-over-tcp: null}", n), "");
  EXPECT_EQ(n.server, "kept");
  EXPECT_EQ(n.udpOverTCP, "preset");

  // "-" is never read, even when the map has the key.
  ProxyOption dash;
  // Neither the member's own name nor a literal "-" key reaches the field, and neither is
  // reported.
  EXPECT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b, internal: x, '-': y}", dash), "");
  EXPECT_EQ(dash.internal, "");

  // A missing or null map leaves the record alone; a target that is no pointer is refused.
  ProxyOption keep;
  keep.name = "x";
  EXPECT_TRUE(proxyDecoder().Decode(Value(), &keep));
  EXPECT_EQ(keep.name, "x");
  // The cast gives Decode its record type while the pointer stays null. The null pointer is
  // answered with an error even though the map is empty.
  EXPECT_EQ(proxyDecoder().Decode(Value(ValueMap{}), static_cast<ProxyOption*>(nullptr)).error().Message(),
            "decode must recive a ptr struct");
  EXPECT_EQ(proxyDecoder().Decode(Value("x"), &keep).error().Message(), "'' expected a map, got 'string'");
}

TEST(DecoderTest, ErrorPathsAndCollection) {
  // Every error of the record is collected: the outer record's own fields first, then the
  // embedded record's, then the missing keys.
  ProxyOption p;
  EXPECT_EQ(decodeErr(proxyDecoder(),
                      "{server: h, routing-mark: lots, port: https, alpn: [h2, [x]],"
                      " reality-opts: {short-id: [abc]}}",
                      p),
            "cannot parse 'port' as int: parsing \"https\": invalid syntax,"
            "'alpn[1]' expected type 'string', got unconvertible type '[]any',"
            "'reality-opts' has unset fields: public-key,"
            "cannot parse 'routing-mark' as int: parsing \"lots\": invalid syntax,"
            "'' has unset fields: name");
  EXPECT_EQ(p.server, "h");  // what decoded stays

  // Map entries: a bad or null entry is left out and reported; the others are stored.
  ProxyOption h;
  EXPECT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b, headers: {Host: x, X-N: 7, X-Null: ~, X-L: [1]}}", h),
            "filed headers[X-Null] invalid,'headers[X-L]' expected type 'string', got unconvertible type '[]any'");
  EXPECT_EQ(h.headers, (std::map<std::string, std::string>{{"Host", "x"}, {"X-N", "7"}}));
  ProxyOption hm;
  EXPECT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b, headers: [x]}", hm),
            "'headers' expected a map, got 'slice'");

  // Nested records report their path joined with ".".
  ProxyOption r;
  EXPECT_EQ(
      decodeErr(proxyDecoder(), "{name: a, server: b, reality-opts: {public-key: k, limit: {after-bytes: -5}}}", r),
      "'reality-opts.limit.after-bytes' value -5 is out of range for type 'uint64'");
}

TEST(DecoderTest, AbsentNullAndEmptyLists) {
  ProxyOption absent, null, empty, filled;
  ASSERT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b}", absent), "");
  ASSERT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b, alpn: ~}", null), "");
  ASSERT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b, alpn: []}", empty), "");
  ASSERT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b, alpn: [h2]}", filled), "");
  EXPECT_FALSE(absent.alpn.has_value());
  EXPECT_FALSE(null.alpn.has_value());
  // This must be an ASSERT: the next line dereferences the optional, which is undefined when it
  // holds nothing.
  ASSERT_TRUE(empty.alpn.has_value());
  EXPECT_TRUE(empty.alpn->empty());
  EXPECT_EQ(filled.alpn, std::vector<std::string>{"h2"});

  // A decoded list replaces the preset one; a null keeps it.
  ProxyOption preset;
  // Two old items against one new one: appending or overwriting by index would leave "old1" or
  // "old2" in the list.
  preset.alpn = std::vector<std::string>{"old1", "old2"};
  ASSERT_EQ(decodeErr(proxyDecoder(), "{name: a, server: b, alpn: [new]}", preset), "");
  EXPECT_EQ(preset.alpn, std::vector<std::string>{"new"});
}

// Squash by tag, squash misuse, and the remain field.
struct Plugin {
  // Required, and since Plugin is squashed, a missing mode is reported as a missing key of the
  // outer record.
  std::string mode;
  std::string host;
};
VANTOREL_RECORD(Plugin, (mode, R"(obfs:"mode")")(host, R"(obfs:"host,omitempty")"))

struct PluginOption {
  std::string name;
  Plugin plugin;
  // A string cannot be squashed. The tag is wrong deliberately, so that decoding this record
  // reports the misuse.
  std::string notRecord;
  std::map<std::string, Value> rest;
};
VANTOREL_RECORD(PluginOption, (name, R"(obfs:"name,omitempty")")(plugin, R"(obfs:",squash")")(
                                  notRecord, R"(obfs:",squash")")(rest, R"(obfs:",remain,squash")"))

TEST(DecoderTest, SquashAndRemain) {
  Decoder d({.tagName = "obfs", .weaklyTyped = true});
  PluginOption o;
  auto r = d.Decode(yaml("{name: n, mode: tls, host: h.example, extra: 1, more: {k: v}}"), &o);
  // Failure is expected because of notRecord. Decoding goes on past that error, so the other
  // fields can still be checked below.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "NotRecord: unsupported type for squash: string");
  EXPECT_EQ(o.plugin.mode, "tls");  // the squashed record is read from the same map
  EXPECT_EQ(o.plugin.host, "h.example");
  // Of the five keys, name goes to the outer record and mode and host to the squashed one. Keys
  // used by a squashed record count as used, which leaves extra and more.
  EXPECT_EQ(o.rest.size(), 2u);  // keys no other field used
  EXPECT_EQ(o.rest["extra"], Value(1));
  EXPECT_EQ(o.rest["more"], Value(ValueMap{{"k", Value("v")}}));

  // Errors of the squashed record come after the outer ones, its missing keys with the outer's.
  PluginOption m;
  // The misuse comes first although notRecord is declared after name. The path before "has unset
  // fields: mode" is empty, since squashing adds no level.
  EXPECT_EQ(d.Decode(yaml("{name: [x]}"), &m).error().Message(),
            "NotRecord: unsupported type for squash: string,"
            "'name' expected type 'string', got unconvertible type '[]any',"
            "'' has unset fields: mode");
}

TEST(DecoderTest, MapDestinationsAndTopLevelMaps) {
  Decoder d({.tagName = "t", .weaklyTyped = true});
  // "keep" shows that decoding into a map adds to what is there, while a decoded list replaces the
  // old one. '0x50' is 5*16 = 80.
  std::map<std::string, uint16_t> ports{{"keep", 1}};
  EXPECT_TRUE(d.Decode(yaml("{a: 80, b: '0x50'}"), &ports));
  EXPECT_EQ(ports, (std::map<std::string, uint16_t>{{"keep", 1}, {"a", 80}, {"b", 80}}));
  // Keys are decoded too: into integers, weakly.
  std::map<int32_t, std::string> byNumber;
  // A bad key is reported with the key in brackets as its path, and its entry is left out while
  // the good entry is stored.
  EXPECT_EQ(d.Decode(yaml("{1: a, x: b}"), &byNumber).error().Message(),
            "cannot parse '[x]' as int: parsing \"x\": invalid syntax");
  EXPECT_EQ(byNumber, (std::map<int32_t, std::string>{{1, "a"}}));
  ValueMap raw;
  // Even a map of raw values does not take a top-level null: the entry is reported and dropped.
  EXPECT_EQ(d.Decode(yaml("{a: 1, b: ~}"), &raw).error().Message(), "filed [b] invalid");
  EXPECT_EQ(raw, (ValueMap{{"a", Value(1)}}));
}

TEST(DecoderTest, YAMLAndJSONGiveTheSameRecord) {
  const char* yamlText = R"(
name: "hk-01"
server: hk.example.com
port: 443
skip-cert-verify: true
alpn: [h2, http/1.1]
headers: {Host: cdn.example.com, X-Id: 7}
reality-opts:
  public-key: pk
  short-id: ["0a1b"]
  limit: {after-bytes: 1024, bytes-per-sec: 2.0}
routing-mark: 0x1f
)";
  // The same settings in different spellings, so equality rests on decoding: port is a quoted
  // text, the headers are in another order, 0x1f is given as 31 (16 + 15), and 2.0 as 2.
  const char* jsonText = R"({"name":"hk-01","server":"hk.example.com","port":"443","skip-cert-verify":true,
    "alpn":["h2","http/1.1"],"headers":{"X-Id":7,"Host":"cdn.example.com"},
    "reality-opts":{"public-key":"pk","short-id":["0a1b"],"limit":{"after-bytes":1024,"bytes-per-sec":2}},
    "routing-mark":31})";
  auto fromJSON = FromJSON(jsonText);
  // Has to stop the test on failure, because *fromJSON is read further down.
  ASSERT_TRUE(fromJSON) << fromJSON.error().Message();
  ProxyOption a, b;
  ASSERT_TRUE(proxyDecoder().Decode(yaml(yamlText), &a));
  ASSERT_TRUE(proxyDecoder().Decode(*fromJSON, &b));
  EXPECT_TRUE(JSONEqual(a, b));
  // Base fields first and inline; omitempty drops empty ones; nested records always written;
  // map entries sorted; fields without a JSON key go under their own name.
  EXPECT_EQ(JSONString(a),
            R"({"routing-mark":31,"name":"hk-01","server":"hk.example.com","port":443,"skip-cert-verify":true,)"
            R"("alpn":["h2","http/1.1"],"headers":{"Host":"cdn.example.com","X-Id":"7"},)"
            R"("reality-opts":{"public-key":"pk","short-id":["0a1b"],)"
            R"("limit":{"AfterBytes":1024,"BytesPerSec":2}},"udp-over-tcp":"preset"})");
  // Changing one list item proves that the comparison above can also come out false.
  b.alpn->push_back("h3");
  EXPECT_FALSE(JSONEqual(a, b));
}

TEST(DecoderTest, JSONOfRawValuesIsSortedAndRealsMustBeFinite) {
  Scalars x, y;
  // The two maps hold the same entries inserted in opposite order at both levels, so equal texts
  // require sorting in nested maps too. The inner null is written as null: omitempty looks only at
  // the field itself.
  x.any = Value(ValueMap{{"b", Value(1)}, {"a", Value(ValueMap{{"d", Value()}, {"c", Value(2.5)}})}});
  y.any = Value(ValueMap{{"a", Value(ValueMap{{"c", Value(2.5)}, {"d", Value()}})}, {"b", Value(1)}});
  EXPECT_EQ(JSONString(x), R"({"any":{"a":{"c":2.5,"d":null},"b":1}})");
  EXPECT_TRUE(JSONEqual(x, y));
  // Infinity differs from 0, so omitempty does not drop it and writeJSON reaches its finite check.
  // MarshalJSON then returns the error without the text begun so far, and JSONString turns that
  // into "".
  x.f64 = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(MarshalJSON(x));
  EXPECT_EQ(JSONString(x), "");
}

}  // namespace vantorel::structure::test
