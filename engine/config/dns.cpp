// The dns section as far as the rest of the parse needs it.

#include "config/steps.h"

namespace vantorel::config::steps {

Result<DNS> ParseDNS(const RawConfig& raw, const tunnel::RuleProviderTable&) {
  const RawDNS& r = raw.DNS;
  if (r.Enable && r.NameServer.empty()) {
    return Fail(Error::New("if DNS configuration is turned on, NameServer cannot be empty"));
  }
  if (r.RespectRules && r.ProxyServerNameserver.empty()) {
    return Fail(Error::New("if “respect-rules” is turned on, “proxy-server-nameserver” cannot be empty"));
  }
  DNS dns;
  dns.Enable = r.Enable;
  dns.PreferH3 = r.PreferH3;
  dns.IPv6 = r.IPv6;
  dns.IPv6Timeout = r.IPv6Timeout;
  dns.UseHosts = r.UseHosts;
  dns.UseSystemHosts = r.UseSystemHosts;
  dns.Listen = r.Listen;
  dns.EnhancedMode = r.EnhancedMode.Value;
  dns.CacheAlgorithm = r.CacheAlgorithm;
  dns.CacheMaxSize = r.CacheMaxSize;
  dns.FakeIPTTL = r.FakeIPTTL;
  dns.DirectFollowPolicy = r.DirectNameServerFollowPolicy;
  if (!r.FakeIPRange.empty()) {
    CIDR c;
    if (auto e = c.UnmarshalText(r.FakeIPRange); !e) return Fail(e.error());
    if (!c.addr.Is4()) return Fail(Error::New("dns.fake-ip-range must be a IPv4 prefix"));
    dns.FakeIPRange = c;
  }
  if (!r.FakeIPRange6.empty()) {
    CIDR c;
    if (auto e = c.UnmarshalText(r.FakeIPRange6); !e) return Fail(e.error());
    if (!c.addr.Is6()) return Fail(Error::New("dns.fake-ip-range6 must be a IPv6 prefix"));
    dns.FakeIPRange6 = c;
  }
  if (dns.EnhancedMode == constant::DNSMode::FakeIP && !dns.FakeIPRange && !dns.FakeIPRange6) {
    return Fail(Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"));
  }
  dns.Raw = r;
  return dns;
}

}  // namespace vantorel::config::steps
