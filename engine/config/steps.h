#pragma once
// The steps of a configuration parse, in the order ParseRawConfig runs them. Internal to the
// configuration package and its tests.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "dns/nameserver.h"

namespace vantorel::config::steps {

struct ProxyTables {
  tunnel::ProxyTable proxies;
  tunnel::ProxyProviderTable providers;
};

// Built-ins, proxies, providers, groups in dependency order, "default", GLOBAL, and the
// dialer-proxy checks.
Result<ProxyTables> ParseProxies(const RawConfig& raw);
// The order to build the group entries in (positions among them): every group comes after the
// groups its `proxies` name.
Result<std::vector<size_t>> ProxyGroupsDagOrder(const std::vector<structure::Value>& groups);
// Every dialer-proxy names an entry of the table, and no chain of them leads back to its start.
Result<void> ValidateDialerProxies(const tunnel::ProxyTable& proxies);

Result<tunnel::RuleProviderTable> ParseRuleProviders(const RawConfig& raw);
Result<std::shared_ptr<rules::SubRules>> ParseSubRules(const RawConfig& raw, const tunnel::ProxyTable& proxies,
                                                       const tunnel::RuleProviderTable& ruleProviders);
// No sub-rule list reaches itself through SUB-RULE lines; linear in the size of the lists.
Result<void> VerifySubRules(const rules::SubRules& subRules);
Result<tunnel::RuleList> ParseRules(const std::vector<std::string>& lines, const tunnel::ProxyTable& proxies,
                                    const tunnel::RuleProviderTable& ruleProviders, const rules::SubRules& subRules,
                                    std::string_view format);
Result<resolver::HostsPtr> ParseHosts(const RawConfig& raw);

Result<DNS> ParseDNS(const RawConfig& raw, const tunnel::RuleProviderTable& ruleProviders);
// The name-server entries (the parser lives with the resolver: the layer-3 outbounds use it too).
inline Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respectRules,
                                                            bool preferH3) {
  return dns::ParseNameServer(servers, respectRules, preferH3);
}
Result<std::vector<dns::Policy>> parseNameServerPolicy(const structure::ValueMap& policies,
                                                       const tunnel::RuleProviderTable& ruleProviders,
                                                       bool respectRules, bool preferH3);
Result<std::vector<constant::RulePtr>> parseFakeIPRules(const std::vector<std::string>& entries,
                                                        const tunnel::RuleProviderTable& ruleProviders);
Result<sniffer::Config> ParseSniffer(const RawSniffer& raw, const tunnel::RuleProviderTable& ruleProviders);

// The list syntax of domain and address lists: "geosite:"/"geoip:" codes, "rule-set:" names,
// and plain entries gathered into one matcher, last.
Result<std::vector<constant::DomainMatcherPtr>> ParseDomain(const std::vector<std::string>& list,
                                                            std::string_view owner,
                                                            const tunnel::RuleProviderTable& ruleProviders);
Result<std::vector<constant::IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& list, std::string_view owner,
                                                        const tunnel::RuleProviderTable& ruleProviders);

// The addresses of the machine's interfaces.
Result<std::vector<IPAddr>> SystemAddresses();
bool IsGlobalUnicast6(const IPAddr& ip);

}  // namespace vantorel::config::steps
