// Proxies, proxy providers and groups: the proxy table of a configuration.

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "adapter/outbound/direct.h"
#include "adapter/outboundgroup/common.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/outboundgroup/parser.h"
#include "adapter/parser.h"
#include "adapter/provider/parser.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy.h"
#include "config/steps.h"

namespace vantorel::config::steps {

namespace {

// A name in the group graph, where an edge runs from a group to each member it lists. The indegree
// counts listings by groups and drives the first sort; outdegree and `from` stay unused until a
// loop has to be reported.
struct DagNode {
  int indegree = 0;
  int outdegree = 0;
  std::optional<size_t> index;  // the group's position among the entries; none for a proxy or a built-in
  std::optional<outboundgroup::GroupCommonOption> option;
  std::vector<std::string> from;
};

// Gives "[A B]" for A and B, and "[]" for an empty list.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); i++) {
    if (i) out += ' ';
    out += names[i];
  }
  return out + "]";
}

}  // namespace

// Returns indexes into `groups` in build order, or an error for a bad entry, a repeated name or a
// loop. For A listing B and DIRECT, then B listing p1, A alone starts with indegree 0 and takes
// the last slot, B takes the slot before it, and the result is [1, 0].
Result<std::vector<size_t>> ProxyGroupsDagOrder(const std::vector<structure::Value>& groups) {
  std::unordered_map<std::string, DagNode> graph;
  std::vector<std::string> order;  // node names in creation order, so the sort is repeatable
  auto node = [&](const std::string& name) -> std::pair<DagNode*, bool> {
    auto [it, fresh] = graph.try_emplace(name);
    if (fresh) order.push_back(name);
    return {&it->second, fresh};
  };

  for (size_t i = 0; i < groups.size(); i++) {
    const structure::Value& entry = groups[i];
    outboundgroup::GroupCommonOption opt;
    static const structure::ValueMap empty;
    const structure::ValueMap* m = entry.If<structure::ValueMap>();
    if (auto r = outboundgroup::GroupDecoder().Decode(m ? *m : empty, &opt); !r) {
      return Fail(Errorf("ProxyGroup %s: %s", opt.Name, r.error().Message()));
    }
    // Naming a member can create its node before the group of that name is read.
    auto [n, fresh] = node(opt.Name);
    // A node that already exists is a duplicate only if its index is set; without one it was
    // merely named by an earlier group.
    if (!fresh && n->index) return Fail(Errorf("ProxyGroup %s: duplicate group name", opt.Name));
    n->index = i;
    n->option = std::move(opt);
    // Nodes of an unordered map stay where they are when it grows: `n` outlives the new members.
    for (const auto& member : n->option->Proxies) {
      auto [mn, _] = node(member);
      // A member listed twice counts twice here and is taken off twice in the sort, so the count
      // still ends at zero.
      mn->indegree++;
    }
  }

  // Kahn's algorithm; the first group taken goes last, so each group follows what it names.
  std::vector<size_t> sorted(groups.size());
  std::deque<std::string> queue;
  for (const auto& name : order) {
    if (graph[name].indegree == 0) queue.push_back(name);
  }
  size_t k = 0;
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    DagNode& n = it->second;
    // Names without an option, such as proxies and built-ins, take no slot and have no members to
    // release.
    if (n.option) {
      k++;
      sorted[groups.size() - k] = *n.index;
      for (const auto& member : n.option->Proxies) {
        // The lookup never inserts: this group's own listing still holds the member's count above
        // zero, so it cannot have been erased. An insertion could rehash the map and invalidate
        // `it`.
        DagNode& mn = graph[member];
        if (--mn.indegree == 0) queue.push_back(member);
      }
    }
    graph.erase(it);
  }
  if (graph.empty()) return sorted;

  // A loop remains: peel off what only leads into it, keep the groups of the loop itself.
  std::vector<std::string> left;
  for (const auto& name : order) {
    if (graph.contains(name)) left.push_back(name);
  }
  for (const auto& name : left) {
    DagNode& n = graph[name];
    if (!n.option) continue;
    for (const auto& member : n.option->Proxies) {
      n.outdegree++;
      // Reverse edges let the second pass walk from a member back to the groups that list it.
      graph[member].from.push_back(name);
    }
  }
  // Peeling starts at names that list nothing still present. With A listing B, B listing A and C,
  // and C listing p, first p and then C go; B still has A, so the error names [A B].
  for (const auto& name : left) {
    if (graph[name].outdegree == 0) queue.push_back(name);
  }
  while (!queue.empty()) {
    std::string name = std::move(queue.front());
    queue.pop_front();
    auto it = graph.find(name);
    for (const auto& f : it->second.from) {
      if (--graph[f].outdegree == 0) queue.push_back(f);
    }
    graph.erase(it);
  }
  std::vector<std::string> loop;
  for (const auto& name : left) {
    if (graph.contains(name)) loop.push_back(name);
  }
  return Fail(Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: %s", joinNames(loop)));
}

