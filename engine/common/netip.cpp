/*
 * Builds, parses, prints and converts IP addresses and endpoints. The V4 and V6 factories set
 * bits_ to 32 or 128, and the other methods branch on that; 0 stands for no address. An IPv4
 * address fills the first four of the sixteen bytes and leaves the rest zero, which the defaulted
 * comparisons depend on. Endpoint text passes through SplitHostPort first and its host part then
 * through IPAddr::Parse, so brackets are gone before the address is read.
 */
#include "common/netip.h"

#include <net/if.h>
#include <cstring>

#include <fmt/format.h>

#include "common/asio.h"

namespace vantorel {

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr a;
  std::memcpy(a.b_.data(), b.data(), 4);
  a.bits_ = 32;
  return a;
}

// The highest byte comes first: 0x7f000001 gives 127.0.0.1. V4Uint is the reverse.
IPAddr IPAddr::V4(uint32_t h) { return V4({uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)}); }

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IPAddr a;
  a.b_ = b;
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

IPAddr IPAddr::FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) return V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  std::string zone;
  // The zone becomes the interface index as text, such as "3". It therefore compares unequal to
  // the same address parsed with an interface name as its zone.
  if (v6.scope_id()) zone = std::to_string(v6.scope_id());
  return V6(v6.to_bytes(), zone);
}

std::optional<IPAddr> IPAddr::Parse(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string zone;
  std::string_view body = s;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    body = s.substr(0, pct);
    // A '%' must be followed by something: "fe80::1%" is refused.
    if (zone.empty()) return std::nullopt;
  }
  std::string str(body);
  if (body.find(':') == std::string_view::npos) {
    if (!zone.empty()) return std::nullopt;
    // Strict dotted decimal: four parts, no leading zeros, each 0..255.
    std::array<uint8_t, 4> b{};
    size_t part = 0, i = 0;
    while (part < 4) {
      size_t start = i;
      unsigned v = 0;
      while (i < str.size() && str[i] >= '0' && str[i] <= '9') {
        v = v * 10 + unsigned(str[i] - '0');
        // Checked after each digit, so a long run of digits cannot overflow v.
        if (v > 255) return std::nullopt;
        ++i;
      }
      // Refuses an empty part and a leading zero: "0" passes, "01" does not.
      if (i == start || (i - start > 1 && str[start] == '0')) return std::nullopt;
      b[part++] = uint8_t(v);
      // A dot is required after the first three parts only. "1.2.3" fails here, and "1.2.3.4."
      // fails at the length check after the loop.
      if (part < 4) {
        if (i >= str.size() || str[i] != '.') return std::nullopt;
        ++i;
      }
    }
    if (i != str.size()) return std::nullopt;
    return V4(b);
  }
  error_code ec;
  // str no longer has the zone, which is kept as text and resolved to an index only in ToAsio.
  auto v6 = asio::ip::make_address_v6(str, ec);
  if (ec) return std::nullopt;
  return V6(v6.to_bytes(), zone);
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i]) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

// The zone is dropped when a mapped address is turned into IPv4.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

// On IPv4 or no address the copy comes back unchanged and z is ignored.
IPAddr IPAddr::WithZone(std::string z) const {
  IPAddr a = *this;
  if (a.Is6()) a.zone_ = std::move(z);
  return a;
}

bool IPAddr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (int i = 0; i < bits_ / 8; ++i)
    if (b_[i]) return false;
  return true;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return b_[0] == 127;
  if (Is6()) {
    if (Is4In6()) return b_[12] == 127;
    for (int i = 0; i < 15; ++i)
      if (b_[i]) return false;
    return b_[15] == 1;
  }
  return false;
}

std::array<uint8_t, 16> IPAddr::As16() const {
  if (Is6()) return b_;
  std::array<uint8_t, 16> r{};
  r[10] = r[11] = 0xff;
  std::memcpy(r.data() + 12, b_.data(), 4);
  return r;
}

// Reads the first four bytes whatever the kind, so the number is meaningful for IPv4 only.
uint32_t IPAddr::V4Uint() const {
  return (uint32_t(b_[0]) << 24) | (uint32_t(b_[1]) << 16) | (uint32_t(b_[2]) << 8) | b_[3];
}

