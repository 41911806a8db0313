/*
 * Turns raw IP packets into checked Packet views, changes them in place, builds new ones, and
 * splits or joins IPv4 fragments. Parse does the bounds checks once; RewriteFlow and MakeEchoReply
 * then rely on the offsets it stored and keep the Packet in step with the bytes they change. Parse
 * refuses fragments, so those go through Reassembler first, which hands back a whole packet that
 * can be parsed. The checksum helpers work in stages: sums are added up, folded to 16 bits, and
 * complemented last. Apart from Reassembler, which guards its table with a mutex, the functions
 * keep no state between calls.
 */
#include "netstack/packet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vantorel::netstack {

namespace {

// Network byte order, whatever the host's. There is no bounds check: callers establish the length
// first.
uint16_t be16(std::span<const uint8_t> b, size_t off) { return static_cast<uint16_t>((b[off] << 8) | b[off + 1]); }
void putBE16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

IPAddr addrAt(std::span<const uint8_t> b, size_t off, int version) {
  if (version == 4) return IPAddr::V4({b[off], b[off + 1], b[off + 2], b[off + 3]});
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), b.data() + off, 16);
  return IPAddr::V6(a);
}

std::span<const uint8_t> addrBytes(const IPAddr& a) { return {a.Bytes().data(), a.Is4() ? size_t{4} : size_t{16}}; }

// One pass may carry again, hence the loop: 0x1ffff becomes 0x10000, and that becomes 1.
uint32_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

// RFC 1624: adjusts a stored checksum for `from` replaced by `to` (same even length).
uint16_t adjust(uint16_t check, std::span<const uint8_t> from, std::span<const uint8_t> to) {
  // The stored field is the complement of the sum, so it is undone, the old words are taken out by
  // adding their complements, and the new ones are added. With check 0xfff0 and a word going from
  // 1 to 3: 0x000f + 0xfffe + 3 = 0x10010, folded 0x0011, complemented 0xffee. The sum rose by 2,
  // so the check fell by 2.
  uint32_t s = static_cast<uint16_t>(~check);
  for (size_t i = 0; i + 1 < from.size(); i += 2) {
    s += static_cast<uint16_t>(~((from[i] << 8) | from[i + 1]));
    s += static_cast<uint16_t>((to[i] << 8) | to[i + 1]);
  }
  return static_cast<uint16_t>(~fold(s));
}

// The same for a field that holds a sum itself (a partial checksum), not its complement.
uint16_t adjustSum(uint16_t sum, std::span<const uint8_t> from, std::span<const uint8_t> to) {
  // Complementing on the way in and out lets adjust do the work: for the same change of word, a
  // sum of 0x000f becomes 0x0011.
  return static_cast<uint16_t>(~adjust(static_cast<uint16_t>(~sum), from, to));
}

void ipv4HeaderChecksum(std::span<uint8_t> b, size_t ihl) {
  // The sum covers the checksum field itself, so the old value has to be zeroed before adding up.
  putBE16(b, 10, 0);
  putBE16(b, 10, ChecksumFinish(ChecksumAdd(0, b.subspan(0, ihl))));
}

size_t writeIPHeader(std::vector<uint8_t>& out, const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t l4len) {
  // The transport part is zeroed too. The builders depend on it: their checksum field is still 0
  // when they sum, and the ICMP code they never set stays 0.
  out.assign((src.Is4() ? 20 : 40) + l4len, 0);
  return WriteIPHeader(out, src, dst, proto, l4len);
}

}  // namespace

