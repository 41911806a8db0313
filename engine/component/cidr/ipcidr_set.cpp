/*
 * Turns prefixes and address pairs into inclusive integer ranges, 32-bit for IPv4 and 128-bit for
 * IPv6, and answers membership from them. The two families live in separate vectors, so an address
 * is compared only with ranges of its own kind. Adding just appends; Merge then sorts and joins,
 * and the binary search behind IsContain relies on that having happened. ReadIpCidrSet takes the
 * same path for a binary body: it checks version and count, passes each pair through AddRange and
 * merges before returning the set.
 */
#include "component/cidr/ipcidr_set.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "component/cidr/binary.h"

namespace vantorel::cidr {

namespace {

using U128 = unsigned __int128;

// The first byte ends up most significant, so integer order is address order.
U128 toU128(const IPAddr& ip) {
  U128 v = 0;
  for (auto b : ip.Bytes()) v = (v << 8) | b;
  return v;
}

IPAddr fromU128(U128 v) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[size_t(i)] = uint8_t(v);
    v >>= 8;
  }
  return IPAddr::V6(b);
}

Error badPrefix(std::string_view text, std::string_view why) {
  return Errorf("netip.ParsePrefix(\"%s\"): %s", std::string(text), std::string(why));
}

}  // namespace

const Error& ErrInvalidVersion() {
  // Allocated once and never deleted, so the reference stays usable while other static objects are
  // being destroyed.
  static const Error& e = *new Error(Error::New("version is invalid"));
  return e;
}

const Error& ErrInvalidLength() {
  static const Error& e = *new Error(Error::New("length is invalid"));
  return e;
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return Fail(badPrefix(text, "no '/'"));
  auto addrText = text.substr(0, slash);
  // Has to come before Parse, which accepts an address with a zone.
  if (addrText.find('%') != std::string_view::npos) {
    return Fail(badPrefix(text, "IPv6 zones cannot be present in a prefix"));
  }
  auto ip = IPAddr::Parse(addrText);
  if (!ip) return Fail(badPrefix(text, "invalid address"));
  auto b = text.substr(slash + 1);
  int bits = -1;
  // from_chars stops at the first character it cannot use, so p must also have reached the end:
  // "8x" yields 8 but is refused.
  auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
  if (b.empty() || ec != std::errc() || p != b.data() + b.size() || (b.size() > 1 && b[0] == '0') || bits < 0 ||
      bits > ip->BitLen()) {
    return Fail(badPrefix(text, "bad bits after slash: \"" + std::string(b) + "\""));
  }
  return Prefix{*ip, bits};
}

bool PrefixContains(const Prefix& prefix, const IPAddr& ip) {
  if (!ip.IsValid() || ip.BitLen() != prefix.addr.BitLen()) return false;
  const auto& a = prefix.addr.Bytes();
  const auto& b = ip.Bytes();
  int full = prefix.bits / 8, rest = prefix.bits % 8;
  for (int i = 0; i < full; ++i) {
    if (a[size_t(i)] != b[size_t(i)]) return false;
  }
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (a[size_t(full)] & mask) == (b[size_t(full)] & mask);
}

Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = ParsePrefix(text);
  if (!p) return Fail(p.error());
  return AddIpCidr(*p);
}

Result<void> IpCidrSet::AddIpCidr(const Prefix& prefix) {
  const IPAddr& a = prefix.addr;
  if (!a.IsValid() || prefix.bits < 0 || prefix.bits > a.BitLen()) {
    return Fail(Errorf("not valid ipcidr range: %s", prefix.String()));
  }
  if (a.Is4()) {
    uint32_t host = prefix.bits == 0 ? ~uint32_t(0) : (prefix.bits == 32 ? 0 : (~uint32_t(0) >> prefix.bits));
    uint32_t v = a.V4Uint();
    v4_.emplace_back(v & ~host, v | host);
  } else {
    U128 all = ~U128(0);
    U128 host = prefix.bits == 0 ? all : (prefix.bits == 128 ? 0 : (all >> prefix.bits));
    U128 v = toU128(a);
    v6_.emplace_back(v & ~host, v | host);
  }
  return {};
}

