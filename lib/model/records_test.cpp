/*
 * Checks, with GoogleTest, the value behaviour of the app's records: equality and hashing, text
 * forms, time stamps, JSON reading and writing, and traffic units. Each test builds its own
 * records and compares them with literal expectations, so a changed output format, key name or
 * exception type shows up here. Time-dependent tests fix their surroundings first, by setting the
 * TZ variable or by creating a FakeClock before any sample is taken. JSON input for the record
 * tests comes from the library's reader through a small helper, while the last tests exercise the
 * app's own reader and writer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <unordered_set>

#include <boost/json.hpp>

#include "model/config.h"
#include "model/exchange_records.h"
#include "model/state_records.h"
#include "model/traffic.h"
#include "model/values.h"
#include "model/zelvo_config.h"
#include "runtime/clock.h"
#include "runtime/errors.h"

namespace vantorel::app {
namespace {

// Uses the Boost.JSON reader, not parseJsonText, so the record tests do not depend on the reader
// tested at the end.
boost::json::value parse(const char* text) { return boost::json::parse(text); }

// Equal records must also have equal hashes, or hashed containers would miss them. Both halves are
// therefore checked for each kind of field that could break the rule.
TEST(Records, EqualityAndHash) {
  Profile a;
  a.id = "1";
  a.selectedMap = {{"g1", "p1"}, {"g2", "p2"}};
  a.unfoldSet = {"x", "y"};
  Profile b = a;
  b.selectedMap = {{"g2", "p2"}, {"g1", "p1"}};
  b.unfoldSet = {"y", "x"};
  EXPECT_EQ(a, b);  // map and set order do not count
  EXPECT_EQ(a.hash(), b.hash());

  // Reversing the default list gives the same entries in another order. The check relies on the
  // default list not reading the same both ways.
  NetworkProps n1, n2;
  n2.bypassDomain = {n1.bypassDomain.rbegin(), n1.bypassDomain.rend()};
  EXPECT_NE(n1, n2);  // list order does

  // Built separately with equal contents, so the nested Proxy list has to be compared and hashed
  // by value.
  Group g1{.type = GroupType::Selector, .all = {Proxy{.name = "a", .type = "ss"}}, .name = "G"};
  Group g2{.type = GroupType::Selector, .all = {Proxy{.name = "a", .type = "ss"}}, .name = "G"};
  EXPECT_EQ(g1, g2);
  EXPECT_EQ(std::hash<Group>{}(g1), std::hash<Group>{}(g2));

  // 0.0 and -0.0 compare equal but differ in their bits, so a hash taken from the raw bits would
  // break the rule.
  WindowProps w1{.width = 0.0}, w2{.width = -0.0};
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(w1.hash(), w2.hash());

  // Decoded JSON data compares by content, whatever the key order.
  Action x{.method = ActionMethod::getTraffic, .data = parse(R"({"a": 1, "b": [true]})"), .id = "i"};
  Action y{.method = ActionMethod::getTraffic, .data = parse(R"({"b": [true], "a": 1})"), .id = "i"};
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.hash(), y.hash());

  // The engine settings inside the update parameters compare by identity.
  auto e1 = std::make_shared<const ZelvoConfig>();
  // Two allocations with equal contents: comparing the shared pointers sees two objects, and the
  // records match only once both hold e1.
  auto e2 = std::make_shared<const ZelvoConfig>();
  UpdateConfigParams u1{.profileId = "p", .config = e1}, u2{.profileId = "p", .config = e2};
  EXPECT_NE(u1, u2);
  u2.config = e1;
  EXPECT_EQ(u1, u2);
  EXPECT_EQ(u1.hash(), u2.hash());

  // Equal records find each other in hashed containers.
  std::unordered_set<Profile> set{a};
  // The lookup succeeds only if b has a's hash and also equals it, even though its map and set
  // were filled in another order.
  EXPECT_TRUE(set.contains(b));
}

// Pins the exact text of toString(): doubles keep a decimal part, absent values read null, an
// empty string leaves nothing after the colon, and the DAV text leaves out the password. The
// Profile date is one day plus 1500 microseconds after the epoch, hence 1970-01-02 and the
// fraction .001500.
TEST(Records, TextForms) {
  const std::pair<std::string, std::string> cases[] = {
      {WindowProps{}.toString(), "WindowProps(width: 1000.0, height: 680.0, top: null, left: null)"},
      {WindowProps{.width = 0.5, .top = 12}.toString(),
       "WindowProps(width: 0.5, height: 680.0, top: 12.0, left: null)"},
      {Tun{}.toString(), "Tun(enable: false, device: VantorelApp, stack: TunStack.gvisor, dnsHijack: [any:53])"},
      {DAV{.uri = "https://dav", .user = "me", .password = "s3cret"}.toString(),
       "DAV(uri: https://dav, user: me, fileName: backup.zip)"},
      {HotKeyAction{.action = HotAction::mode, .key = 65, .modifiers = {KeyboardModifier::alt}}.toString(),
       "HotKeyAction(action: HotAction.mode, key: 65, modifiers: {KeyboardModifier.alt})"},
      {ProxiesStyle{.iconMap = {{"a", "b"}}}.toString(),
       "ProxiesStyle(type: ProxiesType.tab, sortType: ProxiesSortType.none, layout: ProxiesLayout.standard, "
       "iconStyle: ProxiesIconStyle.standard, cardType: ProxyCardType.expand, iconMap: {a: b})"},
      {AppMessage{.type = AppMessageType::delay, .data = parse(R"({"name": "n", "value": [1, 2.5, null]})")}.toString(),
       "AppMessage(type: AppMessageType.delay, data: {name: n, value: [1, 2.5, null]})"},
      {Profile{
           .id = "1", .lastUpdateDate = DateTime{86'400'000'000 + 1500, true}, .autoUpdateDuration = Duration::days(1)}
           .toString(),
       "Profile(id: 1, label: null, currentGroupName: null, url: , lastUpdateDate: 1970-01-02 00:00:00.001500Z, "
       "autoUpdateDuration: 24:00:00.000000, subscriptionInfo: null, autoUpdate: true, selectedMap: {}, "
       "unfoldSet: {}, isUpdating: false)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Records, TimeStamps) {
  // Local times need a known zone; tzset() makes the C library take up the new TZ value before the
  // first conversion.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 1714564800 is noon UTC on 2024-05-01. With an offset of +02:00, 14:00 is the same instant, and
  // so is 20:00 local time at UTC+8. A date alone means local midnight, which is 16:00 UTC on the
  // day before: 1714492800.
  const std::pair<const char*, DateTime> reads[] = {
      {"2024-05-01T12:00:00.000Z", {1714564800'000000, true}},
      {"2024-05-01T12:00:00.123456Z", {1714564800'123456, true}},
      {"2024-05-01T14:00:00+02:00", {1714564800'000000, true}},
      {"2024-05-01T20:00:00", {1714564800'000000, false}},  // local: UTC+8
      {"2024-05-01 20:00", {1714564800'000000, false}},
      {"2024-05-01", {1714492800'000000, false}},
  };
  for (const auto& [text, want] : reads) EXPECT_EQ(DateTime::parseIso(text), want) << text;
  // In turn: no digits, no number, month 13, a 'T' without an hour, a point without fraction
  // digits, and text left over after the zone.
  for (const char* bad : {"", "soon", "2024-13-01", "2024-05-01T", "2024-05-01T12:00:00.Z", "2024-05-01T12:00:00Zx"})
    EXPECT_THROW(DateTime::parseIso(bad), FormatError) << bad;
  // Milliseconds are always written; three more digits follow only when the microseconds do not
  // fill whole milliseconds.
  EXPECT_EQ((DateTime{1714564800'000000, true}).toIso(), "2024-05-01T12:00:00.000Z");
  EXPECT_EQ((DateTime{1714564800'000001, true}).toIso(), "2024-05-01T12:00:00.000001Z");
  EXPECT_EQ((DateTime{1714564800'120000, false}).toIso(), "2024-05-01T20:00:00.120");
  // The same instant marked UTC and marked local counts as two different values.
  EXPECT_NE((DateTime{0, true}), (DateTime{0, false}));
  // What an offset pushes past year 9999, or before year 0, still reads back.
  for (const char* edge : {"9999-12-31T23:59:59-23:59", "-0005-01-01T00:00:00Z", "0000-01-01T00:00:00+01:00"}) {
    // The first becomes 10000-01-01T23:58:59Z, with a five-digit year, and the last becomes
    // -0001-12-31T23:00:00Z. The reader must accept both forms again.
    DateTime t = DateTime::parseIso(edge);
    EXPECT_EQ(DateTime::parseIso(t.toIso()), t) << edge << " -> " << t.toIso();
  }
  unsetenv("TZ");
  tzset();
}

TEST(Records, ExchangeReaders) {
  // Only the type and name are given, which shows the defaults: an empty icon, no proxies, and
  // hidden left unset rather than false.
  Group g = Group::fromJson(parse(R"({"type": "Selector", "name": "G"})"));
  EXPECT_EQ(g.icon, "");
  EXPECT_TRUE(g.all.empty());
  EXPECT_EQ(g.hidden, std::nullopt);
  // The type name is case-sensitive. An unknown enum name gives ArgumentError, while a missing
  // name or a list element of the wrong kind gives TypeError.
  EXPECT_THROW(Group::fromJson(parse(R"({"type": "selector", "name": "G"})")), ArgumentError);
  EXPECT_THROW(Group::fromJson(parse(R"({"type": "Selector"})")), TypeError);
  EXPECT_THROW(Group::fromJson(parse(R"({"type": "Selector", "name": "G", "all": ["a"]})")), TypeError);

  auto provider = ExternalProvider::fromJson(parse(
      R"({"name": "p", "type": "Proxy", "count": 3.7, "vehicle-type": "HTTP", "update-at": "2024-05-01T12:00:00Z",
          "subscription-info": {"Upload": 5}})"));
  // A fractional count is cut to 3 here, unlike the traffic counters, which refuse fractions.
  EXPECT_EQ(provider.count, 3);
  EXPECT_EQ(provider.subscriptionInfo, (SubscriptionInfo{.upload = 5}));
  // The info is read under "Upload" but written under "upload", so reading the written form back
  // finds no known key and yields zeros.
  EXPECT_EQ(toJsonText(provider.toJson().at("subscription-info")), R"({"upload":5,"download":0,"total":0,"expire":0})");
  EXPECT_EQ(ExternalProvider::fromJson(provider.toJson()).subscriptionInfo,
            (SubscriptionInfo{}));  // the core's keys only
  // Without "update-at" the provider is refused; the date has no default.
  EXPECT_THROW(
      ExternalProvider::fromJson(parse(R"({"name": "p", "type": "Proxy", "count": 1, "vehicle-type": "HTTP"})")),
      TypeError);

  Connection c = Connection::fromJson(parse(
      R"({"id": "c", "upload": 1.5, "download": 7, "start": "2024-05-01T12:00:00.000Z", "chains": ["a"],
          "metadata": {"uid": 0, "network": "tcp", "sourceIP": "", "sourcePort": "1", "destinationIP": "",
                       "destinationPort": "2", "host": "h", "process": "", "remoteDestination": ""}})"));
  // The counters keep the kind of number they were read as: 1.5 stays a fraction and 7 gets no
  // decimal part.
  EXPECT_EQ(toJsonText(c.upload), "1.5");
  EXPECT_EQ(toJsonText(c.download), "7");
  EXPECT_THROW(
      Connection::fromJson(parse(R"({"id": "c", "start": "2024-05-01T12:00:00Z", "chains": [], "metadata": {}})")),
      TypeError);

  // An explicit null id is accepted and is written back as null, not dropped. A missing method is
  // an error.
  ActionResult r = ActionResult::fromJson(parse(R"({"id": null, "method": "getTraffic", "data": "{}"})"));
  EXPECT_EQ(r.method, ActionMethod::getTraffic);
  EXPECT_EQ(r.id, std::nullopt);
  EXPECT_EQ(toJsonText(r.toJson()), R"({"method":"getTraffic","data":"{}","id":null})");
  EXPECT_THROW(ActionResult::fromJson(parse(R"({"data": 1})")), ArgumentError);
  // Data that was never set is still written, as null, and the default value goes under the
  // hyphenated key.
  EXPECT_EQ(toJsonText(Action{.method = ActionMethod::initZelvo, .defaultValue = false, .id = "x"}.toJson()),
            R"({"method":"initZelvo","data":null,"default-value":false,"id":"x"})");
}

// A unit starts only above its limit: 1024 bytes stay "1024" B, and 1025 become "1.00" KB. The two
// decimals show that the amount is not whole, as with 5 GB plus one byte, which gives "5.00".
TEST(Traffic, UnitValues) {
  struct Case {
    std::int64_t bytes;
    const char* value;
    TrafficUnit unit;
  };
  const Case cases[] = {
      {0, "0", TrafficUnit::B},
      {1024, "1024", TrafficUnit::B},
      {1025, "1.00", TrafficUnit::KB},
      {1536, "1.50", TrafficUnit::KB},
      {1048576, "1024", TrafficUnit::KB},
      {1048577, "1.00", TrafficUnit::MB},
      {1073741824, "1024", TrafficUnit::MB},
      {1099511627777, "1.00", TrafficUnit::TB},
      {5 * 1073741824LL + 1, "5.00", TrafficUnit::GB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toUnitValue(TrafficValue{c.bytes}), (UnitValue{c.value, c.unit})) << c.bytes;
  }
  EXPECT_EQ(TrafficValue{1024}.toString(), "1024B");
  EXPECT_EQ(TrafficValue{1048576}.toString(), "1024KB");
  EXPECT_EQ(TrafficValue{512}.toString(), "512B");
}

TEST(Traffic, SamplesAndLogLines) {
  // Must exist before the first sample, because creation times are compared with this clock, which
  // moves only through advance().
  FakeClock fake;
  Traffic a = Traffic::fromJson(parse("{}"));
  EXPECT_EQ(a.up.value, 0);
  // Null counts as absent and gives 0, but a fraction or a number in quotes is refused.
  EXPECT_EQ(Traffic::fromJson(parse(R"({"up": null, "down": 3})")).down.value, 3);
  EXPECT_THROW(Traffic::fromJson(parse(R"({"up": 1.5})")), TypeError);
  EXPECT_THROW(Traffic::fromJson(parse(R"({"up": "1"})")), TypeError);
  EXPECT_EQ(a.createdAt, fake.nowMicros() / 1000);

  Traffic b(1536, 512);
  EXPECT_EQ(b.toString(), "1.50KB↑ 512B↓;");
  fake.advance(std::chrono::milliseconds(1));
  Traffic c(1536, 512);
  EXPECT_NE(b, c);  // another millisecond, another sample
  EXPECT_EQ(b, b);
  EXPECT_EQ(lastTrafficOrZero({b, c}), c);
  // An empty list gives a fresh zero sample, stamped with the clock's present time.
  EXPECT_EQ(lastTrafficOrZero({}).createdAt, fake.nowMicros() / 1000);

  Log l = Log::fromJson(parse(R"({"LogLevel": "info"})"));
  EXPECT_EQ(l.payload, std::nullopt);
  // Exact equality works because the fake clock stands still between the reading and this call.
  EXPECT_EQ(l.dateTime, DateTime::now());
  EXPECT_FALSE(l.dateTime.utc);
  EXPECT_THROW(Log::fromJson(parse(R"({"Payload": "x"})")), ArgumentError);
}

// Whole doubles keep ".0" so that they read back as doubles, and the sign of -0.0 survives. An
// exponent already marks a double, so 1e+21 gets no suffix. NaN has no JSON form and throws.
TEST(Json, NumberWriting) {
  const std::pair<boost::json::value, const char*> cases[] = {
      {1000.0, "1000.0"}, {0.5, "0.5"}, {-0.0, "-0.0"},
      {1e21, "1e+21"},    {42, "42"},   {boost::json::value("a\"\n\x01"), R"("a\"\n\u0001")"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(toJsonText(v), text);
  EXPECT_THROW(toJsonText(boost::json::value(std::nan(""))), ArgumentError);
}

// Numbers read back exactly as written, also where the JSON library's own reading is a unit in the
// last place off (many digits, large exponents); the rest of the reader is the library's.
TEST(Json, NumbersReadBackExactly) {
  // The first is read as 1.0011111110000001e+128 by the library, one unit too high.
  for (const char* text : {"100111111100000000000000000000000000000000000000000000000000000000000000000000000000000"
                           "000000000000000000000004099276460824344803.5",
                           "1.7976931348623157e308", "5e-324", "0.1", "-2.5e-7"}) {
    const double expected = std::strtod(text, nullptr);
    const boost::json::value v = parseJsonText(text);
    // Stops the test on a wrong kind, since get_double() requires a value that holds a double.
    ASSERT_TRUE(v.is_double()) << text;
    EXPECT_EQ(v.get_double(), expected) << text;
    // Writing and reading again must also give the same double, not just a close one.
    EXPECT_EQ(parseJsonText(toJsonText(v)).get_double(), expected) << text;
  }
  // Everything that is not a double must match the library's result, including
  // 18446744073709551615, which fits only an unsigned 64-bit integer.
  EXPECT_EQ(parseJsonText(R"({"a":[1,-2,18446744073709551615,true,null,"x"]})"),
            boost::json::parse(R"({"a":[1,-2,18446744073709551615,true,null,"x"]})"));
  // Covers empty and unfinished text, a trailing comma, a second value, leftover characters and a
  // cut-off literal.
  for (const char* bad : {"", "{", "[1,]", "1 2", "{\"a\":1}x", "nul"})
    EXPECT_THROW(parseJsonText(bad), FormatError) << bad;
}

}  // namespace
}  // namespace vantorel::app
