// Prints every key the configuration model reads, one qualified key a line, for the key suite's
// coverage check (keys_suite.py compares them with its table of rows):
//   top-level and section keys as written in a profile: "port", "dns.fallback-filter.geoip",
//     "sniffer.sniff.*.ports";
//   entries of the option-map sections by kind: "proxies.<type>.<key>", "listeners.<type>.<key>";
//   "proxies.*.smux.<key>" for the multiplexer every entry may enable;
//   "proxy-groups.<key>", "proxy-providers.<key>", "rule-providers.<key>".
// The records describe themselves (structure::Keys), so a key added to a record shows up here.

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "adapter/outboundgroup/common.h"
#include "adapter/provider/parser.h"
#include "adapter/registry.h"
#include "common/structure/keys.h"
#include "config/raw_config.h"
#include "listener/listener.h"
#include "rules/provider/provider.h"

namespace {

using namespace vantorel;

// Top-level keys that hold option maps decoded by their owners, listed below by kind instead.
const std::set<std::string> kExpanded = {"proxies", "proxy-groups", "proxy-providers", "rule-providers", "listeners"};

// Group keys that the group parser reads by name, outside the common record: the url-test
// tolerance, the load-balance strategy, and three keys it refuses with an error line.
const char* const kGroupKeysByName[] = {"tolerance", "strategy", "routing-mark", "interface-name", "dialer-proxy"};

void print(const std::string& prefix, const std::vector<std::string>& keys) {
  for (const auto& k : keys) std::printf("%s%s\n", prefix.c_str(), k.c_str());
}

}  // namespace

int main() {
  std::vector<std::string> top;
  for (const auto& k : structure::Keys<config::RawConfig>("yaml")) {
    if (!kExpanded.contains(k)) top.push_back(k);
  }
  print("", top);
  const auto& protocols = adapter::Protocols();
  for (const auto& [type, keys] : protocols.OutboundKeys()) {
    if (keys.empty()) {
      // A kind that is registered but not built, or whose record is not described: the kind
      // itself is the key.
      std::printf("proxies.%s\n", type.c_str());
      continue;
    }
    print("proxies." + type + ".", keys);
  }
  print("proxies.*.smux.", protocols.MuxKeys());
  auto inbound = protocols.InboundKeys();
  for (auto& [kind, keys] : listener::EngineInboundKeys()) inbound[kind] = keys;
  for (const auto& [kind, keys] : inbound) {
    if (keys.empty()) {
      std::printf("listeners.%s\n", kind.c_str());
      continue;
    }
    print("listeners." + kind + ".", keys);
  }
  std::vector<std::string> group = structure::Keys<outboundgroup::GroupCommonOption>("group");
  for (const char* k : kGroupKeysByName) group.emplace_back(k);
  print("proxy-groups.", group);
  print("proxy-providers.", structure::Keys<provider::ProxyProviderSchema>("provider"));
  print("rule-providers.", rules::provider::RuleProviderKeys());
  return 0;
}