// Lengths are cut to 16 bits without a check, so callers must bound l4len first.
size_t WriteIPHeader(std::span<uint8_t> out, const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t l4len) {
  if (src.Is4()) {
    // The buffer may hold an earlier packet; clearing it also sets the fields not written below,
    // such as the identification, to 0.
    std::memset(out.data(), 0, 20);
    // Version 4 and a header of five 32-bit words, which is 20 bytes.
    out[0] = 0x45;
    putBE16(out, 2, static_cast<uint16_t>(20 + l4len));
    putBE16(out, 6, 0x4000);  // don't fragment
    out[8] = 64;
    out[9] = proto;
    std::memcpy(out.data() + 12, src.Bytes().data(), 4);
    std::memcpy(out.data() + 16, dst.Bytes().data(), 4);
    ipv4HeaderChecksum(out, 20);
    return 20;
  }
  std::memset(out.data(), 0, 40);
  out[0] = 0x60;
  // IPv6 counts the bytes after its header, where the IPv4 total length above includes the header.
  putBE16(out, 4, static_cast<uint16_t>(l4len));
  out[6] = proto;
  out[7] = 64;
  std::memcpy(out.data() + 8, src.Bytes().data(), 16);
  std::memcpy(out.data() + 24, dst.Bytes().data(), 16);
  return 40;
}

// An odd last byte counts as the high half of a word padded with zero, so when a sum is built from
// several spans, all but the last must have an even length. The result is folded, which leaves
// plenty of room for the caller's next additions.
uint32_t ChecksumAdd(uint32_t sum, std::span<const uint8_t> b) {
  size_t i = 0;
  if (b.size() >= 32) {
    // Eight bytes at a time in the machine's order: the one's complement sum of byte-swapped
    // words is the byte-swapped sum, so one swap at the end puts it in network order.
    uint64_t acc = 0;
    for (; i + 8 <= b.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, b.data() + i, 8);
      // Adding 32-bit halves to a 64-bit accumulator keeps the carries in its upper part, so none
      // needs handling inside the loop.
      acc += (w & 0xffffffffu) + (w >> 32);
    }
    // Twice, because the first fold can leave a 33rd bit: at most 0x1fffffffe, which the second
    // brings to 0xffffffff.
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    uint32_t s16 = fold(static_cast<uint32_t>(acc & 0xffffu) + static_cast<uint32_t>(acc >> 16));
    // On a little-endian host the bytes 12 34 were loaded as 0x3412; the swap gives 0x1234,
    // matching the byte pairs added below.
    if constexpr (std::endian::native == std::endian::little) s16 = ((s16 & 0xff) << 8) | (s16 >> 8);
    sum += s16;
  }
  for (; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>((b[i] << 8) | b[i + 1]);
  if (i < b.size()) sum += static_cast<uint32_t>(b[i] << 8);
  return fold(sum);
}

uint16_t ChecksumFinish(uint32_t sum) { return static_cast<uint16_t>(~fold(sum)); }

// The result fits in 16 bits, which BuildSegment needs when it stores it as a partial checksum.
// The length is added as two 16-bit halves, so the order of its words does not matter.
uint32_t PseudoHeaderSum(const IPAddr& src, const IPAddr& dst, uint8_t proto, size_t length) {
  uint32_t s = ChecksumAdd(0, addrBytes(src));
  s = ChecksumAdd(s, addrBytes(dst));
  s += proto;
  s += static_cast<uint32_t>(length >> 16) + static_cast<uint32_t>(length & 0xffff);
  return fold(s);
}

uint32_t FlowHash(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t addr = 0, len = 0, l4 = 0;
  uint8_t proto = 0;
  if ((b[0] >> 4) == 4 && b.size() >= 20) {
    addr = 12, len = 4, l4 = size_t(b[0] & 0x0f) * 4, proto = b[9];
  } else if ((b[0] >> 4) == 6 && b.size() >= 40) {
    addr = 8, len = 16, l4 = 40, proto = b[6];
  } else {
    return 0;
  }
  // Each side's address and port as one word, the two added: the same either way round.
  auto side = [&](size_t a, size_t port) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; ++i) h = (h ^ b[a + i]) * 16777619u;
    // Without four transport bytes in b, or for another protocol, the addresses alone make the
    // hash.
    if ((proto == kProtoTCP || proto == kProtoUDP) && b.size() >= l4 + 4) {
      h = (h ^ b[port]) * 16777619u;
      h = (h ^ b[port + 1]) * 16777619u;
    }
    return h;
  };
  // The source port is at l4 and the destination port at l4 + 2, each hashed with its own address.
  // Swapping both pairs merely swaps the two terms of the sum.
  uint32_t h = side(addr, l4) + side(addr + len, l4 + 2);
  // Mixes the upper half into the lower, for callers that use just the low bits.
  return h ^ (h >> 16);
}

