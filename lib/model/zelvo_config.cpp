#include "model/zelvo_config.h"

#include <cstdio>
#include <utility>

#include "model/json_io.h"

namespace vantorel::app {
namespace {

// A function-local static exists from its first use, so setter and getter share one string
// whatever the order of static initialisation.
std::string& appVersionText() {
  static std::string v;
  return v;
}

using U128 = unsigned __int128;

// Writes dotted decimal for 32 bits, otherwise lower-case hex groups with "::" for a zero run. The
// top group 0xfe80 followed by seven zero groups gives "fe80::".
std::string formatAddress(U128 a, int bits) {
  char buf[8];
  if (bits == 32) {
    std::string s;
    for (int i = 3; i >= 0; --i) {
      s += std::to_string(static_cast<unsigned>((a >> (i * 8)) & 0xff));
      if (i) s += '.';
    }
    return s;
  }
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>((a >> ((7 - i) * 16)) & 0xffff);
  // The longest run of zero groups (two or more) becomes "::".
  int bestStart = -1, bestLen = 1;
  // bestLen starts at 1, so a single zero group is written as "0"; the strict comparison below
  // keeps the first of two equally long runs.
  for (int i = 0; i < 8;) {
    if (groups[i]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && !groups[j]) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      s += "::";
      // The loop's own increment adds the last step over the run. Groups 1,0,0,0,0,0,0,2 give "1",
      // then "::", then "2", and no further colon because the text already ends in one.
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    s += buf;
  }
  return s;
}

// The smallest list of aligned blocks, in address order, that covers [lo, hi] exactly.
void coverRange(U128 lo, U128 hi, int bits, std::vector<std::string>& out) {
  while (lo <= hi) {
    int size = 0;              // log2 of the block
    while (size + 1 < bits) {  // never the whole space: something is always excluded
      U128 block = U128(1) << (size + 1);
      if ((lo & (block - 1)) != 0 || lo + (block - 1) > hi) break;
      ++size;
    }
    out.push_back(formatAddress(lo, bits) + "/" + std::to_string(bits - size));
    U128 next = lo + (U128(1) << size);
    if (next == 0 || (bits == 32 && next > 0xffffffffULL)) break;  // wrapped past the last address
    lo = next;
  }
}

// Covers every address of a `bits`-wide space except the given blocks (ascending, disjoint).
void coverComplement(const std::vector<std::pair<U128, int>>& excluded, int bits, std::vector<std::string>& out) {
  // Shifting a 128-bit value by 128 is undefined, so the last IPv6 address is formed by inverting
  // zero.
  U128 last = bits == 128 ? ~U128(0) : (U128(1) << bits) - 1;
  U128 cursor = 0;
  bool done = false;
  for (const auto& [start, prefix] : excluded) {
    U128 size = U128(1) << (bits - prefix);
    // cursor is the first address not yet dealt with. The test skips empty gaps and keeps start -
    // 1 from wrapping when a block starts at 0.
    if (start > cursor) coverRange(cursor, start - 1, bits, out);
    U128 end = start + (size - 1);
    // A block reaching the last address leaves no tail, and for IPv6 end + 1 would wrap to 0 and
    // cover the whole space again.
    if (end == last) {
      done = true;
      break;
    }
    cursor = end + 1;
  }
  if (!done) coverRange(cursor, last, bits, out);
}

std::vector<std::string> makePublicRoutes() {
  auto v4 = [](unsigned a, unsigned b, unsigned c, unsigned d) { return U128((a << 24) | (b << 16) | (c << 8) | d); };
  std::vector<std::string> out;
  coverComplement({{v4(0, 0, 0, 0), 8},
                   {v4(10, 0, 0, 0), 8},
                   {v4(127, 0, 0, 0), 8},
                   {v4(169, 254, 0, 0), 16},
                   {v4(172, 16, 0, 0), 12},
                   {v4(192, 168, 0, 0), 16},
                   {v4(224, 0, 0, 0), 4},
                   {v4(255, 255, 255, 255), 32}},
                  32, out);
  // Puts the given 16 bits into the top group; the IPv6 blocks are appended after the IPv4 ones.
  auto v6 = [](unsigned first) { return U128(first) << 112; };
  coverComplement({{v6(0xfc00), 7}, {v6(0xfe80), 10}, {v6(0xff00), 8}}, 128, out);
  return out;
}

StringMap defaultGeoXUrl() {
  return {{"mmdb", "https://downloads.vantorel.app/geo/latest/geoip.kelmdb"},
          {"asn", "https://downloads.vantorel.app/geo/latest/GeoLite2-ASN.mmdb"},
          {"geoip", "https://downloads.vantorel.app/geo/latest/geoip.dat"},
          {"geosite", "https://downloads.vantorel.app/geo/latest/geosite.dat"}};
}

}  // namespace

void setAppVersion(std::string version) { appVersionText() = std::move(version); }
const std::string& appVersion() { return appVersionText(); }

const std::vector<std::string>& publicRoutes() {
  // Built at the first call and kept, so the returned reference stays valid for later callers.
  static const std::vector<std::string> routes = makePublicRoutes();
  return routes;
}

// The rule list starts as an empty list, not as null, because toJson and toString dereference it
// unchecked.
ZelvoConfig::ZelvoConfig() : geoXUrl_(defaultGeoXUrl()), rules_(std::make_shared<const std::vector<std::string>>()) {}

template <class T>
void ZelvoConfig::update(T& field, T v) {
  // Listeners run after the store, so they read the new value; an equal value leaves the field
  // untouched.
  if (field == v) return;
  field = std::move(v);
  notifyListeners();
}

void ZelvoConfig::setMixedPort(std::int64_t v) { update(mixedPort_, v); }
void ZelvoConfig::setAllowLan(bool v) { update(allowLan_, v); }
void ZelvoConfig::setIpv6(bool v) { update(ipv6_, v); }
void ZelvoConfig::setGeodataLoader(std::string v) { update(geodataLoader_, std::move(v)); }
void ZelvoConfig::setLogLevel(LogLevel v) { update(logLevel_, v); }
void ZelvoConfig::setExternalController(std::string v) { update(externalController_, std::move(v)); }
void ZelvoConfig::setMode(Mode v) { update(mode_, v); }
void ZelvoConfig::setFindProcessMode(FindProcessMode v) { update(findProcessMode_, v); }
void ZelvoConfig::setKeepAliveInterval(std::int64_t v) { update(keepAliveInterval_, v); }
void ZelvoConfig::setUnifiedDelay(bool v) { update(unifiedDelay_, v); }
void ZelvoConfig::setTcpConcurrent(bool v) { update(tcpConcurrent_, v); }
void ZelvoConfig::setTun(Tun v) { update(tun_, std::move(v)); }
void ZelvoConfig::setDns(Dns v) { update(dns_, std::move(v)); }
void ZelvoConfig::setGeoXUrl(StringMap v) { update(geoXUrl_, std::move(v)); }
void ZelvoConfig::setRules(RuleList v) {
  // Null becomes a new empty list, which keeps rules_ dereferenceable. As a new object it counts
  // as a change even when the old list was empty.
  if (!v) v = std::make_shared<const std::vector<std::string>>();
  update(rules_, std::move(v));  // shared_ptr equality: the same object, not equal content
}
void ZelvoConfig::setGlobalRealUa(std::optional<std::string> v) { update(globalRealUa_, std::move(v)); }
void ZelvoConfig::setHosts(StringMap v) { update(hosts_, std::move(v)); }
void ZelvoConfig::setIncludeRouteAddress(std::vector<std::string> v) { update(includeRouteAddress_, std::move(v)); }
void ZelvoConfig::setRouteMode(RouteMode v) { update(routeMode_, v); }

// The rule list is shared with the copy, not duplicated; its entries are const. A field added to
// the class needs a line here, or the copy keeps that field's default.
std::unique_ptr<ZelvoConfig> ZelvoConfig::copy() const {
  auto c = std::make_unique<ZelvoConfig>();
  c->setMixedPort(mixedPort_);
  c->setAllowLan(allowLan_);
  c->setIpv6(ipv6_);
  c->setGeodataLoader(geodataLoader_);
  c->setLogLevel(logLevel_);
  c->setExternalController(externalController_);
  c->setMode(mode_);
  c->setFindProcessMode(findProcessMode_);
  c->setKeepAliveInterval(keepAliveInterval_);
  c->setUnifiedDelay(unifiedDelay_);
  c->setTcpConcurrent(tcpConcurrent_);
  c->setTun(tun_);
  c->setDns(dns_);
  c->setGeoXUrl(geoXUrl_);
  c->setRules(rules_);
  c->setGlobalRealUa(globalRealUa_);
  c->setHosts(hosts_);
  c->setIncludeRouteAddress(includeRouteAddress_);
  c->setRouteMode(routeMode_);
  return c;
}

std::string ZelvoConfig::defaultUserAgent() { return "VantorelApp/v" + appVersion() + " Platform/macos"; }

// The reference is either the process-wide list or this object's own member, whose content changes
// with its setter.
const std::vector<std::string>& ZelvoConfig::routeAddress() const {
  return routeMode_ == RouteMode::bypassPrivate ? publicRoutes() : includeRouteAddress_;
}

// Boost.JSON objects keep insertion order, so the order of these lines is the order of the keys in
// the text.
boost::json::value ZelvoConfig::toJson() const {
  using json::toJsonValue;
  boost::json::object o;
  o["mixed-port"] = mixedPort_;
  o["mode"] = toJsonValue(mode_);
  o["find-process-mode"] = toJsonValue(findProcessMode_);
  o["allow-lan"] = allowLan_;
  o["log-level"] = toJsonValue(logLevel_);
  o["external-controller"] = toJsonValue(externalController_);
  o["keep-alive-interval"] = keepAliveInterval_;
  o["ipv6"] = ipv6_;
  o["geodata-loader"] = toJsonValue(geodataLoader_);
  o["unified-delay"] = unifiedDelay_;
  o["tcp-concurrent"] = tcpConcurrent_;
  o["tun"] = tun_.toJson();
  o["dns"] = dns_.toJson();
  o["rules"] = toJsonValue(*rules_);
  // A derived value that fromJson does not read back; the next key keeps the user's own choice,
  // null when there is none.
  o["global-ua"] = toJsonValue(globalRealUa_ ? *globalRealUa_ : defaultUserAgent());
  o["global-real-ua"] = toJsonValue(globalRealUa_);
  o["geox-url"] = toJsonValue(geoXUrl_);
  o["hosts"] = toJsonValue(hosts_);
  o["route-address"] = toJsonValue(routeAddress());
  o["include-route-address"] = toJsonValue(includeRouteAddress_);
  o["route-mode"] = toJsonValue(routeMode_);
  return o;
}

std::unique_ptr<ZelvoConfig> ZelvoConfig::fromJson(const boost::json::value& v) {
  const auto& o = json::asObject(v, "ZelvoConfig");
  auto c = std::make_unique<ZelvoConfig>();
  c->setMixedPort(json::readOr<std::int64_t>(o, "mixed-port", 7790));
  c->setMode(enumFromJsonOr(json::present(o, "mode"), Mode::rule));
  c->setFindProcessMode(enumFromJsonOr(json::present(o, "find-process-mode"), FindProcessMode::off));
  c->setAllowLan(json::readRequired<bool>(o, "allow-lan"));
  c->setLogLevel(enumFromJsonOr(json::present(o, "log-level"), LogLevel::info));
  c->setExternalController(json::readOr<std::string>(o, "external-controller", ""));
  c->setKeepAliveInterval(json::readOr<std::int64_t>(o, "keep-alive-interval", 30));
  c->setIpv6(json::readOr(o, "ipv6", false));
  c->setGeodataLoader(json::readOr<std::string>(o, "geodata-loader", "memconservative"));
  c->setUnifiedDelay(json::readOr(o, "unified-delay", false));
  c->setTcpConcurrent(json::readOr(o, "tcp-concurrent", false));
  c->setTun(json::readRequired<Tun>(o, "tun"));
  const auto* dns = o.if_contains("dns");
  if (!dns || !dns->is_object()) json::typeError("dns", "an object", dns);
  try {
    c->setDns(Dns::fromJson(*dns));
  } catch (const std::exception&) {
    c->setDns(Dns{});  // a malformed DNS section never fails the read
  }
  c->setRules(
      std::make_shared<const std::vector<std::string>>(json::readRequired<std::vector<std::string>>(o, "rules")));
  c->setGlobalRealUa(json::readOr<std::optional<std::string>>(o, "global-real-ua", std::nullopt));
  c->setGeoXUrl(json::readOr(o, "geox-url", defaultGeoXUrl()));
  c->setHosts(json::readOr(o, "hosts", StringMap{}));
  c->setIncludeRouteAddress(json::readOr(o, "include-route-address", std::vector<std::string>{}));
  c->setRouteMode(enumFromJsonOr(json::present(o, "route-mode"), RouteMode::config));
  return c;
}

// The final true marks the first field, which gets no separator before it. The route mode and the
// user's route list are not part of this text.
std::string ZelvoConfig::toString() const {
  std::string s = "ZelvoConfig{";
  appendField(s, "_mixedPort", mixedPort_, true);
  appendField(s, "_allowLan", allowLan_);
  appendField(s, "_ipv6", ipv6_);
  appendField(s, "_geodataLoader", geodataLoader_);
  appendField(s, "_logLevel", logLevel_);
  appendField(s, "_externalController", externalController_);
  appendField(s, "_mode", mode_);
  appendField(s, "_findProcessMode", findProcessMode_);
  appendField(s, "_keepAliveInterval", keepAliveInterval_);
  appendField(s, "_unifiedDelay", unifiedDelay_);
  appendField(s, "_tcpConcurrent", tcpConcurrent_);
  appendField(s, "_tun", tun_);
  appendField(s, "_dns", dns_);
  appendField(s, "_geoXUrl", geoXUrl_);
  appendField(s, "_rules", *rules_);
  appendField(s, "_globalRealUa", globalRealUa_);
  appendField(s, "_hosts", hosts_);
  s += '}';
  return s;
}

}  // namespace vantorel::app
