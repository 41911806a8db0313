/*
 * Decides whether a connection's host or address belongs to a geo list, a country code, the local
 * network or an autonomous system. The New functions prepare the database a rule needs, and Match
 * then reads the metadata and answers with the adapter on a hit or an empty result on a miss. List
 * matchers go through one cache helper keyed by a generation number, while MMDB readers are
 * fetched at the time of the test. Country codes and AS numbers found on the way are written back
 * to the metadata, so a Match call can change its input.
 */
#include "rules/common/geo.h"

#include <algorithm>

#include "common/log/log.h"
#include "component/mmdb/mmdb.h"
#include "component/resolver/resolver.h"

namespace vantorel::rules {

bool IsLan(const IPAddr& in) {
  if (!in.IsValid()) return false;
  IPAddr ip = in.Unmap();
  if (ip.IsUnspecified() || ip.IsLoopback()) return true;
  if (auto e = resolver::CurrentEnhancer(); e && e->IsFakeBroadcastIP(ip)) return true;
  const auto& b = ip.Bytes();
  if (ip.Is4()) {
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] >= 224 && b[0] <= 239) || (b[0] == 169 && b[1] == 254);
  }
  // The IPv6 ranges work the same way: fd00::1 counts because 0xfd & 0xfe is 0xfc, and febf::1
  // because 0xbf & 0xc0 is 0x80, but fec0::1 gives 0xc0 and is not local.
  return (b[0] & 0xfe) == 0xfc || b[0] == 0xff || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

// ---- GEOSITE ----

namespace {

// The cached matcher while the cache generation holds, else a fresh fetch (kept when it loads).
template <class M, class Load>
Result<M> cachedMatcher(std::shared_ptr<const std::pair<uint64_t, M>>& cached, uint64_t generation, Load load) {
  // The atomic load and store let matches on several threads share the slot; two of them may both
  // load, and the last store stays. The caller reads the generation before the load starts, so
  // data that changes meanwhile is filed under the old number and fetched again next time. A
  // failed load is not kept, so the next call tries again.
  if (auto c = std::atomic_load(&cached); c && c->first == generation) return c->second;
  auto m = load();
  if (m) std::atomic_store(&cached, std::make_shared<const std::pair<uint64_t, M>>(generation, *m));
  return m;
}

}  // namespace

Result<geodata::DomainMatcherPtr> GEOSITE::GetDomainMatcher() const {
  return cachedMatcher(cached_, geodata::GeoSiteGeneration(), [&] { return geodata::LoadGeoSiteMatcher(country_); });
}

constant::RuleMatch GEOSITE::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) {
  const std::string& name = metadata.RuleHost();
  if (name.empty() || !MatchDomain(name)) return {};
  return {true, adapter_};
}

bool GEOSITE::MatchDomain(std::string_view domain) const {
  auto m = GetDomainMatcher();
  return m && (*m)->ApplyDomain(domain);
}

// Zero means either an empty list or one that could not be loaded.
int GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m ? (*m)->Count() : 0;
}

Result<constant::RulePtr> NewGEOSITE(const std::string& country, const std::string& adapter) {
  if (auto r = geodata::InitGeoSite(); !r) {
    log::Errorln("can't initial GeoSite: %s", r.error().Message());
    return Fail(r.error());
  }
  auto rule = std::make_shared<GEOSITE>(country, adapter);
  // Loading here makes an unusable list fail when the rule is built, where Match would just miss,
  // and it fills the rule's cache for the first match.
  auto m = rule->GetDomainMatcher();
  if (!m) return Fail(Errorf("load GeoSite data error, %w", m.error()));
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", country, adapter, (*m)->Count());
  return constant::RulePtr(std::move(rule));
}

// ---- GEOIP ----

namespace {

bool contains(const constant::GeoIPCodes& codes, const std::string& code) {
  return codes && std::find(codes->begin(), codes->end(), code) != codes->end();
}

}  // namespace

Result<geodata::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Fail(Error::New("not geodata mode"));
  return cachedMatcher(cached_, geodata::GeoIPGeneration(), [&] { return geodata::LoadGeoIPMatcher(country_); });
}

int GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto m = GetIPMatcher();
  return m ? (*m)->Count() : 0;
}

