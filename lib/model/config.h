#pragma once
// The app's own settings, with the profile list and the operations on it. One object lives for
// the whole run; setters store and notify only on a real change.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "model/notifier.h"
#include "model/settings_records.h"

namespace vantorel::app {

using ProfileList = std::shared_ptr<const std::vector<Profile>>;
using HotKeyActionList = std::shared_ptr<const std::vector<HotKeyAction>>;

// A new profile for a subscription address: id the current time in milliseconds, updated daily.
Profile newProfile(std::string url);
// "Work" -> "Work(1)", "Work(9)" -> "Work(10)"; only a parenthesised number at the very end counts.
std::string nextLabel(std::string_view text);

struct LocaleParts {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;
  bool operator==(const LocaleParts&) const = default;
};
// "zh" / "zh_CN" / "zh_Hans_CN"; anything else (none, empty, four parts) gives none.
std::optional<LocaleParts> parseLocale(const std::optional<std::string>& text);

class Config final : public Notifier {
  Q_OBJECT

 public:
  Config();

  const AppSetting& appSetting() const { return appSetting_; }
  const ProfileList& profiles() const { return profiles_; }
  const std::optional<std::string>& currentProfileId() const { return currentProfileId_; }
  bool isAccessControl() const { return isAccessControl_; }
  const AccessControl& accessControl() const { return accessControl_; }
  const std::optional<DAV>& dav() const { return dav_; }
  const WindowProps& windowProps() const { return windowProps_; }
  const ThemeProps& themeProps() const { return themeProps_; }
  const VpnProps& vpnProps() const { return vpnProps_; }
  const NetworkProps& networkProps() const { return networkProps_; }
  bool overrideDns() const { return overrideDns_; }
  const HotKeyActionList& hotKeyActions() const { return hotKeyActions_; }
  const ProxiesStyle& proxiesStyle() const { return proxiesStyle_; }

  void setAppSetting(AppSetting v);
  // Lists compare by identity: a different list object is a change even with equal content.
  void setProfiles(ProfileList v);
  void setCurrentProfileId(std::optional<std::string> v);
  void setIsAccessControl(bool v);
  void setAccessControl(AccessControl v);
  void setDav(std::optional<DAV> v);
  void setWindowProps(WindowProps v);
  void setThemeProps(ThemeProps v);
  void setVpnProps(VpnProps v);
  void setNetworkProps(NetworkProps v);
  void setOverrideDns(bool v);
  void setHotKeyActions(HotKeyActionList v);
  void setProxiesStyle(ProxiesStyle v);

  // The first profile whose id is currentProfileId, or none.
  std::optional<Profile> currentProfile() const;
  std::optional<Profile> getCurrentProfile() const { return currentProfile(); }
  // The current profile's selectedMap, or an empty map.
  StringMap currentSelectedMap() const;
  // Stores the profile in place of the one with its id (or appends it) under a label no other
  // profile carries; does not notify.
  void setProfile(const Profile& profile);
  // setProfile, then notifies once.
  void saveProfile(const Profile& profile);
  // Records the chosen group of the current profile; notifies once when it changed.
  void setCurrentGroupName(const std::string& name);

  // "isAccessControl" is always written false.
  boost::json::value toJson() const;
  // Prints the raw "accessControl" on the console first. Throws TypeError when it is absent or
  // not an object, or on any value of the wrong type; ArgumentError on unknown enumeration texts.
  static std::unique_ptr<Config> fromJson(const boost::json::value& v);
  std::string toString() const;

 private:
  template <class T>
  void update(T& field, T v);
  std::optional<std::string> uniqueLabel(const std::optional<std::string>& label, const std::string& id) const;

  AppSetting appSetting_;
  ProfileList profiles_;
  std::optional<std::string> currentProfileId_;
  bool isAccessControl_ = false;
  AccessControl accessControl_;
  std::optional<DAV> dav_;
  WindowProps windowProps_;
  ThemeProps themeProps_;
  VpnProps vpnProps_;
  NetworkProps networkProps_;
  bool overrideDns_ = true;
  HotKeyActionList hotKeyActions_;
  ProxiesStyle proxiesStyle_;
};

}  // namespace vantorel::app
