/*
 * Keeps the app's settings in one object that tells its listeners about changes, and turns it into
 * JSON and back. The plain setters go through update, which stores and notifies only when the
 * value differs. Profiles are kept in a list that is replaced as a whole: setProfile builds the
 * new list without notifying, and saveProfile and setCurrentGroupName notify after it. fromJson
 * fills a new object through the same setters. The free functions make new profiles, number labels
 * and split locale names.
 */
#include "model/config.h"

#include <algorithm>
#include <utility>

#include "model/json_io.h"
#include "runtime/clock.h"
#include "runtime/console.h"

namespace vantorel::app {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Profile newProfile(std::string url) {
  Profile p;
  // The id is the clock's time in milliseconds as text: 1700000000123456 microseconds give
  // "1700000000123".
  p.id = std::to_string(clock().nowMicros() / 1000);
  p.url = std::move(url);
  p.autoUpdateDuration = Duration::days(1);
  p.autoUpdate = true;
  return p;
}

// Raises the number in brackets at the end of text, or appends "(1)" when there is none: "Home"
// gives "Home(1)", "Home(9)" gives "Home(10)", "Home(007)" gives "Home(8)". Empty brackets hold no
// number, so "Home()" gives "Home()(1)".
std::string nextLabel(std::string_view text) {
  if (text.size() >= 3 && text.back() == ')') {
    // Starts at the closing bracket and walks back over the digits. With no digit before the
    // bracket i stays where it is, which the next test rules out.
    std::size_t i = text.size() - 1;
    while (i > 0 && isDigit(text[i - 1])) --i;
    if (i < text.size() - 1 && i > 0 && text[i - 1] == '(') {
      // Add one to the decimal digits, whatever their length; leading zeros go.
      std::string digits(text.substr(i, text.size() - 1 - i));
      int carry = 1;
      // Works on the text from the last digit and stops once nothing is carried, so a long number
      // cannot overflow: "199" becomes "190", "100", then "200".
      for (std::size_t k = digits.size(); k-- > 0 && carry;) {
        int d = digits[k] - '0' + carry;
        carry = d / 10;
        digits[k] = static_cast<char>('0' + d % 10);
      }
      // Only nines carry out of the front: "99" has become "00" and now gets its leading 1.
      if (carry) digits.insert(digits.begin(), '1');
      std::size_t nz = digits.find_first_not_of('0');
      digits = nz == std::string::npos ? "0" : digits.substr(nz);
      return std::string(text.substr(0, i)) + digits + ")";
    }
  }
  return std::string(text) + "(1)";
}

// Splits at each underscore: "en" fills the first place, "zh_CN" the first and third, "zh_Hans_CN"
// all three. Four or more parts give none, as does a missing or empty text. Empty parts are kept,
// so "zh_" has an empty third place.
std::optional<LocaleParts> parseLocale(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = text->find('_', start);
    parts.push_back(text->substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  switch (parts.size()) {
    case 1: return LocaleParts{parts[0], std::nullopt, std::nullopt};
    case 2: return LocaleParts{parts[0], std::nullopt, parts[1]};
    case 3: return LocaleParts{parts[0], parts[1], parts[2]};
    default: return std::nullopt;
  }
}

// Both lists start empty rather than null, and their setters replace null by an empty list. The
// rest of the class relies on this and dereferences them unchecked.
Config::Config()
    : profiles_(std::make_shared<const std::vector<Profile>>()),
      hotKeyActions_(std::make_shared<const std::vector<HotKeyAction>>()) {}

// The field already holds the new value when the listeners run, so they can read it back from the
// object.
template <class T>
void Config::update(T& field, T v) {
  if (field == v) return;
  field = std::move(v);
  notifyListeners();
}

void Config::setAppSetting(AppSetting v) { update(appSetting_, std::move(v)); }
void Config::setProfiles(ProfileList v) {
  if (!v) v = std::make_shared<const std::vector<Profile>>();
  update(profiles_, std::move(v));
}
void Config::setCurrentProfileId(std::optional<std::string> v) { update(currentProfileId_, std::move(v)); }
void Config::setIsAccessControl(bool v) { update(isAccessControl_, v); }
void Config::setAccessControl(AccessControl v) { update(accessControl_, std::move(v)); }
void Config::setDav(std::optional<DAV> v) { update(dav_, std::move(v)); }
void Config::setWindowProps(WindowProps v) { update(windowProps_, std::move(v)); }
void Config::setThemeProps(ThemeProps v) { update(themeProps_, std::move(v)); }
void Config::setVpnProps(VpnProps v) { update(vpnProps_, std::move(v)); }
void Config::setNetworkProps(NetworkProps v) { update(networkProps_, std::move(v)); }
void Config::setOverrideDns(bool v) { update(overrideDns_, v); }
void Config::setHotKeyActions(HotKeyActionList v) {
  if (!v) v = std::make_shared<const std::vector<HotKeyAction>>();
  update(hotKeyActions_, std::move(v));
}
void Config::setProxiesStyle(ProxiesStyle v) { update(proxiesStyle_, std::move(v)); }

// Returns a copy, so a change to it reaches the settings only through setProfile. An id that no
// profile has gives none, like no id at all.
std::optional<Profile> Config::currentProfile() const {
  if (!currentProfileId_) return std::nullopt;
  for (const auto& p : *profiles_)
    if (p.id == *currentProfileId_) return p;
  return std::nullopt;
}

StringMap Config::currentSelectedMap() const {
  auto p = currentProfile();
  return p ? p->selectedMap : StringMap{};
}

// Finds a label that no other profile bears. With "A" and "A(1)" taken, "A" goes to "A(1)" and
// then "A(2)". The profile's own entry is left out by id, so saving it again keeps its label.
std::optional<std::string> Config::uniqueLabel(const std::optional<std::string>& label, const std::string& id) const {
  std::optional<std::string> current = label;
  // Each round appends or raises a number, so a free label is found within size()+1 rounds.
  for (;;) {
    // Without a label the id is tested in its place.
    const std::string candidate = current ? *current : id;
    bool taken = false;
    for (const auto& p : *profiles_)
      if (p.label == candidate && p.id != id) {
        taken = true;
        break;
      }
    // Returns current and not candidate, so a profile without a label stays without one while its
    // id is free.
    if (!taken) return current;
    current = nextLabel(candidate);
  }
}

// Adds the profile, or replaces the one with the same id in its place, so the order stays. The
// stored copy may get another label than the one passed in, and its isUpdating is cleared.
// Listeners hear nothing from here; the caller has to notify.
void Config::setProfile(const Profile& profile) {
  // The list is const once stored, so the change is made in a copy and whoever holds the old list
  // still sees it unchanged.
  auto list = std::make_shared<std::vector<Profile>>(*profiles_);
  Profile copy = profile;
  copy.label = uniqueLabel(profile.label, profile.id);
  copy.isUpdating = false;
  auto it = std::find_if(list->begin(), list->end(), [&](const Profile& p) { return p.id == profile.id; });
  if (it == list->end())
    list->push_back(std::move(copy));
  else
    *it = std::move(copy);
  profiles_ = std::move(list);
}

void Config::saveProfile(const Profile& profile) {
  setProfile(profile);
  notifyListeners();
}

void Config::setCurrentGroupName(const std::string& name) {
  auto current = currentProfile();
  // Without a current profile, or with the name already set, nothing is stored and no listener is
  // called.
  if (!current || current->currentGroupName == name) return;
  current->currentGroupName = name;
  current->isUpdating = false;
  setProfile(*current);
  notifyListeners();
}

boost::json::value Config::toJson() const {
  using json::toJsonValue;
  boost::json::object o;
  o["appSetting"] = appSetting_.toJson();
  o["profiles"] = toJsonValue(*profiles_);
  o["currentProfileId"] = toJsonValue(currentProfileId_);
  o["isAccessControl"] = false;  // never carried over into a saved text
  o["accessControl"] = accessControl_.toJson();
  o["dav"] = toJsonValue(dav_);
  o["windowProps"] = windowProps_.toJson();
  o["vpnProps"] = vpnProps_.toJson();
  o["networkProps"] = networkProps_.toJson();
  o["overrideDns"] = overrideDns_;
  o["hotKeyActions"] = toJsonValue(*hotKeyActions_);
  o["proxiesStyle"] = proxiesStyle_.toJson();
  o["themeProps"] = themeProps_.toJson();
  return o;
}

// Reads what toJson writes. Most keys fall back to a default through readOr, while accessControl
// goes through readRequired. An exception from any read but the theme's leaves the function, and
// the half-filled object is freed.
std::unique_ptr<Config> Config::fromJson(const boost::json::value& v) {
  const auto& o = json::asObject(v, "Config");
  const auto* raw = o.if_contains("accessControl");
  // Printed before anything is read, so the line appears even when a later read throws; a missing
  // key prints as a JSON null.
  consolePrint("accessControl----------------------" + textOfValue(raw ? *raw : boost::json::value()));
  auto c = std::make_unique<Config>();
  AppSetting appSetting = json::readOr(o, "appSetting", AppSetting{});
  // Switched off whatever the text says.
  appSetting.isAnimateToPage = false;
  c->setAppSetting(std::move(appSetting));
  c->setProfiles(std::make_shared<const std::vector<Profile>>(json::readOr(o, "profiles", std::vector<Profile>{})));
  c->setCurrentProfileId(json::readOr<std::optional<std::string>>(o, "currentProfileId", std::nullopt));
  c->setIsAccessControl(json::readOr(o, "isAccessControl", false));
  c->setAccessControl(json::readRequired<AccessControl>(o, "accessControl"));
  c->setDav(json::readOr<std::optional<DAV>>(o, "dav", std::nullopt));
  c->setWindowProps(json::readOr(o, "windowProps", WindowProps{}));
  c->setVpnProps(json::readOr(o, "vpnProps", VpnProps{}));
  c->setNetworkProps(json::readOr(o, "networkProps", NetworkProps{}));
  c->setOverrideDns(json::readOr(o, "overrideDns", false));
  c->setHotKeyActions(
      std::make_shared<const std::vector<HotKeyAction>>(json::readOr(o, "hotKeyActions", std::vector<HotKeyAction>{})));
  c->setProxiesStyle(json::readOr(o, "proxiesStyle", ProxiesStyle{}));
  ThemeProps theme;
  // The assignment happens only when the read succeeds, so after an exception theme still holds
  // its defaults.
  try {
    theme = json::readOr(o, "themeProps", ThemeProps{});
  } catch (const std::exception&) {
    // an unreadable theme never fails the read: the default stays
  }
  c->setThemeProps(std::move(theme));
  return c;
}

// Shows the live isAccessControl, where toJson writes false. Both lists are dereferenced to print
// their contents.
std::string Config::toString() const {
  std::string s = "Config{";
  appendField(s, "_appSetting", appSetting_, true);
  appendField(s, "_profiles", *profiles_);
  appendField(s, "_currentProfileId", currentProfileId_);
  appendField(s, "_isAccessControl", isAccessControl_);
  appendField(s, "_accessControl", accessControl_);
  appendField(s, "_dav", dav_);
  appendField(s, "_windowProps", windowProps_);
  appendField(s, "_themeProps", themeProps_);
  appendField(s, "_vpnProps", vpnProps_);
  appendField(s, "_networkProps", networkProps_);
  appendField(s, "_overrideDns", overrideDns_);
  appendField(s, "_hotKeyActions", *hotKeyActions_);
  appendField(s, "_proxiesStyle", proxiesStyle_);
  s += '}';
  return s;
}

}  // namespace vantorel::app
