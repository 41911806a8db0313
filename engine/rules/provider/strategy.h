#pragma once
// What a rule provider holds: its entries in the form its behaviour calls for. A strategy is
// filled completely (Reset, Insert..., FinishInsert, or FromMrs) and then only read; a provider
// replaces its strategy as a whole after each load.

#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "component/cidr/ipcidr_set.h"
#include "component/trie/domain_set.h"
#include "component/trie/domain_trie.h"
#include "constant/provider/interface.h"
#include "constant/rule.h"
#include "rules/parser.h"

namespace vantorel::rules::provider {

using constant::provider::RuleBehavior;

class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual void Reset() = 0;
  // Bad entries are logged and skipped.
  virtual void Insert(const std::string& entry) = 0;
  virtual void FinishInsert() = 0;
  virtual bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const = 0;
  // Reads a binary body; "invalid format" for a behaviour that has none.
  virtual Result<void> FromMrs(std::istream& in, int64_t count);
};
using StrategyPtr = std::shared_ptr<Strategy>;

class DomainStrategy final : public Strategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& entry) override;
  void FinishInsert() override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  Result<void> FromMrs(std::istream& in, int64_t count) override;
  const std::shared_ptr<trie::DomainSet>& Set() const { return set_; }

 private:
  int count_ = 0;
  std::unique_ptr<trie::DomainTrie<trie::Empty>> trie_;
  std::shared_ptr<trie::DomainSet> set_;
};

class IPCidrStrategy final : public Strategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  int Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& entry) override;
  void FinishInsert() override;
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;
  Result<void> FromMrs(std::istream& in, int64_t count) override;
  // The address ranges, for route tables.
  const cidr::IpCidrSet& ToIpCidr() const { return set_; }

 private:
  int count_ = 0;
  cidr::IpCidrSet set_;
};

class ClassicalStrategy final : public Strategy {
 public:
  explicit ClassicalStrategy(ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  int Count() const override { return count_; }
  void Reset() override;
  void Insert(const std::string& entry) override;
  void FinishInsert() override {}
  bool Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const override;

 private:
  ParseRuleFunc parse_;
  std::vector<constant::RulePtr> rules_;
  int count_ = 0;
};

// A fresh, empty strategy of the behaviour.
StrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse);

// Fills the strategy from file content in the format; returns the first error.
Result<void> RulesParse(std::string_view data, Strategy& strategy, constant::provider::RuleFormat format);
// Fills the strategy from a configured list, entries as they stand.
void RulesParseInline(const std::vector<std::string>& list, Strategy& strategy);
// The most bytes a binary rule set may decompress to.
inline constexpr size_t kMrsLimit = size_t(1) << 30;
// The binary container: zstd over "MRS\x01", behaviour byte, count, extra block, body.
// `limit` bounds the decompressed bytes.
Result<void> RulesMrsParse(std::string_view data, Strategy& strategy, size_t limit = kMrsLimit);

}  // namespace vantorel::rules::provider
