/*
 * Converts between the virtio-net header's bytes and VnetHeader, and decides which offload
 * requests pass in and out. For a frame from the device, DecodeVnetHeader reads the header, and
 * CheckVnetHeader compares it with the parsed Packet and sets PartialChecksum. RewriteFlow and
 * ParseSegment choose their checksum arithmetic by that mark, so the check has to come before
 * them. On the way out, WriteBackHeader or SegmentationHeader fills a header and WriteFrame puts
 * it in front of the packet.
 */
#include "netstack/offload.h"

#include <sys/ioctl.h>
#include <sys/uio.h>

#include <array>
#include <cstring>

#ifdef __linux__
#include <linux/if_tun.h>
#endif

namespace vantorel::netstack {

namespace {

// Copying works at an unaligned address and keeps the host's byte order, unlike the big-endian
// helpers used on the packet itself.
uint16_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

std::optional<VnetHeader> DecodeVnetHeader(std::span<const uint8_t> frame) {
  if (frame.size() < kVnetHeaderLen) return std::nullopt;
  const uint8_t* f = frame.data();
  return VnetHeader{f[0], f[1], load16(f + 2), load16(f + 4), load16(f + 6), load16(f + 8)};
}

// The size is not checked here: out must hold at least kVnetHeaderLen bytes.
void EncodeVnetHeader(std::span<uint8_t> out, const VnetHeader& h) {
  uint8_t* o = out.data();
  o[0] = h.Flags;
  o[1] = h.GSOType;
  store16(o + 2, h.HdrLen);
  store16(o + 4, h.GSOSize);
  store16(o + 6, h.CsumStart);
  store16(o + 8, h.CsumOffset);
}

bool CheckVnetHeader(const VnetHeader& h, Packet& p) {
  // Cleared first, so that a refused header, or one without a partial checksum, leaves no earlier
  // mark behind.
  p.PartialChecksum = false;
  if (h.Flags & ~(kVnetNeedsCsum | kVnetDataValid)) return false;
  if (h.HdrLen > p.Length) return false;
  uint8_t type = h.GSOType & static_cast<uint8_t>(~kGSOECN);
  if (type == kGSONone) {
    if (h.GSOType != kGSONone) return false;  // ECN without segmentation
  } else {
    if (type != (p.Version == 4 ? kGSOTCPv4 : kGSOTCPv6) || p.Proto != kProtoTCP) return false;
    // A super-segment has a size to cut at, payload to cut, and a checksum to finish per piece.
    if (h.GSOSize == 0 || p.DataOffset >= p.Length || !h.Partial()) return false;
  }
  if (h.Partial()) {
    // Offset of the checksum field in the transport header. ICMP gets 0, so a partial checksum on
    // it is refused.
    size_t field = p.Proto == kProtoTCP ? 16 : p.Proto == kProtoUDP ? 6 : 0;
    if (field == 0 || h.CsumStart != p.L4Offset || h.CsumOffset != field) return false;
    p.PartialChecksum = true;
  }
  return true;
}

VnetHeader WriteBackHeader(const VnetHeader& h, const Packet& p) {
  VnetHeader out;
  if (!h.Partial()) return out;
  out.Flags = kVnetNeedsCsum;
  out.CsumStart = h.CsumStart;
  out.CsumOffset = h.CsumOffset;
  if (h.GSOType != kGSONone) {
    out.GSOType = h.GSOType;
    out.GSOSize = h.GSOSize;
    // Taken from the parsed packet, not from the device's hint: 20 bytes of IPv4 and 32 of TCP
    // header give 52.
    out.HdrLen = static_cast<uint16_t>(p.DataOffset);
  }
  return out;
}

VnetHeader SegmentationHeader(bool v4, size_t ipLen, size_t tcpLen, uint16_t segSize, bool segmented) {
  VnetHeader h;
  h.Flags = kVnetNeedsCsum;
  h.CsumStart = static_cast<uint16_t>(ipLen);
  h.CsumOffset = 16;
  if (segmented) {
    h.GSOType = v4 ? kGSOTCPv4 : kGSOTCPv6;
    h.GSOSize = segSize;
    h.HdrLen = static_cast<uint16_t>(ipLen + tcpLen);
  }
  return h;
}

void WriteFrame(int fd, size_t hdrLen, const VnetHeader& h, std::span<const uint8_t> packet) {
  std::array<uint8_t, 64> head{};
  // With hdrLen 0 the packet goes out alone; with 12 it follows the ten encoded bytes and two
  // zeros.
  hdrLen = std::min(hdrLen, head.size());
  EncodeVnetHeader(head, h);
  iovec iov[2] = {{head.data(), hdrLen}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  // One write is one packet; a full queue drops it like any congested link would.
  (void)!::writev(fd, iov, 2);
}

#ifdef __linux__

Result<void> EnableOffloads(int fd) {
  int len = static_cast<int>(kVnetHeaderLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &len) < 0) return Fail(Error::New("tun: set virtio-net header size refused"));
  unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, flags) < 0) return Fail(Error::New("tun: segmentation offloads refused"));
  return {};
}

size_t VnetHeaderLenOf(int fd) {
  unsigned flags = 0;
  if (::ioctl(fd, TUNGETIFF, &flags) < 0 || !(flags & IFF_VNET_HDR)) return 0;
  int len = 0;
  if (::ioctl(fd, TUNGETVNETHDRSZ, &len) < 0 || len < static_cast<int>(kVnetHeaderLen)) return 0;
  return static_cast<size_t>(len);
}

#endif

}  // namespace vantorel::netstack
