/*
 * Builds the bytes of a binding request and turns a received datagram into a Message. Decode
 * checks the header, then walks the attributes and hands mapped addresses to xorAddress, which
 * undoes their masking with the magic cookie and transaction ID. Matching the type and ID to an
 * earlier request is left to the caller.
 */
#include "protocol/hysteria2/rendezvous/stun.h"

#include <cstring>

namespace vantorel::hysteria2::rendezvous::stun {
namespace {

uint16_t be16(const std::byte* p) {
  return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | static_cast<unsigned>(p[1]));
}
uint32_t be32(const std::byte* p) { return (uint32_t{be16(p)} << 16) | be16(p + 2); }
void put16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}

std::optional<AddrPort> xorAddress(std::span<const std::byte> v, const TransactionID& id) {
  if (v.size() < 4) return std::nullopt;
  auto family = static_cast<uint8_t>(v[1]);
  // The port is masked with the cookie's upper half: 0x20A9 on the wire ^ 0x2112 gives 0x01BB,
  // port 443.
  uint16_t port = be16(v.data() + 2) ^ static_cast<uint16_t>(kMagicCookie >> 16);
  // IPv4 uses just the first four mask bytes, the cookie; IPv6 uses all 16 and so depends on the
  // transaction ID.
  std::array<std::byte, 16> mask;
  put16(mask.data(), static_cast<uint16_t>(kMagicCookie >> 16));
  put16(mask.data() + 2, static_cast<uint16_t>(kMagicCookie & 0xffff));
  std::memcpy(mask.data() + 4, id.data(), id.size());
  if (family == 0x01 && v.size() == 8) {
    std::array<uint8_t, 4> a;
    for (size_t i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    return AddrPort{IPAddr::V4(a), port};
  }
  if (family == 0x02 && v.size() == 20) {
    std::array<uint8_t, 16> a;
    for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ mask[i]);
    return AddrPort{IPAddr::V6(a), port};
  }
  return std::nullopt;
}

}  // namespace

std::array<std::byte, kHeaderLen> BindingRequest(const TransactionID& id) {
  std::array<std::byte, kHeaderLen> b{};
  put16(b.data(), kBindingRequest);
  put16(b.data() + 2, 0);
  put16(b.data() + 4, static_cast<uint16_t>(kMagicCookie >> 16));
  put16(b.data() + 6, static_cast<uint16_t>(kMagicCookie & 0xffff));
  std::memcpy(b.data() + 8, id.data(), id.size());
  return b;
}

std::optional<Message> Decode(std::span<const std::byte> d) {
  if (d.size() < kHeaderLen) return std::nullopt;
  Message m;
  m.type = be16(d.data());
  if (m.type & 0xc000) return std::nullopt;
  size_t len = be16(d.data() + 2);
  if (len % 4 != 0 || kHeaderLen + len > d.size()) return std::nullopt;
  if (be32(d.data() + 4) != kMagicCookie) return std::nullopt;
  std::memcpy(m.id.data(), d.data() + 8, m.id.size());
  auto attrs = d.subspan(kHeaderLen, len);
  while (attrs.size() >= 4) {
    uint16_t type = be16(attrs.data());
    size_t alen = be16(attrs.data() + 2);
    // alen excludes the padding: alen 5 gives padded 8, so the next attribute starts 12 bytes
    // further on.
    size_t padded = (alen + 3) & ~size_t{3};
    if (4 + alen > attrs.size()) return std::nullopt;
    // The mask needs m.id, so the ID must be copied before this walk. A malformed address leaves
    // xorMapped empty for a later one to fill.
    if (type == kAttrXorMappedAddress && !m.xorMapped) m.xorMapped = xorAddress(attrs.subspan(4, alen), m.id);
    attrs = attrs.subspan(std::min(attrs.size(), 4 + padded));
  }
  if (!attrs.empty()) return std::nullopt;
  return m;
}

}  // namespace vantorel::hysteria2::rendezvous::stun
