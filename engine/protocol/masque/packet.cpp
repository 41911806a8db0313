#include "protocol/masque/packet.h"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "transport/http3/capsule.h"

namespace vantorel::masque {

uint16_t IPv4HeaderChecksum(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    if (i == 10) continue;  // the checksum field itself
    sum += uint32_t(h[i]) << 8 | h[i + 1];
  }
  if (h.size() % 2) sum += uint32_t(h.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Result<void> PrepareProxiedPacket(std::span<uint8_t> p) {
  int version = p.empty() ? 0 : p[0] >> 4;
  switch (version) {
    case 4: {
      // The header length must fit too: its checksum covers the whole header.
      if (p.size() < 20 || size_t(p[0] & 0x0f) * 4 > p.size())
        return Fail(Error::New("connect-ip: IPv4 packet too short"));
      if (p[8] < 2) return Fail(Errorf("connect-ip: datagram TTL too small: %d", int(p[8])));
      p[8]--;
      size_t hl = std::max<size_t>(20, size_t(p[0] & 0x0f) * 4);
      uint16_t c = IPv4HeaderChecksum(p.first(hl));
      p[10] = uint8_t(c >> 8);
      p[11] = uint8_t(c);
      return {};
    }
    case 6:
      if (p.size() < 40) return Fail(Error::New("connect-ip: IPv6 packet too short"));
      if (p[7] < 2) return Fail(Errorf("connect-ip: datagram Hop Limit too small: %d", int(p[7])));
      p[7]--;
      return {};
  }
  return Fail(Errorf("connect-ip: unknown IP versions: %d", version));
}

Result<void> CheckReceivedPacket(std::span<const uint8_t> p) {
  if (p.empty()) return Fail(Error::New("connect-ip: empty packet"));
  int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Fail(Error::New("connect-ip: malformed datagram: too short"));
    return {};
  }
  if (version == 6) {
    if (p.size() < 40) return Fail(Error::New("connect-ip: malformed datagram: too short"));
    return {};
  }
  return Fail(Errorf("connect-ip: unknown IP versions: %d", version));
}

namespace {

// The Internet checksum (RFC 1071) of `sum` and the bytes, folded and complemented.
uint16_t internetChecksum(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i]) << 8 | b[i + 1];
  if (b.size() % 2) sum += uint32_t(b.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v >> 8);
  at[1] = uint8_t(v);
}

constexpr size_t kMaxICMPv4Answer = 576;
constexpr size_t kMaxICMPv6Answer = 1280;
constexpr uint8_t kProtoICMPv4 = 1;
constexpr uint8_t kProtoICMPv6 = 58;

std::vector<uint8_t> tooBig4(std::span<const uint8_t> p, size_t mtu) {
  size_t hl = size_t(p[0] & 0x0f) * 4;
  if (p.size() < 20 || hl < 20 || hl > p.size()) return {};
  if (((p[6] & 0x1f) << 8 | p[7]) != 0) return {};  // not the first fragment
  auto src = p.subspan(12, 4), dst = p.subspan(16, 4);
  auto single = [](std::span<const uint8_t> a) {
    bool zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    bool all = a[0] == 0xff && a[1] == 0xff && a[2] == 0xff && a[3] == 0xff;
    return !zero && !all && (a[0] & 0xf0) != 0xe0;
  };
  if (!single(src) || (dst[0] & 0xf0) == 0xe0 || (dst[0] == 0xff && dst[1] == 0xff && dst[2] == 0xff && dst[3] == 0xff))
    return {};
  if (p[9] == kProtoICMPv4) {
    if (p.size() < hl + 1) return {};
    switch (p[hl]) {
      case 3:
      case 4:
      case 5:
      case 11:
      case 12: return {};  // errors get no error
    }
  }
  size_t quoted = std::min(p.size(), kMaxICMPv4Answer - 28);
  std::vector<uint8_t> out(28 + quoted, 0);
  out[0] = 0x45;
  put16(&out[2], uint32_t(out.size()));
  out[8] = 64;  // TTL
  out[9] = kProtoICMPv4;
  std::copy(dst.begin(), dst.end(), out.begin() + 12);
  std::copy(src.begin(), src.end(), out.begin() + 16);
  put16(&out[10], internetChecksum(std::span(out).first(20)));
  out[20] = 3;  // destination unreachable
  out[21] = 4;  // fragmentation needed
  put16(&out[26], uint32_t(std::min<size_t>(mtu, 0xffff)));
  std::copy(p.begin(), p.begin() + quoted, out.begin() + 28);
  put16(&out[22], internetChecksum(std::span(out).subspan(20)));
  return out;
}

