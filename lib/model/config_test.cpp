#include "model/config.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "model/selector.h"
#include "model/state_records.h"
#include "model/zelvo_config.h"
#include "runtime/clock.h"
#include "runtime/console.h"
#include "runtime/errors.h"

namespace vantorel::app {
namespace {

// Sets the update interval explicitly, since the tests need only the id and label to vary.
Profile profile(std::string id, std::optional<std::string> label) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.autoUpdateDuration = Duration::days(1);
  return p;
}

// Keeps list order and leaves missing labels as nullopt, so a test can tell "no label" from a
// label equal to the id.
std::vector<std::optional<std::string>> labels(const Config& c) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : *c.profiles()) out.push_back(p.label);
  return out;
}

TEST(Config, FreshJson) {
  Config c;
  // Switched on first, so that the false expected below proves the writer ignores the field and
  // does not merely show its default.
  c.setIsAccessControl(true);
  auto j = c.toJson();
  std::vector<std::string> keys;
  for (const auto& kv : j.as_object()) keys.emplace_back(kv.key());
  // Compared as a vector, so the order of the keys is checked as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"appSetting", "profiles", "currentProfileId", "isAccessControl",
                                            "accessControl", "dav", "windowProps", "vpnProps", "networkProps",
                                            "overrideDns", "hotKeyActions", "proxiesStyle", "themeProps"}));
  const auto& o = j.as_object();
  EXPECT_EQ(o.at("isAccessControl"), false);
  EXPECT_TRUE(o.at("dav").is_null());
  EXPECT_EQ(o.at("overrideDns"), true);
  EXPECT_EQ(toJsonText(o.at("windowProps")), R"({"width":1000.0,"height":680.0,"top":null,"left":null})");
  EXPECT_EQ(o.at("themeProps").at("primaryColor"), 4286141768);
  EXPECT_EQ(o.at("networkProps").at("bypassDomain").as_array().size(), 17u);
}

TEST(Config, Reader) {
  ConsoleCapture console;
  auto c = Config::fromJson(boost::json::parse(R"({"accessControl": {}})"));
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"accessControl----------------------{}"}));
  EXPECT_FALSE(c->overrideDns());
  EXPECT_FALSE(c->isAccessControl());
  EXPECT_EQ(c->appSetting(), AppSetting{});
  EXPECT_EQ(c->accessControl(), AccessControl{});
  EXPECT_EQ(c->windowProps(), WindowProps{});
  EXPECT_EQ(c->themeProps(), ThemeProps{});

  auto d = Config::fromJson(boost::json::parse(
      R"({"accessControl": {"mode": "acceptSelected"}, "appSetting": {"isAnimateToPage": true, "autoRun": true},
          "themeProps": {"primaryColor": "red"}, "dav": {"uri": "u", "user": "n", "password": "p"},
          "hotKeyActions": [{"action": "mode", "key": 65, "modifiers": ["alt", "shift", "alt"]}],
          "profiles": [{"id": "1700000000000", "autoUpdateDuration": 86400000000.5, "unfoldSet": ["a", "b"]}]})"));
  EXPECT_FALSE(d->appSetting().isAnimateToPage);
  EXPECT_TRUE(d->appSetting().autoRun);
  EXPECT_TRUE(d->appSetting().closeConnections);
  EXPECT_TRUE(d->appSetting().minimizeOnExit);
  EXPECT_EQ(d->themeProps(), ThemeProps{});  // an unreadable theme gives the default
  EXPECT_EQ(d->accessControl().mode, AccessControlMode::acceptSelected);
  EXPECT_EQ(d->dav()->fileName, "backup.zip");
  EXPECT_EQ(d->hotKeyActions()->at(0).modifiers,
            (OrderedSet<KeyboardModifier>{KeyboardModifier::shift, KeyboardModifier::alt}));
  EXPECT_EQ(d->profiles()->at(0).autoUpdateDuration, Duration::days(1));
  EXPECT_TRUE(d->profiles()->at(0).autoUpdate);
  EXPECT_EQ(d->profiles()->at(0).url, "");

  // A theme read on its own lacks the fresh colour.
  EXPECT_EQ(ThemeProps::fromJson(boost::json::parse("{}")).primaryColor, std::nullopt);
  EXPECT_EQ(ThemeProps{}.primaryColor, 4286141768);
  // Text round trip of everything written.
  EXPECT_EQ(toJsonText(Config::fromJson(d->toJson())->toJson()), toJsonText(d->toJson()));
}