std::optional<Packet> Parse(std::span<const uint8_t> b) {
  Packet p;
  if (b.empty()) return std::nullopt;
  p.Version = b[0] >> 4;
  size_t l4 = 0;
  if (p.Version == 4) {
    if (b.size() < 20) return std::nullopt;
    size_t ihl = size_t(b[0] & 0x0f) * 4;
    size_t total = be16(b, 2);
    // The header must fit in the stated total and the total in the buffer; extra bytes after the
    // total are allowed and left out through Length.
    if (ihl < 20 || total < ihl || total > b.size()) return std::nullopt;
    // Fragments are not reassembled: the device's MTU and path MTU discovery keep them away.
    if ((be16(b, 6) & 0x3fff) != 0) return std::nullopt;
    p.Proto = b[9];
    p.Src = addrAt(b, 12, 4);
    p.Dst = addrAt(b, 16, 4);
    p.Length = total;
    l4 = ihl;
  } else if (p.Version == 6) {
    if (b.size() < 40) return std::nullopt;
    size_t total = 40 + size_t(be16(b, 4));
    if (total > b.size()) return std::nullopt;
    p.Proto = b[6];  // an extension header here is refused below
    p.Src = addrAt(b, 8, 6);
    p.Dst = addrAt(b, 24, 6);
    p.Length = total;
    l4 = 40;
  } else {
    return std::nullopt;
  }
  p.L4Offset = l4;
  size_t l4len = p.Length - l4;
  // Cut to the IP length, so the checks below measure against the packet and not against any
  // padding behind it.
  auto t = b.subspan(l4, l4len);
  switch (p.Proto) {
    case kProtoTCP: {
      if (l4len < 20) return std::nullopt;
      // The data offset counts 32-bit words: a value of 8 means 32 header bytes, 12 of them
      // options.
      size_t off = size_t(t[12] >> 4) * 4;
      if (off < 20 || off > l4len) return std::nullopt;
      p.SrcPort = be16(t, 0);
      p.DstPort = be16(t, 2);
      p.TCPFlags = t[13];
      p.DataOffset = l4 + off;
      break;
    }
    case kProtoUDP: {
      if (l4len < 8) return std::nullopt;
      size_t ulen = be16(t, 4);
      if (ulen < 8 || ulen > l4len) return std::nullopt;
      p.SrcPort = be16(t, 0);
      p.DstPort = be16(t, 2);
      p.DataOffset = l4 + 8;
      // The datagram ends where its own length says; what follows is padding.
      p.Length = l4 + ulen;
      // For both versions the UDP length must fill the IP payload exactly: with a 20-byte IPv4
      // header and a total of 60, just ulen 40 passes.
      if (p.Version == 4) {
        // Keep the IP total length consistent with what is used.
        if (l4 + ulen != be16(b, 2)) return std::nullopt;
      } else if (ulen != l4len) {
        return std::nullopt;
      }
      break;
    }
    case kProtoICMP:
    case kProtoICMPv6: {
      // ICMP belongs to IPv4 and ICMPv6 to IPv6; a mix is refused.
      if ((p.Proto == kProtoICMP) != (p.Version == 4)) return std::nullopt;
      if (l4len < 8) return std::nullopt;
      p.ICMPType = t[0];
      p.ICMPCode = t[1];
      p.ICMPId = be16(t, 4);
      p.ICMPSeq = be16(t, 6);
      p.DataOffset = l4 + 8;
      if (!p.IsEchoRequest() && !p.IsEchoReply()) return std::nullopt;
      break;
    }
    default: return std::nullopt;
  }
  if (p.Src.IsUnspecified() || p.Dst.IsUnspecified()) return std::nullopt;
  return p;
}

