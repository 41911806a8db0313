#pragma once
// One `proxy-groups` entry into a group: its members (named proxies, named providers, or all of
// them), its own compatible provider with a health check, its test URL, and the group of its
// kind.

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/structure/value.h"
#include "constant/adapters.h"
#include "constant/provider/interface.h"

namespace vantorel::outboundgroup {

using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;

// The group of the entry, or the first error met. `providers` receives the group's own
// compatible provider under the group's name. allProxies and allProviders are in ascending order.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const structure::ValueMap& config, const ProxyMap& proxyMap,
                                                  ProviderMap& providers, const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders);

}  // namespace vantorel::outboundgroup