TEST(Config, ReaderFailures) {
  ConsoleCapture console;
  const char* typeErrors[] = {
      "{}",
      R"({"accessControl": null})",
      R"({"accessControl": []})",
      R"({"accessControl": {"acceptList": [1]}})",
      R"({"accessControl": {}, "overrideDns": 1})",
      R"({"accessControl": {}, "dav": {"uri": "u", "user": "n"}})",
      R"({"accessControl": {}, "profiles": [{"id": "1"}]})",
      R"({"accessControl": {}, "profiles": [{"id": 1, "autoUpdateDuration": 1}]})",
      R"({"accessControl": {}, "profiles": [{"id": "1", "autoUpdateDuration": 1, "selectedMap": {"g": 2}}]})",
      R"({"accessControl": {}, "windowProps": {"width": "wide"}})",
  };
  for (const char* t : typeErrors) EXPECT_THROW(Config::fromJson(boost::json::parse(t)), TypeError) << t;
  EXPECT_THROW(
      Config::fromJson(boost::json::parse(
          R"({"accessControl": {}, "profiles": [{"id": "1", "autoUpdateDuration": 1, "lastUpdateDate": "soon"}]})")),
      FormatError);
  try {
    Config::fromJson(boost::json::parse(R"({"accessControl": {}, "hotKeyActions": [{"key": 1}]})"));
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "A value must be provided. Supported values: start, view, mode, proxy, tun");
  }
}

TEST(Config, SettersNotifyOnlyOnRealChange) {
  Config c;
  int calls = 0;
  c.addListener([&] { ++calls; });
  // Both values equal the defaults already held, so neither call may notify.
  c.setVpnProps(VpnProps{});
  c.setWindowProps(WindowProps{});
  EXPECT_EQ(calls, 0);
  c.setWindowProps(WindowProps{.width = 1200});
  EXPECT_EQ(calls, 1);
  // Same profiles in a new vector: the pointer differs, which is enough to notify.
  c.setProfiles(std::make_shared<const std::vector<Profile>>(*c.profiles()));
  EXPECT_EQ(calls, 2);  // lists compare by identity
  c.setCurrentProfileId("1");
  // Repeats the id just stored, so the count goes from 2 to 3, not to 4.
  c.setCurrentProfileId("1");
  EXPECT_EQ(calls, 3);
}

TEST(Config, ProfileLabelsStayUnique) {
  Config c;
  c.setProfile(profile("1", "Work"));
  c.setProfile(profile("2", "Work"));
  c.setProfile(profile("3", "Work"));
  EXPECT_EQ(labels(c), (std::vector<std::optional<std::string>>{"Work", "Work(1)", "Work(2)"}));
  c.setProfile(profile("3", "Work(2)"));  // the same id keeps its own label
  c.setProfile(profile("4", std::nullopt));
  c.setProfile(profile("5", "4"));
  c.setProfile(profile("6", std::nullopt));
  EXPECT_EQ(labels(c),
            (std::vector<std::optional<std::string>>{"Work", "Work(1)", "Work(2)", std::nullopt, "4", std::nullopt}));
  c.setProfile(profile("4", std::nullopt));  // its id is now another profile's label
  EXPECT_EQ(c.profiles()->at(3).label, "4(1)");
  // Replaced in place; a new id is appended.
  Profile changed = profile("2", "Home");
  changed.isUpdating = true;
  c.setProfile(changed);
  EXPECT_EQ(c.profiles()->at(1).label, "Home");
  EXPECT_FALSE(c.profiles()->at(1).isUpdating);
  EXPECT_EQ(c.profiles()->size(), 6u);

  const std::pair<const char*, const char*> next[] = {{"Work", "Work(1)"},
                                                      {"Work(1)", "Work(2)"},
                                                      {"Work(09)", "Work(10)"},
                                                      {"Work(99)", "Work(100)"},
                                                      {"Work(100)", "Work(101)"},
                                                      {"A(1)B", "A(1)B(1)"},
                                                      {"()", "()(1)"},
                                                      {"(7)", "(8)"},
                                                      {"", "(1)"}};
  for (const auto& [in, out] : next) EXPECT_EQ(nextLabel(in), out) << in;
}