// Expects a Packet from Parse with protocol TCP or UDP: any other protocol would be treated as
// UDP. The old and new bytes are laid out alike in two arrays, so that one pass of adjust covers
// the whole change.
void RewriteFlow(std::span<uint8_t> b, Packet& p, const AddrPort& src, const AddrPort& dst) {
  size_t alen = p.Version == 4 ? 4 : 16;
  size_t srcOff = p.Version == 4 ? 12 : 8;
  size_t dstOff = p.Version == 4 ? 16 : 24;
  auto t = b.subspan(p.L4Offset);
  size_t csOff = p.Proto == kProtoTCP ? 16 : 6;
  uint16_t check = be16(t, csOff);
  // Over IPv4 a UDP checksum of 0 means the sender computed none. It has to stay 0, as adjusting
  // it would produce a wrong checksum.
  bool udpNoChecksum = p.Proto == kProtoUDP && p.Version == 4 && check == 0;

  // Laid out as source address, destination address, both ports: 12 bytes for IPv4 and 36 for
  // IPv6, the arrays' full size. The old bytes must be saved before the packet is overwritten
  // below.
  std::array<uint8_t, 36> from{}, to{};
  std::memcpy(from.data(), b.data() + srcOff, alen);
  std::memcpy(from.data() + alen, b.data() + dstOff, alen);
  std::memcpy(from.data() + 2 * alen, t.data(), 4);  // both ports
  std::memcpy(to.data(), src.addr.Bytes().data(), alen);
  std::memcpy(to.data() + alen, dst.addr.Bytes().data(), alen);
  to[2 * alen] = static_cast<uint8_t>(src.port >> 8);
  to[2 * alen + 1] = static_cast<uint8_t>(src.port);
  to[2 * alen + 2] = static_cast<uint8_t>(dst.port >> 8);
  to[2 * alen + 3] = static_cast<uint8_t>(dst.port);
  size_t n = 2 * alen + 4;

  std::memcpy(b.data() + srcOff, to.data(), alen);
  std::memcpy(b.data() + dstOff, to.data() + alen, alen);
  std::memcpy(t.data(), to.data() + 2 * alen, 4);
  if (p.PartialChecksum) {
    // Only the addresses are in the pseudo-header; the ports are summed by the device.
    putBE16(t, csOff, adjustSum(check, std::span(from).first(2 * alen), std::span(to).first(2 * alen)));
  } else if (!udpNoChecksum) {
    uint16_t c = adjust(check, std::span(from).first(n), std::span(to).first(n));
    // A computed 0 would read as "no checksum"; 0xffff is the same value in one's complement.
    if (p.Proto == kProtoUDP && c == 0) c = 0xffff;
    putBE16(t, csOff, c);
  }
  // IPv6 has no header checksum to renew.
  if (p.Version == 4) ipv4HeaderChecksum(b, p.L4Offset);
  p.Src = src.addr;
  p.Dst = dst.addr;
  p.SrcPort = src.port;
  p.DstPort = dst.port;
}

std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  if (src.addr.Is4() != dst.addr.Is4() || !src.addr.IsValid() || !dst.addr.IsValid()) return out;
  size_t l4len = 8 + payload.size();
  // Allows for the larger IPv6 header in both families, so the longest payload is 65,487 bytes.
  if (l4len + 40 > 0xffff) return out;
  size_t off = writeIPHeader(out, src.addr, dst.addr, kProtoUDP, l4len);
  auto t = std::span(out).subspan(off);
  putBE16(t, 0, src.port);
  putBE16(t, 2, dst.port);
  putBE16(t, 4, static_cast<uint16_t>(l4len));
  if (!payload.empty()) std::memcpy(t.data() + 8, payload.data(), payload.size());
  uint16_t c = ChecksumFinish(ChecksumAdd(PseudoHeaderSum(src.addr, dst.addr, kProtoUDP, l4len), t));
  putBE16(t, 6, c == 0 ? 0xffff : c);
  return out;
}

