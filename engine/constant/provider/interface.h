#pragma once
// Provider interfaces (proxy providers and rule providers), where their content comes from, and
// what rule providers need of the tunnel.

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/fmt.h"
#include "common/task.h"
#include "common/utils/callback.h"
#include "common/utils/hash.h"
#include "common/utils/ranges.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "constant/rule.h"

namespace vantorel::constant::provider {

enum class ProviderType : int { Proxy = 0, Rule = 1 };
// Where a provider's content comes from.
enum class VehicleType : int { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
enum class RuleBehavior : int { Domain = 0, IPCIDR = 1, Classical = 2 };
enum class RuleFormat : int { YamlRule = 0, TextRule = 1, MrsRule = 2 };

// Texts; "Unknown" for values outside the tables.
std::string_view String(ProviderType t);
std::string_view String(VehicleType t);
std::string_view String(RuleBehavior b);
std::string_view String(RuleFormat f);

// "domain", "ipcidr", "classical" exactly (case-sensitive); else "unsupported behavior type: %s".
Result<RuleBehavior> ParseBehavior(std::string_view s);
// "" and "yaml", "text", "mrs" exactly (case-sensitive); else "unsupported format type: %s".
Result<RuleFormat> ParseRuleFormat(std::string_view s);

class Provider {
 public:
  virtual ~Provider() = default;
  // First load (file, download or inline content).
  virtual Task<Result<void>> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual Task<Result<void>> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  // Adds a test URL (with its expected statuses, proxy-name filter and interval in seconds) to
  // the provider's health check.
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expectedStatus, std::string filter,
                                       unsigned interval) = 0;
  // Marks the provider as used (lazy health checks).
  virtual void Touch() = 0;
  // Changes whenever the proxy list is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual bool Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The provider's current matching structure.
  virtual std::any Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

// The result of reading a vehicle: content and its hash.
struct VehicleContent {
  std::string data;
  utils::HashType hash;
};

// Where a provider's content is read from and kept.
class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  // The proxy to download through.
  virtual std::string Proxy() const = 0;
  // Reads the content; oldHash lets a download skip unchanged content.
  virtual Task<Result<VehicleContent>> Read(const Context& ctx, utils::HashType oldHash) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  virtual Task<Result<void>> Write(std::string data) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

template <class T>
using ProviderMap = std::shared_ptr<const std::map<std::string, T>>;

// What rule providers need of the tunnel.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual ProviderMap<ProxyProviderPtr> Providers() const = 0;
  virtual ProviderMap<RuleProviderPtr> RuleProviders() const = 0;
  // Told of every rule-provider update.
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace vantorel::constant::provider

template <>
struct fmt::formatter<vantorel::constant::provider::ProviderType> : vantorel::NameFormatter {
  auto format(vantorel::constant::provider::ProviderType v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::provider::String(v), ctx);
  }
};
template <>
struct fmt::formatter<vantorel::constant::provider::VehicleType> : vantorel::NameFormatter {
  auto format(vantorel::constant::provider::VehicleType v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::provider::String(v), ctx);
  }
};
template <>
struct fmt::formatter<vantorel::constant::provider::RuleBehavior> : vantorel::NameFormatter {
  auto format(vantorel::constant::provider::RuleBehavior v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::provider::String(v), ctx);
  }
};
template <>
struct fmt::formatter<vantorel::constant::provider::RuleFormat> : vantorel::NameFormatter {
  auto format(vantorel::constant::provider::RuleFormat v, fmt::format_context& ctx) const {
    return FormatName(vantorel::constant::provider::String(v), ctx);
  }
};
