/*
 * Reads TCP segments out of parsed packets and writes new ones with their IP header. ParseSegment
 * takes the offsets that Parse stored in the Packet, and checks the checksum before it uses any
 * TCP field. BuildSegment writes the header, options and payload first and the checksum last,
 * since that covers them all. Both handle a partial checksum, where the field holds just the
 * folded pseudo-header sum.
 */
#include "netstack/segment.h"

#include <cstring>

namespace vantorel::netstack::tcpip {

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void set32(uint8_t* p, uint32_t v) {
  set16(p, static_cast<uint16_t>(v >> 16));
  set16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

std::optional<Segment> ParseSegment(std::span<const uint8_t> b, const Packet& p) {
  if (p.Proto != kProtoTCP || p.Length > b.size() || p.DataOffset > p.Length) return std::nullopt;
  auto t = b.subspan(p.L4Offset, p.Length - p.L4Offset);
  // Uses the length without padding, as the sender's checksum does.
  uint32_t pseudo = PseudoHeaderSum(p.Src, p.Dst, kProtoTCP, t.size());
  if (p.PartialChecksum) {
    // The field must hold the pseudo-header sum (zero has two forms in one's complement).
    uint16_t field = get16(t.data() + 16), want = static_cast<uint16_t>(pseudo);
    if (field != want && !((field == 0 || field == 0xffff) && (want == 0 || want == 0xffff))) return std::nullopt;
  } else if (ChecksumFinish(ChecksumAdd(pseudo, t)) != 0) {
    return std::nullopt;
  }
  Segment s;
  s.seq = get32(t.data() + 4);
  s.ack = get32(t.data() + 8);
  s.flags = t[13];
  s.window = get16(t.data() + 14);
  size_t hdr = p.DataOffset - p.L4Offset;
  s.payload = t.subspan(hdr);
  if (!s.Has(kTCPSyn)) return s;
  // Options matter only on the opening segment.
  for (size_t i = 20; i < hdr;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    // Other options carry a length byte, which must lie inside the header.
    if (i + 1 >= hdr) return std::nullopt;
    size_t len = t[i + 1];
    // The length counts the kind and length bytes themselves; a 0 would otherwise keep the loop in
    // place forever.
    if (len < 2 || i + len > hdr) return std::nullopt;
    if (kind == 2 && len == 4) s.mss = get16(t.data() + i + 2);
    // Shifts above 14 are taken as 14, the largest TCP permits.
    if (kind == 3 && len == 3) s.wscale = std::min<int>(t[i + 2], 14);
    i += len;
  }
  return s;
}

// Returns the packet's full length, or 0 when it does not fit or the families differ. The payload
// comes in two spans, so data that wraps round a Ring needs no joining first.
size_t BuildSegment(std::span<uint8_t> out, const SegmentHeader& h, std::span<const uint8_t> a,
                    std::span<const uint8_t> b, bool partial) {
  size_t opts = (h.mss ? 4 : 0) + (h.wscale >= 0 ? 4 : 0);
  size_t tcpLen = 20 + opts + a.size() + b.size();
  size_t ipLen = h.src.addr.Is4() ? 20 : 40;
  if (out.size() < ipLen + tcpLen || tcpLen > 0xffff - 40 || h.src.addr.Is4() != h.dst.addr.Is4()) return 0;
  size_t off = WriteIPHeader(out, h.src.addr, h.dst.addr, kProtoTCP, tcpLen);
  uint8_t* t = out.data() + off;
  set16(t, h.src.port);
  set16(t + 2, h.dst.port);
  set32(t + 4, h.seq);
  set32(t + 8, h.ack);
  // The header length in 32-bit words, in the upper four bits: with both options 28 bytes make 7,
  // stored as 0x70.
  t[12] = static_cast<uint8_t>(((20 + opts) / 4) << 4);
  t[13] = h.flags;
  set16(t + 14, h.window);
  // Must be 0 while the full checksum is summed below.
  set16(t + 16, 0);
  set16(t + 18, 0);
  uint8_t* o = t + 20;
  if (h.mss) {
    o[0] = 2, o[1] = 4;
    set16(o + 2, h.mss);
    o += 4;
  }
  if (h.wscale >= 0) {
    // A one-byte no-op pads the three-byte window scale option to four, keeping the header a
    // multiple of 4.
    o[0] = 1, o[1] = 3, o[2] = 3, o[3] = static_cast<uint8_t>(h.wscale);
    o += 4;
  }
  if (!a.empty()) std::memcpy(o, a.data(), a.size());
  if (!b.empty()) std::memcpy(o + a.size(), b.data(), b.size());
  uint32_t pseudo = PseudoHeaderSum(h.src.addr, h.dst.addr, kProtoTCP, tcpLen);
  if (partial) {
    // Not complemented: the device adds the rest of the segment and finishes it, at the place
    // SegmentationHeader names.
    set16(t + 16, static_cast<uint16_t>(pseudo));
  } else {
    set16(t + 16, ChecksumFinish(ChecksumAdd(pseudo, std::span<const uint8_t>(t, tcpLen))));
  }
  return off + tcpLen;
}

}  // namespace vantorel::netstack::tcpip
