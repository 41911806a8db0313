/*
 * Builds rules that combine other rules. The bracketed text is split into its top-level groups,
 * the parse function passed in by the caller turns each group into a rule, and one Logic object
 * keeps the results and combines their answers by its type. When matching, that object asks its
 * inner rules in order with the caller's metadata and helper, and a sub-rule then goes on into a
 * list fetched by name from the helper. A thread-local counter, shared by the Logic objects that
 * match on one thread, bounds how deep such lists nest.
 */
#include "rules/logic/logic.h"

#include <algorithm>

#include "common/log/log.h"

namespace vantorel::rules::logic {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;

namespace {

struct Range {
  size_t start, end;
};

// The inner rule of one bracket group's text.
Result<RulePtr> payloadToRule(std::string_view text, const ParseRuleFunc& parse) {
  auto p = ParseRulePayload(text, false);
  if (p.kind.empty()) return Fail(Errorf("[%s] format is error", std::string(text)));
  // The kind is already in upper case, so "match" is refused too; a SUB-RULE's own condition also
  // passes through here.
  if (p.kind == "MATCH" || p.kind == "SUB-RULE") {
    return Fail(Errorf("unsupported rule type [%s] on logic rule", p.kind));
  }
  return parse(p.kind, p.payload, "", p.params, nullptr);
}

// The top-level bracket groups of payload, each parsed as one rule. Brackets are counted
// everywhere, also inside an inner payload such as a regular expression.
Result<std::vector<RulePtr>> parsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  // The size test comes first because front() and back() are undefined on an empty view.
  if (payload.size() < 2 || payload.front() != '(' || payload.back() != ')') {
    return Fail(Error::New("payload format error"));
  }
  std::vector<size_t> stack;
  std::vector<Range> ranges;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      stack.push_back(i);
    } else if (payload[i] == ')') {
      if (stack.empty()) return Fail(Error::New("missing '('"));
      ranges.push_back({stack.back(), i});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Fail(Error::New("format error is missing )"));
  // Pairs were stored as they closed, inner before outer. Sorting by start puts an enclosing pair
  // ahead of those it holds, which the loop below relies on.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });

  std::vector<Range> kept;
  for (const auto& r : ranges) {
    // "(A)(B)" has no pair that spans it, so both groups stay; "(A)" is one spanning pair and
    // leaves no group.
    if (r.start == 0 && r.end == payload.size() - 1) continue;  // the whole payload
    bool inside =
        std::any_of(kept.begin(), kept.end(), [&](const Range& k) { return r.start > k.start && r.end < k.end; });
    if (!inside) kept.push_back(r);
  }
  std::vector<RulePtr> rules;
  for (const auto& r : kept) {
    auto rule = payloadToRule(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::string innerText(const constant::Rule& r) {
  std::string out = "(";
  out.append(constant::String(r.RuleType())).append(",").append(r.Payload()).append(")");
  return out;
}

// A SUB-RULE inside a set that names itself, directly or through others, would recurse without
// end; the configuration refuses such sets, and this bound keeps a miss from costing the stack.
constexpr int kMaxSubRuleDepth = 32;
// Counts the set walks now open on this thread; a member would mix matches that run at the same
// time.
thread_local int subRuleDepth = 0;

// NOT and SubRules read rules_.front() unchecked, so whoever builds one must pass exactly one
// inner rule, as NewNOT and NewSubRule ensure.
class Logic final : public constant::Rule {
 public:
  Logic(constant::RuleType t, std::string payload, std::string adapter, std::vector<RulePtr> rules)
      : type_(t), payload_(std::move(payload)), adapter_(std::move(adapter)), rules_(std::move(rules)) {
    // The text form is fixed once the inner rules are, so it is formatted here, once.
    if (type_ == constant::RuleType::AND || type_ == constant::RuleType::OR) {
      std::string out = "(";
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (i) out += type_ == constant::RuleType::AND ? " && " : " || ";
        out += innerText(*rules_[i]);
      }
      payload_ = out + ")";
    } else if (type_ == constant::RuleType::NOT) {
      payload_ = "(!";
      payload_.append(innerText(*rules_.front())).append(")");
    }
  }

  std::string Adapter() const override { return adapter_; }
  constant::RuleType RuleType() const override { return type_; }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override {
    std::vector<std::string> out;
    for (const auto& r : rules_) {
      auto names = r->ProviderNames();
      out.insert(out.end(), names.begin(), names.end());
    }
    return out;
  }

  // AND and OR stop at the first inner rule that settles the answer, so inner order decides which
  // later lookups are spared. For AND, OR and NOT the adapter of an inner match is dropped in
  // favour of this rule's own.
  RuleMatch Match(Metadata& m, const RuleMatchHelper& h) override {
    switch (type_) {
      case constant::RuleType::AND:
        for (const auto& r : rules_) {
          if (!r->Match(m, h).matched) return {};
        }
        return {true, adapter_};
      case constant::RuleType::OR:
        for (const auto& r : rules_) {
          if (r->Match(m, h).matched) return {true, adapter_};
        }
        return {};
      case constant::RuleType::NOT:
        if (rules_.front()->Match(m, h).matched) return {};
        return {true, adapter_};
      default:
        if (!rules_.front()->Match(m, h).matched) return {};
        return matchSubRules(m, h);
    }
  }

 private:
  RuleMatch matchSubRules(Metadata& m, const RuleMatchHelper& h) const {
    // Here adapter_ holds the set's name, not a target.
    const std::vector<RulePtr>* set = h.SubRules ? h.SubRules(adapter_) : nullptr;
    // Up to 32 nested walks may be open; one more gives no match, and the walk that asked goes on
    // to its next rule.
    if (!set || subRuleDepth >= kMaxSubRuleDepth) return {};
    ++subRuleDepth;
    RuleMatch out;
    for (const auto& r : *set) {
      if (!r) continue;
      auto res = r->Match(m, h);
      if (res.matched) {
        // The matched rule's own target is passed out whole, so nested sets report the innermost
        // one.
        out = std::move(res);
        break;
      }
    }
    --subRuleDepth;
    return out;
  }

  constant::RuleType type_;
  std::string payload_;
  std::string adapter_;
  std::vector<RulePtr> rules_;
};

Result<RulePtr> newLogic(constant::RuleType t, std::string_view payload, std::string target,
                         const ParseRuleFunc& parse) {
  auto rules = parsePayload(payload, parse);
  if (!rules) return Fail(rules.error());
  if (rules->empty()) {
    // Kept as written (AND then matches everything, OR nothing), but it is almost always a
    // bracket typo, so say so with the rule's text.
    log::Warnln("[Rule] %s,%s,%s holds no inner rule in brackets, so it matches %s", std::string(constant::String(t)),
                std::string(payload), target, t == constant::RuleType::AND ? "every connection" : "no connection");
  }
  return RulePtr(std::make_shared<Logic>(t, std::string(payload), std::move(target), std::move(*rules)));
}

}  // namespace

Result<RulePtr> NewAND(std::string_view payload, std::string target, const ParseRuleFunc& parse) {
  return newLogic(constant::RuleType::AND, payload, std::move(target), parse);
}

Result<RulePtr> NewOR(std::string_view payload, std::string target, const ParseRuleFunc& parse) {
  return newLogic(constant::RuleType::OR, payload, std::move(target), parse);
}

Result<RulePtr> NewNOT(std::string_view payload, std::string target, const ParseRuleFunc& parse) {
  auto rules = parsePayload(payload, parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail(Error::New("not rule must contain one rule"));
  return RulePtr(
      std::make_shared<Logic>(constant::RuleType::NOT, std::string(payload), std::move(target), std::move(*rules)));
}

Result<RulePtr> NewSubRule(std::string_view payload, std::string setName, const ParseRuleFunc& parse) {
  // parsePayload drops the pair around the whole text, so "(NETWORK,TCP)" is wrapped to
  // "((NETWORK,TCP))" to leave one group.
  std::string wrapped = "(";
  wrapped.append(payload).append(")");
  auto rules = parsePayload(wrapped, parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail(Error::New("Sub-Rule rule must contain one rule"));
  return RulePtr(std::make_shared<Logic>(constant::RuleType::SubRules, std::string(payload), std::move(setName),
                                         std::move(*rules)));
}

}  // namespace vantorel::rules::logic
