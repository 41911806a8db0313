#include "listener/config/tun.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "inbound/access.h"

namespace vantorel::config {

Result<void> CIDR::UnmarshalText(std::string_view text) {
  auto p = inbound::ParsePrefix(text);
  if (!p) return Fail(p.error());
  // CIDR adds no fields to iface::Prefix, so assigning the base part replaces the whole value.
  static_cast<iface::Prefix&>(*this) = *p;
  return {};
}

CIDR CIDR::Must(std::string_view text) {
  CIDR c;
  // RawTun's default for Inet6Address comes through here, so a bad literal would throw while a
  // record is being constructed.
  if (!c.UnmarshalText(text)) throw std::logic_error("bad built-in prefix");
  return c;
}

Result<void> IPText::UnmarshalText(std::string_view text) {
  auto ip = IPAddr::Parse(text);
  if (!ip) return Fail(Errorf("ParseAddr(\"%s\"): invalid IP address", std::string(text)));
  Addr = *ip;
  return {};
}

Result<void> TunStackText::UnmarshalText(std::string_view text) { return constant::UnmarshalText(text, Value); }
std::string TunStackText::MarshalText() const { return constant::MarshalText(Value); }

namespace {

// Invalid or empty prefixes first, then IPv4, then IPv6; shorter prefixes first; then the
// address bytes.
bool prefixLess(const CIDR& a, const CIDR& b) {
  auto family = [](const CIDR& c) { return c.addr.Is4() ? 1 : c.addr.Is6() ? 2 : 0; };
  return std::tuple(family(a), a.bits, a.addr.Bytes()) < std::tuple(family(b), b.bits, b.addr.Bytes());
}

}  // namespace

void Tun::Sort() {
  for (auto* l :
       {&DNSHijack, &RouteAddressSet, &RouteExcludeAddressSet, &IncludeInterface, &ExcludeInterface, &IncludeUIDRange,
        &ExcludeUIDRange, &IncludePackage, &ExcludePackage, &IncludeMACAddress, &ExcludeMACAddress})
    std::sort(l->begin(), l->end());
  for (auto* l : {&IncludeUID, &ExcludeUID}) std::sort(l->begin(), l->end());
  std::sort(IncludeAndroidUser.begin(), IncludeAndroidUser.end());
  for (auto* l : {&Inet4Address, &Inet6Address, &RouteAddress, &RouteExcludeAddress, &Inet4RouteAddress,
                  &Inet6RouteAddress, &Inet4RouteExcludeAddress, &Inet6RouteExcludeAddress})
    std::sort(l->begin(), l->end(), prefixLess);
}

bool Tun::Equal(const Tun& other) const {
  // Everything but the lists that take no part, which are made equal in a copy.
  Tun a = *this;
  // A field added to the record later counts in the comparison unless it is copied here too.
  a.LoopbackAddress = other.LoopbackAddress;
  a.ExcludeSrcPort = other.ExcludeSrcPort;
  a.ExcludeSrcPortRange = other.ExcludeSrcPortRange;
  a.ExcludeDstPort = other.ExcludeDstPort;
  a.ExcludeDstPortRange = other.ExcludeDstPortRange;
  return a == other;
}

}  // namespace vantorel::config
