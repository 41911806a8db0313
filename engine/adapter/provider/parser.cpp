/*
 * Builds proxy providers from configuration and turns their payloads into proxies.
 * ParseProxyProvider decodes the settings, prepares a health check and a payload parser, and then
 * picks the provider by its type. The parser compiles its patterns once in NewProxiesParser and is
 * only read afterwards, so it can serve repeated payloads. Each payload goes through Parse, which
 * finds the entries, and ParseEntries, which filters them, applies overrides and hands each to the
 * adapter factory.
 */
#include "adapter/provider/parser.h"

#include <strings.h>

#include <set>

#include "adapter/convert/converter.h"
#include "adapter/parser.h"
#include "adapter/provider/proxyset.h"
#include "common/text/regex.h"
#include "common/text/strings.h"
#include "common/utils/hash.h"
#include "constant/path.h"

namespace vantorel::provider {

namespace {

const structure::Decoder& providerDecoder() {
  static const structure::Decoder d({.tagName = "provider", .weaklyTyped = true});
  return d;
}

struct NameRule {
  text::RegexPtr pattern;
  std::string target;
};

// NewProxiesParser fills the public fields before the object is handed out through its base type;
// after that, only const methods work on it.
class proxiesParser final : public ProxiesParser {
 public:
  std::string name;
  constant::TunnelPtr tunnel;
  std::vector<text::RegexPtr> filters;  // at least one; an empty piece matches every name
  // Tells a missing filter from a given one: without it the name search is skipped, and an empty
  // result gets a different error.
  bool filterGiven = false;
  std::vector<text::RegexPtr> excludeFilters;
  std::vector<std::string> excludeTypes;
  std::string dialerProxy;
  OverrideSchema override;
  std::vector<NameRule> nameRules;

  // Tries YAML first and share links second. A YAML map without a proxies list fails at once,
  // while a document of another shape goes on to the link converter. Plain text often parses as a
  // YAML scalar, so a successful YAML read alone does not settle the format.
  Result<std::vector<constant::ProxyPtr>> Parse(std::string_view bytes) const override {
    auto doc = structure::ReadYAML(bytes);
    std::optional<Error> yamlErr;
    if (doc) {
      if (doc->IsNull()) return Fail(errNoProxiesField());
      if (const auto* m = doc->If<structure::ValueMap>()) {
        const structure::Value* list = m->Find("proxies");
        if (!list || list->IsNull()) return Fail(errNoProxiesField());
        if (const auto* l = list->If<structure::Value::List>()) return ParseEntries(*l);
        yamlErr = Error::New("yaml: `proxies` is not a list");
      } else {
        yamlErr = Errorf("yaml: cannot unmarshal %s into a proxies document", structure::KindName(doc->Kind()));
      }
    } else {
      yamlErr = doc.error();
    }
    auto links = convert::ConvertsV2Ray(bytes);
    // Reports both errors, because the payload may have been meant as either format.
    if (!links) return Fail(Errorf("%w, %w", *yamlErr, links.error()));
    return ParseEntries(*links);
  }

