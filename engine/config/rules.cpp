// Rule providers, sub-rules, rules and hosts of a configuration.

#include <unordered_map>
#include <unordered_set>

#include "common/log/log.h"
#include "common/utils/strings.h"
#include "config/hosts.h"
#include "config/steps.h"
#include "rules/provider/provider.h"
#include "rules/wrapper/wrapper.h"

namespace vantorel::config::steps {

// Turns the provider, sub-rule, rule and host sections of a raw configuration into lookup tables
// and rule lists. The default tunnel is set before any provider is parsed, and the finished
// provider table is what ParseRules checks rule-set names against. ParseSubRules runs ParseRules
// on each named list, then hands the whole table to VerifySubRules to refuse loops. ParseHosts
// takes no part in this chain and builds its own table.
Result<tunnel::RuleProviderTable> ParseRuleProviders(const RawConfig& raw) {
  tunnel::RuleProviderTable out;
  rules::provider::SetTunnel(tunnel::Default());
  rules::ParseRuleFunc parse = [](const std::string& kind, const std::string& payload, const std::string& target,
                                  const std::vector<std::string>& params, const rules::SubRules* subRules) {
    return rules::ParseRule(kind, payload, target, params, subRules);
  };
  for (const auto& [name, mapping] : raw.RuleProvider) {
    auto p = rules::provider::ParseRuleProvider(name, mapping, parse);
    if (!p) return Fail(p.error());
    out.emplace(name, std::move(*p));
  }
  return out;
}

// Checks run from cheap to costly for each line: shape, target, the parse itself, then rule sets.
// The first failure ends the whole list, and its text carries the zero-based index, so the second
// line of "rules" is reported as rules[1].
Result<tunnel::RuleList> ParseRules(const std::vector<std::string>& lines, const tunnel::ProxyTable& proxies,
                                    const tunnel::RuleProviderTable& ruleProviders, const rules::SubRules& subRules,
                                    std::string_view format) {
  tunnel::RuleList out;
  out.reserve(lines.size());
  std::string fmt(format);
  // Every line names its target: one hashed look-up each instead of a walk down the ordered table.
  // (A short list, as a sub-rule's often is, asks the table itself.)
  std::unordered_set<std::string_view> targets;
  // 64 lines still query the ordered table; from 65 on the set is built. Its views point at the
  // keys of proxies, so that table must stay unchanged during the loop.
  const bool hashed = lines.size() > 64;
  if (hashed) {
    targets.reserve(proxies.size());
    for (const auto& [name, proxy] : proxies) targets.insert(name);
  }
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    int idx = static_cast<int>(i);
    auto p = rules::ParseRulePayload(line, true);
    if (p.target.empty()) return Fail(Errorf("%s[%d] [%s] error: format invalid", fmt, idx, line));
    // Proxy names are tried first; the sub-rule table is consulted only for a SUB-RULE line whose
    // target is no proxy.
    if (hashed ? !targets.contains(p.target) : !proxies.contains(p.target)) {
      if (p.kind == "SUB-RULE") {
        if (!subRules.contains(p.target)) {
          return Fail(Errorf("%s[%d] [%s] error: sub-rule [%s] not found", fmt, idx, line, p.target));
        }
      } else {
        return Fail(Errorf("%s[%d] [%s] error: proxy [%s] not found", fmt, idx, line, p.target));
      }
    }
    auto rule = rules::ParseRule(p.kind, p.payload, p.target, p.params, &subRules);
    if (!rule) return Fail(Errorf("%s[%d] [%s] error: %s", fmt, idx, line, rule.error().Message()));
    // Provider names are asked of the built rule, not read from the line, so this check has to
    // follow ParseRule.
    for (const auto& name : (*rule)->ProviderNames()) {
      if (!ruleProviders.contains(name)) {
        return Fail(Errorf("%s[%d] [%s] error: rule set [%s] not found", fmt, idx, line, name));
      }
    }
    // The format is both the error prefix and a switch: only the list called exactly "rules" gets
    // wrappers, while "sub-rules[x]" lists hold the bare rules.
    if (format == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

Result<void> VerifySubRules(const rules::SubRules& subRules) {
  // Depth-first over the lists, each list entered once: a list found finished needs no second
  // walk, so the check costs the total size of the lists however they call each other.
  enum class State : uint8_t { OnPath, Done };
  // A list without an entry here has not been visited. Keys are views of the names stored in
  // subRules, which stay valid because the table is not modified.
  std::unordered_map<std::string_view, State> state;
  struct Frame {
    std::string_view name;
    const tunnel::RuleList* rules;
    size_t next = 0;
  };
  for (const auto& [root, rootRules] : subRules) {
    if (state.contains(root)) continue;
    std::vector<Frame> stack{{root, &rootRules}};
    state.emplace(root, State::OnPath);
    while (!stack.empty()) {
      Frame& f = stack.back();
      // An empty list satisfies this at once and is marked Done without a step.
      if (f.next == f.rules->size()) {
        state[f.name] = State::Done;
        stack.pop_back();
        continue;
      }
      // The position advances before any descent, so the walk resumes at the following rule once
      // the nested list is popped.
      size_t i = f.next++;
      const auto& rule = (*f.rules)[i];
      if (rule->RuleType() != constant::RuleType::SubRules) continue;
      std::string target = rule->Adapter();
      auto it = subRules.find(target);
      // ParseRules lets a target through when a proxy bears that name, so the list may still be
      // absent here.
      if (it == subRules.end()) {
        return Fail(Errorf("sub-rule[%d:%s] error: [%s] not found", static_cast<int>(i), std::string(f.name), target));
      }
      auto s = state.find(it->first);
      // Meeting a list that is still on the stack closes a loop. With a calling b and b calling a,
      // the stack holds a and b, and the text reads a->b->a. The path starts at the root, so it
      // can include lists that lead into the loop.
      if (s != state.end() && s->second == State::OnPath) {
        std::string path;
        for (const auto& fr : stack) path += std::string(fr.name) + "->";
        return Fail(Errorf("sub-rule error: circular references [%s]", path + target));
      }
      if (s != state.end()) continue;  // finished: no loop below it
      // The key is it->first, since target is a local string that dies with this iteration. The
      // push may move the frames, so f must not be used after it.
      state.emplace(it->first, State::OnPath);
      stack.push_back({it->first, &it->second});
    }
  }
  return {};
}

Result<std::shared_ptr<rules::SubRules>> ParseSubRules(const RawConfig& raw, const tunnel::ProxyTable& proxies,
                                                       const tunnel::RuleProviderTable& ruleProviders) {
  auto subRules = std::make_shared<rules::SubRules>();
  // All names are entered with empty lists first, so a sub-rule can refer to one that is parsed
  // later, or to itself; VerifySubRules judges the loops afterwards.
  for (const auto& [name, _] : raw.SubRules) (*subRules)[name];
  for (const auto& [name, lines] : raw.SubRules) {
    if (name.empty()) return Fail(Error::New("sub-rule name is empty"));
    auto parsed = ParseRules(lines, proxies, ruleProviders, *subRules, "sub-rules[" + name + "]");
    if (!parsed) return Fail(parsed.error());
    // The list is filled in place, keeping the address of the table that ParseRule was given.
    subRules->find(name)->second = std::move(*parsed);
  }
  if (auto r = VerifySubRules(*subRules); !r) return Fail(r.error());
  return subRules;
}

namespace {

// The machine's addresses that are neither loopback nor link-local unicast.
Result<std::vector<std::string>> lanAddresses() {
  auto addrs = SystemAddresses();
  if (!addrs) return Fail(addrs.error());
  std::vector<std::string> out;
  for (const auto& ip : *addrs) {
    if (ip.IsLoopback()) continue;
    const auto& b = ip.Bytes();
    bool linkLocal = ip.Is4() ? (b[0] == 169 && b[1] == 254) : (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
    if (linkLocal) continue;
    out.push_back(ip.String());
  }
  return out;
}

// The value as the document wrote it, for error texts.
std::string valueText(const structure::Value& v) {
  if (const auto* s = v.If<std::string>()) return *s;
  if (auto list = utils::ToStringSlice(v)) {
    std::string out = "[";
    for (size_t i = 0; i < list->size(); i++) out += (i ? " " : "") + (*list)[i];
    return out + "]";
  }
  auto json = structure::ToJSON(v);
  return json ? *json : std::string();
}

}  // namespace

Result<resolver::HostsPtr> ParseHosts(const RawConfig& raw) {
  auto table = std::make_shared<HostsTable>();
  if (!table->Insert("localhost", resolver::HostValue{false, {IPAddr::V4({127, 0, 0, 1})}, {}})) {
    log::Errorln("insert localhost to host error: %s", "invalid domain");
  }
  for (const auto& [domain, value] : raw.Hosts) {
    auto list = utils::ToStringSlice(value);
    if (!list) return Fail(list.error());
    // Only a lone "lan" is expanded; beside other entries it stays as written. A failed address
    // query is logged and does not stop the parse.
    if (list->size() == 1 && (*list)[0] == "lan") {
      if (auto lan = lanAddresses()) {
        *list = std::move(*lan);
      } else {
        log::Errorln("insert lan to host error: %s", lan.error().Message());
      }
    }
    auto hv = NewHostValue(*list);
    if (!hv) return Fail(Errorf("%s is not a valid value", valueText(value)));
    if (hv->IsDomain) {
      // Aliases that lead back to the domain being added would never end.
      const resolver::HostValue* cur = table->Find(hv->Domain);
      // With a->b in the table, adding b->a finds a's alias pointing at b and fails. The hop limit
      // ends walks caught in a loop that does not pass through this domain.
      for (size_t hops = 0; cur && cur->IsDomain; hops++) {
        if (cur->Domain == domain || hops > table->Size()) {
          return Fail(Errorf("%s, there is a cycle in domain name mapping", domain));
        }
        cur = table->Find(cur->Domain);
      }
    }
    table->Insert(domain, *hv);  // a pattern the table refuses is skipped
  }
  // Runs once, after the last insertion and before the table is handed out.
  table->Optimize();
  return resolver::HostsPtr(std::move(table));
}

}  // namespace vantorel::config::steps
