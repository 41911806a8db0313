/*
 * Turns the server's comma-separated push text into a PushReply. ParsePushReply cuts the text into
 * options, splits each into words and lets the first word choose the field to fill. Malformed peer
 * ids and addresses fail the whole reply, while unknown options, and known ones with too few
 * words, are passed over. Nothing here keeps state between calls.
 */
#include "protocol/openvpn/push.h"

#include <charconv>

#include "protocol/openvpn/config.h"

namespace vantorel::openvpn {

namespace {

std::string_view trimZeros(std::string_view s) {
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

// The views point into s, so they are valid only as long as the caller's string.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && sp(s[i])) i++;
    size_t b = i;
    while (i < s.size() && !sp(s[i])) i++;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// An unsigned decimal of at most `bits` bits, with Go's parse error texts.
Result<uint64_t> parseUint(std::string_view s, int bits) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  std::string q = "\"" + std::string(s) + "\"";
  // On overflow from_chars still moves p past all the digits, so a too-long number passes this
  // test and gets the range error below. A sign, or text after the digits, is a syntax error.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size())
    return Fail(Error::New("strconv.ParseUint: parsing " + q + ": invalid syntax"));
  // With 24 bits, 16777215 passes and 16777216 leaves 1 after the shift and is refused. The bits <
  // 64 test comes first because shifting by the full width is undefined.
  if (ec == std::errc::result_out_of_range || (bits < 64 && v >> bits))
    return Fail(Error::New("strconv.ParseUint: parsing " + q + ": value out of range"));
  return v;
}

}  // namespace

std::vector<std::string> splitPushOptions(std::string_view text) {
  text = trimZeros(text);
  std::vector<std::string> out;
  size_t pos = 0;
  bool first = true;
  // The last item sets pos to size + 1, which ends the loop; an empty text still makes one pass
  // and yields nothing.
  while (pos <= text.size()) {
    auto c = text.find(',', pos);
    if (c == std::string_view::npos) c = text.size();
    auto item = text.substr(pos, c - pos);
    pos = c + 1;
    // Only a leading PUSH_REPLY is dropped; the same word later on is kept as an option.
    if (first && item == "PUSH_REPLY") {
      first = false;
      continue;
    }
    first = false;
    item = TrimSpace(item);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

std::pair<int, bool> ipv4MaskSize(const IPAddr& mask) {
  auto b = mask.As4();
  uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  int ones = 0;
  while (ones < 32 && (v >> (31 - ones)) & 1) ones++;
  uint32_t rest = ones == 32 ? 0 : v << ones;
  return {ones, rest == 0};
}

Result<PushPrefix> parseIPv4Ifconfig(std::string_view addr, std::string_view mask) {
  auto a = IPAddr::Parse(addr);
  if (!a)
    return Fail(Errorf("parse pushed ipv4 address %q: %w", std::string(addr),
                       Error::New("ParseAddr(\"" + std::string(addr) + "\"): unable to parse IP")));
  auto m = IPAddr::Parse(mask);
  if (!m)
    return Fail(Errorf("parse pushed ipv4 mask %q: %w", std::string(mask),
                       Error::New("ParseAddr(\"" + std::string(mask) + "\"): unable to parse IP")));
  if (!a->Is4() || !m->Is4()) return Fail(Error::New("openvpn ifconfig requires ipv4 address and mask"));
  auto [bits, ok] = ipv4MaskSize(*m);
  return PushPrefix{*a, ok ? bits : 32};
}

Result<PushReply> ParsePushReply(std::string_view text) {
  text = trimZeros(text);
  if (!text.starts_with("PUSH_REPLY")) return Fail(Errorf("unexpected openvpn push message %q", std::string(text)));
  PushReply r;
  r.Raw = std::string(text);
  for (const auto& opt : splitPushOptions(text)) {
    auto f = fields(opt);
    if (f.empty()) continue;
    if (f[0] == "peer-id" && f.size() >= 2) {
      // 24 bits is the width of the peer id in a P_DATA_V2 head.
      auto v = parseUint(f[1], 24);
      if (!v) return Fail(Errorf("parse pushed peer-id %q: %w", std::string(f[1]), v.error()));
      r.PeerID = static_cast<uint32_t>(*v);
    } else if (f[0] == "ifconfig" && f.size() >= 3) {
      auto p = parseIPv4Ifconfig(f[1], f[2]);
      if (!p) return Fail(p.error());
      r.Prefixes.push_back(*p);
    } else if (f[0] == "ifconfig-ipv6" && f.size() >= 2) {
      std::string_view s = f[1];
      auto slash = s.find('/');
      std::optional<IPAddr> a;
      std::optional<uint64_t> bits;
      if (slash != std::string_view::npos) {
        a = IPAddr::Parse(s.substr(0, slash));
        auto b = parseUint(s.substr(slash + 1), 8);
        // Eight bits let through up to 255, so the length is checked again by family: /64 passes,
        // /129 leaves bits unset and fails below, as does a missing slash.
        if (b && a && *b <= (a->Is4() ? 32u : 128u)) bits = *b;
      }
      if (!a || !bits)
        return Fail(Errorf("parse pushed ipv6 address %q: %w", std::string(s),
                           Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): invalid prefix")));
      r.Prefixes.push_back(PushPrefix{*a, static_cast<int>(*bits)});
    } else if (f[0] == "dhcp-option" && f.size() >= 3 && f[1] == "DNS") {
      // A DNS address that does not parse is skipped without failing the reply.
      if (auto a = IPAddr::Parse(f[2])) r.DNS.push_back(*a);
    } else if (f[0] == "redirect-gateway") {
      r.Redirect = true;
    } else if (f[0] == "block-ipv6") {
      r.BlockIPv6 = true;
    } else if (f[0] == "ping-restart" && f.size() >= 2) {
      // 31 bits keep the value within int; a bad number leaves the field as it was.
      if (auto v = parseUint(f[1], 31)) r.PingRestart = static_cast<int>(*v);
    } else if (f[0] == "ping" && f.size() >= 2) {
      if (auto v = parseUint(f[1], 31)) r.Ping = static_cast<int>(*v);
    }
  }
  if (r.Prefixes.empty()) return Fail(Error::New("openvpn push reply missing ifconfig address"));
  return r;
}

}  // namespace vantorel::openvpn
