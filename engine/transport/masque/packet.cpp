#include "transport/masque/packet.h"

#include <boost/url/parse.hpp>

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
      if (p.size() < 20 || size_t(p[0] & 0x0f) * 4 > p.size()) return Fail(Error::New("connect-ip: IPv4 packet too short"));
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