  // Filter pieces form the outer loop, so they also set the order of the result: with "HK`US", the
  // entries US1, HK1, HK2 come out as HK1, HK2, US1. An entry that cannot be built fails the whole
  // list, whereas one without a text name is skipped.
  Result<std::vector<constant::ProxyPtr>> ParseEntries(const std::vector<structure::Value>& entries) const override {
    std::vector<constant::ProxyPtr> out;
    std::set<std::string> taken;
    for (const auto& filter : filters) {
      for (size_t i = 0; i < entries.size(); i++) {
        const auto* entry = entries[i].If<structure::ValueMap>();
        if (!entry) continue;
        if (!excludeTypes.empty()) {
          const auto* t = entry->Find("type");
          const std::string* ts = t ? t->If<std::string>() : nullptr;
          // Only when types are excluded is an entry without a text type skipped here; otherwise
          // it goes on to ParseProxy, which rejects it.
          if (!ts) continue;
          bool excluded = false;
          for (const auto& x : excludeTypes) excluded = excluded || ::strcasecmp(x.c_str(), ts->c_str()) == 0;
          if (excluded) continue;
        }
        const auto* n = entry->Find("name");
        const std::string* ns = n ? n->If<std::string>() : nullptr;
        if (!ns) continue;
        // Filters and the duplicate check use the name as written in the payload, before any
        // override renames it.
        const std::string nameBefore = *ns;
        bool excluded = false;
        for (const auto& re : excludeFilters) excluded = excluded || re->Search(nameBefore);
        if (excluded) continue;
        if (filterGiven && !filter->Search(nameBefore)) continue;
        // Keeps an entry that matches several pieces from being added twice. It also drops later
        // entries with the same original name, so the first one built wins.
        if (taken.contains(nameBefore)) continue;

        // Works on a copy, since the entries are const and are read again for the next filter
        // piece.
        structure::ValueMap mapping = *entry;
        // Set before the overrides, so a dialer-proxy given there replaces this one.
        if (!dialerProxy.empty()) mapping.Set("dialer-proxy", dialerProxy);
        if (auto r = applyOverride(mapping); !r) {
          return Fail(Errorf("proxy %d override error: %w", static_cast<int>(i), r.error()));
        }
        auto proxy = adapter::ParseProxy(mapping, {adapter::WithProviderName(name), adapter::WithTunnelForAPI(tunnel)});
        if (!proxy) return Fail(Errorf("proxy %d error: %w", static_cast<int>(i), proxy.error()));
        taken.insert(nameBefore);
        out.push_back(std::move(*proxy));
      }
    }
    // An empty result is an error. If only exclusions removed the entries, the message is the one
    // for a file without proxies.
    if (out.empty()) {
      static const Error& noMatch = *new Error(Error::New("doesn't match any proxy, please check your filter"));
      static const Error& noProxy = *new Error(Error::New("file doesn't have any proxy"));
      return Fail(filterGiven ? noMatch : noProxy);
    }
    return out;
  }

 private:
  static const Error& errNoProxiesField() {
    static const Error& e = *new Error(Error::New("file must have a `proxies` field"));
    return e;
  }

