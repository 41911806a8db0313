#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <boost/json.hpp>

#include "constant/dns.h"
#include "constant/metadata.h"
#include "constant/tun.h"

namespace vantorel::constant {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which plain
// char can give for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

constexpr std::array<std::string_view, 20> kTypeText = {
    "HTTP",   "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",  "Vmess", "Vless",  "Redir",       "TProxy",
    "Trojan", "Tunnel", "Tun",    "Tuic",   "Hysteria2",   "AnyTLS", "Mieru", "Sudoku", "TrustTunnel", "Inner"};
constexpr std::array<std::string_view, 20> kTypeParse = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",  "VMESS", "VLESS",  "REDIR",       "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU", "SUDOKU", "TRUSTTUNNEL", "INNER"};

constexpr std::array<std::string_view, 4> kDNSModeText = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferText = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeText = {"blacklist", "whitelist", "rule"};
constexpr std::array<std::string_view, 3> kTUNStackText = {"gVisor", "System", "Mixed"};

template <size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, int v, std::string_view other) {
  // A cast can give an enum a value without an enumerator. With 20 entries, 19 reads the last one,
  // while 20 and -1 give `other`.
  if (v < 0 || size_t(v) >= N) return other;
  return table[size_t(v)];
}

// Parse tables: lower-cased texts to values, built once and only read afterwards.
template <class E, size_t N>
std::map<std::string, E, std::less<>> parseTable(const std::array<std::string_view, N>& texts, size_t count = N) {
  // A count below N leaves the trailing texts writable but not parseable. The index becomes the
  // enum value, as on the writing side.
  std::map<std::string, E, std::less<>> m;
  for (size_t i = 0; i < count; ++i) m.emplace(lower(texts[i]), E(int(i)));
  return m;
}

}  // namespace

std::string_view String(NetWork n) {
  switch (n) {
    case NetWork::TCP: return "tcp";
    case NetWork::UDP: return "udp";
    case NetWork::ALLNet: return "all";
  }
  // Reached for values such as NetWork(7). Without a default case, compilers can warn when a new
  // enumerator is not handled.
  return "invalid";
}

std::string_view String(Type t) { return lookup(kTypeText, int(t), "Unknown"); }

Result<Type> ParseType(std::string_view s) {
  for (size_t i = 0; i < kTypeParse.size(); ++i) {
    if (kTypeParse[i] == s) return Type(int(i));
  }
  return Fail(Errorf("unknown type: %s", std::string(s)));
}

const Error& ErrInvalidMode() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const Error& e = *new Error(Error::New("invalid mode"));
  return e;
}

std::string_view String(DNSMode m) { return lookup(kDNSModeText, int(m), "unknown"); }
std::string_view String(DNSPrefer p) {
  int v = int(p);
  // Value 0 also returns here, so entry 0 of the table serves parsing alone.
  if (v < 1 || v > 4) return "dual";
  return kDNSPreferText[size_t(v)];
}
std::string_view String(FilterMode m) { return lookup(kFilterModeText, int(m), "unknown"); }
std::string_view String(TUNStack s) { return lookup(kTUNStackText, int(s), "unknown"); }

Result<void> UnmarshalText(std::string_view text, DNSMode& out) {
  // "hosts" is written but never configured, so it is not in the table.
  static const auto table = parseTable<DNSMode>(kDNSModeText, 3);
  auto it = table.find(lower(text));
  if (it == table.end()) return Fail(ErrInvalidMode());
  out = it->second;
  return {};
}

Result<void> UnmarshalText(std::string_view text, DNSPrefer& out) {
  static const auto table = parseTable<DNSPrefer>(kDNSPreferText);
  auto it = table.find(lower(text));
  // Unlike the other parsers, an unknown text overwrites `out` instead of leaving it as it was.
  out = it == table.end() ? DNSPrefer::DualStack : it->second;
  return {};
}

Result<void> UnmarshalText(std::string_view text, FilterMode& out) {
  static const auto table = parseTable<FilterMode>(kFilterModeText);
  auto it = table.find(lower(text));
  if (it == table.end()) return Fail(ErrInvalidMode());
  out = it->second;
  return {};
}

Result<void> UnmarshalText(std::string_view text, TUNStack& out) {
  // Both sides are lower-cased, so "gvisor" and "GVISOR" match the written form "gVisor".
  static const auto table = parseTable<TUNStack>(kTUNStackText);
  static const Error& invalid = *new Error(Error::New("invalid tun stack"));
  auto it = table.find(lower(text));
  if (it == table.end()) return Fail(invalid);
  out = it->second;
  return {};
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, NetWork n) { jv = String(n); }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, Type t) { jv = String(t); }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, DNSMode m) { jv = String(m); }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, DNSPrefer p) { jv = String(p); }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, FilterMode m) { jv = String(m); }
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, TUNStack s) { jv = String(s); }

}  // namespace vantorel::constant
