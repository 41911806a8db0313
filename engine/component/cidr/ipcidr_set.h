#pragma once
// Sets of IP prefixes held as sorted, merged address ranges, answering membership by binary
// search; and the strict prefix parser the rules and lists share.

#include <cstdint>
#include <istream>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/netip.h"
#include "component/iface/iface.h"

namespace vantorel::cidr {

using Prefix = iface::Prefix;

// "address/length" exactly: a length is required, written in decimal without leading zeros, and
// an IPv6 zone is refused. The address is kept as written (not masked).
Result<Prefix> ParsePrefix(std::string_view text);

// True when ip lies in the prefix; the families must agree (an IPv4-mapped IPv6 address is not
// in an IPv4 prefix). The zone of ip is ignored.
bool PrefixContains(const Prefix& prefix, const IPAddr& ip);

// "version is invalid", "length is invalid": the errors of the binary bodies of rule sets.
const Error& ErrInvalidVersion();
const Error& ErrInvalidLength();

class IpCidrSet {
 public:
  using Range = std::pair<IPAddr, IPAddr>;

  // Parses "address/length" and adds its range; the parser's error is returned unchanged.
  Result<void> AddIpCidrForString(std::string_view text);
  // Adds the range from the masked address to the address with every host bit set.
  Result<void> AddIpCidr(const Prefix& prefix);
  // Adds one range as it stands; "not valid ipcidr range: %s" when from > to or the families differ.
  Result<void> AddRange(const IPAddr& from, const IPAddr& to);
  // Sorts and joins the ranges; call once after the last add and before the first look-up.
  Result<void> Merge();

  bool IsContain(const IPAddr& ip) const;
  bool MatchIp(const IPAddr& ip) const { return !IsEmpty() && IsContain(ip); }
  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  // The ranges in order: every IPv4 range before every IPv6 range.
  std::vector<Range> Ranges() const;
  // Heap bytes held by the ranges.
  size_t MemoryBytes() const;

 private:
  using U128 = unsigned __int128;
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

// Reads the binary body: version byte 1, a big-endian signed 64-bit count greater than 0, then
// that many (from, to) pairs of 16-byte addresses, IPv4 as IPv4-mapped. The ranges are merged after
// reading (a no-op for a normalised body); a pair that is not a range fails with "not valid ipcidr
// range: %s", and data ending early with "EOF" or "unexpected EOF".
Result<IpCidrSet> ReadIpCidrSet(std::istream& in);

}  // namespace vantorel::cidr
