#pragma once
// The top-level rule wrapper: a switch that turns the rule off without a new configuration, and
// hit and miss counts with the time of the last of each. Every connection task matches through
// the same wrapper, so counts and times live in per-thread shards that a read sums (or takes the
// latest of): a match never bounces one cache line between threads.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "constant/rule.h"

namespace vantorel::rules::wrapper {

// An instant as one atomic count of Unix nanoseconds; 0 reads back as the Unix epoch.
class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  TimePoint Load() const;
  void Store(TimePoint t);
  TimePoint Swap(TimePoint t);
  // RFC 3339 in the local zone, fraction of up to nine digits without trailing zeros.
  std::string MarshalText() const;
  // Strict RFC 3339; on error the stored value stays.
  Result<void> UnmarshalText(std::string_view text);

  int64_t Nanos() const { return ns_.load(std::memory_order_relaxed); }
  void StoreNanos(int64_t ns) { ns_.store(ns, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> ns_{0};
};

class RuleWrapper final : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}
  ~RuleWrapper() override;
  RuleWrapper(const RuleWrapper&) = delete;
  RuleWrapper& operator=(const RuleWrapper&) = delete;

  std::string Adapter() const override { return rule_->Adapter(); }
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }
  // A disabled rule answers no match without asking the wrapped rule and counts nothing.
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;

  bool IsDisabled() const override { return disabled_.load(std::memory_order_relaxed); }
  void SetDisabled(bool disabled) override { disabled_.store(disabled, std::memory_order_relaxed); }
  uint64_t HitCount() const override;
  uint64_t MissCount() const override;
  std::chrono::system_clock::time_point HitAt() const override;
  std::chrono::system_clock::time_point MissAt() const override;
  constant::RulePtr Unwrap() const override { return rule_; }

  void Hit();
  void Miss();

 private:
  static constexpr size_t kShards = 8;
  struct alignas(64) Shard {
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    AtomicTime hitAt;
    AtomicTime missAt;
  };
  Shard& shard();
  void count(bool matched, int64_t atNanos);

  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  // Made by the first thread that uses it, from that thread's own heap: a thread's shards of
  // consecutive rules then lie together, apart from other threads' (shards of one rule side by
  // side had neighbouring threads' writes meet in the caches' paired-line fetches).
  std::array<std::atomic<Shard*>, kShards> shards_{};
};

constant::RuleWrapperPtr NewRuleWrapper(constant::RulePtr rule);

}  // namespace vantorel::rules::wrapper
