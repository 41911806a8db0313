/*
 * Answers from three prefix lists whether a client may connect and whether it may skip
 * authentication. A setter publishes a whole new list through an atomic pointer; a check reduces
 * the address to a bare IP, loads the pointer and scans that snapshot, so a scan never meets a
 * half-changed list.
 */
#include "inbound/access.h"

#include <atomic>
#include <charconv>
#include <optional>

#include "common/atomic/shared_ptr.h"
#include "constant/metadata.h"

namespace vantorel::inbound {

namespace {

// Each pointer starts at an empty list, not null, so the checks dereference what they load without
// testing it.
struct Lists {
  atomic::SharedPtr<const PrefixList> skipAuth{std::make_shared<const PrefixList>()};
  atomic::SharedPtr<const PrefixList> allowed{std::make_shared<const PrefixList>()};
  atomic::SharedPtr<const PrefixList> disallowed{std::make_shared<const PrefixList>()};
};

Lists& lists() {
  static Lists l;
  return l;
}

// The client's IP as the checks see it, or none when the address has none.
std::optional<IPAddr> clientIP(const NetAddr& addr) {
  if (!addr.IsValid()) return std::nullopt;
  // SetRemoteAddr fills the destination fields, hence the client's IP is read back from DstIP.
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return std::nullopt;
  if (!scratch.DstIP.IsValid()) return std::nullopt;
  return scratch.DstIP.Unmap();
}

}  // namespace

Result<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return Fail(Errorf("netip.ParsePrefix(\"%s\"): invalid address", std::string(text)));
  int bits = ip->BitLen();
  if (slash != std::string_view::npos) {
    auto b = text.substr(slash + 1);
    int v = -1;
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), v);
    if (ec != std::errc() || p != b.data() + b.size() || b.empty() || v < 0 || v > ip->BitLen()) {
      return Fail(Errorf("netip.ParsePrefix(\"%s\"): bad bits after slash", std::string(text)));
    }
    bits = v;
  }
  return Prefix{*ip, bits};
}

void SetSkipAuthPrefixes(PrefixList prefixes) {
  lists().skipAuth.store(std::make_shared<const PrefixList>(std::move(prefixes)));
}
void SetAllowedIPs(PrefixList prefixes) {
  lists().allowed.store(std::make_shared<const PrefixList>(std::move(prefixes)));
}
void SetDisAllowedIPs(PrefixList prefixes) {
  lists().disallowed.store(std::make_shared<const PrefixList>(std::move(prefixes)));
}
std::shared_ptr<const PrefixList> SkipAuthPrefixes() { return lists().skipAuth.load(); }
std::shared_ptr<const PrefixList> AllowedIPs() { return lists().allowed.load(); }
std::shared_ptr<const PrefixList> DisAllowedIPs() { return lists().disallowed.load(); }

bool PrefixesContain(const PrefixList& prefixes, const IPAddr& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  IPAddr plain = ip.Unmap().WithZone({});
  for (const auto& p : prefixes) {
    if (p.Contains(plain)) return true;
    // A prefix written in the IPv4-mapped form ("::ffff:192.168.1.0/120") holds the IPv4
    // addresses it maps: clients are compared unmapped, so as written it would hold none of them.
    if (plain.Is4() && p.bits >= 96 && p.addr.Is4In6() && Prefix{p.addr.Unmap(), p.bits - 96}.Contains(plain)) {
      return true;
    }
  }
  return false;
}

bool SkipAuthRemoteAddr(const NetAddr& addr) {
  auto ip = clientIP(addr);
  if (!ip) return false;
  // The temporary shared_ptr lives until the full expression ends, keeping the list alive if a
  // setter swaps it during the scan.
  return PrefixesContain(*SkipAuthPrefixes(), *ip);
}

bool IsRemoteAddrAllowed(const NetAddr& addr) {
  auto ip = clientIP(addr);
  if (!ip) return false;
  if (!PrefixesContain(*AllowedIPs(), *ip)) return false;
  return !PrefixesContain(*DisAllowedIPs(), *ip);
}

}  // namespace vantorel::inbound