  // Writes only the overrides that are present, replacing the entry's own values. Name rules run
  // in order, each on the result of the one before, followed by the prefix and the suffix: "US 1"
  // with the rule US to HK, prefix "A-" and suffix "-x" becomes "A-HK 1-x".
  Result<void> applyOverride(structure::ValueMap& m) const {
    const auto& o = override;
    if (o.TFO) m.Set("tfo", *o.TFO);
    if (o.MPTCP) m.Set("mptcp", *o.MPTCP);
    if (o.UDP) m.Set("udp", *o.UDP);
    if (o.UDPOverTCP) m.Set("udp-over-tcp", *o.UDPOverTCP);
    if (o.Up) m.Set("up", *o.Up);
    if (o.Down) m.Set("down", *o.Down);
    if (o.DialerProxy) m.Set("dialer-proxy", *o.DialerProxy);
    if (o.SkipCertVerify) m.Set("skip-cert-verify", *o.SkipCertVerify);
    if (o.Interface) m.Set("interface-name", *o.Interface);
    if (o.RoutingMark) m.Set("routing-mark", *o.RoutingMark);
    if (o.IPVersion) m.Set("ip-version", *o.IPVersion);
    if (nameRules.empty() && !o.AdditionalPrefix && !o.AdditionalSuffix) return {};
    const auto* n = m.Find("name");
    std::string name = n && n->If<std::string>() ? *n->If<std::string>() : std::string();
    for (const auto& rule : nameRules) {
      auto replaced = rule.pattern->ReplaceAll(name, rule.target);
      if (!replaced) return Fail(Errorf("proxy name replace error: %w", replaced.error()));
      name = std::move(*replaced);
    }
    if (o.AdditionalPrefix) name = *o.AdditionalPrefix + name;
    if (o.AdditionalSuffix) name += *o.AdditionalSuffix;
    m.Set("name", std::move(name));
    return {};
  }
};

Result<std::string> safePath(const std::string& path) {
  const auto& p = constant::Path();
  std::string resolved = p.Resolve(path);
  // Tests the resolved path, which is also the one returned, so the caller opens exactly what was
  // checked.
  if (!p.IsSafePath(resolved)) return Fail(p.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

const Error& ErrUnsupportVehicleType() {
  static const Error& e = *new Error(Error::New("unsupport vehicle type"));
  return e;
}

// Compiles every pattern up front, so a bad one fails the provider's setup and not a later
// payload. Name filters are split at backquotes, which leaves "|" free for use inside a pattern;
// types are plain words and are split at "|".
Result<ProxiesParserPtr> NewProxiesParser(std::string name, constant::TunnelPtr tunnel, const std::string& filter,
                                          const std::string& excludeFilter, const std::string& excludeType,
                                          std::string dialerProxy, OverrideSchema override) {
  auto p = std::make_shared<proxiesParser>();
  p->name = std::move(name);
  p->tunnel = std::move(tunnel);
  if (!excludeType.empty()) p->excludeTypes = text::Split(excludeType, '|');
  // The guard matters: an empty pattern matches every name and would exclude all entries.
  if (!excludeFilter.empty()) {
    for (const auto& piece : text::Split(excludeFilter, '`')) {
      auto re = text::Regex::Compile(piece);
      if (!re) return Fail(Errorf("invalid excludeFilter regex: %w", re.error()));
      p->excludeFilters.push_back(std::move(*re));
    }
  }
  p->filterGiven = !filter.empty();
  // Runs for an empty filter too, because ParseEntries needs at least one piece to make a pass
  // over the entries.
  for (const auto& piece : text::Split(filter, '`')) {
    auto re = text::Regex::Compile(piece);
    if (!re) return Fail(Errorf("invalid filter regex: %w", re.error()));
    p->filters.push_back(std::move(*re));
  }
  for (const auto& rule : override.ProxyName) {
    auto re = text::Regex::Compile(rule.Pattern);
    if (!re) return Fail(Errorf("proxy-name pattern %s: %w", rule.Pattern, re.error()));
    p->nameRules.push_back(NameRule{std::move(*re), rule.Target});
  }
  p->dialerProxy = std::move(dialerProxy);
  // Moved last, as the loop above still reads the name rules from it.
  p->override = std::move(override);
  return ProxiesParserPtr(std::move(p));
}

Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const structure::Value& mapping,
                                                                constant::TunnelPtr tunnel) {
  ProxyProviderSchema schema;
  if (auto r = providerDecoder().Decode(mapping, &schema); !r) return Fail(r.error());
  auto expected = utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Fail(expected.error());
  // Stays 0 when checks are disabled, so no periodic loop starts unless a group later registers an
  // interval. Enabled without an interval means 300 seconds.
  unsigned hcInterval = 0;
  if (schema.HealthCheck.Enable) {
    hcInterval = schema.HealthCheck.Interval == 0 ? 300 : static_cast<unsigned>(schema.HealthCheck.Interval);
  }
  // Starts without members; until some are set, a check returns at once.
  auto hc = NewHealthCheck({}, schema.HealthCheck.URL, static_cast<unsigned>(schema.HealthCheck.Timeout), hcInterval,
                           schema.HealthCheck.Lazy, *expected);
  auto parser = NewProxiesParser(name, tunnel, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, schema.Override);
  if (!parser) return Fail(parser.error());

  if (schema.Type == "file" || schema.Type == "http") {
    std::string path;
    // A file provider always takes its path from the settings, and an http provider does so if one
    // is given. Both go through the path check.
    if (schema.Type == "file" || !schema.Path.empty()) {
      auto p = safePath(schema.Path);
      if (!p) return Fail(p.error());
      path = std::move(*p);
    } else {
      // Names the file after the MD5 of the URL, 32 hex digits under "proxies/", so the same URL
      // leads to the same file and another URL to a different one.
      auto digest = utils::Md5(std::as_bytes(std::span(schema.URL.data(), schema.URL.size())));
      path = constant::Path().Resolve("proxies/" + utils::HexEncode(digest));
    }
    constant::provider::VehiclePtr vehicle;
    if (schema.Type == "file") {
      vehicle = resource::NewFileVehicle(std::move(path));
    } else {
      vehicle = resource::NewHTTPVehicle(schema.URL, std::move(path), schema.Proxy, schema.Header,
                                         std::chrono::seconds(20), schema.SizeLimit);
    }
    // Covers the whole mapping, so a change to any setting changes the text. A mapping that cannot
    // be written as JSON does not fail the provider.
    auto fingerprint = structure::ToJSON(mapping, true);
    auto p = NewProxySetProvider(name, std::chrono::seconds(schema.Interval), schema.Payload, *parser,
                                 std::move(vehicle), std::move(hc), fingerprint ? *fingerprint : std::string());
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  }
  // An inline provider takes its entries from the payload alone, so neither path nor URL is looked
  // at.
  if (schema.Type == "inline") {
    auto p = NewInlineProvider(name, schema.Payload, *parser, std::move(hc));
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(std::move(*p));
  }
  // Reached after the filters and the health check settings were processed, so an error in those
  // is reported before an unknown type.
  return Fail(Errorf("%w: %s", ErrUnsupportVehicleType(), schema.Type));
}

}  // namespace vantorel::provider