// Expects an echo request accepted by Parse. Identifier, sequence and data stay in place, so the
// reply carries them back unchanged.
void MakeEchoReply(std::span<uint8_t> b, Packet& p) {
  size_t alen = p.Version == 4 ? 4 : 16;
  size_t srcOff = p.Version == 4 ? 12 : 8;
  std::array<uint8_t, 16> tmp{};
  std::memcpy(tmp.data(), b.data() + srcOff, alen);
  // The two addresses lie next to each other in both versions, so the destination starts alen
  // bytes after the source.
  std::memmove(b.data() + srcOff, b.data() + srcOff + alen, alen);
  std::memcpy(b.data() + srcOff + alen, tmp.data(), alen);
  std::swap(p.Src, p.Dst);
  auto t = b.subspan(p.L4Offset, p.Length - p.L4Offset);
  t[0] = p.Version == 4 ? 0 : 129;
  p.ICMPType = t[0];
  putBE16(t, 2, 0);
  // ICMPv6 includes the pseudo-header in its checksum; ICMP for IPv4 covers its own message alone.
  uint32_t s = p.Version == 4 ? 0 : PseudoHeaderSum(p.Src, p.Dst, kProtoICMPv6, t.size());
  putBE16(t, 2, ChecksumFinish(ChecksumAdd(s, t)));
  if (p.Version == 4) {
    // The hop count starts afresh for the reply, and must be set before the header checksum that
    // covers it.
    b[8] = 64;
    ipv4HeaderChecksum(b, p.L4Offset);
  } else {
    b[7] = 64;
  }
}

std::vector<uint8_t> BuildEchoReply(const IPAddr& src, const IPAddr& dst, uint16_t id, uint16_t seq,
                                    std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  // The 48 is 8 bytes of ICMP header and 40 of IPv6 header, applied to IPv4 as well.
  if (src.Is4() != dst.Is4() || data.size() + 48 > 0xffff) return out;
  bool v4 = src.Is4();
  size_t l4len = 8 + data.size();
  size_t off = writeIPHeader(out, src, dst, v4 ? kProtoICMP : kProtoICMPv6, l4len);
  auto t = std::span(out).subspan(off);
  t[0] = v4 ? 0 : 129;
  putBE16(t, 4, id);
  putBE16(t, 6, seq);
  if (!data.empty()) std::memcpy(t.data() + 8, data.data(), data.size());
  uint32_t s = v4 ? 0 : PseudoHeaderSum(src, dst, kProtoICMPv6, l4len);
  putBE16(t, 2, ChecksumFinish(ChecksumAdd(s, t)));
  return out;
}

bool IsIPv4Fragment(std::span<const uint8_t> b) {
  return b.size() >= 20 && (b[0] >> 4) == 4 && (be16(b, 6) & 0x3fff) != 0;
}

