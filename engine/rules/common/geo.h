#pragma once
// The rule kinds over geo data: GEOSITE (a GeoSite list), GEOIP and SRC-GEOIP (a country code,
// from the GeoIP list file in geodata mode, else from the country MMDB), IP-ASN and SRC-IP-ASN.
// Constructors make sure the database is there (downloading it when it is not); matchers are
// fetched from the geo caches on every match, so an update takes effect without new rules.

#include <string>

#include "common/error.h"
#include "component/geodata/geodata.h"
#include "constant/rule.h"
#include "rules/common/kinds.h"

namespace vantorel::rules {

class GEOSITE final : public constant::RuleGroup, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter) : country_(std::move(country)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::GeoSite; }
  int GetRecodeSize() const override;
  bool MatchDomain(std::string_view domain) const override;
  Result<geodata::DomainMatcherPtr> GetDomainMatcher() const;

 private:
  std::string country_;
  std::string adapter_;
  // The matcher of the geo cache's current generation, so a match costs no cache look-up.
  mutable std::shared_ptr<const std::pair<uint64_t, geodata::DomainMatcherPtr>> cached_;
};

class GEOIP : public constant::RuleGroup, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool isSource, bool noResolve)
      : country_(std::move(country)), adapter_(std::move(adapter)), isSource_(isSource), noResolve_(noResolve) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return country_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSource_ ? constant::RuleType::SrcGeoIP : constant::RuleType::GeoIP;
  }
  int GetRecodeSize() const override;
  bool MatchIp(const IPAddr& ip) const override;
  // "not geodata mode" outside geodata mode.
  Result<geodata::IPMatcherPtr> GetIPMatcher() const;

 protected:
  std::string country_;
  std::string adapter_;
  bool isSource_;
  bool noResolve_;
  mutable std::shared_ptr<const std::pair<uint64_t, geodata::IPMatcherPtr>> cached_;
};

// The GeoIP test of the DNS fallback filter: whether a non-local address lies outside the code.
class DnsFallbackFilter final : public GEOIP {
 public:
  using GEOIP::GEOIP;
  bool MatchIp(const IPAddr& ip) const override;
};

class ASN final : public constant::Rule {
 public:
  ASN(std::string asn, std::string adapter, bool isSource, bool noResolve)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), isSource_(isSource), noResolve_(noResolve) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override {
    return isSource_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }

 private:
  std::string asn_;
  std::string adapter_;
  bool isSource_;
  bool noResolve_;
};

// Private, unspecified, loopback, multicast or link-local.
bool IsLan(const IPAddr& ip);

Result<constant::RulePtr> NewGEOSITE(const std::string& country, const std::string& adapter);
Result<constant::RulePtr> NewGEOIP(const std::string& country, const std::string& adapter, bool isSource,
                                   bool noResolve);
// The GeoIP matcher of the DNS fallback filter: true for a valid address that is neither a LAN
// address nor of the country ("lan": every valid non-LAN address).
Result<constant::IpMatcherPtr> NewDnsFallbackFilter(const std::string& country);
Result<constant::RulePtr> NewIPASN(const std::string& asn, const std::string& adapter, bool isSource, bool noResolve);

}  // namespace vantorel::rules