std::string IPAddr::String() const {
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  if (!Is6()) return "invalid IP";
  std::string s;
  if (Is4In6()) {
    s = fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  } else {
    s = asio::ip::address_v6(b_).to_string();  // RFC 5952
  }
  if (!zone_.empty()) s += "%" + zone_;
  return s;
}

asio::ip::address IPAddr::ToAsio() const {
  if (Is4()) return asio::ip::address_v4(As4());
  if (Is6()) {
    asio::ip::scope_id_type scope = 0;
    if (!zone_.empty()) {
      char* end = nullptr;
      unsigned long v = std::strtoul(zone_.c_str(), &end, 10);
      // A zone that is all digits is taken as the index itself, anything else is looked up as an
      // interface name. An unknown name gives 0, which means no scope.
      scope = (end && *end == 0) ? v : if_nametoindex(zone_.c_str());
    }
    return asio::ip::address_v6(b_, scope);
  }
  return {};
}

AddrPort AddrPort::FromAsio(const asio::ip::tcp::endpoint& e) { return {IPAddr::FromAsio(e.address()), e.port()}; }
AddrPort AddrPort::FromAsio(const asio::ip::udp::endpoint& e) { return {IPAddr::FromAsio(e.address()), e.port()}; }
asio::ip::tcp::endpoint AddrPort::Tcp() const { return {addr.ToAsio(), port}; }
asio::ip::udp::endpoint AddrPort::Udp() const { return {addr.ToAsio(), port}; }

// Leaves the zone out. Equal addresses still hash alike, and those that differ only by zone
// collide and are told apart by ==.
size_t IPAddr::Hash() const {
  uint64_t h = 1469598103934665603ull ^ bits_;
  for (int i = 0; i < bits_ / 8; ++i) h = (h ^ b_[i]) * 1099511628211ull;
  return size_t(h);
}

std::string AddrPort::String() const {
  if (!addr.IsValid()) return "invalid AddrPort";
  if (addr.Is4()) return fmt::format("{}:{}", addr.String(), port);
  return fmt::format("[{}]:{}", addr.String(), port);
}

std::optional<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return std::nullopt;
  auto ip = IPAddr::Parse(hp->host);
  if (!ip) return std::nullopt;
  // At most five digits keep v at 99999 or below, so it cannot overflow before the range check.
  // Leading zeros are allowed: "00080" is port 80.
  if (hp->port.empty() || hp->port.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : hp->port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return AddrPort{*ip, uint16_t(v)};
}

std::string NetAddr::String() const {
  // A numeric endpoint wins over a host name when both are set.
  if (ap.IsValid()) return ap.String();
  if (!host.empty()) return JoinHostPort(host, std::to_string(hostPort));
  return "<nil>";
}

// Only splits: the port may be empty or not a number, so "host:" succeeds with an empty port. err
// is written on failure only.
std::optional<HostPort> SplitHostPort(std::string_view s, std::string* err) {
  auto fail = [&](const char* why) -> std::optional<HostPort> {
    if (err) *err = fmt::format("address {}: {}", s, why);
    return std::nullopt;
  };
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == s.size()) return fail("missing port in address");
    // The closing bracket must sit right before the last colon. In "[::1]:80" they are at 4 and 5;
    // in "[::1]:80:90" the last colon is at 8, which is too many colons.
    if (end + 1 != i) {
      if (s[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = s.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  } else {
    host = s.substr(0, i);
    // An IPv6 host without brackets ends here: "::1:80" would leave "::1" as the host.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  port = s.substr(i + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return HostPort{std::string(host), std::string(port)};
}

// The host must come without brackets: "::1" and "80" give "[::1]:80", and a host that already has
// them would get a second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Made for every proxy of a profile and every dial: appends, not a format.
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  // Room for the colon, plus two brackets if needed, so the appends do not reallocate.
  out.reserve(host.size() + port.size() + (bracket ? 3 : 1));
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace vantorel