constant::RuleMatch GEOIP::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // Runs before the address is tested, so that a destination it stores in the metadata is seen.
  // The helper may carry no callback, hence the check.
  if (!noResolve_ && !isSource_ && helper.ResolveIP) helper.ResolveIP();
  const IPAddr& ip = isSource_ ? metadata.SrcIP : metadata.DstIP;
  // A reference into the metadata: assigning to it below is what passes the codes on to later
  // rules.
  constant::GeoIPCodes& codes = isSource_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (!ip.IsValid()) return {};
  if (country_ == "lan") return IsLan(ip) ? constant::RuleMatch{true, adapter_} : constant::RuleMatch{};
  if (geodata::GeodataMode()) {
    // In this mode the stored codes are just those that earlier rules hit, so a code that is
    // absent proves nothing and the matcher still has to be asked.
    if (contains(codes, country_)) return {true, adapter_};
    auto m = GetIPMatcher();
    if (!m || !(*m)->Match(ip)) return {};
    // The stored list is shared and const, so it is copied, extended and swapped in; other holders
    // of the old list see no change.
    auto next = std::make_shared<std::vector<std::string>>(codes ? *codes : std::vector<std::string>{});
    next->push_back(country_);
    codes = std::move(next);
    return {true, adapter_};
  }
  // Here the list is the full answer for the address, so once it is set later rules skip the
  // database.
  if (!codes) {
    auto reader = mmdb::IPInstance();
    if (!reader) return {};
    codes = (*reader)->LookupCodes(ip);
  }
  return contains(codes, country_) ? constant::RuleMatch{true, adapter_} : constant::RuleMatch{};
}

bool GEOIP::MatchIp(const IPAddr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLan(ip);
  if (geodata::GeodataMode()) {
    auto m = GetIPMatcher();
    return m && (*m)->Match(ip);
  }
  auto reader = mmdb::IPInstance();
  if (!reader) return false;
  auto codes = (*reader)->LookupCodes(ip);
  return std::find(codes->begin(), codes->end(), country_) != codes->end();
}

// The opposite of the base test, but failures are not inverted: an invalid address, a matcher that
// did not load or a missing reader gives false, as does a LAN address.
bool DnsFallbackFilter::MatchIp(const IPAddr& ip) const {
  if (!ip.IsValid() || IsLan(ip)) return false;
  if (country_ == "lan") return true;
  if (geodata::GeodataMode()) {
    auto m = GetIPMatcher();
    return m && !(*m)->Match(ip);
  }
  auto reader = mmdb::IPInstance();
  if (!reader) return false;
  auto codes = (*reader)->LookupCodes(ip);
  return std::find(codes->begin(), codes->end(), country_) == codes->end();
}

namespace {

// A GeoIP rule or fallback filter of kind G for the code, with its data loaded.
template <class G>
Result<std::shared_ptr<G>> newGeoIP(const std::string& countryIn, const std::string& adapter, bool isSource,
                                    bool noResolve) {
  std::string country = countryIn;
  // Lowering makes "LAN" equal the "lan" that the match methods compare with, and it is also what
  // Payload returns. The cast keeps tolower from getting a negative char.
  for (auto& c : country) c = char(std::tolower(uint8_t(c)));
  auto rule = std::make_shared<G>(country, adapter, isSource, noResolve);
  // Returning before InitGeoIP lets the LAN rule work with no database at all.
  if (country == "lan") return rule;
  if (auto r = geodata::InitGeoIP(); !r) {
    log::Errorln("can't initial GeoIP: %s", r.error().Message());
    return Fail(r.error());
  }
  if (geodata::GeodataMode()) {
    auto m = rule->GetIPMatcher();
    if (!m) return Fail(Errorf("[GeoIP] %w", m.error()));
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", country, adapter, (*m)->Count());
  }
  return rule;
}

}  // namespace

Result<constant::RulePtr> NewGEOIP(const std::string& country, const std::string& adapter, bool isSource,
                                   bool noResolve) {
  auto r = newGeoIP<GEOIP>(country, adapter, isSource, noResolve);
  if (!r) return Fail(r.error());
  return constant::RulePtr(std::move(*r));
}

Result<constant::IpMatcherPtr> NewDnsFallbackFilter(const std::string& country) {
  // The adapter text serves as a label in the log line here; MatchIp uses neither it nor the two
  // flags.
  auto r = newGeoIP<DnsFallbackFilter>(country, "dns.fallback-filter.geoip", false, false);
  if (!r) return Fail(r.error());
  return constant::IpMatcherPtr(std::move(*r));
}

// ---- ASN ----

constant::RuleMatch ASN::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  if (!noResolve_ && !isSource_ && helper.ResolveIP) helper.ResolveIP();
  const IPAddr& ip = isSource_ ? metadata.SrcIP : metadata.DstIP;
  if (!ip.IsValid()) return {};
  auto reader = mmdb::ASNInstance();
  if (!reader) return {};
  // The result is recorded even when the rule misses, so the metadata shows the last look-up. The
  // number is compared as text with the payload, which has to be the bare digits, such as "13335".
  auto [number, org] = (*reader)->LookupASN(ip);
  (isSource_ ? metadata.SrcIPASN : metadata.DstIPASN) = number + " " + org;
  if (number != asn_) return {};
  return {true, adapter_};
}

Result<constant::RulePtr> NewIPASN(const std::string& asn, const std::string& adapter, bool isSource, bool noResolve) {
  if (auto r = geodata::InitASN(); !r) {
    log::Errorln("can't initial ASN: %s", r.error().Message());
    return Fail(r.error());
  }
  return constant::RulePtr(std::make_shared<ASN>(asn, adapter, isSource, noResolve));
}

}  // namespace vantorel::rules