// Checks that each dialer-proxy names an entry of the table and that following them from proxy to
// proxy never comes back round.
Result<void> ValidateDialerProxies(const tunnel::ProxyTable& proxies) {
  std::map<std::string, std::string, std::less<>> dialers;
  for (const auto& [name, proxy] : proxies) {
    std::string dp = proxy->ProxyInfo().DialerProxy;
    if (dp.empty()) continue;
    if (!proxies.contains(dp)) return Fail(Errorf("proxy [%s] dialer-proxy [%s] not found", name, dp));
    dialers.emplace(name, std::move(dp));
  }
  // Each name is walked once: a walk stops at a name an earlier walk finished, so a long chain
  // costs its length, not its length squared.
  enum class Mark : uint8_t { OnPath, Done };
  // The views point into the strings of `dialers`, which must not change while the walks run.
  std::unordered_map<std::string_view, Mark> marks;
  for (const auto& [start, _] : dialers) {
    std::vector<std::string_view> path;
    std::string_view cur = start;
    for (;;) {
      auto m = marks.find(cur);
      if (m != marks.end()) {
        // Meeting a name of the current walk closes a circle, including a proxy that dials through
        // itself. The error names the start of the walk, which may only lead into the circle.
        if (m->second == Mark::OnPath) {
          return Fail(Errorf("proxy [%s] has circular dialer-proxy dependency", start));
        }
        break;
      }
      marks.emplace(cur, Mark::OnPath);
      path.push_back(cur);
      auto next = dialers.find(cur);
      if (next == dialers.end()) break;
      cur = next->second;
    }
    for (auto name : path) marks[name] = Mark::Done;
  }
  return {};
}

Result<ProxyTables> ParseProxies(const RawConfig& raw) {
  ProxyTables t;
  auto& proxies = t.proxies;
  auto& providers = t.providers;
  auto tunnel = tunnel::Default();

  const std::pair<std::string_view, constant::ProxyAdapterPtr> builtins[] = {
      {"DIRECT", outbound::NewDirect()},
      {"REJECT", outbound::NewReject()},
      {"REJECT-DROP", outbound::NewRejectDrop()},
      {"COMPATIBLE", outbound::NewCompatible()},
      {"PASS", outbound::NewPass()},
  };
  for (const auto& [name, a] : builtins) proxies[std::string(name)] = adapter::NewProxy(a);
  std::vector<std::string> proxyList{"DIRECT", "REJECT"};
  std::vector<std::string> allProxies;
  std::vector<std::string> allProviders;

  static const structure::ValueMap empty;
  const std::vector<adapter::ProxyOptionSetter> options{adapter::WithTunnelForAPI(tunnel)};
  for (size_t j = 0; j < raw.Proxy.size(); j++) {
    const structure::ValueMap* m = raw.Proxy[j].If<structure::ValueMap>();
    auto p = adapter::ParseProxy(m ? *m : empty, options);
    if (!p) return Fail(Errorf("proxy %d: %w", static_cast<int>(j), p.error()));
    std::string name = (*p)->Name();
    auto [at, fresh] = proxies.try_emplace(name);
    if (!fresh) return Fail(Errorf("proxy %s is the duplicate name", name));
    at->second = std::move(*p);
    proxyList.push_back(std::move(name));
  }
  // The table holds the built-ins and the proxies so far, in byte order: the proxies' names come
  // out sorted without a sort.
  allProxies.reserve(raw.Proxy.size());
  for (const auto& [name, _] : proxies) {
    if (std::ranges::none_of(builtins, [&](const auto& b) { return b.first == name; })) allProxies.push_back(name);
  }

  bool hasGlobal = false;
  for (size_t i = 0; i < raw.ProxyGroup.size(); i++) {
    const structure::Value* name = raw.ProxyGroup[i].Get("name");
    const std::string* s = name ? name->If<std::string>() : nullptr;
    if (!s) return Fail(Errorf("proxy group %d: missing name", static_cast<int>(i)));
    if (*s == "GLOBAL") hasGlobal = true;
    proxyList.push_back(*s);
  }

  // Groups are built in dependency order, straight from the entries as read.
  auto order = ProxyGroupsDagOrder(raw.ProxyGroup);
  if (!order) return Fail(order.error());

  for (const auto& [name, mapping] : raw.ProxyProvider) {
    if (name == "default") return Fail(Errorf("can not defined a provider called `%s`", name));
    auto pd = provider::ParseProxyProvider(name, mapping, tunnel);
    if (!pd) return Fail(Errorf("parse proxy provider %s error: %w", name, pd.error()));
    providers[name] = std::move(*pd);
    allProviders.push_back(name);
  }

  std::sort(allProviders.begin(), allProviders.end());

  for (size_t m = 0; m < order->size(); m++) {
    const structure::ValueMap* entry = raw.ProxyGroup[(*order)[m]].If<structure::ValueMap>();
    auto g = outboundgroup::ParseProxyGroup(entry ? *entry : empty, proxies, providers, allProxies, allProviders);
    if (!g) return Fail(Errorf("proxy group[%d]: %w", static_cast<int>(m), g.error()));
    std::string name = (*g)->Name();
    auto [at, fresh] = proxies.try_emplace(name);
    if (!fresh) return Fail(Errorf("proxy group %s: the duplicate name", name));
    at->second = adapter::NewProxy(std::move(*g));
  }

  std::vector<constant::ProxyPtr> all;
  all.reserve(proxyList.size());
  for (const auto& name : proxyList) {
    auto it = proxies.find(name);
    if (it != proxies.end() && it->second->Type() != constant::AdapterType::Pass) all.push_back(it->second);
  }
  auto hc = provider::NewHealthCheck(all, "", 5000, 0, true, {});
  auto defaultProvider = provider::NewCompatibleProvider("default", std::move(all), std::move(hc));
  if (!defaultProvider) return Fail(defaultProvider.error());
  providers["default"] = *defaultProvider;

  if (!hasGlobal) {
    outboundgroup::GroupCommonOption opt;
    opt.Name = "GLOBAL";
    auto global = outboundgroup::NewSelector(opt, {*defaultProvider});
    if (!global) return Fail(global.error());
    proxies["GLOBAL"] = adapter::NewProxy(std::move(*global));
  }

  if (auto r = ValidateDialerProxies(proxies); !r) return Fail(r.error());
  return t;
}

}  // namespace vantorel::config::steps
