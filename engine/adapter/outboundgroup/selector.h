#pragma once
// The group whose member is chosen by hand; also the built-in GLOBAL.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outboundgroup/common.h"
#include "constant/adapters.h"
#include "constant/provider/interface.h"

namespace vantorel::outboundgroup {

class Selector final : public constant::ProxyAdapter, public std::enable_shared_from_this<Selector> {
 public:
  Selector(const GroupCommonOption& option, std::vector<constant::provider::ProxyProviderPtr> providers);

  std::string Addr() const override { return {}; }
  Result<void> Close() override { return {}; }
  Task<Result<constant::ConnPtr>> DialContext(const Context& ctx, const constant::Metadata& metadata) override;
  bool IsL3Protocol(const constant::Metadata& metadata) const override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const Context& ctx,
                                                            const constant::Metadata& metadata) override;
  Result<boost::json::object> MarshalJSON() const override;
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override;
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return constant::AdapterType::Selector; }
  constant::ProxyPtr Unwrap(const constant::Metadata& metadata, bool touch) override;

  // Selects a member by exact name; "proxy not exist" for a name that is no member.
  Result<void> Set(const std::string& name);
  // Selects a name without checking it.
  void ForceSet(std::string name);
  // The member in use.
  std::string Now() const;
  // Members of every provider, in provider order.
  std::vector<constant::ProxyPtr> Proxies(bool touch) const;
  const std::vector<constant::provider::ProxyProviderPtr>& Providers() const { return providers_; }
  const std::string& TestURL() const { return testUrl_; }

 private:
  constant::ProxyPtr selectedProxy(bool touch) const;

  std::string name_;
  bool hidden_;
  std::string icon_;
  bool disableUDP_;
  std::string testUrl_;
  std::vector<constant::provider::ProxyProviderPtr> providers_;
  mutable std::mutex mu_;
  std::string selected_ = "COMPATIBLE";
};
using SelectorPtr = std::shared_ptr<Selector>;

std::shared_ptr<Selector> NewSelector(const GroupCommonOption& option,
                                      std::vector<constant::provider::ProxyProviderPtr> providers);

}  // namespace vantorel::outboundgroup
