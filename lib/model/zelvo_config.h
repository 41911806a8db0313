#pragma once
// The engine settings the app lays over a profile whenever it applies settings to the core. One
// object lives for the whole run; setters store and notify only on a real change.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "model/engine_records.h"
#include "model/enums.h"
#include "model/notifier.h"
#include "model/values.h"

namespace vantorel::app {

using RuleList = std::shared_ptr<const std::vector<std::string>>;

// The app's version text, set at start-up from the package information; part of the user agent.
void setAppVersion(std::string version);
const std::string& appVersion();

// The blocks of every public IPv4 and IPv6 address (74 + 8 entries): the route addresses when
// private networks are bypassed.
const std::vector<std::string>& publicRoutes();

class ZelvoConfig final : public Notifier {
  Q_OBJECT

 public:
  ZelvoConfig();

  std::int64_t mixedPort() const { return mixedPort_; }
  bool allowLan() const { return allowLan_; }
  bool ipv6() const { return ipv6_; }
  const std::string& geodataLoader() const { return geodataLoader_; }
  LogLevel logLevel() const { return logLevel_; }
  const std::string& externalController() const { return externalController_; }
  Mode mode() const { return mode_; }
  FindProcessMode findProcessMode() const { return findProcessMode_; }
  std::int64_t keepAliveInterval() const { return keepAliveInterval_; }
  bool unifiedDelay() const { return unifiedDelay_; }
  bool tcpConcurrent() const { return tcpConcurrent_; }
  const Tun& tun() const { return tun_; }
  const Dns& dns() const { return dns_; }
  const StringMap& geoXUrl() const { return geoXUrl_; }
  const RuleList& rules() const { return rules_; }
  const std::optional<std::string>& globalRealUa() const { return globalRealUa_; }
  const StringMap& hosts() const { return hosts_; }
  const std::vector<std::string>& includeRouteAddress() const { return includeRouteAddress_; }
  RouteMode routeMode() const { return routeMode_; }

  void setMixedPort(std::int64_t v);
  void setAllowLan(bool v);
  void setIpv6(bool v);
  void setGeodataLoader(std::string v);
  void setLogLevel(LogLevel v);
  void setExternalController(std::string v);
  void setMode(Mode v);
  void setFindProcessMode(FindProcessMode v);
  void setKeepAliveInterval(std::int64_t v);
  void setUnifiedDelay(bool v);
  void setTcpConcurrent(bool v);
  void setTun(Tun v);
  void setDns(Dns v);
  void setGeoXUrl(StringMap v);
  // Compared by identity: a different list object is a change even with equal entries.
  void setRules(RuleList v);
  void setGlobalRealUa(std::optional<std::string> v);
  void setHosts(StringMap v);
  void setIncludeRouteAddress(std::vector<std::string> v);
  void setRouteMode(RouteMode v);

  // A fresh object with every field set from this one, without listeners.
  std::unique_ptr<ZelvoConfig> copy() const;
  // "VantorelApp/v<version> Platform/macos"
  static std::string defaultUserAgent();
  // The route addresses the core is given: the public routes or the user's own list.
  const std::vector<std::string>& routeAddress() const;

  boost::json::value toJson() const;
  // Throws TypeError or ArgumentError; a malformed "dns" falls back to the Dns defaults.
  static std::unique_ptr<ZelvoConfig> fromJson(const boost::json::value& v);
  std::string toString() const;

 private:
  template <class T>
  void update(T& field, T v);

  std::int64_t mixedPort_ = 7790;
  bool allowLan_ = false;
  bool ipv6_ = true;
  std::string geodataLoader_ = "memconservative";
  LogLevel logLevel_ = LogLevel::info;
  std::string externalController_;
  Mode mode_ = Mode::rule;
  FindProcessMode findProcessMode_ = FindProcessMode::off;
  std::int64_t keepAliveInterval_ = 30;
  bool unifiedDelay_ = true;
  bool tcpConcurrent_ = false;
  Tun tun_;
  Dns dns_;
  StringMap geoXUrl_;
  RuleList rules_;
  std::optional<std::string> globalRealUa_;
  StringMap hosts_;
  std::vector<std::string> includeRouteAddress_;
  RouteMode routeMode_ = RouteMode::config;
};

}  // namespace vantorel::app
