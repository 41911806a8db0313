#include "adapter/outboundgroup/parser.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <mutex>

#include "adapter/outboundgroup/common.h"
#include "adapter/outboundgroup/selector.h"
#include "adapter/provider/compatible.h"
#include "adapter/provider/healthcheck.h"
#include "common/utils/ranges.h"
#include "log/log.h"

namespace vantorel::outboundgroup {

namespace {

std::mutex testURLMu;
std::string& testURL() {
  static std::string url = "https://www.gstatic.com/generate_204";
  return url;
}

const Error& errFormat() {
  static const Error e = Error::New("format error");
  return e;
}
const Error& errMissProxy() {
  static const Error e = Error::New("`use` or `proxies` missing");
  return e;
}
const Error& errDuplicateProvider() {
  static const Error e = Error::New("duplicate provider name");
  return e;
}
const Error& errUnsupportType() {
  static const Error e = Error::New("unsupported type");
  return e;
}

// One part of a group's `filter`, matched anywhere in a name.
class Pattern {
 public:
  static Result<Pattern> Compile(const std::string& expr) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expr.data()), expr.size(), PCRE2_UTF, &code, &offset,
                                   nullptr);
    if (!re) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof(buf));
      return Fail(Errorf("invalid filter regex: %s", std::string(reinterpret_cast<const char*>(buf))));
    }
    Pattern p;
    p.re_.reset(re, pcre2_code_free);
    return p;
  }

  bool Match(const std::string& s) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(re_.get(), nullptr), pcre2_match_data_free);
    std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> mc(pcre2_match_context_create(nullptr),
                                                                                 pcre2_match_context_free);
    // Patterns come from downloaded profiles: bound the work of one match.
    pcre2_set_match_limit(mc.get(), 100000);
    pcre2_set_depth_limit(mc.get(), 1000);
    return pcre2_match(re_.get(), reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md.get(), mc.get()) >= 0;
  }

 private:
  std::shared_ptr<pcre2_code> re_;
};

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

std::vector<std::string> splitFilter(const std::string& filter) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t i = filter.find('`', start);
    parts.push_back(filter.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return parts;
}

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

const structure::Decoder& GroupDecoder() {
  static const structure::Decoder d({.tagName = "group", .weaklyTyped = true});
  return d;
}

std::string DefaultTestURL() {
  std::lock_guard lock(testURLMu);
  return testURL();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(testURLMu);
  testURL() = std::move(url);
}

const Error& ErrGroupTypeNotBuilt() {
  static const Error e = Error::New("group type not built yet");
  return e;
}

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const structure::ValueMap& config, const ProxyMap& proxyMap,
                                                  ProviderMap& providers, const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders) {
  GroupCommonOption opt;
  if (!GroupDecoder().Decode(config, &opt) || opt.Name.empty() || opt.Type.empty()) return Fail(errFormat());
  const std::string& name = opt.Name;

  if (config.Find("routing-mark")) {
    log::Errorln("The group [%s] with routing-mark configuration was removed, please set it directly on the proxy instead", name);
  }
  if (config.Find("interface-name")) {
    log::Errorln("The group [%s] with interface-name configuration was removed, please set it directly on the proxy instead", name);
  }
  if (config.Find("dialer-proxy")) {
    log::Errorln("The group [%s] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead", name);
  }

  if (opt.IncludeAll) opt.IncludeAllProxies = opt.IncludeAllProviders = true;
  if (opt.IncludeAllProviders) opt.Use = allProviders;
  if (opt.IncludeAllProxies) {
    if (!opt.Filter.empty()) {
      std::vector<Pattern> patterns;
      for (const auto& part : splitFilter(opt.Filter)) {
        auto p = Pattern::Compile(part);
        if (!p) return Fail(Errorf("%s: %w", name, p.error()));
        patterns.push_back(std::move(*p));
      }
      for (const auto& proxy : allProxies) {
        for (const auto& p : patterns) {
          if (p.Match(proxy)) opt.Proxies.push_back(proxy);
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
  opt.ExpectedStatus = trimSpace(opt.ExpectedStatus);
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<constant::provider::ProxyProviderPtr> groupProviders;
  std::vector<constant::provider::ProxyProviderPtr> useProviders;
  if (!opt.Use.empty()) {
    auto ps = getProviders(providers, opt.Use);
    if (!ps) return Fail(Errorf("%s: %w", name, ps.error()));
    useProviders = std::move(*ps);
    if (!opt.URL.empty()) {
      addTestUrlToProviders(useProviders, opt.URL, *expected, opt.Filter, static_cast<unsigned>(opt.Interval));
    } else {
      for (const auto& p : useProviders) {
        if (auto u = p->HealthCheckURL(); !u.empty()) {
          opt.URL = u;
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = DefaultTestURL();
    }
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

  if (opt.Type == "select") return NewSelector(opt, std::move(groupProviders));
  if (opt.Type == "url-test" || opt.Type == "fallback" || opt.Type == "load-balance") {
    return Fail(Errorf("%w: %s", ErrGroupTypeNotBuilt(), opt.Type));
  }
  if (opt.Type == "relay") {
    return Fail(Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
                       errUnsupportType(), name));
  }
  return Fail(Errorf("%w: %s", errUnsupportType(), opt.Type));
}

}  // namespace vantorel::outboundgroup