TEST(Config, CurrentProfileOperations) {
  FakeClock fake;
  Config c;
  int calls = 0;
  c.addListener([&] { ++calls; });
  EXPECT_TRUE(c.currentSelectedMap().empty());
  Profile p = newProfile("https://sub.example/x");
  p.selectedMap.set("G", "node");
  c.saveProfile(p);
  c.saveProfile(profile("2", "other"));
  EXPECT_EQ(calls, 2);
  c.setCurrentProfileId("missing");
  EXPECT_TRUE(c.currentSelectedMap().empty());
  c.setCurrentProfileId(p.id);
  EXPECT_EQ(c.currentSelectedMap(), (StringMap{{"G", "node"}}));
  calls = 0;
  c.setCurrentGroupName("G");
  c.setCurrentGroupName("G");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(c.profiles()->at(0).currentGroupName, "G");
  EXPECT_EQ(c.profiles()->at(0).id, p.id);

  EXPECT_EQ(p.id, std::to_string(fake.nowMicros() / 1000));
  EXPECT_EQ(p.id.size(), 13u);
  EXPECT_EQ(
      toJsonText(p.toJson()),
      R"({"id":")" + p.id +
          R"(","label":null,"currentGroupName":null,"url":"https://sub.example/x","lastUpdateDate":null,)"
          R"("autoUpdateDuration":86400000000,"subscriptionInfo":null,"autoUpdate":true,"selectedMap":{"G":"node"},"unfoldSet":[]})");
}

TEST(Config, ParseLocale) {
  EXPECT_EQ(parseLocale("zh_CN"), (LocaleParts{"zh", std::nullopt, "CN"}));
  EXPECT_EQ(parseLocale("en"), (LocaleParts{"en", std::nullopt, std::nullopt}));
  EXPECT_EQ(parseLocale("zh_Hans_CN"), (LocaleParts{"zh", "Hans", "CN"}));
  // Four parts match no known form and give none, not a partial result.
  EXPECT_EQ(parseLocale("a_b_c_d"), std::nullopt);
  EXPECT_EQ(parseLocale(std::nullopt), std::nullopt);
  EXPECT_EQ(parseLocale(""), std::nullopt);
}

TEST(DerivedState, CoreStateAndSelections) {
  Config c;
  ZelvoConfig engine;
  engine.setIncludeRouteAddress({"10.0.0.0/8"});
  CoreState s = CoreState::fromConfigs(c, engine);
  EXPECT_EQ(s.currentProfileName, "");
  EXPECT_EQ(s.routeAddress, (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_TRUE(s.toJson().at("accessControl").is_null());
  engine.setRouteMode(RouteMode::bypassPrivate);
  c.saveProfile(profile("17", std::nullopt));
  c.setCurrentProfileId("17");
  s = CoreState::fromConfigs(c, engine);
  EXPECT_EQ(s.routeAddress.size(), 82u);
  EXPECT_EQ(s.currentProfileName, "17");

  // The tray selection changes only with a field it holds.
  TrayState before = TrayState::from(engine, c, false, {}, {});
  c.setWindowProps(WindowProps{.width = 1});
  EXPECT_EQ(TrayState::from(engine, c, false, {}, {}), before);
  Tun tun = engine.tun();
  tun.enable = !tun.enable;
  engine.setTun(tun);
  TrayState after = TrayState::from(engine, c, false, {}, {});
  EXPECT_NE(after, before);
  EXPECT_TRUE(after.tunEnable);

  // Selections react once per real change of what they hold.
  bool running = false;
  int trayRebuilds = 0;
  std::vector<ProxyState> applied;
  Selector<TrayState> tray(
      {&engine, &c}, [&] { return TrayState::from(engine, c, running, {}, {}); },
      [&](const TrayState&) { ++trayRebuilds; });
  Selector<ProxyState> proxy(
      {&engine, &c}, [&] { return ProxyState::from(running, c, engine); },
      [&](const ProxyState& s) { applied.push_back(s); }, true);
  tun.enable = !tun.enable;
  engine.setTun(tun);
  EXPECT_EQ(trayRebuilds, 1);
  c.setWindowProps(WindowProps{.width = 2});
  EXPECT_EQ(trayRebuilds, 1);
  running = true;
  proxy.refresh();
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_FALSE(applied[0].isStart);
  EXPECT_TRUE(applied[1].isStart);

  ProxyState off = ProxyState::from(false, c, engine);
  EXPECT_FALSE(off.isStart);
  EXPECT_NE(ProxyState::from(true, c, engine), off);
  EXPECT_EQ(ProxyState::from(false, c, engine), off);
}

}  // namespace
}  // namespace vantorel::app