Result<void> IpCidrSet::AddRange(const IPAddr& from, const IPAddr& to) {
  if (!from.IsValid() || from.BitLen() != to.BitLen() || to < from) {
    return Fail(Errorf("not valid ipcidr range: %s-%s", from.String(), to.String()));
  }
  if (from.Is4()) {
    v4_.emplace_back(from.V4Uint(), to.V4Uint());
  } else {
    v6_.emplace_back(toU128(from), toU128(to));
  }
  return {};
}

namespace {
template <class T>
void mergeRanges(std::vector<std::pair<T, T>>& rr) {
  if (rr.empty()) return;
  std::sort(rr.begin(), rr.end());
  size_t cur = 0;
  for (size_t i = 1; i < rr.size(); ++i) {
    auto& c = rr[cur];
    const auto n = rr[i];
    // Adjacent ranges join too: the set answers the same either way and stays smaller.
    if (c.second != T(~T(0)) && c.second + 1 < n.first) {
      rr[++cur] = n;
    } else if (n.second > c.second) {
      c.second = n.second;
    }
  }
  rr.resize(cur + 1);
  rr.shrink_to_fit();
}

template <class T>
bool contains(const std::vector<std::pair<T, T>>& rr, T v) {
  // The last range whose start is not above v.
  auto it = std::upper_bound(rr.begin(), rr.end(), v, [](T x, const std::pair<T, T>& r) { return x < r.first; });
  // Either there are no ranges or v lies below the first start, so there is nothing to step back
  // to.
  if (it == rr.begin()) return false;
  --it;
  return v <= it->second;
}
}  // namespace

Result<void> IpCidrSet::Merge() {
  mergeRanges(v4_);
  mergeRanges(v6_);
  return {};
}

bool IpCidrSet::IsContain(const IPAddr& ip) const {
  if (ip.Is4()) return contains(v4_, ip.V4Uint());
  if (ip.Is6()) return contains(v6_, toU128(ip));
  return false;
}

std::vector<IpCidrSet::Range> IpCidrSet::Ranges() const {
  std::vector<Range> out;
  out.reserve(v4_.size() + v6_.size());
  for (auto [f, t] : v4_) out.emplace_back(IPAddr::V4(f), IPAddr::V4(t));
  for (auto [f, t] : v6_) out.emplace_back(fromU128(f), fromU128(t));
  return out;
}

size_t IpCidrSet::MemoryBytes() const { return v4_.capacity() * sizeof(v4_[0]) + v6_.capacity() * sizeof(v6_[0]); }

Result<IpCidrSet> ReadIpCidrSet(std::istream& in) {
  auto version = binary::ReadByte(in);
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail(ErrInvalidVersion());
  auto n = binary::ReadCount(in);
  if (!n) return Fail(n.error());
  IpCidrSet set;
  // The count is not trusted for reservation: ranges are added as the data proves them.
  for (int64_t i = 0; i < *n; ++i) {
    std::array<uint8_t, 32> pair{};
    if (auto r = binary::ReadFull(in, pair.data(), pair.size()); !r) return Fail(r.error());
    std::array<uint8_t, 16> f{}, t{};
    std::copy_n(pair.begin(), 16, f.begin());
    std::copy_n(pair.begin() + 16, 16, t.begin());
    IPAddr from = IPAddr::V6(f).Unmap(), to = IPAddr::V6(t).Unmap();
    // The reader keeps what the file says; a pair across families or reversed cannot be a range,
    // and a lookup over it would be meaningless, so such a body is refused.
    if (auto r = set.AddRange(from, to); !r) return Fail(r.error());
  }
  // A normalised body stays as it is; any other would give wrong answers to the binary search.
  if (auto r = set.Merge(); !r) return Fail(r.error());
  return set;
}

}  // namespace vantorel::cidr