std::vector<std::vector<uint8_t>> FragmentIPv4(std::span<const uint8_t> packet, size_t mtu, uint16_t id) {
  std::vector<std::vector<uint8_t>> out;
  if (packet.size() < 20 || packet[0] != 0x45 || be16(packet, 2) != packet.size()) return out;
  // Offsets count 8-byte blocks, so each piece but the last is rounded down to a multiple of 8: an
  // mtu of 1400 leaves 1380, cut to 1376. Below 28 no block fits and the result is empty.
  size_t step = mtu > 20 ? (mtu - 20) / 8 * 8 : 0;
  if (step == 0) return out;
  auto data = packet.subspan(20);
  for (size_t off = 0; off < data.size(); off += step) {
    size_t n = std::min(step, data.size() - off);
    std::vector<uint8_t> f(20 + n);
    std::memcpy(f.data(), packet.data(), 20);
    std::memcpy(f.data() + 20, data.data() + off, n);
    auto v = std::span<uint8_t>(f);
    putBE16(v, 2, static_cast<uint16_t>(20 + n));
    putBE16(v, 4, id);
    // Replaces the copied flags, don't-fragment included. For 3000 data bytes at mtu 1500, the
    // pieces start at 0, 1480 and 2960 and get 0x2000, 0x20b9 and 0x0172.
    putBE16(v, 6, static_cast<uint16_t>((off + n < data.size() ? 0x2000 : 0) | off / 8));
    ipv4HeaderChecksum(v, 20);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::vector<uint8_t>> Reassembler::Add(std::span<const uint8_t> b, Clock::time_point now) {
  if (b.size() < 20 || (b[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(b[0] & 0x0f) * 4, total = be16(b, 2);
  if (ihl < 20 || total < ihl || total > b.size()) return std::nullopt;
  uint16_t flags = be16(b, 6);
  bool more = flags & 0x2000;
  size_t begin = size_t(flags & 0x1fff) * 8, end = begin + (total - ihl);
  // Every piece but the last holds whole 8-byte blocks; the packet stays within 65,535 bytes.
  if ((more && (end - begin) % 8 != 0) || end == begin || end + ihl > 0xffff) return std::nullopt;
  // Pieces belong together when source, destination, identification and protocol all agree.
  Key key{uint32_t(be16(b, 12)) << 16 | be16(b, 14), uint32_t(be16(b, 16)) << 16 | be16(b, 18), be16(b, 4), b[9]};

  std::lock_guard lk(mu_);
  // Expiry runs just here, on arrival of a piece, so Pending may count entries past their time
  // until the next Add.
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.born >= kTimeout; });
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPending) {
      pending_.erase(std::min_element(pending_.begin(), pending_.end(),
                                      [](const auto& x, const auto& y) { return x.second.born < y.second.born; }));
    }
    it = pending_.emplace(key, Entry{.born = now}).first;
  }
  auto& e = it->second;
  // Once the end is known, no piece may pass it and another last piece must name the same one. A
  // last piece also may not end before data already stored, whose size is the highest end seen.
  bool bad = (e.end && (end > *e.end || (!more && end != *e.end))) || (!more && end < e.data.size());
  // Ranges are half-open, so [0, 1480) and [1480, 2960) do not clash. An exact duplicate does
  // overlap, and drops the packet as well.
  for (auto [b0, e0] : e.pieces) bad = bad || (begin < e0 && b0 < end);
  if (bad) {
    pending_.erase(it);
    return std::nullopt;
  }
  if (!more) e.end = end;
  // The joined packet takes its header, options included, from the first piece, whenever that one
  // arrives.
  if (begin == 0) e.header.assign(b.begin(), b.begin() + ihl);
  if (e.data.size() < end) e.data.resize(end);
  std::memcpy(e.data.data() + begin, b.data() + ihl, end - begin);
  e.pieces.emplace_back(begin, end);
  e.have += end - begin;
  // Overlaps were refused above, so a byte count equal to the end means there are no gaps.
  if (!e.end || e.header.empty() || e.have != *e.end) return std::nullopt;

  std::vector<uint8_t> whole(e.header.size() + *e.end);
  std::memcpy(whole.data(), e.header.data(), e.header.size());
  std::memcpy(whole.data() + e.header.size(), e.data.data(), *e.end);
  auto v = std::span<uint8_t>(whole);
  putBE16(v, 2, static_cast<uint16_t>(whole.size()));
  // Clears offset and flags, so that Parse no longer sees a fragment.
  putBE16(v, 6, 0);
  ipv4HeaderChecksum(v, e.header.size());
  // Ends the life of e, so it has to follow the last copy out of the entry.
  pending_.erase(it);
  return whole;
}

size_t Reassembler::Pending() const {
  std::lock_guard lk(mu_);
  return pending_.size();
}

}  // namespace vantorel::netstack