std::vector<uint8_t> tooBig6(std::span<const uint8_t> p, size_t mtu) {
  if (p.size() < 40) return {};
  auto src = p.subspan(8, 16), dst = p.subspan(24, 16);
  // An unspecified or multicast source names no single node. (Packet Too Big answers multicast
  // destinations too, RFC 4443 section 2.4.)
  if (std::all_of(src.begin(), src.end(), [](uint8_t b) { return b == 0; }) || src[0] == 0xff) return {};
  if (p[6] == kProtoICMPv6 && (p.size() < 41 || p[40] < 128)) return {};
  size_t quoted = std::min(p.size(), kMaxICMPv6Answer - 48);
  size_t icmpLen = 8 + quoted;
  std::vector<uint8_t> out(40 + icmpLen, 0);
  out[0] = 0x60;
  put16(&out[4], uint32_t(icmpLen));
  out[6] = kProtoICMPv6;
  out[7] = 64;  // hop limit
  std::copy(dst.begin(), dst.end(), out.begin() + 8);
  std::copy(src.begin(), src.end(), out.begin() + 24);
  out[40] = 2;  // packet too big
  uint32_t m = uint32_t(std::min<size_t>(mtu, 0xffffffffu));
  out[44] = uint8_t(m >> 24);
  out[45] = uint8_t(m >> 16);
  out[46] = uint8_t(m >> 8);
  out[47] = uint8_t(m);
  std::copy(p.begin(), p.begin() + quoted, out.begin() + 48);
  // The pseudo-header: both addresses, the upper-layer length and the next header.
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += uint32_t(out[i]) << 8 | out[i + 1];
  sum += uint32_t(icmpLen >> 16) + uint32_t(icmpLen & 0xffff) + kProtoICMPv6;
  put16(&out[42], internetChecksum(std::span(out).subspan(40), sum));
  return out;
}

// Whether the text is a URI template with at least one expression; an error when it is no
// template at all (an unclosed or empty expression, a brace inside one, a stray closing brace).
Result<bool> hasTemplateVariables(std::string_view t) {
  bool any = false;
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == '}') return Fail(Errorf("connect-ip: invalid URI template: stray '}' at %d", int(i)));
    if (t[i] != '{') continue;
    size_t end = t.find_first_of("{}", i + 1);
    if (end == std::string_view::npos || t[end] != '}') {
      return Fail(Errorf("connect-ip: invalid URI template: unclosed expression at %d", int(i)));
    }
    if (end == i + 1) return Fail(Errorf("connect-ip: invalid URI template: empty expression at %d", int(i)));
    any = true;
    i = end;
  }
  return any;
}

}  // namespace

std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> packet, size_t mtu) {
  if (packet.empty()) return {};
  switch (packet[0] >> 4) {
    case 4: return tooBig4(packet, mtu);
    case 6: return tooBig6(packet, mtu);
  }
  return {};
}

Result<boost::urls::url> ParseConnectURI(std::string_view uri) {
  auto vars = hasTemplateVariables(uri);
  if (!vars) return Fail(vars.error());
  if (*vars) return Fail(Error::New("connect-ip: IP flow forwarding not supported"));
  // Only the characters a URI may hold reach the parser (Boost.URL 1.81 asserts on some others).
  constexpr std::string_view kUriChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=%";
  if (uri.find_first_not_of(kUriChars) != std::string_view::npos) {
    return Fail(Errorf("connect-ip: failed to parse URI: %w", Error::New("invalid character")));
  }
  // The template names the proxy, so it has an authority ("scheme://"); Boost.URL 1.81 also
  // asserts on an empty path without one ("a:?").
  if (auto colon = uri.find(':'); colon == std::string_view::npos || uri.substr(colon + 1, 2) != "//") {
    return Fail(Errorf("connect-ip: failed to parse URI: %w", Error::New("no authority")));
  }
  auto u = boost::urls::parse_uri(uri);
  if (!u) return Fail(Errorf("connect-ip: failed to parse URI: %w", Error::New(u.error().message())));
  return boost::urls::url(*u);
}

std::string AuthorityFromURL(const boost::urls::url& u) {
  std::string host(u.encoded_host_and_port());
  if (u.has_port()) return host;
  return host + ":443";
}

std::vector<uint8_t> DatagramCapsule(std::span<const uint8_t> packet) {
  std::vector<uint8_t> out;
  http3::AppendCapsule(out, http3::kCapsuleDatagram, packet);
  return out;
}

std::vector<uint8_t> FullRouteAdvertisement() {
  std::vector<uint8_t> v;
  // IPv4 before IPv6, as the ranges must be ordered (RFC 9484 section 4.7.3).
  v.push_back(4);
  v.insert(v.end(), 4, 0x00);
  v.insert(v.end(), 4, 0xff);
  v.push_back(0);  // any IP protocol
  v.push_back(6);
  v.insert(v.end(), 16, 0x00);
  v.insert(v.end(), 16, 0xff);
  v.push_back(0);
  std::vector<uint8_t> out;
  http3::AppendCapsule(out, kCapsuleRouteAdvertisement, v);
  return out;
}

}  // namespace vantorel::masque
