#include "adapter/outboundgroup/parser.h"

#include <memory>
#include <mutex>

#include "adapter/outboundgroup/common.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/provider/provider.h"
#include "common/log/log.h"
#include "common/text/strings.h"
#include "common/utils/ranges.h"
#include "component/profile/profile.h"

namespace vantorel::outboundgroup {

namespace {

// The errors below are allocated once and not freed, so they stay usable while other static
// objects are being destroyed.
const Error& errFormat() {
  static const Error& e = *new Error(Error::New("format error"));
  return e;
}
const Error& errMissProxy() {
  static const Error& e = *new Error(Error::New("`use` or `proxies` missing"));
  return e;
}
const Error& errDuplicateProvider() {
  static const Error& e = *new Error(Error::New("duplicate provider name"));
  return e;
}
const Error& errUnsupportType() {
  static const Error& e = *new Error(Error::New("unsupported type"));
  return e;
}

// Keeps the order and the repeats of names, so a name listed twice gives the same member twice.
// The first unknown name ends the search.
Result<std::vector<constant::ProxyPtr>> getProxies(const ProxyMap& mapping, const std::vector<std::string>& names) {
  std::vector<constant::ProxyPtr> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'%s' not found", name));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<constant::provider::ProxyProviderPtr>> getProviders(const ProviderMap& mapping,
                                                                       const std::vector<std::string>& names) {
  std::vector<constant::provider::ProxyProviderPtr> out;
  for (const auto& name : names) {
    auto it = mapping.find(name);
    if (it == mapping.end()) return Fail(Errorf("'%s' not found", name));
    // ParseProxyGroup stores a group's own members as a compatible provider under the group's
    // name, so this check keeps groups out of `use`.
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible) {
      return Fail(Errorf("proxy group %s can't contains in `use`", name));
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<constant::provider::ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expectedStatus, const std::string& filter,
                           unsigned interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expectedStatus, filter, interval);
}

}  // namespace

// Options decode with weak typing. The tolerance and the strategy are read from the raw map
// instead, where the type has to match.
const structure::Decoder& GroupDecoder() {
  static const structure::Decoder d({.tagName = "group", .weaklyTyped = true});
  return d;
}

std::string DefaultTestURL() { return profile::DefaultTestURL(); }

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const structure::ValueMap& config, const ProxyMap& proxyMap,
                                                  ProviderMap& providers, const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders) {
  GroupCommonOption opt;
  if (!GroupDecoder().Decode(config, &opt) || opt.Name.empty() || opt.Type.empty()) return Fail(errFormat());
  const std::string& name = opt.Name;

  if (config.Find("routing-mark")) {
    log::Errorln(
        "The group [%s] with routing-mark configuration was removed, please set it directly on the proxy instead",
        name);
  }
  if (config.Find("interface-name")) {
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on the proxy instead",
        name);
  }
  if (config.Find("dialer-proxy")) {
    log::Errorln(
        "The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
        name);
  }

  if (opt.IncludeAll) opt.IncludeAllProxies = opt.IncludeAllProviders = true;
  if (opt.IncludeAllProviders) opt.Use = allProviders;
  if (opt.IncludeAllProxies) {
    if (!opt.Filter.empty()) {
      auto patterns = GroupBase::CompileFilters(opt.Filter, "");
      if (!patterns) return Fail(Errorf("%s: %w", name, patterns.error()));
      for (const auto& proxy : allProxies) {
        for (const auto& p : patterns->filter) {
          if (p->Search(proxy)) opt.Proxies.push_back(proxy);
        }
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {"COMPATIBLE"};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return Fail(Errorf("%s: %w", name, errMissProxy()));

  auto expected = utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!expected) return Fail(Errorf("%s: %w", name, expected.error()));
  opt.ExpectedStatus = std::string(text::TrimSpace(opt.ExpectedStatus));
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<constant::provider::ProxyProviderPtr> groupProviders;
  std::vector<constant::provider::ProxyProviderPtr> useProviders;
  if (!opt.Use.empty()) {
    auto ps = getProviders(providers, opt.Use);
    if (!ps) return Fail(Errorf("%s: %w", name, ps.error()));
    useProviders = std::move(*ps);
    if (opt.URL.empty()) {
      for (const auto& p : useProviders) {
        if (auto u = p->HealthCheckURL(); !u.empty()) {
          opt.URL = u;
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = DefaultTestURL();
    }
    // The group reads its members' liveness for this URL, so every provider it uses tests it,
    // also when the URL was not the entry's own: a provider without a health-check URL of its own
    // (and the app clears every group's url) would otherwise never test it, and a fallback or
    // URL-test group over it would keep a dead member for good, the check that a refused dial
    // starts testing nothing. A provider whose own URL it is ignores the registration.
    addTestUrlToProviders(useProviders, opt.URL, *expected, opt.Filter, static_cast<unsigned>(opt.Interval));
  }

  if (!opt.Proxies.empty()) {
    auto members = getProxies(proxyMap, opt.Proxies);
    if (!members) return Fail(Errorf("%s: %w", name, members.error()));
    if (providers.contains(name)) return Fail(Errorf("%s: %w", name, errDuplicateProvider()));
    if (opt.URL.empty()) opt.URL = DefaultTestURL();
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = 300;
    auto hc = provider::NewHealthCheck(*members, opt.URL, static_cast<unsigned>(opt.TestTimeout),
                                       static_cast<unsigned>(opt.Interval), opt.Lazy, *expected);
    auto pd = provider::NewCompatibleProvider(name, std::move(*members), std::move(hc));
    if (!pd) return Fail(Errorf("%s: %w", name, pd.error()));
    groupProviders.push_back(*pd);
    providers[name] = *pd;
  }
  groupProviders.insert(groupProviders.end(), useProviders.begin(), useProviders.end());

  auto up = [&](auto r) -> Result<constant::ProxyAdapterPtr> {
    if (!r) return Fail(r.error());
    return constant::ProxyAdapterPtr(std::move(*r));
  };
  if (opt.Type == "select") return up(NewSelector(opt, std::move(groupProviders)));
  if (opt.Type == "url-test") {
    uint16_t tolerance = 0;
    // Only an integer counts; its low 16 bits are the tolerance.
    if (const auto* t = config.Find("tolerance")) {
      if (const auto* i = t->If<int64_t>()) tolerance = static_cast<uint16_t>(*i);
      if (const auto* u = t->If<uint64_t>()) tolerance = static_cast<uint16_t>(*u);
    }
    return up(NewURLTest(opt, std::move(groupProviders), tolerance));
  }
  if (opt.Type == "fallback") return up(NewFallback(opt, std::move(groupProviders)));
  if (opt.Type == "load-balance") {
    std::string strategy = "consistent-hashing";
    if (const auto* st = config.Find("strategy")) {
      if (const auto* s = st->If<std::string>()) strategy = *s;
    }
    return up(NewLoadBalance(opt, std::move(groupProviders), strategy));
  }
  if (opt.Type == "relay") {
    return Fail(Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
                       errUnsupportType(), name));
  }
  return Fail(Errorf("%w: %s", errUnsupportType(), opt.Type));
}

}  // namespace vantorel::outboundgroup
