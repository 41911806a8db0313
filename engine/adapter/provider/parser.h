#pragma once
// Proxy providers named in a profile's `proxy-providers` (file, http and inline content), and the
// parser that turns provider content into proxies: filters, exclusions, overrides and the
// adapter factory.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter/provider/provider.h"
#include "common/error.h"
#include "common/structure/structure.h"
#include "constant/provider/interface.h"
#include "constant/tunnel.h"

namespace vantorel::provider {

struct HealthCheckSchema {
  bool Enable = false;
  std::string URL;
  // Zero stands for no value given: the tests enable a check without an interval and get 300
  // seconds.
  int64_t Interval = 0;  // seconds
  int64_t Timeout = 0;   // milliseconds
  // The one flag of this record that starts true, so laziness has to be switched off explicitly.
  bool Lazy = true;
  std::string ExpectedStatus;
};
VANTOREL_RECORD(HealthCheckSchema,
                (Enable, R"(provider:"enable,omitempty")")(URL, R"(provider:"url,omitempty")")(
                    Interval, R"(provider:"interval,omitempty")")(Timeout, R"(provider:"timeout,omitempty")")(
                    Lazy, R"(provider:"lazy,omitempty")")(ExpectedStatus, R"(provider:"expected-status,omitempty")"))

struct OverrideProxyNameSchema {
  // What Pattern matches gives way to Target, which may refer to groups. `^(HK)-(\d)$` with
  // `$2-${1}` turns HK-1 into 1-HK, and an empty Target deletes the match.
  std::string Pattern;
  std::string Target;
};
VANTOREL_RECORD(OverrideProxyNameSchema, (Pattern, R"(provider:"pattern")")(Target, R"(provider:"target")"))

struct OverrideSchema {
  // An unset optional differs from a set false, so an entry can force `udp: false` while an absent
  // key says nothing about UDP.
  std::optional<bool> TFO;
  std::optional<bool> MPTCP;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  // Applied before the prefix: with prefix `A `, HK-1 becomes 1-HK and then A 1-HK. The other
  // order would hide HK from a pattern anchored at the start.
  std::vector<OverrideProxyNameSchema> ProxyName;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
};
VANTOREL_RECORD(
    OverrideSchema,
    (TFO, R"(provider:"tfo,omitempty")")(MPTCP, R"(provider:"mptcp,omitempty")")(UDP, R"(provider:"udp,omitempty")")(
        UDPOverTCP,
        R"(provider:"udp-over-tcp,omitempty")")(Up, R"(provider:"up,omitempty")")(Down, R"(provider:"down,omitempty")")(
        DialerProxy, R"(provider:"dialer-proxy,omitempty")")(SkipCertVerify,
                                                             R"(provider:"skip-cert-verify,omitempty")")(
        Interface, R"(provider:"interface-name,omitempty")")(RoutingMark, R"(provider:"routing-mark,omitempty")")(
        IPVersion, R"(provider:"ip-version,omitempty")")(ProxyName, R"(provider:"proxy-name,omitempty")")(
        AdditionalPrefix, R"(provider:"additional-prefix,omitempty")")(AdditionalSuffix,
                                                                       R"(provider:"additional-suffix,omitempty")"))

struct ProxyProviderSchema {
  // Matched with case: `HTTP` is an unsupported vehicle type.
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int64_t Interval = 0;  // seconds
  // A backtick separates patterns, and their order also orders the result: JP`HK lists JP-1 ahead
  // of HK-1 and HK-2.
  std::string Filter;
  std::string ExcludeFilter;
  // Type names joined by `|` and compared without case, so SOCKS5 drops the socks5 proxies.
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<structure::Value> Payload;
  HealthCheckSchema HealthCheck;
  OverrideSchema Override;
  std::map<std::string, std::vector<std::string>> Header;
};
VANTOREL_RECORD(ProxyProviderSchema,
                (Type, R"(provider:"type")")(Path, R"(provider:"path,omitempty")")(URL, R"(provider:"url,omitempty")")(
                    Proxy, R"(provider:"proxy,omitempty")")(Interval, R"(provider:"interval,omitempty")")(
                    Filter, R"(provider:"filter,omitempty")")(ExcludeFilter, R"(provider:"exclude-filter,omitempty")")(
                    ExcludeType, R"(provider:"exclude-type,omitempty")")(DialerProxy,
                                                                         R"(provider:"dialer-proxy,omitempty")")(
                    SizeLimit, R"(provider:"size-limit,omitempty")")(Payload, R"(provider:"payload,omitempty")")(
                    HealthCheck, R"(provider:"health-check,omitempty")")(Override, R"(provider:"override,omitempty")")(
                    Header, R"(provider:"header,omitempty")"))

// "unsupport vehicle type"
const Error& ErrUnsupportVehicleType();

// Compiles the filters (invalid ones fail with "invalid filter regex: %w" or "invalid
// excludeFilter regex: %w") and the override's name patterns.
Result<ProxiesParserPtr> NewProxiesParser(std::string name, constant::TunnelPtr tunnel, const std::string& filter,
                                          const std::string& excludeFilter, const std::string& excludeType,
                                          std::string dialerProxy, OverrideSchema override);

// The tunnel may be null for an inline entry, as in the tests. Such a provider has its payload
// parsed by the time this returns, so Count() is right before Initial() has run.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(const std::string& name,
                                                                const structure::Value& mapping,
                                                                constant::TunnelPtr tunnel);

}  // namespace vantorel::provider
